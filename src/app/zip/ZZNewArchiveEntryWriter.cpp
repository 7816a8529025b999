/*
 * Writes one new entry into a zip being built. The constructor lays out the local and central
 * headers in memory. writeLocalFileToChannelOutput() then writes the local header and, when the
 * entry has a callback, the content and a data descriptor; writeCentralFileHeaderToChannelOutput()
 * writes the central header afterwards. That order matters: the local write fills in the central
 * header's offset, crc-32 and sizes. Content is deflated, or stored when the compression level is
 * 0.
 */
#include "app/zip/ZZNewArchiveEntryWriter.h"

#include "app/zip/ZZChannelOutput.h"
#include "app/zip/ZZDataConsumer.h"
#include "app/zip/ZZDeflateOutputStream.h"
#include "app/zip/ZZError.h"
#include "app/zip/ZZHeaders.h"
#include "app/zip/ZZStoreOutputStream.h"

#include <zlib.h>

#include <cerrno>
#include <limits>

using platform::PlatformError;

namespace {

constexpr quint16 kVersionNeededToExtract = 10;
// The low byte of "version made by". kUnixAttributes goes in the high byte beside it, so readers
// take the external attributes as a Unix mode.
constexpr quint8 kVersionMadeBy = 30;
constexpr quint32 kLargest32 = std::numeric_limits<quint32>::max();

// Turns a zlib level into the two compression-option bits: 1-2 give super fast, 3-4 fast and 8-9
// maximum. Every other level, 0 included, gives normal, which is 0.
quint16 levelBits(int compressionLevel)
{
    switch (compressionLevel) {
    case 1:
    case 2:
        return ZZGeneralPurposeBitFlagSuperFastCompression;
    case 3:
    case 4:
        return ZZGeneralPurposeBitFlagFastCompression;
    case 8:
    case 9:
        return ZZGeneralPurposeBitFlagMaximumCompression;
    default:
        return ZZGeneralPurposeBitFlagNormalCompression;
    }
}

// DOS dates start in 1980 and end in 2107: a moment outside is stored as the nearest one inside.
QDateTime dosMoment(const QDateTime &moment)
{
    // An invalid moment becomes the first DOS moment. Others are converted to local time first,
    // because DOS fields hold no time zone.
    const QDateTime local = moment.isValid() ? moment.toLocalTime() : QDateTime();
    const QDateTime first(QDate(1980, 1, 1), QTime(0, 0));
    // 58 seconds rather than 59, because DOS time keeps seconds in steps of two.
    const QDateTime last(QDate(2107, 12, 31), QTime(23, 59, 58));
    if (!local.isValid() || local < first)
        return first;
    return local > last ? last : local;
}

// Each pass takes input or fails: the streams take all they are given or report a failure.
bool writeWhole(ZZOutputStream &stream, const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    qint64 taken = 0;
    while (taken < data.size()) {
        const qint64 written = stream.write(bytes + taken, data.size() - taken);
        // Answering zero or less ends the loop, so a stream that takes nothing cannot spin
        // forever.
        if (written <= 0)
            return false;
        taken += written;
    }
    return true;
}

PlatformError tooLargeError()
{
    return PlatformError::fromErrno(EFBIG, QStringLiteral("a zip entry holds at most 4 GiB"));
}

} // namespace

ZZNewArchiveEntryWriter::ZZNewArchiveEntryWriter(const QString &fileName, quint16 fileMode,
                                                 const QDateTime &lastModified, int compressionLevel,
                                                 ZZArchiveEntry::DataBlock dataBlock,
                                                 ZZArchiveEntry::StreamBlock streamBlock,
                                                 ZZArchiveEntry::DataConsumerBlock dataConsumerBlock)
    : m_compressionLevel(compressionLevel), m_dataBlock(std::move(dataBlock)), m_streamBlock(std::move(streamBlock)),
      m_dataConsumerBlock(std::move(dataConsumerBlock))
{
    const QByteArray name = fileName.toUtf8();
    // A name over 65535 bytes gets a clamped length field, but the whole name is still appended.
    // writeLocalFileToChannelOutput then refuses the entry by measuring the header itself.
    const auto nameLength = static_cast<quint16>(std::min<qsizetype>(name.size(), 0xffff));
    // Example: level 6 with a callback gives 0x0000 | 0x0008 | 0x0800 = 0x0808.
    const quint16 flag = levelBits(compressionLevel) |
                         (hasCallback() ? ZZGeneralPurposeBitFlagSizeInDataDescriptor : 0) |
                         ZZGeneralPurposeBitFlagFileNameUTF8Encoded;
    // Level 0 means stored; any other level is handed to zlib unchanged.
    const quint16 method = compressionLevel != 0 ? zz::kDeflatedMethod : zz::kStoredMethod;
    m_localFileHeader = QByteArray(zz::kLocalFileHeaderLength, '\0');
    zz::writeUInt32(m_localFileHeader, 0, zz::kLocalFileHeaderSignature);
    zz::writeUInt16(m_localFileHeader, 4, kVersionNeededToExtract);
    zz::writeUInt16(m_localFileHeader, 6, flag);
    zz::writeUInt16(m_localFileHeader, 8, method);
    // Bytes 14 to 25 (crc-32 and sizes) stay 0 in the local header. With content, bit 0x0008 tells
    // readers to take them from the data descriptor after the data.
    zz::writeUInt16(m_localFileHeader, 10, dosTime(lastModified));
    zz::writeUInt16(m_localFileHeader, 12, dosDate(lastModified));
    zz::writeUInt16(m_localFileHeader, 26, nameLength);
    m_localFileHeader += name;
    m_centralFileHeader = QByteArray(zz::kCentralFileHeaderLength, '\0');
    zz::writeUInt32(m_centralFileHeader, 0, zz::kCentralFileHeaderSignature);
    m_centralFileHeader[4] = static_cast<char>(kVersionMadeBy);
    m_centralFileHeader[5] = static_cast<char>(zz::kUnixAttributes);
    // From the version needed to the name length the two headers agree, 24 bytes in all.
    m_centralFileHeader.replace(6, 24, m_localFileHeader.sliced(4, 24));
    // The Unix mode fills the high 16 bits of the external attributes; for example, mode 0100644
    // gives 0x81A40000.
    zz::writeUInt32(m_centralFileHeader, 38, static_cast<quint32>(fileMode) << 16);
    m_centralFileHeader += name;
}

quint16 ZZNewArchiveEntryWriter::dosTime(const QDateTime &moment)
{
    const QTime time = dosMoment(moment).time();
    // The hour goes in bits 11-15, the minute in bits 5-10 and the halved second in bits 0-4.
    // Seconds round up, so 13:45:59 gives 30 + 45*32 + 13*2048 = 28094, which stores 60 seconds.
    return static_cast<quint16>((time.second() + 1) / 2 + time.minute() * 32 + time.hour() * 2048);
}

quint16 ZZNewArchiveEntryWriter::dosDate(const QDateTime &moment)
{
    const QDate date = dosMoment(moment).date();
    // The day goes in bits 0-4, the month in bits 5-8 and the years since 1980 from bit 9.
    // dosMoment keeps the year within 1980-2107, so the count fits in 7 bits.
    return static_cast<quint16>(date.day() + date.month() * 32 + (date.year() - 1980) * 512);
}

bool ZZNewArchiveEntryWriter::writeLocalFileToChannelOutput(ZZChannelOutput &channelOutput, quint32 initialSkip,
                                                            PlatformError *error)
{
    // The offset recorded for this entry is the channel's current offset plus initialSkip.
    const quint64 localOffset = quint64(channelOutput.offset()) + initialSkip;
    // A zip32 offset stops at 4 GiB - 1. The header's size minus its 30 fixed bytes is the full
    // name length, unclamped.
    if (localOffset > kLargest32 || m_localFileHeader.size() - zz::kLocalFileHeaderLength > 0xffff)
        return failWith(error, tooLargeError());
    // Written into the central header now, because this is the only point where the entry's place
    // is known.
    zz::writeUInt32(m_centralFileHeader, 42, static_cast<quint32>(localOffset));
    if (!channelOutput.writeData(m_localFileHeader, error))
        return false;
    if (!hasCallback())
        return true;
    Sums sums;
    if (!writeContent(channelOutput, sums, error)) {
        // A callback may answer false without setting an error. The entry then fails with
        // LocalFileWriteEnded, as long as an error slot was passed.
        if (error && error->isNull())
            *error = makeZipError(ZZErrorCode::LocalFileWriteEnded);
        return false;
    }
    if (sums.compressedSize > kLargest32 || sums.uncompressedSize > kLargest32)
        return failWith(error, tooLargeError());
    zz::writeUInt32(m_centralFileHeader, 16, sums.crc32);
    zz::writeUInt32(m_centralFileHeader, 20, static_cast<quint32>(sums.compressedSize));
    zz::writeUInt32(m_centralFileHeader, 24, static_cast<quint32>(sums.uncompressedSize));
    return writeDataDescriptor(channelOutput, sums, error);
}

bool ZZNewArchiveEntryWriter::writeContent(ZZChannelOutput &channelOutput, Sums &sums, PlatformError *error)
{
    return m_compressionLevel != 0 ? writeDeflated(channelOutput, sums, error)
                                   : writeStored(channelOutput, sums, error);
}

bool ZZNewArchiveEntryWriter::writeDeflated(ZZChannelOutput &channelOutput, Sums &sums, PlatformError *error)
{
    ZZDeflateOutputStream stream(channelOutput, m_compressionLevel);
    stream.open();
    // The callback runs only if zlib opened. close() still runs, so that zlib's remaining output
    // is drained and its state freed.
    const bool isWritten = stream.streamStatus() == ZZStreamStatus::Open && runCallback(stream, error);
    stream.close();
    // A failed write, also one in the final flush, leaves its error in the stream.
    if (stream.streamStatus() == ZZStreamStatus::Error)
        return failWith(error, stream.streamError());
    // Read after close(), once all the data has been flushed.
    sums = {stream.crc32(), stream.compressedSize(), stream.uncompressedSize()};
    return isWritten;
}

bool ZZNewArchiveEntryWriter::writeStored(ZZChannelOutput &channelOutput, Sums &sums, PlatformError *error)
{
    // A whole data block goes straight to the channel with no stream, and its crc-32 is taken in
    // one pass.
    if (m_dataBlock) {
        const std::optional<QByteArray> data = m_dataBlock(error);
        if (!data || !channelOutput.writeData(*data, error))
            return false;
        const auto size = static_cast<quint64>(data->size());
        sums = {static_cast<quint32>(crc32_z(0, reinterpret_cast<const Bytef *>(data->constData()), data->size())),
                size, size};
        return true;
    }
    ZZStoreOutputStream stream(channelOutput);
    stream.open();
    const bool isWritten = runCallback(stream, error);
    stream.close();
    if (stream.streamStatus() == ZZStreamStatus::Error)
        return failWith(error, stream.streamError());
    // Stored content has equal compressed and uncompressed sizes.
    sums = {stream.crc32(), stream.size(), stream.size()};
    return isWritten;
}

bool ZZNewArchiveEntryWriter::runCallback(ZZOutputStream &stream, PlatformError *error)
{
    // Whole data comes first, then the stream block. The data-consumer block is used only when
    // neither of the others is set.
    if (m_dataBlock) {
        const std::optional<QByteArray> data = m_dataBlock(error);
        return data && writeWhole(stream, *data);
    }
    if (m_streamBlock)
        return m_streamBlock(stream, error);
    ZZDataConsumer consumer(stream);
    return m_dataConsumerBlock(consumer, error);
}

bool ZZNewArchiveEntryWriter::writeDataDescriptor(ZZChannelOutput &channelOutput, const Sums &sums,
                                                  PlatformError *error)
{
    // 16 bytes: signature, crc-32, compressed size and uncompressed size, the layout
    // ZZOldArchiveEntry::hasDataDescriptorMatching reads back.
    QByteArray descriptor(zz::kDataDescriptorLength, '\0');
    zz::writeUInt32(descriptor, 0, zz::kDataDescriptorSignature);
    zz::writeUInt32(descriptor, 4, sums.crc32);
    zz::writeUInt32(descriptor, 8, static_cast<quint32>(sums.compressedSize));
    zz::writeUInt32(descriptor, 12, static_cast<quint32>(sums.uncompressedSize));
    return channelOutput.writeData(descriptor, error);
}

bool ZZNewArchiveEntryWriter::writeCentralFileHeaderToChannelOutput(ZZChannelOutput &channelOutput,
                                                                    PlatformError *error)
{
    // The header is complete only after writeLocalFileToChannelOutput has filled in the offset,
    // crc-32 and sizes.
    return channelOutput.writeData(m_centralFileHeader, error);
}
