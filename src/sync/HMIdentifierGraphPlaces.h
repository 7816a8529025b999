#pragma once

#include "platform/foundation/Result.h"
#include "sync/HMIdentifierGraphArchive.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Where each entry of a graph file has its "hmUid" and "nativeId", as a scan of the file found them,
// kept in a small file of its own beside the graph's files (whose own formats it leaves as they are),
// so that the next load of the same graph file leaves its entries in it without scanning it again.
// The file names the digest of the graph file its places were found in (its CRC-32 and length, as
// the journal names it) and that file's status as it stood then; a places file for another graph
// file, for one changed since, or itself damaged or cut short (it ends in its own CRC-32) is not
// taken, and the graph file is scanned as before. Its form, all numbers little-endian:
// "HMIdentifierGraphPlaces 1\n", the digest's length (one byte) and text, the graph file's device,
// inode, size, modification and change times (five 64-bit numbers), the count of entries (64 bits),
// four 32-bit numbers per entry (HMIdentifierGraphArchive::EntryPlace), then the CRC-32 of all before.
// Functions only; thread-safe.
class HMIdentifierGraphPlaces final
{
public:
    HMIdentifierGraphPlaces() = delete;

    // What a places file tells of the graph file it stands for.
    struct Standing
    {
        // The digest of the graph file's bytes, as the journal names it.
        QByteArray graphDigest;
        HMIdentifierGraphArchive::EntryPlaces places;
    };

    // The file beside the graph file at graphPath.
    static QString pathBeside(const QString &graphPath);
    // The places kept beside the graph file and the digest of the file they were found in, when that
    // file still stands as it stood then: its bytes are the ones the digest was made of, and need not
    // be read to know it. Nullopt for any other (none, damaged, stale, too large for a graph file of
    // its size, or naming a digest of another length than the file's).
    static std::optional<Standing> readStanding(const QString &graphPath);
    // Keeps the places found in the graph file of the digest given, as it stands now (0600, replaced
    // whole, not flushed: one cut short by a power cut is not taken).
    [[nodiscard]] static platform::Status write(const QString &graphPath, const QByteArray &graphDigest,
                                                const HMIdentifierGraphArchive::EntryPlaces &places);
    // Removes the places beside the graph file: it is about to be replaced.
    static void discardBeside(const QString &graphPath);
};
