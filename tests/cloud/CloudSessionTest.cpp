// The cloud transport against the cloud peer in-process: the request bodies byte for byte, the logon's
// answers, the error table row by row, verified TLS, bounded replies, the keep-alive and the change poll.

#include "CloudTestSupport.h"

#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDAbstractLogger.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/Lumberjack/DDLogMessage.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/restkit/RKClient.h"
#include "TestCertificates.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Returns the body of the first recorded request whose path matches exactly, decoded as UTF-8.
// When no request matched it returns an empty string, so a request that never went out fails the
// byte-for-byte comparison instead of crashing the test.
QString bodyOf(const cloudpeer::CloudPeer &peer, const QString &path)
{
    for (const cloudpeer::ReceivedRequest &request : peer.requests()) {
        if (request.path == path)
            return QString::fromUtf8(request.body);
    }
    return QString();
}


} // namespace

TEST(CloudSession, LogsOnPurgesAndLogsOffWithBodiesAsWrittenAndNoPasswordOrSessionInTheLog)
{
    PeerFixture fixture;
    const auto capture = std::make_shared<LogCapture>();
    // The global level is saved here and restored after the capture is removed; without that,
    // every later test in the process would keep logging at the widened level.
    const int32_t level = ddLogLevel.load();
    ddLogLevel = 0xFFFF;
    DDLog::addLogger(capture);
    // The date set here for the 'A' key is the one the logon reply must report as
    // ContactsLastModified further down.
    fixture.peer->setChangeDate(kUser, u'A', QDateTime(QDate(2024, 3, 5), QTime(10, 0), QTimeZone::utc()));
    // The peer's clock is pinned so that the reply's DeviceTime can be compared exactly, at noon
    // on the same day.
    fixture.peer->setClock(QDateTime(QDate(2024, 3, 5), QTime(12, 0), QTimeZone::utc()));
    RecordingClientDelegate delegate;
    std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate);

    // Purges and a logoff before any logon carry the session "0".
    ASSERT_TRUE(sync->logoff());
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logoff")));
    // The JSON keys come out in sorted order, which is why the expected text can be written byte
    // for byte. The password field carries the digest constant, never the plain password.
    EXPECT_EQ(bodyOf(*fixture.peer, QStringLiteral("/v1/logout.php")).toStdString(),
              "{\"Password\":\"5EF50BDFAEBA5BE9DABDC9804099A663\",\"Session\":\"0\",\"Username\":\"u@x.com\"}");
    // The purge body's Tables list depends on the argument: 0 gives an empty list and 4 gives one
    // entry naming Notes. Both bodies still carry the session "0" because no logon has happened
    // yet.
    EXPECT_EQ(sync->jsonStringFromDictionary(sync->purgeBody(0)).toStdString(),
              "{\"Password\":\"5EF50BDFAEBA5BE9DABDC9804099A663\",\"Session\":\"0\",\"Tables\":[],\"Username\":\"u@x.com\"}");
    EXPECT_EQ(sync->jsonStringFromDictionary(sync->purgeBody(4)).toStdString(),
              "{\"Password\":\"5EF50BDFAEBA5BE9DABDC9804099A663\",\"Session\":\"0\",\"Tables\":[{\"Table\":\"Notes\"}],"
              "\"Username\":\"u@x.com\"}");
    // The keep-alive body pins its table, limit, offset and modified date. It is built before the
    // logon, so it also carries the session "0".
    EXPECT_EQ(sync->jsonStringFromDictionary(sync->keepAliveBody()).toStdString(),
              "{\"Limit\":\"0\",\"Modified\":\"2100-01-01 00:00:00\",\"Offset\":\"0\",\"Password\":"
              "\"5EF50BDFAEBA5BE9DABDC9804099A663\",\"Session\":\"0\",\"Table\":\"Contacts\",\"Username\":\"u@x.com\"}");

    // A logon ends with "logon 1" on success, while the failure rows in the later tests end with
    // "logon 0".
    ASSERT_TRUE(sync->logon());
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon 1"))) << delegate.events().join(u'|').toStdString();
    // The login body carries the build, platform, version and the profile's device id, and it has
    // no Session field.
    EXPECT_EQ(bodyOf(*fixture.peer, QStringLiteral("/v1/login.php")).toStdString(),
              "{\"Build\":\"1\",\"DeviceId\":\"profile-file-1\",\"Password\":\"5EF50BDFAEBA5BE9DABDC9804099A663\","
              "\"Platform\":\"2\",\"Username\":\"u@x.com\",\"Version\":\"10.15.0\"}");
    const QVariantMap reply = delegate.logonReply();
    EXPECT_EQ(reply.value(QStringLiteral("ContactsLastModified")).toDateTime(),
              QDateTime(QDate(2024, 3, 5), QTime(10, 0), QTimeZone::utc()));
    // Missing change dates are the reference date.
    EXPECT_EQ(reply.value(QStringLiteral("TasksLastModified")).toDateTime(),
              QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc()));
    EXPECT_EQ(reply.value(QStringLiteral("DeviceTime")).toDateTime(),
              QDateTime(QDate(2024, 3, 5), QTime(12, 0), QTimeZone::utc()));
    // After the logon the peer holds exactly one session for the user, the one the client reports.
    const QString session = sync->sessionIdentifier();
    EXPECT_EQ(fixture.peer->sessions(kUser), QStringList{session});

    ASSERT_TRUE(sync->purge(1));
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("purge 1")));
    // purge(1) empties only the Contacts table on the peer.
    EXPECT_EQ(fixture.peer->purgedTables(kUser), QStringList{QStringLiteral("Contacts")});
    ASSERT_TRUE(sync->logoff());
    // Two "logoff 1" events are needed because the logoff before the logon already produced one.
    ASSERT_TRUE(delegate.waitForCount(QStringLiteral("logoff 1"), 2));
    EXPECT_TRUE(fixture.peer->sessions(kUser).isEmpty());
    EXPECT_TRUE(sync->sessionIdentifier().isEmpty());

    // The log is flushed before the capture is removed, so messages still queued reach it and are
    // checked.
    DDLog::flushLog();
    DDLog::removeLogger(capture);
    ddLogLevel = level;
    const QStringList lines = capture->lines();
    // This proves the capture saw the session's own logging. Without it, the absence checks below
    // would also pass on an empty log.
    EXPECT_TRUE(lines.join(u'\n').contains(QStringLiteral("Logon request: ")));
    // The session opens the account until the logout: it never reaches a log line either.
    ASSERT_FALSE(session.isEmpty());
    for (const QString &line : lines) {
        // The digest is compared without regard to case, so a lower-case rendering of it also
        // counts as a leak.
        EXPECT_FALSE(line.contains(kDigest, Qt::CaseInsensitive)) << line.toStdString();
        EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
        EXPECT_FALSE(line.contains(session)) << line.toStdString();
    }
}

TEST(CloudSession, EndsAFailedLogonWithItsCodeAndText)
{
    PeerFixture fixture;
    struct Row
    {
        const char *name;
        std::optional<cloudpeer::SwitchKind> change;
        QString password;
        QStringList events;
    };
    // Only the HTML page and the cut-before rows end with "logon 0". The other rows stop without a
    // logon event, and since the whole event list is compared, any extra event fails the row.
    const Row rows[] = {
        {"Result 1", cloudpeer::SwitchKind::Result1, kPassword, {"error 8 no_username_or_password", "stop"}},
        {"wrong password", std::nullopt, QStringLiteral("wrong"), {"error 8 no_username_or_password", "stop"}},
        {"Result 2", cloudpeer::SwitchKind::Result2, kPassword, {"error 6", "stop"}},
        {"garbage", cloudpeer::SwitchKind::Garbage, kPassword, {"error 6", "stop"}},
        {"an HTML error page", cloudpeer::SwitchKind::Html500, kPassword, {"error 6 Quillnest answered with an error (HTTP 500). Try the sync again later.", "stop", "logon 0"}},
        {"cut before the work", cloudpeer::SwitchKind::CutBefore, kPassword,
         {"error 6 The network connection was lost.", "stop", "logon 0"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // One peer serves every row, so the previous row's switch is cleared first, or it would
        // shape this row's logon too.
        fixture.peer->clearSwitches();
        // The wrong-password row has no switch: the peer itself refuses the credentials.
        if (row.change)
            fixture.peer->addSwitch({*row.change, QStringLiteral("/v1/login.php"), 1});
        RecordingClientDelegate delegate;
        std::unique_ptr<HMQuillnestSync> sync =
            makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate, {}, row.password);
        ASSERT_TRUE(sync->logon());
        ASSERT_TRUE(delegate.waitFor(QStringLiteral("stop")));
        // The loop runs a little longer after "stop", so an event that arrives late still shows up
        // in the exact comparison.
        spinMainLoop(50ms);
        QStringList expected;
        for (const QString &event : row.events)
            expected << event;
        EXPECT_EQ(delegate.events(), expected);
        // A failed logon must leave no keep-alive timer running.
        EXPECT_FALSE(sync->isKeepAliveRunning());
    }
}

TEST(CloudSession, ReportsEachTransportFailureAsTheErrorTableSays)
{
    ensureApplication();
    // Listening and then closing yields a local port with nothing behind it, so connecting to it
    // is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString closedHost = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    PeerFixture fixture;
    // A cloud that cannot be reached is named, not the phone app.
    const QString unreachable =
        QStringLiteral("error 3 Quillnest could not be reached. Check the network connection and try again.");
    struct Row
    {
        const char *name;
        QString host;
        QStringList events;
    };
    // A refused port maps to error 3, while an unresolvable name and a host containing a space map
    // to error 6 with different texts. The .invalid domain never resolves.
    const Row rows[] = {
        {"a closed port", closedHost, {unreachable, "stop", "logon 0"}},
        {"an unknown host", QStringLiteral("cloud.invalid"), {"error 6 Invalid Server", "stop", "logon 0"}},
        {"a bad URL", QStringLiteral("bad host name:80"), {"error 6 Invalid URL", "stop", "logon 0"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RecordingClientDelegate delegate;
        // No CA file is given because none of these hosts reaches a TLS handshake.
        std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(row.host, QString(), delegate);
        ASSERT_TRUE(sync->logon());
        ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon")));
        EXPECT_EQ(delegate.events(), row.events);
    }
    // A stalled answer ends at the request's time-out, which names the cloud service: not the phone app.
    fixture.peer->addSwitch({cloudpeer::SwitchKind::Stall, QStringLiteral("/v1/login.php"), 0});
    RecordingClientDelegate delegate;
    HMQuillnestTiming timing;
    // A half-second logon time-out keeps the stalled request short. Only the first event is
    // checked, since what follows the time-out is not pinned here.
    timing.logonTimeoutSeconds = 0.5;
    std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate, timing);
    ASSERT_TRUE(sync->logon());
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon")));
    ASSERT_FALSE(delegate.events().isEmpty());
    EXPECT_EQ(delegate.events().first(), QStringLiteral("error 3 Quillnest did not answer in time. Try the sync again."))
        << delegate.events().join(u'|').toStdString();
    EXPECT_FALSE(delegate.events().join(u'|').contains(QStringLiteral("Quillpad")));
    // The time-out must also set the global cloud error status.
    EXPECT_TRUE(GlobalVariables::getQuillnestErrorStatus()) << "a time-out marks the cloud error status";
    fixture.peer->clearSwitches();

    // A peer that refuses connections is a host that cannot be reached; once it listens again the
    // logon goes through.
    ASSERT_TRUE(fixture.peer->setRefusing(true));
    RecordingClientDelegate refused;
    sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, refused);
    ASSERT_TRUE(sync->logon());
    ASSERT_TRUE(refused.waitFor(QStringLiteral("logon")));
    EXPECT_EQ(refused.events(), QStringList({unreachable, QStringLiteral("stop"), QStringLiteral("logon 0")}));
    ASSERT_TRUE(fixture.peer->setRefusing(false));
    RecordingClientDelegate accepted;
    sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, accepted);
    ASSERT_TRUE(sync->logon());
    EXPECT_TRUE(accepted.waitFor(QStringLiteral("logon 1"))) << accepted.events().join(u'|').toStdString();
}

TEST(CloudSession, TrustsThePeerOnlyThroughItsCertificateAuthorityGivenExplicitly)
{
    PeerFixture fixture;
    // A session made by a client that trusts the peer's CA is not resumed by one that does not.
    {
        RecordingClientDelegate trusting;
        std::unique_ptr<HMQuillnestSync> sync =
            makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, trusting);
        ASSERT_TRUE(sync->logon());
        ASSERT_TRUE(trusting.waitFor(QStringLiteral("logon 1")));
        RecordingClientDelegate distrusting;
        // The second client gives no CA file, so the session the first client opened does not let
        // it skip verification. It fails on the certificate.
        sync = makeCloudSync(fixture.httpsHost(), QString(), distrusting);
        ASSERT_TRUE(sync->logon());
        ASSERT_TRUE(distrusting.waitFor(QStringLiteral("logon")));
        EXPECT_EQ(distrusting.events().value(0), QStringLiteral("error 6 The certificate for this server is invalid."));
    }
    struct Row
    {
        const char *name;
        peertls::CertificateOptions options;
        bool trustsCA;
    };
    peertls::CertificateOptions otherName;
    otherName.dnsNames = {QStringLiteral("elsewhere.example")};
    otherName.ipAddresses = {QStringLiteral("10.1.2.3")};
    peertls::CertificateOptions expired;
    // The validity window runs from -864000 seconds (ten days back) to -86400 seconds (one day
    // back), so the certificate has already expired.
    expired.validFromSeconds = -10 * 24 * 3600;
    expired.validUntilSeconds = -24 * 3600;
    // The first row withholds the CA. The other two give the CA, so only the certificate's name or
    // dates can be the cause of the failure.
    const Row rows[] = {
        {"without the CA", {}, false},
        {"a certificate for another name", otherName, true},
        {"an expired certificate", expired, true},
    };
    int index = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        peertls::CertificateFiles files;
        QString error;
        // Each row gets its own file prefix (case1-, case2-, case3-), so rows do not overwrite
        // each other's files in the shared folder.
        ASSERT_TRUE(peertls::makeTestCertificates(fixture.folder.path(), row.options, files, error,
                                                  QStringLiteral("case%1-").arg(++index)));
        cloudpeer::Options options;
        options.certFile = files.certFile;
        options.keyFile = files.keyFile;
        // Each row starts a separate peer on its own port with the row's certificate, leaving the
        // fixture's peer untouched.
        cloudpeer::CloudPeer peer(options);
        ASSERT_TRUE(peer.start(error)) << error.toStdString();
        peer.addAccount(kUser, kPassword);
        RecordingClientDelegate delegate;
        std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(QStringLiteral("127.0.0.1:%1").arg(peer.httpsPort()),
                                                              row.trustsCA ? files.caFile : QString(), delegate);
        ASSERT_TRUE(sync->logon());
        ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon")));
        EXPECT_EQ(delegate.events(),
                  QStringList({QStringLiteral("error 6 The certificate for this server is invalid."), QStringLiteral("stop"),
                               QStringLiteral("logon 0")}));
        // The peer saw no request, so no body.
        EXPECT_TRUE(peer.requests().isEmpty());
        // The peer is stopped inside the loop, so each row's peer is gone before the next one
        // starts.
        peer.stop();
    }
}

TEST(CloudSession, EndsOversizedAndEndlessRepliesAtTheCap)
{
    PeerFixture fixture;
    // Both an oversized reply and a reply that never ends must stop at the size cap with the same
    // error.
    for (const cloudpeer::SwitchKind kind : {cloudpeer::SwitchKind::Oversize, cloudpeer::SwitchKind::Endless}) {
        SCOPED_TRACE(int(kind));
        fixture.peer->addSwitch({kind, QStringLiteral("/v1/login.php"), 1});
        RecordingClientDelegate delegate;
        std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate);
        ASSERT_TRUE(sync->logon());
        // The wait is long so the client has room to read the reply up to its cap, rather than
        // hitting the test's own wait.
        ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon"), 60s));
        EXPECT_EQ(delegate.events(), QStringList({QStringLiteral("error 6 The reply exceeds the largest size allowed."),
                                                  QStringLiteral("stop"), QStringLiteral("logon 0")}));
    }
}

// With a 0.02 s interval, fifteen ticks take about 0.3 s. Spinning for 1.5 s therefore shows the
// timer stops by itself after fifteen ticks and sends no sixteenth.
TEST(CloudSession, KeepsTheSessionAliveFifteenTicksAndNoTickAfterTheLogoff)
{
    PeerFixture fixture;
    RecordingClientDelegate delegate;
    HMQuillnestTiming timing;
    timing.keepAliveIntervalSeconds = 0.02;
    std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate, timing);
    ASSERT_TRUE(sync->logon());
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon 1")));
    // Requests are cleared after the logon, so only the keep-alive ticks are counted.
    fixture.peer->clearRequests();
    sync->startFireDateTimer();
    spinMainLoop(1500ms);
    EXPECT_EQ(fixture.peer->requestPaths(), QStringList(15, QStringLiteral("/v1/getdata.php")));
    EXPECT_FALSE(sync->isKeepAliveRunning());

    // A logoff ends a running timer: nothing follows it.
    sync->startFireDateTimer();
    ASSERT_TRUE(sync->logoff());
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logoff 1")));
    // Requests are cleared once the logoff is done. The 300 ms spin that follows spans fifteen
    // intervals, enough for any leftover tick to appear.
    fixture.peer->clearRequests();
    spinMainLoop(300ms);
    EXPECT_TRUE(fixture.peer->requests().isEmpty());
}

TEST(CloudSession, PostsTheChangePollsDatesAndNothingWhenItFails)
{
    PeerFixture fixture;
    // The 'D' key's date must come back in the posted notification as CalendarLastModified.
    fixture.peer->setChangeDate(kUser, u'D', QDateTime(QDate(2024, 3, 6), QTime(8, 30), QTimeZone::utc()));
    // The observer appends under this mutex, and the test takes the same lock before reading the
    // list.
    std::mutex mutex;
    QList<QVariantMap> posted;
    const platform::ObserverToken token = platform::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("kHMQuillnestLastModified"), nullptr, [&](const platform::Notification &notification) {
            const std::lock_guard lock(mutex);
            posted.append(*static_cast<const QVariantMap *>(notification.object));
        });
    RecordingClientDelegate delegate;
    std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate);
    // The change poll logs on and off by itself. The only requests are login and logout, and the
    // wait ends on the logoff event.
    ASSERT_TRUE(sync->autosyncCheckForChanges());
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logoff 1")));
    {
        const std::lock_guard lock(mutex);
        ASSERT_EQ(posted.size(), 1);
        EXPECT_EQ(posted.first().value(QStringLiteral("CalendarLastModified")).toDateTime(),
                  QDateTime(QDate(2024, 3, 6), QTime(8, 30), QTimeZone::utc()));
    }
    EXPECT_EQ(fixture.peer->requestPaths(),
              QStringList({QStringLiteral("/v1/login.php"), QStringLiteral("/v1/logout.php")}));

    // With the logon answering an HTML error page, the second poll must post nothing, so the count
    // stays at one.
    fixture.peer->addSwitch({cloudpeer::SwitchKind::Html500, QStringLiteral("/v1/login.php"), 1});
    ASSERT_TRUE(sync->autosyncCheckForChanges());
    spinMainLoop(500ms);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(posted.size(), 1);
}

TEST(CloudSession, ForceCancelReportsCodeTwoAndLogsOff)
{
    PeerFixture fixture;
    RecordingClientDelegate delegate;
    std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate);
    ASSERT_TRUE(sync->logon());
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon 1")));
    // Stalling the purge keeps a request in flight, so the cancel has something to cut. The 200 ms
    // spin lets the request reach the peer first.
    fixture.peer->addSwitch({cloudpeer::SwitchKind::Stall, QStringLiteral("/v1/purge.php"), 0});
    ASSERT_TRUE(sync->purge(2));
    spinMainLoop(200ms);
    sync->forceCancel();
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logoff")));
    // The first event is the "logon 1" event, so it is skipped. The cancel reports error 2 and
    // then still logs off.
    EXPECT_EQ(delegate.events().mid(1),
              QStringList({QStringLiteral("error 2 The sync was force cancelled, data integrity is suspect."),
                           QStringLiteral("force-cancelled"), QStringLiteral("logoff 1")}));
    // Even after a forced cancel, a logout request reaches the peer.
    EXPECT_TRUE(fixture.peer->requestPaths().contains(QStringLiteral("/v1/logout.php")));
    fixture.peer->clearSwitches();
}

TEST(CloudSession, ReadsCredentialsOnlyForAccountDeviceTypesAndUsesPlainHttpOnlyWhenAsked)
{
    PeerFixture fixture;
    // Without a configuration, init gives no sync object.
    EXPECT_EQ(HMQuillnestSync::init(), nullptr);
    // Device types 0 and 4 read no credentials. The profile check fails with the no-credentials
    // message, and the bodies carry empty username and password.
    for (const quint64 deviceType : {quint64(0), quint64(4)}) {
        const auto configuration =
            std::make_shared<FakeCloudConfiguration>(deviceType, kUser, kPassword, QStringLiteral("profile-file-1"));
        std::unique_ptr<HMQuillnestSync> sync = HMQuillnestSync::initWithConfiguration(configuration);
        QString message;
        EXPECT_FALSE(sync->verifyProfileIsValid(message));
        EXPECT_EQ(message, QStringLiteral("no_username_or_password"));
        // Without credentials the bodies carry empty texts.
        EXPECT_EQ(HMQuillnestSync::jsonStringFromDictionary(sync->postParameterDictionary()).toStdString(),
                  "{\"Password\":\"\",\"Username\":\"\"}");
    }

    platform::UserDefaults &defaults = platform::UserDefaults::standardUserDefaults();
    // The flag lives in the shared user defaults. It switches the URL to plain HTTP, and it is
    // removed at the end so that later tests build HTTPS URLs again.
    defaults.setBool(true, QStringLiteral("quillnestUseUnsecureHttp"));
    RecordingClientDelegate delegate;
    std::unique_ptr<HMQuillnestSync> sync = makeCloudSync(fixture.httpHost(), QString(), delegate);
    EXPECT_EQ(sync->serverUrl(), QStringLiteral("http://%1/v1").arg(fixture.httpHost()));
    ASSERT_TRUE(sync->logon());
    ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon 1"))) << delegate.events().join(u'|').toStdString();
    ASSERT_EQ(fixture.peer->requests().size(), 1);
    // Exactly one request must arrive, and it must not be secure.
    EXPECT_FALSE(fixture.peer->requests().first().isSecure);
    defaults.removeObjectForKey(QStringLiteral("quillnestUseUnsecureHttp"));
    // Once the flag is gone, the same host is addressed over HTTPS again.
    EXPECT_EQ(HMQuillnestSync::baseURLString(), QStringLiteral("https://%1/v1").arg(fixture.httpHost()));
}

TEST(CloudSession, EndsEachMisbehaviourOfTheServiceOnceWithAnError)
{
    PeerFixture fixture;
    struct Row
    {
        const char *name;
        cloudpeer::SwitchKind kind;
        QString path;
        QString firstEvent;
    };
    // Each row picks a misbehaviour on either the logout or the purge path, along with the text of
    // the one error event expected from it.
    const Row rows[] = {
        {"logout refused", cloudpeer::SwitchKind::LogoutRefused, QStringLiteral("/v1/logout.php"),
         QStringLiteral("error 6 Unable to process logoff.")},
        {"session expired", cloudpeer::SwitchKind::SessionExpired, QStringLiteral("/v1/logout.php"),
         QStringLiteral("error 6 Unable to process logoff.")},
        {"cut after the work", cloudpeer::SwitchKind::CutAfter, QStringLiteral("/v1/purge.php"),
         QStringLiteral("error 6 The network connection was lost.")},
        {"an HTML error page", cloudpeer::SwitchKind::Html500, QStringLiteral("/v1/purge.php"),
         QStringLiteral("error 6 Quillnest answered with an error (HTTP 500). Try the sync again later.")},
        {"garbage", cloudpeer::SwitchKind::Garbage, QStringLiteral("/v1/logout.php"), QStringLiteral("error 6")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RecordingClientDelegate delegate;
        std::unique_ptr<HMQuillnestSync> sync =
            makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate);
        // Each row logs on afresh, so a misbehaviour left by an earlier row cannot leave this row
        // without a session.
        ASSERT_TRUE(sync->logon());
        ASSERT_TRUE(delegate.waitFor(QStringLiteral("logon 1")));
        fixture.peer->addSwitch({row.kind, row.path, 1});
        // Rows on the purge path run purge(3), and the others run a logoff. Each waits for its
        // failure event, "purge 0" or "logoff 0".
        const bool isPurge = row.path.endsWith(QLatin1String("purge.php"));
        ASSERT_TRUE(isPurge ? sync->purge(3) : sync->logoff());
        ASSERT_TRUE(delegate.waitFor(isPurge ? QStringLiteral("purge 0") : QStringLiteral("logoff 0")));
        // A short spin lets any duplicate report arrive before the events are counted.
        spinMainLoop(std::chrono::milliseconds(100));
        // The "logon 1" event is dropped, so the first remaining event is the misbehaviour's
        // error.
        const QStringList events = delegate.events().mid(1);
        EXPECT_EQ(events.value(0), row.firstEvent);
        // Exactly one event may mention an error, so a failure that is reported twice fails the
        // row.
        EXPECT_EQ(events.filter(QStringLiteral("error")).size(), 1) << events.join(u'|').toStdString();
        EXPECT_FALSE(sync->isKeepAliveRunning());
    }
}
