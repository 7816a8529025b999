#include "platform/foundation/Base64.h"

#include <QByteArray>

#include <random>
#include <string>

#include <gtest/gtest.h>

// Journal lines already on disk were read with Qt's decoding that aborts on errors: ours must take
// exactly the text it takes, to the same bytes, and refuse the rest, whichever of its two roads a
// text goes down. The writing side must give Qt's standard Base64.
namespace {

std::optional<QByteArray> qtDecoded(const QByteArray &text)
{
    QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

std::string shown(const QByteArray &text)
{
    return text.left(60).toPercentEncoding("=+/").toStdString();
}

void expectReadAsQtReadsIt(const QByteArray &text)
{
    const std::optional<QByteArray> ours = platform::strictBase64Decoded(text);
    const std::optional<QByteArray> qt = qtDecoded(text);
    ASSERT_EQ(ours.has_value(), qt.has_value()) << shown(text);
    if (qt) {
        ASSERT_EQ(*ours, *qt) << shown(text);
    }
}

QByteArray randomBytes(std::mt19937 &random, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random());
    return bytes;
}

} // namespace

TEST(Base64, TextOfEveryFormIsReadAsQtsStrictDecodingReadsIt)
{
    struct Row
    {
        const char *name;
        const char *text;
        bool isTaken;
    };
    const Row rows[] = {
        {"empty", "", true},
        {"whole groups", "QUJD", true},
        {"one filling", "QUI=", true},
        {"two fillings", "QQ==", true},
        {"filling left out", "QUI", true},
        {"a lone character past the groups", "QUJDQ", true},
        {"filling inside", "QQ=A", false},
        {"filling at the start", "=QUJ", false},
        {"three fillings", "Q===", false},
        {"filling on a short text", "QQ=", false},
        {"space before", " QUJ", false},
        {"four spaces after", "QUJD    ", false},
        {"four spaces before", "    QUJD", false},
        {"a dash after", "QUJDQUJ-", false},
        {"a carriage return after", "QUJDQUJ\r", false},
        {"a line break inside", "QU\nJD", false},
        {"the URL alphabet", "-_-_", false},
        {"a byte past ASCII", "Q\x80JD", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        expectReadAsQtReadsIt(QByteArray(row.text));
        EXPECT_EQ(platform::strictBase64Decoded(QByteArray(row.text)).has_value(), row.isTaken);
    }
    // The text's own bytes, not what follows them in memory, decide.
    EXPECT_EQ(platform::strictBase64Decoded(QByteArrayView("QUJD=", 4)), QByteArray("ABC"));
}

// Encoded bytes of every length, each cut at every point and changed at seeded places to the
// characters the two roads read differently.
TEST(Base64, CutAndChangedTextIsReadAsQtsStrictDecodingReadsIt)
{
    std::mt19937 random(20261216);
    const QByteArray changes("= \t\r\n-_+/A\x80", 11);
    for (qsizetype size = 0; size <= 48; ++size) {
        const QByteArray text = randomBytes(random, size).toBase64();
        for (qsizetype cut = 0; cut <= text.size(); ++cut)
            expectReadAsQtReadsIt(text.left(cut));
        for (int trial = 0; trial < 60 && !text.isEmpty(); ++trial) {
            QByteArray changed = text;
            const int count = 1 + int(random() % 3);
            for (int change = 0; change < count; ++change)
                changed[qsizetype(random() % quint32(text.size()))] = changes.at(qsizetype(random() % changes.size()));
            expectReadAsQtReadsIt(changed);
            expectReadAsQtReadsIt(changed + changes.at(qsizetype(random() % changes.size())));
        }
    }
    const QByteArray large = randomBytes(random, 1 << 20).toBase64();
    expectReadAsQtReadsIt(large);
    expectReadAsQtReadsIt(large.chopped(1));
}

TEST(Base64, WrittenTextIsQtsStandardBase64AfterWhatWasThere)
{
    std::mt19937 random(7);
    for (qsizetype size = 0; size <= 300; ++size) {
        const QByteArray bytes = randomBytes(random, size);
        QByteArray text("before ");
        platform::appendBase64(text, bytes);
        ASSERT_EQ(text, "before " + bytes.toBase64()) << size;
    }
    const QByteArray large = randomBytes(random, (1 << 20) + 1);
    QByteArray text;
    platform::appendBase64(text, large);
    EXPECT_EQ(text, large.toBase64());
}
