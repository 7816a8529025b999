#include "platform/eventkit/ICalendarIndexKindsNote.h"

#include "platform/foundation/Crc32.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/FolderState.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>

namespace platform::icalindex::kindsnote {

namespace {

constexpr qint64 kMaxNoteBytes = 128;
// Longer than any tick of a file clock: below it an index may not yet be told from its next one.
constexpr qint64 kLeastSettledNs = 50'000'000;
const QByteArray kNoteTag = QByteArrayLiteral("HMIndexKinds 1");

qint64 changeNsOf(const struct stat &status)
{
    return qint64(status.st_ctim.tv_sec) * 1000000000LL + qint64(status.st_ctim.tv_nsec);
}

// The tag, the digest of the index's status, the three kinds as 0 or 1, then the checksum of all
// before it: a note cut short or changed by hand reads as none.
QByteArray textOf(const struct stat &index, const IndexedKinds &kinds)
{
    QByteArray body = kNoteTag + ' ' + QByteArray::number(folderstate::stampDigest(index), 16) + ' ';
    for (const bool kind : {kinds.hasFiles, kinds.hasEvents, kinds.hasTodos})
        body += kind ? '1' : '0';
    return body + ' ' + QByteArray::number(crc32Continued(0, body), 16) + '\n';
}

} // namespace

QString pathBeside(const QString &indexPath)
{
    return indexPath + QStringLiteral(".kinds");
}

std::optional<IndexedKinds> read(const QString &indexPath, const struct stat &index)
{
    const Result<QByteArray> text = readWholeFileWithoutFollowing(pathBeside(indexPath), kMaxNoteBytes);
    if (!text)
        return std::nullopt;
    // Of the eight answers only the one written for this index can match the text.
    for (int bits = 0; bits < 8; ++bits) {
        const IndexedKinds kinds{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        if (*text == textOf(index, kinds))
            return kinds;
    }
    return std::nullopt;
}

void keep(const QString &indexPath, const struct stat &index, qint64 readAtNs, const IndexedKinds &kinds)
{
    const qint64 margin = std::max<qint64>(folderstate::settledMargin().count(), kLeastSettledNs);
    const qint64 newestNs = std::max(changeNsOf(index), qint64(index.st_mtim.tv_sec) * 1000000000LL +
                                                            qint64(index.st_mtim.tv_nsec));
    if (readAtNs - newestNs < margin)
        return;
    // A note is only a shortcut: one lost in a power cut reads as none, and the index is read.
    static_cast<void>(
        writeFileAtomically(pathBeside(indexPath), textOf(index, kinds), FilePermissions::OwnerOnly, FileFlush::Never));
}

} // namespace platform::icalindex::kindsnote
