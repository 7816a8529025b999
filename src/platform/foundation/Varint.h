#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>

namespace platform {

// Unsigned LEB128: seven bits a byte, low bits first, the high bit telling that more follow; a
// number below 128 takes one byte. Signed numbers are zigzagged first (0, -1, 1, -2, ... become 0,
// 1, 2, 3, ...), so that small negative ones take one byte too. Several of the program's compact
// formats share these.

// The most bytes a varint of 64 bits takes.
inline constexpr std::size_t kMaxVarintBytes = 10;

// Writes the varint into the room given (kMaxVarintBytes at least); answers how many bytes it took.
inline std::size_t encodeVarint(char *room, quint64 value)
{
    std::size_t used = 0;
    while (value >= 0x80) {
        room[used++] = char(quint8(value) | 0x80);
        value >>= 7;
    }
    room[used++] = char(value);
    return used;
}

inline void appendVarint(QByteArray &bytes, quint64 value)
{
    char room[kMaxVarintBytes];
    bytes.append(room, qsizetype(encodeVarint(room, value)));
}

// Reads the varint at `at`, reading no byte at or past `end`: answers where the next thing starts,
// or null (the value 0) when the bytes end first or hold more than 64 bits.
inline const char *decodeVarint(const char *at, const char *end, quint64 &value)
{
    // Most numbers of these formats (keys, tags, short lengths) take one byte.
    if (at != end && quint8(*at) < 0x80) {
        value = quint8(*at);
        return at + 1;
    }
    value = 0;
    for (int shift = 0; shift < 64 && at != end; shift += 7) {
        const auto byte = quint8(*at++);
        value |= quint64(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return at;
    }
    value = 0;
    return nullptr;
}

inline quint64 zigzag(qint64 value)
{
    return (quint64(value) << 1) ^ quint64(value >> 63);
}

inline qint64 unzigzag(quint64 value)
{
    return qint64(value >> 1) ^ -qint64(value & 1);
}

} // namespace platform
