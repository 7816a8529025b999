/*
 * Drives one sync run as a state machine on a private serial run queue. startProcessing claims the
 * process-wide sync flag, prepares each conduit's settings, creates the run queue and moves to
 * beginOnRunQueue, which checks the profile and enters process. process loops over the stages in
 * kRunStages, and repeats the per-conduit stages once for each enabled conduit. A stage that must
 * wait for the transport returns, and the transport's callback later hops back onto the run queue
 * and calls process again. The m_run atomics (cancel flags, hasEnded, currentConduit, remain
 * flags) are read across threads, while m_mutex guards the error, state, delegate and device id
 * sets. Once hasEnded is set by finishProcessing or finishProcessesAfterError, acceptsCallback
 * turns later callbacks away.
 */
#include "sync/HMSyncController.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMProfilesController.h"
#include "foundation/HMSyncProgressReporting.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/LockedField.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/TimeZone.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/HMData.h"
#include "sync/HMIdentifierGraph.h"
#include "sync/HMProfile.h"
#include "sync/HMSyncClient.h"
#include "sync/HMSyncConduitData.h"
#include "sync/HMSyncControllerConfigurationProtocol.h"
#include "sync/HMSyncControllerDelegate.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <optional>

namespace {

// Process-wide: startProcessing sets it by compare-exchange, so only one controller's run starts
// at a time. It is cleared when a run ends, and setIsSynchronizing can also write it.
std::atomic<bool> s_isSynchronizing = false;
// Rewritten on every pass of process: true only while the stage being processed is Update.
// getInSendUpdates reads it.
std::atomic<bool> s_inSendUpdates = false;

// Transport factories keyed by sync method. The mutex orders registerTransport against the
// constructor's lookup.
struct TransportRegistry
{
    std::mutex mutex;
    QHash<quint64, HMSyncController::TransportFactory> factories;
};

// Built on first call. The initialisation of a function-local static is thread-safe in C++11 and
// later, so two threads calling at once still share one registry.
TransportRegistry &transportRegistry()
{
    // Never destroyed: a sync still running on its queue may make a transport while the process exits.
    static auto &registry = *new TransportRegistry;
    return registry;
}

// Fallback descriptions. didErrorWithError uses them when no message is given, and settleErrorText
// uses them when a run ends with an empty description.
const QString kCancelledText = QStringLiteral("Synchronization Cancelled");
const QString kForceCancelledText = QStringLiteral("Synchronization Force Cancelled... Duplication Might Occur");
const QString kUnknownErrorText = QStringLiteral("Unknown Error");
const QString kAddressBookText = QStringLiteral(
    "Address book access is denied.\nPlease enable access in OS X Privacy Settings. Click below for more info.");
// The LastSync default is stamped this far ahead of the moment a run reaches setNextStage at
// Finished or Errored: 3.0 s becomes 3000 ms added to now.
constexpr double kLastSyncDelaySeconds = 3.0;

// Per-conduit stages run once for each enabled conduit: process calls setNextConduit for them
// before it moves the stage. Any value numbered above Errored is also treated as per-conduit.
bool isPerConduitStage(HMSyncStage stage)
{
    switch (stage) {
    case HMSyncStage::PrepareConduits:
    case HMSyncStage::Purge:
    case HMSyncStage::IdList:
    case HMSyncStage::List:
    case HMSyncStage::Update:
    case HMSyncStage::UpdatePhotos:
    case HMSyncStage::CleanupConduits:
        return true;
    default:
        return quint64(stage) > quint64(HMSyncStage::Errored);
    }
}

// The stages of a run in the order they run.
constexpr std::array kRunStages = {
    HMSyncStage::PrepareConduits,
    HMSyncStage::PrepareController,
    HMSyncStage::Logon,
    HMSyncStage::Purge,
    HMSyncStage::IdList,
    HMSyncStage::List,
    HMSyncStage::Update,
    HMSyncStage::Logoff,
    HMSyncStage::CleanupController,
    HMSyncStage::CleanupConduits,
    HMSyncStage::Finished,
};

// The stage a run goes on to from the stage; none for a stage outside the run's order or its last.
// The photo upload is part of the update stage.
std::optional<HMSyncStage> stageAfter(HMSyncStage stage)
{
    // The photo stage maps to Update, so stageAfter(UpdatePhotos) gives Logoff, the same as
    // stageAfter(Update).
    if (stage == HMSyncStage::UpdatePhotos)
        stage = HMSyncStage::Update;
    // Examples: Purge gives IdList, and CleanupController gives CleanupConduits. Finished, as the
    // last entry, gives none. NotStarted and Errored are not in the list, so they give none.
    const auto at = std::find(kRunStages.begin(), kRunStages.end(), stage);
    if (at == kRunStages.end() || at + 1 == kRunStages.end())
        return std::nullopt;
    return *(at + 1);
}

// Fills each "%@" of a localised format with the next argument, in order.
QString fillFormat(const QString &format, const QStringList &arguments)
{
    // Worked example: the format "a %@ b %@" with the one argument "x" finds %@ at 2, appends "a "
    // and "x" and resumes at 4. Once the arguments run out, the rest " b %@" is copied as it is.
    // Arguments beyond the last %@ are dropped.
    QString result;
    qsizetype from = 0;
    for (const QString &argument : arguments) {
        const qsizetype at = format.indexOf(QLatin1String("%@"), from);
        if (at < 0)
            break;
        result += QStringView(format).mid(from, at - from);
        result += argument;
        from = at + 2;
    }
    result += QStringView(format).mid(from);
    return result;
}

// The offset of US/Pacific from GMT at the given moment, for example -28800 s while standard time
// is in effect. It is 0 when the zone cannot be loaded.
qint64 secondsFromGmtOfPacificTime(const QDateTime &at)
{
    const platform::Result<platform::TimeZone> pacific = platform::TimeZone::named(QStringLiteral("US/Pacific"));
    return pacific ? pacific.value().secondsFromGmt(at) : 0;
}

// The profile at the profiles controller's selection index. It is null without a controller, or
// when the index is out of range, for example -1 for no selection.
std::shared_ptr<HMProfile> selectedProfile()
{
    const std::shared_ptr<HMProfilesController> profiles = GlobalVariables::getCurrentProfileController();
    if (!profiles)
        return nullptr;
    const std::vector<std::shared_ptr<HMProfile>> arranged = profiles->arrangedObjects();
    const qsizetype index = profiles->selectionIndex();
    if (index < 0 || index >= qsizetype(arranged.size()))
        return nullptr;
    return arranged[size_t(index)];
}

// One log line per conduit, with the booleans written as 0 or 1 and the other settings as raw
// numbers.
QString conduitDescription(const HMSyncConduitData &data)
{
    return QStringLiteral("%1: enabled %2, direction %3, conflict %4, deletions %5, purge %6")
        .arg(HMSyncController::stringForConduit(data.conduit()))
        .arg(int(data.syncEnabled()))
        .arg(data.syncDirection())
        .arg(data.conflictSetting())
        .arg(data.syncDeletions())
        .arg(int(data.purgeOnNextSync()));
}

} // namespace

// ---- Construction -------------------------------------------------------------------------------

std::shared_ptr<HMSyncController> HMSyncController::initWithConfiguration(
    std::shared_ptr<HMSyncControllerConfigurationProtocol> configuration)
{
    // A null configuration yields no controller at all.
    if (!configuration)
        return nullptr;
    // Owned by a shared_ptr from the start, because scheduleProcess, hopToRunQueue and the
    // end-of-run code call shared_from_this, which needs an owning pointer to exist.
    std::shared_ptr<HMSyncController> controller(new HMSyncController(std::move(configuration)));
    const std::weak_ptr<HMSyncController> weakController = controller;
    // The observer holds only a weak pointer. The registration therefore does not keep the
    // controller alive, and a notification that arrives after the controller is gone does nothing.
    controller->m_addressBookObserver = platform::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("kHMAddressBookInaccessible"), nullptr, [weakController](const platform::Notification &) {
            if (const std::shared_ptr<HMSyncController> strong = weakController.lock())
                strong->addressBookNotAccessible();
        });
    return controller;
}

HMSyncController::HMSyncController(std::shared_ptr<HMSyncControllerConfigurationProtocol> configuration)
    : m_configuration(std::move(configuration))
{
    // One HMSyncConduitData for every slot, including slot 0. Each is created with its own index,
    // so m_conduits[n]->conduit() matches n.
    for (quint64 conduit = 0; conduit < m_conduits.size(); ++conduit)
        m_conduits[conduit] = std::make_shared<HMSyncConduitData>(conduit);

    // WiFi and Adb set the global WiFi flag and Quillnest clears it. Any other method leaves the
    // flag as it was.
    const quint64 syncMethod = m_configuration->syncMethod();
    if (syncMethod == quint64(HMSyncMethod::WiFi) || syncMethod == quint64(HMSyncMethod::Adb))
        GlobalVariables::setIsWiFiSync(true);
    else if (syncMethod == quint64(HMSyncMethod::Quillnest))
        GlobalVariables::setIsWiFiSync(false);

    // The factory is copied out under the lock and called after the lock is released. A factory
    // that called registerTransport would otherwise block on the same non-recursive mutex.
    TransportFactory factory;
    {
        const std::lock_guard lock(transportRegistry().mutex);
        factory = transportRegistry().factories.value(syncMethod);
    }
    // With no factory for the method, m_syncClient stays null: beginOnRunQueue then fails the run
    // as an invalid profile.
    if (factory)
        m_syncClient = factory(m_configuration);
    // The client gets a raw pointer to this controller, and the destructor clears it again.
    if (m_syncClient)
        m_syncClient->setDelegate(this);
}

HMSyncController::~HMSyncController()
{
    // The notification observer is dropped first, so no address-book notice can reach a controller
    // that is being torn down.
    m_addressBookObserver.reset();
    if (m_syncClient)
        m_syncClient->setDelegate(nullptr);
}

// A null factory removes the method's entry instead of storing an empty one.
void HMSyncController::registerTransport(quint64 syncMethod, TransportFactory factory)
{
    const std::lock_guard lock(transportRegistry().mutex);
    if (factory)
        transportRegistry().factories.insert(syncMethod, std::move(factory));
    else
        transportRegistry().factories.remove(syncMethod);
}

// ---- Start --------------------------------------------------------------------------------------

void HMSyncController::startProcessing()
{
    // A controller serves one run only: hasStarted stays true after the first start.
    if (m_run.hasStarted.load()) {
        DDLogWarn(QStringLiteral("A sync controller serves one run only; start ignored"));
        return;
    }
    bool wasSynchronizing = false;
    // Only one caller across all controllers moves the flag from false to true. A caller that
    // loses returns before hasStarted is set, so its controller can still be started later.
    if (!s_isSynchronizing.compare_exchange_strong(wasSynchronizing, true)) {
        DDLogInfo(QStringLiteral("A sync is already running; start ignored"));
        return;
    }
    m_run.hasStarted.store(true);
    GlobalVariables::setIsSynchronizing(true);
    GlobalVariables::resetContactAddUpdateCountsThisSync();
    {
        const std::lock_guard lock(m_mutex);
        // Cleared for this run. sendPurgeCommand appends one conduit letter per purge, and
        // updateStartPoint checks for that letter.
        m_didPurgeTheseConduits = QString(QLatin1String(""));
    }
    // Start notices go out before the run queue exists, so no stage has run yet.
    postSyncDidStartNotification();
    if (const std::shared_ptr<HMSyncControllerDelegate> owner = delegate().lock())
        owner->syncDidStartForController(*this);

    // The reread flags are copied from the configuration into the run's data. finishProcessing
    // clears them in the configuration afterwards.
    runData().setRereadAppleOnNextSync(m_configuration->rereadAppleOnNextSync());
    runData().setRereadDeviceOnNextSync(m_configuration->rereadDeviceOnNextSync());
    // Every conduit is handed to the configuration before any stage runs.
    for (const HMSyncConduit conduit : kHMSyncConduits)
        m_configuration->startProcessingSyncForConduitData(*m_conduits[quint64(conduit)]);

    // Serial: process, stage actions and hopped callbacks run one at a time on this queue.
    // isRunQueueCurrent, scheduleProcess and acceptsCallback all need it to exist.
    m_syncQueue = platform::DispatchQueue::createSerial(QStringLiteral("com.harrowmere.synctaskqueue"));
    // The captured shared pointer keeps the controller alive until the first block has run.
    const std::shared_ptr<HMSyncController> self = shared_from_this();
    m_syncQueue->async([self] { self->beginOnRunQueue(); });
}

void HMSyncController::beginOnRunQueue()
{
    // The run's start date is what cleanupConduit gives to a conduit whose record stages ran
    // without listing.
    runData().setSyncStartDate(platform::Clock::now());
    // Besides logging, this counts the enabled conduits into m_activeConduitCount, once per run.
    logConduitSettings();

    // The stage is set before the profile is checked. A failed check replaces it with Errored, and
    // the first pass of process then takes the error end.
    setSyncStage(HMSyncStage::PrepareConduits);
    QString message;
    // A missing client counts as an invalid profile. An empty message becomes "Unknown Error".
    const bool isValid = m_syncClient && m_syncClient->verifyProfileIsValid(message);
    if (!isValid) {
        const std::lock_guard lock(m_mutex);
        m_syncError = HMSyncError::InvalidProfile;
        m_syncErrorDescription = message.isEmpty() ? kUnknownErrorText : message;
        setStageErrored();
    }
    // process is entered whether the check passed or not; it decides between running and ending.
    process();
}

void HMSyncController::logConduitSettings()
{
    for (const HMSyncConduit conduit : kHMSyncConduits) {
        HMSyncConduitData &data = *m_conduits[quint64(conduit)];
        // The number always follows the stored name, whatever the log level.
        if (const std::optional<HMSyncDirection> deletions = syncDirectionForName(data.syncDeletionsName()))
            data.setSyncDeletions(quint64(*deletions));
        if (data.syncEnabled())
            ++m_activeConduitCount;
        DDLogInfo(conduitDescription(data));
    }
}

// ---- The machine --------------------------------------------------------------------------------

void HMSyncController::process()
{
    // Q_ASSERT only checks in debug builds; release builds go on regardless.
    Q_ASSERT(isRunQueueCurrent());
    // A pass that was queued before the run ended, such as a scheduleProcess block, finds hasEnded
    // set and does nothing.
    if (m_run.hasEnded.load()) {
        DDLogInfo(QStringLiteral("process ignored: the run has ended"));
        return;
    }
    DDLogVerbose(QStringLiteral("process %1").arg(stringForSyncStage(quint64(syncStage()))));
    s_inSendUpdates.store(syncStage() == HMSyncStage::Update);

    // Each pass picks the stage and conduit, then runs the stage. Actions that finish at once
    // return true and the loop goes around again. Actions that wait for a reply, or that queued
    // another pass, return false and the loop exits.
    for (;;) {
        // Set by the transport through writeRemainOnCurrentConduit: neither the conduit nor the
        // stage moves, and the same action runs again.
        if (m_run.remainOnCurrentConduit.load()) {
            // The same stage runs again for the same conduit.
        } else if (isPerConduitStage(syncStage())) {
            // setNextConduit returns false once the enabled conduits wrap back to None, or on a
            // safe cancel. Only then does the stage advance, and setNextStage returns false only
            // at Finished or Errored. Example: Purge done for the last enabled conduit wraps to
            // None, and the stage becomes IdList.
            if (!setNextConduit() && !setNextStage())
                return;
        } else if (m_run.shouldSafelyCancel.load()) {
            setStageErrored();
            recordError(HMSyncError::Cancelled, QString());
        }

        // A force cancel overrides any code already set with ForceCancelled. The text is left for
        // settleErrorText, which fills it only when it is empty.
        if (m_run.shouldForceCancel.load()) {
            setStageErrored();
            const std::lock_guard lock(m_mutex);
            m_syncError = HMSyncError::ForceCancelled;
        }
        const HMSyncStage stage = syncStage();
        // Any errored pass sets the global Quillnest error flag before the run ends.
        if (stage == HMSyncStage::Errored) {
            GlobalVariables::setQuillnestErrorStatus(true);
            finishProcessesAfterError();
            return;
        }

        postStateChangeNotificationWithMessage(stringForSyncStage(quint64(stage)));
        // Logoff shows the generic "records" wording, since it covers every conduit.
        const QString overallText =
            stage == HMSyncStage::Logoff
                ? fillFormat(localizedText(QStringLiteral("updating_%@_in_%@")),
                             {QStringLiteral("records"), localizedText(QStringLiteral("quillpad"))})
                : userMessageForSyncStage(quint64(stage), currentConduit());
        // Progress is the stage number over 12. Update (7) shows 7/12, about 0.58, and Finished
        // (12) shows 1.0.
        postOverallSyncNotificationWithMessage(overallText, double(quint64(stage)) / 12.0);

        // A stage that continues at the loop head may have ended the run (stage 13): the next pass
        // then takes the errored end, so the run never stops without one.
        if (!runStageAction(stage))
            return;
    }
}

// A command that could not be sent errors the stage. It queues a new pass rather than calling
// process, because this runs inside process's loop, which returns right after.
void HMSyncController::erroredUnlessSent(bool sent, const char *command)
{
    if (sent)
        return;
    DDLogError(QStringLiteral("Error with %1 command.").arg(QLatin1String(command)));
    setStageErrored();
    scheduleProcess();
}

// The return value tells process whether to go on: true when the stage finished synchronously,
// false when the run now waits for a reply or a queued pass, or has ended.
bool HMSyncController::runStageAction(HMSyncStage stage)
{
    switch (stage) {
    // Returns true while the stage stays the same: the next pass moves to the next enabled
    // conduit.
    case HMSyncStage::PrepareConduits:
        prepareConduit();
        return true;
    // prepareController advances the stage itself. On a failed setup it sets Errored, so the next
    // pass ends the run and the pass it queued is later ignored because hasEnded is set.
    case HMSyncStage::PrepareController:
        prepareController();
        return true;
    case HMSyncStage::Logon:
        erroredUnlessSent(m_syncClient && m_syncClient->logon(), "logon");
        return false;
    case HMSyncStage::Purge:
        sendPurgeCommand();
        return false;
    case HMSyncStage::IdList:
        DDLogVerbose(QStringLiteral("Sending IdListCommand"));
        sendIdListCommand();
        return false;
    case HMSyncStage::List:
        sendListCommand();
        return false;
    case HMSyncStage::Update:
        sendUpdates();
        return false;
    case HMSyncStage::UpdatePhotos:
        sendWifiPhotos();
        return false;
    case HMSyncStage::Logoff:
        erroredUnlessSent(m_syncClient && m_syncClient->logoff(), "logoff");
        return false;
    // Like PrepareConduits, this repeats for each enabled conduit. CleanupController advances the
    // stage itself, and it comes before CleanupConduits in kRunStages.
    case HMSyncStage::CleanupConduits:
        cleanupConduit();
        return true;
    case HMSyncStage::CleanupController:
        cleanupController();
        return true;
    case HMSyncStage::Finished:
        finishProcessing();
        return false;
    // NotStarted, or any value outside the switch, ends the run in error without a further pass.
    default:
        DDLogError(QStringLiteral("Unkown Sync Stage: %1. Erroring Out").arg(quint64(stage)));
        GlobalVariables::setQuillnestErrorStatus(true);
        finishProcessesAfterError();
        return false;
    }
}

// Called for the conduit being left at every conduit change. A conduit that isSyncConduit rejects,
// or that has no data source, is skipped.
void HMSyncController::leaveConduitStage(quint64 conduit)
{
    const std::shared_ptr<HMData> leaving = isSyncConduit(conduit) ? m_conduits[conduit]->conduitData() : nullptr;
    if (!leaving)
        return;
    // What was read of pages no save made durable is no echo for a later stage or run.
    leaving->dropContentsRead();
    leaving->conduitStageDidEnd();
    const HMSyncStage stage = syncStage();
    // Only the update stages drop the ids of records sent as new. Earlier stages keep them.
    if (stage != HMSyncStage::Update && stage != HMSyncStage::UpdatePhotos)
        return;
    // Every batch of the conduit is answered: the ids it sent as new serve no later stage, and held
    // on they would lie beside the next conduits' listings until the run's clean-up (one text and
    // one table slot a record).
    leaving->setRecordsAddedToDevice({});
}

// The calendar checks run at every conduit change in every per-conduit stage, and they test the
// conduit being left, not the next one.
bool HMSyncController::setNextConduit()
{
    const quint64 conduitNow = currentConduit();
    leaveConduitStage(conduitNow);
    // Only non-Outlook syncs write to Apple's calendars, so only they are checked.
    if (!GlobalVariables::getIsOutlookSync()) {
        const QString appName = localizedText(QStringLiteral("Harrowmere"));
        // EventKit means OS X 10.8 or later, following isEventKitSystem.
        const bool eventKit = isEventKitSystem(platform::ProcessInfo::operatingSystemVersion());
        // On EventKit the flag tells of the events' folder only: its reminders have a flag of their own.
        if (GlobalVariables::getunwritableCalendar() && (!eventKit || conduitNow == 2)) {
            setStageErrored();
            const std::lock_guard lock(m_mutex);
            if (conduitNow == 2)
                m_syncErrorDescription = QStringLiteral("Could not write to Apple calendar. Make sure you have a valid "
                                                        "Apple calendar selected in %1 Advanced Settings.")
                                             .arg(appName);
            else if (conduitNow == 3)
                m_syncErrorDescription = QStringLiteral("Could not write to Apple tasks calendar. Make sure you have "
                                                        "a valid Apple tasks calendar selected in %1 Advanced Settings.")
                                             .arg(appName);
        } else if (eventKit && GlobalVariables::getunwritableEKCalendar()) {
            setStageErrored();
            const std::lock_guard lock(m_mutex);
            m_syncErrorDescription = QStringLiteral("Could not write to Apple reminders calendar. Make sure you have a "
                                                    "valid Apple reminders calendar selected in %1 Advanced Settings.")
                                         .arg(appName);
        }
    }

    quint64 conduit = conduitNow;
    bool wrapped = false;
    for (;;) {
        // Steps through the conduits in order and wraps after Memos to None. Example: from
        // Contacts (1), with Calendar disabled and Tasks enabled, it lands on 3. From Memos (4) it
        // lands on None.
        conduit = conduit >= quint64(HMSyncConduit::Memos) ? quint64(HMSyncConduit::None) : conduit + 1;
        // Each conduit tried is stored, so currentConduit ends on the chosen conduit, or on None
        // when the list wrapped.
        m_run.currentConduit.store(conduit);
        if (conduit == quint64(HMSyncConduit::None)) {
            DDLogVerbose(QStringLiteral("HMSyncConduitNotes!"));
            wrapped = true;
            break;
        }
        if (m_conduits[conduit]->syncEnabled())
            break;
    }
    // False when the list wrapped, meaning every enabled conduit has done this stage, or when a
    // safe cancel was asked for.
    return !(m_run.shouldSafelyCancel.load() || wrapped);
}

bool HMSyncController::setNextStage()
{
    const HMSyncStage stage = syncStage();
    // Reaching this at Finished or Errored routes through commandErroredStopProcessing, which sets
    // Errored and triggers another pass of process. It also stores LastSync as now plus 3 s, and
    // returns false so process stops.
    if (stage == HMSyncStage::Finished || stage == HMSyncStage::Errored) {
        commandErroredStopProcessing();
        platform::UserDefaults &defaults = platform::UserDefaults::standardUserDefaults();
        defaults.setObject(platform::Clock::now().addMSecs(qint64(kLastSyncDelaySeconds * 1000)), QStringLiteral("LastSync"));
        if (!defaults.synchronize())
            DDLogError(QStringLiteral("The user defaults could not be saved"));
        return false;
    }
    const std::optional<HMSyncStage> next = stageAfter(stage);
    // A stage outside the run's order (NotStarted) stays where it is, and the call still returns
    // true.
    if (!next)
        return true;
    // Each conduit's update stage builds again the lookups it makes, and holds no other conduit's
    // tables from the listing meanwhile.
    if (stage == HMSyncStage::List)
        releaseGraphLookups();
    // The cancel check follows the move, so a safe cancel turns whichever stage comes next into
    // Errored.
    setSyncStage(*next);
    if (m_run.shouldSafelyCancel.load()) {
        setStageErrored();
        recordError(HMSyncError::Cancelled, QString());
    }
    return true;
}

// The configuration attaches the conduit's data source here. A conduit that isSyncConduit rejects
// (None) is passed over.
void HMSyncController::prepareConduit()
{
    const quint64 conduit = currentConduit();
    if (!isSyncConduit(conduit))
        return;
    HMSyncConduitData &data = *m_conduits[conduit];
    m_configuration->prepareConduitDataForProcessing(data);
    if (!data.conduitData()) {
        // Without a data source every later stage of the conduit would have nothing to work on.
        setStageErrored();
        recordError(HMSyncError::Other,
                    QStringLiteral("The %1 data source could not be opened.").arg(data.conduitIdentifierString()));
    }
}

// setup gives no value, true or false. Only an explicit false, which is also what a missing client
// counts as, fails the run.
void HMSyncController::prepareController()
{
    QString error;
    const std::optional<bool> prepared = m_syncClient ? m_syncClient->setup(error) : std::optional<bool>(false);
    if (prepared.has_value() && !*prepared) {
        DDLogError(QStringLiteral("Error while preparing controller: %1").arg(error));
        setStageErrored();
        // An error string that setup left null is replaced with "Unknown Error" by
        // didErrorWithError, because Other has no text of its own there.
        recordError(HMSyncError::Other, error);
        scheduleProcess();
        return;
    }
    // Advances the stage itself; runStageAction returns true, so process runs Logon on its next
    // pass.
    setNextStage();
}

void HMSyncController::cleanupController()
{
    // The cleanup result is ignored: a failure here does not error the run.
    if (m_syncClient)
        (void)m_syncClient->cleanup();
    // The record stages are over: no graph is looked up again, and each is written next, which
    // needs room of its own while every graph is still held.
    releaseGraphLookups();
    setNextStage();
}

// Releases lookups only on graphs a data source still holds. Conduits without a data source or
// graph are skipped.
void HMSyncController::releaseGraphLookups()
{
    for (const HMSyncConduit conduit : kHMSyncConduits) {
        const std::shared_ptr<HMData> dataSource = m_conduits[quint64(conduit)]->conduitData();
        if (const std::shared_ptr<HMIdentifierGraph> graph = dataSource ? dataSource->heldIdentifierGraph() : nullptr)
            graph->releaseLookups();
    }
}

// Runs once per enabled conduit during CleanupConduits. None only logs.
void HMSyncController::cleanupConduit()
{
    const quint64 conduit = currentConduit();
    if (!isSyncConduit(conduit)) {
        DDLogVerbose(QStringLiteral("cleanupConduit nothing"));
        return;
    }
    // Once for every enabled conduit: the data sources release their per-run store objects.
    platform::NotificationCenter::defaultCenter().postNotificationName(QStringLiteral("kHMCleanUpAfterSync"));
    HMSyncConduitData &data = *m_conduits[conduit];
    // The conduit's start date becomes its last-sync date. Only the list stage sets it, so a conduit
    // whose record stages ran without listing (Mac to device, or nothing new on the device) takes the
    // run's start, and one whose record stages never ran keeps its previous date: either way the next
    // run reads every change it has not yet exchanged.
    if (!data.syncStartDate().isValid())
        data.setSyncStartDate(m_recordStagesRan[conduit] ? runData().syncStartDate() : data.lastSyncDate());
    // The configuration takes the conduit back after its dates are settled.
    m_configuration->cleanupConduitDataAfterProcessing(data);
}

// ---- The end ------------------------------------------------------------------------------------

void HMSyncController::finishProcessing()
{
    // exchange returns the old value: a second call, or a call after the error end, sees true and
    // returns.
    if (m_run.hasEnded.exchange(true)) {
        DDLogInfo(QStringLiteral("finishProcessing ignored: the run has already ended"));
        return;
    }
    // One timestamp serves as the run's finish date, the global last-sync end and the shown
    // profile's last-sync date.
    const QDateTime now = platform::Clock::now();
    runData().setSyncFinishDate(now);
    GlobalVariables::setLastSyncEndDate(now);
    if (const std::shared_ptr<HMProfile> shown = selectedProfile())
        shown->setLastSyncDateWorkaround(now);

    DDLogInfo(QStringLiteral("------------ Synchronization Finished ------------"));
    DDLogInfo(QStringLiteral("Start Time: %1").arg(m_dateUtilities.localDateTimeStringFromDate(runData().syncStartDate())));
    DDLogInfo(QStringLiteral("Finish Time: %1").arg(m_dateUtilities.localDateTimeStringFromDate(now)));
    for (const HMSyncConduit conduit : kHMSyncConduits) {
        const HMSyncConduitData &data = *m_conduits[quint64(conduit)];
        if (!data.syncEnabled())
            continue;
        DDLogInfo(QStringLiteral("%1: device records %2, Apple records %3, device adds %4 updates %5 deletes %6, "
                                 "Apple adds %7 updates %8 deletes %9")
                      .arg(stringForConduit(quint64(conduit)))
                      .arg(data.deviceRecordCount())
                      .arg(data.appleRecordCount())
                      .arg(data.deviceAdds())
                      .arg(data.deviceUpdates())
                      .arg(data.deviceDeletes())
                      .arg(data.appleAdds())
                      .arg(data.appleUpdates())
                      .arg(data.appleDeletes()));
    }

    // The reread-Apple setting is cleared only when the Contacts conduit carried it. The
    // reread-device setting is cleared unconditionally.
    if (m_conduits[quint64(HMSyncConduit::Contacts)]->rereadAppleOnNextSync())
        m_configuration->setRereadAppleOnNextSync(false);
    m_configuration->setRereadDeviceOnNextSync(false);
    for (const HMSyncConduit conduit : kHMSyncConduits)
        m_configuration->finishedProcessingSyncForConduitData(*m_conduits[quint64(conduit)]);
    // A failed save is logged and the run still finishes normally.
    if (!m_configuration->saveConfigurationChanges())
        DDLogError(QStringLiteral("The profile could not be saved at the end of the sync"));

    setSyncState(HMSyncState::Idle);
    postSyncDidFinishNotification();
    const std::shared_ptr<HMSyncController> self = shared_from_this();
    // The delegate hears of the end on the main thread, through a block queued without waiting for
    // it.
    platform::DispatchQueue::main()->async([self] {
        if (const std::shared_ptr<HMSyncControllerDelegate> owner = self->delegate().lock())
            owner->syncDidFinishForController(*self);
    });

    DDLogVerbose(QStringLiteral("Setting isSynchronizing to NO"));
    // Cleared on the run queue right after that block is queued, without waiting for the delegate.
    s_isSynchronizing.store(false);
    GlobalVariables::setIsSynchronizing(false);
    platform::NotificationCenter::defaultCenter().postNotificationName(kSynchronizationDidFinish);
}

void HMSyncController::settleErrorText()
{
    const std::lock_guard lock(m_mutex);
    // An empty description is filled according to the code. Cancelled and ForceCancelled get their
    // texts, and any other code, None included, becomes Other with "Unknown Error".
    if (m_syncErrorDescription.isEmpty()) {
        if (m_syncError == HMSyncError::Cancelled) {
            m_syncErrorDescription = kCancelledText;
        } else if (m_syncError == HMSyncError::ForceCancelled) {
            m_syncErrorDescription = kForceCancelledText;
        } else {
            m_syncError = HMSyncError::Other;
            m_syncErrorDescription = kUnknownErrorText;
        }
    }
    // A description set without a code (the calendar messages in setNextConduit) still ends with
    // the code Other.
    if (m_syncError == HMSyncError::None)
        m_syncError = HMSyncError::Other;
}

void HMSyncController::finishProcessesAfterError()
{
    // Same guard as finishProcessing: the error end and the normal end exclude each other.
    if (m_run.hasEnded.exchange(true)) {
        DDLogInfo(QStringLiteral("finishProcessesAfterError ignored: the run has already ended"));
        return;
    }
    DDLogInfo(QStringLiteral("finishProcessesAfterError"));
    settleErrorText();
    if (!m_configuration->saveConfigurationChanges())
        DDLogError(QStringLiteral("The profile could not be saved at the end of the sync"));
    setSyncState(HMSyncState::Idle);
    postSyncDidFinishNotification();

    const std::shared_ptr<HMSyncController> self = shared_from_this();
    const std::shared_ptr<platform::DispatchQueue> main = platform::DispatchQueue::main();
    // Two nested hops: the inner block joins the back of the main queue only when the outer one
    // runs. It therefore comes after any main-thread work queued between the two.
    main->async([self, main] {
        main->async([self] {
            if (const std::shared_ptr<HMSyncControllerDelegate> owner = self->delegate().lock())
                owner->syncDidFinishForController(*self);
            // While the Quillnest error flag is clear, the main thread blocks here until the run
            // queue has finished what it had queued before this empty block.
            if (!GlobalVariables::getQuillnestErrorStatus())
                self->m_syncQueue->sync([] {});
            // Unlike finishProcessing, the global flags are cleared on the main thread, after the
            // delegate was told.
            s_isSynchronizing.store(false);
            GlobalVariables::setIsSynchronizing(false);
            platform::NotificationCenter::defaultCenter().postNotificationName(kSynchronizationDidFinish);
        });
    });
}

// ---- Cancel and errors --------------------------------------------------------------------------

void HMSyncController::safelyCancelSync()
{
    // Callable from any thread: the flag is read by process at its next pass and by setNextConduit
    // and setNextStage.
    DDLogInfo(QStringLiteral("safelyCancelSync"));
    m_run.shouldSafelyCancel.store(true);
    // The run ends at its next step; the transport stops its reads and waits now, so no request of
    // the cancelled run reaches the other side after the run ended.
    if (m_syncClient && !m_run.hasEnded.load())
        m_syncClient->safelyCancel();
}

void HMSyncController::forceCancelSync()
{
    DDLogInfo(QStringLiteral("forceCancelSync"));
    m_run.shouldForceCancel.store(true);
    // Wakes waitForTransport so it sees the flag now, not at its next 100 ms poll.
    wakeTransportWait();
    const HMSyncState state = syncState();
    // The client's force cancel is skipped while the state is Idle or Processing, without a
    // client, or once the run has ended. The flag alone then stops the run at its next pass.
    if (state == HMSyncState::Idle || state == HMSyncState::Processing || !m_syncClient || m_run.hasEnded.load())
        return;
    m_syncClient->forceCancel();
}

void HMSyncController::recordError(HMSyncError error, const QString &message)
{
    didErrorWithError(quint64(error), message);
}

// The transport calls this directly, and recordError forwards to it. The last error recorded
// replaces any earlier code and text.
void HMSyncController::didErrorWithError(quint64 errorCode, const QString &errorMessage)
{
    DDLogError(QStringLiteral("didErrorWithError: '%1' andErrorMessage: '%2'").arg(stringForSyncError(errorCode), errorMessage));
    setSyncState(HMSyncState::Processing);
    QString text = errorMessage;
    // Only a null message is replaced. An empty but non-null message stays empty, and
    // settleErrorText may fill it when the run ends.
    if (text.isNull()) {
        switch (errorCode) {
        // Codes 1, 2 and 3 follow stringForSyncError's table: Cancelled, ForceCancelled and
        // Timeout.
        case 1:
            text = kCancelledText;
            break;
        case 2:
            text = kForceCancelledText;
            break;
        case 3:
            // A timeout during Logon gets the logon wording; in any other stage it gets the
            // mid-sync wording.
            text = localizedText(syncStage() == HMSyncStage::Logon ? QStringLiteral("synchronization_timeout")
                                                                   : QStringLiteral("synchronization_timeout_midsync"));
            break;
        default:
            break;
        }
    }
    if (text.isNull())
        text = kUnknownErrorText;
    {
        const std::lock_guard lock(m_mutex);
        m_syncError = HMSyncError(errorCode);
        m_syncErrorDescription = text;
    }
    // An error ends any transport wait, because waitForTransport gives up once syncError is not
    // None.
    wakeTransportWait();
}

void HMSyncController::commandErroredStopProcessing()
{
    if (!acceptsCallback("commandErroredStopProcessing"))
        return;
    setStageErrored();
    wakeTransportWait();
    // Runs process at once when already on the run queue; otherwise it queues the pass.
    onRunQueue([](HMSyncController &self) { self.process(); });
}

void HMSyncController::commandWasForceCancelled()
{
    if (!acceptsCallback("commandWasForceCancelled"))
        return;
    // Only queues a pass. process ends the run there if shouldForceCancel is set.
    scheduleProcess();
    DDLogInfo(QStringLiteral("commandWasForceCancelled"));
}

// Reached from the address-book notification on any thread, or from sendUpdates on the run queue.
// Either way the run ends with the address-book text.
void HMSyncController::addressBookNotAccessible()
{
    if (!acceptsCallback("addressBookNotAccessible:"))
        return;
    setStageErrored();
    recordError(HMSyncError::Other, kAddressBookText);
    onRunQueue([](HMSyncController &self) { self.process(); });
}

void HMSyncController::setStageErrored()
{
    setSyncStage(HMSyncStage::Errored);
}

// ---- Run-queue helpers --------------------------------------------------------------------------

bool HMSyncController::isRunQueueCurrent() const
{
    // False before startProcessing created the queue.
    return m_syncQueue && m_syncQueue->isCurrent();
}

// Does nothing before the queue exists. It always queues, even on the run queue, so the current
// action returns before the next pass starts.
void HMSyncController::scheduleProcess()
{
    if (!m_syncQueue)
        return;
    const std::shared_ptr<HMSyncController> self = shared_from_this();
    m_syncQueue->async([self] { self->process(); });
}

// The callback is checked twice: before it is queued and again when it runs, since the run may end
// in between.
void HMSyncController::hopToRunQueue(const char *callback, std::function<void(HMSyncController &)> block)
{
    if (!acceptsCallback(callback))
        return;
    const std::shared_ptr<HMSyncController> self = shared_from_this();
    m_syncQueue->async([self, callback, block = std::move(block)] {
        // The run may have ended while the block waited its turn.
        if (self->acceptsCallback(callback))
            block(*self);
    });
}

// Unlike hopToRunQueue, this does not check acceptsCallback; the block runs even after the run has
// ended.
void HMSyncController::onRunQueue(std::function<void(HMSyncController &)> block)
{
    if (!m_syncQueue)
        return;
    if (isRunQueueCurrent()) {
        block(*this);
        return;
    }
    const std::shared_ptr<HMSyncController> self = shared_from_this();
    m_syncQueue->async([self, block = std::move(block)] { block(*self); });
}

bool HMSyncController::acceptsCallback(const char *callback) const
{
    // Callbacks count only between the queue's creation in startProcessing and the end of the run.
    if (!m_run.hasEnded.load() && m_syncQueue)
        return true;
    DDLogInfo(QStringLiteral("%1 ignored: the run is not active").arg(QLatin1String(callback)));
    return false;
}

HMSyncConduitData &HMSyncController::currentConduitData() const
{
    const quint64 conduit = currentConduit();
    // An out-of-range current conduit falls back to the run's own data, so callers always get a
    // reference.
    return conduit < m_conduits.size() ? *m_conduits[conduit] : runData();
}

QString HMSyncController::localizedText(const QString &key) const
{
    return platform::Bundle::localizedString(key);
}

// ---- State, notifications and the sheet ---------------------------------------------------------

HMSyncState HMSyncController::syncState() const
{
    return platform::lockedCopy(m_mutex, m_syncState);
}

void HMSyncController::setSyncState(HMSyncState state)
{
    {
        const std::lock_guard lock(m_mutex);
        // An unchanged state returns early: no notification is posted twice for the same state.
        if (m_syncState == state)
            return;
        m_syncState = state;
    }
    // Posted outside m_mutex. Waiting also sets "Working..." on the progress sheet.
    postStateChangeNotificationWithMessage(stringForSyncState(quint64(state)));
    if (state != HMSyncState::Waiting)
        return;
    if (const std::shared_ptr<HMSyncProgressReporting> sheet = GlobalVariables::getCurrentSyncProgressController())
        sheet->setUserMessageDirectly(QStringLiteral("Working..."));
}

HMSyncError HMSyncController::syncError() const
{
    return platform::lockedCopy(m_mutex, m_syncError);
}

QString HMSyncController::syncErrorDescription() const
{
    return platform::lockedCopy(m_mutex, m_syncErrorDescription);
}

std::weak_ptr<HMSyncControllerDelegate> HMSyncController::delegate() const
{
    return platform::lockedCopy(m_mutex, m_delegate);
}

void HMSyncController::setDelegate(std::weak_ptr<HMSyncControllerDelegate> delegate)
{
    platform::lockedAssign(m_mutex, m_delegate, std::move(delegate));
}

std::shared_ptr<platform::DispatchQueue> HMSyncController::syncQueue() const
{
    return m_syncQueue;
}

QString HMSyncController::didPurgeTheseConduits() const
{
    return platform::lockedCopy(m_mutex, m_didPurgeTheseConduits);
}

// The stored device ids are copied under the lock and converted to a string list on the copy.
QStringList HMSyncController::allContactsOnTheDevice() const
{
    return platform::lockedCopy(m_mutex, m_allContactsOnTheDevice).toStringList();
}

QStringList HMSyncController::allEventsOnTheDevice() const
{
    return platform::lockedCopy(m_mutex, m_allEventsOnTheDevice).toStringList();
}

QStringList HMSyncController::allTasksOnTheDevice() const
{
    return platform::lockedCopy(m_mutex, m_allTasksOnTheDevice).toStringList();
}

QStringList HMSyncController::allMemosOnTheDevice() const
{
    return platform::lockedCopy(m_mutex, m_allMemosOnTheDevice).toStringList();
}

bool HMSyncController::getIsSynchronizing()
{
    return s_isSynchronizing.load();
}

void HMSyncController::setIsSynchronizing(bool isSynchronizing)
{
    s_isSynchronizing.store(isSynchronizing);
}

bool HMSyncController::getInSendUpdates()
{
    return s_inSendUpdates.load();
}

void HMSyncController::setInSendUpdates(bool inSendUpdates)
{
    s_inSendUpdates.store(inSendUpdates);
}

// A failed post is only logged.
void HMSyncController::postSyncDidStartNotification()
{
    const platform::Status posted =
        platform::DistributedNotificationCenter::defaultCenter().postNotificationName(QStringLiteral("HMSyncDidStartNotification"));
    if (!posted)
        DDLogError(posted.error().message());
}

void HMSyncController::postSyncDidFinishNotification()
{
    QVariantMap userInfo;
    {
        const std::lock_guard lock(m_mutex);
        // Error details travel with the finish notice only when a description exists.
        if (!m_syncErrorDescription.isEmpty()) {
            userInfo.insert(QStringLiteral("HMSyncDidFinishErrorCode"), qint64(m_syncError));
            userInfo.insert(QStringLiteral("HMSyncDidFinishErrorDescription"), m_syncErrorDescription);
        }
    }
    const qint64 tried = GlobalVariables::getContactAddUpdatesThisSync();
    const qint64 failed = GlobalVariables::getContactAddUpdateFailuresThisSync();
    // Outlook only: at least 6 contact adds or updates tried, with more than half failing.
    // Example: 10 tried and 6 failed logs the warning, while 10 tried and 5 failed does not, since
    // 5 is not above 5.0.
    if (GlobalVariables::getIsOutlookSync() && tried >= 6 && double(failed) > 0.5 * double(tried))
        DDLogError(QStringLiteral("Some records were not synchronized.\n\nOutlook appears to be in an unwritable state. "
                                  "Please quit and restart Outlook, then try the sync again."));
    const QString name = QStringLiteral("HMSyncDidFinishNotification");
    const platform::Status posted =
        platform::DistributedNotificationCenter::defaultCenter().postNotificationName(name, name, userInfo);
    if (!posted)
        DDLogError(posted.error().message());
}

void HMSyncController::postStateChangeNotificationWithMessage(const QString &message)
{
    const platform::Status posted = platform::DistributedNotificationCenter::defaultCenter().postNotificationName(
        QStringLiteral("HMSyncProgressStateNotification"), message);
    if (!posted)
        DDLogError(posted.error().message());
}

void HMSyncController::postOverallSyncNotificationWithMessage(const QString &message, double progress)
{
    const std::shared_ptr<HMSyncProgressReporting> sheet = GlobalVariables::getCurrentSyncProgressController();
    // Without a progress sheet nothing is shown.
    if (!sheet)
        return;
    // A run that finishes carrying an error (a refused logon that still logged off) says so.
    if (syncStage() == HMSyncStage::Finished)
        sheet->syncCompleted(syncErrorDescription());
    else
        sheet->setOverallMessageDirectly(message, progress);
}

void HMSyncController::postStepNotificationWithMessage(const QString &message, std::optional<double> progress)
{
    const std::shared_ptr<HMSyncProgressReporting> sheet = GlobalVariables::getCurrentSyncProgressController();
    if (!sheet)
        return;
    // A step clears the overall message. A missing progress value shows as 0.
    sheet->setOverallMessageDirectly(QString(QLatin1String("")), progress.value_or(0.0));
    sheet->setUserMessageDirectly(message);
}

void HMSyncController::postCustomNotification(const QString &text, qint64 recordCount)
{
    const std::shared_ptr<HMSyncProgressReporting> sheet = GlobalVariables::getCurrentSyncProgressController();
    if (!sheet)
        return;
    // A negative count shows the text alone. Otherwise the text is followed by the count, as in
    // "Sending 12".
    sheet->setUserMessageDirectly(recordCount < 0 ? text : QStringLiteral("%1 %2").arg(text).arg(recordCount));
}

// ---- Names --------------------------------------------------------------------------------------

QString HMSyncController::stringForSyncState(quint64 state)
{
    // Connecting (1) has no name of its own.
    static constexpr std::array<QLatin1StringView, 6> names{
        QLatin1StringView("HMSyncStateIdle"),    QLatin1StringView(),
        QLatin1StringView("HMSyncStateSending"), QLatin1StringView("HMSyncStateReceiving"),
        QLatin1StringView("HMSyncStateWaiting"), QLatin1StringView("HMSyncStateProcessing")};
    // The index is the state's number. Slot 1 is empty, so state 1 prints "HMSyncState 1 (Ask
    // Programmer)".
    const QString name = nameInTable(names, state);
    return name.isEmpty() ? QStringLiteral("HMSyncState %1 (Ask Programmer)").arg(state) : name;
}

QString HMSyncController::stringForSyncStage(quint64 stage)
{
    // The index is the stage's number: Update is 7, UpdatePhotos 8, Finished 12 and Errored 13.
    // process's progress fraction uses the same numbers.
    static constexpr std::array<QLatin1StringView, 14> names{QLatin1StringView("HMSyncStageNotStarted"),
                                                             QLatin1StringView("HMSyncStagePrepareConduits"),
                                                             QLatin1StringView("HMSyncStagePrepareController"),
                                                             QLatin1StringView("HMSyncStageLogon"),
                                                             QLatin1StringView("HMSyncStagePurge"),
                                                             QLatin1StringView("HMSyncStageIdList"),
                                                             QLatin1StringView("HMSyncStageList"),
                                                             QLatin1StringView("HMSyncStageUpdate"),
                                                             QLatin1StringView("Processing photos"),
                                                             QLatin1StringView("HMSyncStageLogoff"),
                                                             QLatin1StringView("HMSyncStageCleanupConduits"),
                                                             QLatin1StringView("HMSyncStageCleanupController"),
                                                             QLatin1StringView("HMSyncStageFinished"),
                                                             QLatin1StringView("HMSyncStageErrored")};
    const QString name = nameInTable(names, stage);
    return name.isEmpty() ? QStringLiteral("%1 (Ask Programmer)").arg(stage) : name;
}

QString HMSyncController::stringForConduit(quint64 conduit)
{
    static constexpr std::array<QLatin1StringView, 5> names{
        QLatin1StringView("HMSyncConduitNone"), QLatin1StringView("HMSyncConduitContacts"),
        QLatin1StringView("HMSyncConduitCalendar"), QLatin1StringView("HMSyncConduitTasks"),
        QLatin1StringView("HMSyncConduitNotes")};
    const QString name = nameInTable(names, conduit);
    return name.isEmpty() ? QStringLiteral("%1 (Ask Programmer)").arg(conduit) : name;
}

// The index is the error code. didErrorWithError's switch relies on 1, 2 and 3 being Cancelled,
// ForceCancelled and Timeout.
QString HMSyncController::stringForSyncError(quint64 error)
{
    // No error has the number 7.
    static constexpr std::array<QLatin1StringView, 9> names{QLatin1StringView("HMSyncErrorNone"),
                                                            QLatin1StringView("HMSyncErrorCancelled"),
                                                            QLatin1StringView("HMSyncErrorForceCancelled"),
                                                            QLatin1StringView("HMSyncErrorTimeout"),
                                                            QLatin1StringView("HMSyncErrorNoNetworkConnection"),
                                                            QLatin1StringView("HMSyncErrorInvalidProfile"),
                                                            QLatin1StringView("HMSyncErrorOther"),
                                                            QLatin1StringView(),
                                                            QLatin1StringView("HMSyncErrorInvalidUsernamePassword")};
    const QString name = nameInTable(names, error);
    return name.isEmpty() ? QStringLiteral("%1 (Ask Programmer)").arg(error) : name;
}

QString HMSyncController::userMessageForSyncStage(quint64 stage, quint64 conduit)
{
    const auto text = [](const char *key) { return platform::Bundle::localizedString(QLatin1String(key)); };
    const QString quillpad = text("quillpad");
    const auto which = HMSyncConduit(conduit);
    // Contacts name the address book, Calendar and Tasks the Apple calendar, and any other conduit
    // its HMSyncConduit name.
    QString storeName;
    if (which == HMSyncConduit::Contacts)
        storeName = text("addressbook");
    else if (which == HMSyncConduit::Calendar || which == HMSyncConduit::Tasks)
        storeName = text("apple_calendar");
    else
        storeName = stringForConduit(conduit);
    QString recordsWord = QStringLiteral("records");
    if (which == HMSyncConduit::Contacts)
        recordsWord = text("contacts");
    else if (which == HMSyncConduit::Calendar)
        recordsWord = text("events");
    else if (which == HMSyncConduit::Tasks)
        recordsWord = text("tasks");

    // The cases are stage numbers from stringForSyncStage's table. 0 and 8 fall to the default, so
    // the photo stage shows "Processing photos".
    switch (stage) {
    case 1:
        return fillFormat(text("preparing_%@"), {storeName});
    case 2:
        return fillFormat(text("preparing_%@"), {quillpad});
    case 3:
        return fillFormat(text("logging_onto_%@"), {quillpad});
    case 4:
        return fillFormat(text("purging_%@_in_%@"), {recordsWord, quillpad});
    case 5:
        return fillFormat(text("reading_%@_from_%@"), {recordsWord, quillpad});
    case 6:
        return fillFormat(text("processing_%@_changes_from_%@"), {recordsWord, quillpad});
    case 7:
        return fillFormat(text("updating_%@_in_%@"), {recordsWord, quillpad});
    case 9:
        return fillFormat(text("logging_off_of_%@"), {quillpad});
    case 10:
        return fillFormat(text("cleaning_up_%@"), {storeName});
    case 11:
        return fillFormat(text("cleaning_up_%@"), {quillpad});
    case 12:
        return text("sync_finished");
    case 13:
        return text("sync_errored");
    default:
        return stringForSyncStage(stage);
    }
}

bool HMSyncController::isEventKitSystem(const platform::OperatingSystemVersion &version)
{
    // Pairs compare lexicographically: 10.8 and 11.0 count, while 10.7 does not.
    return std::pair(version.majorVersion, version.minorVersion) >= std::pair(10, 8);
}

// ---- Transport callbacks ------------------------------------------------------------------------

void HMSyncController::logonCommandReturned(bool wasSuccessful, const QVariantMap &reply)
{
    hopToRunQueue("logonCommandReturned:withDictionary:", [wasSuccessful, reply](HMSyncController &self) {
        self.setSyncState(HMSyncState::Processing);
        // On success the logon reply is parsed and the stage moves on from Logon to Purge.
        if (wasSuccessful) {
            self.parseLogonDictionary(reply);
            self.setNextStage();
        } else {
            DDLogInfo(QStringLiteral("logoffCommandReturned - NO"));
            const HMSyncError error = self.syncError();
            // A timeout or a lost connection ends the run at once, because no logoff could reach
            // the device.
            if (error == HMSyncError::Timeout || error == HMSyncError::NoNetworkConnection) {
                self.setStageErrored();
            } else {
                // The run still logs off and ends through clean-up; a refusal without a reason must
                // not end it looking like a success.
                if (error == HMSyncError::None)
                    self.recordError(HMSyncError::Other, QString());
                // Any other refusal jumps to Logoff. Logoff is not per-conduit, so the next pass
                // sends the logoff at once.
                self.setSyncStage(HMSyncStage::Logoff);
            }
        }
        self.process();
    });
}

void HMSyncController::parseLogonDictionary(const QVariantMap &reply)
{
    const QVariant deviceTimeValue = reply.value(QStringLiteral("DeviceTime"));
    QDateTime deviceTime;
    // DeviceTime may arrive as a local date-time string or as a date. Any other type leaves it
    // invalid.
    if (deviceTimeValue.metaType().id() == QMetaType::QString)
        deviceTime = m_dateUtilities.dateFromLocalDateTimeString(deviceTimeValue.toString());
    else if (deviceTimeValue.metaType().id() == QMetaType::QDateTime)
        deviceTime = deviceTimeValue.toDateTime();

    QDateTime now = platform::Clock::now();
    if (deviceTime.isValid())
        GlobalVariables::setSyncControllerSecondsDifference(now.secsTo(deviceTime));
    // Quillnest compares in Pacific time. With Pacific at -28800 and local at +3600, now moves
    // back 8 h and the device time 9 h.
    if (m_configuration->syncMethod() == quint64(HMSyncMethod::Quillnest)) {
        const qint64 pacific = secondsFromGmtOfPacificTime(now);
        const qint64 local = platform::TimeZone::systemTimeZone().secondsFromGmt(now);
        now = now.addSecs(pacific);
        if (deviceTime.isValid())
            deviceTime = deviceTime.addSecs(pacific - local);
    }
    // Written even when no device time arrived; the result then depends on how componentsOf treats
    // an invalid date.
    GlobalVariables::setSyncControllerSecondsDifference(
        m_dateUtilities.componentsOf(platform::CalendarUnit::Second, now, deviceTime));

    // "ContactsLastModified", "CalendarLastModified", ...
    for (const HMSyncConduit conduit : kHMSyncConduits) {
        const QVariant value = reply.value(conduitName(conduit) + QLatin1String("LastModified"));
        if (!value.isValid())
            continue;
        // Anything that is not a date is read as a local date-time string.
        const QDateTime date = value.metaType().id() == QMetaType::QDateTime
                                   ? value.toDateTime()
                                   : m_dateUtilities.dateFromLocalDateTimeString(value.toString());
        m_conduits[quint64(conduit)]->setSyncDriverLastModifiedDate(date);
    }
}

void HMSyncController::logoffCommandReturned(bool wasSuccessful)
{
    if (!acceptsCallback("logoffCommandReturned:"))
        return;
    DDLogVerbose(QStringLiteral("wasSuccessful %1").arg(int(wasSuccessful)));
    // A failed logoff ends the run through commandErroredStopProcessing.
    if (!wasSuccessful) {
        commandErroredStopProcessing();
        return;
    }
    // With the Quillnest error flag set, a successful logoff does not advance the run.
    if (GlobalVariables::getQuillnestErrorStatus())
        return;
    const std::shared_ptr<HMSyncController> self = shared_from_this();
    // sync blocks the transport's thread until the run queue has advanced from Logoff and finished
    // that pass of process.
    m_syncQueue->sync([self] {
        if (!self->acceptsCallback("logoffCommandReturned:"))
            return;
        self->setSyncState(HMSyncState::Processing);
        self->setNextStage();
        self->process();
    });
}

void HMSyncController::purgeCommandReturned(bool wasSuccessful)
{
    hopToRunQueue("purgeCommandReturned:", [wasSuccessful](HMSyncController &self) {
        self.setSyncState(HMSyncState::Processing);
        if (wasSuccessful) {
            DDLogInfo(QStringLiteral("Purge Command Successful"));
            // A successful purge clears the current conduit's id table. A failed purge ends the
            // run.
            self.finishPurging();
        } else {
            DDLogInfo(QStringLiteral("purgeCommandReturned - NO"));
            self.setStageErrored();
        }
        self.process();
    });
}

void HMSyncController::setIdsForNonDeletedWiFiRecords(const HMDeviceIds &recordIds, const QString &conduitLetter)
{
    const std::lock_guard lock(m_mutex);
    // Only the letters A, D, T and M are stored. Any other letter returns before anything is
    // marked as reported.
    if (conduitLetter == QLatin1String("A"))
        m_allContactsOnTheDevice = recordIds;
    else if (conduitLetter == QLatin1String("D"))
        m_allEventsOnTheDevice = recordIds;
    else if (conduitLetter == QLatin1String("T"))
        m_allTasksOnTheDevice = recordIds;
    else if (conduitLetter == QLatin1String("M"))
        m_allMemosOnTheDevice = recordIds;
    else
        return;
    if (const std::optional<HMSyncConduit> conduit = conduitForShortIdentifier(conduitLetter))
        m_deviceIdsReported[size_t(*conduit)] = true;
}

void HMSyncController::idListCommandReturnedWithDictionaries(const HMDeviceIds &deviceIds)
{
    // Only parses the ids; the finished callback below calls process.
    hopToRunQueue("idListCommandReturnedWithDictionaries:", [deviceIds](HMSyncController &self) {
        self.setSyncState(HMSyncState::Processing);
        self.parseIdListData(deviceIds);
    });
}

void HMSyncController::idListCommandFinishedSuccessful(bool wasSuccessful)
{
    hopToRunQueue("idListCommandFinishedSuccessful:", [wasSuccessful](HMSyncController &self) {
        if (!wasSuccessful) {
            DDLogInfo(QStringLiteral("idListCommandReturnedSuccessful - NO"));
            self.setStageErrored();
        }
        self.process();
    });
}

void HMSyncController::picturesDictionaryUpdated()
{
    // Sets the condition a picture wait tests, then wakes the wait so it sees it at once.
    m_run.picturesUpdated.store(true);
    wakeTransportWait();
}

void HMSyncController::setReceivingPhotosStatus(bool isReceiving)
{
    m_run.isReceivingPhotos.store(isReceiving);
}

void HMSyncController::listCommandReturnedWithDictionaries(const QList<QVariantMap> &records)
{
    hopToRunQueue("listCommandReturnedWithDictionaries:", [records](HMSyncController &self) {
        self.setSyncState(HMSyncState::Processing);
        DDLogVerbose(QStringLiteral("Parsing list dictionaries"));
        self.parseListDictionaries(records);
    });
}

void HMSyncController::listCommandFinishedSuccessful(bool wasSuccessful)
{
    if (!acceptsCallback("listCommandFinishedSuccessful:"))
        return;
    // Runs on the calling thread, before the hop to the run queue.
    if (const std::shared_ptr<HMData> dataSource = currentConduitData().conduitData())
        dataSource->writeConduitListReturned();
    hopToRunQueue("listCommandFinishedSuccessful:", [wasSuccessful](HMSyncController &self) {
        self.setSyncState(HMSyncState::Processing);
        if (!wasSuccessful) {
            DDLogInfo(QStringLiteral("listCommandReturnedSuccessful - NO"));
            self.setStageErrored();
        } else if (!self.m_run.remainOnCurrentConduit.load() && self.syncStage() == HMSyncStage::List) {
            self.finishDeviceListing();
        }
        self.process();
    });
}

void HMSyncController::writeRemainOnCurrentConduit(bool remain)
{
    // Unlike the writers below, this one wakes no transport wait.
    m_run.remainOnCurrentConduit.store(remain);
}

void HMSyncController::writeRemainOnUpdateConduit(bool remain)
{
    m_run.remainOnUpdateConduit.store(remain);
    // Wakes any transport wait so it tests its condition again at once.
    wakeTransportWait();
}

void HMSyncController::writeUpdatePhotosStage(bool photosStage)
{
    // runPhotoStep's wait ends once this flag is written false.
    m_run.updatePhotosStage.store(photosStage);
    wakeTransportWait();
}

bool HMSyncController::returnUpdatePhotosStage()
{
    return m_run.updatePhotosStage.load();
}

void HMSyncController::updateCommandReturnedWithDetailedDictionaries(const QList<QVariantMap> &results)
{
    hopToRunQueue("updateCommandReturnedWithDetailedDictionaries:", [results](HMSyncController &self) {
        self.setSyncState(HMSyncState::Processing);
        self.parseUpdateReturnedDetailedDictionaryList(results);
    });
}

void HMSyncController::updateCommandReturnedWithDictionary(const QVariantMap &ids)
{
    hopToRunQueue("updateCommandReturnedWithDictionary:", [ids](HMSyncController &self) {
        self.setSyncState(HMSyncState::Processing);
        self.parseUpdateReturnedDictionary(ids);
    });
}

void HMSyncController::updateCommandReturnedWithDictionary(const QVariantMap &ids, quint64 conduit)
{
    if (!acceptsCallback("updateCommandReturnedWithDictionary:forConduit:"))
        return;
    // Runs on the calling thread without a hop. The parse it calls moves only its error handling
    // onto the run queue.
    setSyncState(HMSyncState::Processing);
    parseUpdateReturnedDictionary(ids, conduit);
}

// Kept beside the record's ids in its identifier dictionary, and saved before the batch goes when a
// known record's hash changed; Outlook profiles keep them beside their id maps, written at once.
bool HMSyncController::contentsAboutToBeSentForConduit(const QMap<QString, QString> &contentById, quint64 conduit)
{
    // Returns true, meaning go on, when callbacks are refused, the conduit is out of range, or no
    // data source exists. A false from noteContentsAboutToBeSent skips the save and also counts as
    // kept.
    if (!acceptsCallback("contentsAboutToBeSentForConduit:") || conduit >= m_conduits.size())
        return true;
    HMSyncConduitData &data = *m_conduits[conduit];
    const std::shared_ptr<HMData> dataSource = data.conduitData();
    if (!dataSource)
        return true;
    const bool isKept = isOutlookProfile() ? dataSource->keepOutlookContentsAboutToBeSent(contentById)
                                           : !dataSource->noteContentsAboutToBeSent(contentById) ||
                                                 m_configuration->saveProgressForConduitData(data);
    // Only a failed keep or save returns false, after the error is recorded.
    if (isKept)
        return true;
    recordError(HMSyncError::Other,
                QStringLiteral("The %1 identifier graph could not be saved.").arg(data.conduitIdentifierString()));
    return false;
}

// Outlook profiles only: the other roads' stores know their own writes.
bool HMSyncController::isContentHeldByOtherSideForConduit(const QString &id, const QString &content, quint64 conduit)
{
    // False for every non-Outlook profile, as well as for refused callbacks or an out-of-range
    // conduit.
    if (!acceptsCallback("isContentHeldByOtherSideForConduit:") || !isOutlookProfile() || conduit >= m_conduits.size())
        return false;
    const std::shared_ptr<HMData> dataSource = m_conduits[conduit]->conduitData();
    return dataSource && dataSource->isOutlookContentHeldByBothSides(id, content);
}

void HMSyncController::contentsTakenForConduit(const QMap<QString, QString> &contentById, quint64 conduit)
{
    // Only Outlook profiles keep what the device took.
    if (!acceptsCallback("contentsTakenForConduit:") || !isOutlookProfile() || conduit >= m_conduits.size())
        return;
    const std::shared_ptr<HMData> dataSource = m_conduits[conduit]->conduitData();
    // Not kept, the records are sent once more when Outlook lists them again: nothing is lost.
    if (dataSource && !dataSource->keepOutlookContentsHeldByBothSides(contentById))
        DDLogError(QStringLiteral("What the device took of %1 %2 records could not be kept")
                       .arg(contentById.size())
                       .arg(m_conduits[conduit]->conduitIdentifierString()));
}

// A transfer that outlives the run, such as the logout a cancel sends, changes neither the ended run's
// state nor its sheet: "Working..." would cover how the run ended.
void HMSyncController::noteTransferState(HMSyncState state)
{
    // Once the run has ended, transfer notices change neither the state nor the sheet.
    if (m_run.hasEnded.load())
        return;
    setSyncState(state);
}

void HMSyncController::didStartConnecting()
{
    noteTransferState(HMSyncState::Connecting);
}

void HMSyncController::didStartSending()
{
    noteTransferState(HMSyncState::Sending);
}

void HMSyncController::didFinishSending()
{
    noteTransferState(HMSyncState::Waiting);
}

void HMSyncController::didStartReceiving()
{
    noteTransferState(HMSyncState::Receiving);
}

void HMSyncController::didFinishReceiving()
{
    noteTransferState(HMSyncState::Idle);
}

void HMSyncController::writeCurrentConduit(quint64 conduit)
{
    // Out-of-range conduits are ignored, so currentConduit always stays a valid index into
    // m_conduits.
    if (conduit < m_conduits.size())
        m_run.currentConduit.store(conduit);
}

// ---- Record stages ------------------------------------------------------------------------------

void HMSyncController::noteRecordStage(quint64 conduit)
{
    // Marks that the conduit's record stages ran, which cleanupConduit reads to choose its
    // last-sync date.
    if (isSyncConduit(conduit))
        m_recordStagesRan[conduit] = true;
}

HMSyncConduitData *HMSyncController::beginRecordStage(const char *command)
{
    const quint64 conduit = currentConduit();
    noteRecordStage(conduit);
    // None queues the next pass and returns null, and the caller then returns. Any other conduit
    // that isSyncConduit rejects also yields null.
    if (conduit == quint64(HMSyncConduit::None)) {
        DDLogWarn(QStringLiteral("No Conduit sent to %1.").arg(QLatin1String(command)));
        scheduleProcess();
        return nullptr;
    }
    return isSyncConduit(conduit) ? m_conduits[conduit].get() : nullptr;
}

HMSyncConduitData *HMSyncController::beginDirectedStage(const char *command, const char *skippedCommand,
                                                        bool (*takesPart)(quint64 direction))
{
    HMSyncConduitData *const data = beginRecordStage(command);
    // takesPart tests the conduit's sync direction. sendPurgeCommand, for example, passes
    // sendsMacRecords.
    if (data == nullptr || takesPart(data->syncDirection()))
        return data;
    // A conduit whose direction has no part in the stage skips it: the next pass moves on to the
    // next conduit.
    DDLogInfo(QStringLiteral("Skipping %1 due to sync direction.").arg(QLatin1String(skippedCommand)));
    scheduleProcess();
    return nullptr;
}
