/*
 * Compresses written bytes with zlib's raw deflate and passes the output straight to a
 * ZZChannelOutput, keeping a crc-32 of the bytes it took. Callers call open(), then write() as
 * often as needed, then close(), which drains what zlib still holds. A failed open or a failed
 * channel write moves the status to Error and keeps the reason for streamError(). If close() was
 * never reached, the destructor releases zlib's state.
 */
#include "app/zip/ZZDeflateOutputStream.h"

#include "app/zip/ZZChannelOutput.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>

namespace {

// zlib counts in 32-bit units: larger writes go in pieces of this size.
constexpr qint64 kLargestPiece = 1 << 30;
// Size of the stack buffer that close() drains the final output through; a longer tail just takes
// more passes.
constexpr int kFlushBufferBytes = 1024;

} // namespace

ZZDeflateOutputStream::ZZDeflateOutputStream(ZZChannelOutput &channelOutput, int compressionLevel)
    : m_channelOutput(channelOutput), m_compressionLevel(compressionLevel)
{
}

ZZDeflateOutputStream::~ZZDeflateOutputStream()
{
    if (m_isDeflating)
        deflateEnd(&m_stream);
}

void ZZDeflateOutputStream::open()
{
    // Window bits of -15 ask for raw deflate with no zlib header or trailer, the form zip entries
    // hold; memory level 8 is zlib's default.
    if (deflateInit2(&m_stream, m_compressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        m_status = ZZStreamStatus::Error;
        m_error =
            platform::PlatformError::fromErrno(EINVAL, QStringLiteral("compression level %1").arg(m_compressionLevel));
        return;
    }
    m_isDeflating = true;
    m_status = ZZStreamStatus::Open;
}

qint64 ZZDeflateOutputStream::write(const uchar *buffer, qint64 length)
{
    if (m_status != ZZStreamStatus::Open || length < 0)
        return -1;
    // Example: a 3 GiB write passes only 1 GiB to zlib this call and answers at most that, so the
    // caller loops for the rest.
    const auto piece = static_cast<uInt>(std::min(length, kLargestPiece));
    // deflateBound sizes the output buffer for this piece's worst case.
    QByteArray output(static_cast<qsizetype>(deflateBound(&m_stream, piece)), Qt::Uninitialized);
    m_stream.next_in = const_cast<Bytef *>(buffer); // zlib's interface is not const; it only reads.
    m_stream.avail_in = piece;
    m_stream.next_out = reinterpret_cast<Bytef *>(output.data());
    m_stream.avail_out = static_cast<uInt>(output.size());
    deflate(&m_stream, Z_NO_FLUSH);
    // Only consumed bytes are counted and summed into the crc; anything zlib left in avail_in is
    // the caller's to write again.
    const qint64 consumed = piece - m_stream.avail_in;
    const qsizetype produced = output.size() - m_stream.avail_out;
    if (produced > 0 && !writeOut(reinterpret_cast<const uchar *>(output.constData()), produced))
        return -1;
    // The crc is taken over the uncompressed input, which is what a zip header records.
    m_crc32 = static_cast<quint32>(::crc32(m_crc32, buffer, static_cast<uInt>(consumed)));
    return consumed;
}

void ZZDeflateOutputStream::close()
{
    if (!m_isDeflating) {
        // Without a live deflater (open failed, or close already ran) only the status changes, and
        // an Error status is kept.
        m_status = m_status == ZZStreamStatus::Error ? m_status : ZZStreamStatus::Closed;
        return;
    }
    uchar buffer[kFlushBufferBytes];
    int result = Z_OK;
    // Each call with finish either fills the buffer or ends the stream; a full buffer means more follows.
    while (result == Z_OK && m_status != ZZStreamStatus::Error) {
        m_stream.next_in = nullptr;
        m_stream.avail_in = 0;
        m_stream.next_out = buffer;
        m_stream.avail_out = kFlushBufferBytes;
        result = deflate(&m_stream, Z_FINISH);
        const qsizetype produced = kFlushBufferBytes - m_stream.avail_out;
        // A failed channel write sets Error, which ends the loop.
        if (produced > 0)
            writeOut(buffer, produced);
    }
    // The deflater is released even after an error. Clearing m_isDeflating keeps the destructor
    // from releasing it a second time.
    deflateEnd(&m_stream);
    m_isDeflating = false;
    if (m_status != ZZStreamStatus::Error)
        m_status = ZZStreamStatus::Closed;
}

bool ZZDeflateOutputStream::writeOut(const uchar *bytes, qsizetype length)
{
    // The channel fills m_error on failure, so the reason can be read later through streamError().
    if (m_channelOutput.writeData(QByteArrayView(bytes, length), &m_error))
        return true;
    m_status = ZZStreamStatus::Error;
    return false;
}
