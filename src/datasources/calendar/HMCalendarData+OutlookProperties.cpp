// The texts the Outlook write side splices into its scripts: an event's properties record, the
// recurrence record of a rule, the category fragments of a record, and the note Outlook holds.

#include "datasources/calendar/HMCalendarData.h"
#include "datasources/calendar/HMCalendarDataOutlookWrites.h"

#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSDictionary+HMExtras.h"
#include "outlook/HMOutlookCategoryHelper.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "outlook/HMOutlookSQLiteHelper.h"
#include "platform/applescript/NSAppleScript.h"
#include "sync/HMProfile.h"

#include <QTimeZone>

using calendaroutlook::isDate;

namespace {

// The text behind the first part that begins with the prefix and is longer than it.
std::optional<QString> partValue(const QStringList &parts, QLatin1String prefix)
{
    // The first matching part wins, and a part holding only its prefix (such as "INTERVAL=" with
    // nothing after it) counts as absent, so a later part with a value can still answer.
    for (const QString &part : parts) {
        if (part.startsWith(prefix) && part.size() > prefix.size())
            return part.mid(prefix.size());
    }
    return std::nullopt;
}

// The names of a record's categories: NSARRAYCATEGORIES, else CATEGORY split at ",".
QStringList categoryNames(const QVariantMap &record)
{
    // NSARRAYCATEGORIES wins whenever the key is present, even when its list is empty; CATEGORY is
    // then not consulted.
    if (record.contains(QStringLiteral("NSARRAYCATEGORIES")))
        return record.value(QStringLiteral("NSARRAYCATEGORIES")).toStringList();
    const QVariant category = record.value(QStringLiteral("CATEGORY"));
    // CATEGORY must be a string with something besides commas: "," alone gives no names, while
    // "Work,Home" gives two.
    if (category.typeId() == QMetaType::QString && !QString(category.toString()).remove(u',').isEmpty())
        return category.toString().split(u',');
    return {};
}

} // namespace

platform::DateFormatter &HMCalendarData::appleScriptDateFormatter()
{
    // Built once and cached, so the system date pattern read here is the one used for every later
    // date in this object's scripts.
    if (!m_appleScriptDateFormatter) {
        const QString pattern = GlobalVariables::getSystemDateFormat();
        DDLogInfo(QStringLiteral("systemDateFormat %1").arg(pattern));
        m_appleScriptDateFormatter.emplace(pattern, platform::Locale(QStringLiteral("en_US_POSIX")),
                                           platform::TimeZone::systemTimeZone());
    }
    return *m_appleScriptDateFormatter;
}

// The category fragments of the record, creating the categories Outlook lacks. The COLORINDEX road
// is the create and properties texts' (not the import's).
QStringList HMCalendarData::outlookCategoryFragments(const QVariantMap &record, bool withColorFallback)
{
    const QStringList names = categoryNames(record);
    // No names means no fragments, and no category helper is created.
    if (names.isEmpty())
        return {};
    QString indexText;
    const QVariantList indexes = record.value(QStringLiteral("NSARRAYCATEGORYCOLORINDEXES")).toList();
    // Color indexes are used only when there is one for each name; each one is followed by a tab,
    // matching the tab-terminated names string below.
    if (record.contains(QStringLiteral("NSARRAYCATEGORYCOLORINDEXES")) && indexes.size() == names.size()) {
        for (const QVariant &index : indexes)
            indexText += index.toString() + u'\t';
    } else if (withColorFallback) {
        indexText = HMOutlookCategoryHelper::colorValuesFromColorIndex(record);
    }
    // The helper is created on first need and then shared with the reader's category lookups
    // through categoryHelper().
    if (!categoryHelper())
        setCategoryHelper(std::make_shared<HMOutlookCategoryHelper>());
    // Names travel as one tab-separated string with a trailing tab, e.g. "Work\tHome\t".
    return categoryHelper()->arrayOfCommandsForCategoryString(names.join(u'\t') + u'\t', indexText);
}

QString HMCalendarData::propertiesStringFromEventDictionary(const QVariantMap &record, bool updateNote)
{
    QStringList fragments = outlookCategoryFragments(record, true);
    const QString subject = escapedString(stringForKey(QStringLiteral("SUBJECT"), record));
    const QString location = escapedString(stringForKey(QStringLiteral("LOCATION"), record));
    const bool allDay = boolForKey(record, QStringLiteral("TYPENUMBER"));
    QDateTime start = record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime();
    const bool hasDates = record.contains(QStringLiteral("NSDATESTARTDATE")) || record.contains(QStringLiteral("NSDATEENDDATE"));
    // For an all-day event the start moves to midnight before the reminder is computed, so an
    // alarm date's minutes count back from midnight.
    if (allDay && hasDates)
        start = dateUtilities().dateAtMidnightForDate(start);
    const auto [hasReminder, reminderTime] = outlookReminderTexts(record, start);
    const QString note = escapedString(stringForKey(QStringLiteral("NOTE"), record));
    QString text = QStringLiteral("{");
    if (!subject.isEmpty())
        text += QStringLiteral("subject:\"%1\", ").arg(subject);
    text += QStringLiteral("all day flag:\"%1\", ").arg(allDay ? QStringLiteral("true") : QStringLiteral("false"));
    // Reminder fields are written only when the record carries a start or end date; otherwise
    // Outlook's reminder is left as it is.
    if (hasDates)
        text += QStringLiteral("has reminder:\"%1\", reminder time:\"%2\", ").arg(hasReminder, reminderTime);
    if (!location.isEmpty())
        text += QStringLiteral("location:\"%1\", ").arg(location);
    text += QStringLiteral("free busy status:%1, ").arg(escapedString(outlookBusyWord(record, allDay)));
    if (updateNote && !note.isEmpty())
        text += QStringLiteral("plain text content:\"%1\", ").arg(note);
    text += QStringLiteral("is private:%1, ").arg(outlookPrivateText(record));
    // The fragments are spliced into the category list; a trailing ", " left by the last fragment
    // is dropped before the list is closed.
    text += QStringLiteral("category:{") + fragments.join(QString());
    if (text.endsWith(QLatin1String(", ")))
        text.chop(2);
    // Appending "}, " and then chopping two characters leaves just the "}" that closes the
    // category list; the final "}" closes the whole record.
    text += QStringLiteral("}, ");
    text.chop(2);
    return text + u'}';
}

QString HMCalendarData::outlookBusyWord(const QVariantMap &record, bool allDay)
{
    static const char *const words[] = {"free", "tentative", "busy", "out of office"};
    const QVariant value = record.value(QStringLiteral("BUSYSTATUS"));
    const QString text = value.toString();
    // Only a single digit from 0 to 3 picks a word, e.g. "2" gives "busy"; anything else falls
    // back to "Free" for all-day events and "Busy" otherwise.
    if (value.isValid() && text.size() == 1 && text.at(0) >= u'0' && text.at(0) <= u'3')
        return QLatin1String(words[text.at(0).unicode() - u'0']);
    return allDay ? QStringLiteral("Free") : QStringLiteral("Busy");
}

// "true" only for a value whose integer value is 1: a number, or decimal digits as text, the form the
// phone's rows give every flag in (read as a number alone, a private event from the phone lost it).
QString HMCalendarData::outlookPrivateText(const QVariantMap &record)
{
    const QVariant value = record.value(QStringLiteral("PRIVATE"));
    bool isNumber = false;
    qlonglong number = 0;
    // Text is trimmed before parsing, so " 1 " counts as 1, while "1.0" does not parse and gives
    // "false".
    if (value.typeId() == QMetaType::QString) {
        number = value.toString().trimmed().toLongLong(&isNumber);
    } else if (value.isValid() && value.canConvert<qlonglong>()) {
        isNumber = true;
        number = value.toLongLong();
    }
    return isNumber && number == 1 ? QStringLiteral("true") : QStringLiteral("false");
}

// has reminder and reminder time: an alarm date gives the minutes before the start ("%f"); an alarm
// date that is no date gives none, even with a number of minutes.
std::pair<QString, QString> HMCalendarData::outlookReminderTexts(const QVariantMap &record, const QDateTime &start)
{
    // An alarm date takes precedence over NSNUMBERALARMTIME whenever the key is present.
    if (record.contains(QStringLiteral("NSDATEALARMDATE"))) {
        const QVariant alarm = record.value(QStringLiteral("NSDATEALARMDATE"));
        if (!isDate(alarm))
            return {QStringLiteral("false"), QString()};
        // Minutes from the alarm to the start: an alarm at 09:45 for a 10:00 start is 900 seconds,
        // written as "15.000000".
        return {QStringLiteral("true"), QString::asprintf("%f", double(alarm.toDateTime().secsTo(start)) / 60.0)};
    }
    if (record.contains(QStringLiteral("NSNUMBERALARMTIME")))
        return {QStringLiteral("true"), record.value(QStringLiteral("NSNUMBERALARMTIME")).toString()};
    return {QStringLiteral("false"), QString()};
}

// ---- The recurrence record ----------------------------------------------------------------------

// A COUNT ends the series after that many occurrences for every method: written without its end, a
// counted series became endless in Outlook.
QString HMCalendarData::outlookRecurrenceEnd(const QStringList &parts)
{
    // UNTIL is checked before COUNT, so a rule carrying both ends at its date.
    if (const auto until = partValue(parts, QLatin1String("UNTIL="))) {
        // The Z says UTC: read as a local time, the end moved by the zone's offset and east of UTC left
        // the last day's occurrence out.
        const platform::DateFormatter reader(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"), platform::Locale(QStringLiteral("en_US_POSIX")),
                                             platform::TimeZone::gmt());
        const auto date = reader.parse(*until);
        return QStringLiteral("end date:{data:date \"%1\", end type:end date type}}")
            .arg(date && date->isValid() ? appleScriptDateFormatter().format(*date) : QStringLiteral("(null)"));
    }
    // COUNT=10 gives "end date:{data:10, end type:end numbered type}}"; the doubled brace closes
    // both the end record and the recurrence record that the caller opened.
    if (const auto count = partValue(parts, QLatin1String("COUNT=")))
        return QStringLiteral("end date:{data:%1, end type:end numbered type}}").arg(*count);
    return QStringLiteral("end date:{end type:no end type}}");
}

QString HMCalendarData::outlookRecurrenceKind(QString type, const QStringList &parts, const QDateTime &start, qint64 &dayOfMonth)
{
    // The character right after "BYDAY=" in the last BYDAY part longer than seven characters, e.g.
    // "BYDAY=2TU" gives "2"; a leading "-" as in "BYDAY=-1SU" becomes "5", Outlook's last.
    const auto ordinal = [&parts](bool zeroIsOne) {
        QString value = QStringLiteral("1");
        for (const QString &part : parts) {
            if (part.startsWith(QLatin1String("BYDAY=")) && part.size() > 7)
                value = part.mid(6, 1);
        }
        // A zero ordinal is raised to 1 only for yearly rules; monthly rules keep it.
        if (value == u"-" || (zeroIsOne && value == u"0"))
            value = value == u"-" ? QStringLiteral("5") : QStringLiteral("1");
        return value;
    };
    const bool hasByDay = partValue(parts, QLatin1String("BYDAY=")).has_value();
    const QDateTime local = start.toLocalTime();
    if (type == u"monthly") {
        // A day of month set by BYMONTHDAY or by the Google-direct start makes the series absolute
        // monthly.
        if (dayOfMonth != 0)
            return QStringLiteral("recurrence type:absolute monthly, ");
        return QStringLiteral("ordinal:%1, recurrence type:relative monthly, ").arg(ordinal(false));
    }
    if (type == u"yearly") {
        // The month comes from the start in local time, or 1 when there is no valid start.
        QString text = QStringLiteral("month number:%1, ").arg(start.isValid() ? local.date().month() : 1);
        // dayOfMonth is an out-parameter: a yearly rule without one takes the start's local day,
        // which the caller then writes as "day of month".
        if (dayOfMonth == 0 && start.isValid())
            dayOfMonth = local.date().day();
        if (!hasByDay)
            return text + QStringLiteral("recurrence type:absolute yearly, ");
        return text + QStringLiteral("ordinal:%1, recurrence type:relative yearly, ").arg(ordinal(true));
    }
    // Other frequencies pass through lowercased, e.g. "DAILY" gives "recurrence type:daily".
    return QStringLiteral("recurrence type:%1, ").arg(type);
}

QString HMCalendarData::outlookRecurrencePropertiesStringFromRRule(const QString &given, const QDateTime &start)
{
    // For Google direct an extra ";" adds an empty part after the split, which partValue skips.
    QString rule = GlobalVariables::getIsGoogleDirect() ? given + u';' : given;
    if (rule.startsWith(QLatin1String("RRULE:")))
        rule.remove(0, 6);
    QStringList parts = rule.split(u';');
    QString interval = partValue(parts, QLatin1String("INTERVAL=")).value_or(QString());
    // A missing or zero INTERVAL becomes 1.
    if (interval.isEmpty() || interval == u"0")
        interval = QStringLiteral("1");
    QString text = QStringLiteral("recurrence:{occurrence interval:%1, start date:date \"%2\", ")
                       .arg(interval, outlookDateText(start));
    const QString type = partValue(parts, QLatin1String("FREQ=")).value_or(QString()).toLower();
    // A weekly rule without BYDAY repeats on the start's weekday, taken from the UTC date and
    // looked up in a table that begins with Sunday.
    if (type == u"weekly" && !partValue(parts, QLatin1String("BYDAY=")) && start.isValid()) {
        const QDate day = start.toUTC().date();
        static const char *const codes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
        parts.append(QStringLiteral("BYDAY=%1").arg(QLatin1String(codes[dayOfTheWeekFromYear(day.year(), day.month(), day.day())])));
    }
    // Each weekday flag tests whether its code appears anywhere in the BYDAY value: "MO,WE" sets
    // monday and wednesday true and the rest false.
    if (const auto days = partValue(parts, QLatin1String("BYDAY="))) {
        QStringList flags;
        for (const auto &[name, code] : {std::pair{"monday", "MO"}, {"tuesday", "TU"}, {"wednesday", "WE"}, {"thursday", "TH"},
                                         {"friday", "FR"}, {"saturday", "SA"}, {"sunday", "SU"}})
            flags.append(QStringLiteral("%1:%2").arg(QLatin1String(name), days->contains(QLatin1String(code)) ? QStringLiteral("true")
                                                                                                              : QStringLiteral("false")));
        text += QStringLiteral("days of week:{%1}, ").arg(flags.join(QStringLiteral(", ")));
    }
    // A missing BYMONTHDAY parses from empty text as 0, meaning "none".
    qint64 dayOfMonth = partValue(parts, QLatin1String("BYMONTHDAY=")).value_or(QString()).toLongLong();
    // For Google direct without BYDAY, the start's local day replaces any BYMONTHDAY.
    if (GlobalVariables::getIsGoogleDirect() && !partValue(parts, QLatin1String("BYDAY=")) && start.isValid())
        dayOfMonth = start.toLocalTime().date().day();
    // This call may fill dayOfMonth for yearly rules, so the "day of month" line has to be written
    // after it.
    text += outlookRecurrenceKind(type, parts, start, dayOfMonth);
    if (dayOfMonth != 0)
        text += QStringLiteral("day of month:%1, ").arg(dayOfMonth);
    // The end text supplies the braces that close the recurrence record opened above.
    return text + outlookRecurrenceEnd(parts);
}
