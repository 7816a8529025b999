/*
 * Converts between vCard lines and address-book records in both directions. On reading,
 * readCardLines passes over the card twice. The first pass gathers X-ABLABEL texts by group. The
 * second hands each line to the identity, plain and multi-value readers in turn, all sharing one
 * CardReader; lines none of them takes become foreign lines. finishRecord then stores the built
 * multi-values, foreign lines, categories and group members on the record. An entry's identifier
 * is either its entry-id parameter or a digest of the record id, the line and its occurrence
 * count, so reading the same card again gives the same identifiers. On writing, cardForRecord puts
 * PRODID and UID first, then mappedCard's lines, then the kept foreign lines and REV, turning
 * labels back into TYPE values through the same tables the reader uses.
 */
#include "platform/addressbook/ABVCardMapping.h"

#include "platform/addressbook/ABConstants.h"
#include "platform/addressbook/ABGroup.h"
#include "platform/addressbook/ABMutableMultiValue.h"
#include "platform/addressbook/ABPerson.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace platform {

namespace {

// Parameter name read by labelFromTypes and X-HM-DATE, and written by entryParameters and PHOTO.
const QString kTypeParameter = QStringLiteral("TYPE");
// Stripped case-insensitively from UID and member values on reading, and put before each member id
// when writing MEMBER lines.
const QString kUrnPrefix = QStringLiteral("urn:uuid:");
// Marks the key of a further ALTID form of a line: no line the mapping makes has it, so it is kept.
const QChar kAlternativeKeyMark = QLatin1Char('~');
// Keys of an address dictionary that the sync does not use but a card may carry.
const QString kPostOfficeBoxKey = QStringLiteral("POBox");
// With POBox, fills the first two ADR parts on reading and on writing, so an address keeps all
// seven parts through a round trip.
const QString kExtendedAddressKey = QStringLiteral("Extended");

// Kinds of multi-value lines, which name their labels differently.
enum class LabelKind { Phone, Url, Plain };

// A record label and the TYPE values that stand for it. Row order matters, since labelFromTypes
// returns the first row that matches.
struct LabelType
{
    // Compared with record labels in typesForLabel and returned as the label in labelFromTypes.
    const char *label;
    QStringList types;
};

// Phone labels. The two-type fax rows come first, so a line typed HOME,FAX,CELL is read as "home
// fax" rather than "mobile". "mobile" comes before "work", so in the second pass WORK,CELL reads
// as "mobile".
const QList<LabelType> &phoneTypes()
{
    static const QList<LabelType> table = {
        {"home fax", {QStringLiteral("HOME"), QStringLiteral("FAX")}},
        {"work fax", {QStringLiteral("WORK"), QStringLiteral("FAX")}},
        {"mobile", {QStringLiteral("CELL")}},
        {"home", {QStringLiteral("HOME")}},
        {"work", {QStringLiteral("WORK")}},
        {"main", {QStringLiteral("MAIN")}},
        {"pager", {QStringLiteral("PAGER")}},
        {"other", {QStringLiteral("OTHER")}},
    };
    return table;
}

// Labels shared by e-mail, address, instant-message and other-date lines.
const QList<LabelType> &plainTypes()
{
    static const QList<LabelType> table = {
        {"home", {QStringLiteral("HOME")}},
        {"work", {QStringLiteral("WORK")}},
        {"other", {QStringLiteral("OTHER")}},
    };
    return table;
}

// The "URL" row has no types, so typesForLabel writes no TYPE for it. In labelFromTypes it matches
// a line left with no types after neutral ones are dropped, because all_of over no types is true
// and both sizes are 0.
const QList<LabelType> &urlTypes()
{
    static const QList<LabelType> table = {
        {"Home URL", {QStringLiteral("HOME")}},
        {"Work URL", {QStringLiteral("WORK")}},
        {"URL", {}},
    };
    return table;
}

// Any kind that is neither Phone nor Url uses the plain table.
const QList<LabelType> &tableOf(LabelKind kind)
{
    return kind == LabelKind::Phone ? phoneTypes() : kind == LabelKind::Url ? urlTypes() : plainTypes();
}

// Types that say nothing about a label.
bool isNeutralUpperType(const QString &upper)
{
    // Compared in upper case only, so callers upper-case first. Dropping these before matching
    // makes HOME,VOICE,PREF read as plain HOME.
    static const QSet<QString> neutral = {QStringLiteral("PREF"),   QStringLiteral("VOICE"), QStringLiteral("INTERNET"),
                                          QStringLiteral("X400"),   QStringLiteral("POSTAL"), QStringLiteral("PARCEL"),
                                          QStringLiteral("DOM"),    QStringLiteral("INTL"),   QStringLiteral("TEXT")};
    return neutral.contains(upper);
}

// Another program's label words ("_$!<HomeFAX>!$_") in our words.
QString labelFromForeignLabel(const QString &text)
{
    // Inner words of the marked form, mapped to the record's label constants. Words not in this
    // map are kept as they are.
    static const QHash<QString, QString> known = {
        {QStringLiteral("Mobile"), kABPhoneMobileLabel}, {QStringLiteral("Main"), kABPhoneMainLabel},
        {QStringLiteral("HomeFAX"), kABPhoneHomeFAXLabel}, {QStringLiteral("WorkFAX"), kABPhoneWorkFAXLabel},
        {QStringLiteral("Pager"), kABPhonePagerLabel},   {QStringLiteral("Other"), kABOtherLabel},
        {QStringLiteral("Home"), kABHomeLabel},          {QStringLiteral("Work"), kABWorkLabel},
        {QStringLiteral("Anniversary"), kABAnniversaryLabel}, {QStringLiteral("HomePage"), QStringLiteral("Home Page")}};
    // Only text wrapped in both markers is unwrapped. "_$!<HomeFAX>!$_" gives the home-fax label,
    // "_$!<Gym>!$_" gives "Gym", and unmarked text comes back unchanged as a custom label.
    if (text.startsWith(QLatin1String("_$!<")) && text.endsWith(QLatin1String(">!$_"))) {
        // Each marker is four characters, so eight are removed in all.
        const QString inner = text.mid(4, text.size() - 8);
        return known.value(inner, inner);
    }
    return text;
}

// Whether the line's types (upper case, each once) name the row's label: exactly the row's types, or,
// for a label of several types, all of them among others. A line has a type or two, a row at most
// two: lists compare them without a set made per row and line.
bool isLabelOfTypes(const LabelType &row, const QStringList &upper)
{
    // True when every type of the row is on the line. For the URL row with no types, this holds
    // for any line.
    const bool hasAll = std::all_of(row.types.cbegin(), row.types.cend(),
                                    [&upper](const QString &type) { return upper.contains(type); });
    // A one-type row needs the line to hold exactly that one type. For example, WORK against
    // {WORK, CELL} fails here, while {HOME, FAX} passes against {HOME, FAX, CELL}.
    return hasAll && (row.types.size() == upper.size() || row.types.size() > 1);
}

// A foreign label from the line's X-ABLABEL wins over its types. Otherwise the types are tried as
// an exact or covering match, then as any single type, then as a custom label.
QString labelFromTypes(const VCardProperty &line, LabelKind kind, const QString &foreignLabel)
{
    if (!foreignLabel.isEmpty())
        return labelFromForeignLabel(foreignLabel);
    QStringList kept;
    QStringList upper;
    // Original spelling is kept for a custom label, while the upper-case list is deduplicated for
    // matching.
    for (const QString &type : line.parameterValues(kTypeParameter)) {
        QString upperType = type.toUpper();
        if (isNeutralUpperType(upperType))
            continue;
        kept.append(type);
        if (!upper.contains(upperType))
            upper.append(std::move(upperType));
    }
    // First pass: exact matches, or two-type rows covered by the line, in table order.
    for (const LabelType &row : tableOf(kind)) {
        if (isLabelOfTypes(row, upper))
            return QLatin1String(row.label);
    }
    // Second pass: the first one-type row whose type appears among others. For phones, WORK,CELL
    // gives "mobile". URLs skip this pass, so a URL typed HOME,WORK falls through to a custom
    // label.
    for (const LabelType &row : tableOf(kind)) {
        if (row.types.size() == 1 && upper.contains(row.types.first()) && kind != LabelKind::Url)
            return QLatin1String(row.label);
    }
    // A line with no types, or only neutral ones, gets the kind's default label.
    if (kept.isEmpty())
        return kind == LabelKind::Url ? QStringLiteral("URL") : kABOtherLabel;
    // An unknown type becomes the label as written. For example, TYPE=x-gym gives "x-gym", which
    // typesForLabel writes back unchanged.
    return kept.first();
}

// Inverse of labelFromTypes. A table label gives its row's types, and any other label gives one
// TYPE value of its own text.
QStringList typesForLabel(const QString &label, LabelKind kind)
{
    for (const LabelType &row : tableOf(kind)) {
        if (label == QLatin1String(row.label))
            return row.types;
    }
    QString custom = label;
    // Commas separate TYPE values, so a custom label "a,b" is written as the single value "a b".
    custom.replace(QLatin1Char(','), QLatin1Char(' '));
    // A blank label writes no TYPE, and the reader then gives it the kind's default label.
    return custom.trimmed().isEmpty() ? QStringList() : QStringList{custom.trimmed()};
}

// Built from the record id, line name, raw value and occurrence, joined by newlines; its MD5 hex
// is cut to 12 upper-case characters. Two identical "TEL:123" lines get occurrences 0 and 1, so
// they differ. An edited value gives a new identifier unless the line carries the entry-id
// parameter.
QString derivedIdentifier(const QString &uniqueId, const VCardProperty &line, int occurrence)
{
    const QByteArray seed = (uniqueId + QLatin1Char('\n') + line.name + QLatin1Char('\n') + line.value
                             + QLatin1Char('\n') + QString::number(occurrence))
                                .toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex().left(12).toUpper());
}

// The year some programs give a birthday whose year is not known.
constexpr int kYearlessBirthdayYear = 1604;

// The number of the count digits at the start of text; -1 when one of them is not a digit.
int leadingNumber(QStringView text, qsizetype count)
{
    // The caller must make sure text holds at least count characters. With at most four digits per
    // call there is no overflow; for example, "2024" gives 2024 and "20a4" gives -1.
    int number = 0;
    for (qsizetype index = 0; index < count; ++index) {
        const char16_t unit = text.at(index).unicode();
        if (unit < u'0' || unit > u'9')
            return -1;
        number = number * 10 + (unit - u'0');
    }
    return number;
}

// The date of "yyyy-MM-dd" or of "yyyyMMdd" followed by anything, read as QDate::fromString reads those
// forms, which most cards hold; nullopt for other texts. Parsing a format for every birthday of every
// card read cost more than the rest of its line.
std::optional<QDate> dateOfPlainDigits(QStringView text)
{
    // The dashed form is taken only at exactly ten characters, which dateFromText's left(10)
    // allows for.
    const bool hasDashes = text.size() == 10 && text.at(4) == u'-' && text.at(7) == u'-';
    if (hasDashes) {
        const int year = leadingNumber(text, 4);
        const int month = leadingNumber(text.sliced(5), 2);
        const int day = leadingNumber(text.sliced(8), 2);
        // Digits are checked here, but range is not: "2024-13-01" gives an invalid QDate, which
        // dateFromText returns without trying Qt's parser.
        return year < 0 || month < 0 || day < 0 ? std::nullopt : std::optional(QDate(year, month, day));
    }
    // "19800512T0", the first ten characters of a date-time, reads as 1980-05-12 from its first
    // eight digits. "--0101" is too short and gives nullopt.
    if (text.size() < 8 || leadingNumber(text, 8) < 0)
        return std::nullopt;
    return QDate(leadingNumber(text, 4), leadingNumber(text.sliced(4), 2), leadingNumber(text.sliced(6), 2));
}

QDate dateFromText(const QString &text)
{
    // Keeps only the date part of a date-time value.
    const QString trimmed = text.trimmed().left(10);
    if (const std::optional<QDate> plain = dateOfPlainDigits(trimmed))
        return *plain;
    // Texts the fast path declines go to Qt's parser, first in the dashed form and then on the
    // first eight characters in the compact form. If both fail, the result is invalid.
    QDate date = QDate::fromString(trimmed, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        date = QDate::fromString(trimmed.left(8), QStringLiteral("yyyyMMdd"));
    return date;
}

QDateTime dateTimeOfDay(const QDate &date)
{
    // Stored as local midnight converted to UTC. Writers call toLocalTime before taking the date,
    // so the day comes back unchanged while the local zone stays the same.
    return QDateTime(date, QTime(0, 0), Qt::LocalTime).toUTC();
}

// The person under construction: values gathered from the lines, and the multi-values being built.
struct CardReader
{
    // The record being filled; the reader only refers to it.
    ABRecord &record;
    QHash<QString, QString> foreignLabels; // group name -> X-ABLABEL text
    // Multi-values by property name. They reach the record only in finishRecord, so a property
    // with no lines is left unset.
    QHash<QString, ABMutableMultiValue> multiValues;
    // By property, the identifiers of the multi-value's entries: a card of many lines is read in time
    // that grows with its lines, not with their square.
    QHash<QString, QSet<QString>> identifiers;
    // Count of lines seen by name and raw value, feeding derivedIdentifier's occurrence.
    QHash<QString, int> occurrences;
    // Groups of lines read as entries; finishRecord drops X-ABLABEL foreign lines of these groups.
    QSet<QString> consumedGroups;
    // Member ids with the urn prefix stripped, in card order; stored only when the record is a
    // group.
    QStringList members;
    // Category names in first-seen order, each once.
    QStringList categories;
    // Overwritten by each FN line that is read. finishRecord uses it as the group name, or as a
    // first name when the card has no N.
    QString formattedName;
    // Becomes true once any N part is non-blank. Later N lines are then skipped, and FN no longer
    // stands in for the name.
    bool hasName = false;
    // The identifier the line being read took as a multi-value entry; empty for other lines.
    QString entryIdentifier;
    // Reading for a summary: the lines it holds, of whose multi-values only the values count.
    bool isSummaryOnly = false;

    // Adds one entry to the property's multi-value and records the identifier it took, which
    // readCardLines uses as the line's key.
    void addEntry(const QString &property, const VCardProperty &line, const QVariant &value, const QString &label)
    {
        if (isSummaryOnly) {
            // Numbered in order: unique within the multi-value, with no digest of the line made.
            ABMutableMultiValue &values = multiValues[property];
            // Summary entries are numbered 0, 1, 2 by the current count. Only their values reach
            // the summary.
            values.addValue(value, label, QString::number(values.count()), identifiers[property]);
            return;
        }
        const QString key = line.name + QLatin1Char('\n') + line.value;
        // Post-increment, so the first of identical lines gets occurrence 0.
        const int occurrence = occurrences[key]++;
        // An entry-id written earlier by entryParameters takes priority, so an entry keeps its
        // identifier even after its value changes.
        QString identifier = line.parameterValue(ABVCardMapping::kEntryIdParameter);
        if (identifier.isEmpty())
            identifier = derivedIdentifier(record.uniqueId(), line, occurrence);
        // The property's identifier set is passed along with the entry and stays with the reader
        // for later lines.
        multiValues[property].addValue(value, label, identifier, identifiers[property]);
        entryIdentifier = identifier;
        if (!line.group.isEmpty())
            consumedGroups.insert(line.group);
    }

    // Summaries need no labels, so they skip all label work. A line's group X-ABLABEL takes
    // priority over its types.
    QString labelOf(const VCardProperty &line, LabelKind kind) const
    {
        if (isSummaryOnly)
            return QString();
        return labelFromTypes(line, kind, line.group.isEmpty() ? QString() : foreignLabels.value(line.group));
    }
};

// An empty text after unescaping stores nothing, so any value already stored stays.
void setText(ABRecord &record, const QString &property, const QString &escaped)
{
    const QString text = VCard::unescapeText(escaped);
    if (!text.isEmpty())
        record.setStoredValue(property, text);
}

// N parts in vCard order are last, first, middle, prefix and suffix, and the prefix goes to the
// title property. Parts beyond five are ignored; missing parts are left unset.
void readName(CardReader &reader, const VCardProperty &line)
{
    const QStringList parts = VCard::splitStructured(line.value, QLatin1Char(';'));
    const QString properties[] = {kABLastNameProperty, kABFirstNameProperty, kABMiddleNameProperty, kABTitleProperty,
                                  kABSuffixProperty};
    for (qsizetype index = 0; index < 5 && index < parts.size(); ++index) {
        setText(reader.record, properties[index], parts.at(index));
        // An N of empty parts ("N:;;;;") names nobody: the card goes by its FN.
        reader.hasName = reader.hasName || !VCard::unescapeText(parts.at(index)).trimmed().isEmpty();
    }
}

// Only the first two ORG parts are read. parts.value returns empty past the end, and setText then
// stores nothing.
void readOrganization(CardReader &reader, const VCardProperty &line)
{
    const QStringList parts = VCard::splitStructured(line.value, QLatin1Char(';'));
    setText(reader.record, kABOrganizationProperty, parts.value(0));
    setText(reader.record, kABDepartmentProperty, parts.value(1));
}

// The seven ADR parts in vCard order. Blank parts are left out of the dictionary rather than
// stored empty.
void readAddress(CardReader &reader, const VCardProperty &line)
{
    const QStringList parts = VCard::splitStructured(line.value, QLatin1Char(';'));
    const QString keys[] = {kPostOfficeBoxKey, kExtendedAddressKey, kABAddressStreetKey, kABAddressCityKey,
                            kABAddressStateKey, kABAddressZIPKey,  kABAddressCountryKey};
    QVariantMap address;
    for (qsizetype index = 0; index < 7 && index < parts.size(); ++index) {
        const QString text = VCard::unescapeText(parts.at(index));
        if (!text.isEmpty())
            address.insert(keys[index], text);
    }
    reader.addEntry(kABAddressProperty, line, address, reader.labelOf(line, LabelKind::Plain));
}

// URI scheme to service name, compared case-insensitively; unknown schemes are kept as written.
QString serviceOfScheme(const QString &scheme)
{
    static const QHash<QString, QString> services = {
        {QStringLiteral("xmpp"), QStringLiteral("Jabber")}, {QStringLiteral("skype"), QStringLiteral("Skype")},
        {QStringLiteral("aim"), QStringLiteral("AIM")},     {QStringLiteral("icq"), QStringLiteral("ICQ")},
        {QStringLiteral("msnim"), QStringLiteral("MSN")},   {QStringLiteral("ymsgr"), QStringLiteral("Yahoo")}};
    return services.value(scheme.toLower(), scheme);
}

// Service name to URI scheme, compared case-insensitively. Unknown services get "im"; for example,
// "Jabber" gives "xmpp" and "Gadu" gives "im".
QString schemeOfService(const QString &service)
{
    static const QHash<QString, QString> schemes = {
        {QStringLiteral("jabber"), QStringLiteral("xmpp")}, {QStringLiteral("xmpp"), QStringLiteral("xmpp")},
        {QStringLiteral("skype"), QStringLiteral("skype")}, {QStringLiteral("aim"), QStringLiteral("aim")},
        {QStringLiteral("icq"), QStringLiteral("icq")},     {QStringLiteral("msn"), QStringLiteral("msnim")},
        {QStringLiteral("yahoo"), QStringLiteral("ymsgr")}};
    return schemes.value(service.toLower(), QStringLiteral("im"));
}

// Reads IMPP and the older X- lines into a user and service pair; an X-SERVICE-TYPE parameter
// takes priority for the service.
void readInstantMessage(CardReader &reader, const VCardProperty &line)
{
    QString service = line.parameterValue(QStringLiteral("X-SERVICE-TYPE"));
    QString user = VCard::unescapeText(line.value);
    if (line.name == QLatin1String("IMPP")) {
        const qsizetype colon = user.indexOf(QLatin1Char(':'));
        // For example, "xmpp:alice" gives service Jabber and user alice. A value with no colon, or
        // one starting with a colon, stays whole as the user.
        if (colon > 0) {
            if (service.isEmpty())
                service = serviceOfScheme(user.left(colon));
            user = user.mid(colon + 1);
        }
    } else if (service.isEmpty()) {
        // The line name minus "X-" becomes the service, e.g. "JABBER", which schemeOfService maps
        // back to xmpp when written.
        service = line.name.mid(2); // X-JABBER, X-SKYPE, ...
    }
    const QVariantMap entry{{kABInstantMessageUsernameKey, user}, {kABInstantMessageServiceKey, service}};
    reader.addEntry(kABInstantMessageProperty, line, entry, reader.labelOf(line, LabelKind::Plain));
}

// Returns false for a date it cannot read, so the line is kept as a foreign line with its text.
bool readOtherDate(CardReader &reader, const VCardProperty &line)
{
    const QDate date = dateFromText(VCard::unescapeText(line.value));
    if (!date.isValid())
        return false;
    // X-ANNIVERSARY and ANNIVERSARY keep the anniversary label. X-HM-DATE takes its TYPE value as
    // given, and X-ABDATE takes its group's X-ABLABEL.
    QString label = kABAnniversaryLabel;
    if (line.name == QLatin1String("X-HM-DATE"))
        label = line.parameterValue(kTypeParameter);
    else if (line.name == QLatin1String("X-ABDATE"))
        label = labelFromForeignLabel(reader.foreignLabels.value(line.group));
    reader.addEntry(kABOtherDatesProperty, line, dateTimeOfDay(date), label);
    return true;
}

// Accepts a base64 data URI, or a value with ENCODING b or BASE64. Any other photo, such as a
// plain link, returns false and stays a foreign line.
bool readPhoto(CardReader &reader, const VCardProperty &line)
{
    QString value = line.value.trimmed();
    const bool isDataUri = value.startsWith(QLatin1String("data:"));
    if (isDataUri) {
        const qsizetype comma = value.indexOf(QLatin1Char(','));
        // A data URI must say ";base64" just before the comma; other data URIs are not decoded.
        if (comma < 0 || !value.left(comma).endsWith(QLatin1String(";base64")))
            return false;
        value = value.mid(comma + 1);
    } else if (line.parameterValue(QStringLiteral("ENCODING")).compare(QLatin1String("b"), Qt::CaseInsensitive) != 0
               && line.parameterValue(QStringLiteral("ENCODING")).compare(QLatin1String("BASE64"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    // Decoding stops on bad base64. An undecodable or empty image returns false instead of storing
    // nothing.
    const auto decoded = QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return false;
    reader.record.setStoredValue(ABPerson::kImageDataProperty, decoded.decoded);
    return true;
}

// Comma-separated names are trimmed, and blanks and repeats dropped, across all CATEGORIES lines
// of the card.
void readCategories(CardReader &reader, const VCardProperty &line)
{
    for (const QString &part : VCard::splitStructured(line.value, QLatin1Char(','))) {
        const QString name = VCard::unescapeText(part).trimmed();
        if (!name.isEmpty() && !reader.categories.contains(name))
            reader.categories.append(name);
    }
}

// The lines a summary is read from: the names, the organization and the e-mail addresses. What each
// of them gives depends on lines of these names alone.
bool isSummaryLine(const VCardProperty &line)
{
    // Only these names reach the readers in summary mode; every other line is skipped without a
    // key.
    const QString &name = line.name;
    return name == QLatin1String("N") || name == QLatin1String("FN") || name == QLatin1String("ORG") ||
           name == QLatin1String("EMAIL");
}

// Lines whose meaning is the record itself; false for lines kept as foreign lines.
bool readIdentityLine(CardReader &reader, const VCardProperty &line)
{
    // These lines count as read and are never kept. cardForRecord writes PRODID, UID and REV
    // itself, and X-ABLABEL texts are gathered in readCardLines' first pass.
    const QString &name = line.name;
    if (name == QLatin1String("UID") || name == QLatin1String("REV") || name == QLatin1String("PRODID") ||
        name == QLatin1String("KIND") || name == QLatin1String("X-ADDRESSBOOKSERVER-KIND") ||
        name == QLatin1String("X-ABLABEL") || name == QLatin1String("VERSION"))
        return true;
    // Both member-line forms fill the same list; a member left empty after stripping the prefix is
    // dropped.
    if (name == QLatin1String("MEMBER") || name == QLatin1String("X-ADDRESSBOOKSERVER-MEMBER")) {
        QString member = VCard::unescapeText(line.value).trimmed();
        if (member.startsWith(kUrnPrefix, Qt::CaseInsensitive))
            member = member.mid(kUrnPrefix.size());
        if (!member.isEmpty())
            reader.members.append(member);
        return true;
    }
    if (name == QLatin1String("FN")) {
        reader.formattedName = VCard::unescapeText(line.value);
        return true;
    }
    if (name == QLatin1String("CATEGORIES")) {
        readCategories(reader, line);
        return true;
    }
    return false;
}

// Single-valued lines: direct text properties, N, ORG and BDAY. Returns false for any other name.
bool readPlainLine(CardReader &reader, const VCardProperty &line)
{
    static const QHash<QString, QString> plain = {
        {QStringLiteral("NICKNAME"), kABNicknameProperty},
        {QStringLiteral("TITLE"), kABJobTitleProperty},
        {QStringLiteral("NOTE"), kABNoteProperty},
        {QStringLiteral("X-PHONETIC-FIRST-NAME"), kABFirstNamePhoneticProperty},
        {QStringLiteral("X-PHONETIC-LAST-NAME"), kABLastNamePhoneticProperty}};
    const auto found = plain.constFind(line.name);
    if (found != plain.constEnd()) {
        setText(reader.record, found.value(), line.value);
        return true;
    }
    if (line.name == QLatin1String("N")) {
        // Of several names (ALTID forms of one name), the first that names someone.
        if (!reader.hasName)
            readName(reader, line);
        return true;
    }
    if (line.name == QLatin1String("ORG")) {
        readOrganization(reader, line);
        return true;
    }
    // Returning false keeps a yearless or unreadable birthday as a foreign line, so its text is
    // written back as it was.
    if (line.name == QLatin1String("BDAY")) {
        // A birthday without its year ("--0101", or the year 1604 some programs write for none)
        // stays a line of the card's own: the phone has no date without a year.
        const QDate date = dateFromText(VCard::unescapeText(line.value));
        const bool isWhole = date.isValid() && date.year() != kYearlessBirthdayYear;
        if (isWhole)
            reader.record.setStoredValue(kABBirthdayProperty, dateTimeOfDay(date));
        return isWhole;
    }
    return false;
}

// Lines that become multi-value entries. Dates and photos return their reader's result; unknown
// names return false and are kept as foreign lines.
bool readMultiValueLine(CardReader &reader, const VCardProperty &line)
{
    const QString &name = line.name;
    if (name == QLatin1String("TEL")) {
        QString number = VCard::unescapeText(line.value);
        // The prefix check is case-sensitive, so only a lower-case "tel:" is removed.
        if (number.startsWith(QLatin1String("tel:")))
            number = number.mid(4);
        reader.addEntry(kABPhoneProperty, line, number, reader.labelOf(line, LabelKind::Phone));
    } else if (name == QLatin1String("EMAIL")) {
        // The e-mail text is stored as written, with the plain label table.
        reader.addEntry(kABEmailProperty, line, VCard::unescapeText(line.value), reader.labelOf(line, LabelKind::Plain));
    } else if (name == QLatin1String("URL")) {
        reader.addEntry(kABURLsProperty, line, VCard::unescapeText(line.value), reader.labelOf(line, LabelKind::Url));
    } else if (name == QLatin1String("ADR")) {
        readAddress(reader, line);
    } else if (name == QLatin1String("IMPP") || name == QLatin1String("X-JABBER") || name == QLatin1String("X-SKYPE")
               || name == QLatin1String("X-AIM") || name == QLatin1String("X-ICQ") || name == QLatin1String("X-MSN")
               || name == QLatin1String("X-YAHOO")) {
        readInstantMessage(reader, line);
    } else if (name == QLatin1String("X-ANNIVERSARY") || name == QLatin1String("ANNIVERSARY")
               || name == QLatin1String("X-HM-DATE") || name == QLatin1String("X-ABDATE")) {
        return readOtherDate(reader, line);
    } else if (name == QLatin1String("PHOTO")) {
        return readPhoto(reader, line);
    } else {
        return false;
    }
    return true;
}

// Either KIND line saying "group", in any case and with surrounding spaces, makes the card a
// group.
bool isGroupCard(const VCard &card)
{
    for (const char *name : {"KIND", "X-ADDRESSBOOKSERVER-KIND"}) {
        const VCardProperty *kind = card.property(QLatin1String(name));
        if (kind && kind->value.trimmed().compare(QLatin1String("group"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The fallback is used when UID is absent or empty after trimming and stripping the urn prefix.
QString uniqueIdOfCard(const VCard &card, const QString &fallback)
{
    const VCardProperty *uid = card.property(QStringLiteral("UID"));
    QString text = uid ? VCard::unescapeText(uid->value).trimmed() : QString();
    if (text.startsWith(kUrnPrefix, Qt::CaseInsensitive))
        text = text.mid(kUrnPrefix.size());
    return text.isEmpty() ? fallback : text;
}

// The key of a line that is no multi-value entry: its name, the older form of a group's member line
// under the name this mapping writes, so that a change of members replaces both forms.
QString keyOfLineName(const QString &name)
{
    // A card with the older member form thus gives the same key as one written by this mapping.
    return name == QLatin1String("X-ADDRESSBOOKSERVER-MEMBER") ? QStringLiteral("MEMBER") : name;
}

// Whether the line is a further form of a value with an ALTID whose first form was read: the forms of
// one value (the name in several languages) share the ALTID, and the first of them stands for it.
bool isAnotherAlternative(const VCardProperty &line, QSet<QString> &seen)
{
    // Key by name and ALTID: the first N;ALTID=1 is read and recorded, while a second N;ALTID=1
    // returns true and is kept as it is. Lines without ALTID never count.
    const QString alternative = line.parameterValue(QStringLiteral("ALTID"));
    if (alternative.isEmpty())
        return false;
    const QString key = line.name + QLatin1Char('\n') + alternative;
    if (seen.contains(key))
        return true;
    seen.insert(key);
    return false;
}

// Moves what the reader gathered onto the record; it must run after every line has been read.
void finishRecord(CardReader &reader, const QList<VCardProperty> &foreign)
{
    ABRecord &record = reader.record;
    for (auto it = reader.multiValues.constBegin(); it != reader.multiValues.constEnd(); ++it)
        record.setStoredValue(it.key(), it.value().toVariant());
    for (const VCardProperty &line : foreign) {
        // Labels of lines read above are part of those lines.
        if (!(line.name == QLatin1String("X-ABLABEL") && reader.consumedGroups.contains(line.group)))
            record.foreignLines().append(line);
    }
    // Replaced, not merged, with the categories read from this card.
    record.foreignCategories() = reader.categories;
    // For a group, FN becomes the group name even when it is empty, and the member list replaces
    // the stored one.
    if (auto *group = dynamic_cast<ABGroup *>(&record)) {
        group->setStoredMemberIds(reader.members);
        record.setStoredValue(kABGroupNameProperty, reader.formattedName);
    } else if (!reader.hasName && !reader.formattedName.trimmed().isEmpty() &&
               reader.formattedName != record.storedValues().value(kABOrganizationProperty).toString()) {
        // A person known by its FN alone (an N of empty parts, or none, as vCard 4.0 allows) goes by
        // it; a card whose FN is its organization's name is the organization's.
        record.setStoredValue(kABFirstNameProperty, reader.formattedName.trimmed());
    }
}

// Builds the FN text. For example, title "Dr", first "Ann" and last "Lee" give "Dr Ann Lee".
// Without any name part, it uses the first non-blank search text of organization, nickname, e-mail
// or phone, and otherwise returns empty.
QString formattedNameOf(ABRecord &record)
{
    QStringList parts;
    for (const QString &property : {kABFirstNameProperty, kABMiddleNameProperty, kABLastNameProperty}) {
        const QString text = record.valueForProperty(property).toString().trimmed();
        if (!text.isEmpty())
            parts.append(text);
    }
    // Prefix and suffix are added only when some name part exists, so a title alone never becomes
    // the FN.
    if (!parts.isEmpty()) {
        // With the prefix and the suffix, as other programs write the whole name.
        const QString prefix = record.valueForProperty(kABTitleProperty).toString().trimmed();
        const QString suffix = record.valueForProperty(kABSuffixProperty).toString().trimmed();
        if (!prefix.isEmpty())
            parts.prepend(prefix);
        if (!suffix.isEmpty())
            parts.append(suffix);
        return parts.join(QLatin1Char(' '));
    }
    // Readers list contacts by FN: a person without a name goes by what else it has.
    for (const QString &property : {kABOrganizationProperty, kABNicknameProperty, kABEmailProperty, kABPhoneProperty}) {
        const QStringList texts = record.searchTexts(property, QString());
        if (!texts.isEmpty() && !texts.first().trimmed().isEmpty())
            return texts.first().trimmed();
    }
    return QString();
}

// TYPE is added only for non-empty types. The entry id is always added, so addEntry reads the same
// identifier back.
QList<VCardParameter> entryParameters(const QString &identifier, const QStringList &types)
{
    QList<VCardParameter> parameters;
    if (!types.isEmpty())
        parameters.append(VCardParameter{kTypeParameter, types});
    parameters.append(VCardParameter{ABVCardMapping::kEntryIdParameter, {identifier}});
    return parameters;
}

// Parts are escaped one by one so the separators stay unescaped. Empty parts keep their place:
// {"", "Ann"} with ';' gives ";Ann".
QString escapedJoin(const QStringList &parts, QChar separator)
{
    QString joined;
    for (qsizetype index = 0; index < parts.size(); ++index) {
        if (index > 0)
            joined.append(separator);
        joined.append(VCard::escapeText(parts.at(index)));
    }
    return joined;
}

// N is appended even when every part is empty. The other plain lines are appended only with text,
// and ORG only when the organization or department has text.
void writeNameLines(VCard &card, ABRecord &record)
{
    const auto text = [&record](const QString &property) { return record.valueForProperty(property).toString(); };
    card.appendRaw(QStringLiteral("N"), escapedJoin({text(kABLastNameProperty), text(kABFirstNameProperty),
                                                     text(kABMiddleNameProperty), text(kABTitleProperty),
                                                     text(kABSuffixProperty)},
                                                    QLatin1Char(';')));
    card.appendText(QStringLiteral("FN"), formattedNameOf(record));
    const QList<std::pair<const char *, QString>> plain = {
        {"NICKNAME", kABNicknameProperty},
        {"X-PHONETIC-FIRST-NAME", kABFirstNamePhoneticProperty},
        {"X-PHONETIC-LAST-NAME", kABLastNamePhoneticProperty},
        {"TITLE", kABJobTitleProperty}};
    for (const auto &[name, property] : plain) {
        if (!text(property).isEmpty())
            card.appendText(QLatin1String(name), text(property));
    }
    if (!text(kABOrganizationProperty).isEmpty() || !text(kABDepartmentProperty).isEmpty())
        card.appendRaw(QStringLiteral("ORG"),
                       escapedJoin({text(kABOrganizationProperty), text(kABDepartmentProperty)}, QLatin1Char(';')));
    const QDateTime birthday = record.valueForProperty(kABBirthdayProperty).toDateTime();
    // Written as the local date in ISO form, which dateOfPlainDigits reads on its fast path.
    if (birthday.isValid())
        card.appendRaw(QStringLiteral("BDAY"), birthday.toLocalTime().date().toString(Qt::ISODate));
}

// The property's variant read as an ABMultiValue.
ABMultiValue multiValueOf(ABRecord &record, const QString &property)
{
    return record.valueForProperty(property).value<ABMultiValue>();
}

// One line per entry, with TYPE from the label table of the given kind and the entry's identifier.
void writeTextEntries(VCard &card, ABRecord &record, const QString &property, const char *name, LabelKind kind)
{
    const ABMultiValue values = multiValueOf(record, property);
    for (qsizetype index = 0; index < values.count(); ++index)
        card.appendText(QLatin1String(name), values.valueAtIndex(index).toString(),
                        entryParameters(values.identifierAtIndex(index), typesForLabel(values.labelAtIndex(index), kind)));
}

void writeAddresses(VCard &card, ABRecord &record)
{
    const ABMultiValue values = multiValueOf(record, kABAddressProperty);
    for (qsizetype index = 0; index < values.count(); ++index) {
        const QVariantMap address = values.valueAtIndex(index).toMap();
        // Same part order as readAddress's keys, so POBox and Extended come back where they were
        // read.
        const QStringList parts = {address.value(kPostOfficeBoxKey).toString(), address.value(kExtendedAddressKey).toString(),
                                   address.value(kABAddressStreetKey).toString(), address.value(kABAddressCityKey).toString(),
                                   address.value(kABAddressStateKey).toString(), address.value(kABAddressZIPKey).toString(),
                                   address.value(kABAddressCountryKey).toString()};
        card.appendRaw(QStringLiteral("ADR"), escapedJoin(parts, QLatin1Char(';')),
                       entryParameters(values.identifierAtIndex(index),
                                       typesForLabel(values.labelAtIndex(index), LabelKind::Plain)));
    }
}

// Each entry becomes IMPP scheme:user.
void writeInstantMessages(VCard &card, ABRecord &record)
{
    const ABMultiValue values = multiValueOf(record, kABInstantMessageProperty);
    for (qsizetype index = 0; index < values.count(); ++index) {
        const QVariantMap entry = values.valueAtIndex(index).toMap();
        const QString service = entry.value(kABInstantMessageServiceKey).toString();
        QList<VCardParameter> parameters = entryParameters(values.identifierAtIndex(index),
                                                           typesForLabel(values.labelAtIndex(index), LabelKind::Plain));
        // The service is written as its own parameter, so an unknown one, e.g. "Gadu" written as
        // "im:name", reads back as "Gadu" rather than "im".
        if (!service.isEmpty())
            parameters.prepend(VCardParameter{QStringLiteral("X-SERVICE-TYPE"), {service}});
        card.appendText(QStringLiteral("IMPP"),
                        schemeOfService(service) + QLatin1Char(':') + entry.value(kABInstantMessageUsernameKey).toString(),
                        parameters);
    }
}

void writeOtherDates(VCard &card, ABRecord &record)
{
    const ABMultiValue values = multiValueOf(record, kABOtherDatesProperty);
    for (qsizetype index = 0; index < values.count(); ++index) {
        const QString date = values.valueAtIndex(index).toDateTime().toLocalTime().date().toString(Qt::ISODate);
        const QString label = values.labelAtIndex(index);
        // The anniversary label becomes X-ANNIVERSARY with no TYPE; any other label becomes
        // X-HM-DATE with its label's types.
        if (label == kABAnniversaryLabel)
            card.appendRaw(QStringLiteral("X-ANNIVERSARY"), date, entryParameters(values.identifierAtIndex(index), {}));
        else
            card.appendRaw(QStringLiteral("X-HM-DATE"), date,
                           entryParameters(values.identifierAtIndex(index), typesForLabel(label, LabelKind::Plain)));
    }
}

// Categories start with the record's group names. A foreign category naming any group is left out,
// so group membership alone decides those names.
void writeCategoriesAndPhoto(VCard &card, ABRecord &record, const QStringList &groupNames,
                             const QStringList &allGroupNames)
{
    QStringList categories = groupNames;
    for (const QString &name : record.foreignCategories()) {
        if (!allGroupNames.contains(name) && !categories.contains(name))
            categories.append(name);
    }
    if (!record.valueForProperty(kABNoteProperty).toString().isEmpty())
        card.appendText(QStringLiteral("NOTE"), record.valueForProperty(kABNoteProperty).toString());
    if (!categories.isEmpty())
        card.appendRaw(QStringLiteral("CATEGORIES"), escapedJoin(categories, QLatin1Char(',')));
    const QByteArray photo = record.valueForProperty(ABPerson::kImageDataProperty).toByteArray();
    if (!photo.isEmpty()) {
        // PNG when the bytes start as a PNG file does, JPEG otherwise. It is written with ENCODING
        // b, which readPhoto accepts.
        const QString type = photo.startsWith("\x89PNG") ? QStringLiteral("PNG") : QStringLiteral("JPEG");
        card.appendRaw(QStringLiteral("PHOTO"), QString::fromLatin1(photo.toBase64()),
                       {VCardParameter{QStringLiteral("ENCODING"), {QStringLiteral("b")}},
                        VCardParameter{kTypeParameter, {type}}});
    }
}

// Writes both KIND forms, N with the name as its first part, FN, and one MEMBER per id with the
// urn prefix that readIdentityLine strips.
void writeGroup(VCard &card, ABGroup &group)
{
    const QString name = group.valueForProperty(kABGroupNameProperty).toString();
    card.appendRaw(QStringLiteral("KIND"), QStringLiteral("group"));
    card.appendRaw(QStringLiteral("X-ADDRESSBOOKSERVER-KIND"), QStringLiteral("group"));
    card.appendRaw(QStringLiteral("N"), VCard::escapeText(name) + QStringLiteral(";;;;"));
    card.appendText(QStringLiteral("FN"), name);
    for (const QString &member : group.memberIds())
        card.appendText(QStringLiteral("MEMBER"), kUrnPrefix + member);
}

} // namespace

// Builds a group or person from KIND and UID, reads only the summary lines, and takes REV as the
// modification date, falling back to fileTime when REV is absent or unreadable.
VCardSummary ABVCardMapping::summarize(const VCard &card, const QString &fallbackUniqueId, const QDateTime &fileTime)
{
    const std::shared_ptr<ABRecord> record = blankRecord(isGroupCard(card), uniqueIdOfCard(card, fallbackUniqueId));
    // Only the lines the summary holds are read: a person that is read whole is read from its file then.
    readCardLines(card, *record, nullptr, Lines::Summary);
    VCardSummary summary = summaryOfRecord(*record);
    const VCardProperty *revision = card.property(QStringLiteral("REV"));
    summary.modificationDate = revision ? dateFromRevision(revision->value) : QDateTime();
    if (!summary.modificationDate.isValid())
        summary.modificationDate = fileTime;
    return summary;
}

// The modification date taken here is replaced by summarize with REV or the file time.
VCardSummary ABVCardMapping::summaryOfRecord(ABRecord &record)
{
    VCardSummary summary;
    summary.uniqueId = record.uniqueId();
    summary.isGroup = record.isGroup();
    summary.modificationDate = record.valueForProperty(kABModificationDateProperty).toDateTime();
    summary.firstName = record.valueForProperty(kABFirstNameProperty).toString();
    summary.lastName = record.valueForProperty(kABLastNameProperty).toString();
    summary.organization = record.valueForProperty(kABOrganizationProperty).toString();
    summary.groupName = record.valueForProperty(kABGroupNameProperty).toString();
    summary.emails = record.searchTexts(kABEmailProperty, QString());
    return summary;
}

// Groups and persons are distinct record types; finishRecord and mappedCard tell them apart by
// dynamic_cast.
std::shared_ptr<ABRecord> ABVCardMapping::blankRecord(bool isGroup, const QString &uniqueId)
{
    if (isGroup)
        return ABGroup::groupWithUniqueId(uniqueId);
    return ABPerson::personWithUniqueId(uniqueId);
}

void ABVCardMapping::readCard(const VCard &card, ABRecord &record)
{
    readCardLines(card, record, nullptr, Lines::All);
}

// One key per line, in card order: an entry gives its identifier after kEntryKeyMark, a further
// ALTID form gives its name after '~', and any other line gives its name.
QStringList ABVCardMapping::readCardKeys(const VCard &card, ABRecord &record)
{
    QStringList keys;
    keys.reserve(card.properties().size());
    readCardLines(card, record, &keys, Lines::All);
    return keys;
}

void ABVCardMapping::readCardLines(const VCard &card, ABRecord &record, QStringList *keys, Lines lines)
{
    CardReader reader{record};
    reader.isSummaryOnly = lines == Lines::Summary;
    for (const VCardProperty &line : card.properties()) {
        // Labels are gathered first because an X-ABLABEL may come after the line of its group.
        if (line.name == QLatin1String("X-ABLABEL") && !line.group.isEmpty() && !reader.isSummaryOnly)
            reader.foreignLabels.insert(line.group, VCard::unescapeText(line.value));
    }
    QList<VCardProperty> foreign;
    QSet<QString> alternatives;
    for (const VCardProperty &line : card.properties()) {
        if (reader.isSummaryOnly && !isSummaryLine(line))
            continue;
        // Cleared so a line that adds no entry is keyed by its name rather than the previous
        // entry's identifier.
        reader.entryIdentifier.clear();
        if (isAnotherAlternative(line, alternatives)) {
            // Another form of a value read already (a name in another language): the card's own.
            foreign.append(line);
            if (keys)
                keys->append(kAlternativeKeyMark + line.name);
            continue;
        }
        // Readers are tried in this order; a line none of them takes is kept whole.
        if (!readIdentityLine(reader, line) && !readPlainLine(reader, line) && !readMultiValueLine(reader, line))
            foreign.append(line);
        if (keys)
            keys->append(reader.entryIdentifier.isEmpty() ? keyOfLineName(line.name)
                                                          : kEntryKeyMark + reader.entryIdentifier);
    }
    finishRecord(reader, foreign);
}

// Lines run PRODID, UID, mapped lines, foreign lines, then REV when the record has a valid
// modification date.
VCard ABVCardMapping::cardForRecord(ABRecord &record, const QStringList &groupNames, const QStringList &allGroupNames)
{
    VCard card;
    card.appendRaw(QStringLiteral("PRODID"), QStringLiteral("-//Harrowmere//Address Book//EN"));
    card.appendText(QStringLiteral("UID"), record.uniqueId());
    card.properties() += mappedCard(record, groupNames, allGroupNames).properties();
    // Foreign lines come back as they were read, after the mapped ones.
    for (const VCardProperty &line : record.foreignLines())
        card.properties().append(line);
    const QDateTime modified = record.valueForProperty(kABModificationDateProperty).toDateTime();
    if (modified.isValid())
        card.appendRaw(QStringLiteral("REV"), revisionText(modified));
    return card;
}

VCard ABVCardMapping::mappedCard(ABRecord &record, const QStringList &groupNames, const QStringList &allGroupNames)
{
    VCard card;
    // Groups get only group lines: no note, categories or photo are written for them.
    if (auto *group = dynamic_cast<ABGroup *>(&record)) {
        writeGroup(card, *group);
    } else {
        writeNameLines(card, record);
        writeTextEntries(card, record, kABPhoneProperty, "TEL", LabelKind::Phone);
        writeTextEntries(card, record, kABEmailProperty, "EMAIL", LabelKind::Plain);
        writeTextEntries(card, record, kABURLsProperty, "URL", LabelKind::Url);
        writeInstantMessages(card, record);
        writeAddresses(card, record);
        writeOtherDates(card, record);
        writeCategoriesAndPhoto(card, record, groupNames, allGroupNames);
    }
    return card;
}

bool ABVCardMapping::isNeutralType(const QString &type)
{
    // Case-insensitive form of the neutral-type check.
    return isNeutralUpperType(type.toUpper());
}

bool ABVCardMapping::isKnownLabelType(const QString &type)
{
    // True when any row of any label table lists the type, compared in upper case.
    const QString upper = type.toUpper();
    for (const LabelKind kind : {LabelKind::Phone, LabelKind::Url, LabelKind::Plain}) {
        for (const LabelType &row : tableOf(kind)) {
            if (row.types.contains(upper))
                return true;
        }
    }
    return upper == QLatin1String("FAX");
}

// Written for every card saved: the usual four-digit years are put together directly, which reads
// the same as the formatted text at a fraction of its cost; other dates go through the formatter.
QString ABVCardMapping::revisionText(const QDateTime &date)
{
    // Years 1 to 9999 are formatted directly; for example, 2024-03-05 07:08:09 UTC gives
    // "2024-03-05T07:08:09Z".
    const QDateTime utc = date.toUTC();
    const QDate day = utc.date();
    if (!utc.isValid() || day.year() < 1 || day.year() > 9999)
        return utc.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    const QTime time = utc.time();
    char text[32];
    // The text is twenty characters for these years, well within the buffer.
    const int length = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", day.year(), day.month(),
                                     day.day(), time.hour(), time.minute(), time.second());
    return QString::fromLatin1(text, length);
}

QDateTime ABVCardMapping::dateFromRevision(const QString &text)
{
    const QString trimmed = text.trimmed();
    // ISO text is tried first; texts it rejects are tried against the compact and date-only
    // patterns in order.
    QDateTime date = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!date.isValid()) {
        for (const char *pattern : {"yyyyMMdd'T'HHmmss'Z'", "yyyyMMdd'T'HHmmss", "yyyy-MM-dd", "yyyyMMdd"}) {
            date = QDateTime::fromString(trimmed, QLatin1String(pattern));
            if (date.isValid()) {
                // A trailing Z or a date-only text is read as UTC. A compact date-time without Z,
                // such as "20240305T070809", stays local time before the conversion below.
                if (trimmed.endsWith(QLatin1Char('Z')) || trimmed.size() <= 10)
                    date.setTimeSpec(Qt::UTC);
                break;
            }
        }
    }
    // Always returned in UTC, or as an invalid date when no form matched, so summarize then uses
    // the file time.
    return date.isValid() ? date.toUTC() : QDateTime();
}

} // namespace platform
