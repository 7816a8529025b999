#include "platform/foundation/SharedBytes.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

using platform::SharedBytes;

// Pieces of a block share it without copying a byte, keep it alive after everyone else let it go,
// and a byte string made from one behaves as any other: it copies itself before it is written.
TEST(SharedBytes, PiecesShareTheirBlockAndOutliveItsOwner)
{
    QByteArray block("first\0second\0", 13);
    const char *const start = block.constData();
    SharedBytes first(block, 0, 5);
    SharedBytes second(block, 6, 6);
    const SharedBytes empty(block, 13, 0);
    EXPECT_EQ(first.view().data(), start);
    EXPECT_EQ(second.view().data(), start + 6);
    block = QByteArray();

    EXPECT_EQ(first.view(), "first");
    EXPECT_EQ(second.view(), "second");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(second.size(), 6);
    // The block holds a NUL after each piece, so the byte string's bytes end as a C string's.
    EXPECT_STREQ(second.bytes().constData(), "second");

    const SharedBytes copy = second;
    EXPECT_EQ(copy.view().data(), second.view().data());
    QByteArray written = std::move(first).bytes();
    written[0] = 'F';
    EXPECT_EQ(written, "First");
    EXPECT_EQ(copy.view(), "second");
    EXPECT_EQ(QByteArrayView(start + 6, 6), "second");
}

TEST(SharedBytes, WholeBytesAndRawDataAreHeldAsGiven)
{
    const SharedBytes whole(QByteArray("card"));
    EXPECT_EQ(whole.view(), "card");
    EXPECT_EQ(SharedBytes().size(), 0);
    // A block that does not own its bytes gives pieces that do not either.
    static const char kRaw[] = "static text";
    const SharedBytes raw(QByteArray::fromRawData(kRaw, 11), 7, 4);
    EXPECT_EQ(raw.view().data(), kRaw + 7);
    EXPECT_EQ(raw.view(), "text");
}

// Texts made over a block each take one of the references its filler held for them: the block goes
// with the last of them, and writing to one copies it first.
TEST(SharedBytes, TextsAdoptingReferencesShareTheirBlock)
{
    const auto [block, units] = QTypedArrayData<char16_t>::allocate(8);
    ASSERT_NE(block, nullptr);
    block->ref_.storeRelaxed(2);
    const char16_t filled[] = u"a\0bc";
    std::copy(std::begin(filled), std::end(filled), units);
    QString first = platform::textAdoptingReference(block, units, 1);
    const QString second = platform::textAdoptingReference(block, units + 2, 2);
    EXPECT_EQ(first, QStringLiteral("a"));
    EXPECT_EQ(static_cast<const void *>(second.constData()), static_cast<const void *>(units + 2));
    first = QString();

    EXPECT_EQ(second, QStringLiteral("bc"));
    QString written = second;
    written[0] = QLatin1Char('B');
    EXPECT_EQ(written, QStringLiteral("Bc"));
    EXPECT_EQ(second, QStringLiteral("bc"));

    const auto [byteBlock, bytes] = QTypedArrayData<char>::allocate(4);
    ASSERT_NE(byteBlock, nullptr);
    std::copy_n("xyz", 4, bytes);
    const QByteArray whole = platform::textAdoptingReference(byteBlock, bytes, 3);
    EXPECT_EQ(whole, QByteArray("xyz"));
    EXPECT_STREQ(whole.constData(), "xyz");
}
