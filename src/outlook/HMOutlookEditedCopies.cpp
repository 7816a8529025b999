/*
 * Turns a record from the other side and an item from Outlook's properties listing into the same
 * ordered list of normalised texts for each conduit, so that isEditedCopy can compare them
 * position by position. Texts are trimmed and case-folded, and notes are cut to their first line.
 * Event times are reduced to the UTC minute and task dates to the local day. Memos give an empty
 * list, and isEditedCopy returns false for any empty list.
 */
#include "outlook/HMOutlookEditedCopies.h"

#include "outlook/HMOutlookSQLiteHelper.h"
#include "platform/applescript/NSAppleEventDescriptor.h"

#include <QDateTime>

#include <algorithm>

namespace outlookeditedcopies {

namespace {

QString comparableText(const QString &text)
{
    // Case folding makes "Smith " and "SMITH" compare equal, and an empty or whitespace-only text
    // becomes the empty string.
    return text.trimmed().toCaseFolded();
}

QString firstLineOf(const QString &text)
{
    const QString trimmed = text.trimmed();
    // The search runs on the trimmed text, so leading blank lines are skipped and the first line
    // that holds something is taken.
    const auto end = std::find_if(trimmed.cbegin(), trimmed.cend(), [](QChar c) { return c == u'\r' || c == u'\n'; });
    // end - cbegin is the index of the first line break, or the whole length when there is none.
    return comparableText(trimmed.left(end - trimmed.cbegin()));
}

// An instant to the minute, in universal time; empty when there is none.
QString instantText(const QDateTime &date)
{
    // Minute precision means a start at 09:30:12 and one at 09:30:45 give the same text, so lost
    // seconds on either side do not count as a difference.
    return date.isValid() ? date.toUTC().toString(QStringLiteral("yyyyMMddHHmm")) : QString();
}

// The local day of a date; empty when there is none.
QString dayText(const QDateTime &date)
{
    // Two times that fall on the same local calendar day give the same text, whatever hour each
    // one holds.
    return date.isValid() ? date.toLocalTime().date().toString(Qt::ISODate) : QString();
}

QDateTime recordDate(const QVariantMap &record, const char *key)
{
    const QVariant value = record.value(QLatin1String(key));
    // Only a value actually held as a QDateTime counts; a string or any other type gives an
    // invalid date and so an empty field.
    return value.typeId() == QMetaType::QDateTime ? value.toDateTime() : QDateTime();
}

QString itemText(const platform::NSAppleEventDescriptor &item, const char (&keyword)[5])
{
    return item.descriptorForKeyword(platform::fourCharCode(keyword)).stringValue();
}

QDateTime itemDate(const platform::NSAppleEventDescriptor &item, const char (&keyword)[5])
{
    const platform::NSAppleEventDescriptor value = item.descriptorForKeyword(platform::fourCharCode(keyword));
    // A missing descriptor, or one that is not a date, gives an invalid date and so an empty
    // field.
    return HMOutlookSQLiteHelper::dateFromEventDescriptor(value).value_or(QDateTime());
}

} // namespace

QStringList fieldsOfRecord(Conduit conduit, const QVariantMap &record)
{
    const auto text = [&record](const char *key) { return record.value(QLatin1String(key)).toString(); };
    // Each conduit's order here must match fieldsOfListedItem's, because isEditedCopy pairs the
    // fields by index.
    switch (conduit) {
    case Conduit::Contacts:
        return {comparableText(text("NEWFNAME")), comparableText(text("NEWLNAME")), comparableText(text("COMPANY")),
                firstLineOf(text("NOTE"))};
    case Conduit::Calendar:
        return {comparableText(text("SUBJECT")), instantText(recordDate(record, "NSDATESTARTDATE")),
                instantText(recordDate(record, "NSDATEENDDATE"))};
    case Conduit::Tasks:
        return {comparableText(text("SUBJECT")), firstLineOf(text("NOTE")),
                dayText(recordDate(record, "NSDATESTARTDATE")), dayText(recordDate(record, "DUEDATE"))};
    case Conduit::Memos:
        break;
    }
    return {};
}

QStringList fieldsOfListedItem(Conduit conduit, const platform::NSAppleEventDescriptor &item)
{
    switch (conduit) {
    case Conduit::Contacts:
        return {comparableText(itemText(item, "pFrN")), comparableText(itemText(item, "pLsN")),
                comparableText(itemText(item, "Cmpy")), firstLineOf(itemText(item, "PlTN"))};
    case Conduit::Calendar:
        return {comparableText(itemText(item, "subj")), instantText(itemDate(item, "offs")),
                instantText(itemDate(item, "endT"))};
    case Conduit::Tasks:
        return {comparableText(itemText(item, "pnam")), firstLineOf(itemText(item, "PlTC")),
                dayText(itemDate(item, "tStr")), dayText(itemDate(item, "tDue"))};
    case Conduit::Memos:
        break;
    }
    return {};
}

bool isEditedCopy(const QStringList &written, const QStringList &item)
{
    // An empty list, as memos give, never matches, and neither do lists of different lengths.
    if (written.isEmpty() || written.size() != item.size())
        return false;
    int differing = 0;
    bool sharesSomething = false;
    // Example: written {a,b,c,d} and item {a,x,c,d} differ once and share the non-empty a, so
    // true. Written {"",b,"",""} and item {"",x,"",""} differ once but agree only in empty fields,
    // so false. Two differences are always false.
    for (qsizetype index = 0; index < written.size(); ++index) {
        if (written.at(index) != item.at(index))
            ++differing;
        else
            sharesSomething = sharesSomething || !written.at(index).isEmpty();
    }
    return differing == 1 && sharesSomething;
}

} // namespace outlookeditedcopies
