/*
 * Cancelling, purging and the making of requests for a Google sync run. A cancel flag is shared
 * with a notification observer and set by setCancel or safelyCancel; each step calls
 * stopsForCancel, and cancelSync keeps checking every 0.05 s through after() until no write is
 * loading, then cancels the client's requests and reports to the delegate. The purge stage empties
 * contacts, then calendar, then tasks through one lazily made purge driver, whose callbacks return
 * here until no conduit is flagged. Requests come from a lazily made current client, are tracked
 * so a cancel reaches them, and their replies are hopped onto the run's queue by onQueue while the
 * driver lives.
 */
#include "google/HMGoogleSyncDriver.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMProfilesController.h"
#include "foundation/Lumberjack/DDLog.h"
#include "google/GoogleHosts.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/LockedField.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKRequest.h"
#include "sync/HMProfile.h"

namespace {

// The message endCancelled hands the delegate; cancelSyncWithError passes its own message instead.
const QString kCanceledText = QStringLiteral("Synchronization Canceled");
// How often a cancelled run looks whether the write it lets end has been answered.
constexpr double kWriteEndLookSeconds = 0.05;

// A request that changes the account: every method but GET, the token grant (a read of a new access
// token) left out.
bool changesGoogle(const platform::RKRequest &request)
{
    // For example, a DELETE of a contact is a change, while a POST to "oauth2/token" and any GET
    // are not.
    return request.method() != platform::RKRequestMethod::GET &&
           !request.resourcePath().startsWith(QLatin1String("oauth2/"));
}

} // namespace

std::shared_ptr<HMProfile> HMGoogleSyncDriver::selectedProfile()
{
    const std::shared_ptr<HMProfilesController> controller = GlobalVariables::getCurrentProfileController();
    // With no current controller there is no profile, and callers leave m_profile empty.
    return controller ? controller->selectedProfile() : nullptr;
}

// The observer captures a copy of the shared flag, not this, so a notification that lands while
// the driver is being destroyed still writes to live memory; unlike safelyCancel it cancels
// nothing itself, and the run ends at its next stopsForCancel.
HMGoogleSyncDriver::HMGoogleSyncDriver()
{
    // The notification only sets the flag, on the posting thread.
    m_cancelObserver = platform::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("kHMGoogleDirectSyncCancelSync"), nullptr, [flag = m_shouldCancel](const platform::Notification &) {
            DDLogInfo(QStringLiteral("Google driver: cancel requested"));
            flag->store(true);
        });
}

HMGoogleSyncDriver::~HMGoogleSyncDriver()
{
    // Drops the observer token before the members go; the flag it captured lives on through its
    // own shared_ptr.
    m_cancelObserver.reset();
}

QString HMGoogleSyncDriver::accessToken() const
{
    return platform::lockedCopy(m_mutex, m_accessToken);
}

void HMGoogleSyncDriver::setAccessToken(const QString &token)
{
    platform::lockedAssign(m_mutex, m_accessToken, token);
}

QSet<QString> HMGoogleSyncDriver::idsToExclude() const
{
    const std::lock_guard lock(m_mutex);
    // Returned by value, so the caller iterates a copy without holding m_mutex.
    return m_idsToExclude;
}

void HMGoogleSyncDriver::addIdToExclude(const QString &googleId)
{
    const std::lock_guard lock(m_mutex);
    m_idsToExclude.insert(googleId);
}

void HMGoogleSyncDriver::stopExcludingId(const QString &googleId)
{
    const std::lock_guard lock(m_mutex);
    m_idsToExclude.remove(googleId);
}

std::optional<QSet<QString>> HMGoogleSyncDriver::idsListed(int conduit) const
{
    // Conduit 1 is the contacts listing, 2 the event listing, and any other value, 3 or not, the
    // task reading.
    const QSet<QString> &listed = conduit == 1   ? m_idsListedThisListing
                                  : conduit == 2 ? m_eventListing.listedUids
                                                 : m_taskReading.listedIds;
    // The empty id is the marker a listing leaves for a record whose id it could not read.
    if (listed.contains(QString()))
        return std::nullopt;
    return listed;
}

void HMGoogleSyncDriver::setCancel()
{
    DDLogInfo(QStringLiteral("Google driver: cancel requested"));
    // Only the flag is set here: nothing is cancelled until a step calls stopsForCancel.
    m_shouldCancel->store(true);
}

void HMGoogleSyncDriver::cancelRequests()
{
    std::shared_ptr<platform::RKClient> client;
    {
        // The client is copied under the lock and cancelled outside it, so m_mutex is not held
        // while its queue cancels.
        const std::lock_guard lock(m_mutex);
        client = m_client;
    }
    if (client)
        client->requestQueue().cancelAllRequests();
}

bool HMGoogleSyncDriver::stopsForCancel()
{
    // Once the flag is set this returns true on every call, and each call reruns cancelSync; its
    // m_isAwaitingWrites guard keeps at most one delayed look pending.
    if (!m_shouldCancel->load())
        return false;
    cancelSync();
    return true;
}

void HMGoogleSyncDriver::safelyCancel()
{
    m_shouldCancel->store(true);
    const std::optional<HMLiveRequests::CancelTargets> targets =
        HMLiveRequests::markCancelled(m_mutex, false, m_isSafelyCancelled, m_liveRequests, nullptr);
    // With no targets from markCancelled, neither requests are cancelled nor an end is queued
    // here.
    if (!targets)
        return;
    DDLogInfo(QStringLiteral("Google driver: the reads in flight end at once"));
    // A write spared must both change Google and be loading; a write still waiting in the queue is
    // cancelled like a read.
    HMLiveRequests::cancelRequestsBut(
        *targets, [](const platform::RKRequest &request) { return changesGoogle(request) && request.isLoading(); });
    // A request ended so reports nothing: the run's queue ends the run at its next turn.
    onQueue([](HMGoogleSyncDriver &driver) { driver.stopsForCancel(); });
}

void HMGoogleSyncDriver::track(const std::shared_ptr<platform::RKRequest> &request)
{
    bool isCancelled = false;
    {
        const std::lock_guard lock(m_mutex);
        // Remembering the request and reading the flag under one lock means a request either was
        // among safelyCancel's targets or sees the flag here and is cancelled before it is sent.
        m_liveRequests.remember(request);
        isCancelled = m_isSafelyCancelled;
    }
    if (isCancelled)
        request->cancel();
}

// A write on the wire is let end: cancelled there, Google might have applied it or not, and the run
// would not know which. The run ends once it has been answered (within the write's time-out); one look
// at a time is due meanwhile, however many steps of the run stop for the cancel.
void HMGoogleSyncDriver::cancelSync()
{
    if (m_isAwaitingWrites)
        return;
    // Example: a PUT is loading, so a look is due in 0.05 s; that look clears m_isAwaitingWrites,
    // sets m_hasAwaitedWrites and calls back in; while the PUT still loads another look follows,
    // and once it is answered the requests are cancelled and the end queued.
    if (hasWriteOnTheWire()) {
        m_isAwaitingWrites = true;
        after(kWriteEndLookSeconds, [](HMGoogleSyncDriver &driver) {
            driver.m_isAwaitingWrites = false;
            driver.m_hasAwaitedWrites = true;
            driver.cancelSync();
        });
        return;
    }
    cancelRequests();
    // The exchange resets the flag, so a later cancelSync that finds no write on the wire ends at
    // once.
    if (!std::exchange(m_hasAwaitedWrites, false)) {
        endCancelled();
        return;
    }
    // A write that has just ended may still be in its callback: once its callbacks are cleared, its
    // answer is on the run's queue, and the end comes after it.
    for (const std::shared_ptr<platform::RKRequest> &request : liveRequests()) {
        if (changesGoogle(*request))
            request->clearCallbacks();
    }
    // Queued rather than called, so it runs after the answer of the write just cleared.
    onQueue([](HMGoogleSyncDriver &driver) { driver.endCancelled(); });
}

std::vector<std::shared_ptr<platform::RKRequest>> HMGoogleSyncDriver::liveRequests() const
{
    const std::lock_guard lock(m_mutex);
    return m_liveRequests.alive();
}

bool HMGoogleSyncDriver::hasWriteOnTheWire() const
{
    const std::vector<std::shared_ptr<platform::RKRequest>> requests = liveRequests();
    return std::any_of(requests.cbegin(), requests.cend(),
                       [](const auto &request) { return changesGoogle(*request) && request->isLoading(); });
}

void HMGoogleSyncDriver::endCancelled()
{
    // Without a delegate the cancel is not reported.
    if (m_delegate != nullptr)
        m_delegate->endSyncWithError(kCanceledText);
}

void HMGoogleSyncDriver::cancelSyncWithError(const QString &message)
{
    // Requests are cancelled before the delegate hears, so no further reply reaches the run after
    // it ends.
    cancelRequests();
    DDLogError(QStringLiteral("cancelSyncWithError: %1").arg(message));
    if (m_delegate != nullptr)
        m_delegate->endSyncWithError(message);
}

bool HMGoogleSyncDriver::purge()
{
    // Returns true on every path; the result of a purge arrives through the delegate callbacks.
    if (stopsForCancel())
        return true;
    if (!m_purgeContacts && !m_purgeCalendar && !m_purgeTasks) {
        doneWithPurge();
        return true;
    }
    if (!m_purgeDriver) {
        // Made once and reused for each conduit; it reports back to this driver through the raw
        // delegate pointer.
        m_purgeDriver = std::make_shared<HMGoogleSyncPurgeDriver>(weak_from_this());
        m_purgeDriver->setUserEmail(m_userEmail);
        m_purgeDriver->setProfile(m_profile);
        m_purgeDriver->setGoogleSyncPurgeDelegate(this);
    }
    if (m_purgeContacts)
        m_purgeDriver->purgeContacts();
    else if (m_purgeCalendar)
        m_purgeDriver->purgeCalendar();
    else
        m_purgeDriver->purgeTasks();
    return true;
}

// Each conduit's flag is cleared in the profile as its purge finishes: a later failure keeps only the
// flags of the conduits not yet emptied.
void HMGoogleSyncDriver::purgeDidFinishForConduit(const QString &conduitName)
{
    if (stopsForCancel())
        return;
    if (!m_profile)
        m_profile = selectedProfile();
    bool more = false;
    // Any name other than "Contacts" or "Calendar" is taken as tasks, after which no purge
    // follows. Example: contacts finish with calendar flagged, so more is true and purge() calls
    // purgeCalendar.
    if (conduitName == QLatin1String("Contacts")) {
        m_purgeContacts = false;
        more = m_purgeCalendar || m_purgeTasks;
        if (m_profile)
            m_profile->setPurgeContactsOnNextSync(false);
    } else if (conduitName == QLatin1String("Calendar")) {
        m_purgeCalendar = false;
        more = m_purgeTasks;
        if (m_profile)
            m_profile->setPurgeCalendarOnNextSync(false);
    } else {
        m_purgeTasks = false;
        if (m_profile)
            m_profile->setPurgeTasksOnNextSync(false);
    }
    // Only the last conduit of the purge leads to doneWithPurge.
    if (more)
        purge();
    else
        doneWithPurge();
}

// Going on after a cancelled purge would send every Outlook record onto a half-emptied Google whose
// map was cleared, doubling what is left there: the run ends instead.
void HMGoogleSyncDriver::purgeDidCancel()
{
    DDLogInfo(QStringLiteral("purgeDidCancel"));
    // Ends the run as cancelled even when the shared flag was never set.
    cancelSync();
}

void HMGoogleSyncDriver::purgeDidFailWithError(const QString &message)
{
    cancelSyncWithError(message);
}

void HMGoogleSyncDriver::doneWithPurge()
{
    // Reached also when no conduit was flagged, so the profile may still need fetching here; all
    // three flags are cleared whatever was purged.
    if (!m_profile)
        m_profile = selectedProfile();
    if (m_profile) {
        m_profile->setPurgeContactsOnNextSync(false);
        m_profile->setPurgeCalendarOnNextSync(false);
        m_profile->setPurgeTasksOnNextSync(false);
    }
    if (m_delegate != nullptr)
        m_delegate->endConduit();
}

std::shared_ptr<platform::RKClient> HMGoogleSyncDriver::makeClient(const QString &baseUrl)
{
    const std::shared_ptr<platform::RKClient> client = platform::RKClient::clientWithBaseURL(baseUrl);
    client->setCachePolicy(platform::RKRequestCachePolicy::None);
    client->requestQueue().setConcurrentRequestsLimit(1);
    // The token is read before m_mutex is taken, as accessToken locks the same mutex.
    client->setValueForHTTPHeaderField(googlehosts::bearerHeaderValue(accessToken()), "Authorization");
    const std::lock_guard lock(m_mutex);
    // Replaces any earlier client, so cancelRequests from now on reaches only this client's
    // requests.
    m_client = client;
    return client;
}

void HMGoogleSyncDriver::onQueue(std::function<void(HMGoogleSyncDriver &)> work)
{
    const std::weak_ptr<HMGoogleSyncDriver> weak = weak_from_this();
    const auto run = [weak, work = std::move(work)] {
        if (const std::shared_ptr<HMGoogleSyncDriver> driver = weak.lock())
            work(*driver);
    };
    // Without a queue the work runs at once on the calling thread.
    if (m_queue)
        m_queue->async(run);
    else
        run();
}

std::shared_ptr<platform::RKClient> HMGoogleSyncDriver::currentClient()
{
    {
        const std::lock_guard lock(m_mutex);
        // An existing client is reused; only the first request of a run without one makes a client
        // on m_serverUrl.
        if (m_client)
            return m_client;
    }
    return makeClient(m_serverUrl);
}

// A delayed step on the run's queue while the driver lives.
void HMGoogleSyncDriver::after(double seconds, std::function<void(HMGoogleSyncDriver &)> work)
{
    const std::weak_ptr<HMGoogleSyncDriver> weak = weak_from_this();
    const auto run = [weak, work = std::move(work)] {
        if (const std::shared_ptr<HMGoogleSyncDriver> driver = weak.lock())
            work(*driver);
    };
    // Without a queue the delay is skipped and the work runs at once.
    if (m_queue)
        m_queue->after(seconds, run);
    else
        run();
}

std::shared_ptr<platform::RKRequest> HMGoogleSyncDriver::newRequest(const QString &resourcePath, int method)
{
    const std::shared_ptr<platform::RKRequest> request = currentClient()->requestWithResourcePath(resourcePath);
    request->setMethod(platform::RKRequestMethod(method));
    request->setCachePolicy(platform::RKRequestCachePolicy::None);
    request->setTimeoutInterval(30.0);
    // Tracked before the caller sets callbacks or sends, so a Cancel already made keeps it off the
    // wire.
    track(request);
    return request;
}

std::shared_ptr<platform::RKRequest> HMGoogleSyncDriver::makeRequest(
    const QString &resourcePath, int method, std::function<void(int status, const QByteArray &body)> onReply,
    std::function<void(const QString &description)> onFailure)
{
    const std::shared_ptr<platform::RKRequest> request = newRequest(resourcePath, method);
    const std::weak_ptr<HMGoogleSyncDriver> weak = weak_from_this();
    request->setOnDidLoadResponse([weak, onReply](const platform::RKResponse &response) {
        if (const std::shared_ptr<HMGoogleSyncDriver> driver = weak.lock()) {
            // Status and body are captured by value into the queued task, which runs after this
            // callback returns.
            driver->onQueue([status = response.statusCode(), body = response.body(), onReply](HMGoogleSyncDriver &) {
                onReply(status, body);
            });
        }
    });
    request->setOnDidFailLoadWithError([weak, onFailure](const platform::PlatformError &error) {
        if (const std::shared_ptr<HMGoogleSyncDriver> driver = weak.lock())
            driver->onQueue([text = error.localizedDescription(), onFailure](HMGoogleSyncDriver &) { onFailure(text); });
    });
    return request;
}

void HMGoogleSyncDriver::sendPageRequest(
    const QString &path, const QString &tag, qint64 maxBytes,
    std::function<void(HMGoogleSyncDriver &, int status, const QByteArray &body)> onReply)
{
    const std::weak_ptr<HMGoogleSyncDriver> weak = weak_from_this();
    const auto request = makeRequest(
        path, 0,
        [weak, onReply = std::move(onReply)](int status, const QByteArray &body) {
            if (const std::shared_ptr<HMGoogleSyncDriver> driver = weak.lock())
                onReply(*driver, status, body);
        },
        [weak, tag](const QString &description) {
            // Logged even when the driver is gone; only a living driver ends the run.
            DDLogError(QStringLiteral("ERROR[%1]: %2").arg(tag, description));
            if (const std::shared_ptr<HMGoogleSyncDriver> driver = weak.lock())
                driver->cancelSyncWithError(QStringLiteral("ERROR: %1").arg(description));
        });
    // Caps what a single listing page may return before the reply handler sees it.
    request->setMaxResponseBytes(maxBytes);
    request->send();
}
