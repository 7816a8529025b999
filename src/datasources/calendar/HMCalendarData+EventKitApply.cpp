// The EventKit road of applying a device record: find the event the record stands for (or its
// duplicate), settle a conflict, write fields, recurrence and alarms, save, and remove the
// occurrences the record lists as exceptions.
#include "datasources/calendar/HMCalendarData.h"
#include "datasources/calendar/HMChecksumArchive.h"

#include "datasources/calendar/HMTaskEventKitHelper.h"
#include "foundation/GlobalVariables.h"
#include "foundation/HMSyncProgressReporting.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSDictionary+HMExtras.h"
#include "platform/eventkit/EKEventStore.h"
#include "sync/HMIdentifierGraph.h"
#include "sync/HMChangeDates.h"
#include "datasources/calendar/HMCalendarDataKeys.h"
#include "datasources/calendar/HMRecurrenceRecordKeys.h"
#include "sync/HMSyncFields.h"

#include <QHash>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <utility>

using namespace hmcalendar;
using namespace hmrecurrence;

namespace {

// The fields of a record that tell its recurrence.
const QLatin1StringView kRecurrenceFields[] = {
    kHMSyncFieldRecurringRepeat,         kHMSyncFieldRecurringInterval,   kHMSyncFieldRecurringDayMask,
    kHMSyncFieldRecurringRepeatDayOption, kHMSyncFieldRecurringDayOfMonth, kHMSyncFieldRecurringDayOccurrence,
    kHMSyncFieldRecurringOccurs,         kHMSyncFieldRecurringNSDateRepeatEnd};

// The fields of a record that tell its alarm.
const QLatin1StringView kAlarmFields[] = {kHMSyncFieldNSNumberAlarmTime, kHMSyncFieldNSDateAlarmDate};

// Whether the two records say the same in the fields: the series' end by its local day (the device
// carries its day only), other dates as moments, the rest as texts (a missing field says what an
// empty one does).
template <std::size_t Count>
bool hasSameFields(const QVariantMap &record, const QVariantMap &other, const QLatin1StringView (&names)[Count])
{
    for (const QLatin1StringView name : names) {
        const QVariant left = record.value(key(name));
        const QVariant right = other.value(key(name));
        const bool areDates = left.typeId() == QMetaType::QDateTime && right.typeId() == QMetaType::QDateTime;
        const QTimeZone local = QTimeZone::systemTimeZone();
        const bool isDay = name == kHMSyncFieldRecurringNSDateRepeatEnd;
        const bool isSame = !areDates ? left.toString() == right.toString()
                            : isDay   ? left.toDateTime().toTimeZone(local).date() ==
                                          right.toDateTime().toTimeZone(local).date()
                                      : left.toDateTime() == right.toDateTime();
        if (!isSame)
            return false;
    }
    return true;
}

QDateTime dateOf(const QVariantMap &record, QLatin1StringView name)
{
    return record.value(key(name)).toDateTime();
}

// The local days an all-day event covers: its first day and how many.
struct AllDayDays
{
    QDate first;
    qint64 count = 0;
    bool operator==(const AllDayDays &) const = default;
};

// The days of a device's all-day record as its event's file keeps them: the local days of its start
// and end. The phone road keeps the phone's days at local noon (noon GMT read as a local date fell
// on the next day in zones twelve hours or more east of UTC), so the record runs from local noon of
// its first day to local noon of the day after its last.
AllDayDays daysOfAllDayRecord(const QDateTime &start, const QDateTime &end)
{
    const QTimeZone local = QTimeZone::systemTimeZone();
    const QDate first = start.toTimeZone(local).date();
    return {first, first.daysTo(end.toTimeZone(local).date())};
}

// The days a new event of the record is written on: at least one.
AllDayDays daysOfNewAllDayEvent(const QDateTime &start, const QDateTime &end)
{
    const AllDayDays days = daysOfAllDayRecord(start, end);
    return {days.first, std::max<qint64>(days.count, 1)};
}

// The days of an all-day event read from its file: from local midnight of its first day to local
// midnight of the day after its last.
AllDayDays daysOfAllDayEvent(const platform::EKEvent &event)
{
    const QTimeZone local = QTimeZone::systemTimeZone();
    const QDate first = event.startDate().toTimeZone(local).date();
    return {first, first.daysTo(event.endDate().toTimeZone(local).date())};
}

// Where the event of a device's all-day record lies: from local midnight of its first day to local
// midnight of the day after its last.
std::pair<QDateTime, QDateTime> localSpanOfAllDayRecord(const QDateTime &start, const QDateTime &end)
{
    const QTimeZone local = QTimeZone::systemTimeZone();
    const AllDayDays days = daysOfNewAllDayEvent(start, end);
    return {QDateTime(days.first, QTime(0, 0), local).toUTC(),
            QDateTime(days.first.addDays(days.count), QTime(0, 0), local).toUTC()};
}

// Whether the event is the one the record was written as, by its times: an all-day record by the
// days its file holds (its noon-GMT times are never the file's local midnights), others exactly.
bool hasTimesOfRecord(const platform::EKEvent &event, bool allDay, const QDateTime &start, const QDateTime &end)
{
    if (!allDay)
        return event.startDate() == start && event.endDate() == end;
    return event.isAllDay() && daysOfAllDayEvent(event) == daysOfNewAllDayEvent(start, end);
}

// The month a record's rule repeats in: its "MONTH"; for a yearly rule that names none, the month of
// its start, in which such a rule repeats.
QString repeatMonthOf(const QVariantMap &record)
{
    const QList<int> months = monthsOf(record);
    if (!months.isEmpty() || integerOf(record, kHMSyncFieldRecurringRepeat) != 4)
        return record.value(key(kHMSyncFieldRecurringMonth)).toString();
    const QDateTime start = dateOf(record, kHMSyncFieldNSDateStartDate);
    return start.isValid() ? QString::number(start.toTimeZone(QTimeZone::systemTimeZone()).date().month()) : QString();
}

// Whether the two records' rules repeat in one month: by the months they name, or, where only one
// names its month, by the month the other repeats in. A device may hold a yearly series sent
// without its month.
bool hasSameRepeatMonth(const QVariantMap &record, const QVariantMap &other)
{
    const QString month = record.value(key(kHMSyncFieldRecurringMonth)).toString();
    const QString otherMonth = other.value(key(kHMSyncFieldRecurringMonth)).toString();
    if (month.isEmpty() == otherMonth.isEmpty())
        return month == otherMonth;
    return repeatMonthOf(record) == repeatMonthOf(other);
}

// The record a new rule of the event is made from. A yearly rule by date names the record's day of
// the month where the event's rule named one: the device has the day of a rule that named none from
// its local start, which may be another day in the zone the rule is read in, and the rule then keeps
// the day of the event's own start.
QVariantMap withRuleDayOfEvent(const platform::EKEvent &event, const QVariantMap &record, qint64 repeat)
{
    const QList<platform::EKRecurrenceRule> rules = event.recurrenceRules();
    if (repeat != 4 || (!rules.isEmpty() && !rules.first().daysOfTheMonth().isEmpty()))
        return record;
    QVariantMap dayless = record;
    dayless.remove(key(kHMSyncFieldRecurringDayOfMonth));
    return dayless;
}

} // namespace

bool HMCalendarData::hasSameRecurrence(const QVariantMap &record, const QVariantMap &other)
{
    return hasSameFields(record, other, kRecurrenceFields) && hasSameRepeatMonth(record, other);
}

bool HMCalendarData::hasSameAlarm(const QVariantMap &record, const QVariantMap &other)
{
    return hasSameFields(record, other, kAlarmFields);
}

bool HMCalendarData::isAtTimesOfRecord(const platform::EKEvent &event, const QVariantMap &record)
{
    const bool allDay = boolForKey(record, key(kHMSyncFieldTypeNumber));
    return event.isAllDay() == allDay && hasTimesOfRecord(event, allDay, dateOf(record, kHMSyncFieldNSDateStartDate),
                                                          dateOf(record, kHMSyncFieldNSDateEndDate));
}

bool HMCalendarData::validateDictionary(const QVariantMap &record) const
{
    return dateOf(record, kHMSyncFieldNSDateStartDate).isValid() && dateOf(record, kHMSyncFieldNSDateEndDate).isValid();
}

// Reasons to leave a record alone before its event is looked for: a result code, or nothing.
std::optional<qint64> HMCalendarData::refusalBeforeLookup(const QVariantMap &record, bool recurring)
{
    if (!validateDictionary(record))
        return 1;
    DDLogVerbose(GlobalVariables::getunwritableCalendar() ? QStringLiteral("getunwritableCalendar == YES")
                                                          : QStringLiteral("getunwritableCalendar == NO"));
    if (GlobalVariables::getunwritableCalendar())
        return 0;
    setCounter(counter() + 1);
    if (const auto progress = GlobalVariables::getCurrentSyncProgressController())
        progress->setUserMessageDirectly(QStringLiteral("Reading Quillpad Events %1").arg(counter()));
    DDLogInfo(QStringLiteral("Updating Mac Event: %1 (%2 - %3) %4")
                  .arg(HMData::stringForKey(key(kHMSyncFieldSubject), record),
                       dateUtilities().localDateTimeStringFromDate(dateOf(record, kHMSyncFieldNSDateStartDate)),
                       dateUtilities().localDateTimeStringFromDate(dateOf(record, kHMSyncFieldNSDateEndDate)),
                       recurring ? QStringLiteral("(RECURRING)") : QStringLiteral("(NOT RECURRING)")));
    if (isBeforeTheSyncRange(record, recurring))
        return 1;
    if (HMData::stringForKey(key(kHMSyncFieldUid), record).isEmpty()) {
        DDLogError(QStringLiteral("ERROR: Unique ID field not found. Aborting AddUpdateContact"));
        return 0;
    }
    return std::nullopt;
}

qint64 HMCalendarData::EKCommandAction(qint32, quint64, quint64 conflictSetting, const QVariantMap &record,
                                       qint64 timeDifference)
{
    const bool recurring = integerOf(record, kHMSyncFieldRecurringRepeat) != 0;
    const std::shared_ptr<platform::EKEventStore> store = ensureEventStore();
    // What the record is compared with and what it is saved over are the folders as one look found
    // them: not read again by each step.
    const platform::EKEventStore::OneLook look(*store);
    // A series read for an earlier record may have been written since.
    forgetSeriesOfRecord();
    if (const std::optional<qint64> refusal = refusalBeforeLookup(record, recurring))
        return *refusal;
    const QDateTime deviceTime = compensatedDeviceTime(record, timeDifference);
    const std::optional<RecordIdentity> identity = identityOfRecord(record);
    if (!identity)
        return 0;
    const std::shared_ptr<HMIdentifierGraph> graph = identifierGraph();
    auto [event, occurrenceToRemove] = findEventAndReplacedOccurrence(*identity, record, recurring);
    // Only a record that names no event of ours is matched by title and times: a record already
    // mapped is written to its own event, never to another one that happens to look the same.
    const bool isMapped = event != nullptr;
    bool keepEvent = true;
    if (event && isDesktopChangeOf(*event, identity->identifier) &&
        !deviceWinsConflict(event->lastModifiedDate(), conflictSetting, deviceTime, keepEvent))
        return 1;
    if (!keepEvent)
        event.reset();
    if (const auto duplicates = isMapped ? QList<std::shared_ptr<platform::EKEvent>>() : isDuplicate(record);
        !duplicates.isEmpty())
        event = duplicates.first();
    qint64 result = 2;
    const std::optional<QVariantMap> sent = event ? recordSentOfEvent(*event, recurring) : std::nullopt;
    if (!event) {
        DDLogInfo(QStringLiteral("Creating new native record"));
        event = platform::EKEvent::eventWithEventStore(store);
        result = 3;
    }
    writeRecordToEvent(*event, record, recurring, sent);
    result = saveAppliedEvent(event, record, recurring, occurrenceToRemove, result, sent);
    if (result >= 2 && graph)
        rememberAppliedEvent(*graph, identity->identifier, identity->uid, *event, recurring);
    DDLogInfo(QStringLiteral("actionResult: %1").arg(result));
    return result;
}

// The event the record stands for, and the occurrence it replaces. A moved occurrence the device
// changed is changed where it stands, under its UID and RECURRENCE-ID: not written anew as an event of
// its own.
std::pair<std::shared_ptr<platform::EKEvent>, std::shared_ptr<platform::EKEvent>>
HMCalendarData::findEventAndReplacedOccurrence(const RecordIdentity &identity, const QVariantMap &record,
                                               bool recurring)
{
    std::shared_ptr<platform::EKEvent> event = findNativeEvent(identity.nativeId, recurring);
    const QDateTime original = identity.identifier ? occurrenceOfEntry(*identity.identifier) : QDateTime();
    std::shared_ptr<platform::EKEvent> occurrence =
        findOccurrenceToRemove(identity.nativeId, HMData::stringForKey(key(kHMSyncFieldParentId), record), original);
    if (!event && occurrence && occurrence->isDetached() && !recurring)
        event = std::exchange(occurrence, nullptr);
    return {event, occurrence};
}

// The checksum and change date of the event as the store gives back what was just written (an all-day
// event's dates read as local days): for a single event, what a listing reads of the text the store
// keeps to list it, with no event made; else the event made again (a moved occurrence: found among
// its series' events). Not looked up again on disk: a change another program made since is not ours
// to checksum, or the next listing would take it for the device's own and never send it.
std::pair<QString, QDateTime> HMCalendarData::writtenChecksumAndDate(const platform::EKEvent &event, bool recurring)
{
    const QString nativeId = event.calendarItemIdentifier();
    if (event.isDetached() && recurring)
        return {seriesChecksum(nativeId), QDateTime()};
    if (event.isDetached()) {
        const std::shared_ptr<platform::EKEvent> stored = storedMovedOccurrence(event);
        return {checksumOfEvent(stored ? *stored : event), stored ? stored->lastModifiedDate() : QDateTime()};
    }
    const std::shared_ptr<platform::EKEventStore> store = ensureEventStore();
    std::pair<QString, QDateTime> fromLook;
    const auto takeLook = [&fromLook](const platform::icallisted::ListedLook &look) {
        fromLook = {checksumText(eventChecksumCrc(look.start, look.end, look.title, look.notes)), look.lastModified};
    };
    if (!recurring && store->visitKnownEventLook(nativeId, takeLook))
        return fromLook;
    // A series is read once: its checksum is taken from the same read.
    const std::shared_ptr<platform::EKEvent> stored = store->knownEventWithIdentifier(nativeId);
    return {recurring ? seriesChecksum(nativeId, stored) : checksumOfEvent(stored ? *stored : event),
            stored ? stored->lastModifiedDate() : QDateTime()};
}

// The moved occurrence just written into its series' file as the store holds it, read as a listing
// reads it: its texts as the file gives them back and the stamp the write gave it (whole seconds).
// Without them the next listing would take the sync's own write, dated after the sync began, for a
// change of the desktop's and send it back. Null when the store holds no such occurrence.
std::shared_ptr<platform::EKEvent> HMCalendarData::storedMovedOccurrence(const platform::EKEvent &event)
{
    const QString seriesId = event.calendarItemIdentifier();
    readEventKitEvents(seriesId);
    for (const std::shared_ptr<platform::EKEvent> &stored : ekEventsArray()) {
        if (stored->isDetached() && stored->calendarItemIdentifier() == seriesId &&
            stored->occurrenceDate() == event.occurrenceDate())
            return stored;
    }
    return nullptr;
}

// Whether the event holds a change of the desktop's that the device's record may conflict with. An
// event a sync wrote from the device's record, its file as that write left it, holds none: its stamp is
// the write's, later than the sync's date, and would otherwise win over the device's next edit of the
// record (made while that sync ran, or on a clock a little behind), which then reached neither side.
bool HMCalendarData::isDesktopChangeOf(const platform::EKEvent &event, const std::optional<QVariantMap> &identifier)
{
    return isChangedSince(true, event.lastModifiedDate(), identifier ? &*identifier : nullptr,
                          event.calendarItemIdentifier());
}

// Keeps the event's identifier dictionary with the checksum of what was just written, so the next
// listing sees the device's own record as unchanged and does not send it back.
void HMCalendarData::rememberAppliedEvent(HMIdentifierGraph &graph, const std::optional<QVariantMap> &identifier,
                                          const QString &uid, const platform::EKEvent &event, bool recurring)
{
    const QString nativeId = event.calendarItemIdentifier();
    m_seriesChecksums.remove(nativeId);
    const auto [checksum, written] = writtenChecksumAndDate(event, recurring);
    m_seriesChecksums.remove(nativeId);
    QVariantMap updated = identifier.value_or(QVariantMap{{kHmUidKey, uid}, {kNativeIdKey, nativeId}});
    updated.insert(kCrcKey, checksum);
    if (event.isDetached()) {
        // The listing's id of one of several moved occurrences at one start carries a number: kept
        // while the occurrence still starts there, or two entries would name one id.
        const QString atStart = detachedNativeId(event);
        const QString listed = updated.value(kNativeIdKey).toString();
        updated.insert(kNativeIdKey, listed.startsWith(atStart + QLatin1Char('+')) ? listed : atStart);
        updated.insert(kOccurrenceKey, occurrenceText(event.occurrenceDate()));
    }
    updated.insert(kWrittenModificationDateKey, written);
    updated.insert(kWrittenFileStampKey, hmchangedates::fileStampText(ensureEventStore()->fileStampOf(nativeId)));
    if (QStringList &uids = m_writtenUidsByItem[nativeId]; uids.isEmpty() || uids.constLast() != uid)
        uids.append(uid);
    m_itemsWrittenSinceStamps.insert(nativeId);
    if (recurring)
        m_seriesWrittenSinceStamps.insert(uid, nativeId);
    if (identifier) {
        graph.setDictionary(updated, uid);
        return;
    }
    DDLogInfo(QStringLiteral("hmUid did not have a identifier record (means no native id was found)."));
    graph.appendDictionary(updated);
}

void HMCalendarData::rememberWrittenFileStamps()
{
    const std::shared_ptr<HMIdentifierGraph> graph = identifierGraph();
    const std::shared_ptr<platform::EKEventStore> store = storeForEkEvents();
    if (!graph || !store)
        return;
    // Taken whether or not records were written: a removal rewrites a file holding other items too.
    const QHash<quint64, quint64> replaced = store->takeOwnFileReplacements();
    keepStampsOfWrittenItems(*graph, *store);
    followOwnReplacements(*graph, replaced);
    refreshWrittenSeriesChecksums(*graph, replaced);
}

void HMCalendarData::keepStampsOfWrittenItems(HMIdentifierGraph &graph, platform::EKEventStore &store)
{
    for (const QString &itemId : std::as_const(m_itemsWrittenSinceStamps)) {
        const QString stamp = hmchangedates::fileStampText(store.fileStampOf(itemId));
        QStringList &uids = m_writtenUidsByItem[itemId];
        // A record written again in a later page is named once more; each is noted once.
        if (uids.size() > 1) {
            std::sort(uids.begin(), uids.end());
            uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        }
        for (const QString &uid : std::as_const(uids)) {
            const std::optional<HMIdentifierGraphEntry> entry = graph.entryForHarrowmereUid(uid);
            if (entry && entry->value(kWrittenFileStampKey).isValid())
                graph.replaceEntryForHarrowmereUid(uid, entry->withValue(kWrittenFileStampKey, stamp));
        }
    }
    m_itemsWrittenSinceStamps.clear();
}

namespace {

// The file status the entry keeps as a write of ours left it; empty when it keeps none.
QByteArray keptFileStamp(const HMIdentifierGraphEntry &entry)
{
    if (const std::optional<QByteArrayView> kept = entry.utf8TextOf(kWrittenFileStampKey))
        return kept->toByteArray();
    const QVariant value = entry.value(kWrittenFileStampKey);
    return value.isValid() ? value.toString().toUtf8() : QByteArray();
}

} // namespace

// A record kept as our write left its file is as we left it still when our own write of another item
// of the file replaced that very version: it follows the file to the status our writes left. One the
// file's status no longer matched (another program wrote the file meanwhile) keeps its status, and
// is read as changed.
void HMCalendarData::followOwnReplacements(HMIdentifierGraph &graph, const QHash<quint64, quint64> &replaced)
{
    if (replaced.isEmpty())
        return;
    // A file written more than once is followed to the status our last write left.
    QHash<QByteArray, QString> placedByReplaced;
    for (auto pair = replaced.cbegin(); pair != replaced.cend(); ++pair) {
        quint64 placed = pair.value();
        for (qsizetype step = 0; step < replaced.size() && replaced.contains(placed); ++step)
            placed = replaced.value(placed);
        placedByReplaced.insert(hmchangedates::fileStampText(pair.key()).toUtf8(),
                                hmchangedates::fileStampText(placed));
    }
    QList<std::pair<QString, HMIdentifierGraphEntry>> followed;
    for (const HMIdentifierGraphEntry &entry : graph.entries()) {
        const auto placed = placedByReplaced.constFind(keptFileStamp(entry));
        const QString uid = placed == placedByReplaced.constEnd()
                                ? QString()
                                : entry.valueOf(HMIdentifierGraphEntry::WellKnownKey::HmUid).toString();
        if (!uid.isEmpty())
            followed.append({uid, entry.withValue(kWrittenFileStampKey, *placed)});
    }
    for (auto &[uid, entry] : followed)
        graph.replaceEntryForHarrowmereUid(uid, std::move(entry));
}

// A series written into a file of several items is staged as a tree until its page is written, and
// the text then written keeps the file's own order of lines: the master's text, whose digest the
// series' checksum holds, is the written one only from then on. Each series whose file our write
// replaced from our own version of it gets the checksum of the series as written.
void HMCalendarData::refreshWrittenSeriesChecksums(HMIdentifierGraph &graph, const QHash<quint64, quint64> &replaced)
{
    const QHash<QString, QString> written = std::exchange(m_seriesWrittenSinceStamps, {});
    if (written.isEmpty() || replaced.isEmpty())
        return;
    const QSet<quint64> placed(replaced.cbegin(), replaced.cend());
    const std::shared_ptr<platform::EKEventStore> store = ensureEventStore();
    for (auto series = written.cbegin(); series != written.cend(); ++series) {
        const std::optional<quint64> stamp = store->fileStampOf(series.value());
        const std::optional<HMIdentifierGraphEntry> entry = graph.entryForHarrowmereUid(series.key());
        if (!stamp || !placed.contains(*stamp) || !entry)
            continue;
        forgetSeriesOfRecord();
        readSeriesOfRecord(series.value());
        m_seriesChecksums.remove(series.value());
        const QString checksum = seriesChecksum(series.value(), store->knownEventWithIdentifier(series.value()));
        m_seriesChecksums.remove(series.value());
        if (!checksum.isEmpty() && entry->value(kCrcKey).toString() != checksum)
            graph.replaceEntryForHarrowmereUid(series.key(), entry->withValue(kCrcKey, checksum));
    }
    forgetSeriesOfRecord();
}

// Held on, the written records (a few hundred bytes an item) would lie beside the rest of the run,
// its graph files' writing included. Items whose status could not be kept yet keep them for a later
// save.
void HMCalendarData::conduitStageDidEnd()
{
    if (m_itemsWrittenSinceStamps.isEmpty()) {
        m_writtenUidsByItem = QHash<QString, QStringList>();
        m_seriesWrittenSinceStamps = QHash<QString, QString>();
    }
}

// Saves the written event, removes the occurrences the record lists and the one it replaces. A new
// event that never reached the store answers 1: it gets no identifier dictionary, or the next listing
// would read the missing event as deleted and delete the device's record.
qint64 HMCalendarData::saveAppliedEvent(const std::shared_ptr<platform::EKEvent> &event, const QVariantMap &record,
                                        bool recurring, const std::shared_ptr<platform::EKEvent> &occurrenceToRemove,
                                        qint64 result, const std::optional<QVariantMap> &sent)
{
    DDLogVerbose(QStringLiteral("Attempting To Save Event."));
    const std::shared_ptr<platform::EKEventStore> store = ensureEventStore();
    forgetSeriesOfRecord();
    // Durable with the page (syncAppliedChangesToDisk), before the graph names the event. A new series
    // is written once, its exceptions left out as it is written.
    const bool isNewSeries = recurring && !sent && event->isNew();
    const platform::Status saved =
        isNewSeries ? store->saveNewEvent(event, exceptionDaysOfNewSeries(record), false)
                    : store->saveEvent(event, recurring ? platform::EKSpan::FutureEvents : platform::EKSpan::ThisEvent,
                                       false);
    if (!isNewSeries)
        removeExceptionOccurrences(*event, record, sent);
    if (occurrenceToRemove)
        (void)store->removeEvent(occurrenceToRemove, platform::EKSpan::ThisEvent, false);
    if (saved)
        return result;
    DDLogError(QStringLiteral("ERROR: Error saving event %1 (%2 - %3) to calendar.")
                   .arg(event->title(), dateUtilities().localDateTimeStringFromDate(event->startDate()),
                        dateUtilities().localDateTimeStringFromDate(event->endDate())));
    DDLogError(QStringLiteral("ERROR INFORMATION: %1").arg(saved.error().message()));
    return result == 3 ? 1 : result;
}

bool HMCalendarData::isBeforeTheSyncRange(const QVariantMap &record, bool recurring)
{
    const QDateTime rangeStart = dateRangeStartingDate();
    const QDateTime repeatEnd = dateOf(record, kHMSyncFieldRecurringNSDateRepeatEnd);
    if (recurring && repeatEnd.isValid() && repeatEnd < rangeStart) {
        DDLogVerbose(
            QStringLiteral("Ignoring recurring event: %1").arg(HMData::stringForKey(key(kHMSyncFieldSubject), record)));
        return true;
    }
    if (!recurring && dateOf(record, kHMSyncFieldNSDateEndDate) < rangeStart) {
        DDLogInfo(QStringLiteral("Ignoring event: %1").arg(HMData::stringForKey(key(kHMSyncFieldSubject), record)));
        return true;
    }
    return false;
}

std::shared_ptr<platform::EKEvent> HMCalendarData::findNativeEvent(const QString &nativeId, bool recurring)
{
    if (nativeId.isEmpty())
        return nullptr;
    DDLogInfo(QStringLiteral("Loading native record '%1'").arg(nativeId));
    if (!recurring)
        return ensureEventStore()->eventWithIdentifier(nativeId);
    readSeriesOfRecord(nativeId);
    for (const auto &candidate : ekEventsArray()) {
        if (candidate->calendarItemIdentifier() != nativeId)
            continue;
        DDLogInfo(QStringLiteral("Loaded recurring event instance of %1 in apple to modify").arg(nativeId));
        return ensureEventStore()->eventWithIdentifier(candidate->calendarItemIdentifier());
    }
    DDLogWarn(QStringLiteral("Recurring event not found in apple."));
    return nullptr;
}

// The occurrence a device-changed occurrence replaces. Its native id holds the occurrence's start
// as a GMT date ("<series>+yyyyMMdd+HH:mm:ss"), so the start is compared in GMT as well: in the
// Mac's own zone an occurrence near midnight would fall on another day and be missed. A record whose
// entry names the original start of the moved occurrence it stands for is that one alone: several
// moved occurrences of a series may start on one day, and the record of one is never written to
// another.
std::shared_ptr<platform::EKEvent> HMCalendarData::findOccurrenceToRemove(const QString &nativeId,
                                                                          const QString &parentId,
                                                                          const QDateTime &original)
{
    if (nativeId.isEmpty() || (parentId.isEmpty() && !nativeId.contains(QLatin1Char('+'))))
        return nullptr;
    const QString seriesPart = nativeId.section(QLatin1Char('+'), 0, 0);
    const QString datePart = nativeId.section(QLatin1Char('+'), 1, 1);
    readEventKitEvents(seriesPart);
    // A moved occurrence of that day is what the record stands for, before an occurrence of the rule
    // that happens to start then: that one stays.
    std::shared_ptr<platform::EKEvent> found;
    for (const auto &candidate : ekEventsArray()) {
        if (candidate->eventIdentifier() != seriesPart)
            continue;
        if (original.isValid() && candidate->isDetached() && candidate->occurrenceDate() == original)
            return candidate;
        if (dateUtilities().dateGmtStringFromDateFormattedForSync(candidate->startDate()) != datePart)
            continue;
        if (candidate->isDetached() && !original.isValid())
            return candidate;
        if (!candidate->isDetached())
            found = candidate;
    }
    return found;
}

QList<std::shared_ptr<platform::EKEvent>> HMCalendarData::isDuplicate(const QVariantMap &record)
{
    const QString recordTitle = HMData::stringForKey(key(kHMSyncFieldSubject), record);
    const QDateTime start = dateOf(record, kHMSyncFieldNSDateStartDate);
    const QDateTime end = dateOf(record, kHMSyncFieldNSDateEndDate);
    const bool allDay = boolForKey(record, key(kHMSyncFieldTypeNumber));
    // A match starts where the record's event does and has its title as the files give it back: only
    // the events overlapping that moment in files holding that title are read. An all-day event
    // starts at local midnight of the first day its file holds.
    readEventKitEvents(QString(), allDay ? localSpanOfAllDayRecord(start, end) : RecordSpan{start, end},
                       textAsReadBack(recordTitle));
    for (const auto &candidate : ekEventsArray()) {
        if (!isTextOfRecord(candidate->title(), recordTitle) || !hasTimesOfRecord(*candidate, allDay, start, end))
            continue;
        // A moved occurrence is its own match: its identifier names its series, which may not be here.
        if (candidate->isDetached())
            return {candidate};
        if (auto found = ensureEventStore()->eventWithIdentifier(candidate->calendarItemIdentifier()))
            return {found};
    }
    return {};
}

std::optional<QVariantMap> HMCalendarData::recordSentOfEvent(const platform::EKEvent &event, bool recurring)
{
    const QString nativeId = event.calendarItemIdentifier();
    if (nativeId.isEmpty())
        return std::nullopt;
    // The series as the listing reads it, so the record is the one the listing sent: read once with
    // the event's lookup when it is the same series.
    if (recurring)
        readSeriesOfRecord(nativeId);
    RegularStarts regularStarts;
    const std::shared_ptr<platform::EKEvent> first =
        recurring ? firstAppleInstanceOfEventKitRecurringEventForNativeId(nativeId, &regularStarts) : nullptr;
    if (recurring && !first)
        return std::nullopt;
    QVariantMap identifierDictionary;
    QVariantMap sent = pppDictionaryForEKEvent(first ? *first : event, &identifierDictionary, 1);
    if (recurring) {
        sent.insert(key(kHMSyncFieldRecurringNSArrayExceptions),
                    exceptionsOfSeries(nativeId, identifierDictionary.value(kInstancesKey).toList(), regularStarts));
    }
    return sent;
}

void HMCalendarData::writeRecordToEvent(platform::EKEvent &event, const QVariantMap &record, bool recurring,
                                        const std::optional<QVariantMap> &sent)
{
    event.setTitle(HMData::stringForKey(key(kHMSyncFieldSubject), record));
    event.setLocation(HMData::stringForKey(key(kHMSyncFieldLocation), record));
    event.setNotes(HMData::stringForKey(key(kHMSyncFieldNote), record));
    writeRecordDatesToEvent(event, record, sent);
    event.setCalendar(eventCalendarToWriteTo());
    // Alarms the device left as they were stay as the item has them (those the device cannot carry too).
    if (!(sent && hasSameAlarm(record, *sent)))
        updateEKCalendarItem(event, record);
    if (recurring && !(sent && hasSameRecurrence(record, *sent)))
        updateRecurrenceOfEKEvent(event, record);
}

// The device's dates as a change of what it was sent: dates it left alone are not written (a series
// keeps its own first start, a floating or a zoned time its form), and moved ones move the event (a
// series: from its own start) by as much as the device moved them.
void HMCalendarData::writeRecordDatesToEvent(platform::EKEvent &event, const QVariantMap &record,
                                             const std::optional<QVariantMap> &sent)
{
    const bool allDay = boolForKey(record, key(kHMSyncFieldTypeNumber));
    const QDateTime start = dateOf(record, kHMSyncFieldNSDateStartDate);
    const QDateTime end = dateOf(record, kHMSyncFieldNSDateEndDate);
    const bool isSameKind = sent && allDay == boolForKey(*sent, key(kHMSyncFieldTypeNumber)) &&
                            event.startDate().isValid() && event.endDate().isValid();
    if (isSameKind && allDay) {
        moveAllDayEvent(event, record, *sent);
        return;
    }
    if (isSameKind) {
        const QDateTime sentStart = dateOf(*sent, kHMSyncFieldNSDateStartDate);
        const QDateTime sentEnd = dateOf(*sent, kHMSyncFieldNSDateEndDate);
        event.setStartDate(event.startDate().addSecs(sentStart.secsTo(start)));
        event.setEndDate(event.endDate().addSecs(sentEnd.secsTo(end)));
        return;
    }
    event.setAllDay(allDay);
    DDLogInfo(QStringLiteral("All day status after setAllDay %1").arg(int(event.isAllDay())));
    event.setStartDate(start);
    event.setEndDate(end);
}

// The device's all-day record runs from noon GMT of its first day to noon GMT of the day after its
// last, read as the days a new event of it would be written on; the one it was sent from noon of the
// event's first local day to noon of its last.
void HMCalendarData::moveAllDayEvent(platform::EKEvent &event, const QVariantMap &record, const QVariantMap &sent)
{
    const QTimeZone local = QTimeZone::systemTimeZone();
    const auto [firstDay, days] =
        daysOfAllDayRecord(dateOf(record, kHMSyncFieldNSDateStartDate), dateOf(record, kHMSyncFieldNSDateEndDate));
    const QDate sentFirstDay = dateOf(sent, kHMSyncFieldNSDateStartDate).toTimeZone(local).date();
    const qint64 sentDays = sentFirstDay.daysTo(dateOf(sent, kHMSyncFieldNSDateEndDate).toTimeZone(local).date()) + 1;
    if (firstDay == sentFirstDay && days == sentDays)
        return;
    const QDateTime start = event.startDate().addDays(sentFirstDay.daysTo(firstDay));
    event.setStartDate(start);
    event.setEndDate(start.addDays(std::max<qint64>(days, 1)));
}

std::shared_ptr<platform::EKCalendar> HMCalendarData::eventCalendarToWriteTo()
{
    const std::shared_ptr<platform::EKEventStore> store = ensureEventStore();
    const QString identifier = categoryIdentifierToWriteTo();
    if (!m_eventCalendarToWriteTo || m_storeOfEventCalendar.lock() != store ||
        m_eventCalendarToWriteTo->calendarIdentifier() != identifier) {
        m_eventCalendarToWriteTo = store->calendarWithIdentifier(identifier);
        m_storeOfEventCalendar = store;
    }
    return m_eventCalendarToWriteTo;
}

namespace {

// The local days of the record's exceptions, in its order, less those of the exceptions it was sent.
QList<QDate> exceptionDaysAddedSince(const QVariantMap &record, const std::optional<QVariantMap> &sent,
                                     const QTimeZone &local)
{
    const QString exceptionsKey = key(kHMSyncFieldRecurringNSArrayExceptions);
    QSet<QDate> sentDays;
    for (const QVariant &exception : sent ? sent->value(exceptionsKey).toList() : QVariantList())
        sentDays.insert(exception.toDateTime().toTimeZone(local).date());
    QList<QDate> days;
    for (const QVariant &exception : record.value(exceptionsKey).toList()) {
        const QDate day = exception.toDateTime().toTimeZone(local).date();
        if (!sentDays.contains(day))
            days.append(day);
    }
    return days;
}

// Only the days around the exceptions are read: the listing's windows reach thirteen years ahead,
// and a series read through them makes an event per occurrence. A day's margin on each side keeps
// every occurrence that starts on an exception's local day, wherever the zone puts its edges.
std::pair<QDateTime, QDateTime> spanOfDays(const QList<QDate> &days, const QTimeZone &local)
{
    const auto [firstDay, lastDay] = std::minmax_element(days.cbegin(), days.cend());
    return {firstDay->addDays(-1).startOfDay(local).toUTC(), lastDay->addDays(2).startOfDay(local).toUTC()};
}

} // namespace

// The occurrences a new series leaves out as it is first written: those the listing's windows would
// find on the exceptions' days, which removeExceptionOccurrences removes from a series written before.
platform::EKOccurrenceDays HMCalendarData::exceptionDaysOfNewSeries(const QVariantMap &record)
{
    const QTimeZone local = QTimeZone::systemTimeZone();
    platform::EKOccurrenceDays leftOut{exceptionDaysAddedSince(record, std::nullopt, local), {}, local};
    DDLogInfo(QStringLiteral("Has exceptions: %1").arg(int(!leftOut.days.isEmpty())));
    if (leftOut.days.isEmpty())
        return leftOut;
    const std::shared_ptr<platform::EKCalendar> calendar = eventCalendarToWriteTo();
    for (const platform::EKPredicate &predicate :
         eventKitPredicates(QString(), std::nullopt, std::nullopt, spanOfDays(leftOut.days, local))) {
        if (calendar && predicate.calendarIdentifiers.contains(calendar->calendarIdentifier()))
            leftOut.windows.append({predicate.startDate, predicate.endDate});
    }
    return leftOut;
}

// Only the exceptions the device added since it was sent the series remove occurrences: one it was
// sent stands for a day the series has no occurrence on as the file says it, never for a deletion.
void HMCalendarData::removeExceptionOccurrences(const platform::EKEvent &saved, const QVariantMap &record,
                                                const std::optional<QVariantMap> &sent)
{
    const QTimeZone local = QTimeZone::systemTimeZone();
    const QList<QDate> days = exceptionDaysAddedSince(record, sent, local);
    DDLogInfo(QStringLiteral("Has exceptions: %1").arg(int(!days.isEmpty())));
    if (days.isEmpty())
        return;
    readEventKitEvents(saved.calendarItemIdentifier(), std::nullopt, std::nullopt, OccurrencesRead::All,
                       spanOfDays(days, local));
    // The series' regular occurrences by their local day, each day worked out once: a series with
    // many exceptions is not walked once per exception.
    QHash<QDate, QList<std::shared_ptr<platform::EKEvent>>> occurrencesByDay;
    for (const auto &candidate : ekEventsArray()) {
        // A moved occurrence is the device's own record; only regular ones are removed here.
        if (candidate->calendarItemIdentifier() == saved.calendarItemIdentifier() && !candidate->isDetached())
            occurrencesByDay[candidate->startDate().toTimeZone(local).date()].append(candidate);
    }
    QList<std::shared_ptr<platform::EKEvent>> doomed;
    for (const QDate &day : days)
        doomed.append(occurrencesByDay.value(day));
    // One write of the series' file for all of them, not one per occurrence.
    (void)ensureEventStore()->removeOccurrences(doomed, false);
}

bool HMCalendarData::updateRecurrenceOfEKEvent(platform::EKEvent &event, const QVariantMap &record)
{
    DDLogInfo(QStringLiteral("Updating Recurring info..."));
    const qint64 repeat = integerOf(record, kHMSyncFieldRecurringRepeat);
    if (repeat == 0)
        return false;
    const std::optional<platform::EKRecurrenceRule> rule =
        ruleOfRecord<platform::EKRecurrenceRule, platform::EKRecurrenceEnd>(
            withRuleDayOfEvent(event, record, repeat), repeat,
            {&HMCalendarData::dailyEventKitRecurrenceRuleFromDictionary,
             &HMCalendarData::weeklyEventKitRecurrenceRuleFromDictionary,
             &HMCalendarData::monthlyEventKitRecurrenceRuleFromDictionary,
             &HMCalendarData::yearlyEventKitRecurrenceRuleFromDictionary});
    event.setRecurrenceRules(rule ? QList<platform::EKRecurrenceRule>{*rule} : QList<platform::EKRecurrenceRule>{});
    return true;
}

std::optional<platform::EKRecurrenceRule>
HMCalendarData::dailyEventKitRecurrenceRuleFromDictionary(const QVariantMap &record,
                                                          const std::optional<platform::EKRecurrenceEnd> &end)
{
    return platform::EKRecurrenceRule(platform::EKRecurrenceFrequency::Daily,
                                      int(integerOf(record, kHMSyncFieldRecurringInterval)), {}, {}, {}, {}, {}, {},
                                      end);
}

std::optional<platform::EKRecurrenceRule>
HMCalendarData::weeklyEventKitRecurrenceRuleFromDictionary(const QVariantMap &record,
                                                           const std::optional<platform::EKRecurrenceEnd> &end)
{
    QList<platform::EKRecurrenceDayOfWeek> days;
    for (const int day : appleDaysFromHmDayMask(integerOf(record, kHMSyncFieldRecurringDayMask))) {
        if (day <= 7)
            days.append(platform::EKRecurrenceDayOfWeek::dayOfWeek(day));
    }
    return platform::EKRecurrenceRule(platform::EKRecurrenceFrequency::Weekly,
                                      int(integerOf(record, kHMSyncFieldRecurringInterval)), days, {}, {}, {}, {}, {},
                                      end);
}

std::optional<platform::EKRecurrenceRule>
HMCalendarData::monthlyEventKitRecurrenceRuleFromDictionary(const QVariantMap &record,
                                                            const std::optional<platform::EKRecurrenceEnd> &end)
{
    const int interval = int(integerOf(record, kHMSyncFieldRecurringInterval));
    const qint64 option = integerOf(record, kHMSyncFieldRecurringRepeatDayOption);
    if (option == 1) {
        const RecordNthWeekDay nth = nthWeekDayOf(record);
        const auto day = platform::EKRecurrenceDayOfWeek::dayOfWeek(nth.appleDay, nth.weekNumber);
        return platform::EKRecurrenceRule(platform::EKRecurrenceFrequency::Monthly, interval, {day}, {}, {}, {}, {}, {},
                                          end);
    }
    if (option != 0)
        return std::nullopt;
    const qint64 dayOfMonth = integerOf(record, kHMSyncFieldRecurringDayOfMonth);
    return platform::EKRecurrenceRule(platform::EKRecurrenceFrequency::Monthly, interval, {},
                                      dayOfMonth > 0 ? QList<int>{int(dayOfMonth)} : QList<int>{}, {}, {}, {}, {}, end);
}

std::optional<platform::EKRecurrenceRule>
HMCalendarData::yearlyEventKitRecurrenceRuleFromDictionary(const QVariantMap &record,
                                                           const std::optional<platform::EKRecurrenceEnd> &end)
{
    const int interval = int(integerOf(record, kHMSyncFieldRecurringInterval));
    const QList<int> months = monthsOf(record);
    if (integerOf(record, kHMSyncFieldRecurringRepeatDayOption) == 1) {
        const RecordNthWeekDay nth = nthWeekDayOf(record);
        const auto day = platform::EKRecurrenceDayOfWeek::dayOfWeek(nth.appleDay, nth.weekNumber);
        return platform::EKRecurrenceRule(platform::EKRecurrenceFrequency::Yearly, interval, {day}, {}, months, {}, {},
                                          {}, end);
    }
    return platform::EKRecurrenceRule(platform::EKRecurrenceFrequency::Yearly, interval, {},
                                      yearlyDaysOfTheMonthOf(record, months), months, {}, {}, {}, end);
}
