/*
 * Carries a sync run's requests to the cloud service. Bodies are built from the transport's
 * credentials and session and posted through sendRequest. A 2xx reply goes to the caller's
 * handler; a failure or any other status goes through noteFailure to the failure handler. The
 * client, command request, live requests, session and the going and cancel flags sit behind
 * m_mutex, and keepUnlessGoing registers each new request under that lock so the destructor sees
 * and ends it. setup() must run first: until it stores the client, sendRequest returns false.
 * Logouts sent are held in a process-wide list that waitForLogoutsUnderWay drains at the program's
 * end.
 */
#include "cloud/HMQuillnestSync.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMDateUtilities.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSString+stripHtml.h"
#include "platform/dispatch/RunLoopTimer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LockedField.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKErrors.h"
#include "platform/restkit/RKParserRegistry.h"
#include "platform/restkit/RKRequest.h"
#include "platform/restkit/RKRequestSerialization.h"
#include "sync/HMSyncClientDelegate.h"
#include "sync/HMSyncController.h"
#include "sync/HMSyncControllerConfigurationProtocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

using platform::localized;
using platform::PlatformError;
using platform::RKRequest;

namespace {

// The user default read by baseURLString: when set, the base URL starts with http instead of
// https.
const QString kUnsecureHttpKey = QStringLiteral("quillnestUseUnsecureHttp");

// Only for these device types does initWithConfiguration read credentials, device id and server
// from the configuration.
bool isDeviceTypeWithCredentials(quint64 deviceType)
{
    return deviceType == 1 || deviceType == 2 || deviceType == 3 || deviceType == 5;
}

// Every logout sent is let finish before the program ends, even where its transport goes only after
// the program's last wait began: each is held here, with the client that carries it, from the moment
// it is sent until it ends.
class Farewells final
{
public:
    // One instance for the process, built on first use; a function-local static is initialised
    // once even when threads race to it.
    static Farewells &instance()
    {
        static Farewells farewells;
        return farewells;
    }

    // Holding the client with the request keeps the client alive for as long as its request is
    // being transported.
    void add(const std::shared_ptr<platform::RKClient> &client, const std::shared_ptr<RKRequest> &request)
    {
        const std::lock_guard lock(m_mutex);
        // Ended logouts are let go here, never on the framework's thread inside their own request.
        std::erase_if(m_pending, [](const Pending &pending) { return !isUnderWay(*pending.request); });
        m_pending.push_back({client, request});
    }

    // Polls every 5 ms. Each pass moves the ended entries out under the lock and returns true as
    // soon as none remains, or false once the deadline has passed with some still under way.
    // Example: a timeout of 0 still makes one pass, so it returns true if every logout has already
    // ended.
    bool waitUntilEnded(std::chrono::milliseconds timeout)
    {
        // The requests report their end to their own callbacks, which belong to the transport; the
        // wait reads their state instead, at the program's end only.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::vector<Pending> released;
            {
                const std::lock_guard lock(m_mutex);
                // partition puts the requests still under way first; ended points at the first
                // entry that has finished.
                const auto ended = std::partition(m_pending.begin(), m_pending.end(),
                                                  [](const Pending &pending) { return isUnderWay(*pending.request); });
                // The ended entries move into released, which is declared before the lock guard.
                // The lock is therefore released before their client and request are destroyed, so
                // that destruction never runs with m_mutex held.
                released.assign(std::make_move_iterator(ended), std::make_move_iterator(m_pending.end()));
                m_pending.erase(ended, m_pending.end());
                if (m_pending.empty())
                    return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    // A request counts as under way while it waits to be sent or while it loads; any other state
    // ends its hold.
    static bool isUnderWay(const RKRequest &request) { return request.isWaiting() || request.isLoading(); }

    struct Pending
    {
        std::shared_ptr<platform::RKClient> client;
        std::shared_ptr<RKRequest> request;
    };
    std::mutex m_mutex;
    std::vector<Pending> m_pending;
};

} // namespace

bool HMQuillnestSync::waitForLogoutsUnderWay(std::chrono::milliseconds timeout)
{
    return Farewells::instance().waitUntilEnded(timeout);
}

QString HMQuillnestSync::serviceHost()
{
    const QString host = qEnvironmentVariable("HM_QUILLNEST_HOST");
    // An unset or empty variable falls back to kDefaultHost.
    return host.isEmpty() ? QString::fromLatin1(kDefaultHost) : host;
}

QString HMQuillnestSync::baseURLString()
{
    const bool unsecure = platform::UserDefaults::standardUserDefaults().boolForKey(kUnsecureHttpKey);
    return (unsecure ? QStringLiteral("http://") : QStringLiteral("https://")) + serviceHost() + QStringLiteral("/v1");
}

// Uses default timing and reads no configuration: credentials, device id and server stay empty,
// and m_serverUrl is only filled when setup() runs.
std::unique_ptr<HMQuillnestSync> HMQuillnestSync::initWithDelegate(HMQuillnestSyncDelegate *observer)
{
    auto sync = std::make_unique<HMQuillnestSync>();
    sync->m_qnsDelegate = observer;
    return sync;
}

std::unique_ptr<HMQuillnestSync>
HMQuillnestSync::initWithConfiguration(const std::shared_ptr<HMSyncControllerConfigurationProtocol> &configuration,
                                       Timing timing)
{
    auto sync = std::make_unique<HMQuillnestSync>(timing);
    sync->m_configuration = configuration;
    // With no configuration, or another device type, the credentials stay empty, so
    // verifyProfileIsValid refuses the profile.
    if (configuration && isDeviceTypeWithCredentials(configuration->deviceType())) {
        sync->m_serverUrl = configuration->stringValueForSetting(18);
        sync->m_username = configuration->stringValueForSetting(15);
        sync->m_password = configuration->stringValueForSetting(16);
        sync->m_deviceId = configuration->stringValueForSetting(17);
        GlobalVariables::setQuillnestUserName(sync->m_username);
    }
    // An empty or unread server setting falls back to the base URL; setup() later replaces it with
    // baseURLString() in every case.
    if (sync->m_serverUrl.isEmpty())
        sync->m_serverUrl = baseURLString();
    return sync;
}

void HMQuillnestSync::registerTransport(Timing timing, PhotoReader photoReader)
{
    // Registers the class under sync method 4. The lambda holds its own copy of the reader and
    // hands it to each transport the controller builds.
    HMSyncController::registerTransportClass<HMQuillnestSync>(
        4, timing, [photoReader](HMQuillnestSync &sync) { sync.setPhotoReader(photoReader); });
}

HMQuillnestSync::HMQuillnestSync(Timing timing)
    : HMRestSyncClient(QStringLiteral("Sending to Device...")), m_timing(timing)
{
    // Each new transport clears the global error flag that handleRKError sets on offline and
    // time-out failures.
    GlobalVariables::setQuillnestErrorStatus(false);
}

HMQuillnestSync::~HMQuillnestSync()
{
    // The flag is set and the live requests are copied under one lock. keepUnlessGoing therefore
    // either registered a request before this point, so it is in this list, or sees the flag and
    // refuses the request.
    std::vector<std::shared_ptr<RKRequest>> requests;
    {
        const std::lock_guard lock(m_mutex);
        m_isShuttingDown = true;
        requests = m_liveRequests.alive();
    }
    // With the delegate and blocks cleared no callback into this object is under way or will come. A
    // logout on its way is let finish (it is held since it was sent): the service closes the session
    // it ends.
    for (const std::shared_ptr<RKRequest> &request : requests) {
        request->clearCallbacks();
        if (request->resourcePath() != QLatin1String("/logout.php"))
            request->cancel();
    }
    stopRepeatingTimer();
    stopRPhotoSyncTimer();
    m_callbacks.close();
}

// Valid only when both username and password are non-empty. Otherwise message receives the
// localized no_username_or_password text and false is returned; on success message is untouched.
bool HMQuillnestSync::verifyProfileIsValid(QString &message)
{
    QString noted;
    if (m_username.isEmpty())
        noted += QStringLiteral("No username entered.\n");
    if (m_password.isEmpty())
        noted += QStringLiteral("No password entered.\n");
    if (noted.isEmpty())
        return true;
    message = localized("no_username_or_password");
    return false;
}

std::optional<bool> HMQuillnestSync::setup(QString &error)
{
    Q_UNUSED(error);
    // Rebuilds the URL from the current user default and host, replacing any server read from the
    // configuration.
    m_serverUrl = baseURLString();
    DDLogVerbose(QStringLiteral("Creating RKClient with URL: '%1'").arg(m_serverUrl));
    // The client is swapped in under the lock because sendRequest and the destructor read m_client
    // from other threads.
    std::shared_ptr<platform::RKClient> client = serialClientWithBaseURL(m_serverUrl);
    {
        const std::lock_guard lock(m_mutex);
        m_client = std::move(client);
    }
    // setup never fails: error is left untouched and the result is always true.
    m_dateUtilities = std::make_unique<HMDateUtilities>();
    prepareKeyMappingDictionaries();
    return true;
}

void HMQuillnestSync::resetSyncRecordListPartialCount()
{
    DDLogVerbose(QStringLiteral("Resetting count!"));
    const std::lock_guard lock(m_mutex);
    // Written under m_mutex, like the other counters that the run queue and the framework's thread
    // share.
    m_syncRecordListPartialCount = 0;
}

QString HMQuillnestSync::sessionIdentifier() const
{
    // Returns a copy taken under the lock, so a caller on another thread never reads the string
    // while it is being written.
    return platform::lockedCopy(m_mutex, m_sessionIdentifier);
}

HMSyncClientDelegate *HMQuillnestSync::reportTo() const
{
    const std::lock_guard lock(m_mutex);
    // Null once the destructor has begun, so a late callback reports to no controller.
    return m_isShuttingDown ? nullptr : delegate();
}

// Bodies and JSON --------------------------------------------------------------------------------------

QVariantMap HMQuillnestSync::postParameterDictionary() const
{
    // The password goes out as its md5() digest; an empty password is sent as an empty string, not
    // as the digest of one.
    return QVariantMap{{QStringLiteral("Username"), m_username},
                       {QStringLiteral("Password"), m_password.isEmpty() ? QString() : md5(m_password)}};
}

QString HMQuillnestSync::operatingSystemString()
{
    const platform::OperatingSystemVersion version = platform::ProcessInfo::operatingSystemVersion();
    // Example: version 14, 2, 1 gives "14.2.1".
    return QStringLiteral("%1.%2.%3").arg(version.majorVersion).arg(version.minorVersion).arg(version.patchVersion);
}

QVariantMap HMQuillnestSync::logonBody() const
{
    QVariantMap body = postParameterDictionary();
    body.insert(QStringLiteral("Build"), platform::Bundle::buildVersion());
    body.insert(QStringLiteral("Version"), operatingSystemString());
    body.insert(QStringLiteral("DeviceId"), m_deviceId);
    body.insert(QStringLiteral("Platform"), QStringLiteral("2"));
    return body;
}

QVariantMap HMQuillnestSync::logoffBody() const
{
    QString session = sessionIdentifier();
    // Without a session the logoff still goes out, with Session "0", the same fallback that
    // purgeBody and keepAliveBody use.
    if (session.isEmpty()) {
        DDLogVerbose(QStringLiteral("No logoff session identifier provided"));
        session = QStringLiteral("0");
    }
    QVariantMap body = postParameterDictionary();
    body.insert(QStringLiteral("Session"), session);
    return body;
}

QVariantMap HMQuillnestSync::purgeBody(quint64 conduit) const
{
    static const QStringList tables{QStringLiteral("Contacts"), QStringLiteral("Calendar"), QStringLiteral("Tasks"),
                                    QStringLiteral("Notes")};
    QVariantList tableList;
    // Conduits 1 to 4 pick the tables in order: 1 gives Contacts and 4 gives Notes. Any other
    // conduit, 0 included, sends an empty Tables list instead of failing.
    if (conduit >= 1 && conduit <= 4)
        tableList.append(QVariantMap{{QStringLiteral("Table"), tables.at(qsizetype(conduit - 1))}});
    const QString session = sessionIdentifier();
    QVariantMap body = postParameterDictionary();
    body.insert(QStringLiteral("Session"), session.isEmpty() ? QStringLiteral("0") : session);
    body.insert(QStringLiteral("Tables"), tableList);
    return body;
}

QVariantMap HMQuillnestSync::keepAliveBody() const
{
    const QString session = sessionIdentifier();
    QVariantMap body = postParameterDictionary();
    // A Contacts listing body with Limit and Offset both "0", carrying the session the same way as
    // the other bodies.
    body.insert(QStringLiteral("Table"), QStringLiteral("Contacts"));
    body.insert(QStringLiteral("Modified"), QStringLiteral("2100-01-01 00:00:00"));
    body.insert(QStringLiteral("Session"), session.isEmpty() ? QStringLiteral("0") : session);
    body.insert(QStringLiteral("Limit"), QStringLiteral("0"));
    body.insert(QStringLiteral("Offset"), QStringLiteral("0"));
    return body;
}

std::optional<QVariantMap> HMQuillnestSync::dictionaryForJsonString(const QString &text)
{
    // Parses with the REST framework's registered JSON parser. If no parser is registered, the
    // value stays invalid and the text counts as no object.
    const platform::RKParser *parser =
        platform::RKParserRegistry::sharedRegistry().parserForMIMEType(QString::fromLatin1(platform::RKMIMETypeJSON));
    PlatformError error;
    const QVariant object = parser != nullptr ? parser->objectFromString(text, &error) : QVariant();
    // A parse error, or a top-level value that is not an object, gives nullopt. Example: "[1]"
    // parses but is a list, so nothing is returned.
    if (!error.isNull() || object.typeId() != QMetaType::QVariantMap) {
        DDLogError(QStringLiteral("Error parsing json"));
        return std::nullopt;
    }
    return object.toMap();
}

namespace {

// The requests the cloud may be applying while their reply is awaited, and the logout that closes
// the session: the user's Cancel lets them end, so nothing is written twice or left half done.
bool changesTheCloud(const QString &path)
{
    // Exact path match. Every other path, each listing and the login included, counts as a read
    // that the user's Cancel ends at once.
    return path == QLatin1String("/update.php") || path == QLatin1String("/update_photo.php") ||
           path == QLatin1String("/purge.php") || path == QLatin1String("/logout.php");
}

// Keys whose values are credentials or open a session, however the server spells them: never logged.
bool isSecretKey(const QString &key)
{
    // Compared in lower case, so "Password", "SessionId" and "SESSION" all match, while a key like
    // "sessionKey" does not.
    static const QStringList secrets{QStringLiteral("password"),     QStringLiteral("token"),
                                     QStringLiteral("session"),      QStringLiteral("sessionid"),
                                     QStringLiteral("refreshtoken"), QStringLiteral("accesstoken")};
    return secrets.contains(key.toLower());
}

// The value with every secret key's value hidden, in nested maps and lists too.
QVariant withSecretsHidden(const QVariant &value, int depth)
{
    // Every map and list is walked down to depth 32; anything deeper is replaced whole, which
    // bounds the recursion on deeply nested input.
    if (depth > 32)
        return QStringLiteral("<hidden>");
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap shown = value.toMap();
        for (auto it = shown.begin(); it != shown.end(); ++it)
            *it = isSecretKey(it.key()) ? QVariant(QStringLiteral("<hidden>")) : withSecretsHidden(*it, depth + 1);
        return shown;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList shown = value.toList();
        for (QVariant &item : shown)
            item = withSecretsHidden(item, depth + 1);
        return shown;
    }
    return value;
}

} // namespace

QString HMQuillnestSync::loggableJson(const QVariantMap &body)
{
    // The hidden copy is built from a copy of the map, so the caller's body keeps its real values
    // for sending.
    return jsonStringFromDictionary(withSecretsHidden(body, 0).toMap());
}

QString HMQuillnestSync::loggableReply(const QString &reply)
{
    // Only the first kMaxLoggedReplyChars characters are parsed. A longer reply, cut mid-object,
    // fails to parse and is logged by its full length alone.
    const QJsonDocument document = QJsonDocument::fromJson(reply.left(kMaxLoggedReplyChars).toUtf8());
    if (!document.isObject())
        return QStringLiteral("(%1 characters, no JSON object shown)").arg(reply.size());
    return loggableJson(document.object().toVariantMap());
}

// The request frame ------------------------------------------------------------------------------------

bool HMQuillnestSync::sendRequest(const QString &path, double timeoutSeconds, const QVariantMap &body,
                                  ReplyHandler onReply, FailureHandler onFailure)
{
    // A null client means setup() has not run or the transport is going; the caller gets false and
    // no handler is called.
    const std::shared_ptr<platform::RKClient> client = clientUnlessGoing();
    if (!client)
        return false;
    std::shared_ptr<RKRequest> request = newPost(*client, path, timeoutSeconds, kMaxReplyBytes);
    // The transport is the request's delegate, which is how requestDidCancelLoad hears of a
    // cancel.
    request->setDelegate(this);
    request->setParams(platform::RKRequestSerialization(jsonStringFromDictionary(body).toUtf8(),
                                                        QString::fromLatin1(platform::RKMIMETypeJSON)));
    // Built once and shared by the status check and the framework's failure callback, so both
    // paths log the path through noteFailure before the caller's handler runs.
    const auto fail = m_callbacks.wrap([this, path, onFailure](const PlatformError &error) {
        noteFailure(path, error);
        onFailure(error);
    });
    request->setOnDidLoadResponse(m_callbacks.wrap([path, onReply, fail](const platform::RKResponse &response) {
        const int status = response.statusCode();
        // Example: a 204 hands its possibly empty body to onReply. A 302 or a 500 becomes an error
        // in kHttpStatusErrorDomain with that status as its code.
        if (status >= 200 && status <= 299) {
            onReply(response.bodyAsString());
            return;
        }
        // An error page is no answer: the status fails the request.
        fail(httpStatusError(status));
    }));
    request->setOnDidFailLoadWithError(fail);
    // Registration comes before send(), so a request the destructor could not see is never put on
    // the wire.
    if (!keepUnlessGoing(request, true))
        return false;
    request->send();
    // The logout is held only after send(), together with its client, so both outlive this
    // transport until the logout has ended.
    if (path == QLatin1String("/logout.php"))
        Farewells::instance().add(client, request);
    return true;
}

std::shared_ptr<platform::RKClient> HMQuillnestSync::clientUnlessGoing(bool *isGoing) const
{
    const std::lock_guard lock(m_mutex);
    if (isGoing)
        *isGoing = m_isShuttingDown;
    return m_isShuttingDown ? nullptr : m_client;
}

std::shared_ptr<RKRequest> HMQuillnestSync::newPost(platform::RKClient &client, const QString &path,
                                                    double timeoutSeconds, qint64 maxReplyBytes)
{
    std::shared_ptr<RKRequest> request = client.requestWithResourcePath(path);
    request->setMethod(platform::RKRequestMethod::POST);
    request->setTimeoutInterval(timeoutSeconds);
    request->setMaxResponseBytes(maxReplyBytes);
    return request;
}

bool HMQuillnestSync::keepUnlessGoing(const std::shared_ptr<RKRequest> &request, bool isCommand)
{
    {
        const std::lock_guard lock(m_mutex);
        if (!m_isShuttingDown) {
            // Only command requests replace m_request, the one forceCancel cancels; every kept
            // request joins m_liveRequests, which the destructor ends.
            if (isCommand)
                m_request = request;
            m_liveRequests.remember(request);
            // After the user's Cancel a read ends before it goes on the wire, and reports so.
            if (m_isSafelyCancelled && !changesTheCloud(request->resourcePath()))
                request->cancel();
            return true;
        }
    }
    // A refused request loses its callbacks and is never sent; the caller returns false.
    request->clearCallbacks();
    return false;
}

QString HMQuillnestSync::serviceName()
{
    const QString name = localized("quillnest_devicetype");
    // A missing translation may come back empty or as the key itself; either case falls back to
    // the fixed name.
    return name.isEmpty() || name == QLatin1String("quillnest_devicetype") ? QStringLiteral("Quillnest") : name;
}

PlatformError HMQuillnestSync::httpStatusError(int status)
{
    // The status is both the error's code and its text, so handleRKError can put the number in its
    // own message.
    return PlatformError::withDescription(kHttpStatusErrorDomain, status, QStringLiteral("HTTP %1").arg(status));
}

void HMQuillnestSync::noteFailure(const QString &path, const PlatformError &error)
{
    DDLogError(QStringLiteral("Error From: '%1'").arg(path));
    DDLogError(QStringLiteral("ERROR (%1): %2").arg(error.code()).arg(error.localizedDescription()));
}

void HMQuillnestSync::handleRKError(const PlatformError &error)
{
    // Every wait of the run ends with it: no keep-alive tick after a failure.
    stopRepeatingTimer();
    // No controller is told anything once the transport is going, but the timer has already been
    // stopped.
    HMSyncClientDelegate *target = reportTo();
    if (target == nullptr)
        return;
    const qint64 code = error.code();
    // Sorted by domain first: HTTP status errors, then errors outside the REST framework's domain,
    // then the framework's own codes. Example: a 503 reply arrives as code 503 in
    // kHttpStatusErrorDomain, and the user sees "(HTTP 503)".
    if (error.domain() == kHttpStatusErrorDomain) {
        // The server's own words never reach the user: the status alone, in our text.
        target->didErrorWithError(6, QStringLiteral("%1 answered with an error (HTTP %2). Try the sync again later.")
                                         .arg(serviceName())
                                         .arg(code));
    } else if (error.domain() != QLatin1String(platform::RKErrorDomain)) {
        // Not the phone app: the cloud service is what did not answer.
        if (code == platform::NSURLErrorCannotConnectToHost)
            target->didErrorWithError(3, QStringLiteral("%1 could not be reached. Check the network connection and "
                                                        "try again.")
                                             .arg(serviceName()));
        else if (code == platform::NSURLErrorCannotFindHost)
            target->didErrorWithError(6, QStringLiteral("Invalid Server"));
        else if (code == platform::NSURLErrorTimedOut)
            target->didErrorWithError(6, QStringLiteral("Connection Timed Out"));
        else if (code == platform::NSURLErrorBadURL)
            target->didErrorWithError(6, QStringLiteral("Invalid URL"));
        else
            target->didErrorWithError(6, error.localizedDescription());
    } else if (code == platform::RKRequestBaseURLOfflineError) {
        // The failure is reported as a connection error only when the shared client has determined
        // reachability and found no network; otherwise the base URL itself is blamed.
        const std::shared_ptr<platform::RKClient> shared = platform::RKClient::sharedClient();
        if (shared && shared->isReachabilityDetermined() && !shared->isNetworkReachable()) {
            GlobalVariables::setQuillnestErrorStatus(true);
            target->didErrorWithError(4, localized("Err_ConnectionError"));
        } else {
            target->didErrorWithError(6, QStringLiteral("Invalid URL"));
        }
    } else if (code == platform::RKRequestConnectionTimeoutError) {
        GlobalVariables::setQuillnestErrorStatus(true);
        target->didErrorWithError(3, QStringLiteral("%1 did not answer in time. Try the sync again.").arg(serviceName()));
    } else {
        reportRequestFailure(*target, code);
    }
    // Reached after every branch once a delegate exists, so the controller stops processing after
    // each reported error.
    target->commandErroredStopProcessing();
}

// Request delegate -------------------------------------------------------------------------------------

void HMQuillnestSync::requestDidCancelLoad(RKRequest &request)
{
    Q_UNUSED(request);
    HMSyncClientDelegate *target = reportTo();
    if (target == nullptr)
        return;
    // Read once, so the log line, the logoff choice and the report all agree even if the flag
    // changes meanwhile.
    const bool wasSafelyCancelled = platform::lockedCopy(m_mutex, m_isSafelyCancelled);
    DDLogError(wasSafelyCancelled ? QStringLiteral("Sync was cancelled") : QStringLiteral("Sync was force canceled"));
    // The logoff goes out before the controller hears of the cancel: it may end the run, and the
    // transport with it, at once, and a logout under way is let finish. After the user's Cancel it
    // goes only to close a session the login opened: a service that never answered the login gets
    // nothing more.
    if (!wasSafelyCancelled || !sessionIdentifier().isEmpty())
        logoff();
    if (wasSafelyCancelled)
        reportCancelled(*target);
    else
        reportForceCancelled(*target);
}

void HMQuillnestSync::safelyCancel()
{
    // Marks the cancel and collects the requests to end under m_mutex. When nothing comes back,
    // the call returns without touching the timer or the uploads.
    const std::optional<HMLiveRequests::CancelTargets> targets =
        HMLiveRequests::markCancelled(m_mutex, m_isShuttingDown, m_isSafelyCancelled, m_liveRequests, m_request);
    if (!targets)
        return;
    stopRepeatingTimer();
    // Only requests that changesTheCloud rejects are cancelled; updates, photo uploads, purges and
    // the logout run on.
    HMLiveRequests::cancelReads(*targets, changesTheCloud);
    withdrawPhotoUploadsNotSent();
}

void HMQuillnestSync::forceCancel()
{
    std::shared_ptr<RKRequest> request;
    {
        const std::lock_guard lock(m_mutex);
        // Only the command request is cancelled here; other live requests, photo uploads among
        // them, run on.
        request = m_request;
    }
    stopRepeatingTimer();
    // The framework reports the cancel through requestDidCancelLoad.
    if (request)
        request->cancel();
}
