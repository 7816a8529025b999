#pragma once

#include "platform/foundation/FileIO.h"
#include "platform/foundation/Result.h"
#include "sync/HMDeviceIds.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <compare>
#include <optional>

class HMIdentifierGraph;
class HMIdentifierGraphEntry;

// What a sync with nothing new needs to know of a conduit's identifier graph, kept in a small file
// of its own beside the graph's files (whose own format it leaves as it is): the graph's last sync
// date, its count of entries, whether some add awaits its answer, and the count and an
// order-independent digest of its confirmed "hmUid" texts. It also holds the status (device, inode,
// size, times in nanoseconds) of the graph file and of its journal as they stood once written: a
// summary whose files no longer stand so (a run killed after writing the graph, a graph written by
// anything else, a damaged or stale summary) is not taken, and the graph is read.
// A device's list of ids with the count and digest of the confirmed ones lists every one of them:
// nothing was deleted there, and the graph need not be read to learn it.
// A value; reading and writing its file is thread-safe.
class HMIdentifierGraphSummary final
{
public:
    // The count and digest of a set of identifiers: each identifier's UTF-16 text hashed on its own,
    // the hashes added up, so that the order of the identifiers does not matter.
    struct IdentifierDigest
    {
        // One identifier's two hashes.
        struct Hash
        {
            quint64 first = 0;
            quint64 second = 0;
            auto operator<=>(const Hash &) const = default;
        };

        qsizetype count = 0;
        quint64 low = 0;
        quint64 high = 0;

        // The hash of a text, and of a text of ASCII bytes alone (each byte one UTF-16 code unit):
        // the same for the same text.
        static Hash hashOf(QStringView identifier);
        static Hash hashOfAscii(QByteArrayView identifier);
        void add(const Hash &hash);
        bool operator==(const IdentifierDigest &) const = default;
    };

    // The file beside the graph file at graphPath.
    static QString pathBeside(const QString &graphPath);
    // The summary of the graph, whose files (durableState) must hold it as it is, with their status
    // as they stand now; nullopt for a graph that was never loaded from or written to its files.
    static std::optional<HMIdentifierGraphSummary> of(const HMIdentifierGraph &graph);
    // The summary kept beside the graph file at graphPath, when the graph's files still stand as it
    // says; nullopt for any other (none, damaged, stale).
    static std::optional<HMIdentifierGraphSummary> readMatching(const QString &graphPath);
    // Removes the summary beside the graph file at graphPath: its files are about to change.
    static void discardBeside(const QString &graphPath);

    // Writes the summary beside its graph file (0600, replaced whole).
    [[nodiscard]] platform::Status write() const;

    const QString &graphPath() const { return m_graphPath; }
    // Invalid when the conduit was never synchronised.
    QDateTime lastSyncDate() const { return m_lastSyncDate; }
    // The graph's count() of entries.
    qsizetype count() const { return m_count; }
    bool hasUnconfirmedEntries() const { return m_unconfirmedCount > 0; }
    // Whether the identifiers hold every confirmed "hmUid" of the graph and nothing else, each once:
    // none of them is missing from the identifiers.
    bool isListedWhole(const HMDeviceIds &identifiers) const;

private:
    HMIdentifierGraphSummary() = default;
    QByteArray text() const;
    static std::optional<IdentifierDigest::Hash> confirmedHashOf(const HMIdentifierGraphEntry &entry);
    static std::optional<HMIdentifierGraphSummary> parsed(const QString &graphPath, const QByteArray &text);
    // The status of the graph file and of its journal as they stand now.
    static std::optional<platform::FileStamp> graphFileStamp(const QString &graphPath);
    static std::optional<platform::FileStamp> journalStamp(const QString &graphPath);

    QString m_graphPath;
    // Each nullopt where there is no such file.
    std::optional<platform::FileStamp> m_graphFile;
    std::optional<platform::FileStamp> m_journal;
    QDateTime m_lastSyncDate;
    qsizetype m_count = 0;
    qsizetype m_unconfirmedCount = 0;
    IdentifierDigest m_confirmed;
};
