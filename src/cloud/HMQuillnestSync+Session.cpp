// The cloud session: logon, the change poll, logoff, purge and the keep-alive timer.
#include "cloud/HMQuillnestSync.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMDateUtilities.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/dispatch/RunLoopTimer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKParserRegistry.h"
#include "platform/restkit/RKRequest.h"
#include "platform/restkit/RKRequestSerialization.h"
#include "sync/HMSyncClientDelegate.h"

#include <QTimeZone>

#include <atomic>

using platform::PlatformError;

namespace {

// "Result" as a number; nothing when it is missing or no number.
std::optional<int> resultOf(const QVariantMap &reply)
{
    const QVariant value = reply.value(QStringLiteral("Result"));
    bool isNumber = false;
    const int result = value.toInt(&isNumber);
    return value.isValid() && isNumber ? std::optional<int>(result) : std::nullopt;
}

} // namespace

// Logon ------------------------------------------------------------------------------------------------

bool HMQuillnestSync::sendLogon(ReplyHandler onReply, FailureHandler onFailure)
{
    {
        // Each logon and each change poll passes through here, so the paging offset, the partial
        // record count and both photo lists start empty for every new session instead of carrying
        // over from the last run.
        const std::lock_guard lock(m_mutex);
        m_offset = 0;
        m_syncRecordListPartialCount = 0;
        m_photosLeftOut.clear();
        m_photoConversionProblem.clear();
    }
    // The global error flag is cleared and the device id published before the request goes out, so
    // they hold for the whole session this logon opens.
    GlobalVariables::setQuillnestErrorStatus(false);
    GlobalVariables::setQuillnestDeviceId(m_deviceId);
    const QVariantMap body = logonBody();
    DDLogVerbose(QStringLiteral("Logon request: %1").arg(loggableJson(body)));
    // The return value is only whether sendRequest accepted the request; the outcome arrives later
    // through onReply or onFailure.
    return sendRequest(QStringLiteral("/login.php"), m_timing.logonTimeoutSeconds, body, std::move(onReply),
                       std::move(onFailure));
}

bool HMQuillnestSync::logon()
{
    // A transport failure runs handleRKError first and then tells the delegate that logon failed,
    // with an empty result map.
    return sendLogon([this](const QString &reply) { handleLogonReply(reply); },
                     [this](const PlatformError &error) {
                         handleRKError(error);
                         if (HMSyncClientDelegate *target = reportTo())
                             target->logonCommandReturned(false, {});
                     });
}

void HMQuillnestSync::handleLogonReply(const QString &body)
{
    HMSyncClientDelegate *target = reportTo();
    // Without a delegate the reply is dropped whole, so no session identifier is stored either.
    if (target == nullptr)
        return;
    const std::optional<QVariantMap> reply = dictionaryForJsonString(body);
    const std::optional<int> result = reply ? resultOf(*reply) : std::nullopt;
    // Result 1 is a credentials error (code 8). Result 2 is only logged and then falls into the
    // general failure below. For example, {"Result":"2"} converts to 2, logs the redirect, stops
    // the keep-alive timer and reports code 6.
    if (result == 1) {
        DDLogError(QStringLiteral("Invalid username or password"));
        target->didErrorWithError(8, platform::localized("no_username_or_password"));
        target->commandErroredStopProcessing();
        return;
    }
    if (result == 2)
        DDLogError(QStringLiteral("Received unhandled redirect response"));
    // No JSON object, no number in "Result", or a result other than 0: the logon failed.
    if (result != 0) {
        stopRepeatingTimer();
        target->didErrorWithError(6, QString());
        target->commandErroredStopProcessing();
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        // A successful reply with no "Session" key stores an empty identifier.
        m_sessionIdentifier = reply->value(QStringLiteral("Session")).toString();
    }
    target->logonCommandReturned(true, logonResultDictionary(*reply));
}

QVariantMap HMQuillnestSync::logonResultDictionary(const QVariantMap &reply)
{
    // The date helper is created lazily on first use, outside the mutex.
    if (!m_dateUtilities)
        m_dateUtilities = std::make_unique<HMDateUtilities>();
    HMDateUtilities &dates = *m_dateUtilities;
    QDateTime deviceTime = QDateTime::currentDateTimeUtc();
    // When the server time is missing or unparsable, deviceTime stays at the current UTC time
    // taken above.
    const QDateTime serverTime = dates.dateFromMySqlDateTimeString(reply.value(QStringLiteral("Servertime")).toString());
    if (serverTime.isValid()) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The server's wall-clock time in the Mac's zone, read back as GMT.
        deviceTime = dates.dateFromGmtDateTimeString(dates.localDateTimeStringFromDate(serverTime));
        DDLogVerbose(QStringLiteral("Device Now: %1").arg(now.toString(Qt::ISODate)));
        DDLogVerbose(QStringLiteral("Server Now: %1").arg(serverTime.toString(Qt::ISODate)));
        DDLogVerbose(QStringLiteral("Server Converted: %1").arg(deviceTime.toString(Qt::ISODate)));
        // secsTo is positive when the server clock is ahead of this device, for example 30 when
        // the server reads 12:00:30 and the device reads 12:00:00.
        DDLogVerbose(QStringLiteral("Time Difference %1").arg(now.secsTo(serverTime)));
    } else {
        DDLogVerbose(QStringLiteral("Could not parse server datetime, using current time instead"));
    }
    // A missing or unparsable modification date falls back to 2001-01-01 00:00 UTC, so each of the
    // four entries always holds a valid date.
    const auto changeDate = [&dates, &reply](const char *key) {
        const QDateTime date = dates.dateFromGmtDateTimeString(reply.value(QString::fromLatin1(key)).toString());
        return date.isValid() ? date : QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    };
    return QVariantMap{{QStringLiteral("DeviceTime"), QVariant(deviceTime)},
                       {QStringLiteral("ContactsLastModified"), changeDate("ModifiedA")},
                       {QStringLiteral("CalendarLastModified"), changeDate("ModifiedD")},
                       {QStringLiteral("TasksLastModified"), changeDate("ModifiedT")},
                       {QStringLiteral("MemosLastModified"), changeDate("ModifiedM")}};
}

// Change poll ------------------------------------------------------------------------------------------

bool HMQuillnestSync::autosyncCheckForChanges()
{
    QString error;
    // The error text from setup is ignored, and the poll is sent even if setup failed. A transport
    // failure is silently dropped by the empty failure handler.
    setup(error);
    return sendLogon([this](const QString &reply) { handleChangePollReply(reply); }, [](const PlatformError &) {});
}

void HMQuillnestSync::handleChangePollReply(const QString &body)
{
    // A reply that is no JSON object reads as an empty one, whose "Result" is 0.
    const QVariantMap reply = dictionaryForJsonString(body).value_or(QVariantMap());
    const QVariant result = reply.value(QStringLiteral("Result"));
    // Unlike handleLogonReply, only a Result that converts to a non-zero number stops here. A
    // missing key, or text such as "x" (which toInt reads as 0), lets the poll go on.
    if (result.isValid() && result.toInt() != 0)
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_sessionIdentifier = reply.value(QStringLiteral("Session")).toString();
    }
    const QVariantMap dates = logonResultDictionary(reply);
    // The modification dates are broadcast instead of being handed to the delegate, and then
    // logoff closes the session the poll opened.
    platform::NotificationCenter::defaultCenter().postNotificationName(kHMQuillnestLastModified, &dates, dates);
    logoff();
}

// Logoff -----------------------------------------------------------------------------------------------

bool HMQuillnestSync::logoff()
{
    // The keep-alive is stopped before the logout request is sent, so no ping follows a logoff.
    stopRepeatingTimer();
    return sendRequest(
        QStringLiteral("/logout.php"), m_timing.logoffTimeoutSeconds, logoffBody(),
        [this](const QString &reply) { handleLogoffReply(reply); },
        [this](const PlatformError &error) {
            handleRKError(error);
            if (HMSyncClientDelegate *target = reportTo())
                target->logoffCommandReturned(false);
        });
}

void HMQuillnestSync::handleLogoffReply(const QString &body)
{
    HMSyncClientDelegate *target = reportTo();
    if (target == nullptr)
        return;
    const std::optional<QVariantMap> reply = dictionaryForJsonString(body);
    // A body that is no JSON object is reported as error 6 and a failed logoff.
    if (!reply) {
        DDLogError(QStringLiteral("Unable to parse json response: '%1'").arg(loggableReply(body)));
        target->didErrorWithError(6, QString());
        target->logoffCommandReturned(false);
        return;
    }
    const std::optional<int> result = resultOf(*reply);
    DDLogVerbose(QStringLiteral("LogoffResult %1").arg(reply->value(QStringLiteral("Result")).toString()));
    // A missing or non-numeric Result compares unequal to 0 and fails like any other non-zero
    // code.
    if (result != 0) {
        DDLogWarn(QStringLiteral("Unkown response from logoff '%1'").arg(loggableReply(body)));
        target->didErrorWithError(6, QStringLiteral("Unable to process logoff."));
        target->logoffCommandReturned(false);
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        // The session identifier is cleared only on a confirmed logoff; any failure above leaves
        // it set.
        m_sessionIdentifier.clear();
    }
    // Pictures left out do not make a complete sync: the run names them (and fetches them next time).
    if (const QString leftOut = photosLeftOutText(); !leftOut.isEmpty()) {
        DDLogError(leftOut);
        target->didErrorWithError(6, leftOut);
    }
    // Logoff is still reported as successful even after left-out photos were reported as an error.
    target->logoffCommandReturned(true);
}

// Purge ------------------------------------------------------------------------------------------------

bool HMQuillnestSync::purge(quint64 conduit)
{
    DDLogVerbose(QStringLiteral("Purging conduit %1").arg(conduit));
    const QVariantMap body = purgeBody(conduit);
    const QString shownBody = loggableJson(body);
    return sendRequest(
        QStringLiteral("/purge.php"), m_timing.purgeTimeoutSeconds, body,
        [this, shownBody](const QString &reply) {
            // Any loaded response counts as a successful purge; the reply body is only logged,
            // never parsed for a Result.
            DDLogVerbose(QStringLiteral("Request Body: %1").arg(shownBody));
            DDLogVerbose(QStringLiteral("Response From: '%1'").arg(QStringLiteral("/purge.php")));
            DDLogVerbose(QStringLiteral("Response Data:\n%1").arg(loggableReply(reply)));
            if (HMSyncClientDelegate *target = reportTo())
                target->purgeCommandReturned(true);
        },
        [this](const PlatformError &error) {
            handleRKError(error);
            if (HMSyncClientDelegate *target = reportTo())
                target->purgeCommandReturned(false);
        });
}

// Keep-alive -------------------------------------------------------------------------------------------

void HMQuillnestSync::startFireDateTimer()
{
    // The client is read under the mutex, and only a weak reference is kept, so the timer never
    // keeps the transport alive.
    std::weak_ptr<platform::RKClient> weakClient;
    {
        const std::lock_guard lock(m_mutex);
        weakClient = m_client;
    }
    // The body is serialized once, when the timer starts, so every ping sends the same bytes.
    const QByteArray json = jsonStringFromDictionary(keepAliveBody()).toUtf8();
    const double timeoutSeconds = m_timing.pingTimeoutSeconds;
    const int maxTicks = m_timing.keepAliveMaxTicks;
    // The tick count is shared between calls of the lambda and is atomic because the timer thread
    // increments it.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // The tick reaches the client only through a weak link, and holds everything else it sends: the
    // timer may fire on the main thread while the transport goes elsewhere.
    auto ping = [weakClient, json, timeoutSeconds, maxTicks, ticks](platform::RunLoopTimer &timer) {
        // Once the client is gone the ping is skipped, but the tick below is still counted, so the
        // timer still ends.
        if (const std::shared_ptr<platform::RKClient> client = weakClient.lock()) {
            DDLogVerbose(QStringLiteral("Pinging server to keep connection alive"));
            std::shared_ptr<platform::RKRequest> request =
                client->requestWithResourcePath(QStringLiteral("/getdata.php"));
            request->setMethod(platform::RKRequestMethod::POST);
            request->setTimeoutInterval(timeoutSeconds);
            request->setMaxResponseBytes(kMaxReplyBytes);
            request->setParams(platform::RKRequestSerialization(json, QString::fromLatin1(platform::RKMIMETypeJSON)));
            request->setOnDidLoadResponse(
                [](const platform::RKResponse &) { DDLogVerbose(QStringLiteral("Ping response!")); });
            request->setOnDidFailLoadWithError([](const PlatformError &error) {
                DDLogVerbose(QStringLiteral("Ping failed: %1").arg(error.localizedDescription()));
            });
            request->send();
        }
        // fetch_add returns the old count, so adding 1 gives the number of ticks so far. With
        // maxTicks 3 the timer invalidates itself on the third fire. A maxTicks of 0 or less stops
        // it after the first fire.
        if (ticks->fetch_add(1) + 1 >= maxTicks)
            timer.invalidate();
    };
    // Installing replaces and invalidates any keep-alive timer already running, so at most one
    // runs through this slot.
    installTimer(&HMQuillnestSync::m_repeatingTimer,
                 platform::RunLoopTimer::scheduled(m_timing.keepAliveIntervalSeconds,
                                                   platform::RunLoopTimer::Repeats::Yes, std::move(ping)));
}

void HMQuillnestSync::stopRepeatingTimer()
{
    // Passing no timer empties the slot and invalidates the current timer, even during shutdown.
    installTimer(&HMQuillnestSync::m_repeatingTimer, nullptr);
}

// Puts the timer (or none) in the slot and invalidates the one it replaces; once the transport is
// going, the new timer is invalidated at once instead.
void HMQuillnestSync::installTimer(std::shared_ptr<platform::RunLoopTimer> HMQuillnestSync::*slot,
                                   std::shared_ptr<platform::RunLoopTimer> timer)
{
    std::shared_ptr<platform::RunLoopTimer> previous;
    {
        const std::lock_guard lock(m_mutex);
        // During shutdown a new timer is routed into previous and invalidated at once, leaving the
        // slot as it was.
        previous = m_isShuttingDown && timer ? std::move(timer) : std::exchange(this->*slot, std::move(timer));
    }
    // Invalidation happens after the lock is released.
    if (previous)
        previous->invalidate();
}

bool HMQuillnestSync::isKeepAliveRunning() const
{
    const std::lock_guard lock(m_mutex);
    // A timer that invalidated itself after maxTicks stays in the slot, so this returns false once
    // it has run out, not only after stopRepeatingTimer.
    return m_repeatingTimer && m_repeatingTimer->isValid();
}
