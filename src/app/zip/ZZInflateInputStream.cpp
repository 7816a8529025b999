/*
 * Reads raw-deflate data from an upstream ZZInputStream and hands out the inflated bytes. Whenever
 * zlib has used up its input, the stream refills a fixed read buffer from upstream.
 * decompressData() does the whole job in one call for data already in memory. Status becomes Open
 * in open(), AtEnd when zlib reports the stream's end, or Error with the reason kept by fail().
 * close() releases zlib and closes the upstream.
 */
#include "app/zip/ZZInflateInputStream.h"

#include "app/zip/ZZError.h"

#include <algorithm>

ZZInflateInputStream::ZZInflateInputStream(std::unique_ptr<ZZInputStream> upstream)
    : m_upstream(std::move(upstream)), m_readBuffer(kReadBufferBytes, Qt::Uninitialized)
{
}

ZZInflateInputStream::~ZZInflateInputStream()
{
    if (m_isInflating)
        inflateEnd(&m_stream);
}

std::optional<QByteArray> ZZInflateInputStream::decompressData(QByteArrayView data, quint32 uncompressedSize)
{
    // Zero-initialised so that zlib uses its default allocators.
    z_stream stream = {};
    if (inflateInit2(&stream, -15) != Z_OK)
        return std::nullopt;
    // The output is exactly the declared size, so Z_FINISH must reach the stream's end within it.
    // Data that would inflate to more stops short of Z_STREAM_END and is refused.
    QByteArray output(static_cast<qsizetype>(uncompressedSize), Qt::Uninitialized);
    // zlib's interface is not const; it only reads the input.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(output.data());
    stream.avail_out = uncompressedSize;
    const int result = inflate(&stream, Z_FINISH);
    // total_out trims the buffer if the data ended early. That still counts as success here, so
    // the caller must compare the size.
    output.truncate(static_cast<qsizetype>(stream.total_out));
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        return std::nullopt;
    return output;
}

void ZZInflateInputStream::open()
{
    // The upstream is opened even if inflateInit2 then fails; close() closes it in either case.
    m_upstream->open();
    if (inflateInit2(&m_stream, -15) != Z_OK) {
        fail({});
        return;
    }
    m_isInflating = true;
    m_status = ZZStreamStatus::Open;
}

void ZZInflateInputStream::close()
{
    if (m_isInflating)
        inflateEnd(&m_stream);
    m_isInflating = false;
    m_upstream->close();
    m_status = ZZStreamStatus::Closed;
}

qint64 ZZInflateInputStream::read(uchar *buffer, qint64 maxLength)
{
    // After the end every read answers 0; a closed or failed stream answers -1.
    if (m_status == ZZStreamStatus::AtEnd || maxLength <= 0)
        return 0;
    if (m_status != ZZStreamStatus::Open)
        return -1;
    // avail_out is a 32-bit count, so one read fills at most 4 GiB - 1 bytes.
    const auto room = static_cast<uInt>(std::min<qint64>(maxLength, 0xffffffffLL));
    m_stream.next_out = buffer;
    m_stream.avail_out = room;
    // Each pass takes more input or produces output; without either the data is cut short.
    while (m_stream.avail_out == room) {
        if (m_stream.avail_in == 0 && !m_isUpstreamDone && !refill())
            return -1;
        const int result = inflate(&m_stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            m_status = ZZStreamStatus::AtEnd;
            break;
        }
        // Z_BUF_ERROR is only a pause while upstream still has data. Once upstream is done and the
        // input is used up, it means the deflate data stopped before its final block.
        const bool isStuck = result == Z_BUF_ERROR && m_isUpstreamDone && m_stream.avail_in == 0;
        if ((result != Z_OK && result != Z_BUF_ERROR) || isStuck)
            return fail(makeZipError(ZZErrorCode::ReadLocalFile));
    }
    return room - m_stream.avail_out;
}

bool ZZInflateInputStream::refill()
{
    // A count of 0 marks the upstream as done. After that, read() stops refilling and relies on
    // the isStuck test to end.
    const qint64 count = m_upstream->read(reinterpret_cast<uchar *>(m_readBuffer.data()), m_readBuffer.size());
    if (count < 0) {
        fail(m_upstream->streamError());
        return false;
    }
    m_isUpstreamDone = count == 0;
    m_stream.next_in = reinterpret_cast<Bytef *>(m_readBuffer.data());
    m_stream.avail_in = static_cast<uInt>(count);
    return true;
}

// Answers -1 so that callers can return its result directly.
qint64 ZZInflateInputStream::fail(const platform::PlatformError &error)
{
    m_status = ZZStreamStatus::Error;
    m_error = error;
    return -1;
}
