#include "platform/foundation/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace platform {

namespace {

// Whole groups of four characters, "=" only as the last group's filling, read by the library's
// block decoder; nullopt for any other text. The decoder passes over white space and a few other
// characters at either end: a count short of the whole groups' bytes tells such text apart.
std::optional<QByteArray> wholeGroupsDecoded(QByteArrayView text)
{
    if (text.isEmpty() || text.size() % 4 != 0 || text.size() > INT_MAX)
        return std::nullopt;
    const qsizetype filling = text.endsWith("==") ? 2 : text.endsWith('=') ? 1 : 0;
    if (std::memchr(text.data(), '=', size_t(text.size() - filling)) != nullptr)
        return std::nullopt;
    QByteArray bytes(text.size() / 4 * 3, Qt::Uninitialized);
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                        reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (decoded != bytes.size())
        return std::nullopt;
    // The decoder reads the filling as zero bits and hands out their bytes too.
    bytes.truncate(bytes.size() - filling);
    return bytes;
}

} // namespace

void appendBase64(QByteArray &text, QByteArrayView bytes)
{
    const qsizetype at = text.size();
    qsizetype done = 0;
    // The encoder takes an int count: long input goes in pieces of whole groups.
    constexpr qsizetype kPieceBytes = 3 * (qsizetype(1) << 28);
    text.resize(at + (bytes.size() + 2) / 3 * 4 + 1);
    qsizetype written = at;
    while (done < bytes.size()) {
        const qsizetype piece = std::min(kPieceBytes, bytes.size() - done);
        written += EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data() + written),
                                   reinterpret_cast<const unsigned char *>(bytes.data() + done), int(piece));
        done += piece;
    }
    // The encoder ends its text with a NUL, which is cut off.
    text.resize(written);
}

std::optional<QByteArray> strictBase64Decoded(QByteArrayView text)
{
    if (std::optional<QByteArray> bytes = wholeGroupsDecoded(text))
        return bytes;
    QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

} // namespace platform
