#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

namespace platform {
class FileStream;
}

namespace platform::icalindex::entriesnote {

// The entries of a calendar folder's index, as written whole or read, kept in a file beside it
// ("<index>.entries") with how many of the index's first bytes they tell of and the CRC-32 of those
// bytes: a run reads those bytes a piece at a time (CoveredBytes), checks them against the note as
// they pass and copies out only the parts of each entry it keeps, and reads only the lines after them
// (blocks added since) whole, so that loading a large index whose files mostly stand costs what was
// added to it and what its entries keep. A note whose bytes are not those of the index's text, that
// is cut short or does not read exactly as written, stands for nothing: the index is then read line
// by line, each line checked against its checksum, as without a note. The note is only a shortcut,
// written whole through a rename, 0600, read capped and never through a link; the caller checks every
// entry it gives as it checks a line, but for the numbers' digits and the checksum.
// Called under the stores' lock.

// One entry as read from its line: its status and reach, where its name, its UIDs and titles (the
// two fields and the tab between them) and its listed event lie in the index's text, and its kinds.
struct Record
{
    static constexpr quint32 kHasEvents = 1;
    static constexpr quint32 kHasTodos = 2;
    static constexpr quint32 kIsDamaged = 4;
    // Size, modification time, inode, change time, reach start and end.
    std::array<qint64, 6> numbers = {};
    // Where and how long: the name, the items, the listed event.
    std::array<qint32, 6> parts = {};
    quint32 flags = 0;
};

// The records of a note, each read from the note's bytes when asked for: the note of a large index
// is not copied into a list of records beside its bytes.
class NotedRecords
{
public:
    NotedRecords() = default;
    // The count records that lie one after the other from the byte at of the note.
    NotedRecords(QByteArray note, qsizetype at, qsizetype count);
    qsizetype size() const { return m_count; }
    Record operator[](qsizetype index) const;

private:
    QByteArray m_note;
    qsizetype m_at = 0;
    qsizetype m_count = 0;
};

struct Noted
{
    NotedRecords records;
    // The index's first bytes the records were read from (through the end of a block), their
    // CRC-32, and how many lines they hold.
    qsizetype coveredBytes = 0;
    quint32 coveredCrc = 0;
    qsizetype coveredLines = 0;
};

QString pathBeside(const QString &indexPath);
// The records noted beside the index, when the note reads whole and tells of some of the index's bytes
// and lines; nothing otherwise. Whether the index begins with those bytes is for the caller to check as
// it reads them (CoveredBytes).
std::optional<Noted> read(const QString &indexPath, qsizetype maxRecords);

// The bytes of an index a note tells of, read from the front of the opened index a piece at a time
// through one buffer that every piece reuses, and never past them: no text of the whole index is
// made, and what follows them is left for the caller to read. Their CRC-32 is taken as they pass, and
// the parts asked for are copied out of them. Used for one read of the index, by one thread.
class CoveredBytes final
{
public:
    CoveredBytes(FileStream &index, const Noted &noted);

    // Copies the size bytes at `at` to out; they lie within the covered bytes, and no earlier than the
    // end of the last copy. False when the file ends or fails before them.
    bool copy(qsizetype at, qsizetype size, char *out);
    // Reads the rest of the covered bytes: whether the index held them all, and they end a line and
    // have the CRC-32 the note tells.
    bool areAsNoted();

private:
    bool readPiece();

    FileStream &m_index;
    QByteArray m_piece;
    qsizetype m_coveredBytes = 0;
    quint32 m_coveredCrc = 0;
    qsizetype m_pieceStart = 0; // where in the index the piece read last begins
    qsizetype m_pieceSize = 0;
    quint32 m_crc = 0; // of the bytes read so far
};

// Notes the records of an index whose text the covered bytes, CRC-32 and lines of `covered` tell
// whole; a note that cannot be written is left out.
void keep(const QString &indexPath, const Noted &covered, const std::vector<Record> &records);

} // namespace platform::icalindex::entriesnote
