#include "platform/eventkit/ICalendarFolderIndex.h"

#include "platform/eventkit/ICalendarFolder.h"
#include "platform/eventkit/ICalendarIndexEntriesNote.h"
#include "platform/eventkit/ICalendarIndexKindsNote.h"
#include "platform/eventkit/ICalendarListedEvent.h"
#include "platform/eventkit/ICalendarListedSeries.h"
#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/Crc32.h"
#include "platform/foundation/FileBytes.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/FolderState.h"
#include "platform/foundation/SharedBytes.h"
#include "platform/foundation/TextClasses.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringEncoder>
#include <QUrl>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace platform::icalindex {

namespace {

// The format: 9 may keep a series file's listing packed (one of many moved occurrences); 8 kept a
// series file's listing with its walk and the fields telling it unchanged first, but none too long
// for plain; 7 kept them after its master's other fields; 6 signed each line with its CRC-32 too,
// but kept no series listing. An index of 8 is read as it stands: its lines are lines of 9, and a
// file it gave no listing is parsed when listed, which describes it again. An index of another
// format reads as foreign and is written again, so that every series file gets its listing as this
// format keeps it.
const QByteArray kHeader = "HMCALINDEX 9";
const QByteArray kPreviousHeader = "HMCALINDEX 8";
constexpr std::string_view kTrailerWord = "END ";
const QByteArray kTrailer(kTrailerWord.data(), qsizetype(kTrailerWord.size()));
constexpr int kFieldCount = 12;
// An entry per item file; a folder of the largest size the store reads stays well within this.
constexpr qint64 kMaxIndexBytes = 256 * 1024 * 1024;
constexpr qsizetype kMaxEntries = 200000;

// Where the entries of an index of this format or the one before begin (past its header's line
// feed); 0 for any other text. Both headers are of one length.
qsizetype entriesStartOf(QByteArrayView text)
{
    static_assert(sizeof("HMCALINDEX 9") == sizeof("HMCALINDEX 8"));
    const bool isKnown = text.size() > kHeader.size() && text[kHeader.size()] == '\n' &&
                         (text.startsWith(kHeader) || text.startsWith(kPreviousHeader));
    return isKnown ? kHeader.size() + 1 : 0;
}

// What a field holds, told in one look at its bytes: a name, a list of UIDs, a file's one UID.
struct FieldBytes
{
    bool hasEscape = false; // a '%'
    bool hasComma = false;
    bool hasSlashOrNul = false;
    bool isAscii = true;
};

// One plain loop without an early exit, which the compiler turns into vector code by itself: a
// search that stops at the first byte found goes a byte a step, and every line asks this of its
// name and its UIDs. The findings are gathered as bytes: the compiler leaves a loop gathering
// bools a byte a step.
FieldBytes fieldBytesOf(QByteArrayView field)
{
    uchar escapes = 0;
    uchar commas = 0;
    uchar slashesOrNuls = 0;
    uchar highBits = 0;
    for (const char character : field) {
        const uchar byte = uchar(character);
        escapes |= uchar(byte == '%');
        commas |= uchar(byte == ',');
        slashesOrNuls |= uchar(byte == '/') | uchar(byte == 0);
        highBits |= byte;
    }
    return {escapes != 0, commas != 0, slashesOrNuls != 0, highBits < 0x80};
}

// Whether the UIDs field, found to hold these bytes, is one UID written as its UTF-8 stands: some
// ASCII bytes with no escape and no comma (a second UID).
bool isPlainUid(QByteArrayView field, const FieldBytes &found)
{
    return !field.isEmpty() && found.isAscii && !found.hasEscape && !found.hasComma;
}

QByteArray encodeList(const QStringList &texts)
{
    QByteArrayList parts;
    for (const QString &text : texts)
        parts.append(QUrl::toPercentEncoding(text));
    return parts.join(',');
}

// Percent-decoded UTF-8; only a text that holds an escape is copied to be decoded.
QString decodeText(QByteArrayView field)
{
    if (!field.contains('%'))
        return QString::fromUtf8(field);
    return QString::fromUtf8(QByteArray::fromPercentEncoding(field.toByteArray()));
}

QStringList decodeList(QByteArrayView field)
{
    QStringList texts;
    for (qsizetype start = 0; !field.isEmpty() && start <= field.size();) {
        const qsizetype comma = field.indexOf(',', start);
        const qsizetype end = comma < 0 ? field.size() : comma;
        texts.append(decodeText(field.sliced(start, end - start)));
        start = end + 1;
    }
    return texts;
}

// Whether every '%' of the field begins an escape of two hexadecimal digits standing for an ASCII
// byte; each is found with memchr.
bool areAsciiEscapes(QByteArrayView field)
{
    const char *const end = field.data() + field.size();
    for (const char *at = field.data(); at < end; at += 3) {
        at = static_cast<const char *>(std::memchr(at, '%', std::size_t(end - at)));
        if (!at)
            return true;
        if (end - at < 3 || hexDigitValue(at[1]) < 0 || hexDigitValue(at[1]) > 7 || hexDigitValue(at[2]) < 0)
            return false;
    }
    return true;
}

// Whether the field is a list of texts as we write them: every '%' begins an escape of two
// hexadecimal digits and the texts are UTF-8. A field told whole here decodes as written when it is
// first asked for; it is read without keeping a copy. A field of ASCII bytes without escapes, as
// nearly every one is, or whose escapes all stand for ASCII bytes (a title's spaces), is told
// without decoding it.
bool isWholeList(QByteArrayView field, const FieldBytes &found)
{
    if (!found.hasEscape)
        return found.isAscii || field.isValidUtf8();
    if (found.isAscii && areAsciiEscapes(field))
        return true;
    QVarLengthArray<char, 512> bytes(field.size());
    bool isWhole = false;
    const qsizetype length = percentDecode(field, bytes.data(), &isWhole);
    return isWhole && QByteArrayView(bytes.constData(), length).isValidUtf8();
}

bool isWholeList(QByteArrayView field)
{
    return isWholeList(field, fieldBytesOf(field));
}

// Whether the field is the line's checksum (appendLine) of the text, told without making the
// checksum's text.
bool isChecksumOf(QByteArrayView text, QByteArrayView field)
{
    quint32 crc = crc32Continued(0, text);
    std::array<char, 8> digits;
    qsizetype count = 0;
    do {
        digits[std::size_t(count++)] = "0123456789abcdef"[crc & 0xf];
        crc >>= 4;
    } while (crc != 0);
    if (field.size() != count)
        return false;
    for (qsizetype at = 0; at < count; ++at) {
        if (field[at] != digits[std::size_t(count - 1 - at)])
            return false;
    }
    return true;
}

void appendNumber(QByteArray &text, qint64 value, int base = 10)
{
    std::array<char, 24> digits;
    const char *const end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
    text.append(digits.data(), end - digits.data());
}

// The bytes percent-encoding leaves as they are.
bool isUnreservedByte(char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// The name's UTF-8 percent-encoded: a name of unreserved bytes alone, as the store's own names are,
// stands as it is.
void appendNameField(QByteArray &text, const ICalendarFile &file)
{
    const QByteArrayView name = file.fileNameUtf8();
    if (std::all_of(name.cbegin(), name.cend(), isUnreservedByte))
        text.append(name);
    else
        text.append(QUrl::toPercentEncoding(file.fileName()));
}

// Where a part of the index's text lies in it. The text is never longer than 32 bits count: the
// table of an index's parts, filled for every line and read once, stays small.
static_assert(kMaxIndexBytes <= std::numeric_limits<qint32>::max());

struct TextPart
{
    qint32 at = 0;
    qint32 size = 0;

    static TextPart of(QByteArrayView part, const char *text)
    {
        return {qint32(part.data() - text), qint32(part.size())};
    }
    QByteArrayView in(const char *text) const { return QByteArrayView(text + at, size); }
};

// Where an entry's file name and described text lie in the index's text: its UIDs and titles, then
// its listed event.
struct DescribedBytes
{
    TextPart name;
    TextPart items;
    TextPart listed;
    bool isNameEscaped = false; // whether the name holds a '%'
    qint32 plainUidSize = -1;   // of the items' one UID, when they hold it as it stands (plainSingleUid)
};

// Where an entry's parts lie in the index's text, as its note record tells them (the name's, the
// items' and the listed event's place and size): those of the described text, which lies `shift`
// bytes into the text.
using RecordParts = std::array<qint32, 6>;

RecordParts partsOf(const DescribedBytes &text, qsizetype shift)
{
    const auto at = [shift](const TextPart &part) { return qint32(part.at + shift); };
    return {at(text.name), text.name.size, at(text.items), text.items.size, at(text.listed), text.listed.size};
}

// The note's record of an entry: its numbers and kinds, and where its line's parts lie.
entriesnote::Record recordOf(const ICalendarFile &file, const RecordParts &parts)
{
    using Record = entriesnote::Record;
    const quint32 flags = (file.hasEvents ? Record::kHasEvents : 0) | (file.hasTodos ? Record::kHasTodos : 0) |
                          (file.isDamaged ? Record::kIsDamaged : 0);
    return {{file.size, file.modifiedNs, file.inode, file.changedNs, file.reachStart, file.reachEnd}, parts, flags};
}

// The file's line, without its line end, written in place at the end of the text: the index of a
// large folder is written with no piece of a line made apart. The line ends in its checksum, the
// CRC-32 of its text before the last tab in lowercase hexadecimal without leading zeros: a byte
// changed by a damaged disk or by hand makes the line, and with it the whole index, read as damaged.
// Answers where the line's parts lie in the text.
DescribedBytes appendLine(QByteArray &text, const ICalendarFile &file)
{
    const qsizetype start = text.size();
    appendNameField(text, file);
    const TextPart name{qint32(start), qint32(text.size() - start)};
    for (const qint64 number : {file.size, file.modifiedNs, file.inode, file.changedNs}) {
        text.append('\t');
        appendNumber(text, number);
    }
    text.append('\t');
    text.append(file.hasEvents ? "E" : "").append(file.hasTodos ? "T" : "").append(file.isDamaged ? "D" : "");
    const TextPart items{qint32(text.size() + 2), qint32(file.items().size())};
    text.append("-\t").append(file.items()).append('\t');
    appendNumber(text, file.reachStart);
    text.append('\t');
    appendNumber(text, file.reachEnd);
    const TextPart listed{qint32(text.size() + 1), qint32(file.listedEvent().size())};
    text.append('\t').append(file.listedEvent());
    const quint32 crc = crc32Continued(0, QByteArrayView(text).sliced(start));
    text.append('\t');
    appendNumber(text, qint64(crc), 16);
    return {name, items, listed};
}

bool readNumber(QByteArrayView field, qint64 &value)
{
    return readDecimal(field, value) && value >= 0;
}

// A file written whole and left alone since, as nearly every file is, changed when it was modified:
// the line writes the same nineteen digits twice, which are read once.
bool readChangeTime(QByteArrayView changedField, QByteArrayView modifiedField, ICalendarFile &file)
{
    if (changedField.size() == modifiedField.size() &&
        std::memcmp(changedField.data(), modifiedField.data(), std::size_t(changedField.size())) == 0) {
        file.changedNs = file.modifiedNs;
        return true;
    }
    return readNumber(changedField, file.changedNs);
}

bool readReach(QByteArrayView startField, QByteArrayView endField, ICalendarFile &file)
{
    const bool isStartRead = readDecimal(startField, file.reachStart);
    return readDecimal(endField, file.reachEnd) && isStartRead;
}

// The tab-separated fields of a line, read where they stand. Their room is the reader's, for every
// line of an index: made anew and wrapped for each, it was cleared and copied on every line.
using LineFields = std::array<QByteArrayView, kFieldCount>;

// Whether the name field is whole (as isWholeList tells) and names a file of the folder: some name,
// no slash, no NUL. A field of ASCII bytes without escapes, as nearly every name is, is told by its
// bytes alone.
bool isFileNameField(QByteArrayView field, const FieldBytes &found)
{
    if (!found.hasEscape && found.isAscii)
        return !field.isEmpty() && !found.hasSlashOrNul;
    if (!isWholeList(field, found))
        return false;
    QVarLengthArray<char, 256> bytes(field.size());
    const qsizetype length = found.hasEscape ? percentDecode(field, bytes.data()) : 0;
    const QByteArrayView name = found.hasEscape ? QByteArrayView(bytes.constData(), length) : field;
    return !name.isEmpty() && !name.contains('/') && !name.contains('\0');
}

// The bytes of the name field. A file named after its one UID, as the store names the files it
// writes, holds the bytes of the UIDs field and ".ics", which adds none that counts: its name is
// not looked at again.
FieldBytes nameBytesOf(QByteArrayView name, QByteArrayView uids, const FieldBytes &uidBytes)
{
    constexpr std::string_view kExtension = ".ics";
    const bool isNamedAfterUids = name.size() == uids.size() + qsizetype(kExtension.size()) &&
                                  std::memcmp(name.data(), uids.data(), std::size_t(uids.size())) == 0 &&
                                  std::memcmp(name.data() + uids.size(), kExtension.data(), kExtension.size()) == 0;
    return isNamedAfterUids ? uidBytes : fieldBytesOf(name);
}

// The fields of an entry that describe its file, as its line holds them.
struct DescribedFields
{
    QByteArrayView name;
    QByteArrayView uids;
    QByteArrayView titles;
    QByteArrayView listed;
};

// Checks the described fields of an entry and notes where they lie in the index's text (which
// begins at base) into text; false when they are not ours. Its UIDs and titles are kept as the line
// holds them, checked to decode, and decoded only when asked for; its name is checked, and decoded
// with the others'.
bool readDescribed(const DescribedFields &fields, const char *base, DescribedBytes &text)
{
    // A listed text is checked whole when a listing reads it; one too long is no text of ours.
    const qsizetype listedLimit = icallisted::isListedSeries(fields.listed)
                                      ? icallisted::maxListedSeriesBytes(fields.listed)
                                      : icallisted::kMaxListedBytes;
    const FieldBytes uids = fieldBytesOf(fields.uids);
    const FieldBytes name = nameBytesOf(fields.name, fields.uids, uids);
    if (fields.uids.isEmpty() || !isFileNameField(fields.name, name) || !isWholeList(fields.uids, uids) ||
        !isWholeList(fields.titles) || fields.listed.size() > listedLimit)
        return false;
    // The two fields and the tab between them.
    text = {TextPart::of(fields.name, base),
            TextPart::of(QByteArrayView(fields.uids.begin(), fields.titles.end()), base),
            TextPart::of(fields.listed, base), name.hasEscape,
            isPlainUid(fields.uids, uids) ? qint32(fields.uids.size()) : -1};
    return true;
}

void setKinds(ICalendarFile &file, bool hasEvents, bool hasTodos, bool isDamaged)
{
    file.hasEvents = hasEvents;
    file.hasTodos = hasTodos;
    file.isDamaged = isDamaged;
    file.parses = !file.isDamaged;
    file.needsParsing = file.parses;
}

// Reads a line's entry into the file, and where its described text lies in the index's text (which
// begins at base) into text; false when the line is not one of ours (but for its checksum, which
// the caller checks).
bool readEntry(QByteArrayView line, const char *base, LineFields &field, ICalendarFile &file, DescribedBytes &text)
{
    if (!splitFields(line, '\t', field))
        return false;
    const bool numbersRead = readNumber(field[1], file.size) && readNumber(field[2], file.modifiedNs) &&
                             readNumber(field[3], file.inode) && readChangeTime(field[4], field[2], file) &&
                             readReach(field[8], field[9], file);
    if (!numbersRead || !field[5].endsWith('-') ||
        !readDescribed({field[0], field[6], field[7], field[10]}, base, text))
        return false;
    setKinds(file, holdsByte(field[5], 'E'), holdsByte(field[5], 'T'), holdsByte(field[5], 'D'));
    return true;
}

// Where the line that begins at start ends, in a text that ends with a line feed: found with memchr,
// without the library's search around it.
qsizetype lineEndFrom(QByteArrayView text, qsizetype start)
{
    const void *const end = std::memchr(text.data() + start, '\n', std::size_t(text.size() - start));
    return static_cast<const char *>(end) - text.data();
}

// Whether the line closes a block. A file name is percent-encoded: no entry begins with the
// trailer's word and its space. Compared in place, as the library's comparison is a call.
bool isTrailer(QByteArrayView line)
{
    return line.size() >= qsizetype(kTrailerWord.size()) &&
           std::memcmp(line.data(), kTrailerWord.data(), kTrailerWord.size()) == 0;
}

// How many entries to make room for: every line but the header may be one (the few that close a
// block are not). The last block's count would tell only that block in an index of added blocks, and
// the entries, made one by one, would then grow their room by doubling: twice the memory at once,
// and up to twice the room kept for as long as the entries live.
qsizetype expectedEntries(QByteArrayView text)
{
    // Line by line, as the entries are read: a line is hundreds of bytes, each found by one memchr.
    qsizetype lines = 0;
    for (const char *at = text.data(), *end = text.data() + text.size(); at < end; ++lines) {
        const void *lineEnd = std::memchr(at, '\n', std::size_t(end - at));
        at = lineEnd ? static_cast<const char *>(lineEnd) + 1 : end;
    }
    return std::clamp<qsizetype>(lines - 1, 0, kMaxEntries);
}

// The entries read from an index, and where each one's kept parts lie: in the text its line was read
// from, or (an entry a note gave) in the block they were copied to.
struct ReadEntries
{
    std::vector<ICalendarFile> files;
    std::vector<DescribedBytes> texts;

    // Room for the noted entries and for every line of the text read after them.
    void reserve(qsizetype notedCount, QByteArrayView lines)
    {
        const qsizetype expected = std::min(expectedEntries(lines) + 1 + notedCount, kMaxEntries);
        files.reserve(std::size_t(expected));
        texts.reserve(std::size_t(expected));
    }
};

// Reads the blocks of entries from start (where a block begins) to the end of the text, each closed
// by a line counting them, every line ended, into entries; a block cut short by a crash or a full
// disk never passes for whole. False when a line is damaged (its number in lineNumber, which counts
// on from the lines before start). isClosed tells whether the text before start closed a block.
bool readBlocks(QByteArrayView text, qsizetype start, bool isClosed, ReadEntries &entries, qsizetype &lineNumber)
{
    qsizetype blockLines = 0;
    LineFields fields;
    for (qsizetype lineStart = start; lineStart < text.size(); ++lineNumber) {
        const qsizetype lineEnd = lineEndFrom(text, lineStart);
        const QByteArrayView line = text.sliced(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        isClosed = isTrailer(line);
        const bool isRead = isClosed ? line == kTrailer + QByteArray::number(blockLines)
                                     : qsizetype(entries.files.size()) < kMaxEntries &&
                                           readEntry(line, text.data(), fields, entries.files.emplace_back(),
                                                     entries.texts.emplace_back());
        if (!isRead)
            return false;
        blockLines = isClosed ? 0 : blockLines + 1;
        const QByteArrayView checksum = fields.back();
        if (!isClosed && !isChecksumOf(line.first(checksum.data() - 1 - line.data()), checksum))
            return false;
    }
    return isClosed;
}

// What ends each part an entry keeps: its name, its UIDs and titles, its listed event.
constexpr std::array<char, 3> kKeptPartEnds = {'\0', '\t', '\0'};

// The bytes the parts of the note's records take, each with the byte that ends it. Each part must lie
// in its record's order within the covered bytes, past the header and after the last one's end with
// a byte between them, as the fields of lines do: nothing when one does not.
std::optional<qsizetype> notedPartsRoom(const entriesnote::Noted &noted)
{
    qint64 cursor = kHeader.size() + 1;
    qsizetype room = 0;
    for (qsizetype index = 0; index < noted.records.size(); ++index) {
        const entriesnote::Record record = noted.records[index];
        for (std::size_t part = 0; part < record.parts.size(); part += 2) {
            const qint64 at = record.parts[part];
            const qint64 size = record.parts[part + 1];
            if (at < cursor || size < 0 || at + size >= noted.coveredBytes)
                return std::nullopt;
            cursor = at + size + 1;
            room += size + 1;
        }
    }
    return room;
}

// Copies the parts of the note's records out of the covered bytes of the index, as they pass, into a
// block made for them: each record's name (escaped as its line writes it), items and listed event,
// each with the byte that ends it (kKeptPartEnds). False when the covered bytes are not those the
// note was read from, or do not begin with a header of ours: the note then stands for nothing.
bool copyNotedParts(FileStream &index, const entriesnote::Noted &noted, QByteArray &block)
{
    const std::optional<qsizetype> room = notedPartsRoom(noted);
    if (!room)
        return false;
    entriesnote::CoveredBytes covered(index, noted);
    std::array<char, sizeof("HMCALINDEX 9")> head;
    if (!covered.copy(0, qsizetype(head.size()), head.data()) ||
        entriesStartOf(QByteArrayView(head.data(), qsizetype(head.size()))) == 0)
        return false;
    block = QByteArray(*room, Qt::Uninitialized);
    prefaultLargeBuffer(block);
    char *at = block.data();
    for (qsizetype record = 0; record < noted.records.size(); ++record) {
        const RecordParts parts = noted.records[record].parts;
        for (std::size_t part = 0; part < kKeptPartEnds.size(); ++part) {
            const qint32 size = parts[2 * part + 1];
            if (!covered.copy(parts[2 * part], size, at))
                return false;
            at += size;
            *at++ = kKeptPartEnds[part];
        }
    }
    return covered.areAsNoted();
}

// The entry a note's record tells, its parts (name, items, listed event) as copied into the block
// that begins at base: checked as its line would be but for its numbers' digits and its checksum (the
// note's bytes and the covered bytes they were copied from are checked whole).
bool readRecord(const entriesnote::Record &record, const std::array<QByteArrayView, 3> &parts, const char *base,
                ICalendarFile &file, DescribedBytes &text)
{
    std::array<QByteArrayView, 2> items;
    const auto [size, modified, inode, changed, reachStart, reachEnd] = record.numbers;
    if (std::min({size, modified, inode, changed}) < 0 || !splitFields(parts[1], '\t', items) ||
        !readDescribed({parts[0], items[0], items[1], parts[2]}, base, text))
        return false;
    file.size = size;
    file.modifiedNs = modified;
    file.inode = inode;
    file.changedNs = changed;
    file.reachStart = reachStart;
    file.reachEnd = reachEnd;
    using Record = entriesnote::Record;
    setKinds(file, record.flags & Record::kHasEvents, record.flags & Record::kHasTodos,
             record.flags & Record::kIsDamaged);
    return true;
}

// The entries of the note's records, each checked, their parts where copyNotedParts put them in the
// block; false when one is not an entry of ours.
bool readNotedEntries(const entriesnote::NotedRecords &records, const QByteArray &block, ReadEntries &entries)
{
    const char *at = block.constData();
    for (qsizetype index = 0; index < records.size(); ++index) {
        const entriesnote::Record record = records[index];
        std::array<QByteArrayView, 3> parts;
        for (std::size_t part = 0; part < parts.size(); ++part) {
            parts[part] = QByteArrayView(at, record.parts[2 * part + 1]);
            at += parts[part].size() + 1;
        }
        if (!readRecord(record, parts, block.constData(), entries.files.emplace_back(), entries.texts.emplace_back()))
            return false;
    }
    return true;
}

// The note is written again when the lines read past it are many beside those it gave (or there was
// none): at a few changes a run, a note stands for several runs, each reading only the blocks added.
// The lines read lie in `after`, the index's text past the covered bytes (all of it without a note).
void keepNoteOf(const QString &indexPath, const entriesnote::Noted &noted, QByteArrayView after, qsizetype lineNumber,
                const ReadEntries &entries)
{
    constexpr qsizetype kReadPerNoted = 16;
    const qsizetype count = qsizetype(entries.files.size());
    const qsizetype notedCount = noted.records.size();
    const qsizetype read = count - notedCount;
    if (read == 0 || read * kReadPerNoted < count)
        return;
    std::vector<entriesnote::Record> records;
    records.reserve(std::size_t(count));
    for (qsizetype at = 0; at < count; ++at) {
        const std::size_t entry = std::size_t(at);
        records.push_back(recordOf(entries.files[entry], at < notedCount
                                                             ? noted.records[at].parts
                                                             : partsOf(entries.texts[entry], noted.coveredBytes)));
    }
    const entriesnote::Noted covered{
        {}, noted.coveredBytes + after.size(), crc32Continued(noted.coveredCrc, after), lineNumber};
    entriesnote::keep(indexPath, covered, records);
}

// Reads the lines of `after` from start, after the entries the note gave (with no note, `after` is
// the whole text and start where its entries begin), and keeps a note of every entry when it is
// due. False when a line is damaged (its number in lineNumber).
bool readLinesAfterNoted(const QString &indexPath, const entriesnote::Noted &noted, QByteArrayView after,
                         qsizetype start, ReadEntries &entries, qsizetype &lineNumber)
{
    const bool isNoted = noted.coveredBytes > 0;
    lineNumber = isNoted ? noted.coveredLines : 1;
    if (!readBlocks(after, start, isNoted, entries, lineNumber))
        return false;
    keepNoteOf(indexPath, noted, after, lineNumber, entries);
    return true;
}

// Writes the entry's kept parts at `at` in the block that begins at base, reading them from source
// where its text tells: its name (decoded) and a NUL, its UIDs and titles, a tab, its listed event and
// a NUL. Where its name now lies in the block is noted in its name's place in text. The source may be
// the block itself, each part lying no earlier than where it goes: it then only moves towards the
// start and overwrites nothing not yet moved (a name is decoded in place, its bytes written no further
// on than they are read), and a part already in its place is not moved.
void placeEntryText(DescribedBytes &text, const char *source, char *base, char *&at)
{
    const auto moveHere = [&at, source](const TextPart &part, char end) {
        if (at != source + part.at)
            std::memmove(at, source + part.at, std::size_t(part.size));
        at += part.size;
        *at++ = end;
    };
    const TextPart name = text.name;
    const qsizetype decoded = text.isNameEscaped ? percentDecode(name.in(source), at) : name.size;
    text.name = {qint32(at - base), qint32(decoded)};
    if (text.isNameEscaped) {
        at += decoded;
        *at++ = kKeptPartEnds[0];
    } else {
        moveHere(name, kKeptPartEnds[0]);
    }
    moveHere(text.items, kKeptPartEnds[1]);
    moveHere(text.listed, kKeptPartEnds[2]);
}

// Places the entries' kept parts side by side in the block from `placed` on; answers where they end.
// They are read from source, which lies apart from the block, the block first grown to hold them
// (a kept part is no longer than the part it is read from); or, with no source, from the block itself.
qsizetype placeEntryTexts(std::span<DescribedBytes> texts, QByteArray &block, qsizetype placed,
                          const char *source = nullptr)
{
    if (source) {
        qsizetype room = placed;
        for (const DescribedBytes &text : texts)
            room += text.name.size + text.items.size + text.listed.size + qsizetype(kKeptPartEnds.size());
        block.resize(std::max(room, block.size()));
    }
    char *const base = block.data();
    char *at = base + placed;
    for (DescribedBytes &text : texts)
        placeEntryText(text, source ? source : base, base, at);
    return at - base;
}

// The entries live in one block, in the order of the index: one allocation for all of them, which a
// look at every file walks in the order they lie in memory. The block lives while any of them does.
// Their texts share the block of their kept parts, cut to the bytes placed and let go of the rest.
LoadedIndex indexOf(ReadEntries &&entries, QByteArray &&texts, qsizetype placed)
{
    QByteArray shared = std::move(texts);
    shared.truncate(placed);
    shared.squeeze();
    for (std::size_t index = 0; index < entries.files.size(); ++index) {
        const DescribedBytes &described = entries.texts[index];
        entries.files[index].setWithin(shared, described.name.at, described.name.size,
                                       described.items.size + 1 + described.listed.size, described.items.size,
                                       described.plainUidSize);
    }
    const auto block = std::make_shared<std::vector<ICalendarFile>>(std::move(entries.files));
    LoadedIndex index;
    index.entryLines = qsizetype(block->size());
    index.files.adoptBlock(block);
    return index;
}

// The index read through the note beside it: the covered bytes read a piece at a time, the parts each
// noted entry keeps copied out of them into a block made for them, and only the lines after them read
// whole. No text of the whole index is made. Nothing when the note does not stand for the index
// (lineNumber 0: the caller then reads it whole), or a line after the covered bytes is damaged (its
// number in lineNumber), as a whole read would tell.
std::optional<LoadedIndex> loadThroughNote(const QString &indexPath, qsizetype &lineNumber)
{
    lineNumber = 0;
    const std::optional<entriesnote::Noted> noted = entriesnote::read(indexPath, kMaxEntries);
    if (!noted || noted->coveredBytes <= kHeader.size() + 1)
        return std::nullopt;
    Result<FileStream> index = FileStream::openWithoutFollowing(indexPath, kMaxIndexBytes);
    QByteArray block;
    if (!index || noted->coveredBytes > index->openedSize() || !copyNotedParts(*index, *noted, block))
        return std::nullopt;
    const Result<QByteArray> after = index->readToEnd();
    if (!after)
        return std::nullopt;
    if (!after->isEmpty() && !after->endsWith('\n')) {
        lineNumber = 1; // cut short: not a whole index
        return std::nullopt;
    }
    ReadEntries entries;
    entries.reserve(noted->records.size(), *after);
    if (!readNotedEntries(noted->records, block, entries) ||
        !readLinesAfterNoted(indexPath, *noted, *after, 0, entries, lineNumber))
        return std::nullopt;
    const std::span<DescribedBytes> texts(entries.texts);
    const qsizetype notedCount = noted->records.size();
    const qsizetype placed = placeEntryTexts(texts.first(std::size_t(notedCount)), block, 0);
    const qsizetype ended = placeEntryTexts(texts.subspan(std::size_t(notedCount)), block, placed, after->constData());
    return indexOf(std::move(entries), std::move(block), ended);
}

// The index read whole, line by line, each line checked against its checksum, as with no note; a note
// of its entries is then kept beside it. Its kept parts are moved side by side to the start of its
// own text, which the entries then share: no allocation per file, and the rest of the text is let go.
// Nothing when it cannot be read (lineNumber 0) or a line is damaged (its number in lineNumber).
std::optional<LoadedIndex> loadWhole(const QString &indexPath, qsizetype &lineNumber)
{
    lineNumber = 0;
    Result<QByteArray> text = readWholeFileWithoutFollowing(indexPath, kMaxIndexBytes);
    if (!text)
        return std::nullopt;
    lineNumber = 1;
    const qsizetype entriesStart = entriesStartOf(*text);
    if (entriesStart == 0 || !text->endsWith('\n'))
        return std::nullopt;
    ReadEntries entries;
    entries.reserve(0, QByteArrayView(*text).sliced(entriesStart));
    if (!readLinesAfterNoted(indexPath, entriesnote::Noted(), *text, entriesStart, entries, lineNumber))
        return std::nullopt;
    const qsizetype placed = placeEntryTexts(entries.texts, *text, 0);
    return indexOf(std::move(entries), std::move(*text), placed);
}

// Room for a file's line: its fields as kept, its name escaped whole (enough for any name of ASCII
// characters), and the numbers, kinds, tabs and checksum.
qsizetype lineRoomFor(const ICalendarFile &file)
{
    constexpr qsizetype kNumbersAndSeparators = 6 * 20 + 3 + 11 + 16 + 1;
    return file.fileNameUtf8().size() * 3 + file.described().size() + kNumbersAndSeparators;
}

// Appends the files' lines and the trailer counting them to the text, sized for them at once: the
// index's text is made in its one buffer, with no copy of it made on the way.
using IndexEntries = QList<std::shared_ptr<const ICalendarFile>>;

void appendTrailer(QByteArray &text, qsizetype lineCount)
{
    text += kTrailer;
    text += QByteArray::number(lineCount);
    text += '\n';
}

// The lines of an index written whole, as the note beside it keeps them: the record of each line, its
// parts placed in the whole text, and the bytes written so far with their CRC-32.
struct WrittenLines
{
    std::vector<entriesnote::Record> records;
    entriesnote::Noted written;

    void addPiece(QByteArrayView piece)
    {
        written.coveredCrc = crc32Continued(written.coveredCrc, piece);
        written.coveredBytes += piece.size();
    }
};

// Adds each line's record to lines when given, its parts placed past the bytes written before text.
void appendEntryLines(QByteArray &text, IndexEntries::const_iterator first, IndexEntries::const_iterator last,
                      WrittenLines *lines = nullptr)
{
    qsizetype room = text.size() + kTrailer.size() + 21;
    for (auto entry = first; entry != last; ++entry)
        room += lineRoomFor(**entry);
    text.reserve(room);
    for (auto entry = first; entry != last; ++entry) {
        const DescribedBytes parts = appendLine(text, **entry);
        text += '\n';
        if (lines)
            lines->records.push_back(recordOf(**entry, partsOf(parts, lines->written.coveredBytes)));
    }
}

void appendLines(QByteArray &text, const IndexEntries &files)
{
    appendEntryLines(text, files.cbegin(), files.cend());
    appendTrailer(text, files.size());
}

IndexFileStatus statusFrom(const struct stat &info)
{
    return {qint64(info.st_mtim.tv_sec) * 1000000000 + qint64(info.st_mtim.tv_nsec), qint64(info.st_ino),
            qint64(info.st_size)};
}

} // namespace

QByteArray encodeItems(const QStringList &uids, const QStringList &titles)
{
    return encodeList(uids) + '\t' + encodeList(titles);
}

QStringList decodeItems(QByteArrayView items, ItemList list)
{
    const qsizetype tab = items.indexOf('\t');
    if (tab < 0)
        return {};
    return decodeList(list == ItemList::Uids ? items.first(tab) : items.sliced(tab + 1));
}

// The UID runs to the first tab; it is plain when none of its bytes is an escape, a comma (a second
// UID) or beyond ASCII.
std::optional<QByteArrayView> plainSingleUid(QByteArrayView items)
{
    const void *const tab = items.isEmpty() ? nullptr : std::memchr(items.data(), '\t', std::size_t(items.size()));
    if (!tab)
        return std::nullopt;
    const QByteArrayView uid = items.first(static_cast<const char *>(tab) - items.data());
    return isPlainUid(uid, fieldBytesOf(uid)) ? std::optional<QByteArrayView>(uid) : std::nullopt;
}

qsizetype percentDecode(QByteArrayView field, char *out, bool *isWhole)
{
    bool whole = true;
    const char *const start = out;
    for (qsizetype at = 0; at < field.size(); ++at) {
        const int high = field[at] == '%' && at + 2 < field.size() ? hexDigitValue(field[at + 1]) : -1;
        const int low = high < 0 ? -1 : hexDigitValue(field[at + 2]);
        whole = whole && (field[at] != '%' || low >= 0);
        *out++ = low < 0 ? field[at] : char(high << 4 | low);
        at += low < 0 ? 0 : 2;
    }
    if (isWhole)
        *isWhole = whole;
    return out - start;
}

// An optional minus, then 1 to 19 digits (what the index writes), within the range of qint64. Read
// digit by digit: an index holds five such numbers a file, and std::from_chars costs several times as
// much over them.
bool readDecimal(QByteArrayView field, qint64 &value)
{
    value = 0;
    const bool isNegative = field.startsWith('-');
    const QByteArrayView digits = isNegative ? field.sliced(1) : field;
    if (digits.isEmpty() || digits.size() > 19)
        return false;
    // Nineteen digits stay below 2^64: the sum cannot wrap before the range is checked.
    quint64 magnitude = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9')
            return false;
        magnitude = magnitude * 10 + quint64(digit - '0');
    }
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (isNegative ? 1 : 0);
    if (magnitude > limit)
        return false;
    value = isNegative ? qint64(0 - magnitude) : qint64(magnitude);
    return true;
}

// Each separator is found with memchr.
bool splitFields(QByteArrayView text, char separator, std::span<QByteArrayView> fields)
{
    const char *const data = text.data();
    const char *const end = data + text.size();
    std::size_t count = 0;
    const char *start = data;
    while (start != end) {
        const void *const found = std::memchr(start, separator, std::size_t(end - start));
        if (!found)
            break;
        const char *const at = static_cast<const char *>(found);
        if (count + 1 >= fields.size())
            return false;
        fields[count++] = QByteArrayView(start, at - start);
        start = at + 1;
    }
    if (fields.empty() || count + 1 != fields.size())
        return false;
    fields[count] = QByteArrayView(start, end - start);
    return true;
}

// A slot for every entry and a third more, so that a lookup meets an empty slot soon after its own.
void ICalendarFileTable::adoptBlock(Block block)
{
    Q_ASSERT(isEmpty());
    const std::size_t count = block->size();
    std::size_t capacity = 8;
    while (capacity < count + count / 3 + 1)
        capacity *= 2;
    m_block = std::move(block);
    m_slots.assign(capacity, kEmpty);
    m_isLive.assign(count, false);
    m_blockCount = 0;
    m_seed = QHashSeed::globalSeed();
    const std::size_t mask = capacity - 1;
    for (std::size_t at = 0; at < count; ++at) {
        const QByteArrayView name = (*m_block)[at].fileNameUtf8();
        std::size_t slot = qHash(QByteArrayView(name), m_seed) & mask;
        while (m_slots[slot] != kEmpty && (*m_block)[m_slots[slot] - 1].fileNameUtf8() != name)
            slot = (slot + 1) & mask;
        if (m_slots[slot] != kEmpty)
            m_isLive[m_slots[slot] - 1] = false;
        else
            ++m_blockCount;
        m_slots[slot] = quint32(at + 1);
        m_isLive[at] = true;
    }
}

namespace {

// A name's UTF-8, made on the stack: a name is looked up without an allocation.
class Utf8Name
{
public:
    explicit Utf8Name(QStringView name)
    {
        QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
        m_bytes.resize(encoder.requiredSpace(name.size()));
        m_bytes.resize(encoder.appendToBuffer(m_bytes.data(), name) - m_bytes.constData());
    }
    QByteArrayView view() const { return QByteArrayView(m_bytes.constData(), m_bytes.size()); }
    // A key over the bytes, for as long as they live.
    QByteArray key() const { return QByteArray::fromRawData(m_bytes.constData(), m_bytes.size()); }

private:
    QVarLengthArray<char, 256> m_bytes;
};

} // namespace

qsizetype ICalendarFileTable::slotOf(QByteArrayView name) const
{
    if (m_blockCount == 0)
        return -1;
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = qHash(name, m_seed) & mask;; slot = (slot + 1) & mask) {
        const quint32 entry = m_slots[slot];
        if (entry == kEmpty)
            return -1;
        if (entry != kGone && (*m_block)[entry - 1].fileNameUtf8() == name)
            return qsizetype(slot);
    }
}

bool ICalendarFileTable::contains(const QString &name) const
{
    const Utf8Name utf8(name);
    return m_others.contains(utf8.key()) || slotOf(utf8.view()) >= 0;
}

ICalendarFileTable::FilePointer ICalendarFileTable::value(const QString &name) const
{
    return valueOfUtf8(Utf8Name(name).view());
}

ICalendarFileTable::FilePointer ICalendarFileTable::valueOfUtf8(QByteArrayView name) const
{
    const QByteArray key = QByteArray::fromRawData(name.data(), name.size());
    if (const auto other = m_others.constFind(key); other != m_others.constEnd())
        return *other;
    const qsizetype slot = slotOf(name);
    return slot < 0 ? nullptr : entryInSlot(slot);
}

// The entry shares the block's count: it keeps the block, not the table, alive.
ICalendarFileTable::FilePointer ICalendarFileTable::entryInSlot(qsizetype slot) const
{
    return FilePointer(m_block, &(*m_block)[m_slots[std::size_t(slot)] - 1]);
}

// An entry let go is marked gone, not emptied, so that lookups go on past it; the block and its table
// are let go with the last of its entries.
void ICalendarFileTable::dropFromBlock(qsizetype slot)
{
    quint32 &entry = m_slots[std::size_t(slot)];
    m_isLive[entry - 1] = false;
    entry = kGone;
    if (--m_blockCount > 0)
        return;
    m_block.reset();
    m_slots = {};
    m_isLive = {};
}

// The key shares the file's own name when that is the name it is put under.
void ICalendarFileTable::insert(const QString &name, FilePointer file)
{
    const Utf8Name utf8(name);
    if (const qsizetype slot = slotOf(utf8.view()); slot >= 0)
        dropFromBlock(slot);
    const bool isOwnName = file && file->fileNameUtf8() == utf8.view();
    m_others.insert(isOwnName ? file->sharedFileNameUtf8() : utf8.view().toByteArray(), std::move(file));
}

ICalendarFileTable::FilePointer ICalendarFileTable::take(const QString &name)
{
    const Utf8Name utf8(name);
    if (FilePointer other = m_others.take(utf8.key()))
        return other;
    const qsizetype slot = slotOf(utf8.view());
    if (slot < 0)
        return nullptr;
    FilePointer file = entryInSlot(slot);
    dropFromBlock(slot);
    return file;
}

QStringList ICalendarFileTable::keys() const
{
    QStringList names;
    names.reserve(size());
    for (std::size_t at = 0; m_block && at < m_isLive.size(); ++at) {
        if (m_isLive[at])
            names.append((*m_block)[at].fileName());
    }
    for (auto other = m_others.keyBegin(); other != m_others.keyEnd(); ++other)
        names.append(QString::fromUtf8(*other));
    return names;
}

QString indexPathFor(const QString &folderPath)
{
    const QFileInfo folder(folderPath);
    return folder.path() + QStringLiteral("/.") + folder.fileName() + QStringLiteral(".hmindex");
}

IndexFileStatus indexStatusOf(const QString &folderPath)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(indexPathFor(folderPath)).constData(), &info) != 0)
        return IndexFileStatus();
    return statusFrom(info);
}

// A damaged index is told as a whole read of it would tell it, whatever its note tells.
std::optional<LoadedIndex> loadIndex(const QString &folderPath, DamageLog log)
{
    const QString indexPath = indexPathFor(folderPath);
    qsizetype lineNumber = 0;
    std::optional<LoadedIndex> index = loadThroughNote(indexPath, lineNumber);
    if (!index && lineNumber == 0)
        index = loadWhole(indexPath, lineNumber);
    if (index || log == DamageLog::Quiet || lineNumber == 0)
        return index;
    if (lineNumber <= 1)
        consoleLog(QStringLiteral("%1: not a whole index of ours; it is made again").arg(indexPath));
    else
        consoleLog(QStringLiteral("%1: line %2 is damaged or cut short; the index is made again")
                       .arg(indexPath)
                       .arg(lineNumber));
    return index;
}

// The text is made in one buffer, line by line: no list of every line beside it, and no copy of it.
namespace {

// The index is written a few hundred lines at a time: a folder's whole index never lies in memory
// beside the descriptions it is made from.
// Each line's record and the bytes written are noted in lines, for the note kept beside the index.
FileContentWriter streamedIndex(const IndexEntries &entries, WrittenLines &lines)
{
    return [&entries, &lines](int descriptor) {
        constexpr qsizetype kLinesPerPiece = 512;
        lines = WrittenLines();
        lines.records.reserve(std::size_t(entries.size()));
        QByteArray piece = kHeader + '\n';
        for (qsizetype start = 0; start < entries.size(); start += kLinesPerPiece) {
            const auto first = entries.cbegin() + start;
            appendEntryLines(piece, first, first + std::min(kLinesPerPiece, entries.size() - start), &lines);
            lines.addPiece(piece);
            if (writeToDescriptor(descriptor, piece) != piece.size())
                return false;
            piece.resize(0);
        }
        appendTrailer(piece, entries.size());
        lines.addPiece(piece);
        return writeToDescriptor(descriptor, piece) == piece.size();
    };
}

} // namespace

Result<qsizetype> saveIndex(const QString &folderPath, const ICalendarFileTable &files)
{
    QList<std::shared_ptr<const ICalendarFile>> entries;
    entries.reserve(files.size());
    files.forEach([&entries](std::shared_ptr<const ICalendarFile> file) {
        if (file->parses || file->isDamaged)
            entries.append(std::move(file));
    });
    // Sorted by the names as they are kept: no text of every name is made for it.
    std::sort(entries.begin(), entries.end(),
              [](const auto &left, const auto &right) { return ICalendarFile::isNamedBefore(*left, *right); });
    const qsizetype lineCount = entries.size();
    WrittenLines lines;
    if (const Status written = writeFileAtomicallyFrom(indexPathFor(folderPath), streamedIndex(entries, lines),
                                                       FilePermissions::OwnerOnly);
        !written)
        return written.error();
    // The header and the trailer beside the entries' lines: as a read of the whole index counts them.
    lines.written.coveredLines = lineCount + 2;
    entriesnote::keep(indexPathFor(folderPath), lines.written, lines.records);
    return lineCount;
}

// Appended in one write to the end of the file: a reader sees the block whole or not at all, and a
// block a crash cut short makes the next run write the index whole again. The file is opened without
// following a link and checked to be the one the caller knows.
Result<IndexFileStatus> appendToIndex(const QString &folderPath,
                                      const QList<std::shared_ptr<const ICalendarFile>> &files,
                                      const IndexFileStatus &expected)
{
    const QString path = indexPathFor(folderPath);
    const Result<std::unique_ptr<FileHandle>> opened = FileHandle::openForAppending(path);
    if (!opened)
        return Error(ErrorCode::IoNotFound, QStringLiteral("%1: cannot be opened to add to").arg(path));
    FileHandle &file = **opened;
    if (const Result<struct stat> before = file.status(); !before || statusFrom(*before) != expected)
        return Error(ErrorCode::DataOther, QStringLiteral("%1: changed since it was read").arg(path));
    QByteArray block;
    appendLines(block, files);
    if (const Status appended = file.write(block); !appended)
        return appended.error();
    const Result<struct stat> after = file.status();
    if (!after)
        return after.error();
    return statusFrom(*after);
}

} // namespace platform::icalindex

namespace platform::icalindex {

namespace {

// The name and kinds of item of one entry, as its line writes them.
struct LineKinds
{
    QByteArrayView name;
    bool hasEvents = false; // of a file that parses
    bool hasTodos = false;
};

// The entry's name and kinds, its first and sixth tab-separated fields; nothing when the line holds
// no such fields. Only they are looked at: a list reads the kinds of every entry before each sync, and
// the checksums of all its lines would cost it more than the rest of its look. The first look at
// the files checks every line, and a damaged one makes it read every file, whose kinds then stand.
// Each tab is found with memchr: the library's search around it costs several times the few bytes
// of each field.
std::optional<LineKinds> kindsOfLine(QByteArrayView line)
{
    constexpr int kKindsField = 5;
    std::array<const char *, kKindsField + 1> tabs = {};
    const char *const end = line.data() + line.size();
    const char *at = line.data();
    for (const char *&tab : tabs) {
        tab = static_cast<const char *>(std::memchr(at, '\t', std::size_t(end - at)));
        if (!tab)
            return std::nullopt;
        at = tab + 1;
    }
    const QByteArrayView kinds(tabs[kKindsField - 1] + 1, tabs[kKindsField]);
    if (tabs[0] == line.data() || !kinds.endsWith('-'))
        return std::nullopt;
    const bool parses = !holdsByte(kinds, 'D');
    return LineKinds{QByteArrayView(line.data(), tabs[0]), parses && holdsByte(kinds, 'E'),
                     parses && holdsByte(kinds, 'T')};
}

// Calls visit with each entry of a whole index (the header, then blocks each closed by a line
// counting them) and whether it lies in the first block; false when a line or a block is not whole.
template <typename Visit> bool visitLineKinds(QByteArrayView text, Visit &&visit)
{
    const qsizetype entriesStart = entriesStartOf(text);
    if (entriesStart == 0 || !text.endsWith('\n'))
        return false;
    qsizetype entries = 0;
    qsizetype blockLines = 0;
    bool isClosed = false;
    bool isFirstBlock = true;
    for (qsizetype lineStart = entriesStart; lineStart < text.size();) {
        const qsizetype lineEnd = lineEndFrom(text, lineStart);
        const QByteArrayView line = text.sliced(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        isClosed = isTrailer(line);
        if (isClosed && line != kTrailer + QByteArray::number(blockLines))
            return false;
        const std::optional<LineKinds> entry =
            isClosed || ++entries > kMaxEntries ? std::nullopt : kindsOfLine(line);
        if (!isClosed && !entry)
            return false;
        if (entry)
            visit(*entry, isFirstBlock);
        isFirstBlock = isFirstBlock && !isClosed;
        blockLines = isClosed ? 0 : blockLines + 1;
    }
    return isClosed;
}

void addKinds(IndexedKinds &kinds, const LineKinds &entry)
{
    kinds.hasFiles = true;
    kinds.hasEvents = kinds.hasEvents || entry.hasEvents;
    kinds.hasTodos = kinds.hasTodos || entry.hasTodos;
}

} // namespace

// Read in place from a mapping of the file, with nothing of the size of the index made: the kinds
// of the first block's entries are counted, and the blocks added after it (a few changed files
// each) kept. A name of a later block replaces its earlier entries: the first block is looked at
// again by name only when the kinds of the entries it may have lost can tell.
static std::optional<IndexedKinds> kindsReadFromIndex(const QString &indexPath)
{
    const Result<FileBytes> bytes = readOwnFileBytes(indexPath, kMaxIndexBytes);
    if (!bytes)
        return std::nullopt;
    const QByteArrayView text(bytes->bytes());
    IndexedKinds kinds;
    qsizetype firstEvents = 0;
    qsizetype firstTodos = 0;
    std::vector<LineKinds> later;
    const bool isWhole = visitLineKinds(text, [&](const LineKinds &entry, bool isFirstBlock) {
        kinds.hasFiles = true;
        firstEvents += isFirstBlock && entry.hasEvents ? 1 : 0;
        firstTodos += isFirstBlock && entry.hasTodos ? 1 : 0;
        if (!isFirstBlock)
            later.push_back(entry);
    });
    if (!isWhole)
        return std::nullopt;
    QSet<QByteArrayView> replacing;
    for (auto entry = later.crbegin(); entry != later.crend(); ++entry) {
        if (!replacing.contains(entry->name))
            addKinds(kinds, *entry);
        replacing.insert(entry->name);
    }
    const auto isLeft = [&replacing](qsizetype count) { return count > replacing.size(); };
    kinds.hasEvents = kinds.hasEvents || isLeft(firstEvents);
    kinds.hasTodos = kinds.hasTodos || isLeft(firstTodos);
    if ((!kinds.hasEvents && firstEvents > 0) || (!kinds.hasTodos && firstTodos > 0))
        visitLineKinds(text, [&](const LineKinds &entry, bool isFirstBlock) {
            if (isFirstBlock && !replacing.contains(entry.name))
                addKinds(kinds, entry);
        });
    return kinds;
}

// The note beside the index answers when it was kept for the index as it stands; else the index is
// read, and a note kept when it stood unchanged through the read.
std::optional<IndexedKinds> kindsOfIndex(const QString &folderPath)
{
    const QString indexPath = indexPathFor(folderPath);
    const QByteArray encodedPath = QFile::encodeName(indexPath);
    struct stat before = {};
    if (::lstat(encodedPath.constData(), &before) != 0 || !S_ISREG(before.st_mode))
        return std::nullopt;
    if (const std::optional<IndexedKinds> noted = kindsnote::read(indexPath, before))
        return noted;
    struct timespec readAt = {};
    ::clock_gettime(CLOCK_REALTIME, &readAt);
    const std::optional<IndexedKinds> kinds = kindsReadFromIndex(indexPath);
    struct stat after = {};
    if (kinds && ::lstat(encodedPath.constData(), &after) == 0 &&
        folderstate::stampDigest(after) == folderstate::stampDigest(before))
        kindsnote::keep(indexPath, before, qint64(readAt.tv_sec) * 1000000000LL + readAt.tv_nsec, *kinds);
    return kinds;
}

// A later entry of a name already stands in place of an earlier one in the loaded table; the files
// are looked at where they lie, with no pointer made of each.
IndexedKinds kindsOf(const LoadedIndex &index)
{
    IndexedKinds kinds;
    const auto addFile = [&kinds](const ICalendarFile &file) {
        kinds.hasFiles = true;
        kinds.hasEvents = kinds.hasEvents || (file.parses && file.hasEvents);
        kinds.hasTodos = kinds.hasTodos || (file.parses && file.hasTodos);
        return false;
    };
    index.files.forEachWhere(addFile, [](const ICalendarFileTable::FilePointer &) {});
    return kinds;
}

} // namespace platform::icalindex
