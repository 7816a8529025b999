#include "platform/eventkit/ICalendarIndexEntriesNote.h"

#include "platform/foundation/Crc32.h"
#include "platform/foundation/FileIO.h"

#include <QByteArray>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace platform::icalindex::entriesnote {

namespace {

// The tag, then the covered bytes, their CRC-32, the records and the covered lines, then the records
// (each number little-endian), then the CRC-32 of all before it.
const QByteArray kNoteTag = QByteArrayLiteral("HMIndexEntries 1\n");
constexpr qsizetype kHeadBytes = 8 + 4 + 4 + 8;
constexpr qsizetype kRecordBytes = 6 * 8 + 6 * 4 + 4;

template <typename Number> void appendNumber(QByteArray &bytes, Number number)
{
    char little[sizeof(Number)];
    qToLittleEndian(number, little);
    bytes.append(little, qsizetype(sizeof(Number)));
}

// Reads the numbers of a note in their order, each little-endian; the caller checked the size.
class NumberReader
{
public:
    explicit NumberReader(const char *at) : m_at(at) {}
    template <typename Number> Number next()
    {
        const Number number = qFromLittleEndian<Number>(m_at);
        m_at += sizeof(Number);
        return number;
    }

private:
    const char *m_at;
};

void appendRecord(QByteArray &bytes, const Record &record)
{
    for (const qint64 number : record.numbers)
        appendNumber(bytes, number);
    for (const qint32 part : record.parts)
        appendNumber(bytes, part);
    appendNumber(bytes, record.flags);
}

Record recordFrom(NumberReader &reader)
{
    Record record;
    for (qint64 &number : record.numbers)
        number = reader.next<qint64>();
    for (qint32 &part : record.parts)
        part = reader.next<qint32>();
    record.flags = reader.next<quint32>();
    return record;
}

// Whether the note's own bytes are whole: its tag, its size for the records it counts, its checksum.
bool isWholeNote(const QByteArray &note, qsizetype maxRecords, NumberReader &reader, Noted &noted, qsizetype &count)
{
    const std::optional<QByteArrayView> sealed = crc32SealedBody(note);
    if (!sealed || sealed->size() < kNoteTag.size() + kHeadBytes || !sealed->startsWith(kNoteTag))
        return false;
    const qsizetype body = sealed->size();
    noted.coveredBytes = qsizetype(reader.next<qint64>());
    noted.coveredCrc = reader.next<quint32>();
    count = qsizetype(reader.next<quint32>());
    noted.coveredLines = qsizetype(reader.next<qint64>());
    return count <= maxRecords && body == kNoteTag.size() + kHeadBytes + count * kRecordBytes;
}

} // namespace

QString pathBeside(const QString &indexPath)
{
    return indexPath + QStringLiteral(".entries");
}

std::optional<Noted> read(const QString &indexPath, qsizetype maxRecords)
{
    const qint64 maxBytes = kNoteTag.size() + kHeadBytes + qint64(maxRecords) * kRecordBytes + 4;
    const Result<QByteArray> note = readWholeFileWithoutFollowing(pathBeside(indexPath), maxBytes);
    if (!note)
        return std::nullopt;
    NumberReader reader(note->constData() + kNoteTag.size());
    Noted noted;
    qsizetype count = 0;
    if (!isWholeNote(*note, maxRecords, reader, noted, count) || noted.coveredBytes <= 0 || noted.coveredLines < 1)
        return std::nullopt;
    noted.records = NotedRecords(*note, kNoteTag.size() + kHeadBytes, count);
    return noted;
}

NotedRecords::NotedRecords(QByteArray note, qsizetype at, qsizetype count)
    : m_note(std::move(note)), m_at(at), m_count(count)
{
}

Record NotedRecords::operator[](qsizetype index) const
{
    Q_ASSERT(index >= 0 && index < m_count);
    NumberReader reader(m_note.constData() + m_at + index * kRecordBytes);
    return recordFrom(reader);
}

// A piece of 64 KiB: the reads of a large index stay few, and the buffer a few pages.
CoveredBytes::CoveredBytes(FileStream &index, const Noted &noted)
    : m_index(index), m_piece(std::min<qsizetype>(noted.coveredBytes, 64 * 1024), Qt::Uninitialized),
      m_coveredBytes(noted.coveredBytes), m_coveredCrc(noted.coveredCrc)
{
}

bool CoveredBytes::copy(qsizetype at, qsizetype size, char *out)
{
    Q_ASSERT(at >= m_pieceStart && size >= 0 && at + size <= m_coveredBytes);
    while (size > 0) {
        const qsizetype offset = at - m_pieceStart;
        if (offset >= m_pieceSize) {
            if (!readPiece())
                return false;
            continue;
        }
        const qsizetype part = std::min(size, m_pieceSize - offset);
        std::memcpy(out, m_piece.constData() + offset, std::size_t(part));
        at += part;
        out += part;
        size -= part;
    }
    return true;
}

bool CoveredBytes::areAsNoted()
{
    while (m_pieceStart + m_pieceSize < m_coveredBytes) {
        if (!readPiece())
            return false;
    }
    return m_pieceSize > 0 && m_piece[m_pieceSize - 1] == '\n' && m_crc == m_coveredCrc;
}

// The piece after the last one, as much of the covered bytes left as the buffer holds: a read that
// gives fewer bytes (a signal) is read on from. False when none are left, or the file ends or fails
// before them.
bool CoveredBytes::readPiece()
{
    m_pieceStart += m_pieceSize;
    m_pieceSize = 0;
    const qsizetype wanted = std::min(m_piece.size(), m_coveredBytes - m_pieceStart);
    char *const piece = m_piece.data();
    while (m_pieceSize < wanted) {
        const qsizetype got = m_index.read(piece + m_pieceSize, wanted - m_pieceSize);
        if (got <= 0)
            return false;
        m_pieceSize += got;
    }
    m_crc = crc32Continued(m_crc, QByteArrayView(piece, m_pieceSize));
    return m_pieceSize > 0;
}

void keep(const QString &indexPath, const Noted &covered, const std::vector<Record> &records)
{
    QByteArray note = kNoteTag;
    note.reserve(kNoteTag.size() + kHeadBytes + qsizetype(records.size()) * kRecordBytes + 4);
    appendNumber(note, qint64(covered.coveredBytes));
    appendNumber(note, covered.coveredCrc);
    appendNumber(note, quint32(records.size()));
    appendNumber(note, qint64(covered.coveredLines));
    for (const Record &record : records)
        appendRecord(note, record);
    appendCrc32Seal(note);
    // A note lost in a power cut reads as none, and the index is read line by line.
    static_cast<void>(writeFileAtomically(pathBeside(indexPath), note, FilePermissions::OwnerOnly, FileFlush::Never));
}

} // namespace platform::icalindex::entriesnote
