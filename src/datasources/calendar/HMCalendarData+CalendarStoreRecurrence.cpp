// The CalendarStore road's recurrence: a store rule to the record's recurrence keys and back, the
// first regular occurrence of a series, and the detached occurrence on a day.
#include "datasources/calendar/HMCalendarData.h"

#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSDictionary+HMExtras.h"
#include "platform/eventkit/CalCalendarStore.h"
#include "platform/foundation/IsoDateText.h"
#include "datasources/calendar/HMCalendarDataKeys.h"
#include "datasources/calendar/HMRecurrenceRecordKeys.h"
#include "sync/HMSyncFields.h"

#include <QTimeZone>

#include <limits>

using namespace hmcalendar;
using namespace hmrecurrence;

namespace {

// The instances as the log lists them: their ISO texts joined by commas, "None" for none. A first
// sync logs every instance of every series it sends, so each text is made without Qt's formatter.
QString instancesText(const std::optional<QList<QDateTime>> &instances)
{
    if (!instances || instances->isEmpty())
        return QStringLiteral("None");
    QString text;
    // Reserving space once up front keeps the appends below from growing the string again and
    // again for a long series.
    text.reserve(instances->size() * 26);
    for (qsizetype index = 0; index < instances->size(); ++index) {
        // The comma goes before every text but the first, so no trailing separator is left over.
        if (index > 0)
            text.append(QLatin1Char(','));
        text.append(platform::isoDateText(instances->at(index)));
    }
    return text;
}

// The first weekday of one week that a monthly or yearly rule lists, if it lists one.
std::optional<RecordNthWeekDay> firstNthWeekDay(const platform::CalRecurrenceRule &rule)
{
    // Plain weekday entries (ints) are skipped. Only the first nth-weekday entry in the rule's
    // order counts, so a rule that lists several yields just that one.
    for (const platform::CalWeekdayEntry &entry : rule.daysOfTheWeek()) {
        if (const auto *nth = std::get_if<platform::CalNthWeekDay>(&entry))
            return RecordNthWeekDay{nth->dayOfTheWeek(), nth->weekNumber()};
    }
    // A rule with no nth entry, or with no days at all, gives nullopt. The monthly and yearly
    // writers then receive nothing to write as an nth weekday.
    return std::nullopt;
}

} // namespace

// Expands the record's own recurrence keys from start. The repeat values match those the
// update…Info writers store: 1 daily, 2 weekly, 3 monthly, 4 yearly. Every expander gets the same
// trailing false.
std::optional<QList<QDateTime>> HMCalendarData::instancesForRecordRecurrence(const QDateTime &start,
                                                                             const QVariantMap &record)
{
    switch (integerOf(record, kHMSyncFieldRecurringRepeat)) {
    case 1:
        return instancesForDailyRecurrenceStartingOn(start, record, false);
    case 2:
        return instancesForWeeklyRecurrenceStartingOn(start, record, false);
    case 3:
        return instancesForMonthlyRecurrenceStartingOn(start, record, false);
    case 4:
        return instancesForYearlyRecurrenceStartingOn(start, record, false);
    // A repeat of 0, or any value outside 1–4, yields nullopt rather than an empty list. Callers
    // then write no instances at all.
    default:
        DDLogWarn(QStringLiteral("Recurrence not handled."));
        return std::nullopt;
    }
}

bool HMCalendarData::updatePppDictionary(QVariantMap &record, QVariantMap &identifierDictionary,
                                         const platform::CalEvent &event)
{
    const std::optional<platform::CalRecurrenceRule> rule = event.recurrenceRule();
    // A plain single event leaves the record untouched and reports false, so the caller knows no
    // recurrence was read.
    if (!rule && !event.isDetached()) {
        DDLogInfo(QStringLiteral("-- No Recurrence Rule Found."));
        return false;
    }
    // A detached occurrence is checked before its rule. It gets only a parent id, its own uid, and
    // no recurrence keys or instances are written for it.
    if (event.isDetached()) {
        DDLogInfo(QStringLiteral("-- Event is detached, ignoring recurring info and setting parent id to '%1'")
                      .arg(event.uid()));
        record.insert(key(kHMSyncFieldParentId), event.uid());
        return true;
    }
    DDLogInfo(QStringLiteral("-- Reading Apple Recurrence Rule: %1").arg(rule->description()));
    // The rule's recurrenceType, taken as an int, picks one of the four writers. They are listed
    // in the same daily-to-yearly order as the rule makers in updateRecurrenceOfEvent.
    writeRuleOfFrequency<platform::CalRecurrenceRule>(
        record, *rule, int(rule->recurrenceType()),
        {&HMCalendarData::updateDictionaryWithDailyRecurrenceInfoForRecurrence,
         &HMCalendarData::updateDictionaryWithWeeklyRecurrenceInfoForRecurrence,
         &HMCalendarData::updateDictionaryWithMonthlyRecurrenceInfoForRecurrence,
         &HMCalendarData::updateDictionaryWithYearlyRecurrenceInfoForRecurrence});
    // The record's end is the midnight that starts the series' last day, whatever the moment the rule
    // ends on that day: the device reads it as the last day, and written back the rule ends at the last
    // second of that day again, so a series neither grows nor shrinks by a day on each trip.
    std::optional<RecurrenceEndKeys> end;
    // A rule without an end leaves end empty. writeRecurrenceEndKeys then writes neither an end
    // date nor a count.
    if (const std::optional<platform::CalRecurrenceEnd> &ruleEnd = rule->recurrenceEnd()) {
        // A rule ending by count gets an invalid date here, which routes it to OCCURS below.
        // Example: an end of 10 May 23:59:59 becomes 10 May 00:00, written back unchanged because
        // isRecordEnd is true.
        const QDateTime lastDay =
            ruleEnd->usesEndDate() ? dateUtilities().dateAtMidnightForDate(ruleEnd->endDate()) : QDateTime();
        end = RecurrenceEndKeys{lastDay, ruleEnd->occurrenceCount(), true};
    }
    // Instances are expanded only after the end keys are in the record, since the expansion reads
    // them from there.
    writeRecurrenceEndKeys(record, identifierDictionary, event.startDate(), end);
    return true;
}

// The record's end is the series' last day, which the device and the occurrence expansion count whole;
// the store's end is the last second of that day, so the last occurrence is kept. A series the device
// ends after a count ("OCCURS") keeps its count.
HMCalendarData::RecurrenceEndKeys HMCalendarData::storeEndOfRecord(const QVariantMap &record)
{
    const QDateTime repeatEnd = record.value(key(kHMSyncFieldRecurringNSDateRepeatEnd)).toDateTime();
    if (repeatEnd.isValid()) {
        const QDateTime lastDay = dateUtilities().dateAtMidnightForDate(repeatEnd);
        // Example: a record end of 10 May at any hour becomes midnight of 10 May. One day is added
        // to give 11 May 00:00, and one second is taken off to give 10 May 23:59:59. An occurrence
        // at any time on 10 May therefore still falls inside the series.
        return RecurrenceEndKeys{dateUtilities().dateByAdding(1, platform::CalendarUnit::Day, lastDay).addSecs(-1)};
    }
    const qint64 occurrences = integerOf(record, kHMSyncFieldRecurringOccurs);
    // A count of zero, a negative count or one beyond int's range becomes 0, not a truncated cast.
    // A valid end date wins over any count.
    return RecurrenceEndKeys{QDateTime(),
                             occurrences > 0 && occurrences <= std::numeric_limits<int>::max() ? int(occurrences) : 0};
}

// A series ending on a date ends on the record the day after the end date given, or on that date
// itself when it is already the record's end; one ending by count gets OCCURS and no end date: the
// expansion's last date is a step past the last occurrence, and a date beside the count would make
// the series end on a date when it comes back. For the same reason the instances kept for the
// exceptions stop at the count: the step past is no occurrence the series removed, and named as an
// exception it would lie beyond the series' end.
void HMCalendarData::writeRecurrenceEndKeys(QVariantMap &record, QVariantMap &identifierDictionary,
                                            const QDateTime &start, const std::optional<RecurrenceEndKeys> &end)
{
    if (end && end->endDate.isValid()) {
        // With isRecordEnd false the given date is moved a day on. Example: 10 May 00:00 is
        // written as 11 May 00:00. With isRecordEnd true it is written as it stands.
        record.insert(key(kHMSyncFieldRecurringNSDateRepeatEnd),
                      end->isRecordEnd ? end->endDate
                                       : dateUtilities().dateByAdding(1, platform::CalendarUnit::Day, end->endDate));
    } else if (end) {
        // The count is stored as its decimal text. A zero count is written too, though endsByCount
        // below then leaves the instances untrimmed.
        record.insert(key(kHMSyncFieldRecurringOccurs), QString::number(end->occurrenceCount));
    }
    // The expansion reads the end keys just written, so what it returns already reflects the
    // series' end.
    std::optional<QList<QDateTime>> instances = instancesForRecordRecurrence(start, record);
    const bool endsByCount = end && !end->endDate.isValid() && end->occurrenceCount > 0;
    // Example: OCCURS 5 with an expansion of six dates is cut to five, which drops the step past
    // the last occurrence. A shorter expansion is left as it is.
    if (instances && endsByCount && instances->size() > end->occurrenceCount)
        instances->resize(end->occurrenceCount);
    // The log is written after trimming, so it shows the instances that are kept.
    DDLogInfo(QStringLiteral("Recurrence Instances Generated: %1").arg(instancesText(instances)));
    // An unhandled repeat leaves the identifier dictionary's instances key as it was. No empty
    // list replaces it.
    if (!instances)
        return;
    QVariantList dates;
    for (const QDateTime &date : *instances)
        dates.append(date);
    identifierDictionary.insert(kInstancesKey, dates);
}

bool HMCalendarData::updateDictionaryWithDailyRecurrenceInfoForRecurrence(QVariantMap &record,
                                                                          const platform::CalRecurrenceRule &rule)
{
    // A daily rule carries only repeat and interval. Day, week and month keys already in the
    // record are left as they were.
    writeRepeatAndInterval(record, u"1", rule.recurrenceInterval());
    return true;
}

bool HMCalendarData::updateDictionaryWithWeeklyRecurrenceInfoForRecurrence(QVariantMap &record,
                                                                           const platform::CalRecurrenceRule &rule)
{
    DDLogInfo(QStringLiteral("updateDictionary:withWeeklyRecurrenceInfoForRecurrence:"));
    writeRepeatAndInterval(record, u"2", rule.recurrenceInterval());
    QList<int> days;
    // A weekly rule may list plain weekday ints or nth entries. An nth entry contributes its
    // weekday only, and its week number is dropped.
    for (const platform::CalWeekdayEntry &entry : rule.daysOfTheWeek()) {
        if (const int *day = std::get_if<int>(&entry))
            days.append(*day);
        else
            days.append(std::get<platform::CalNthWeekDay>(entry).dayOfTheWeek());
    }
    writeWeekdayMask(record, days);
    return true;
}

bool HMCalendarData::updateDictionaryWithMonthlyRecurrenceInfoForRecurrence(QVariantMap &record,
                                                                            const platform::CalRecurrenceRule &rule)
{
    writeRepeatAndInterval(record, u"3", rule.recurrenceInterval());
    // Both the month's days and the first nth weekday are handed over, and writeMonthlyDay chooses
    // between them.
    writeMonthlyDay(record, rule.daysOfTheMonth(), firstNthWeekDay(rule));
    return true;
}

bool HMCalendarData::updateDictionaryWithYearlyRecurrenceInfoForRecurrence(QVariantMap &record,
                                                                           const platform::CalRecurrenceRule &rule)
{
    writeRepeatAndInterval(record, u"4", rule.recurrenceInterval());
    // The nth-weekday form is tried first. The day of the month, or the start day, is written only
    // when writeYearlyNthWeekDay reports false.
    if (!writeYearlyNthWeekDay(record, firstNthWeekDay(rule), rule.monthsOfTheYear()))
        writeYearlyDayOfMonthOrStartDay(record, rule.daysOfTheMonth(), rule.monthsOfTheYear());
    return true;
}

std::optional<std::size_t> HMCalendarData::ruleMakerOfRepeat(qint64 repeat)
{
    // Maps repeat 1–4 to index 0–3 in the daily-to-yearly maker list. Example: repeat 3 gives
    // index 2, the monthly maker.
    if (repeat >= 1 && repeat <= 4)
        return std::size_t(repeat - 1);
    DDLogWarn(QStringLiteral("Recurrence not handled."));
    return std::nullopt;
}

bool HMCalendarData::updateRecurrenceOfEvent(platform::CalEvent &event, const QVariantMap &record)
{
    DDLogInfo(QStringLiteral("Updating Recurring info..."));
    const qint64 repeat = integerOf(record, kHMSyncFieldRecurringRepeat);
    // Only a record with no repeat leaves the event's rule alone and reports false.
    if (repeat == 0)
        return false;
    const std::optional<platform::CalRecurrenceRule> rule =
        ruleOfRecord<platform::CalRecurrenceRule, platform::CalRecurrenceEnd>(
            record, repeat,
            {&HMCalendarData::dailyRecurrenceRuleFromDictionary, &HMCalendarData::weeklyRecurrenceRuleFromDictionary,
             &HMCalendarData::monthlyRecurrenceRuleFromDictionary,
             &HMCalendarData::yearlyRecurrenceRuleFromDictionary});
    DDLogInfo(QStringLiteral("Setting Apple Event Recurrence: %1")
                  .arg(rule ? rule->description() : QStringLiteral("(none)")));
    // A rule that could not be built arrives as nullopt and clears any rule the event had. The
    // method still returns true.
    event.setRecurrenceRule(rule);
    return true;
}

std::optional<platform::CalRecurrenceRule>
HMCalendarData::dailyRecurrenceRuleFromDictionary(const QVariantMap &record,
                                                  const std::optional<platform::CalRecurrenceEnd> &end)
{
    // The interval is narrowed to int as it stands; this method neither checks nor clamps it.
    return platform::CalRecurrenceRule::initDailyRecurrenceWithInterval(
        int(integerOf(record, kHMSyncFieldRecurringInterval)), end);
}

std::optional<platform::CalRecurrenceRule>
HMCalendarData::weeklyRecurrenceRuleFromDictionary(const QVariantMap &record,
                                                   const std::optional<platform::CalRecurrenceEnd> &end)
{
    const int interval = int(integerOf(record, kHMSyncFieldRecurringInterval));
    const qint64 mask = integerOf(record, kHMSyncFieldRecurringDayMask);
    // A zero mask builds the weekly rule with no day list at all, rather than with an empty one.
    if (mask == 0)
        return platform::CalRecurrenceRule::initWeeklyRecurrenceWithInterval(interval, end);
    QList<int> days;
    for (const int day : appleDaysFromHmDayMask(mask)) {
        // Days outside 1–7 coming from the mask are dropped before the rule is built.
        if (day >= 1 && day <= 7)
            days.append(day);
    }
    return platform::CalRecurrenceRule::initWeeklyRecurrenceWithInterval(interval, days, end);
}

std::optional<platform::CalRecurrenceRule>
HMCalendarData::monthlyRecurrenceRuleFromDictionary(const QVariantMap &record,
                                                    const std::optional<platform::CalRecurrenceEnd> &end)
{
    const int interval = int(integerOf(record, kHMSyncFieldRecurringInterval));
    const qint64 option = integerOf(record, kHMSyncFieldRecurringRepeatDayOption);
    // Option 1 means the nth weekday of the month. Any option other than 0 or 1 yields no rule,
    // which updateRecurrenceOfEvent then applies, clearing the event's recurrence.
    if (option == 1) {
        const RecordNthWeekDay nth = nthWeekDayOf(record);
        return platform::CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, nth.appleDay, nth.weekNumber,
                                                                              end);
    }
    if (option != 0)
        return std::nullopt;
    const qint64 dayOfMonth = integerOf(record, kHMSyncFieldRecurringDayOfMonth);
    // A day outside 1–31, or none at all, builds the monthly rule without a day list.
    if (dayOfMonth > 0 && dayOfMonth <= 31)
        return platform::CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, {int(dayOfMonth)}, end);
    return platform::CalRecurrenceRule::initMonthlyRecurrenceWithInterval(interval, end);
}

std::optional<platform::CalRecurrenceRule>
HMCalendarData::yearlyRecurrenceRuleFromDictionary(const QVariantMap &record,
                                                   const std::optional<platform::CalRecurrenceEnd> &end)
{
    const int interval = int(integerOf(record, kHMSyncFieldRecurringInterval));
    const QList<int> months = monthsOf(record);
    // Unlike the monthly maker, an option other than 1 here never yields nullopt; it falls through
    // to the by-month forms. The record's day of the month is not read.
    if (integerOf(record, kHMSyncFieldRecurringRepeatDayOption) == 1) {
        const RecordNthWeekDay nth = nthWeekDayOf(record);
        return platform::CalRecurrenceRule::initYearlyRecurrenceWithInterval(interval, nth.appleDay, nth.weekNumber,
                                                                             months, end);
    }
    // With no months named, the rule keeps only its interval and end.
    if (!months.isEmpty())
        return platform::CalRecurrenceRule::initYearlyRecurrenceWithInterval(interval, months, end);
    return platform::CalRecurrenceRule::initYearlyRecurrenceWithInterval(interval, end);
}

QList<std::shared_ptr<platform::CalEvent>> HMCalendarData::calendarStoreEventsOfSeries(const QString &uid)
{
    const std::shared_ptr<platform::CalCalendarStore> store = calendarStore();
    // The query is bounded by the sync's date range, the series' uid and the calendars being read.
    // It returns regular and detached occurrences alike, which the callers below tell apart.
    const QList<std::shared_ptr<platform::CalEvent>> events =
        store->eventsWithPredicate(platform::CalCalendarStore::eventPredicateWithStartDate(
            calendarDateRangeStart(), calendarDateRangeEnd(), uid, calendarsToRead()));
    DDLogVerbose(QStringLiteral("++ %1 recurring instances found.").arg(events.size()));
    return events;
}

std::shared_ptr<platform::CalEvent>
HMCalendarData::firstAppleInstanceOfRecurringEventForNativeId(const QString &uid, QList<QDateTime> *instances)
{
    DDLogVerbose(QStringLiteral("++ Looking up initial recurring event record for id: '%1'").arg(uid));
    DDLogInfo(QStringLiteral("firstAppleInstanceOfRecurringEventForNativeId calendarStore"));
    const QList<std::shared_ptr<platform::CalEvent>> events = calendarStoreEventsOfSeries(uid);
    if (events.isEmpty()) {
        DDLogWarn(QStringLiteral("Recurring event not found in apple."));
        return nullptr;
    }
    DDLogVerbose(QStringLiteral("++ Scanning events to find first non detached event."));
    std::shared_ptr<platform::CalEvent> first;
    QList<QDateTime> starts;
    // The store's order is kept. first is the earliest regular event in that list, while starts
    // collects the start of every regular occurrence.
    for (const std::shared_ptr<platform::CalEvent> &event : events) {
        if (event->isDetached())
            continue;
        starts.append(event->startDate());
        if (!first) {
            first = event;
            DDLogInfo(QStringLiteral("++ Loaded recurring event instance of %1 in apple to modify")
                          .arg(dateUtilities().localDateTimeStringFromDate(event->startDate())));
        }
    }
    // A series whose only event is detached returns that event. Several events that are all
    // detached give null.
    if (!first) {
        DDLogWarn(QStringLiteral("++ No non-detached event instance found, checking if this is the only instance"));
        if (events.size() == 1)
            first = events.first();
    }
    // When no regular occurrence is found, the caller's list is left as it was rather than
    // emptied.
    if (instances && !starts.isEmpty())
        *instances = starts;
    return first;
}

std::shared_ptr<platform::CalEvent>
HMCalendarData::recurringExceptionInstanceOfAppleInstanceOfRecurringEventForNativeId(const QString &uid,
                                                                                     const QDateTime &exceptionDate)
{
    DDLogVerbose(QStringLiteral("++ Looking up recurring exception event record for id: '%1'").arg(uid));
    const QList<std::shared_ptr<platform::CalEvent>> events = calendarStoreEventsOfSeries(uid);
    DDLogVerbose(QStringLiteral("++ Scanning events to find detached event on date '%1'.")
                     .arg(dateUtilities().localDateTimeStringFromDate(exceptionDate)));
    const QDateTime dayStart = dateUtilities().dateAtMidnightForDate(exceptionDate);
    // Example: an exception on 10 May at 15:00 gives a window from 10 May 00:00 to 11 May 00:00.
    // The end is inclusive, so an event starting exactly at the next midnight also matches.
    const QDateTime dayEnd = dateUtilities().dateByAdding(1, platform::CalendarUnit::Day, dayStart);
    for (const std::shared_ptr<platform::CalEvent> &event : events) {
        // The first detached event in the store's order that starts inside the window is returned.
        // Regular occurrences on that day are passed over.
        if (event->isDetached() && event->startDate() >= dayStart && event->startDate() <= dayEnd) {
            DDLogInfo(QStringLiteral("++ Loaded recurring event exception instance of %1 in apple to modify")
                          .arg(dateUtilities().localDateTimeStringFromDate(event->startDate())));
            return event;
        }
    }
    DDLogWarn(QStringLiteral("++ No detached event instance found. Must be a new exception..."));
    // Null tells the caller that no detached occurrence exists on that day yet.
    return nullptr;
}
