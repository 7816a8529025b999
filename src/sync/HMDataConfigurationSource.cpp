/*
 * Answers a sync run's configuration questions from one shared profile and writes the run's
 * results back into it. Each query takes one copy of the profile pointer and answers empty, zero
 * or false when no profile is set. For each conduit, startProcessingSyncForConduitData copies the
 * profile's settings onto the conduit state. prepareConduitDataForProcessing then makes a data
 * source from a process-wide factory registry and either attaches its identifier graph or leaves
 * it in its files. saveProgressForConduitData journals each page,
 * cleanupConduitDataAfterProcessing stamps and finishes the graph, and
 * finishedProcessingSyncForConduitData stores dates and counts in the profile.
 */
#include "sync/HMDataConfigurationSource.h"

#include "foundation/GlobalVariables.h"

#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSString+stripHtml.h"
#include "platform/foundation/LockedField.h"
#include "sync/HMData.h"
#include "sync/HMIdentifierGraph.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "sync/HMSyncConduitData.h"

#include <QHash>

#include <array>
#include <optional>

namespace {

// The push channel's host, a fixed host of the cloud service.
const QString kPushHostName = QStringLiteral("push.quillnest.com");

// Process-wide state shared by every instance: the data-source factories keyed by class name and
// the optional Outlook record counter, all guarded by the one mutex.
struct Registry
{
    std::mutex mutex;
    QHash<QString, HMDataConfigurationSource::DataSourceFactory> factories;
    HMDataConfigurationSource::OutlookRecordCounter outlookCounter;
};

Registry &registry()
{
    // A function-local static is built on first use and its initialisation is thread-safe, so
    // registration at start-up does not depend on the order in which files' statics are
    // initialised.
    static Registry instance;
    return instance;
}

std::shared_ptr<HMData> makeDataSource(const QString &className)
{
    // The factory is copied out under the lock and called after the lock is released, so a factory
    // that itself registers or makes data sources does not deadlock on the non-recursive mutex.
    HMDataConfigurationSource::DataSourceFactory factory;
    {
        const std::lock_guard lock(registry().mutex);
        factory = registry().factories.value(className);
    }
    // An unregistered class name gives an empty function from QHash::value, so the result is null
    // rather than a throw.
    return factory ? factory() : nullptr;
}

bool isOutlookContactManager(quint64 contactManager)
{
    return contactManager == quint64(HMContactManager::Outlook14) || contactManager == quint64(HMContactManager::Outlook15);
}

// The data source class of each conduit, in the order of the profile's conduit table.
constexpr std::array<const char *, kProfileConduitCount> kConduitDataClasses{"HMContactData", "HMCalendarData",
                                                                             "HMTaskData", "HMMemoData"};

// The profile's entry of a sync conduit, numbered from 1 in the table's order; none for another number.
std::optional<HMProfileConduit> profileConduitOf(quint64 conduit)
{
    // Example: conduit 1 maps to entry 0 (contacts) and 4 to entry 3 (memos), while 0 or 5 give
    // nullopt, which every caller treats as a conduit to ignore.
    if (conduit < 1 || conduit > kProfileConduitCount)
        return std::nullopt;
    return HMProfileConduit(conduit - 1);
}

} // namespace

HMDataConfigurationSource::HMDataConfigurationSource(std::shared_ptr<HMProfileManager> profileManager,
                                                     std::shared_ptr<HMProfile> profile)
    : m_profileManager(std::move(profileManager)), m_profile(std::move(profile))
{
}

std::shared_ptr<HMProfileManager> HMDataConfigurationSource::profileManager() const
{
    return platform::lockedCopy(m_referencesMutex, m_profileManager);
}

void HMDataConfigurationSource::setProfileManager(std::shared_ptr<HMProfileManager> profileManager)
{
    platform::lockedAssign(m_referencesMutex, m_profileManager, std::move(profileManager));
}

std::shared_ptr<HMProfile> HMDataConfigurationSource::profile() const
{
    // Each method below takes one copy of the profile through this and works on that copy, so a
    // concurrent setProfile cannot switch profiles partway through a call.
    return platform::lockedCopy(m_referencesMutex, m_profile);
}

void HMDataConfigurationSource::setProfile(std::shared_ptr<HMProfile> profile)
{
    platform::lockedAssign(m_referencesMutex, m_profile, std::move(profile));
}

void HMDataConfigurationSource::registerDataSourceClass(const QString &className, DataSourceFactory factory)
{
    const std::lock_guard lock(registry().mutex);
    // An empty factory removes the entry, so later makes of that class give null.
    if (factory)
        registry().factories.insert(className, std::move(factory));
    else
        registry().factories.remove(className);
}

std::shared_ptr<HMData> HMDataConfigurationSource::makeDataSourceOfClass(const QString &className)
{
    return makeDataSource(className);
}

void HMDataConfigurationSource::setOutlookRecordCounter(OutlookRecordCounter counter)
{
    const std::lock_guard lock(registry().mutex);
    // An empty counter makes finishedProcessingSyncForConduitData keep each conduit's own record
    // count.
    registry().outlookCounter = std::move(counter);
}

QString HMDataConfigurationSource::configurationId() const
{
    const std::shared_ptr<HMProfile> current = profile();
    return current ? current->filename() : QString();
}

QVariant HMDataConfigurationSource::backgroundSyncInterval() const
{
    const std::shared_ptr<HMProfile> current = profile();
    if (!current || !current->backgroundSyncEnabled())
        return {};
    bool isNumber = false;
    const qint64 code = current->backgroundSyncInterval().toLongLong(&isNumber);
    // The stored text is multiplied by 60, so "15" gives 900. Disabled background sync, no profile
    // or non-numeric text all give an invalid QVariant.
    return isNumber ? QVariant(code * 60) : QVariant();
}

bool HMDataConfigurationSource::usePushNotifications() const
{
    const std::shared_ptr<HMProfile> current = profile();
    return current && current->pushNotificationsEnabled();
}

quint64 HMDataConfigurationSource::deviceType() const
{
    const std::shared_ptr<HMProfile> current = profile();
    // Zero is the answer for a missing profile in this and the next two enum queries.
    return current ? quint64(current->deviceType()) : 0;
}

quint64 HMDataConfigurationSource::syncMethod() const
{
    const std::shared_ptr<HMProfile> current = profile();
    return current ? quint64(current->syncMethod()) : 0;
}

quint64 HMDataConfigurationSource::contactManager() const
{
    const std::shared_ptr<HMProfile> current = profile();
    return current ? quint64(current->contactManager()) : 0;
}

bool HMDataConfigurationSource::rereadDeviceOnNextSync() const
{
    const std::shared_ptr<HMProfile> current = profile();
    return current && current->rereadDeviceOnNextSync();
}

bool HMDataConfigurationSource::rereadAppleOnNextSync() const
{
    const std::shared_ptr<HMProfile> current = profile();
    return current && current->rereadAppleOnNextSync();
}

void HMDataConfigurationSource::setRereadDeviceOnNextSync(bool reread)
{
    if (const std::shared_ptr<HMProfile> current = profile())
        current->setRereadDeviceOnNextSync(reread);
}

void HMDataConfigurationSource::setRereadAppleOnNextSync(bool reread)
{
    if (const std::shared_ptr<HMProfile> current = profile())
        current->setRereadAppleOnNextSync(reread);
}

bool HMDataConfigurationSource::saveConfigurationChanges()
{
    const std::shared_ptr<HMProfile> current = profile();
    const std::shared_ptr<HMProfileManager> manager = profileManager();
    if (!current || !manager) {
        DDLogError(QStringLiteral("The profile cannot be saved: the configuration has no profile or no profile manager"));
        return false;
    }
    // The result is the manager's own success flag for writing this profile.
    return manager->saveProfile(*current);
}

bool HMDataConfigurationSource::isConduitPurging(quint64 conduit) const
{
    const std::shared_ptr<HMProfile> current = profile();
    const std::optional<HMProfileConduit> entry = profileConduitOf(conduit);
    // A conduit number outside 1 to 4 reads as not purging.
    return current && entry && current->conduitSettings(*entry).purgeOnNextSync;
}

void HMDataConfigurationSource::setConduitPurging(quint64 conduit, bool isPurging)
{
    const std::shared_ptr<HMProfile> current = profile();
    if (const std::optional<HMProfileConduit> entry = profileConduitOf(conduit); current && entry)
        current->setPurgeOnNextSync(*entry, isPurging);
}

QVariant HMDataConfigurationSource::settingValueForSetting(qint64 setting) const
{
    const std::shared_ptr<HMProfile> current = profile();
    if (!current)
        return {};
    const HMProfile &p = *current;
    // Several numbers share one profile field, and any number not listed gives an invalid
    // QVariant.
    switch (setting) {
    case 1:
        return QStringLiteral("10.x");
    case 2:
        return QStringLiteral("5.x");
    case 4:
    case 15:
        return p.hhUserId();
    case 5:
    case 19:
    case 20:
        return p.hhPassword();
    case 6:
        return p.company();
    case 7:
        return p.pppDataPath();
    case 8:
        return p.pppLastFileUpdateTime();
    case 9:
        return qint64(p.lastUploadPacketNumber());
    case 10:
        return qint64(p.lastDownloadPacketNumber());
    case 11:
        return p.lastPacketNumberA();
    case 12:
        return p.lastPacketNumberD();
    case 13:
        return p.lastPacketNumberT();
    case 14:
        return p.lastPacketNumberM();
    case 16:
        return p.quillnestPassword();
    case 17:
    case 38:
        return p.filename();
    case 21:
        return p.hhIpAddress();
    case 35:
        return kPushHostName;
    case 36: {
        QString user = p.hhUserId();
        // The id is copied into a local first because replace edits in place. For example "a@b"
        // becomes "a#b@localhost", leaving a single @.
        return QStringLiteral("%1@localhost").arg(user.replace(QLatin1Char('@'), QLatin1Char('#')));
    }
    case 37:
        return md5(p.hhPassword()).toLower();
    default:
        return {};
    }
}

QString HMDataConfigurationSource::stringValueForSetting(qint64 setting) const
{
    const QVariant value = settingValueForSetting(setting);
    // Only strings and numbers are turned into text; any other type, including an invalid
    // QVariant, gives an empty string.
    switch (value.metaType().id()) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toString();
    default:
        return QString(QLatin1String(""));
    }
}

void HMDataConfigurationSource::setSetting(qint64 setting, const QVariant &value)
{
    const std::shared_ptr<HMProfile> current = profile();
    if (!current)
        return;
    HMProfile &p = *current;
    // Only the file update time and the packet counters can be written. Any other setting is
    // logged and ignored, and a missing profile ignores all of them.
    switch (setting) {
    case 8:
        p.setPppLastFileUpdateTime(value.toString());
        return;
    case 9:
        p.setLastUploadPacketNumber(value.toInt());
        return;
    case 10:
        p.setLastDownloadPacketNumber(value.toInt());
        return;
    case 11:
        p.setLastPacketNumberA(value.toLongLong());
        return;
    case 12:
        p.setLastPacketNumberD(value.toLongLong());
        return;
    case 13:
        p.setLastPacketNumberT(value.toLongLong());
        return;
    case 14:
        p.setLastPacketNumberM(value.toLongLong());
        return;
    default:
        DDLogError(QStringLiteral("Unhandled HMSyncControllerSetting (%1) was set").arg(setting));
    }
}

void HMDataConfigurationSource::startProcessingSyncForConduitData(HMSyncConduitData &conduitData)
{
    const std::shared_ptr<HMProfile> current = profile();
    if (!current)
        return;
    // Conduit numbers outside 1 to 4 leave the conduit state untouched.
    const std::optional<HMProfileConduit> conduit = profileConduitOf(conduitData.conduit());
    if (!conduit)
        return;
    // The graphs this run writes are its method's: the plain graph file names go to the method that
    // first syncs.
    current->claimGraphFileNames();
    // A reference into the profile's table, kept alive for the rest of the method by the profile
    // copy held above.
    const HMProfileConduitSettings &settings = current->conduitSettings(*conduit);
    // Memos take part only with Outlook, the one contact manager that keeps them.
    const bool isMemos = *conduit == HMProfileConduit::Memos;
    // Example: a memos conduit with syncEnabled, under a contact manager whose name lacks
    // "Outlook", comes out disabled; every other conduit follows syncEnabled alone.
    const bool enabled =
        settings.syncEnabled && (!isMemos || current->contactManagerName().contains(QLatin1String("Outlook")));
    conduitData.setSyncEnabled(enabled);
    if (isMemos)
        DDLogVerbose(QStringLiteral("theSyncConduitData.syncEnabled %1").arg(int(enabled)));
    // The class picked here is the name prepareConduitDataForProcessing later hands to the factory
    // registry. The index is in range because the conduit came through profileConduitOf.
    conduitData.setConduitDataClass(QLatin1String(kConduitDataClasses[size_t(*conduit)]));
    conduitData.setSyncDirection(quint64(settings.syncDirection));
    conduitData.setSyncDirectionName(settings.syncDirectionName);
    conduitData.setSyncDeletions(quint64(settings.syncDeletions));
    conduitData.setSyncDeletionsName(settings.syncDeletionsName);
    conduitData.setConflictSettingName(settings.conflictSettingName);
    conduitData.setConflictSetting(quint64(settings.conflictSetting));
    conduitData.setPurgeOnNextSync(settings.purgeOnNextSync);
    conduitData.setRereadAppleOnNextSync(current->rereadAppleOnNextSync());
    conduitData.setRereadDeviceOnNextSync(current->rereadDeviceOnNextSync());
    // Raw numbers 2 and 3 are the calendar and task entries in the table's order; contacts and
    // memos get no category identifiers.
    if (conduitData.conduit() == 2) {
        conduitData.setCategoryIdentifierToWriteTo(current->eventCalendarIdentifierToWriteTo());
        conduitData.setCategoryIdentifiersToSync(current->eventCalendarIdentifiersToSync());
    } else if (conduitData.conduit() == 3) {
        conduitData.setCategoryIdentifierToWriteTo(current->taskCalendarIdentifierToWriteTo());
        conduitData.setCategoryIdentifiersToSync(current->taskCalendarIdentifiersToSync());
    }
}

void HMDataConfigurationSource::prepareConduitDataForProcessing(HMSyncConduitData &conduitData)
{
    const quint64 conduit = conduitData.conduit();
    // Numbers outside 1 to 4, the same range profileConduitOf accepts, get no data source.
    if (conduit < 1 || conduit > 4)
        return;
    const std::shared_ptr<HMData> dataSource = makeDataSource(conduitData.conduitDataClass());
    // Set even when null, so a missing factory clears any earlier source on the conduit.
    conduitData.setConduitData(dataSource);
    if (!dataSource) {
        DDLogError(QStringLiteral("No data source of class %1 is available").arg(conduitData.conduitDataClass()));
        return;
    }
    const std::shared_ptr<HMProfile> current = profile();
    // Categories reach the source before the graph is chosen, so they are set whether the graph is
    // deferred or attached.
    dataSource->setCategoryIdentifiersToSync(conduitData.categoryIdentifiersToSync());
    dataSource->setCategoryIdentifierToWriteTo(conduitData.categoryIdentifierToWriteTo());
    // With a summary that still stands, the graph stays unread and the eager read below is
    // skipped.
    if (current && leaveGraphInFiles(conduitData, *dataSource, current))
        return;
    const std::shared_ptr<HMIdentifierGraph> graph =
        current ? current->identifierGraphForConduit(conduitData.conduitShortIdentifierString()) : nullptr;
    // When getIsOutlookSync is true, a missing graph is allowed; the source then runs with a null
    // graph and an invalid last sync date.
    if (current && !graph && !GlobalVariables::getIsOutlookSync()) {
        // Without its graph the conduit cannot tell its records from new ones and would double them.
        DDLogError(QStringLiteral("The identifier graph of conduit %1 could not be read or set aside")
                       .arg(conduitData.conduitShortIdentifierString()));
        // Clearing the source makes the later steps skip this conduit: clean-up then finds no
        // graph, no summary and no store state to keep.
        conduitData.setConduitData(nullptr);
        return;
    }
    dataSource->setIdentifierGraph(graph);
    conduitData.setLastSyncDate(graph ? graph->lastSyncDate() : QDateTime());
}

// A graph whose summary still stands for its files is left in them: the run takes its date from the
// summary, and reads the graph only when a record, a deletion or a changed store needs it.
bool HMDataConfigurationSource::leaveGraphInFiles(HMSyncConduitData &conduitData, HMData &dataSource,
                                                  const std::shared_ptr<HMProfile> &current)
{
    const QString letter = conduitData.conduitShortIdentifierString();
    std::optional<HMIdentifierGraphSummary> summary =
        HMProfileManager::identifierGraphSummaryForProfile(*current, letter);
    if (!summary)
        return false;
    conduitData.setLastSyncDate(summary->lastSyncDate());
    // The data source may outlive the profile: a read after it went finds no graph.
    const std::weak_ptr<HMProfile> weakProfile = current;
    // The reader captures the profile weakly and the letter by value, so it can run after this
    // call returns without keeping the profile alive.
    const auto read = [weakProfile, letter]() -> std::shared_ptr<HMIdentifierGraph> {
        const std::shared_ptr<HMProfile> owner = weakProfile.lock();
        return owner ? owner->identifierGraphForConduit(letter) : nullptr;
    };
    // The summary is moved out of the optional; the data source keeps it until the first read of
    // the graph uses it.
    dataSource.setIdentifierGraphInFiles(std::move(*summary), read);
    return true;
}

namespace {

// Pages written for a later disk sync reach the disk before any save of the graph, which names their
// records: a graph saved first and a power cut would leave it naming records the disk lost.
bool storeIsDurable(HMData &dataSource, const QString &letter)
{
    // A source that does not wait for a disk sync counts as durable at once.
    if (!dataSource.waitsForDiskSync())
        return true;
    // A failed flush is logged, and both callers then skip saving the graph.
    const platform::Status synced = dataSource.makeAppliedChangesDurable();
    if (!synced)
        DDLogError(QStringLiteral("The identifier graph of conduit %1 was not saved: its records could not be "
                                  "made durable: %2")
                       .arg(letter, synced.error().message()));
    return bool(synced);
}

} // namespace

bool HMDataConfigurationSource::saveProgressForConduitData(HMSyncConduitData &conduitData)
{
    const std::shared_ptr<HMData> dataSource = conduitData.conduitData();
    const std::shared_ptr<HMIdentifierGraph> graph = dataSource ? dataSource->identifierGraph() : nullptr;
    const QString letter = conduitData.conduitShortIdentifierString();
    const std::shared_ptr<HMProfile> current = profile();
    // No graph, the letter "-" or no profile leaves nothing to journal, and counts as success so
    // the run goes on.
    if (!graph || letter == QLatin1String("-") || !current)
        return true;
    // Fails before journaling when the store could not be flushed, so the graph never names
    // records the disk lost.
    if (!storeIsDurable(*dataSource, letter))
        return false;
    // Per page only the page's changes are written, to the journal beside the graph file.
    if (HMProfileManager::journalIdentifier(*graph, *current, letter))
        return true;
    DDLogError(QStringLiteral("The identifier graph of conduit %1 was not saved").arg(letter));
    return false;
}

void HMDataConfigurationSource::finishIdentifierGraph(const HMSyncConduitData &conduitData,
                                                      const HMIdentifierGraph &graph)
{
    const QString letter = conduitData.conduitShortIdentifierString();
    const std::shared_ptr<HMProfile> current = profile();
    const std::shared_ptr<HMData> dataSource = conduitData.conduitData();
    // A conduit with no source skips the durability check and is finished directly.
    if (letter == QLatin1String("-") || !current || (dataSource && !storeIsDurable(*dataSource, letter)))
        return;
    // The run's date goes to the journal, which is folded into the graph file once it has grown long.
    if (!HMProfileManager::finishIdentifier(graph, *current, letter))
        DDLogError(QStringLiteral("The identifier graph of conduit %1 was not saved").arg(letter));
}

void HMDataConfigurationSource::cleanupConduitDataAfterProcessing(HMSyncConduitData &conduitData)
{
    const quint64 conduit = conduitData.conduit();
    if (conduit < 1 || conduit > 4)
        return;
    // The run's start date is stamped on both the graph and the conduit, so the next run reads
    // from when this one began.
    const QDateTime startDate = conduitData.syncStartDate();
    DDLogVerbose(QStringLiteral("theSyncConduitData.syncStartDate %1").arg(startDate.toString(Qt::ISODateWithMs)));
    const std::shared_ptr<HMData> dataSource = conduitData.conduitData();
    // A graph still in its files was not needed: nothing was applied, read or sent, and its files,
    // date and kept store state stay as they are (a later date would read nothing more).
    const std::optional<HMIdentifierGraphSummary> unread =
        dataSource ? dataSource->identifierGraphSummary() : std::nullopt;
    const std::shared_ptr<HMIdentifierGraph> graph = dataSource ? dataSource->heldIdentifierGraph() : nullptr;
    // Example: a graph that was read gets the start date, is finished and reports its count. A
    // graph still unread reports its summary's count and keeps its files. With neither, the count
    // is left unchanged.
    if (graph) {
        graph->setLastSyncDate(startDate);
        finishIdentifierGraph(conduitData, *graph);
        conduitData.setAppleRecordCount(graph->count());
    } else if (unread) {
        conduitData.setAppleRecordCount(unread->count());
    }
    // After the graph: a run killed between the two leaves a state under another date, which no
    // run takes for its own.
    if (dataSource && !unread)
        dataSource->keepSentStoreState(graph ? startDate : QDateTime());
    if (dataSource)
        conduitData.setCategoryIdentifiersToSync(dataSource->categoryIdentifiersToSync());
    // Drops the conduit's hold on the source and, with it, the source's graph.
    conduitData.setConduitData(nullptr);
    // Set even when no graph was written, so finishedProcessingSyncForConduitData finds a valid
    // date for every conduit that reached clean-up.
    conduitData.setLastSyncDate(startDate);
}

void HMDataConfigurationSource::finishedProcessingSyncForConduitData(HMSyncConduitData &conduitData)
{
    const std::shared_ptr<HMProfile> current = profile();
    const quint64 conduit = conduitData.conduit();
    const std::optional<HMProfileConduit> entry = profileConduitOf(conduit);
    // A missing profile, an unknown number or a disabled conduit leaves the profile untouched.
    if (!current || !entry || !conduitData.syncEnabled())
        return;
    HMProfile &p = *current;
    if (conduitData.purgeOnNextSync())
        setConduitPurging(conduit, false);

    // A conduit that never reached its clean-up has no date of this run: its previous date stays, so
    // the next run still reads every change since then.
    const QDateTime lastSync = conduitData.lastSyncDate();
    qint64 count = conduitData.appleRecordCount();
    // For the two Outlook managers, a registered counter replaces the conduit's own count.
    // names[conduit - 1] is in range because entry passed profileConduitOf.
    if (isOutlookContactManager(quint64(p.contactManager()))) {
        OutlookRecordCounter counter;
        {
            const std::lock_guard lock(registry().mutex);
            counter = registry().outlookCounter;
        }
        static const char *const names[] = {"Contacts", "Calendar", "Tasks", "Memos"};
        if (counter)
            count = counter(QLatin1String(names[conduit - 1]));
    }
    if (lastSync.isValid())
        p.setLastSyncDate(*entry, lastSync);
    // The count is written even when the date is kept.
    p.setCount(*entry, count);
    // Calendar and task category selections, which may have changed on the source during the run,
    // are stored back in the profile.
    if (*entry == HMProfileConduit::Calendar)
        p.setEventCalendarIdentifiersToSync(conduitData.categoryIdentifiersToSync());
    else if (*entry == HMProfileConduit::Tasks)
        p.setTaskCalendarIdentifiersToSync(conduitData.categoryIdentifiersToSync());
}
