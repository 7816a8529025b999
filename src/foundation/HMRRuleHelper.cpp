/*
 * Converts recurrence between RRULE text, the calendar store's rule objects (EventKit, or
 * CalendarStore if EventKit is absent) and a record's dictionary of repeat fields. It also turns
 * that dictionary into localized display text. Reading a rule fills a RuleReading, which
 * recordRepeatOfRule maps onto the record fields. Writing a rule goes through readDictionary into
 * a DictionaryReading, then into a rule object whose description yields the text. Weekdays run
 * from 1 (Sunday) to 7 (Saturday), and day d is bit 1 << (d - 1) of a day mask. whichSDK probes
 * the store again on every call.
 */
#include "foundation/HMRRuleHelper.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMRRuleParts.h"
#include "foundation/HMStringFormatters.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/eventkit/CalendarStoreClasses.h"
#include "platform/eventkit/RecurrenceRuleParts.h"
#include "platform/foundation/Calendar.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Values.h"

#include <QStringList>

#include <limits>
#include <utility>

using platform::CalNthWeekDay;
using platform::CalRecurrenceEnd;
using platform::CalRecurrenceRule;
using platform::CalWeekdayEntry;
using platform::EKRecurrenceDayOfWeek;
using platform::EKRecurrenceEnd;
using platform::EKRecurrenceFrequency;
using platform::EKRecurrenceRule;

namespace {

// Logged by both getDictionaryFromRRule and rRuleFromDictionary when whichSDK finds no store.
const QString kNoStoreMessage = QStringLiteral("No Calendar SDK Found, not handling recurring rrule.");

// The parts of a series' start that the conversions use, in the user's calendar with weeks that begin on
// Sunday; all 0 when the start is not a date.
struct StartParts final
{
    int day = 0;
    int month = 0;
    int weekday = 0;        // 1 Sunday to 7 Saturday
    int weekOfMonth = 0;    // the calendar week of the month the day falls in, 1 to 6
    int weekdayOrdinal = 0; // which such weekday of the month it is, 1 to 5
};

StartParts startPartsOf(const QDateTime &start)
{
    // A part the components lack becomes 0, and bitOfWeekday(0) is 0, so a record built from an
    // invalid start gets an empty day mask.
    const platform::DateComponents components = platform::Calendar().components(start);
    StartParts parts;
    parts.day = components.day.value_or(0);
    parts.month = components.month.value_or(0);
    parts.weekday = components.weekday.value_or(0);
    parts.weekOfMonth = components.weekOfMonth.value_or(0);
    parts.weekdayOrdinal = components.weekdayOrdinal.value_or(0);
    return parts;
}

qint64 integerForKey(const QVariantMap &dictionary, const char *key)
{
    return platform::integerValue(dictionary.value(QLatin1String(key)));
}

QDateTime dateForKey(const QVariantMap &dictionary, const char *key)
{
    // A missing key or any non-date value gives an invalid QDateTime, which callers test with
    // isValid.
    const QVariant value = dictionary.value(QLatin1String(key));
    return platform::isDate(value) ? value.toDateTime() : QDateTime();
}

bool isWeekday(qint64 day)
{
    return day >= 1 && day <= 7;
}

qint64 bitOfWeekday(qint64 day)
{
    // Sunday (1) gives 1 and Saturday (7) gives 64. Out-of-range days give 0, so they add nothing
    // to a mask.
    return isWeekday(day) ? qint64(1) << (day - 1) : 0;
}

QList<int> weekdaysOfMask(qint64 dayMask)
{
    QList<int> days;
    // Zero and negative masks name no day.
    if (dayMask <= 0)
        return days;
    // Days come out in ascending order, Sunday first, and bits above the seventh are ignored. For
    // example, 20 (4 + 16) gives [3, 5], Tuesday and Thursday. Callers that need the highest day
    // take the last entry.
    for (int day = 1; day <= 7; ++day) {
        if (dayMask & bitOfWeekday(day))
            days.append(day);
    }
    return days;
}

// "DAYOCCUR" as a rule's week number: 5 or more is the last week, as is anything below -5.
int weekNumberOf(qint64 dayOccurrence)
{
    // For example, 5 gives -1, -6 gives -1, 3 stays 3, -2 stays -2, and 0 stays 0.
    if (dayOccurrence >= 5 || dayOccurrence < -5)
        return -1;
    return int(dayOccurrence);
}

QList<int> listOfOne(qint64 value, qint64 lowest, qint64 highest)
{
    // 0 means no value, so DAYOFMONTH 0 gives an empty list. (-1, -31, 31) gives [-1].
    if (value == 0 || value < lowest || value > highest)
        return {};
    return {int(value)};
}

// The recurrence keys of a rule, whichever store it came from.
struct RuleReading final
{
    int frequency = -1; // 0 daily, 1 weekly, 2 monthly, 3 yearly, anything else no known frequency
    // Every store rule read here sets this field, so the default applies only to an unfilled
    // reading.
    int interval = 1;
    QList<HMRRuleParts::Weekday> weekdays;
    QList<int> daysOfTheMonth;
    QList<int> monthsOfTheYear;
    // 0 means the series has no count.
    qint64 occurrences = 0;
    QDateTime repeatEnd;
};

// The fields of a record's repeat pattern beside its kind of repeat, which writing and reading share.
struct RepeatPattern
{
    qint64 interval = 0;
    qint64 dayMask = 0;
    qint64 dayOccurrence = 0;
    qint64 dayOfMonth = 0;
    qint64 month = 0;
};

// The record's key of each pattern field.
constexpr std::pair<const char *, qint64 RepeatPattern::*> kRepeatPatternKeys[] = {
    {"INTERVAL", &RepeatPattern::interval},     {"DAYMASK", &RepeatPattern::dayMask},
    {"DAYOCCUR", &RepeatPattern::dayOccurrence}, {"DAYOFMONTH", &RepeatPattern::dayOfMonth},
    {"MONTH", &RepeatPattern::month}};

// A record's repeat fields as it stores them.
struct RecordRepeat final : RepeatPattern
{
    // 1 daily, 2 weekly, 3 monthly, 4 yearly, and 0 (or anything else) no repeat, as
    // recurrenceTypeFromHMRepeatType reads it.
    qint64 repeat = 0;
    // Non-zero turns monthly and yearly repeats into repeats on a weekday.
    qint64 dayOption = 0;
};

// The record's "DAYMASK" and "DAYOCCUR" of the weekdays a rule repeats on.
void setDayMaskAndOccurrence(RecordRepeat &fields, const QList<HMRRuleParts::Weekday> &weekdays)
{
    // Without weekdays, DAYMASK and DAYOCCUR keep their zero defaults.
    if (weekdays.isEmpty())
        return;
    if (fields.repeat == 2) {
        // Weekly rules keep every weekday as a bit mask in both record formats: a single weekday code
        // would drop the other days, and readers of weekly records take the value as a mask.
        for (const HMRRuleParts::Weekday &weekday : weekdays)
            fields.dayMask |= bitOfWeekday(weekday.dayOfTheWeek);
        return;
    }
    // A rule on the nth weekday keeps its first weekday, as a mask like every other rule's.
    const HMRRuleParts::Weekday &first = weekdays.first();
    // For example, the weekdays [Tuesday 2nd, Friday 4th] give DAYMASK 4 and DAYOCCUR 2; Friday is
    // dropped.
    fields.dayMask = bitOfWeekday(first.dayOfTheWeek);
    // The week number goes in unchanged, so a store's "last week" reaches the record as -1. The
    // display text reads any negative value as last.
    fields.dayOccurrence = first.weekNumber;
}

// What a rule's frequency makes of a record's repeat fields.
RecordRepeat recordRepeatOfRule(const RuleReading &rule, const StartParts &start)
{
    RecordRepeat fields;
    // Every frequency starts from the start's day of the month. Only monthly and yearly rules that
    // list days of the month replace it.
    fields.dayOfMonth = start.day;
    fields.interval = rule.interval;
    QList<HMRRuleParts::Weekday> weekdays;
    const bool hasWeekdays = !rule.weekdays.isEmpty();
    switch (rule.frequency) {
    case 0:
        fields.repeat = 1;
        break;
    case 1:
        fields.repeat = 2;
        // A weekly rule without weekdays repeats on the start's weekday. Weekly records ignore the
        // week number, so only the mask bit matters.
        weekdays = hasWeekdays ? rule.weekdays : QList<HMRRuleParts::Weekday>{{start.weekday, start.weekOfMonth}};
        break;
    case 2:
    case 3:
        // Monthly and yearly rules repeat on their weekdays, else on their day of the month.
        fields.repeat = rule.frequency + 1;
        if (rule.frequency == 3)
            fields.month = rule.monthsOfTheYear.isEmpty() ? start.month : rule.monthsOfTheYear.first();
        if (hasWeekdays) {
            // When a rule has both weekdays and days of the month, the weekdays win.
            fields.dayOption = 1;
            weekdays = rule.weekdays;
        } else if (!rule.daysOfTheMonth.isEmpty()) {
            fields.dayOfMonth = rule.daysOfTheMonth.first();
        }
        break;
    default:
        // An unknown frequency leaves REPEAT at 0, which reads back as no recurrence; the interval
        // is reset to 1.
        fields.interval = 1;
        break;
    }
    setDayMaskAndOccurrence(fields, weekdays);
    return fields;
}

void insertRecordRepeat(QVariantMap &dictionary, const RecordRepeat &fields)
{
    // Overwrites these seven keys and leaves every other key of the dictionary as it was.
    dictionary.insert(QStringLiteral("REPEAT"), fields.repeat);
    dictionary.insert(QStringLiteral("REPTDAYOPT"), fields.dayOption);
    for (const auto &[key, field] : kRepeatPatternKeys)
        dictionary.insert(QString::fromLatin1(key), fields.*field);
}

// The repeat fields a type of recurrence gives a series that starts on the given day.
RecordRepeat recordRepeatOf(HMRecurrenceType recurrenceType, const StartParts &start, qint64 interval)
{
    // An invalid start has weekday 0 and so gives no bit.
    const qint64 weekdayBit = bitOfWeekday(start.weekday);
    RecordRepeat fields;
    fields.interval = interval;
    switch (recurrenceType) {
    case HMRecurrenceType::Daily:
        fields.repeat = 1;
        // recurrenceTypeFromHMRepeatType ignores REPTDAYOPT for daily repeats, so this 1 does not
        // change how the record reads back.
        fields.dayOption = 1;
        break;
    case HMRecurrenceType::Weekly:
        fields.repeat = 2;
        fields.dayMask = weekdayBit;
        break;
    case HMRecurrenceType::MonthlyOnWeekday:
    case HMRecurrenceType::YearlyOnWeekday:
        fields.repeat = recurrenceType == HMRecurrenceType::MonthlyOnWeekday ? 3 : 4;
        fields.dayOption = 1;
        fields.dayMask = weekdayBit;
        // The start's weekday ordinal runs from 1 to 5. The display text reads 5 as the last week,
        // and weekNumberOf turns it into -1.
        fields.dayOccurrence = start.weekdayOrdinal;
        break;
    case HMRecurrenceType::MonthlyOnDay:
    case HMRecurrenceType::YearlyOnDate:
        fields.repeat = recurrenceType == HMRecurrenceType::MonthlyOnDay ? 3 : 4;
        fields.dayOfMonth = start.day;
        break;
    case HMRecurrenceType::None:
        // No repeat writes REPEAT 0 and INTERVAL 0, whatever interval was passed in.
        fields.interval = 0;
        break;
    }
    // Only yearly types carry a month, and it is always the start's month.
    if (recurrenceType == HMRecurrenceType::YearlyOnWeekday || recurrenceType == HMRecurrenceType::YearlyOnDate)
        fields.month = start.month;
    return fields;
}

QVariantMap dictionaryFromReading(const RuleReading &rule, const StartParts &start)
{
    QVariantMap dictionary;
    insertRecordRepeat(dictionary, recordRepeatOfRule(rule, start));
    // A negative count is stored as 0, meaning no count.
    dictionary.insert(QStringLiteral("OCCURS"), rule.occurrences < 0 ? qint64(0) : rule.occurrences);
    dictionary.insert(QStringLiteral("DAYTYPE"), qint64(0));
    dictionary.insert(QStringLiteral("REPTENDOPT"), qint64(2));
    // Without an end date the key is left out rather than stored empty.
    if (rule.repeatEnd.isValid())
        dictionary.insert(QStringLiteral("NSDATEREPEATEND"), rule.repeatEnd);
    return dictionary;
}

// The recurrence keys of a dictionary that both rule builders read.
struct DictionaryReading : RepeatPattern
{
    HMRecurrenceType type = HMRecurrenceType::None;
    QDateTime repeatEnd;
    qint64 occurrences = 0;
};

DictionaryReading readDictionary(const QVariantMap &dictionary)
{
    DictionaryReading reading;
    // The type comes from REPEAT together with REPTDAYOPT, for example REPEAT 3 with REPTDAYOPT 1
    // reads as MonthlyOnWeekday.
    reading.type = HMRRuleHelper::recurrenceTypeFromHMRepeatType(integerForKey(dictionary, "REPEAT"),
                                                                 integerForKey(dictionary, "REPTDAYOPT"));
    // Each pattern field is read under its record key through the shared key table, so writing and
    // reading use the same names.
    for (const auto &[key, field] : kRepeatPatternKeys)
        reading.*field = integerForKey(dictionary, key);
    reading.repeatEnd = dateForKey(dictionary, "NSDATEREPEATEND");
    reading.occurrences = integerForKey(dictionary, "OCCURS");
    return reading;
}

bool isIntervalInRange(const DictionaryReading &reading)
{
    // Only the upper bound is checked here; each rule builder handles intervals below 1 in its own
    // way.
    if (reading.interval <= HMRRuleParts::kMaxInterval)
        return true;
    DDLogError(QStringLiteral("Recurrence INTERVAL %1 is larger than %2; no rule is made.")
                   .arg(reading.interval)
                   .arg(HMRRuleParts::kMaxInterval));
    return false;
}

// A series ends on its end date; without one, after its count of occurrences; without either, never.
template <typename End> std::optional<End> endOf(const DictionaryReading &reading)
{
    // An end date wins over a count.
    if (reading.repeatEnd.isValid())
        return End::recurrenceEndWithEndDate(reading.repeatEnd);
    // A count above what int holds is dropped, and the series then has no end.
    if (reading.occurrences > 0 && reading.occurrences <= std::numeric_limits<int>::max())
        return End::recurrenceEndWithOccurrenceCount(int(reading.occurrences));
    return std::nullopt;
}

QString ruleTextFromDescription(const QString &description)
{
    // Keeps everything from the first "FREQ" on: "x FREQ=DAILY;INTERVAL=2" becomes
    // "RRULE:FREQ=DAILY;INTERVAL=2". A description without "FREQ" gives empty text.
    const qsizetype frequencyAt = description.indexOf(QLatin1String("FREQ"));
    if (frequencyAt < 0)
        return QString();
    return QStringLiteral("RRULE:%1").arg(description.mid(frequencyAt));
}

// The rule part "NAME=value" of a rule text, or the empty text.
QString rulePartNamed(const QString &rRule, const QString &name)
{
    // Matches "NAME=" anywhere in the text, and the part runs to the next ';' or to the end. In
    // "FREQ=DAILY;COUNT=4;INTERVAL=2", COUNT gives "COUNT=4".
    const qsizetype at = rRule.indexOf(name + QLatin1Char('='));
    if (at < 0)
        return QString();
    const qsizetype end = rRule.indexOf(QLatin1Char(';'), at);
    return rRule.mid(at, end < 0 ? -1 : end - at);
}

QString weekdayNameText(qint64 day, bool usingAbreviations)
{
    // Indexed by mask bit, 0 Sunday to 6 Saturday, not by weekday number. The English name is
    // passed to localizedWord.
    static const char *const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char *const abbreviations[] = {"Sun", "Mon", "Tue", "Wed", "Thur", "Fri", "Sat"};
    return HMStringFormatters::localizedWord(QLatin1String(usingAbreviations ? abbreviations[day] : names[day]));
}

QString word(const char *englishWord)
{
    return HMStringFormatters::localizedWord(QLatin1String(englishWord));
}

} // namespace

HMCalendarSDK HMRRuleHelper::whichSDK()
{
    // When both stores exist, EventKit is used.
    if (platform::calendarStoreClassExists(QStringLiteral("EKRecurrenceRule")))
        return HMCalendarSDK::EventKit;
    DDLogInfo(QStringLiteral("calCalendarStoreClass calendarStore"));
    if (platform::calendarStoreClassExists(QStringLiteral("CalRecurrenceRule")))
        return HMCalendarSDK::CalendarStore;
    return HMCalendarSDK::None;
}

QVariantMap HMRRuleHelper::getDictionaryFromRRule(const QString &rRule, const QDateTime &startDate)
{
    switch (whichSDK()) {
    case HMCalendarSDK::None:
        DDLogError(kNoStoreMessage);
        return QVariantMap();
    case HMCalendarSDK::CalendarStore: {
        const std::optional<CalRecurrenceRule> rule = getCalRecurrenceRuleFromRRule(rRule, startDate);
        // The CalendarStore path converts even without a valid start; its start parts are then all
        // 0.
        return rule ? getDictionaryFromCalRecurrenceRule(*rule, startDate) : QVariantMap();
    }
    case HMCalendarSDK::EventKit:
        break;
    }
    const std::optional<EKRecurrenceRule> rule = getEKRecurrenceFromRRule(rRule);
    // The EventKit path needs a valid start and otherwise gives an empty map.
    if (!rule || !startDate.isValid())
        return QVariantMap();
    // The rule's own count is passed as the count. When it is 0, getDictionaryFromEKRecurrence
    // reads the end itself, including any end date.
    const int occurrences = rule->recurrenceEnd() ? rule->recurrenceEnd()->occurrenceCount() : 0;
    return getDictionaryFromEKRecurrence(*rule, startDate, occurrences);
}

QString HMRRuleHelper::rRuleFromDictionary(const QVariantMap &dictionary,
                                           const std::optional<EKRecurrenceRule> &existingRule)
{
    switch (whichSDK()) {
    case HMCalendarSDK::None:
        DDLogError(kNoStoreMessage);
        return QString();
    case HMCalendarSDK::EventKit:
        // The existing rule is used only to fill in a monthly weekday repeat whose record names no
        // weekday.
        return rRuleFromEKRecurrenceRule(ekRecurrenceRuleFromDictionary(dictionary, existingRule));
    case HMCalendarSDK::CalendarStore:
        // The CalendarStore text goes through fixRecurrenceRule, which writes daily rules again
        // and adds a weekday to weekly ones.
        return fixRecurrenceRule(rRuleFromCalRecurrenceRule(calRecurrenceRuleFromDictionary(dictionary)), dictionary);
    }
    // Reached only for a store value outside the cases above.
    return QString();
}

QString HMRRuleHelper::rRuleFromDictionary(const QVariantMap &dictionary)
{
    // Converts without an existing rule, so a monthly weekday record without weekdays gets a rule
    // with no days.
    return rRuleFromDictionary(dictionary, std::nullopt);
}

QString HMRRuleHelper::fixRecurrenceRule(const QString &rRule, const QVariantMap &dictionary)
{
    // Empty text, including the text of a rule that could not be built, gives empty text.
    if (rRule.size() < 2)
        return QString();
    if (rRule.contains(QLatin1String("FREQ=DAILY"))) {
        // A daily rule is written again from the record's interval (a number or decimal text); its end
        // part, an UNTIL date or a COUNT, is kept as the rule wrote it.
        const qint64 interval = integerForKey(dictionary, "INTERVAL");
        // A missing or non-positive INTERVAL becomes 1. Any other part, such as BYDAY, is dropped.
        // For example, INTERVAL 3 with "COUNT=5" in the rule gives
        // "RRULE:FREQ=DAILY;INTERVAL=3;COUNT=5".
        QString text = QStringLiteral("RRULE:FREQ=DAILY;INTERVAL=%1").arg(interval < 1 ? 1 : interval);
        // If the rule has both an UNTIL and a COUNT part, only UNTIL is kept.
        QString endPart = rulePartNamed(rRule, QStringLiteral("UNTIL"));
        if (endPart.isEmpty())
            endPart = rulePartNamed(rRule, QStringLiteral("COUNT"));
        if (!endPart.isEmpty())
            text += QLatin1Char(';') + endPart;
        return text;
    }
    if (rRule.contains(QLatin1String("FREQ=WEEKLY"))) {
        // Formats the start's day of the week as a number in the fixed en_US_POSIX locale, so the
        // number does not depend on the user's language. leadingInteger then reads it.
        const platform::DateFormatter weekdayFormatter(QStringLiteral("c"),
                                                       platform::Locale(QStringLiteral("en_US_POSIX")),
                                                       platform::TimeZone::defaultTimeZone());
        const QString weekdayText = weekdayFormatter.format(dateForKey(dictionary, "NSDATESTARTDATE"));
        DDLogInfo(QStringLiteral("The day of the week is: %1").arg(weekdayText));
        // Text that does not start with a number gives 0. 0 is not a weekday, so the rule is
        // returned unchanged.
        const qint64 weekday = HMRRuleParts::leadingInteger(weekdayText).value_or(0);
        // Without a start there is no weekday to add; an empty part would make the text unreadable.
        if (rRule.contains(QLatin1String("BYDAY=")) || !isWeekday(weekday))
            return rRule;
        return rRule + QStringLiteral(";BYDAY=") + platform::RecurrenceRuleParts::weekdayCode(int(weekday));
    }
    // Monthly and yearly rules are written correctly by the store; a yearly series must not lose its rule.
    if (rRule.contains(QLatin1String("FREQ=MONTHLY")) || rRule.contains(QLatin1String("FREQ=YEARLY")))
        return rRule;
    // Text with no frequency this code knows gives empty text.
    return QString();
}

HMRecurrenceType HMRRuleHelper::recurrenceTypeFromHMRepeatType(qint64 repeatType, qint64 dayOption)
{
    // REPTDAYOPT matters only for monthly and yearly repeats.
    switch (repeatType) {
    case 1:
        return HMRecurrenceType::Daily;
    case 2:
        return HMRecurrenceType::Weekly;
    case 3:
        return dayOption != 0 ? HMRecurrenceType::MonthlyOnWeekday : HMRecurrenceType::MonthlyOnDay;
    case 4:
        return dayOption != 0 ? HMRecurrenceType::YearlyOnWeekday : HMRecurrenceType::YearlyOnDate;
    default:
        return HMRecurrenceType::None;
    }
}

QVariantList HMRRuleHelper::appleDaysFromHmDayMask(qint64 dayMask)
{
    QVariantList days;
    const HMCalendarSDK sdk = whichSDK();
    // EventKit gets weekday objects without a week number, CalendarStore gets plain weekday
    // numbers, and with no store the list stays empty.
    for (const int day : weekdaysOfMask(dayMask)) {
        if (sdk == HMCalendarSDK::EventKit)
            days.append(QVariant::fromValue(EKRecurrenceDayOfWeek::dayOfWeek(day)));
        else if (sdk == HMCalendarSDK::CalendarStore)
            days.append(qint64(day));
    }
    return days;
}

int HMRRuleHelper::highestWeekdayOfDayMask(qint64 dayMask)
{
    const QList<int> days = weekdaysOfMask(dayMask);
    // The last entry is the highest because weekdaysOfMask lists days in ascending order: mask 20
    // gives 5, Thursday. An empty mask gives 0.
    return days.isEmpty() ? 0 : days.last();
}

qint64 HMRRuleHelper::hmDayMaskFromAppleDays(const QList<int> &appleDays)
{
    qint64 dayMask = 0;
    // Days outside 1 to 7 add nothing, and a repeated day sets the same bit again.
    for (const int day : appleDays)
        dayMask |= bitOfWeekday(day);
    return dayMask;
}

QList<EKRecurrenceDayOfWeek> HMRRuleHelper::appleDayAndWeeksFromHmDayMask(qint64 dayMask, qint64 weekOfMonth)
{
    QList<EKRecurrenceDayOfWeek> days;
    // Every day of the mask gets the same week number, for example mask 20 with week 5 gives
    // Tuesday and Thursday of the last week.
    const int weekNumber = weekNumberOf(weekOfMonth);
    for (const int day : weekdaysOfMask(dayMask))
        days.append(EKRecurrenceDayOfWeek::dayOfWeek(day, weekNumber));
    return days;
}

void HMRRuleHelper::updateRecurrenceDictionary(QVariantMap &dictionary, HMRecurrenceType recurrenceType)
{
    const QVariant intervalValue = dictionary.value(QStringLiteral("INTERVAL"));
    // A missing INTERVAL becomes 1, and so does one below 1.
    qint64 interval = intervalValue.isValid() ? platform::integerValue(intervalValue) : 1;
    if (interval < 1)
        interval = 1;
    // Without a start date every start part is 0, so weekday types get no day bit and day-of-month
    // types get day 0.
    const StartParts start = startPartsOf(dateForKey(dictionary, "NSDATESTARTDATE"));
    // Rewrites the repeat keys in place; OCCURS, the end date and every other key are kept.
    insertRecordRepeat(dictionary, recordRepeatOf(recurrenceType, start, interval));
}

bool HMRRuleHelper::isOutlookSync()
{
    const QString version = GlobalVariables::getOutlookVersionNumber();
    // True only when the version text starts with one of these three prefixes.
    return version.startsWith(QLatin1String("14")) || version.startsWith(QLatin1String("15")) ||
           version.startsWith(QLatin1String("16"));
}

namespace {

// A record's recurrence with the words its description names it by.
struct RecurrenceText final : DictionaryReading
{
    // The ordinal word for DAYOCCUR, worked out once for the monthly and yearly texts.
    QString weekOrdinal;
    QString every;
};

QString dailyText(const RecurrenceText &recurrence)
{
    const qint64 interval = recurrence.interval;
    // Interval 1 gives the single word "EveryDay".
    if (interval == 1)
        return word("EveryDay");
    // Intervals above 5 are written as digits with the plural: interval 7 gives every, 7, days.
    if (interval > 5)
        return QStringLiteral("%1 %2 %3").arg(recurrence.every).arg(interval).arg(word("days"));
    // Intervals 2 to 5, and any interval below 1, use the ordinal word with the singular, for
    // example every, the ordinal word of 3, day.
    return QStringLiteral("%1 %2 %3").arg(recurrence.every, HMStringFormatters::ordinalWordForInteger(interval), word("day"));
}

QString weeklyText(const RecurrenceText &recurrence)
{
    const qint64 interval = recurrence.interval;
    const QString &every = recurrence.every;
    // Weekly texts use abbreviated day names, which the monthly and yearly texts do not.
    const QString days = HMRRuleHelper::displayStringForDayOfWeekMask(recurrence.dayMask, true);
    if (interval == 1)
        return QStringLiteral("%1 %2").arg(every, days.isEmpty() ? word("week") : days);
    if (!days.isEmpty())
        return QStringLiteral("%1 %2 %3").arg(every, HMStringFormatters::ordinalWordForInteger(interval), days);
    if (interval > 5)
        return QStringLiteral("%1 %2 %3").arg(every).arg(interval).arg(word("weeks"));
    return QStringLiteral("%1 %2 %3").arg(every, HMStringFormatters::ordinalWordForInteger(interval), word("week"));
}

QString monthlyText(HMRecurrenceType type, const RecurrenceText &recurrence)
{
    const qint64 interval = recurrence.interval;
    const QString &every = recurrence.every;
    if (type == HMRecurrenceType::MonthlyOnWeekday) {
        const QString days = HMRRuleHelper::displayStringForDayOfWeekMask(recurrence.dayMask, false);
        if (interval == 1)
            return QStringLiteral("%1 %2 %3, %4 %5").arg(every, recurrence.weekOrdinal, days, every, word("month"));
        // The chained arg calls fill the first two places with every and the interval, then the
        // rest with months, the week ordinal and the days, for example every, 2, months, last,
        // Friday.
        return QStringLiteral("%1 %2 %3, %4 %5").arg(every).arg(interval).arg(word("months"), recurrence.weekOrdinal, days);
    }
    // Day-of-month repeats name the record's DAYOFMONTH as an ordinal.
    const QString day = HMStringFormatters::ordinalForInteger(recurrence.dayOfMonth);
    if (interval == 1)
        return QStringLiteral("%1 of the %2").arg(day, word("month"));
    return QStringLiteral("%1 of %2 %3 %4").arg(day, every, HMStringFormatters::ordinalWordForInteger(interval), word("month"));
}

QString yearlyText(HMRecurrenceType type, const RecurrenceText &recurrence)
{
    const qint64 interval = recurrence.interval;
    const QString &every = recurrence.every;
    const QString monthName = HMStringFormatters::monthNameForInteger(recurrence.month);
    if (type == HMRecurrenceType::YearlyOnWeekday) {
        const QString days = HMRRuleHelper::displayStringForDayOfWeekMask(recurrence.dayMask, false);
        // Any non-zero interval, 1 included, gives this form, which does not mention the interval.
        if (interval != 0)
            return QStringLiteral("%1 %2 %3 %4 %5").arg(every, word("year"), recurrence.weekOrdinal, days, monthName);
        // Only an interval of 0 reaches this form.
        return QStringLiteral("%1 %2 %3, %4 %5 %6")
            .arg(every, HMStringFormatters::ordinalForInteger(0), word("year"), recurrence.weekOrdinal, days, monthName);
    }
    const QString day = HMStringFormatters::ordinalForInteger(recurrence.dayOfMonth);
    // Interval 1 gives every, the month name and the ordinal day.
    if (interval == 1)
        return QStringLiteral("%1 %2 %3").arg(every, monthName, day);
    return QStringLiteral("%1 %2 %3 %4").arg(every, HMStringFormatters::ordinalWordForInteger(interval), monthName, day);
}

} // namespace

QString HMRRuleHelper::displayStringForRecurrenceDictionary(const QVariantMap &dictionary)
{
    const DictionaryReading reading = readDictionary(dictionary);
    const HMRecurrenceType type = reading.type;
    // Rule objects give the last week as -1; the record format as 5.
    const qint64 dayOccurrence = reading.dayOccurrence;
    // The braces copy the reading as the base, then set weekOrdinal, then every.
    const RecurrenceText recurrence{
        reading,
        dayOccurrence > 4 || dayOccurrence < 0 ? word("last") : HMStringFormatters::ordinalForInteger(dayOccurrence),
        word("every")};

    switch (type) {
    case HMRecurrenceType::None:
        return word("None");
    case HMRecurrenceType::Daily:
        return dailyText(recurrence);
    case HMRecurrenceType::Weekly:
        return weeklyText(recurrence);
    case HMRecurrenceType::MonthlyOnWeekday:
    case HMRecurrenceType::MonthlyOnDay:
        return monthlyText(type, recurrence);
    case HMRecurrenceType::YearlyOnWeekday:
    case HMRecurrenceType::YearlyOnDate:
        return yearlyText(type, recurrence);
    }
    // Reached only for a type value outside the cases above.
    return QStringLiteral("<invalid repeat type>");
}

QString HMRRuleHelper::displayStringForInterval(qint64 interval, HMRecurrenceType recurrenceType)
{
    if (recurrenceType == HMRecurrenceType::None)
        return word("Never");
    const int type = int(recurrenceType);
    // Interval 1 uses the singular word. Any other interval, 0 included, is written as a number
    // with the plural.
    if (interval == 1)
        return QStringLiteral("%1 %2").arg(word("every"), displayStringForRecurrenceType(type, true));
    // The type's integer value picks the word in displayStringForRecurrenceType.
    return QStringLiteral("%1 %2 %3").arg(word("every")).arg(interval).arg(displayStringForRecurrenceType(type, false));
}

QString HMRRuleHelper::displayStringForRecurrenceType(int recurrenceType, bool singular)
{
    switch (recurrenceType) {
    case 0:
        return word("Never");
    case 1:
        return word(singular ? "day" : "days");
    case 2:
        return word(singular ? "week" : "weeks");
    case 3:
    case 4:
        return word(singular ? "month" : "months");
    case 5:
    case 6:
        return word(singular ? "year" : "years");
    default:
        return QString();
    }
}

QString HMRRuleHelper::displayStringForDayOfWeekMask(qint64 dayMask, bool usingAbreviations)
{
    if (dayMask == 0)
        return QString(QLatin1String(""));
    // 62 sets bits 1 to 5, Monday to Friday, and 65 sets bits 0 and 6, Sunday and Saturday, in the
    // order bitOfWeekday uses.
    if (dayMask == 62)
        return word("weekday");
    if (dayMask == 65)
        return word("weekend");
    QStringList names;
    // Bits above the seventh are ignored, and names come out Sunday first: mask 20 gives "Tuesday,
    // Thursday".
    for (int bit = 0; bit < 7; ++bit) {
        if (dayMask & (qint64(1) << bit))
            names.append(weekdayNameText(bit, usingAbreviations));
    }
    return names.join(QStringLiteral(", "));
}

std::optional<EKRecurrenceRule> HMRRuleHelper::getEKRecurrenceFromRRule(const QString &rRule)
{
    const HMRRuleParts parts = HMRRuleParts::read(rRule, HMRRuleParts::Road::EventKit);
    // A rule that HMRRuleParts cannot use, or one without a frequency, gives no rule.
    if (!parts.isUsable || !parts.frequency)
        return std::nullopt;
    QList<EKRecurrenceDayOfWeek> days;
    for (const HMRRuleParts::Weekday &weekday : parts.weekdays)
        days.append(EKRecurrenceDayOfWeek::dayOfWeek(weekday.dayOfTheWeek, weekday.weekNumber));
    std::optional<EKRecurrenceEnd> end;
    // An UNTIL date wins over a COUNT, and a count of 0 or less means the rule has no end.
    if (parts.until.isValid())
        end = EKRecurrenceEnd::recurrenceEndWithEndDate(parts.until);
    else if (parts.count > 0)
        end = EKRecurrenceEnd::recurrenceEndWithOccurrenceCount(parts.count);
    // The rule's frequency number is cast straight to EKRecurrenceFrequency. Months, weeks and
    // days of the year stay empty, and set positions are carried over.
    return EKRecurrenceRule(EKRecurrenceFrequency(*parts.frequency), parts.interval, days, parts.daysOfTheMonth, {}, {},
                            {}, parts.setPositions, end);
}

std::optional<CalRecurrenceRule> HMRRuleHelper::getCalRecurrenceRuleFromRRule(const QString &rRule, const QDateTime &)
{
    // The start date is not used in the conversion.
    const HMRRuleParts parts = HMRRuleParts::read(rRule, HMRRuleParts::Road::CalendarStore);
    if (!parts.isUsable || !parts.frequency)
        return std::nullopt;
    std::optional<CalRecurrenceEnd> end;
    if (parts.until.isValid())
        end = CalRecurrenceEnd::recurrenceEndWithEndDate(parts.until);
    else if (parts.count > 0)
        end = CalRecurrenceEnd::recurrenceEndWithOccurrenceCount(parts.count);
    const int interval = parts.interval;
    const bool hasWeekdays = !parts.weekdays.isEmpty();
    switch (*parts.frequency) {
    case 0:
        return CalRecurrenceRule::initDailyRecurrenceWithInterval(interval, end);
    case 1: {
        // A weekly rule without BYDAY gets no days, and the store then uses its own default.
        if (!hasWeekdays)
            return CalRecurrenceRule::initWeeklyRecurrenceWithInterval(interval, end);
        // A weekly rule keeps only its day numbers; their week numbers are dropped.
        QList<int> days;
        for (const HMRRuleParts::Weekday &weekday : parts.weekdays)
            days.append(weekday.dayOfTheWeek);
        return CalRecurrenceRule::initWeeklyRecurrenceWithInterval(interval, days, end);
    }
    case 2:
        if (hasWeekdays) {
            // A monthly rule keeps only its first weekday with its week number, and weekdays win
            // over days of the month.
            const HMRRuleParts::Weekday &first = parts.weekdays.first();
            return CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, first.dayOfTheWeek, first.weekNumber,
                                                                        end);
        }
        if (!parts.daysOfTheMonth.isEmpty())
            return CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, parts.daysOfTheMonth, end);
        return CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, end);
    case 3:
        if (hasWeekdays) {
            const HMRRuleParts::Weekday &first = parts.weekdays.first();
            return CalRecurrenceRule::initYearlyRecurrenceWithInterval(interval, first.dayOfTheWeek, first.weekNumber,
                                                                       {}, end);
        }
        // A yearly rule without weekdays keeps only its interval and end; its days of the month
        // and months are not passed on.
        return CalRecurrenceRule::initYearlyRecurrenceWithInterval(interval, end);
    default:
        // Frequencies other than 0 to 3 give no rule.
        return std::nullopt;
    }
}

QVariantMap HMRRuleHelper::getDictionaryFromEKRecurrence(const EKRecurrenceRule &rule, const QDateTime &startDate,
                                                         qint64 numberOfOccurrences)
{
    RuleReading reading;
    // The frequency is read as a number with the same values that recordRepeatOfRule switches on.
    reading.frequency = int(rule.frequency());
    reading.interval = rule.interval();
    for (const EKRecurrenceDayOfWeek &day : rule.daysOfTheWeek())
        reading.weekdays.append({day.dayOfTheWeek(), day.weekNumber()});
    reading.daysOfTheMonth = rule.daysOfTheMonth();
    reading.monthsOfTheYear = rule.monthsOfTheYear();
    reading.occurrences = numberOfOccurrences;
    // A positive count passed in wins. Otherwise the rule's own end is read, with its count and
    // its end date.
    if (numberOfOccurrences <= 0 && rule.recurrenceEnd()) {
        reading.occurrences = rule.recurrenceEnd()->occurrenceCount();
        reading.repeatEnd = rule.recurrenceEnd()->endDate();
    }
    return dictionaryFromReading(reading, startPartsOf(startDate));
}

QVariantMap HMRRuleHelper::getDictionaryFromCalRecurrenceRule(const CalRecurrenceRule &rule, const QDateTime &startDate)
{
    const StartParts start = startPartsOf(startDate);
    RuleReading reading;
    reading.frequency = int(rule.recurrenceType());
    reading.interval = rule.recurrenceInterval();
    for (const CalWeekdayEntry &entry : rule.daysOfTheWeek()) {
        // Plain weekday entries carry no week number, so they get the start's week of the month.
        // That number reaches DAYOCCUR only for monthly and yearly rules.
        if (const int *day = std::get_if<int>(&entry))
            reading.weekdays.append({*day, start.weekOfMonth});
        else if (const CalNthWeekDay *nth = std::get_if<CalNthWeekDay>(&entry))
            reading.weekdays.append({nth->dayOfTheWeek(), nth->weekNumber()});
    }
    reading.daysOfTheMonth = rule.daysOfTheMonth();
    reading.monthsOfTheYear = rule.monthsOfTheYear();
    // Both the count and the end date of the end are copied, and dictionaryFromReading writes
    // both.
    if (rule.recurrenceEnd()) {
        reading.occurrences = rule.recurrenceEnd()->occurrenceCount();
        reading.repeatEnd = rule.recurrenceEnd()->endDate();
    }
    return dictionaryFromReading(reading, start);
}

std::optional<EKRecurrenceRule>
HMRRuleHelper::ekRecurrenceRuleFromDictionary(const QVariantMap &dictionary,
                                              const std::optional<EKRecurrenceRule> &existingRule)
{
    const DictionaryReading reading = readDictionary(dictionary);
    // The EventKit path rejects no recurrence, an interval below 1 and one above the maximum.
    if (reading.type == HMRecurrenceType::None || reading.interval < 1 || !isIntervalInRange(reading))
        return std::nullopt;
    const int interval = int(reading.interval);
    const std::optional<EKRecurrenceEnd> end = endOf<EKRecurrenceEnd>(reading);
    // A DAYOFMONTH of 0 or beyond ±31 gives an empty list, and a MONTH outside 1 to 12 does the
    // same.
    const QList<int> dayOfMonth = listOfOne(reading.dayOfMonth, -31, 31);
    const QList<int> month = listOfOne(reading.month, 1, 12);

    QList<EKRecurrenceDayOfWeek> nthDays;
    // Every day of the mask gets the same week number from DAYOCCUR, so DAYOCCUR 5 makes each day
    // the last one of its month.
    const int weekNumber = weekNumberOf(reading.dayOccurrence);
    for (const int day : weekdaysOfMask(reading.dayMask))
        nthDays.append(EKRecurrenceDayOfWeek::dayOfWeek(day, weekNumber));

    switch (reading.type) {
    case HMRecurrenceType::Daily:
        return EKRecurrenceRule(EKRecurrenceFrequency::Daily, interval, {}, {}, {}, {}, {}, {}, end);
    case HMRecurrenceType::Weekly: {
        QList<EKRecurrenceDayOfWeek> days;
        // Weekly days carry no week number.
        for (const int day : weekdaysOfMask(reading.dayMask))
            days.append(EKRecurrenceDayOfWeek::dayOfWeek(day));
        return EKRecurrenceRule(EKRecurrenceFrequency::Weekly, interval, days, {}, {}, {}, {}, {}, end);
    }
    case HMRecurrenceType::MonthlyOnWeekday:
        // The record's weekday wins; the rule the event already has fills in when the record names none.
        if (nthDays.isEmpty() && existingRule)
            nthDays = existingRule->daysOfTheWeek();
        return EKRecurrenceRule(EKRecurrenceFrequency::Monthly, interval, nthDays, {}, {}, {}, {}, {}, end);
    case HMRecurrenceType::MonthlyOnDay:
        // A record day that listOfOne rejects gives a rule without days of the month.
        return EKRecurrenceRule(EKRecurrenceFrequency::Monthly, interval, {}, dayOfMonth, {}, {}, {}, {}, end);
    case HMRecurrenceType::YearlyOnWeekday:
        return EKRecurrenceRule(EKRecurrenceFrequency::Yearly, interval, nthDays, {}, month, {}, {}, {}, end);
    case HMRecurrenceType::YearlyOnDate:
        return EKRecurrenceRule(EKRecurrenceFrequency::Yearly, interval, {}, dayOfMonth, month, {}, {}, {}, end);
    case HMRecurrenceType::None:
        break;
    }
    return std::nullopt;
}

std::optional<CalRecurrenceRule> HMRRuleHelper::calRecurrenceRuleFromDictionary(const QVariantMap &dictionary)
{
    const DictionaryReading reading = readDictionary(dictionary);
    // The CalendarStore path rejects only no recurrence and an interval above the maximum; a
    // negative interval becomes 0 on the next line.
    if (reading.type == HMRecurrenceType::None || !isIntervalInRange(reading))
        return std::nullopt;
    const int interval = reading.interval < 0 ? 0 : int(reading.interval);
    const std::optional<CalRecurrenceEnd> end = endOf<CalRecurrenceEnd>(reading);
    // A rule object that takes one weekday takes the highest the mask names.
    const QList<int> nthDays = weekdaysOfMask(reading.dayMask);
    const int weekNumber = weekNumberOf(reading.dayOccurrence);

    switch (reading.type) {
    case HMRecurrenceType::Daily:
        return CalRecurrenceRule::initDailyRecurrenceWithInterval(interval, end);
    case HMRecurrenceType::Weekly:
        // Weekly repeats pass every day of the mask, without week numbers.
        return CalRecurrenceRule::initWeeklyRecurrenceWithInterval(interval, weekdaysOfMask(reading.dayMask), end);
    case HMRecurrenceType::MonthlyOnWeekday:
        if (nthDays.isEmpty())
            return CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, end);
        // For example, DAYMASK 20 with DAYOCCUR 2 gives Thursday (5) of the second week; Tuesday
        // is dropped.
        return CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, nthDays.last(), weekNumber, end);
    case HMRecurrenceType::MonthlyOnDay: {
        // A rejected day of the month falls back to a rule with only an interval and an end.
        const QList<int> dayOfMonth = listOfOne(reading.dayOfMonth, -31, 31);
        if (dayOfMonth.isEmpty())
            return CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, end);
        return CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, dayOfMonth, end);
    }
    case HMRecurrenceType::YearlyOnWeekday:
        if (nthDays.isEmpty())
            return CalRecurrenceRule::initYearlyRecurrenceWithInterval(interval, end);
        // A MONTH outside 1 to 12 passes an empty month list.
        return CalRecurrenceRule::initYearlyRecurrenceWithInterval(interval, nthDays.last(), weekNumber,
                                                                   listOfOne(reading.month, 1, 12), end);
    case HMRecurrenceType::YearlyOnDate:
        // The day and month come from the event's start.
        return CalRecurrenceRule::initYearlyRecurrenceWithInterval(interval, end);
    case HMRecurrenceType::None:
        break;
    }
    return std::nullopt;
}

QString HMRRuleHelper::rRuleFromEKRecurrenceRule(const std::optional<EKRecurrenceRule> &rule)
{
    if (!rule)
        return QString();
    // The text is logged before it is returned.
    const QString text = ruleTextFromDescription(rule->description());
    DDLogInfo(QStringLiteral("rRuleDescription %1").arg(text));
    return text;
}

QString HMRRuleHelper::rRuleFromCalRecurrenceRule(const std::optional<CalRecurrenceRule> &rule)
{
    if (!rule)
        return QString();
    // Unlike the EventKit path, nothing is logged here; fixRecurrenceRule reworks the text in
    // rRuleFromDictionary.
    return ruleTextFromDescription(rule->description());
}

QString HMRRuleHelper::ekRecurrenceRuleToString(const EKRecurrenceRule &rule)
{
    // Unlike rRuleFromEKRecurrenceRule, the whole description is kept after "RRULE:", including
    // anything before its FREQ part.
    return QStringLiteral("RRULE:") + rule.description();
}
