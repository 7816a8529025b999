// An Outlook contact's vCard text (with the reader's "MIDDLENAME:" and "CATEGORIES:" lines) turned
// into the contacts record dictionary. The parser is line based and keyed on the exact prefixes
// Outlook writes; it is no general vCard parser.

#include "datasources/contacts/HMContactData.h"
#include "datasources/contacts/HMContactDataKeys.h"

#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSMutableDictionary+HMExtras.h"
#include "outlook/HMOutlookCategoryHelper.h"

#include <QDate>
#include <QTimeZone>

#include <algorithm>

using hmcontacts::kNumberedPhones;
using hmcontacts::numberedPhoneKeys;

namespace {

// A card split into more lines than this yields an empty record, though the note and the photo
// bookkeeping were already done by then.
constexpr qsizetype kMaxLines = 100000;

// The text after the line's first ":"; a null text when the line has none.
QString valueOf(const QString &line)
{
    const qsizetype colon = line.indexOf(u':');
    return colon < 0 ? QString() : line.mid(colon + 1);
}

// The value of the first line beginning with the prefix; empty when there is none.
QString firstValue(const QStringList &lines, QStringView prefix)
{
    // Matching is case sensitive and at the line start only; the first matching line decides even
    // when its value is empty and a later one's is not.
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return valueOf(line);
    }
    return QString();
}

// The first ";"-separated field of a vCard value, its escapes ("\\", "\;", "\,") undone: a company
// name holding ";" travels as "\;", which splitting at every ";" cut off with a backslash left over.
QString firstVCardField(const QString &value)
{
    QString field;
    // Example: "Acme\; Inc;Sales" gives "Acme; Inc". A backslash as the last character has nothing
    // to escape and is kept; "\n" or "\N" becomes a newline.
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar character = value.at(i);
        if (character == u';')
            break;
        if (character == u'\\' && i + 1 < value.size()) {
            const QChar next = value.at(++i);
            field += next == u'n' || next == u'N' ? QStringLiteral("\n") : QString(next);
            continue;
        }
        field += character;
    }
    return field;
}

QString corrected(const QString &text)
{
    return HMContactData::correctedString(text);
}

// The text after the marker when text follows it; nullopt otherwise.
std::optional<QString> afterMarker(const QString &line, QStringView marker)
{
    const qsizetype at = line.indexOf(marker);
    // A marker that closes the line counts as absent, so callers keep an earlier value instead of
    // storing an empty one; only the marker's first occurrence is looked at.
    if (at < 0 || at + marker.size() >= line.size())
        return std::nullopt;
    return line.mid(at + marker.size());
}

QString noteOf(const QString &text)
{
    // The note is searched in the whole card text before it is split, so a note folded over
    // several lines stays whole.
    static const QString start = QStringLiteral("note;charset=utf-8:");
    const qsizetype at = text.indexOf(start);
    if (at < 0)
        return QString();
    QString note = text.mid(at + start.size());
    // Each cut truncates at the first occurrence of its marker, so the note ends at the earliest
    // marker of any kind; "charset=utf-8;" stops it at any later property carrying that parameter.
    for (const char *cut : {"\nbday:", "adr;charset=utf-8;", "label;charset=utf-8;", "tel;charset=utf-8;", "charset=utf-8;",
                            "end:vcard"}) {
        const qsizetype end = note.indexOf(QLatin1String(cut));
        if (end >= 0)
            note.truncate(end);
    }
    note.replace(QStringLiteral(" \n"), QStringLiteral(" "));
    return corrected(note);
}

void readName(const QStringList &lines, QVariantMap &record)
{
    // Fields are split at every ";" without undoing "\;": "Doe;John;;Dr.;Jr." gives last name Doe,
    // first name John, salutation Dr. and suffix Jr.; field 2 is skipped, the middle name coming
    // from the MIDDLENAME: line. Missing fields read as empty.
    const QStringList fields = firstValue(lines, u"n;").split(u';');
    record.insert(QStringLiteral("NEWLNAME"), corrected(fields.value(0)));
    record.insert(QStringLiteral("NEWFNAME"), corrected(fields.value(1)));
    record.insert(QStringLiteral("SALUTATION"), corrected(fields.value(3)));
    setHMValueAsString(record, corrected(fields.value(4)), QStringLiteral("SUFFIX"));
    setHMValueAsString(record, corrected(firstValue(lines, u"title;")), QStringLiteral("PROFESSION"));
    // Escapes are undone by firstVCardField here; the company is not passed through corrected.
    record.insert(QStringLiteral("COMPANY"), firstVCardField(firstValue(lines, u"org;")));
}

void readPhoneSlots(const QStringList &phoneLines, QVariantMap &record)
{
    // Slot n takes the nth tel; line in card order, whatever its type; lines past kNumberedPhones
    // are not read, and a slot without a line or value keeps label "0" and an empty value.
    for (int slot = 1; slot <= kNumberedPhones; ++slot) {
        const auto &[valueKey, labelKey] = numberedPhoneKeys()[std::size_t(slot - 1)];
        QString value;
        setHMValueAsString(record, QStringLiteral("0"), labelKey);
        if (slot <= phoneLines.size()) {
            const QStringList answer = HMContactData::phoneLabelAndValueFromvCardString(phoneLines.at(slot - 1));
            if (answer.size() == 2 && !answer.at(1).isEmpty()) {
                setHMValueAsString(record, corrected(answer.at(0)), labelKey);
                value = answer.at(1);
            }
        }
        setHMValueAsString(record, corrected(value), valueKey);
    }
}

// The typed phone keys of the Wi-Fi transport: the first marker a line holds decides.
void readTypedPhones(const QStringList &phoneLines, QVariantMap &record)
{
    int work = 0;
    int home = 0;
    for (const QString &line : phoneLines) {
        // "type=work;type=fax:" does not contain "type=work:", so work faxes fall through to the
        // table below; work is tested before home.
        if (line.contains(u"type=work:")) {
            const auto value = afterMarker(line, u"type=work:");
            // The counter moves only when the line has a value, so an empty work line uses up
            // neither work key; a third work number is dropped.
            if (value && work < 2)
                record.insert(work++ == 0 ? QStringLiteral("WORKPHONE") : QStringLiteral("WORKPHONE2"), *value);
        } else if (line.contains(u"type=home:")) {
            const auto value = afterMarker(line, u"type=home:");
            if (value && home < 2)
                record.insert(home++ == 0 ? QStringLiteral("HOMEPHONE") : QStringLiteral("HOMEPHONE2"), *value);
        } else {
            // Unlike work and home, a later line of the same type overwrites the earlier one;
            // custom and other both end in OTHERPHONE. These values are stored without corrected.
            static const std::pair<const char16_t *, const char *> lastWins[] = {
                {u"type=cell:", "CELLPHONE"}, {u"type=work;type=fax:", "WORKFAX"}, {u"type=main:", "COMPANYPHONE"},
                {u"type=custom:", "OTHERPHONE"}, {u"type=other:", "OTHERPHONE"}};
            for (const auto &[marker, key] : lastWins) {
                if (!line.contains(QStringView(marker)))
                    continue;
                if (const auto value = afterMarker(line, QStringView(marker)))
                    record.insert(QLatin1String(key), *value);
                break;
            }
        }
    }
}

void readEmails(const QStringList &lines, QVariantMap &record)
{
    QString work;
    QString home;
    QString other;
    bool hasWork = false, hasHome = false, hasOther = false;
    for (const QString &line : lines) {
        if (!line.startsWith(u"email;"))
            continue;
        // The first line of each type wins; a line naming several types counts under the first of
        // work, home, other, and an email line with none of them is dropped. All three keys are
        // always written.
        if (line.contains(u"type=work")) {
            if (!hasWork)
                work = valueOf(line), hasWork = true;
        } else if (line.contains(u"type=home")) {
            if (!hasHome)
                home = valueOf(line), hasHome = true;
        } else if (line.contains(u"type=other") && !hasOther) {
            other = valueOf(line), hasOther = true;
        }
    }
    record.insert(QStringLiteral("EMAIL"), corrected(work));
    record.insert(QStringLiteral("EMAIL2"), corrected(home));
    record.insert(QStringLiteral("EMAIL3"), corrected(other));
}

// One pass over the "adr;" lines of a type; later lines win field by field.
void readAddressLines(const QStringList &lines, QStringView type, const std::array<const char *, 5> &keys, QVariantMap &record)
{
    // Five empty strings, so a type without lines still writes all five keys, empty.
    QStringList fields(5);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        QString value = valueOf(line);
        // The type is matched anywhere in the line; a line with nothing after its colon is
        // skipped.
        if (!line.startsWith(u"adr;") || !line.contains(type) || value.isEmpty())
            continue;
        // A value with fewer than seven ADR fields is treated as folded: following lines that
        // start with ";" are appended directly, without a separator.
        if (value.split(u';').size() < 7) {
            for (qsizetype next = i + 1; next < lines.size() && lines.at(next).startsWith(u';'); ++next)
                value += lines.at(next);
        }
        value.remove(u'\n');
        const QStringList parts = value.split(u';');
        // ADR fields 2 to 6 are street, locality, region, postal code and country: ";;1 Main
        // St;Town;ST;12345;USA" fills all five keys.
        for (qsizetype field = 2; field < 7 && field < parts.size(); ++field)
            fields[field - 2] = parts.at(field);
    }
    for (int k = 0; k < 5; ++k)
        record.insert(QLatin1String(keys[size_t(k)]), corrected(fields.at(k)));
}

void readPeopleAndDates(const QStringList &lines, QVariantMap &record)
{
    // This prefix is upper case and matched case sensitively, unlike the lower-case prefixes
    // around it.
    record.insert(QStringLiteral("MIDNAME"), corrected(firstValue(lines, u"MIDDLENAME:")));
    record.insert(QStringLiteral("SPOUSE"), corrected(firstValue(lines, u"X-ms-spouse;")));
    // The nickname is written to Outlook on this line, so it is read back from it: without it an edit
    // made in Outlook never left it. A card without the line leaves the key out, and with it whatever
    // the other side holds.
    const auto nickname = std::find_if(lines.cbegin(), lines.cend(),
                                       [](const QString &line) { return line.startsWith(u"nickname;"); });
    if (nickname != lines.cend())
        record.insert(QStringLiteral("NICKNAME"), corrected(valueOf(*nickname)));
    QString children;
    bool hasChildren = false;
    for (const QString &line : lines) {
        if (line.startsWith(u"X-child;")) {
            // Each child is corrected on its own and joined with ", "; chopped(2) drops the
            // trailing separator, so "Ann" and "Bob" give "Ann, Bob". The key is written only when
            // a child line exists.
            children += corrected(valueOf(line)) + QStringLiteral(", ");
            hasChildren = true;
        }
    }
    if (hasChildren)
        record.insert(QStringLiteral("CHILDREN"), corrected(children.chopped(2)));
    const auto readDate = [&lines, &record](QStringView prefix, const char *key) {
        // The value must be exactly yyyy-MM-dd once corrected has stripped a trailing carriage
        // return: "bday:1980-05-17" becomes midnight of that day in the system time zone; a
        // missing or malformed date writes no key.
        const QDate date = QDate::fromString(corrected(firstValue(lines, prefix)), QStringLiteral("yyyy-MM-dd"));
        if (date.isValid())
            record.insert(QLatin1String(key), QDateTime(date, QTime(0, 0), QTimeZone::systemTimeZone()));
    };
    readDate(u"X-ms-anniversary:", "NSDATEANNIVERSARY");
    readDate(u"bday:", "NSDATEBIRTHDAY");
}

void readUserFieldsAndWeb(const QStringList &lines, QVariantMap &record)
{
    QStringList user(8);
    QString webHome, webWork, im;
    for (const QString &line : lines) {
        if (line.startsWith(u"X-custom;")) {
            // Numbers are tried from 1 to 8 and the first marker found decides; a later line for
            // the same number overwrites, unless its marker has nothing after it.
            for (int n = 1; n <= 8; ++n) {
                const QString marker = QStringLiteral("type=%1:").arg(n);
                if (!line.contains(marker))
                    continue;
                if (const auto value = afterMarker(line, marker))
                    user[n - 1] = *value;
                break;
            }
        } else if (line.startsWith(u"url;")) {
            // Home is tried before work, so a url line carrying both markers fills only the home
            // key.
            if (const auto value = afterMarker(line, u"type=home:"))
                webHome = *value;
            else if (const auto work = afterMarker(line, u"type=work:"))
                webWork = *work;
        } else if (line.startsWith(u"X-ms-imaddress;")) {
            // Only an address flagged type=pref is taken; the last such line wins.
            if (const auto value = afterMarker(line, u"type=pref:"))
                im = *value;
        }
    }
    for (int n = 1; n <= 8; ++n)
        record.insert(QStringLiteral("USER%1").arg(n), corrected(user.at(n - 1)));
    record.insert(QStringLiteral("WEBURLH"), corrected(webHome));
    record.insert(QStringLiteral("WEBURLW"), corrected(webWork));
    record.insert(QStringLiteral("IMADDRESS1"), corrected(im));
}

void readCategories(const QStringList &lines, const std::shared_ptr<HMOutlookCategoryHelper> &helper,
                    QVariantMap &record)
{
    QString names;
    for (const QString &line : lines) {
        if (line.startsWith(u"CATEGORIES:")) {
            // 11 is the length of "CATEGORIES:"; only the first such line is used.
            names = line.mid(11);
            break;
        }
    }
    record.insert(QStringLiteral("CATEGORY"), corrected(names));
    // Names are tab separated; with no categories the split still yields one empty string, so the
    // array is never empty.
    const QStringList split = names.split(u'\t');
    record.insert(QStringLiteral("NSARRAYCATEGORIES"), split);
    if (helper)
        HMOutlookCategoryHelper::insertColorsOfCategories(record, split, helper.get());
}

} // namespace

QVariantMap HMContactData::pppDictionaryForOutlookContact(const QString &text)
{
    // Only the first cards are logged: the reader raises m_logCounter before each call.
    if (m_logCounter < 7)
        DDLogInfo(QStringLiteral("pppDictionaryForOutlookContact %1").arg(text));
    QVariantMap record;
    // A card with a photo registers its ids only when the caller has set both the Outlook and the
    // device id for this contact.
    if (text.contains(u"photo;ENCODING=b;type=") && !m_currentContactsOutlookId.isEmpty()
        && !m_currentContactsDeviceId.isEmpty()) {
        GlobalVariables::addOutlookIdToContactIdsWithPhotos(m_currentContactsOutlookId, m_currentContactsDeviceId);
        GlobalVariables::addContactIdToOutlookContactIdsWithPhotosToSendToGoogle(m_currentContactsOutlookId);
    }
    record.insert(QStringLiteral("NOTE"), noteOf(text));
    // Split at "\n" only; a trailing "\r" left on a line is removed where the value passes through
    // corrected.
    const QStringList lines = text.split(u'\n');
    if (lines.size() > kMaxLines)
        return {};
    outlookMappingSteps(text, lines, record);
    return record;
}

void HMContactData::outlookMappingSteps(const QString &, const QStringList &lines, QVariantMap &record)
{
    readName(lines, record);
    QStringList phoneLines;
    for (const QString &line : lines) {
        if (line.startsWith(u"tel;"))
            phoneLines.append(line);
    }
    readPhoneSlots(phoneLines, record);
    // The typed phone keys are filled only for a Wi-Fi sync, after the numbered slots.
    if (GlobalVariables::getIsWiFiSync())
        readTypedPhones(phoneLines, record);
    readEmails(lines, record);
    readAddressLines(lines, u"type=work", {"ADDRESS1", "CITY", "STATE", "ZIP", "COUNTRY"}, record);
    readAddressLines(lines, u"type=home", {"HOMEADDR1", "HOMECITY", "HOMESTATE", "HOMEZIP", "HOMECNTRY"}, record);
    readPeopleAndDates(lines, record);
    readUserFieldsAndWeb(lines, record);
    // OFFICE takes the whole org value, escapes undone by corrected, and falls back to the office
    // line only when no org line exists at all: "Acme;Sales" gives COMPANY "Acme" and OFFICE
    // "Acme;Sales".
    QString office = firstValue(lines, u"org;");
    bool hasOrg = false;
    for (const QString &line : lines)
        hasOrg = hasOrg || line.startsWith(u"org;");
    record.insert(QStringLiteral("OFFICE"), corrected(hasOrg ? office : firstValue(lines, u"office;")));
    record.insert(QStringLiteral("DEPARTMENT"), QString());
    readCategories(lines, categoryHelper(), record);
}

QString HMContactData::correctedString(const QVariant &value)
{
    // Anything not holding a QString, an invalid variant included, yields empty text.
    if (value.typeId() != QMetaType::QString)
        return QString(QLatin1String(""));
    QString text = value.toString();
    // The trailing literal backslash-n goes before the carriage return, then escapes are undone:
    // "Main St\;Suite 2\r" becomes "Main St;Suite 2", and an inner "\n" becomes a CR LF pair.
    if (text.endsWith(QStringLiteral("\\n")))
        text.chop(2);
    if (text.endsWith(u'\r'))
        text.chop(1);
    text.replace(QStringLiteral("\\;"), QStringLiteral(";"));
    text.replace(QStringLiteral("\\,"), QStringLiteral(","));
    text.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    text.replace(QStringLiteral("\\n"), QStringLiteral("\r\n"));
    return text.isNull() ? QString(QLatin1String("")) : text;
}

QStringList HMContactData::phoneLabelAndValueFromvCardString(const QString &line)
{
    // Example: "tel;type=work;type=fax:555" gives type text "work;type=fax" and the answer {"4",
    // "555"}; "tel;type=cell:+1 555" gives {"2", "+1 555"}.
    const qsizetype type = line.indexOf(QStringLiteral("type="));
    const qsizetype colon = line.indexOf(u':');
    // Without a type or a colon the label is "0"; an empty value always yields a one-item list,
    // which readPhoneSlots treats as no number.
    if (type < 0 || colon < 0) {
        const QString value = colon < 0 ? QString() : line.mid(colon + 1);
        return value.isEmpty() ? QStringList{QStringLiteral("0")} : QStringList{QStringLiteral("0"), value};
    }
    const QString value = line.mid(colon + 1);
    if (value.isEmpty())
        return {QStringLiteral("0")};
    // A "type=" lying after the colon, inside the value, gives empty type text and so code 0, as
    // does any type missing from the table.
    const QString typeText = colon > type + 5 ? line.mid(type + 5, colon - type - 5) : QString();
    static const QHash<QString, int> codes{{QStringLiteral("home"), 1},          {QStringLiteral("work"), 3},
                                           {QStringLiteral("cell"), 2},          {QStringLiteral("main"), 10},
                                           {QStringLiteral("work;type=fax"), 4}, {QStringLiteral("home;type=fax"), 5},
                                           {QStringLiteral("pager"), 6},         {QStringLiteral("assisstant"), 19},
                                           {QStringLiteral("custom"), 7},        {QStringLiteral("other"), 7}};
    return {QString::number(codes.value(typeText, 0)), value};
}

QString HMContactData::escapeUnicodeString(const QString &text)
{
    QString escaped = text;
    // Backslashes are doubled before quotes are escaped, so the backslash added for a quote is not
    // doubled again.
    escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    escaped.replace(QStringLiteral("\""), QStringLiteral("\\\""));
    QString result;
    result.reserve(escaped.size());
    for (const QChar unit : std::as_const(escaped)) {
        if (unit.unicode() < 127)
            result.append(unit);
        else
            result.append(QStringLiteral("\\u") + QString::number(unit.unicode(), 16).toUpper().rightJustified(4, u'0'));
    }
    return result;
}

QString HMContactData::getValueValueForOutlookLabel(const QString &label, const QStringList &lines)
{
    static const QHash<QString, QString> types{
        {QStringLiteral("Work"), QStringLiteral("work")},   {QStringLiteral("Work2"), QStringLiteral("work")},
        {QStringLiteral("Home"), QStringLiteral("home")},   {QStringLiteral("Home2"), QStringLiteral("home")},
        {QStringLiteral("Pager"), QStringLiteral("pager")}, {QStringLiteral("Mobile"), QStringLiteral("cell")},
        {QStringLiteral("Main"), QStringLiteral("primary")}, {QStringLiteral("WorkFax"), QStringLiteral("work;type=fax")},
        {QStringLiteral("HomeFax"), QStringLiteral("home;type=fax")}};
    if (!types.contains(label))
        return QString(QLatin1String(""));
    // A label ending in 2 asks for the second line of its type: Work2 over "type=work:111" and
    // "type=work:222" answers "222".
    const int wanted = label.endsWith(u'2') ? 2 : 1;
    int found = 0;
    for (const QString &line : lines) {
        const qsizetype type = line.indexOf(QStringLiteral("type="));
        const qsizetype colon = line.indexOf(u':');
        // The text between "type=" and the first colon must match exactly, so a work fax line
        // never counts for Work; lines whose colon comes before that text ends are skipped.
        if (type < 0 || colon < type + 5 || line.mid(type + 5, colon - type - 5) != types.value(label))
            continue;
        if (++found == wanted)
            return line.mid(colon + 1);
    }
    return QString(QLatin1String(""));
}
