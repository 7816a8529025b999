#pragma once

#include <QtGlobal>

// murmur3's 64-bit finaliser: every bit of the number moves about half the result's bits. The
// identifier hashes of the graph's indexes and of its summary finish with it.
inline quint64 hmFinalisedHash(quint64 number)
{
    number = (number ^ (number >> 33)) * 0xFF51AFD7ED558CCDULL;
    number = (number ^ (number >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    return number ^ (number >> 33);
}
