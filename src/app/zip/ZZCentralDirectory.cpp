/*
 * Parses a zip archive held in memory into a list of entries. It finds and validates the
 * end-of-central-directory record, then walks the central directory from the offset that record
 * gives. Before making a ZZOldArchiveEntry over the bytes, it checks each central header and the
 * local file that header points at. These bounds are what the in-place header views rely on, since
 * they never check for themselves. Any failure ends the whole read with nullopt and an error code
 * through failWith; a bad central header also reports its index.
 */
#include "app/zip/ZZCentralDirectory.h"

#include "app/zip/ZZError.h"
#include "app/zip/ZZHeaders.h"
#include "app/zip/ZZOldArchiveEntry.h"
#include "app/zip/ZZOldArchiveEntryWriter.h"

namespace {

// The end-record fields the directory walk needs: where the record starts, how many central
// headers there are, and where the first one begins.
struct EndRecord
{
    qsizetype position = 0;
    quint16 entryCount = 0;
    quint32 directoryOffset = 0;
};

// The last end-record signature that could start a record: no earlier than the longest comment allows,
// no later than 22 bytes before the end.
std::optional<qsizetype> findEndRecord(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    // The search runs backward from the latest possible start, so it finds the record even when a
    // comment follows it. If the buffer is shorter than 22 bytes, last is negative, first is
    // clamped to 0 and the loop never runs.
    const qsizetype last = bytes.size() - zz::kEndOfCentralDirectoryLength;
    // Example: a 100-byte buffer gives last 78 and first 0. A 100000-byte buffer gives last 99978
    // and first 34443.
    const qsizetype first = std::max<qsizetype>(0, last - zz::kMaximumCommentLength);
    for (qsizetype position = last; position >= first; --position) {
        if (zz::readUInt32(data + position) == zz::kEndOfCentralDirectorySignature)
            return position;
    }
    return std::nullopt;
}

std::optional<EndRecord> readEndRecord(const QByteArray &bytes)
{
    const std::optional<qsizetype> position = findEndRecord(bytes);
    if (!position)
        return std::nullopt;
    const auto *record = reinterpret_cast<const uchar *>(bytes.constData()) + *position;
    const quint16 entriesOnDisk = zz::readUInt16(record + 8);
    const quint16 totalEntries = zz::readUInt16(record + 10);
    const quint32 directoryOffset = zz::readUInt32(record + 16);
    const quint16 commentLength = zz::readUInt16(record + 20);
    // Both disk numbers (offsets 4 and 6) must be 0 and the two entry counts must agree. The
    // headers' fixed parts must also fit before the record, and the comment must end exactly at
    // the buffer's end, so a stray signature rarely passes.
    const bool isValid = zz::readUInt16(record + 4) == 0 && zz::readUInt16(record + 6) == 0 &&
                         entriesOnDisk == totalEntries &&
                         qint64(directoryOffset) + qint64(totalEntries) * zz::kCentralFileHeaderLength <= *position &&
                         *position + zz::kEndOfCentralDirectoryLength + commentLength == bytes.size();
    if (!isValid)
        return std::nullopt;
    return EndRecord{*position, totalEntries, directoryOffset};
}

// Whether the central header at the position, and the local file it points at, lie inside the bytes.
bool isSoundHeader(const QByteArray &bytes, qsizetype position, const EndRecord &end)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    // The fixed 46 bytes are bounded before the view reads anything, so the name, extra and
    // comment lengths below are read from inside the buffer.
    if (position + zz::kCentralFileHeaderLength > end.position)
        return false;
    const ZZCentralFileHeader central(data + position);
    const qint64 localOffset = central.relativeOffsetOfLocalHeader();
    // Only single-disk archives are taken. The whole central record must end before the end
    // record, and the local header's fixed 30 bytes must lie before the central directory.
    if (central.signature() != zz::kCentralFileHeaderSignature || central.diskNumberStart() != 0 ||
        position + central.length() > end.position || localOffset + zz::kLocalFileHeaderLength > end.directoryOffset) {
        return false;
    }
    // ZZOldArchiveEntryWriter::localFileLength gives the local file's full length from both
    // headers. The local file may not run past the buffer.
    const qint64 localFileEnd =
        localOffset + ZZOldArchiveEntryWriter::localFileLength(bytes, position, qsizetype(localOffset));
    return localFileEnd <= bytes.size();
}

} // namespace

std::optional<QList<std::shared_ptr<ZZArchiveEntry>>> readCentralDirectory(const QByteArray &bytes,
                                                                           platform::PlatformError *error)
{
    const std::optional<EndRecord> end = readEndRecord(bytes);
    if (!end) {
        failWith(error, ZZErrorCode::ReadEndOfCentralDirectory);
        return std::nullopt;
    }
    QList<std::shared_ptr<ZZArchiveEntry>> entries;
    // entryCount is at most 65535 and was checked to fit before the end record, so this
    // reservation is bounded.
    entries.reserve(end->entryCount);
    qsizetype position = end->directoryOffset;
    for (int index = 0; index < end->entryCount; ++index) {
        if (!isSoundHeader(bytes, position, *end)) {
            failWith(error, ZZErrorCode::ReadCentralFileHeader, {}, index);
            return std::nullopt;
        }
        const ZZCentralFileHeader central(reinterpret_cast<const uchar *>(bytes.constData()) + position);
        // Each entry gets the archive bytes plus the offsets of its central and local headers, and
        // reads from them in place.
        entries.append(std::make_shared<ZZOldArchiveEntry>(bytes, position, central.relativeOffsetOfLocalHeader()));
        // The next central header starts right after this one's name, extra fields and comment;
        // isSoundHeader bounded that sum by the end record.
        position += central.length();
    }
    return entries;
}
