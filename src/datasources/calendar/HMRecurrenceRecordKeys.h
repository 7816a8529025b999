#pragma once

#include "datasources/calendar/HMBaseCalendarData.h"
#include "datasources/calendar/HMCalendarDataKeys.h"
#include "foundation/NSDictionary+HMExtras.h"
#include "sync/HMSyncFields.h"

#include <QList>
#include <QVariantMap>

#include <optional>

// The recurrence keys of a calendar record as both stores' roads read and write them: the rule's
// frequency and interval, its weekday mask and its weekday of one week of the month.
namespace hmrecurrence {

// A record field holding a number, 0 when it is missing or no number. The rule helper makes numbers
// and the phone sends text digits: both read alike, or a series read back from its rule text (as the
// cloud sends it) would be taken for a single event and its edit saved as a new occurrence.
inline qint64 integerOf(const QVariantMap &record, QLatin1StringView name)
{
    bool isNumber = false;
    const qint64 number = record.value(hmcalendar::key(name)).toLongLong(&isNumber);
    return isNumber ? number : 0;
}

// The device's "above 4" is the last such weekday of the month.
inline int weekOfMonth(qint64 occurrence)
{
    return occurrence > 4 ? -1 : int(occurrence);
}

// The weekday of one week of the month a record's rule names, as the stores number them.
struct RecordNthWeekDay
{
    int appleDay;
    int weekNumber;
};

inline RecordNthWeekDay nthWeekDayOf(const QVariantMap &record)
{
    return {HMBaseCalendarData::appleDayFromHmMonthDay(integerOf(record, kHMSyncFieldRecurringDayMask)),
            weekOfMonth(integerOf(record, kHMSyncFieldRecurringDayOccurrence))};
}

// The month of a yearly rule, when the record names one from 1 to 12.
inline QList<int> monthsOf(const QVariantMap &record)
{
    const qint64 month = integerOf(record, kHMSyncFieldRecurringMonth);
    return month >= 1 && month <= 12 ? QList<int>{int(month)} : QList<int>{};
}

// The day of the month of a yearly rule by date, as the rule lists it: with a month only, since a
// yearly rule that lists days of the month and no month repeats on them in every month.
inline QList<int> yearlyDaysOfTheMonthOf(const QVariantMap &record, const QList<int> &monthsOfTheYear)
{
    const qint64 day = integerOf(record, kHMSyncFieldRecurringDayOfMonth);
    return !monthsOfTheYear.isEmpty() && day >= 1 && day <= 31 ? QList<int>{int(day)} : QList<int>{};
}

// The device's repeat ("1" daily to "4" yearly) and the rule's interval.
inline void writeRepeatAndInterval(QVariantMap &record, QStringView repeat, int interval)
{
    record.insert(hmcalendar::key(kHMSyncFieldRecurringRepeat), repeat.toString());
    record.insert(hmcalendar::key(kHMSyncFieldRecurringInterval), QString::number(interval));
}

// The weekdays of a weekly rule as the device's day mask; nothing when the rule lists none.
inline void writeWeekdayMask(QVariantMap &record, const QList<int> &appleDays)
{
    if (!appleDays.isEmpty())
        record.insert(hmcalendar::key(kHMSyncFieldRecurringDayMask),
                      QString::number(HMBaseCalendarData::hmDayMaskFromAppleDays(appleDays)));
}

// One weekday of one week of the month ("the second Tuesday"), with the day option that says so.
inline void writeNthWeekDay(QVariantMap &record, int appleDay, int weekNumber)
{
    record.insert(hmcalendar::key(kHMSyncFieldRecurringDayMask),
                  QString::number(HMBaseCalendarData::hmMonthDayFromAppleDay(appleDay)));
    record.insert(hmcalendar::key(kHMSyncFieldRecurringDayOccurrence),
                  QString::number(HMBaseCalendarData::hmDayOccurrenceFromWeekNumber(weekNumber)));
    record.insert(hmcalendar::key(kHMSyncFieldRecurringRepeatDayOption), QStringLiteral("1"));
}

// The day of a monthly rule: the first day of the month it lists, else its weekday of one week; nothing
// when it names neither.
inline void writeMonthlyDay(QVariantMap &record, const QList<int> &daysOfTheMonth,
                            const std::optional<RecordNthWeekDay> &nthWeekDay)
{
    if (!daysOfTheMonth.isEmpty()) {
        record.insert(hmcalendar::key(kHMSyncFieldRecurringDayOfMonth), QString::number(daysOfTheMonth.first()));
        record.insert(hmcalendar::key(kHMSyncFieldRecurringRepeatDayOption), QStringLiteral("0"));
    } else if (nthWeekDay) {
        writeNthWeekDay(record, nthWeekDay->appleDay, nthWeekDay->weekNumber);
    }
}

// The first month a yearly rule lists; nothing when it lists none.
inline void writeYearlyMonth(QVariantMap &record, const QList<int> &monthsOfTheYear)
{
    if (!monthsOfTheYear.isEmpty())
        record.insert(hmcalendar::key(kHMSyncFieldRecurringMonth), QString::number(monthsOfTheYear.first()));
}

// The weekday of one week of a yearly rule, with the first month it lists. False, with nothing written,
// when the rule names no such weekday.
inline bool writeYearlyNthWeekDay(QVariantMap &record, const std::optional<RecordNthWeekDay> &nthWeekDay,
                                  const QList<int> &monthsOfTheYear)
{
    if (!nthWeekDay)
        return false;
    writeNthWeekDay(record, nthWeekDay->appleDay, nthWeekDay->weekNumber);
    writeYearlyMonth(record, monthsOfTheYear);
    return true;
}

// The day of the month of a yearly rule without a weekday (none when it is not above 0), with the day
// option that says so, and the first of the months given: a rule whose series starts before its month
// (it need not start on an occurrence) is sent from its first occurrence, and a device edit of the
// rule would otherwise come back without the month.
inline void writeYearlyDayOfMonth(QVariantMap &record, int dayOfMonth, const QList<int> &monthsOfTheYear)
{
    if (dayOfMonth > 0)
        record.insert(hmcalendar::key(kHMSyncFieldRecurringDayOfMonth), QString::number(dayOfMonth));
    record.insert(hmcalendar::key(kHMSyncFieldRecurringRepeatDayOption), QStringLiteral("0"));
    writeYearlyMonth(record, monthsOfTheYear);
}

} // namespace hmrecurrence
