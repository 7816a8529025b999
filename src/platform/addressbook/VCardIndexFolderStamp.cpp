#include "platform/addressbook/VCardIndexFolderStamp.h"

#include "platform/foundation/Crc32.h"
#include "platform/foundation/FileIO.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace platform::vcardindexstamp {

namespace {

constexpr qint64 kMaxFileBytes = 256;
const QByteArray kFileTag = QByteArrayLiteral("HMIndexFolderStamp 1");

// The tag, the index's checksum and count, whether the state is known, its size, times and inode,
// then the checksum of everything before it: a file cut short or changed by hand matches nothing.
QByteArray textOf(const VCardIndexIdentity &index, const std::optional<VCardFileStamp> &stamp)
{
    const VCardFileStamp numbers = stamp.value_or(VCardFileStamp{});
    QByteArray body = kFileTag + ' ' + QByteArray::number(index.checksum, 16) + ' ' + QByteArray::number(index.count) +
                      ' ' + (stamp ? '1' : '0');
    for (const qint64 number : {numbers.size, numbers.modificationNs, numbers.changeNs, qint64(numbers.inode)})
        body += ' ' + QByteArray::number(number);
    return body + ' ' + QByteArray::number(crc32Continued(0, body), 16) + '\n';
}

// The state a text written by textOf holds, when it reads exactly as written for that index.
std::optional<std::optional<VCardFileStamp>> stampOfText(const QByteArray &text, const VCardIndexIdentity &index)
{
    const QList<QByteArray> fields = text.trimmed().split(' ');
    if (fields.size() != 10)
        return std::nullopt;
    bool isRead = true;
    qint64 numbers[4] = {};
    for (int at = 0; at < 4; ++at) {
        bool isNumber = false;
        numbers[at] = fields[5 + at].toLongLong(&isNumber);
        isRead = isRead && isNumber;
    }
    const std::optional<VCardFileStamp> stamp =
        fields[4] == "1" ? std::optional(VCardFileStamp{numbers[0], numbers[1], numbers[2], quint64(numbers[3])})
                         : std::nullopt;
    if (!isRead || textOf(index, stamp) != text)
        return std::nullopt;
    return stamp;
}

} // namespace

QString pathBeside(const QString &indexPath)
{
    return indexPath + QStringLiteral(".folder");
}

std::optional<std::optional<VCardFileStamp>> read(const QString &indexPath, const VCardIndexIdentity &index)
{
    const Result<QByteArray> text = readWholeFileWithoutFollowing(pathBeside(indexPath), kMaxFileBytes);
    return text ? stampOfText(*text, index) : std::nullopt;
}

bool write(const QString &indexPath, const VCardIndexIdentity &index, const std::optional<VCardFileStamp> &stamp)
{
    return bool(writeFileAtomically(pathBeside(indexPath), textOf(index, stamp), FilePermissions::OwnerOnly));
}

void remove(const QString &indexPath)
{
    QFile::remove(pathBeside(indexPath));
}

} // namespace platform::vcardindexstamp
