#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>

namespace platform {

// Unsigned LEB128: seven bits a byte, low bits first, the high bit telling that more follow; a
// number below 128 takes one byte. Signed numbers are zigzagged first (0, -1, 1, -2, ... become 0,
// 1, 2, 3, ...), so that small negative ones take one byte too. The writers of several of the
// program's compact formats share these; each reads back with the bounds its bytes need.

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

inline quint64 zigzag(qint64 value)
{
    return (quint64(value) << 1) ^ quint64(value >> 63);
}

inline qint64 unzigzag(quint64 value)
{
    return qint64(value >> 1) ^ -qint64(value & 1);
}

} // namespace platform
