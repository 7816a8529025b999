// The records the EventKit listing sends: one per event or series, built from the event's fields,
// alarms and recurrence.
#include "datasources/calendar/HMCalendarData.h"

#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSMutableDictionary+HMExtras.h"
#include "platform/eventkit/EKCalendar.h"
#include "platform/eventkit/EKEvent.h"
#include "sync/HMIdentifierGraph.h"
#include "datasources/calendar/HMCalendarDataKeys.h"
#include "datasources/calendar/HMRecurrenceRecordKeys.h"
#include "sync/HMSyncFields.h"

#include <QTimeZone>

using namespace hmcalendar;
using namespace hmrecurrence;

namespace {

// The first weekday a monthly or yearly rule lists, with its week of the month, if it lists one.
std::optional<RecordNthWeekDay> firstWeekDay(const platform::EKRecurrenceRule &rule)
{
    if (rule.daysOfTheWeek().isEmpty())
        return std::nullopt;
    // Only the first listed day is taken, with its week number; any further days the rule lists
    // are not read here.
    const platform::EKRecurrenceDayOfWeek &day = rule.daysOfTheWeek().first();
    return RecordNthWeekDay{day.dayOfTheWeek(), day.weekNumber()};
}

// The local zone's standard offset and its current daylight-saving offset, in whole minutes.
QString timeZoneData()
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // offsetFromUtc already includes any daylight saving, so the daylight part is taken out to
    // leave the standard offset. For example, a zone two hours east of UTC in summer with one hour
    // of saving has a total of 7200 s and daylight of 3600 s, which gives standard 3600 s and the
    // text "60\t60".
    const qint64 daylight = zone.isDaylightTime(now) ? zone.daylightTimeOffset(now) : 0;
    const qint64 standard = zone.offsetFromUtc(now) - daylight;
    return QStringLiteral("%1\t%2").arg(standard / 60).arg(daylight / 60);
}

// Equal to the letter, a null text apart from an empty one.
bool isSameText(const QString &left, const QString &right)
{
    // QString's operator== treats a null and an empty string as equal, so nullness is compared
    // first to keep them apart.
    return left.isNull() == right.isNull() && left == right;
}

// The text the last record of this thread was given, when equal: every record of a listing carries
// the zone's name and offsets, which then share one text instead of a copy each.
QString sharedWithLast(const QString &text, QString &last)
{
    // A different text replaces the stored one, so the next record compares against this record's
    // text.
    if (!isSameText(text, last))
        last = text;
    return last;
}

// The categories of an event of the calendar, shared as sharedWithLast shares a text: the last list
// holds the title it was made for.
QVariantList calendarCategories(const QString &calendarTitle)
{
    // Each thread keeps its own last list, so no lock is needed and threads never hand lists to
    // one another.
    thread_local QVariantList last;
    // The emptiness test also guards constFirst on a thread's first call, before any list is
    // stored.
    if (last.isEmpty() || !isSameText(calendarTitle, last.constFirst().toString()))
        last = QVariantList{calendarTitle};
    return last;
}

} // namespace

// Lists a recurring series as one record built from its first regular instance. If no such
// instance is found, nothing is appended. The expanded instances give the exceptions field, and
// are then taken out of the identifier dictionary before it is stored. The identifier graph is
// only written when the plan carried a dictionary.
void HMCalendarData::appendSeriesRecord(EventPlan &plan, QList<HMSyncRecord> &records)
{
    RegularStarts regularStarts;
    const std::shared_ptr<platform::EKEvent> first =
        firstAppleInstanceOfEventKitRecurringEventForNativeId(plan.seriesId, &regularStarts);
    if (!first) {
        DDLogError(QStringLiteral("-- ++ No instance of the recurring event found. Returning nil"));
        return;
    }
    DDLogInfo(QStringLiteral("-- ++ Found Initial instance of Recurring Event. Creating PPP Data"));
    // This copy is what gets its instances dropped, its checksum added and its contents stored in
    // the identifier graph.
    QVariantMap seriesDictionary = plan.seriesIdentifierDictionary.value_or(QVariantMap());
    HMSyncRecord record;
    record.setIsNew(plan.seriesIsNew);
    record.setNativeId(plan.seriesId);
    record.setHmxUid(plan.seriesUid);
    // pppDictionaryForEKEvent leaves its last argument unnamed and unread.
    QVariantMap dictionary = pppDictionaryForEKEvent(*first, &seriesDictionary, 1);
    if (!seriesDictionary.contains(kInstancesKey))
        DDLogError(QStringLiteral("Did not find any instances... something is awry."));
    const QVariantList exceptions =
        exceptionsOfSeries(plan.seriesId, seriesDictionary.value(kInstancesKey).toList(), regularStarts);
    // The expansion is needed only to find the exceptions, so it is removed before the dictionary
    // is kept. The checksum is added afterwards.
    seriesDictionary.remove(kInstancesKey);
    seriesDictionary.insert(kCrcKey, seriesChecksum(plan.seriesId));
    // Having no exceptions is sent as an empty text rather than an empty list.
    dictionary.insert(key(kHMSyncFieldRecurringNSArrayExceptions),
                      exceptions.isEmpty() ? QVariant(QString()) : exceptions);
    record.setDictionary(std::move(dictionary));
    if (plan.seriesIdentifierDictionary)
        identifierGraph()->setDictionary(seriesDictionary, plan.seriesUid);
    records.append(record);
    if (plan.seriesIsNew)
        addRecordAddedToDevice(plan.seriesUid);
}

// Only a regular start on an instance's local day tells anything: one a day and more after the last
// instance is on a later local day in any zone, so the walk stops there. No instance, no walk.
QVariantList HMCalendarData::exceptionsOfSeries(const QString &seriesId, const QVariantList &expansion,
                                                const RegularStarts &regularStarts)
{
    // Instances at or past the listing's reach are dropped before any comparison, so they can
    // never count as exceptions.
    const QVariantList instances = instancesBefore(expansion, listingReach());
    // The starts already found during the instance search are used as they are. A walk is made
    // only when that search flagged one.
    if (!regularStarts.fromWalk)
        return exceptionsOfInstances(instances, regularStarts.found);
    QDateTime last;
    // Invalid dates are skipped, so the latest valid date sets the end of the walk.
    for (const QVariant &instance : instances) {
        const QDateTime date = instance.toDateTime();
        if (date.isValid() && (!last.isValid() || last < date))
            last = date;
    }
    // When no valid date is left, no walk is made. With an empty set of regular starts, every
    // remaining instance is returned as an exception.
    if (!last.isValid())
        return exceptionsOfInstances(instances, {});
    // The walk ends 48 hours after the last instance. This reaches past that instance's local day
    // in any zone, which is all exceptionsOfInstances compares.
    constexpr qint64 kTwoDaysSeconds = 2 * 24 * 3600;
    return exceptionsOfInstances(instances, regularStartsOfSeries(seriesId, last.addSecs(kTwoDaysSeconds)));
}

QVariantList HMCalendarData::instancesBefore(const QVariantList &instances, const QDateTime &reach)
{
    QVariantList before = instances;
    before.removeIf([&reach](const QVariant &instance) { return instance.toDateTime() >= reach; });
    return before;
}

// Matches on local calendar days, not exact times. An instance is an exception only when no
// regular start falls on its local day. A regular 09:00 start with an instance moved to 15:00 the
// same day is not an exception. Moved to the next day, the instance is one, unless that day holds
// its own regular start. Duplicate starts collapse in the set.
QVariantList HMCalendarData::exceptionsOfInstances(const QVariantList &instances, const QList<QDateTime> &regularStarts)
{
    const QTimeZone local = QTimeZone::systemTimeZone();
    QSet<QDate> days;
    for (const QDateTime &start : regularStarts)
        days.insert(start.toTimeZone(local).date());
    QVariantList exceptions;
    for (const QVariant &instance : instances) {
        if (!days.contains(instance.toDateTime().toTimeZone(local).date()))
            exceptions.append(instance);
    }
    return exceptions;
}

// Lists a single event or a detached occurrence as its own record. Its identifier dictionary is
// stored in the graph on every call, whether the record is new or not.
void HMCalendarData::appendEventRecord(EventPlan &plan, const platform::EKEvent &event, QList<HMSyncRecord> &records)
{
    DDLogInfo(QStringLiteral("-- ++ Adding Record to device"));
    HMSyncRecord record;
    record.setIsNew(plan.isNew);
    record.setHmxUid(plan.ownUid);
    record.setNativeId(plan.nativeId);
    record.setDictionary(pppDictionaryForEKEvent(event, &plan.identifierDictionary, 1));
    // As on the series path, the stored dictionary keeps no instances key.
    plan.identifierDictionary.remove(kInstancesKey);
    // Only a detached occurrence records which occurrence it replaces.
    if (event.isDetached())
        plan.identifierDictionary.insert(kOccurrenceKey, occurrenceText(event.occurrenceDate()));
    // The parent link comes from the plan, not from the event. A detached event that the plan does
    // not mark as a known exception gets no parent id.
    if (plan.isKnownSeriesException)
        record.setTheParentId(plan.seriesUid);
    records.append(record);
    if (plan.isNew)
        addRecordAddedToDevice(plan.ownUid);
    identifierGraph()->setDictionary(plan.identifierDictionary, plan.ownUid);
}

// Builds the fields every event record starts with. Only the title goes through
// formattedStringForSync; location and notes are set as given. The zone texts are shared per
// thread, as sharedWithLast describes.
QVariantMap HMCalendarData::eventRecordFields(const QString &title, const QString &location, const QString &notes,
                                              const QString &calendarTitle, bool allDay, const QDateTime &start,
                                              const QDateTime &end)
{
    QVariantMap record;
    setHMValueAsString(record, HMData::formattedStringForSync(title), key(kHMSyncFieldSubject));
    setHMValueAsString(record, location, key(kHMSyncFieldLocation));
    setHMValueAsString(record, notes, key(kHMSyncFieldNote));
    thread_local QString lastZoneName;
    thread_local QString lastZoneData;
    record.insert(key(kHMSyncFieldNSArrayCategories), calendarCategories(calendarTitle));
    record.insert(key(kHMSyncFieldEventTimeZone),
                  sharedWithLast(QString::fromUtf8(QTimeZone::systemTimeZoneId()), lastZoneName));
    // The all-day flag is stored as a bool under the type key.
    record.insert(key(kHMSyncFieldTypeNumber), allDay);
    record.insert(key(kHMSyncFieldNSDateStartDate), start);
    record.insert(key(kHMSyncFieldNSDateEndDate), end);
    record.insert(key(kHMSyncFieldTimeZoneData), sharedWithLast(timeZoneData(), lastZoneData));
    record.insert(key(kHMSyncFieldCompleted), QStringLiteral("0"));
    // Recurrence keys start as empty texts, so a record without a rule still carries them. Rule
    // writers that run later may replace them.
    for (QLatin1StringView name :
         {kHMSyncFieldRecurringRepeat, kHMSyncFieldRecurringRepeatDayOption, kHMSyncFieldRecurringInterval,
          kHMSyncFieldRecurringDayMask, kHMSyncFieldRecurringDayOccurrence})
        record.insert(key(name), QString());
    return record;
}

// Runs after updateEKCalendarDictionary and updatePppDictionary in pppDictionaryForEKEvent. Any
// value those wrote under these keys is therefore replaced by the blank or "0" values here.
void HMCalendarData::appendEmptyEventFields(QVariantMap &record)
{
    for (QLatin1StringView name : {kHMSyncFieldContacts, kHMSyncFieldPhones, kHMSyncFieldEmails,
                                   kHMSyncFieldCategoryColor, kHMSyncFieldColorIndex})
        record.insert(key(name), QString());
    record.insert(key(kHMSyncFieldPrivate), QStringLiteral("0"));
}

QVariantMap HMCalendarData::pppDictionaryForEKEvent(const platform::EKEvent &event, QVariantMap *identifierDictionary,
                                                    quint64)
{
    // An all-day event is listed at noon of its first and last days, so that no time zone moves it to
    // another day (midnight east of UTC is the day before in GMT).
    const QDateTime start =
        event.isAllDay() ? dateUtilities().dateWithNoonTimeForDate(event.startDate()) : event.startDate();
    // The day before endDate is taken as the last day. For example, an all-day event whose endDate
    // is the midnight after its second day is listed ending at noon of that second day.
    const QDateTime end = event.isAllDay() ? dateUtilities().dateWithNoonTimeForDate(event.endDate().addDays(-1))
                                           : event.endDate();
    QVariantMap record =
        eventRecordFields(event.title(), event.location(), event.notes(),
                          event.calendar() ? event.calendar()->title() : QString(), event.isAllDay(), start, end);
    updateEKCalendarDictionary(record, event);
    // With no dictionary from the caller, the writes go to this throwaway map. This way
    // writeRecurrenceEnd always receives a non-null pointer.
    QVariantMap unused;
    updatePppDictionary(record, identifierDictionary ? identifierDictionary : &unused, event);
    appendEmptyEventFields(record);
    // The rule value is added for detached occurrences too, even though updatePppDictionary skips
    // their recurrence fields.
    if (event.hasRecurrenceRules())
        record.insert(key(kHMSyncFieldEKRecurrenceRule), recurrenceRuleValue(event.recurrenceRules().first()));
    return record;
}

// The rule as a record carries it. A listing makes the records of a series one after another, each
// moved occurrence's with the series' rule: they share one rule object (a copied value shares what
// it holds) rather than each keeping its own for as long as the listed records wait to be sent.
QVariant HMCalendarData::recurrenceRuleValue(const platform::EKRecurrenceRule &rule)
{
    // The last value is kept on the object across calls. It is compared only when it holds a rule,
    // which is not the case before the first call.
    const auto *last = m_lastRecurrenceRuleValue.metaType() == QMetaType::fromType<platform::EKRecurrenceRule>()
                           ? static_cast<const platform::EKRecurrenceRule *>(m_lastRecurrenceRuleValue.constData())
                           : nullptr;
    // Equal rules return the same stored QVariant, so consecutive records share one rule object.
    if (!last || *last != rule)
        m_lastRecurrenceRuleValue = QVariant::fromValue(rule);
    return m_lastRecurrenceRuleValue;
}

// Returns false when the event has no rule and writes nothing. It returns true once it has written
// either a parent id or the recurrence fields.
bool HMCalendarData::updatePppDictionary(QVariantMap &record, QVariantMap *identifierDictionary,
                                         const platform::EKEvent &event)
{
    if (!event.hasRecurrenceRules()) {
        DDLogInfo(QStringLiteral("-- No Recurrence Rules Found."));
        return false;
    }
    if (event.isDetached()) {
        DDLogInfo(QStringLiteral("-- Event is detached, ignoring recurring info and setting parent id to '%1'")
                      .arg(event.calendarItemIdentifier()));
        // A detached occurrence gets its own calendarItemIdentifier as parent id. Its rule,
        // interval and end are not written.
        record.insert(key(kHMSyncFieldParentId), event.calendarItemIdentifier());
        return true;
    }
    const platform::EKRecurrenceRule rule = event.recurrenceRules().first();
    DDLogInfo(QStringLiteral("-- Reading Apple Recurrence Rule: %1").arg(rule.description()));
    // The writers are listed as daily, weekly, monthly, yearly. They put the repeat codes "1" to
    // "4".
    writeRuleOfFrequency<platform::EKRecurrenceRule>(
        record, rule, int(rule.frequency()),
        {&HMCalendarData::updateDictionaryWithDailyRecurrenceInfoForEKRecurrence,
         &HMCalendarData::updateDictionaryWithWeeklyRecurrenceInfoForEKRecurrence,
         &HMCalendarData::updateDictionaryWithMonthlyRecurrenceInfoForEKRecurrence,
         &HMCalendarData::updateDictionaryWithYearlyRecurrenceInfoForEKRecurrence});
    // Must follow the frequency writer.
    writeRecurrenceEnd(record, identifierDictionary, event);
    return true;
}

void HMCalendarData::writeRecurrenceEnd(QVariantMap &record, QVariantMap *identifierDictionary,
                                        const platform::EKEvent &event)
{
    // As on the other road: a series ending on a date ends on the record on that date's day.
    const std::optional<platform::EKRecurrenceEnd> end = event.recurrenceRules().first().recurrenceEnd();
    std::optional<RecurrenceEndKeys> keys;
    if (end) {
        // A series that ends after a count has no valid end date, so the date is left invalid. A
        // dated end is moved to midnight of its day.
        const QDateTime lastDay =
            end->endDate().isValid() ? dateUtilities().dateAtMidnightForDate(end->endDate()) : QDateTime();
        keys = RecurrenceEndKeys{lastDay, end->occurrenceCount(), true};
    }
    // Dereferences identifierDictionary, so callers must pass a non-null pointer;
    // pppDictionaryForEKEvent makes sure of this.
    writeRecurrenceEndKeys(record, *identifierDictionary, event.startDate(), keys);
}

bool HMCalendarData::updateDictionaryWithDailyRecurrenceInfoForEKRecurrence(QVariantMap &record,
                                                                            const platform::EKRecurrenceRule &rule)
{
    writeRepeatAndInterval(record, u"1", rule.interval());
    return true;
}

bool HMCalendarData::updateDictionaryWithWeeklyRecurrenceInfoForEKRecurrence(QVariantMap &record,
                                                                             const platform::EKRecurrenceRule &rule)
{
    writeRepeatAndInterval(record, u"2", rule.interval());
    QList<int> days;
    // Every listed weekday goes into the mask. Week numbers are not used for weekly rules.
    for (const platform::EKRecurrenceDayOfWeek &day : rule.daysOfTheWeek())
        days.append(day.dayOfTheWeek());
    writeWeekdayMask(record, days);
    return true;
}

bool HMCalendarData::updateDictionaryWithMonthlyRecurrenceInfoForEKRecurrence(QVariantMap &record,
                                                                              const platform::EKRecurrenceRule &rule)
{
    writeRepeatAndInterval(record, u"3", rule.interval());
    writeMonthlyDay(record, rule.daysOfTheMonth(), firstWeekDay(rule));
    return true;
}

bool HMCalendarData::updateDictionaryWithYearlyRecurrenceInfoForEKRecurrence(QVariantMap &record,
                                                                             const platform::EKRecurrenceRule &rule)
{
    writeRepeatAndInterval(record, u"4", rule.interval());
    // The nth-weekday form is tried first. The day-of-month form is written only when that writer
    // reports false.
    if (!writeYearlyNthWeekDay(record, firstWeekDay(rule), rule.monthsOfTheYear()))
        writeYearlyDayOfMonthOrStartDay(record, rule.daysOfTheMonth(), rule.monthsOfTheYear());
    return true;
}

void HMCalendarData::writeYearlyDayOfMonthOrStartDay(QVariantMap &record, const QList<int> &daysOfTheMonth,
                                                     const QList<int> &monthsOfTheYear)
{
    // Reads the start that eventRecordFields already put in the record. It must therefore run
    // after that step.
    const QDateTime start = record.value(key(kHMSyncFieldNSDateStartDate)).toDateTime();
    const int startMonth = dateUtilities().componentsOf(platform::CalendarUnit::Month, start);
    // The record holds the series from one of its occurrences: of the rule's months, the one it is in.
    writeYearlyDayOfMonth(record,
                          !daysOfTheMonth.isEmpty() ? daysOfTheMonth.first()
                                                    : dateUtilities().componentsOf(platform::CalendarUnit::Day, start),
                          monthsOfTheYear.contains(startMonth) ? QList<int>{startMonth} : monthsOfTheYear);
}

// Returns the first non-detached event in the order eventsOfSeries gives them. While searching, it
// collects the start of every non-detached event.
std::shared_ptr<platform::EKEvent>
HMCalendarData::firstAppleInstanceOfEventKitRecurringEventForNativeId(const QString &seriesId,
                                                                      RegularStarts *instances)
{
    DDLogVerbose(QStringLiteral("++ Looking up initial recurring event record for id: '%1'").arg(seriesId));
    const QList<std::shared_ptr<platform::EKEvent>> matches = eventsOfSeries(seriesId);
    std::shared_ptr<platform::EKEvent> first;
    QList<QDateTime> starts;
    for (const auto &event : std::as_const(matches)) {
        if (event->isDetached())
            continue;
        starts.append(event->startDate());
        if (!first) {
            first = event;
            DDLogInfo(QStringLiteral("++ Loaded recurring event instance of %1 in apple to modify").arg(seriesId));
        }
    }
    // A series whose only match is a detached event returns that event. With several detached
    // matches and no regular one, it returns null.
    if (!first) {
        DDLogWarn(QStringLiteral("++ No non-detached event instance found, checking if this is the only instance"));
        if (matches.size() == 1 && matches.first()->isDetached())
            first = matches.first();
    }
    // When only first occurrences are held, the collected starts cannot show the regular schedule.
    // So an empty list flagged for a walk is passed on instead, and exceptionsOfSeries then walks
    // the series. With no starts collected, the caller's RegularStarts is left untouched.
    if (instances && m_holdsFirstOccurrencesOnly && first && !first->isDetached())
        *instances = RegularStarts{{}, true};
    else if (instances && !starts.isEmpty())
        *instances = RegularStarts{starts, false};
    return first;
}
