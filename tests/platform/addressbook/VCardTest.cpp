// The vCard text layer: escaping, folding, what it refuses, and that no damaged input crashes it.
#include "platform/addressbook/ABConstants.h"
#include "platform/addressbook/ABMultiValue.h"
#include "platform/addressbook/ABPerson.h"
#include "platform/addressbook/ABVCardMapping.h"
#include "platform/addressbook/VCard.h"

#include "AddressBookTestSupport.h"
#include "support/TestSupport.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <random>

using namespace platform;

TEST(VCardText, EscapesWhatWouldShiftFields)
{
    struct Row { const char *name; const char *text; const char *escaped; };
    const Row rows[] = {
        {"semicolon in a street", "Main St; Apt 4", "Main St\\; Apt 4"},
        {"comma in a name", "Smith, Jr.", "Smith\\, Jr."},
        {"backslash", "C:\\dir", "C:\\\\dir"},
        {"line feed", "one\ntwo", "one\\ntwo"},
        {"carriage return and line feed", "one\r\ntwo", "one\\ntwo"},
        {"ampersand and accents stay", "Fish & chips, Zoë", "Fish & chips\\, Zoë"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString text = QString::fromUtf8(row.text);
        EXPECT_EQ(VCard::escapeText(text), QString::fromUtf8(row.escaped));
        const QString back = VCard::unescapeText(VCard::escapeText(text));
        EXPECT_EQ(back, QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    }
}

TEST(VCardText, StructuredValuesSplitOnlyAtUnescapedSeparators)
{
    const QStringList parts = VCard::splitStructured(QStringLiteral("Doe\\;Smith;Jane;;Dr.;"), QLatin1Char(';'));
    ASSERT_EQ(parts.size(), 5);
    EXPECT_EQ(VCard::unescapeText(parts.at(0)), QStringLiteral("Doe;Smith"));
    EXPECT_EQ(parts.at(1), QStringLiteral("Jane"));
    EXPECT_EQ(parts.at(3), QStringLiteral("Dr."));
}

TEST(VCardText, FoldsLongLinesAtSeventyFiveOctetsWithoutSplittingCharacters)
{
    VCard card;
    const QString note = QString::fromUtf8("北京的笔记、").repeated(40) + QStringLiteral(" end");
    card.appendText(QStringLiteral("NOTE"), note);
    const QByteArray text = card.serialize();
    for (const QByteArray &line : text.split('\n')) {
        EXPECT_LE(line.size(), 76) << line.constData(); // 75 octets and the CR
        EXPECT_FALSE(QString::fromUtf8(line).contains(QChar::ReplacementCharacter)) << line.constData();
    }
    const Result<VCard> parsed = VCard::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message().toStdString();
    EXPECT_EQ(VCard::unescapeText(parsed->property(QStringLiteral("NOTE"))->value), note);
}

// A value with a run of blanks longer than a folded piece is folded into a line of blanks alone: that
// line starts with the fold's space and continues the line before it, so the card reads back as
// made. Another writer's fold in such a run reads alike, and a blank line between lines stays one.
TEST(VCardText, AFoldInARunOfBlanksContinuesItsLine)
{
    VCard made;
    made.appendText(QStringLiteral("FN"), QStringLiteral("Jane Doe"));
    const QString note = QStringLiteral("a") + QString(160, QLatin1Char(' ')) + QStringLiteral("b:c");
    made.appendText(QStringLiteral("NOTE"), note);
    const QByteArray text = made.serialize();
    ASSERT_TRUE(text.contains("\r\n" + QByteArray(75, ' ') + "\r\n")) << text.toStdString();
    const Result<VCard> read = VCard::parse(text);
    ASSERT_TRUE(read) << read.error().message().toStdString();
    EXPECT_EQ(read->serialize(), text);
    ASSERT_NE(read->property(QStringLiteral("NOTE")), nullptr);
    EXPECT_EQ(VCard::unescapeText(read->property(QStringLiteral("NOTE"))->value), note);
    EXPECT_EQ(read->property(QStringLiteral("B")), nullptr);

    const QByteArray foreign = "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:x\r\n\t  \r\n  y\r\n\r\n"
                               "FN:Ann\r\n \r\n\r\n \r\nEND:VCARD\r\n";
    const Result<VCard> other = VCard::parse(foreign);
    ASSERT_TRUE(other) << other.error().message().toStdString();
    EXPECT_EQ(other->serialize(), foreign);
    ASSERT_EQ(other->properties().size(), 3);
    EXPECT_EQ(other->properties().at(1).value, QStringLiteral("x   y"));
    EXPECT_EQ(other->properties().at(2).value, QStringLiteral("Ann"));
}

TEST(VCardText, WritesGroupsAndParametersByteForByte)
{
    struct Row { const char *name; VCardProperty line; QByteArray written; };
    const Row rows[] = {
        {"plain values", {QString(), QStringLiteral("TEL"), {{QStringLiteral("TYPE"), {QStringLiteral("WORK"), QStringLiteral("FAX")}}}, QStringLiteral("1")},
         "TEL;TYPE=WORK,FAX:1\r\n"},
        {"a group", {QStringLiteral("item1"), QStringLiteral("EMAIL"), {}, QStringLiteral("a@b")}, "item1.EMAIL:a@b\r\n"},
        {"separators are quoted", {QString(), QStringLiteral("URL"), {{QStringLiteral("TYPE"), {QStringLiteral("a,b"), QStringLiteral("c;d"), QStringLiteral("e:f")}}}, QStringLiteral("x")},
         "URL;TYPE=\"a,b\",\"c;d\",\"e:f\":x\r\n"},
        {"quotes go, line breaks turn to spaces", {QString(), QStringLiteral("X-A"), {{QStringLiteral("L"), {QStringLiteral("say \"hi\"\r\nnow")}}}, QStringLiteral("v")},
         "X-A;L=say hi  now:v\r\n"},
        {"an empty parameter and two parameters", {QString(), QStringLiteral("X-B"), {{QStringLiteral("P"), {}}, {QStringLiteral("Q"), {QString()}}}, QString()},
         "X-B;P=;Q=:\r\n"},
        {"a long line folds", {QStringLiteral("g"), QStringLiteral("NOTE"), {{QStringLiteral("TYPE"), {QStringLiteral("x")}}}, QString(80, QLatin1Char('n'))},
         "g.NOTE;TYPE=x:" + QByteArray(61, 'n') + "\r\n " + QByteArray(19, 'n') + "\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VCard card;
        card.properties().append(row.line);
        EXPECT_EQ(card.serialize(), "BEGIN:VCARD\r\nVERSION:3.0\r\n" + row.written + "END:VCARD\r\n");
    }
}

// Each line's head, read from a file another program wrote: the group before the last dot, the name in
// upper case, each parameter with its values (a separator inside quotes stays in its value), and the
// value after the first colon outside quotes. A line after a blank line starts a line of its own, even
// one that starts with a fold's space, and a quoted-printable soft break joins only the next line.
TEST(VCardText, ReadsEachLinesGroupNameParametersAndValue)
{
    QByteArray photo;
    for (int index = 0; photo.size() < 7000; ++index)
        photo += QByteArray::number(index * 7919, 36);
    const auto folded = [](const QByteArray &value, const QByteArray &fold) {
        QByteArray text = value.first(40);
        for (qsizetype at = 40; at < value.size(); at += 74)
            text += fold + value.mid(at, 74);
        return text;
    };
    struct Row
    {
        const char *name;
        QByteArray line;
        QString group;
        QString property;
        QStringList parameters;
        QString value;
    };
    const Row rows[] = {
        {"a name alone", "FN:Ann Lee", {}, QStringLiteral("FN"), {}, QStringLiteral("Ann Lee")},
        {"lower case with a group", "item1.email;type=INTERNET:a@b", QStringLiteral("item1"), QStringLiteral("EMAIL"),
         {QStringLiteral("TYPE=INTERNET")}, QStringLiteral("a@b")},
        {"dots in the group", "a.b.tel:1", QStringLiteral("a.b"), QStringLiteral("TEL"), {}, QStringLiteral("1")},
        {"quoted separators stay in the parameter", "X-A;LABEL=\"x;y:z\",w:v", {}, QStringLiteral("X-A"),
         {QStringLiteral("LABEL=x;y:z|w")}, QStringLiteral("v")},
        {"bare parameters and blanks", "TEL ;HOME; ;voice:+1 555", {}, QStringLiteral("TEL"),
         {QStringLiteral("TYPE=HOME"), QStringLiteral("TYPE=voice")}, QStringLiteral("+1 555")},
        {"a colon in the value", "URL:http://x.test:8080/", {}, QStringLiteral("URL"), {},
         QStringLiteral("http://x.test:8080/")},
        {"a quoted colon in a head without parameters", "X-\"A:B\":c", {}, QStringLiteral("X-\"A:B\""), {},
         QStringLiteral("c")},
        {"quoted-printable named in lower case", "note;encoding=quoted-printable:a=3D=\r\n b", {},
         QStringLiteral("NOTE"),
         {QStringLiteral("ENCODING=quoted-printable")}, QStringLiteral("a= b")},
        {"a charset in lower case", "org;charset=iso-8859-1:M\xfcller", {}, QStringLiteral("ORG"),
         {QStringLiteral("CHARSET=iso-8859-1")}, QStringLiteral("M\u00fcller")},
        // Values longer than a page, as a photo's: read whole, their head kept apart from them.
        {"a photo folded a hundred times", "item2.PHOTO;ENCODING=b;TYPE=JPEG:" + folded(photo, "\r\n "),
         QStringLiteral("item2"), QStringLiteral("PHOTO"), {QStringLiteral("ENCODING=b"), QStringLiteral("TYPE=JPEG")},
         QString::fromLatin1(photo)},
        {"folds by tabs", "X-LONG:" + folded(photo, "\r\n\t"), {}, QStringLiteral("X-LONG"), {}, QString::fromLatin1(photo)},
        {"quoted-printable soft breaks past a page", "NOTE;QUOTED-PRINTABLE:" + QByteArray(3000, 'a') + "=\r\n" +
         QByteArray(3000, 'b') + "=\r\n c", {}, QStringLiteral("NOTE"), {QStringLiteral("TYPE=QUOTED-PRINTABLE")},
         QString(3000, QLatin1Char('a')) + QString(3000, QLatin1Char('b')) + QStringLiteral(" c")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray bytes = "BEGIN:VCARD\r\nVERSION:2.1\r\n" + row.line + "\r\nEND:VCARD\r\n";
        const Result<VCard> card = VCard::parse(bytes);
        ASSERT_TRUE(card) << card.error().message().toStdString();
        ASSERT_EQ(card->properties().size(), 2);
        const VCardProperty &line = card->properties().at(1);
        EXPECT_EQ(line.group, row.group);
        EXPECT_EQ(line.name, row.property);
        QStringList parameters;
        for (const VCardParameter &parameter : line.parameters)
            parameters.append(parameter.name + QLatin1Char('=') + parameter.values.join(QLatin1Char('|')));
        EXPECT_EQ(parameters, row.parameters);
        EXPECT_EQ(line.value, row.value);
        EXPECT_EQ(card->serialize(), bytes);
    }

    const QByteArray blanks = "BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;QUOTED-PRINTABLE:a=\r\n\r\n X-B:c\r\n"
                              "X-C;QUOTED-PRINTABLE:d=\r\ne\r\nf:g\r\nEND:VCARD\r\n";
    const Result<VCard> card = VCard::parse(blanks);
    ASSERT_TRUE(card) << card.error().message().toStdString();
    QStringList lines;
    for (const VCardProperty &line : card->properties())
        lines.append(line.name + QLatin1Char(':') + line.value);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("VERSION:2.1"), QStringLiteral("NOTE:a"), QStringLiteral("X-B:c"),
                                  QStringLiteral("X-C:de"), QStringLiteral("F:g")}));
    EXPECT_EQ(card->serialize(), blanks);
}

TEST(VCardText, RefusesWhatIsNotOneCard)
{
    struct Row { const char *name; QByteArray bytes; const char *problem; };
    const Row rows[] = {
        {"empty", QByteArray(), "empty"},
        {"only blanks", "\r\n  \r\n", "empty"},
        {"no begin", "FN:Someone\r\nEND:VCARD\r\n", "before BEGIN"},
        {"no end", "BEGIN:VCARD\r\nFN:Someone\r\n", "no END"},
        {"two cards", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:B\r\nEND:VCARD\r\n", "several cards"},
        {"nested", "BEGIN:VCARD\r\nBEGIN:VCARD\r\nEND:VCARD\r\nEND:VCARD\r\n", "inside a card"},
        {"no colon", "BEGIN:VCARD\r\nFN Someone\r\nEND:VCARD\r\n", "no name and colon"},
        {"too large", QByteArray(VCard::kMaxCardBytes + 1, 'x'), "more than"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Result<VCard> parsed = VCard::parse(row.bytes);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().message().contains(QLatin1String(row.problem))) << parsed.error().message().toStdString();
    }
}

TEST(VCardText, EachLineIsReadInItsOwnCharset)
{
    // Plain ASCII, UTF-8, stray Latin-1 bytes in a card that names no charset, a named charset in either
    // case, quoted-printable in a named charset, and an ASCII line after them all.
    const QByteArray bytes = "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                             "FN:Plain Name\r\n"
                             "NOTE:Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\r\n"
                             "ORG:M\xfcller\r\n"
                             "TITLE;CHARSET=ISO-8859-1:J\xfcrgen\r\n"
                             "ROLE;charset=iso-8859-1:D\xe9j\xe0\r\n"
                             "X-A;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:caf=C3=A9\r\n"
                             "X-B;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:=E9t=E9\r\n"
                             "X-C;quoted-printable:a=3Db\r\n"
                             "X-D:caf=C3=A9\r\n"
                             "END:VCARD\r\n";
    const Result<VCard> card = VCard::parse(bytes);
    ASSERT_TRUE(card) << card.error().message().toStdString();
    const std::pair<const char *, QString> expected[] = {
        {"FN", QStringLiteral("Plain Name")},
        {"NOTE", QStringLiteral("Gr\u00fc\u00dfe \u20ac")},
        {"ORG", QStringLiteral("M\u00fcller")},
        {"TITLE", QStringLiteral("J\u00fcrgen")},
        {"ROLE", QStringLiteral("D\u00e9j\u00e0")},
        {"X-A", QStringLiteral("caf\u00e9")},
        {"X-B", QStringLiteral("\u00e9t\u00e9")},
        {"X-C", QStringLiteral("a=b")},
        {"X-D", QStringLiteral("caf=C3=A9")},
    };
    for (const auto &[name, value] : expected) {
        SCOPED_TRACE(name);
        const VCardProperty *line = card->property(QLatin1String(name));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->value, value);
    }
    // Read as it was: the lines go out byte for byte.
    EXPECT_EQ(card->serialize(), bytes);
}

TEST(VCardText, DamagedSamplesEndInACleanErrorOrACard)
{
    std::mt19937 random(20261207);
    for (const char *name : {"vcard40.vcf", "apple-export.vcf", "google-export.vcf"}) {
        const QByteArray sample = sampleBytes(QLatin1String(name));
        ASSERT_FALSE(sample.isEmpty()) << name;
        QList<QByteArray> inputs;
        for (qsizetype length = 0; length <= sample.size(); ++length)
            inputs.append(sample.left(length));
        for (int flip = 0; flip < 300; ++flip) {
            QByteArray damaged = sample;
            damaged[qsizetype(random() % quint32(damaged.size()))] = char(random() % 256);
            inputs.append(damaged);
        }
        for (const QByteArray &input : inputs) {
            const Result<VCard> card = VCard::parse(input);
            if (!card)
                continue;
            const std::shared_ptr<ABPerson> person = ABPerson::personWithUniqueId(QStringLiteral("fuzz"));
            ABVCardMapping::readCard(*card, *person);
            (void)ABVCardMapping::cardForRecord(*person, {}, {}).serialize();
        }
    }
}

TEST(VCardText, RevisionDatesInEveryFormOtherProgramsWrite)
{
    const QDateTime expected(QDate(2026, 12, 1), QTime(10, 15), Qt::UTC);
    for (const char *text : {"2026-12-01T10:15:00Z", "20261201T101500Z", "2026-12-01T11:15:00+01:00",
                             "2026-12-01T10:15:00.000Z"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ABVCardMapping::dateFromRevision(QLatin1String(text)), expected);
    }
    EXPECT_EQ(ABVCardMapping::dateFromRevision(QStringLiteral("2026-12-01")), QDateTime(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC));
    EXPECT_FALSE(ABVCardMapping::dateFromRevision(QStringLiteral("yesterday")).isValid());
    EXPECT_EQ(ABVCardMapping::revisionText(expected), QStringLiteral("2026-12-01T10:15:00Z"));
}

TEST(VCardText, RevisionTextIsUtcToTheSecondForEveryYear)
{
    // Another zone is written in UTC, milliseconds are dropped, and a year is always four digits.
    const QDateTime zoned(QDate(2027, 1, 1), QTime(0, 30, 5, 999), QTimeZone(3600));
    EXPECT_EQ(ABVCardMapping::revisionText(zoned), QStringLiteral("2026-12-31T23:30:05Z"));
    EXPECT_EQ(ABVCardMapping::revisionText(QDateTime(QDate(987, 3, 4), QTime(5, 6, 7), Qt::UTC)),
              QStringLiteral("0987-03-04T05:06:07Z"));
    // Years a four-digit text cannot hold are written as the date formatter writes them.
    for (const QDateTime &date : {QDateTime(QDate(12345, 6, 7), QTime(8, 9, 10), Qt::UTC),
                                  QDateTime(QDate(-44, 3, 15), QTime(12, 0), Qt::UTC), QDateTime()}) {
        SCOPED_TRACE(date.toString(Qt::ISODate).toStdString());
        EXPECT_EQ(ABVCardMapping::revisionText(date), date.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")));
    }
}

namespace {

// A card of so many phone lines, each of its own number or all of one.
QByteArray cardOfPhones(int count, bool isRepeated)
{
    QByteArray text = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:many\r\nN:Many;Ann;;;\r\n";
    for (int index = 0; index < count; ++index)
        text += "TEL;TYPE=CELL:+1 555 " + QByteArray::number(isRepeated ? 0 : index).rightJustified(7, '0') + "\r\n";
    return text + "END:VCARD\r\n";
}

// The processor seconds reading the card takes, and the person read.
std::pair<double, std::shared_ptr<ABPerson>> timedRead(const VCard &card)
{
    const double started = testsupport::processCpuSeconds();
    const std::shared_ptr<ABPerson> person = ABPerson::personWithUniqueId(QStringLiteral("many"));
    ABVCardMapping::readCard(card, *person);
    return {testsupport::processCpuSeconds() - started, person};
}

} // namespace

// A card of as many phone lines as a card may hold (another program's, or a damaged one) is read in
// time that grows with its lines: each entry's identifier is checked against a set of those taken,
// not against every entry before it, which took minutes for a folder's refresh to read this one card.
// Measured against a card of a quarter of the lines, so that the bound holds in a slower build (four
// times the lines take four to seven times as long here, where checking every entry before took
// sixteen).
// Lines that repeat one number still get identifiers of their own.
TEST(VCardMapping, ACardOfTheMostLinesIsReadInTimeOfItsLines)
{
    constexpr int kPhones = int(VCard::kMaxLines) - 10;
    for (const bool isRepeated : {false, true}) {
        SCOPED_TRACE(isRepeated ? "one number repeated" : "numbers of their own");
        const Result<VCard> quarter = VCard::parse(cardOfPhones(kPhones / 4, isRepeated));
        const Result<VCard> card = VCard::parse(cardOfPhones(kPhones, isRepeated));
        ASSERT_TRUE(quarter && card);
        const double quarterSeconds = timedRead(*quarter).first;
        const auto [seconds, person] = timedRead(*card);
        EXPECT_LT(seconds, 10 * quarterSeconds + 0.5) << seconds << " s against " << quarterSeconds << " s";
        const ABMultiValue phones = person->valueForProperty(kABPhoneProperty).value<ABMultiValue>();
        ASSERT_EQ(phones.count(), kPhones);
        QSet<QString> identifiers;
        for (qsizetype index = 0; index < phones.count(); ++index)
            identifiers.insert(phones.identifierAtIndex(index));
        EXPECT_EQ(identifiers.size(), kPhones);
    }
}
