#include "sync/HMIdentifierGraphPlaces.h"

#include "platform/foundation/Crc32.h"
#include "platform/foundation/FileIO.h"

#include <QFile>
#include <QtEndian>

#include <array>

namespace {

using EntryPlace = HMIdentifierGraphArchive::EntryPlace;
using EntryPlaces = HMIdentifierGraphArchive::EntryPlaces;

const QByteArray kMagic = QByteArrayLiteral("HMIdentifierGraphPlaces 1\n");
constexpr qsizetype kStampNumbers = 5;
constexpr qsizetype kPlaceBytes = 4 * 4;
constexpr qsizetype kCrcBytes = 4;
// A places file has 16 bytes per entry; each entry takes more than that of its graph file, so a
// places file longer than its graph file (and this margin for its head) is none of ours.
constexpr qint64 kHeadMargin = 1024;

std::array<quint64, kStampNumbers> numbersOf(const platform::FileStamp &stamp)
{
    return {stamp.device, stamp.inode, quint64(stamp.size), quint64(stamp.modified), quint64(stamp.changed)};
}

template<typename Number>
void appendNumber(QByteArray &bytes, Number number)
{
    const Number little = qToLittleEndian(number);
    bytes.append(reinterpret_cast<const char *>(&little), sizeof little);
}

// The head (after the magic, before the places) for a graph file of the digest and status given.
QByteArray headOf(const QByteArray &graphDigest, const platform::FileStamp &stamp, quint64 count)
{
    QByteArray head = kMagic;
    head.append(char(graphDigest.size()));
    head.append(graphDigest);
    for (const quint64 number : numbersOf(stamp))
        appendNumber(head, number);
    appendNumber(head, count);
    return head;
}

// The places the bytes hold after a head matching the one given; nullopt when they hold anything else.
std::optional<EntryPlaces> placesAfter(QByteArrayView bytes, const QByteArray &head)
{
    const std::optional<QByteArrayView> sealed = platform::crc32SealedBody(bytes);
    if (!sealed || !sealed->startsWith(head))
        return std::nullopt;
    const QByteArrayView checked = *sealed;
    const quint64 count = qFromLittleEndian<quint64>(head.constData() + head.size() - 8);
    const quint64 placeBytes = quint64(checked.size() - head.size());
    if (count > placeBytes / kPlaceBytes || placeBytes != count * kPlaceBytes)
        return std::nullopt;
    EntryPlaces places(count);
    const char *at = checked.data() + head.size();
    for (EntryPlace &place : places) {
        for (quint32 *number : {&place.hmUidAt, &place.hmUidLength, &place.nativeIdAt, &place.nativeIdLength}) {
            *number = qFromLittleEndian<quint32>(at);
            at += 4;
        }
    }
    return places;
}

} // namespace

QString HMIdentifierGraphPlaces::pathBeside(const QString &graphPath)
{
    return graphPath + QStringLiteral(".places");
}

std::optional<HMIdentifierGraphPlaces::Standing> HMIdentifierGraphPlaces::readStanding(const QString &graphPath)
{
    const std::optional<platform::FileStamp> stamp = platform::fileStampOf(graphPath);
    if (!stamp)
        return std::nullopt;
    const platform::Result<QByteArray> stored =
        platform::readWholeFileWithoutFollowing(pathBeside(graphPath), stamp->size + kHeadMargin);
    if (!stored || stored->size() <= kMagic.size())
        return std::nullopt;
    // The digest and the count are the fields the head holds that the graph file's status does not
    // say: read them, then compare the whole head.
    const qsizetype digestBytes = quint8(stored->at(kMagic.size()));
    const qsizetype countAt = kMagic.size() + 1 + digestBytes + 8 * kStampNumbers;
    if (stored->size() < countAt + 8 + kCrcBytes)
        return std::nullopt;
    const QByteArray digest = stored->mid(kMagic.size() + 1, digestBytes);
    // The digest ends in the length of the bytes it was made of.
    if (!digest.endsWith('-' + QByteArray::number(stamp->size)))
        return std::nullopt;
    const quint64 count = qFromLittleEndian<quint64>(stored->constData() + countAt);
    std::optional<EntryPlaces> places = placesAfter(*stored, headOf(digest, *stamp, count));
    if (!places)
        return std::nullopt;
    return Standing{digest, std::move(*places)};
}

platform::Status HMIdentifierGraphPlaces::write(const QString &graphPath, const QByteArray &graphDigest,
                                                const EntryPlaces &places)
{
    const std::optional<platform::FileStamp> stamp = platform::fileStampOf(graphPath);
    if (!stamp || graphDigest.size() > 255)
        return platform::Error(platform::ErrorCode::IoNotFound, QStringLiteral("there is no graph file to keep places of"));
    QByteArray bytes = headOf(graphDigest, *stamp, places.size());
    const qsizetype headBytes = bytes.size();
    // Filled in place: appended one number at a time, the places cost several times what they do so.
    bytes.resize(headBytes + qsizetype(places.size()) * kPlaceBytes);
    char *at = bytes.data() + headBytes;
    for (const EntryPlace &place : places) {
        for (const quint32 number : {place.hmUidAt, place.hmUidLength, place.nativeIdAt, place.nativeIdLength}) {
            qToLittleEndian(number, at);
            at += 4;
        }
    }
    platform::appendCrc32Seal(bytes);
    return platform::writeFileAtomically(pathBeside(graphPath), bytes, platform::FilePermissions::OwnerOnly,
                                         platform::FileFlush::Never);
}

void HMIdentifierGraphPlaces::discardBeside(const QString &graphPath)
{
    QFile::remove(pathBeside(graphPath));
}
