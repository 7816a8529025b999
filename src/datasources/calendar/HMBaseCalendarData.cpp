/*
 * Implements the shared base of the calendar and task data sources. Each call chooses between the
 * EventKit road and the older CalendarStore road by the system version, and Outlook syncs skip
 * most store work. prepareForUseOnThread reads the days back, then either probes the calendar or
 * reminders list to write to, or opens the CalendarStore store. Opening resolves the calendars to
 * read and the one to write, and fills the title-keyed cache that calendarWithName,
 * ekCalendarWithName and saveChanges use. Probes report through process-wide flags in
 * GlobalVariables. Listings mark found items by native id and hmUid, and the identifier graph's
 * unmatched dictionaries become device deletions, except for items whose files no longer read.
 */
#include "datasources/calendar/HMBaseCalendarData.h"

#include "datasources/calendar/HMCalendarDataKeys.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/eventkit/CalCalendarStore.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/HMChangeDates.h"
#include "sync/HMIdentifierGraph.h"
#include "sync/HMSyncController.h"
#include "sync/HMSyncFields.h"

#include <atomic>

namespace {

// Numbers the reminders probes in the order they start. Probes hop through a concurrent queue, so
// they may reach the main queue in any order; only the latest one may set the process's flag.
std::atomic<quint64> s_latestRemindersProbe{0};

// The native id and the "hmUid" of a dictionary, joined by a separator neither holds.
QString foundKey(const QVariant &nativeId, const QVariant &hmUid)
{
    // Both foundKeyOf overloads build their keys here, so a key made from a listing's dictionary
    // equals the key of the same graph entry.
    return nativeId.toString() + QChar(0x1f) + hmUid.toString();
}

} // namespace

HMBaseCalendarData::HMBaseCalendarData(qint64 dataSourceType) : m_dataSourceType(dataSourceType)
{
    // Only type 1 gets an events store at construction; the other types rely on stores set later
    // through the setters.
    if (dataSourceType == 1)
        m_storeForEkEvents = platform::EKEventStore::create(platform::EKEntityMaskEvent);
    // The default window runs from six months back to twelve months ahead of today, so it spans
    // eighteen months until a caller moves either end.
    m_calendarDateRangeStart = dateUtilities().monthsFromToday(-6);
    m_calendarDateRangeEnd = dateUtilities().monthsFromToday(12);
}

HMBaseCalendarData::~HMBaseCalendarData() = default;

bool HMBaseCalendarData::isEventKitSystem()
{
    // Asked on each call rather than cached, so every road choice below follows the running
    // system's version.
    return HMSyncController::isEventKitSystem(platform::ProcessInfo::operatingSystemVersion());
}

std::optional<QList<HMSyncRecord>>
HMBaseCalendarData::syncRecordObjectsModifiedAfter(const QDateTime &date, bool includeDeletes,
                                                   const QSet<QString> &excludedHmUids)
{
    // Subclasses override one or both road listings; a road left unoverridden falls through to
    // HMData's generic listing.
    if (isEventKitSystem())
        return syncEventKitRecordObjectsModifiedAfter(date, includeDeletes, excludedHmUids);
    return syncCalendarStoreRecordObjectsModifiedAfter(date, includeDeletes, excludedHmUids);
}

std::optional<QList<HMSyncRecord>>
HMBaseCalendarData::syncEventKitRecordObjectsModifiedAfter(const QDateTime &date, bool includeDeletes,
                                                           const QSet<QString> &excludedHmUids)
{
    return HMData::syncRecordObjectsModifiedAfter(date, includeDeletes, excludedHmUids);
}

std::optional<QList<HMSyncRecord>>
HMBaseCalendarData::syncCalendarStoreRecordObjectsModifiedAfter(const QDateTime &date, bool includeDeletes,
                                                                const QSet<QString> &excludedHmUids)
{
    return HMData::syncRecordObjectsModifiedAfter(date, includeDeletes, excludedHmUids);
}

HMBaseCalendarData::ItemKind HMBaseCalendarData::itemKind() const
{
    // The kind comes from the runtime class name, so a subclass under any other name gets None: it
    // probes no write target, and fallbackCalendarNamed accepts no calendar for it.
    const QString name = className();
    if (name == QLatin1String("HMCalendarData"))
        return ItemKind::Events;
    if (name == QLatin1String("HMTaskData"))
        return ItemKind::Tasks;
    return ItemKind::None;
}

std::shared_ptr<platform::CalCalendarStore> HMBaseCalendarData::calendarStoreIfOpen() const
{
    return m_calendarStore;
}

void HMBaseCalendarData::setCalendarStore(std::shared_ptr<platform::CalCalendarStore> store)
{
    m_calendarStore = std::move(store);
}

void HMBaseCalendarData::prepareForUseOnThread()
{
    // Read before the Outlook return, so even Outlook runs pick up the configured days back.
    m_dateRangeDaysBack = configuredDaysBack();
    if (GlobalVariables::getIsOutlookSync())
        return;
    if (isEventKitSystem()) {
        // Only the task data source writes to a reminders list: probing the calendar data source's
        // events calendar as one would flag it unwritable and end the run before its tasks.
        if (GlobalVariables::getIsContactManagerApple() && itemKind() == ItemKind::Tasks)
            startRemindersProbe();
        // The events probe runs synchronously, so the flag is set before this method returns.
        if (itemKind() == ItemKind::Events)
            probeEventFolderToWriteTo();
        return;
    }
    // An already open store is kept as it is: calendarStore() then returns it without resolving
    // calendars again.
    if (m_calendarStore)
        DDLogWarn(QStringLiteral("WARNING: Calendar Store Already Open"));
    DDLogInfo(QStringLiteral("Opening Calendar Store...."));
    if (calendarStore())
        DDLogInfo(QStringLiteral("Loaded the Calendar Store."));
    else
        DDLogInfo(QStringLiteral("Failed to load the Calendar Store."));
    // Must follow calendarStore(), because the open is what sets the calendar to write to that the
    // probe examines.
    probeCalendarToWriteTo();
}

qint64 HMBaseCalendarData::configuredDaysBack()
{
    auto &defaults = platform::UserDefaults::standardUserDefaults();
    const QString daysBackKey = QStringLiteral("DateRangeDaysBack");
    // Checking for the key first separates "not set" from a stored 0. A stored 0 gives 0 days, and
    // only a missing key gives 90.
    return defaults.objectForKey(daysBackKey).isValid() ? defaults.integerForKey(daysBackKey) : 90;
}

std::optional<quint64> HMBaseCalendarData::calendarFoldersState(const QStringList &calendarIdentifiers)
{
    // Outlook syncs, other contact managers and pre-EventKit systems get no fingerprint, so
    // callers can tell "no state" from a changed state.
    if (GlobalVariables::getIsOutlookSync() || !GlobalVariables::getIsContactManagerApple() || !isEventKitSystem())
        return std::nullopt;
    // A folder that cannot be listed gives none: the read opens the store and says what is wrong.
    const platform::Result<std::optional<quint64>> state =
        platform::EKEventStore::calendarFoldersFingerprint(calendarIdentifiers);
    // A failed read and a successful read with no number both come back as nullopt.
    return state ? *state : std::nullopt;
}

void HMBaseCalendarData::probeCalendarToWriteTo()
{
    if (doesCalendarSupportEvents(m_calendarToWriteTo)) {
        DDLogInfo(QStringLiteral("Yes, the calendar is writable"));
        // The flag is written on both outcomes, so a value left by an earlier probe never survives
        // this one.
        GlobalVariables::setunwritableCalendar(false);
    } else {
        DDLogInfo(QStringLiteral("Nope. It isn't writable."));
        GlobalVariables::setunwritableCalendar(true);
    }
}

// The events calendar the device's records are written to is a folder: one that cannot be written
// ends the run before any of the device's records is taken (and its changes acknowledged), naming the
// folder, as the CalendarStore road does for its calendar.
void HMBaseCalendarData::probeEventFolderToWriteTo()
{
    const QString identifier = categoryIdentifierToWriteTo();
    // A fresh events store is made for each probe and dropped on return, separate from
    // m_storeForEkEvents.
    const auto store = platform::EKEventStore::create(platform::EKEntityMaskEvent);
    const std::shared_ptr<platform::EKCalendar> calendar = store->calendarWithIdentifier(identifier);
    // A calendar that cannot be found counts as writable: the flag is cleared and no error is
    // logged; only an existing read-only calendar stops the run.
    const bool isWritable = !calendar || calendar->allowsContentModifications();
    if (!isWritable) {
        DDLogError(QStringLiteral("ERROR: the calendar folder %1 cannot be written: the device's events are left "
                                  "for a later sync")
                       .arg(platform::EKEventStore::calendarsFolderPath() + QLatin1Char('/') + identifier));
    }
    GlobalVariables::setunwritableCalendar(!isWritable);
}

// The probe runs on the main queue after a hop through the high-priority queue, as the stores want to
// be made there; nothing waits for it. It holds only its own store and the identifier it was given.
// A probe that a later one overtook or replaced sets nothing: the flag answers for the calendar
// chosen last, never for an earlier choice whose probe happened to arrive late.
void HMBaseCalendarData::startRemindersProbe()
{
    const QString identifier = categoryIdentifierToWriteTo();
    // The number is taken before dispatch, so it fixes the start order even though the blocks may
    // reach the main queue in a different order.
    const quint64 probe = ++s_latestRemindersProbe;
    DDLogInfo(QStringLiteral("_categoryIdentifierToWriteTo %1").arg(identifier));
    DDLogInfo(QStringLiteral("Dispatching EKEventStore init on the main thread"));
    // Both lambdas copy only the identifier and the probe number, never this object, so they stay
    // valid after the data source is gone.
    platform::DispatchQueue::global(platform::QueuePriority::High)->async([identifier, probe] {
        platform::DispatchQueue::main()->async([identifier, probe] {
            // Example: probes 1 and 2 start; if 1 reaches the main queue after 2, it finds the
            // counter at 2 and returns without touching the flag.
            if (probe != s_latestRemindersProbe.load()) {
                DDLogInfo(QStringLiteral("A later probe replaced the one for '%1'").arg(identifier));
                return;
            }
            auto store = platform::EKEventStore::create(platform::EKEntityMaskReminder);
            DDLogInfo(QStringLiteral("Eventstore created"));
            const std::shared_ptr<platform::EKCalendar> calendar = store->calendarWithIdentifier(identifier);
            // Unlike the events probe, a reminders list that cannot be found leaves the flag at
            // unwritable.
            bool unwritable = true;
            if (calendar && doesCalendarSupportEKTasks(calendar)) {
                DDLogInfo(QStringLiteral("Yes, the EventKit tasks calendar is writable"));
                unwritable = false;
            }
            GlobalVariables::setunwritableEKCalendar(unwritable);
        });
    });
}

std::shared_ptr<platform::CalCalendarStore> HMBaseCalendarData::calendarStore()
{
    // The lock is held across the open, so a second thread asking at the same time waits and then
    // receives the first thread's store instead of opening another.
    const std::lock_guard lock(m_openMutex);
    DDLogInfo(QStringLiteral("Getting calendarStore"));
    if (m_calendarStore)
        return m_calendarStore;
    openCalendarStoreLocked();
    DDLogInfo(QStringLiteral("returning calendarStore"));
    return m_calendarStore;
}

void HMBaseCalendarData::openCalendarStoreLocked()
{
    m_calendarStore = platform::CalCalendarStore::defaultCalendarStore();
    bool failed = false;
    const QString writeIdentifier = categoryIdentifierToWriteTo();
    // An empty identifier leaves m_calendarToWriteTo as it was; if that is null, the open still
    // counts as failed.
    if (!writeIdentifier.isEmpty())
        m_calendarToWriteTo = m_calendarStore->calendarWithUID(writeIdentifier);
    if (m_calendarToWriteTo) {
        DDLogInfo(QStringLiteral("Loading Calendar '%1' for Writing.").arg(m_calendarToWriteTo->title()));
    } else {
        failed = true;
        DDLogError(QStringLiteral("Loading Calendar with Identifier '%1' for Writing Failed.").arg(writeIdentifier));
    }
    QList<std::shared_ptr<platform::CalCalendar>> toRead;
    // A missing calendar is logged and flagged but does not stop the loop, so the calendars that
    // are found are still read.
    for (const QString &identifier : categoryIdentifiersToSync()) {
        if (auto calendar = m_calendarStore->calendarWithUID(identifier)) {
            DDLogInfo(QStringLiteral("Loading Calendar '%1' for Reading.").arg(calendar->title()));
            toRead.append(calendar);
        } else {
            failed = true;
            DDLogError(QStringLiteral("Loading Calendar with Identifier '%1' for Reading Failed.").arg(identifier));
        }
    }
    // The read list is replaced as a whole on every open, even when it comes out empty.
    m_calendarsToRead = toRead;
    // The cache is rebuilt only when some calendar was loaded, so an open that finds none keeps
    // the earlier title entries. Two calendars with one title keep the later one in
    // sync-identifier order.
    if (!m_calendarsToRead.isEmpty()) {
        m_categoryCalendarsDictionary.clear();
        for (const auto &calendar : std::as_const(m_calendarsToRead))
            m_categoryCalendarsDictionary.insert(calendar->title(), calendar);
    }
    if (failed)
        DDLogError(QStringLiteral("Could not load one or more calendars"));
}

void HMBaseCalendarData::stopUsingOnThread()
{
    if (GlobalVariables::getIsOutlookSync())
        return;
    if (!isEventKitSystem()) {
        // calendarStore() opens the store if none is open yet, so the first message appears unless
        // the open yields null; the store is then released either way.
        DDLogInfo(calendarStore() ? QStringLiteral("Found a calendar store to stop using")
                                  : QStringLiteral("Failed to find a calendar store."));
        setCalendarStore(nullptr);
        return;
    }
    DDLogInfo(m_ekEventStore ? QStringLiteral("Found a calendar store to stop using")
                             : QStringLiteral("Failed to find a calendar store."));
    // Only the EventKit store is released; m_storeForEkEvents and m_storeForEkReminders stay set.
    setEkEventStore(nullptr);
}

// The records of a page are written without a sync each (on either road the stores note the
// folders they wrote); one sync of the folders' file system then covers the page's events,
// reminders and removals.
platform::Status HMBaseCalendarData::syncAppliedChangesToDisk()
{
    // Used on both roads, since the stores on each record which folders they wrote.
    return platform::EKEventStore::syncWrittenFolders();
}

// On the folders a page is made durable as it is applied, and the stores note the folders they wrote
// until a disk sync covers them: with neither waiting, a page of the phone's listing without records
// applies nothing, and the identifier graph stays in its files.
bool HMBaseCalendarData::hasUnsavedChanges()
{
    // Example: on EventKit, with no disk sync awaited and no unsynced writes, the answer is false
    // and the page skips saving; outside EventKit every page is saved.
    if (GlobalVariables::getIsOutlookSync() || !isEventKitSystem())
        return true;
    return waitsForDiskSync() || platform::EKEventStore::hasUnsyncedWrites();
}

// The folders written stay noted for the sync that makes a later page durable.
platform::Status HMBaseCalendarData::writeAppliedChanges()
{
    if (GlobalVariables::getIsOutlookSync())
        return syncAppliedChangesToDisk();
    return platform::EKEventStore::writeStagedFolders();
}

void HMBaseCalendarData::saveChanges()
{
    DDLogInfo(QStringLiteral("saveChangesCalendarStore"));
    // Only the CalendarStore road keeps calendars here to save.
    if (GlobalVariables::getIsOutlookSync() || isEventKitSystem())
        return;
    const std::shared_ptr<platform::CalCalendarStore> store = calendarStore();
    for (const auto &calendar : std::as_const(m_calendarsToRead)) {
        DDLogInfo(QStringLiteral("aCalendar.title %1").arg(calendar->title()));
        // Calendars with an empty title are skipped, not saved.
        if (calendar->title().isEmpty())
            continue;
        const platform::Status saved = store->saveCalendar(calendar);
        if (saved) {
            DDLogInfo(QStringLiteral("saveCalendar == YES"));
            continue;
        }
        // A failed save is logged, and the remaining calendars are still saved.
        DDLogError(QStringLiteral("ERROR: Error saving calendar '%1'.").arg(calendar->title()));
        DDLogError(QStringLiteral("ERROR INFORMATION: %1").arg(saved.error().message()));
    }
}

std::shared_ptr<platform::CalCalendar> HMBaseCalendarData::calendarWithName(const QString &title,
                                                                            bool createNewIfNotFound)
{
    // A cache hit wins even when createNewIfNotFound is true, so no duplicate calendar is created
    // for a known title.
    if (auto known = m_categoryCalendarsDictionary.value(title))
        return known;
    if (!createNewIfNotFound)
        return nullptr;
    auto calendar = platform::CalCalendar::calendar();
    calendar->setTitle(title);
    // Without an open store the save fails with a made-up IoOther error, and the fallback then
    // finds nothing because it also needs the store.
    const platform::Status saved =
        m_calendarStore
            ? m_calendarStore->saveCalendar(calendar)
            : platform::Status(platform::Error(platform::ErrorCode::IoOther, QStringLiteral("no open store")));
    if (saved) {
        // The new calendar's uid joins the identifiers to sync, so the next open reads it as well;
        // the cache entry serves later lookups within this run.
        setCategoryIdentifiersToSync(categoryIdentifiersToSync() << calendar->uid());
        m_categoryCalendarsDictionary.insert(title, calendar);
        return calendar;
    }
    DDLogError(QStringLiteral("ERROR: Error saving calendar for new category %1.").arg(title));
    DDLogError(QStringLiteral("ERROR INFORMATION: %1").arg(saved.error().message()));
    // Example: creating "Work" fails, and an existing events calendar titled "Work" is adopted
    // instead of returning null.
    return fallbackCalendarNamed(title);
}

// After a failed creation: an existing calendar of that title that can hold this data source's items.
std::shared_ptr<platform::CalCalendar> HMBaseCalendarData::fallbackCalendarNamed(const QString &title)
{
    std::shared_ptr<platform::CalCalendar> found;
    if (!m_calendarStore)
        return found;
    // The loop does not stop at the first match. Every qualifying calendar with the title is added
    // to the identifiers to sync, and the last one becomes the cache entry and the result.
    for (const auto &calendar : m_calendarStore->calendars()) {
        const ItemKind kind = itemKind();
        const bool qualifies = (kind == ItemKind::Events && doesCalendarSupportEvents(calendar)) ||
                               (kind == ItemKind::Tasks && doesCalendarSupportTasks(calendar));
        if (!qualifies || calendar->title() != title)
            continue;
        setCategoryIdentifiersToSync(categoryIdentifiersToSync() << calendar->uid());
        m_categoryCalendarsDictionary.insert(title, calendar);
        found = calendar;
    }
    return found;
}

std::shared_ptr<platform::EKCalendar> HMBaseCalendarData::ekCalendarWithName(const QString &title, bool)
{
    // The second parameter is ignored: only titles already in the cache resolve, and nothing is
    // created.
    const auto calendar = m_categoryCalendarsDictionary.value(title);
    return calendar ? calendar->ekCalendar() : nullptr;
}

std::optional<HMBaseCalendarData::RecordIdentity> HMBaseCalendarData::identityOfRecord(const QVariantMap &record) const
{
    RecordIdentity identity;
    identity.uid = HMData::stringForKey(QString(kHMSyncFieldUid), record);
    // A record without a "UID" is refused outright; any other record yields an identity, even one
    // unknown to the graph.
    if (identity.uid.isEmpty()) {
        DDLogError(QStringLiteral("ERROR: Unique ID field not found. Aborting AddUpdateContact"));
        return std::nullopt;
    }
    const std::shared_ptr<HMIdentifierGraph> graph = identifierGraph();
    // With no graph, or no dictionary for the uid, identifier stays empty and nativeId stays an
    // empty string, which callers treat as a record new to the Mac.
    identity.identifier = graph ? graph->dictionaryForHarrowmereUid(identity.uid) : std::nullopt;
    if (identity.identifier)
        identity.nativeId = identity.identifier->value(hmcalendar::kNativeIdKey).toString();
    return identity;
}

bool HMBaseCalendarData::isChangedAfter(const QDateTime &changed, const QDateTime &syncDate)
{
    return hmchangedates::isChangedAfter(changed, syncDate);
}

QString HMBaseCalendarData::textAsReadBack(const QString &recordText)
{
    // Only space, tab and vertical tab are stripped; a line feed at an end survives.
    const auto isBlank = [](QChar unit) { return unit == u' ' || unit == u'\t' || unit == u'\v'; };
    qsizetype first = 0;
    qsizetype end = recordText.size();
    // Example: "  Lunch\t" gives "Lunch", while "   " moves first to the end and gives an empty
    // string.
    while (first < end && isBlank(recordText.at(first)))
        ++first;
    while (end > first && isBlank(recordText.at(end - 1)))
        --end;
    // A text without blanks at its ends is given back as it is, null or not.
    return first == 0 && end == recordText.size() ? recordText : recordText.sliced(first, end - first);
}

bool HMBaseCalendarData::isTextOfRecord(const QString &itemText, const QString &recordText)
{
    // Example: an item reading "Lunch" matches a record " Lunch " through the read-back form, so
    // the record is not taken as changed.
    return itemText == recordText || itemText == textAsReadBack(recordText);
}

bool HMBaseCalendarData::isStoreItemChangedAfter(const QDateTime &stamp, const QDateTime &date,
                                                 QLatin1StringView logMark)
{
    DDLogInfo(QStringLiteral("%1Comparing apple modified date %2 with device modified date %3")
                  .arg(logMark, dateUtilities().localDateTimeStringFromDate(stamp),
                       dateUtilities().localDateTimeStringFromDate(date)));
    // An invalid device date counts as changed, so items without a device date are always sent.
    return !date.isValid() || isChangedAfter(stamp, date);
}

QDateTime HMBaseCalendarData::compensatedDeviceTime(const QVariantMap &record, qint64 timeDifference)
{
    const QDateTime written =
        dateUtilities().dateFromLocalDateTimeString(HMData::stringForKey(QString(kHMSyncFieldLastModified), record));
    DDLogVerbose(
        QStringLiteral("Device Last Modified Time Before Compensation: %1").arg(written.toString(Qt::ISODate)));
    const QDateTime compensated =
        dateUtilities().dateByAdding(-timeDifference, platform::CalendarUnit::Second, written);
    DDLogVerbose(
        QStringLiteral("Device Last Modified Time After Compensation: %1").arg(compensated.toString(Qt::ISODate)));
    return compensated;
}

bool HMBaseCalendarData::deviceWinsConflict(const QDateTime &macModified, quint64 conflictSetting,
                                            const QDateTime &deviceTime, bool &keepItem) const
{
    const std::shared_ptr<HMIdentifierGraph> graph = identifierGraph();
    const QDateTime lastSync = graph ? graph->lastSyncDate() : QDateTime();
    // A conflict exists only when the Mac changed the item strictly after the last sync; any other
    // case lets the device win.
    if (!lastSync.isValid() || !macModified.isValid() || !(lastSync < macModified))
        return true;
    DDLogWarn(QStringLiteral("Found conflict... checking who wins"));
    // Setting 0 lets the newer side win. Example: last sync 9:00, Mac 9:30, device 9:20 means the
    // Mac is newer and keeps its item; a device at 9:40 would win.
    if (conflictSetting == 0 && macModified > deviceTime) {
        DDLogWarn(QStringLiteral("Aborting Quillpad change due to Apple's modification date being more recent."));
        return false;
    }
    if (conflictSetting == 1) {
        DDLogWarn(QStringLiteral("Aborting Quillpad change due to Apple always winnning."));
        return false;
    }
    // Setting 3 still returns true but clears keepItem, so the caller makes a new item instead of
    // overwriting; settings other than 0, 1 and 3 always let the device win.
    if (conflictSetting == 3) {
        DDLogWarn(QStringLiteral("Conflict setting set to duplicate... trying to duplicate record."));
        // keepItem is written only here, so callers must set it to true beforehand.
        keepItem = false;
    }
    DDLogWarn(QStringLiteral("Keeping Quillpad change due to conflict setting."));
    return true;
}

bool HMBaseCalendarData::isLastExchanged(const std::optional<QVariantMap> &identifier,
                                         const std::optional<QString> &checksum)
{
    // A missing dictionary or checksum never counts as exchanged, so such an item is treated as
    // changed on the Mac.
    return identifier && checksum && identifier->value(hmcalendar::kCrcKey).toString() == *checksum;
}

void HMBaseCalendarData::placeNewCalendarStoreItem(platform::CalCalendarItem &item) const
{
    DDLogInfo(QStringLiteral("Creating new native record"));
    // The item is placed in the calendar resolved when the store opened.
    item.setCalendar(calendarToWriteTo());
}

QString HMBaseCalendarData::foundKeyOf(const QVariantMap &dictionary)
{
    return foundKey(dictionary.value(hmcalendar::kNativeIdKey), dictionary.value(hmcalendar::kHmUidKey));
}

QString HMBaseCalendarData::foundKeyOf(const HMIdentifierGraphEntry &entry)
{
    using WellKnownKey = HMIdentifierGraphEntry::WellKnownKey;
    // Uses the entry's well-known keys, so entries are keyed without being converted to maps
    // first.
    return foundKey(entry.valueOf(WellKnownKey::NativeId), entry.valueOf(WellKnownKey::HmUid));
}

QList<QVariantMap> HMBaseCalendarData::dictionariesNotFound(const HMIdentifierGraph::Entries &known,
                                                            const QSet<QString> &found)
{
    QList<QVariantMap> remaining;
    for (const HMIdentifierGraphEntry &entry : known) {
        // Only unmatched entries are converted with toMap, which keeps a large graph cheap when
        // most items are found.
        if (!found.contains(foundKeyOf(entry)))
            remaining.append(entry.toMap());
    }
    return remaining;
}

QSet<QString> HMBaseCalendarData::damagedItemIdentifiers(const std::shared_ptr<platform::EKEventStore> &ekStore)
{
    // A given event store wins; otherwise the CalendarStore store is asked, and opened if needed.
    if (ekStore)
        return ekStore->damagedItemIdentifiers();
    const std::shared_ptr<platform::CalCalendarStore> store = calendarStore();
    return store ? store->damagedItemUIDs() : QSet<QString>();
}

void HMBaseCalendarData::appendDeletionsOfRemaining(
    const QList<QVariantMap> &remaining, const std::function<std::shared_ptr<platform::EKEventStore>()> &eventKitStore,
    const std::function<bool(const QVariantMap &)> &stays, QList<HMSyncRecord> &records)
{
    const std::shared_ptr<HMIdentifierGraph> graph = identifierGraph();
    // The store is asked only when some dictionary is left, so eventKitStore() is not called for
    // an empty list.
    const QSet<QString> damaged = remaining.isEmpty()
                                      ? QSet<QString>()
                                      : damagedItemIdentifiers(isEventKitSystem() ? eventKitStore() : nullptr);
    for (const QVariantMap &dictionary : remaining) {
        // The damaged check comes first, so stays is never consulted for an item whose file cannot
        // be read.
        if (isItemOfDamagedFile(dictionary, damaged) || (stays && stays(dictionary)))
            continue;
        // An item deleted before the device confirmed it: the device knows no id of it to delete.
        if (isUnconfirmed(dictionary)) {
            graph->removeDictionary(dictionary);
            continue;
        }
        const QString hmUid = dictionary.value(hmcalendar::kHmUidKey).toString();
        // The dictionary leaves the graph in the same step as the deletion record is added, so a
        // later listing will not send the deletion again.
        graph->removeDictionary(dictionary);
        records.append(HMSyncRecord::deletionOf(hmUid));
        DDLogInfo(QStringLiteral("Deleting Record '%1' on Device.").arg(hmUid));
    }
}

bool HMBaseCalendarData::isItemOfDamagedFile(const QVariantMap &dictionary, const QSet<QString> &damaged)
{
    // An empty set means no damaged files, so the native id is not even read.
    if (damaged.isEmpty())
        return false;
    const QString nativeId = dictionary.value(hmcalendar::kNativeIdKey).toString();
    bool isDamaged = damaged.contains(nativeId);
    // Each prefix before a "+" is tested as well. Example: "u1+d+t" checks "u1+d+t", then "u1",
    // then "u1+d". A "+" at index 0 ends the walk, leaving only the whole id tested.
    for (qsizetype plus = nativeId.indexOf(QLatin1Char('+')); !isDamaged && plus > 0;
         plus = nativeId.indexOf(QLatin1Char('+'), plus + 1))
        isDamaged = damaged.contains(nativeId.first(plus));
    if (isDamaged) {
        DDLogWarn(QStringLiteral("Not deleting '%1' on the device: its file is still there but cannot be read")
                      .arg(dictionary.value(hmcalendar::kHmUidKey).toString()));
    }
    return isDamaged;
}
