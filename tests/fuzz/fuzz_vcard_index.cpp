// Reads arbitrary bytes as the index file of a vCard folder that holds a few cards: a new folder
// object refreshes, so the real index reader (VCardFolder::readIndexLocked) runs on them, then lists
// the folder. An index names its folder and carries a checksum of what follows its header; bytes whose
// header reads far enough are tried twice, naming the folder at hand, once with their own checksum and
// once with the checksum made right, so that the fuzzing reaches the entries. Whatever the index
// holds, the refresh must show exactly the folder's files and what they hold (but for the unique id a
// file that cannot be read keeps from the index), never a crash, a hang or memory out of bounds; and
// the index it writes must read back to the same listing.
#include "platform/addressbook/VCardFolder.h"
#include "platform/foundation/Crc32.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace platform;

namespace {

constexpr qsizetype kHeaderBytes = 12;
constexpr qsizetype kChecksumAt = 8;
constexpr quint32 kMaxPathBytes = 2 * 4096;

QByteArray card(const char *uid, const char *lines)
{
    return QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + uid + "\r\n" + lines + "END:VCARD\r\n";
}

// The folder's cards: one named after its unique id, one named otherwise, a group, a card that holds
// the first one's unique id again and one that does not parse.
struct Place
{
    QTemporaryDir place{QDir::tempPath() + QStringLiteral("/fuzz_vcard_index-XXXXXX")};
    QString folder = place.path() + QStringLiteral("/cards");
    QString index = place.path() + QStringLiteral("/index/cards.index");
    QString indexCopy = place.path() + QStringLiteral("/index/copy.index");

    Place()
    {
        QDir().mkpath(folder);
        QDir().mkpath(QFileInfo(index).absolutePath());
        write(QStringLiteral("a.vcf"), card("a", "N:Alpha;Ann;;;\r\nFN:Ann Alpha\r\nEMAIL:ann@example.com\r\n"
                                                 "REV:2026-12-01T10:00:00Z\r\n"));
        write(QStringLiteral("other-name.vcf"), card("b", "N:Beta;Bo;;;\r\nORG:Beta Ltd\r\n"));
        write(QStringLiteral("group.vcf"), card("g", "KIND:group\r\nFN:Friends\r\nMEMBER:urn:uuid:a\r\n"));
        write(QStringLiteral("z-again.vcf"), card("a", "N:Alpha;Again;;;\r\n"));
        write(QStringLiteral("broken.vcf"), "BEGIN:VCARD\r\nno colon here\r\n");
        write(QStringLiteral("not-a-card.txt"), "text");
    }
    void write(const QString &name, const QByteArray &bytes) const
    {
        writeFile(folder + QLatin1Char('/') + name, bytes);
    }
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            std::abort();
    }
};

const Place &place()
{
    static const Place made;
    return made;
}

// What a listing shows of each file, in name order. A file that cannot be read keeps the unique id its
// entry in the index had (the one it held when it could be read), so that id is whatever an index
// whose checksum holds says: it is left out.
QStringList listing(const VCardFolder::Snapshot &snapshot)
{
    QStringList shown;
    for (const VCardFileEntry &entry : snapshot.entries) {
        const VCardSummary summary = entry.summary();
        const QString uniqueId = entry.isReadable ? summary.uniqueId : QString();
        shown.append(entry.name() + QLatin1Char(' ') + uniqueId + QLatin1Char(' ') + summary.firstName +
                     QLatin1Char(' ') + summary.lastName + QLatin1Char(' ') + summary.organization + QLatin1Char(' ') +
                     summary.groupName + QLatin1Char(' ') + summary.emails.join(QLatin1Char(',')) + QLatin1Char(' ') +
                     QString::number(entry.modificationMs) + QLatin1Char(' ') + QString::number(entry.isReadable) +
                     QString::number(entry.isGroup) + QString::number(entry.isDuplicate));
        static_cast<void>(entry.problem());
        static_cast<void>(entry.uniqueIdUtf8());
        static_cast<void>(entry.lastNameKey());
        static_cast<void>(snapshot.findUniqueId(summary.uniqueId));
    }
    return shown;
}

QStringList refreshedListing(const QString &indexPath)
{
    VCardFolder folder(place().folder, indexPath);
    const Result<VCardFolder::Refreshed> refreshed = folder.refresh();
    if (!refreshed)
        std::abort();
    const Result<qsizetype> persons = folder.lastPersonCount();
    if (!persons || *persons != 2)
        std::abort();
    return listing(*refreshed->snapshot);
}

// The folder as read without an index: what every refresh must show.
const QStringList &expectedListing()
{
    static const QStringList *const expected = new QStringList(refreshedListing(QString()));
    return *expected;
}

void readIndex(const QByteArray &bytes)
{
    Place::writeFile(place().index, bytes);
    if (refreshedListing(place().index) != expectedListing())
        std::abort();
    // The index that refresh wrote (or kept) reads back to the same listing.
    QFile::remove(place().indexCopy);
    if (QFile::copy(place().index, place().indexCopy) && refreshedListing(place().indexCopy) != expectedListing())
        std::abort();
}

// The bytes naming the folder at hand in place of the folder their header names (UTF-16 with its
// length in bytes, after magic, version and checksum); empty when the header does not read that far.
QByteArray namingThisFolder(const QByteArray &bytes)
{
    if (bytes.size() < kHeaderBytes + 4)
        return QByteArray();
    const quint32 pathBytes = qFromBigEndian<quint32>(bytes.constData() + kHeaderBytes);
    if (pathBytes % 2 != 0 || pathBytes > kMaxPathBytes || bytes.size() - kHeaderBytes - 4 < qsizetype(pathBytes))
        return QByteArray();
    const QString &folder = place().folder;
    QByteArray named = bytes.left(kHeaderBytes);
    char length[4];
    qToBigEndian(quint32(folder.size() * 2), length);
    named.append(length, 4);
    for (const QChar unit : folder) {
        char stored[2];
        qToBigEndian(quint16(unit.unicode()), stored);
        named.append(stored, 2);
    }
    return named + bytes.mid(kHeaderBytes + 4 + pathBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static_cast<void>(expectedListing());
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    readIndex(bytes);
    QByteArray named = namingThisFolder(bytes);
    if (named.isEmpty())
        return 0;
    readIndex(named);
    qToBigEndian(crc32Continued(0, QByteArrayView(named).sliced(kHeaderBytes)), named.data() + kChecksumAt);
    readIndex(named);
    return 0;
}
