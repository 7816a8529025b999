#include "platform/foundation/Sha1.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <random>

#include <gtest/gtest.h>

// Journal lines on disk carry checks made with SHA-1: the digest must be the standard one, however
// the bytes are handed in, and after a reset as for a fresh start.
TEST(Sha1, GivesTheStandardDigestHoweverTheBytesAreHandedIn)
{
    struct Row
    {
        const char *name;
        QByteArray bytes;
        const char *digest;
    };
    const Row rows[] = {
        {"nothing", QByteArray(), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", QByteArray("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two blocks", QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a million a", QByteArray(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::Sha1::of(row.bytes).toHex(), row.digest);
        platform::Sha1 pieces;
        pieces.add("bytes that a reset drops");
        pieces.reset();
        for (qsizetype done = 0, piece = 1; done < row.bytes.size(); done += piece, piece = piece * 3 % 1009 + 1)
            pieces.add(QByteArrayView(row.bytes).sliced(done, std::min(piece, row.bytes.size() - done)));
        EXPECT_EQ(pieces.result().toHex(), row.digest);
        // Taking the digest leaves the state as it was.
        EXPECT_EQ(pieces.result().toHex(), row.digest);
    }
    std::mt19937 random(11);
    for (qsizetype size = 0; size <= 200; ++size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char &byte : bytes)
            byte = char(random());
        ASSERT_EQ(platform::Sha1::of(bytes), QCryptographicHash::hash(bytes, QCryptographicHash::Sha1)) << size;
    }
}
