// Reads arbitrary bytes as a calendar folder's index file, through the whole load (entries, table,
// described texts), the quick count of its kinds, and the readers a listing uses on each entry's
// listed text. It must end in entries or a refusal. The quick count reads every index that loads, and
// the same kinds as the loaded entries give whenever the index names its files as ours does. The
// bytes are also read with each entry line signed with its own checksum and each block's count made
// right, so that the reading goes past the checks a changed byte would otherwise fail.
#include "ListedTextReaders.h"

#include "platform/eventkit/ICalendarFolder.h"
#include "platform/eventkit/ICalendarFolderIndex.h"
#include "platform/eventkit/ICalendarListedEvent.h"
#include "platform/foundation/Crc32.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace platform;

namespace {

const QString &folderPath()
{
    static const QTemporaryDir root;
    static const QString path = root.path() + QStringLiteral("/calendar");
    return path;
}

void writeIndex(const QByteArray &bytes)
{
    QFile file(icalindex::indexPathFor(folderPath()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

// The line with the checksum of its text before its last tab in place of what follows that tab.
QByteArray signedLine(const QByteArray &line)
{
    const qsizetype lastTab = line.lastIndexOf('\t');
    if (lastTab < 0)
        return line;
    const QByteArray text = line.first(lastTab);
    return text + '\t' + QByteArray::number(crc32Continued(0, text), 16);
}

QByteArray signedIndex(const QByteArray &bytes)
{
    QByteArrayList lines = bytes.split('\n');
    qsizetype blockLines = 0;
    for (qsizetype at = 1; at + 1 < lines.size(); ++at) {
        QByteArray &line = lines[at];
        const bool isTrailer = line.startsWith("END ");
        line = isTrailer ? "END " + QByteArray::number(blockLines) : signedLine(line);
        blockLines = isTrailer ? 0 : blockLines + 1;
    }
    return lines.join('\n');
}

// Whether each block names a file once, each name escaped as the index writes it: the quick count
// tells a name's entries apart by the bytes of their names, and counts a block's entries without
// looking for names it repeats, which an index of ours never does.
bool namesFilesOnce(const QByteArray &bytes)
{
    QSet<QByteArray> names;
    const QByteArrayList lines = bytes.split('\n');
    for (qsizetype at = 1; at < lines.size(); ++at) {
        if (lines[at].startsWith("END ")) {
            names.clear();
            continue;
        }
        const QByteArray name = lines[at].left(lines[at].indexOf('\t'));
        const QString decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(name));
        if (names.contains(name) || QUrl::toPercentEncoding(decoded) != name)
            return false;
        names.insert(name);
    }
    return true;
}

bool isSameKinds(const icalindex::IndexedKinds &left, const icalindex::IndexedKinds &right)
{
    return left.hasFiles == right.hasFiles && left.hasEvents == right.hasEvents && left.hasTodos == right.hasTodos;
}

void readEntries(const icalindex::LoadedIndex &index)
{
    const QByteArray zoneField = icallisted::systemZoneField();
    index.files.forEach([&](const icalindex::ICalendarFileTable::FilePointer &file) {
        if (index.files.valueOfUtf8(file->fileNameUtf8()) != file)
            std::abort();
        static_cast<void>(file->uids());
        static_cast<void>(file->titles());
        const QByteArrayView uid = file->plainSingleUid().value_or(QByteArrayView("uid"));
        fuzzsupport::readListedText(file->listedEvent(), uid, zoneField);
    });
}

void readIndex(const QByteArray &bytes)
{
    writeIndex(bytes);
    const std::optional<icalindex::IndexedKinds> counted = icalindex::kindsOfIndex(folderPath());
    const std::optional<icalindex::LoadedIndex> index =
        icalindex::loadIndex(folderPath(), icalindex::DamageLog::Quiet);
    if (!index)
        return;
    if (!counted || (namesFilesOnce(bytes) && !isSameKinds(*counted, icalindex::kindsOf(*index))))
        std::abort();
    readEntries(*index);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    readIndex(bytes);
    if (const QByteArray resigned = signedIndex(bytes); resigned != bytes)
        readIndex(resigned);
    return 0;
}
