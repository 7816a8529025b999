// The push client against Prosody on loopback (TLS with the test CA through HM_TLS_CA_FILE, PLAIN),
// with Debian's slixmpp as an independent sender, and its timers on the virtual clock: the login and
// its status texts, messages to sync requests, the unclaimed request's answer, server kills, push
// mode off, the network going and coming back, a path going silent, and the one-shot timers.

#include "ChildProcess.h"
#include "CuttingProxy.h"
#include "DnsmasqServer.h"
#include "NetworkNamespace.h"
#include "ProcessStatus.h"
#include "ProsodyServer.h"
#include "ScriptedXmppServer.h"
#include "VirtualClockGuard.h"

#include "foundation/LogCapture.h"

#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "push/Client/HMXMPPClient.h"
#include "sync/HMSyncController.h"
#include "sync/NSData+Encrypt.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <iostream>

using platform::DispatchQueue;
using platform::VirtualClock;

namespace {

const QString kUser = QStringLiteral("bob#example.com");
const QString kPassword = hexStringValue(md5Digest("secret"));
const QString kDefaultsKey = QStringLiteral("AutoSyncronizationIntervalSeconds");

// The user defaults of these tests live in a folder of their own. The process's standard defaults
// take their file from XDG_CONFIG_HOME once, when first used; the variable names the folder only
// while they are made, so that later tests and the programs they start find it as it was.
void isolateDefaults()
{
    static QTemporaryDir *const folder = [] {
        auto *dir = new QTemporaryDir;
        const testsupport::SavedEnvironment saved({"XDG_CONFIG_HOME"});
        qputenv("XDG_CONFIG_HOME", dir->path().toUtf8());
        static_cast<void>(platform::UserDefaults::standardUserDefaults());
        return dir;
    }();
    (void)folder;
}

void setPushMode(bool on)
{
    isolateDefaults();
    platform::UserDefaults::standardUserDefaults().setInteger(on ? HMXMPPClient::kPushModeInterval : 900, kDefaultsKey);
}

class ClientRecorder final : public HMXMPPClientDelegate
{
public:
    void hmXmppClientDidConnect(HMPushClient *) override { ++connects; }
    void hmXmppClientDidDisconnectWithError(HMPushClient *, quint64 code) override
    {
        (code == 2 ? refusedLogins : disconnects)++;
    }
    void hmXmppClientDidError(HMPushClient *, quint64) override { ++errors; }
    void hmXmppClientDidReceiveNotification(HMPushClient *, quint64, const QVariantMap &) override { ++syncRequests; }

    std::atomic<int> connects{0}, disconnects{0}, refusedLogins{0}, errors{0}, syncRequests{0};
};

bool pumpUntil(const std::function<bool()> &condition, int seconds = 20)
{
    return DispatchQueue::runMainQueueUntil(condition, std::chrono::seconds(seconds));
}

// Moves the virtual clock on and lets the main queue run what fell due.
void advance(double seconds)
{
    VirtualClock::advance(seconds);
    DispatchQueue::runMainQueueUntilEmpty();
}

// Runs the independent client; its printed lines.
QStringList runSender(const ProsodyServer &server, const QString &jid, const QStringList &actions)
{
    looptest::ChildProcess sender;
    looptest::ChildProcess::Options options;
    options.mergeStandardError = false;
    // Debian's interpreter, which has Debian's slixmpp.
    EXPECT_TRUE(sender.start(QStringLiteral("/usr/bin/python3"),
                             QStringList{QStringLiteral(HM_XMPP_SENDER), QStringLiteral("127.0.0.1"),
                                         QString::number(server.port()), jid, QStringLiteral("secret"), server.caFile()} +
                                 actions,
                             options));
    EXPECT_TRUE(sender.waitForFinished(60000));
    return QString::fromUtf8(sender.output()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The presences the server received from sessions authenticated as the user, by its log's session ids.
int presencesFrom(const QString &log, const QString &user)
{
    QSet<QString> sessions;
    int count = 0;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 3)
            continue;
        const QString session = fields[0].section(QLatin1Char(' '), -1);
        if (fields[2] == QStringLiteral("Authenticated as ") + user)
            sessions.insert(session);
        // The server logs the unavailable presence it makes itself when a session ends.
        else if (sessions.contains(session) && fields[2].startsWith(QStringLiteral("Received[c2s]: <presence")) &&
                 !fields[2].contains(QStringLiteral("unavailable")))
            ++count;
    }
    return count;
}

struct Fixture
{
    Fixture() = default;
    explicit Fixture(const peertls::CertificateOptions &certificate) : server(certificate) {}

    // The CA file the client trusts names this fixture's server only while the fixture lives.
    const testsupport::SavedEnvironment caFile{{"HM_TLS_CA_FILE"}};
    ProsodyServer server;
    std::shared_ptr<HMXMPPClient> client;
    ClientRecorder delegate;

    bool setUp()
    {
        if (!server.isReady() || !server.start() || !server.createAccount(kUser, kPassword) ||
            !server.createAccount(QStringLiteral("alice"), QStringLiteral("secret")))
            return false;
        qputenv("HM_TLS_CA_FILE", server.caFile().toUtf8());
        client = HMXMPPClient::init();
        client->setDelegate(&delegate);
        // The address itself: "localhost" would also try ::1, where the server does not listen.
        client->setHostName(QStringLiteral("127.0.0.1"));
        client->setHostPort(server.port());
        client->setUserName(kUser + QStringLiteral("@localhost"));
        client->setPassword(kPassword);
        client->setDeviceName(QStringLiteral("Profile1"));
        return true;
    }
    ~Fixture()
    {
        if (client)
            client->setDelegate(nullptr);
        client.reset();
        DispatchQueue::runMainQueueUntilEmpty();
    }
};

#define REQUIRE_SERVERS()                                                                                              \
    if (QStandardPaths::findExecutable(QStringLiteral("prosody")).isEmpty())                                           \
        GTEST_SKIP() << "prosody is not installed (scripts/install-deps.sh installs it)";                             \
    const looptest::VirtualClockGuard clock;                                                                                     \
    setPushMode(true);                                                                                                 \
    Fixture fixture;                                                                                                   \
    ASSERT_TRUE(fixture.setUp()) << fixture.server.error().toStdString();                                              \
    auto &client = *fixture.client;                                                                                    \
    auto &delegate = fixture.delegate

} // namespace

TEST(HMXMPPClient, LogsInOverVerifiedTLSAndTurnsChatMessagesIntoSyncRequests)
{
    REQUIRE_SERVERS();
    LogCapture log(LOG_LEVEL_VERBOSE);
    EXPECT_TRUE(client.hasRepeatingTimer());
    advance(15.0);
    ASSERT_TRUE(pumpUntil([&] { return delegate.connects.load() == 1; }));
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Connected"));
    EXPECT_TRUE(client.isAuthenticated());
    EXPECT_EQ(client.xmppStream()->myJID()->full(), QStringLiteral("bob#example.com@localhost/Profile1"));
    EXPECT_TRUE(client.xmppStream()->isSecure());
    EXPECT_EQ(client.getStatus(), QString());
    // The sync ten seconds after the stream connected, once.
    EXPECT_EQ(delegate.syncRequests.load(), 0);
    advance(10.0);
    EXPECT_EQ(delegate.syncRequests.load(), 1);
    EXPECT_TRUE(GlobalVariables::getShouldHideSyncStatus());

    GlobalVariables::setQuillnestDeviceId(QStringLiteral("dev42"));
    const QString to = QStringLiteral("bob#example.com@localhost/Profile1");
    // The system's own change notice, a capitalised type and no type ask for nothing.
    const QStringList replies = runSender(fixture.server, QStringLiteral("alice@localhost/sender"),
                                        {QStringLiteral("message:%1:chat:dev42 CHANGES").arg(to),
                                         QStringLiteral("message:%1:Chat:capital").arg(to),
                                         QStringLiteral("message:%1:-:no type").arg(to),
                                         QStringLiteral("iq:%1").arg(to)});
    pumpUntil([] { return false; }, 1);
    EXPECT_EQ(delegate.syncRequests.load(), 1);
    EXPECT_EQ(client.deviceId(), QString());
    ASSERT_EQ(replies.size(), 2) << replies.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(replies[0].contains(QStringLiteral("feature-not-implemented"))) << replies[0].toStdString();
    EXPECT_TRUE(replies[0].contains(QStringLiteral("code=\"501\""))) << replies[0].toStdString();
    EXPECT_TRUE(replies[0].contains(QStringLiteral("jabber:iq:version"))) << replies[0].toStdString();
    // Chat notices ask for a sync; the ones that come before the main thread takes the first fold
    // into it.
    runSender(fixture.server, QStringLiteral("alice@localhost/sender"),
              {QStringLiteral("message:%1:chat:hello").arg(to), QStringLiteral("message:%1:chat:last").arg(to)});
    ASSERT_TRUE(pumpUntil([&] { return delegate.syncRequests.load() >= 2; }));
    pumpUntil([] { return false; }, 1);
    EXPECT_LE(delegate.syncRequests.load(), 3);
    EXPECT_TRUE(HMXMPPClient::lastMessageDate().has_value());
    EXPECT_EQ(client.deviceId(), QStringLiteral("dev42"));
    // Neither the password, nor the PLAIN exchange that carries it, nor the service's notice texts
    // reach a log line.
    const QString plain = QString::fromLatin1(("\0" + kUser.toUtf8() + "\0" + kPassword.toUtf8()).toBase64());
    const QStringList lines = log.lines();
    EXPECT_FALSE(lines.isEmpty());
    for (const QString &secret : {kPassword, plain, QStringLiteral("hello"), QStringLiteral("capital")})
        EXPECT_TRUE(lines.filter(secret).isEmpty()) << secret.toStdString() << " in " << lines.join(u'\n').toStdString();

    // A status tick while the cloud transport syncs leaves its text standing.
    HMXMPPClient::setStatus(QStringLiteral("Synchronizing"));
    advance(15.0);
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Synchronizing"));
    // connect on a connected stream changes nothing.
    client.connect();
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Synchronizing"));
    client.disconnect();
    ASSERT_TRUE(pumpUntil([&] { return delegate.disconnects.load() == 1; }));
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Disconnected"));
}

TEST(HMXMPPClient, AWrongPasswordIsReportedAndNotRetried)
{
    REQUIRE_SERVERS();
    client.setPassword(QStringLiteral("wrong"));
    client.connect();
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Connecting..."));
    ASSERT_TRUE(pumpUntil([&] { return delegate.refusedLogins.load() == 1; }));
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Not authenticated"));
    EXPECT_FALSE(client.isAuthenticated());
    advance(15.0);
    advance(15.0);
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Not authenticated"));
    EXPECT_EQ(delegate.refusedLogins.load(), 1);
    EXPECT_EQ(delegate.connects.load(), 0);
}

TEST(HMXMPPClient, RidesOutFiveServerKillsWithOneReconnectPerTick)
{
    REQUIRE_SERVERS();
    client.connect();
    ASSERT_TRUE(pumpUntil([&] { return delegate.connects.load() == 1; }));
    for (int kill = 1; kill <= 5; ++kill) {
        fixture.server.kill();
        ASSERT_TRUE(pumpUntil([&] { return delegate.disconnects.load() == kill; }));
        EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Disconnected"));
        ASSERT_TRUE(fixture.server.start());
        // Nothing reconnects before the tick; each tick makes at most one attempt.
        pumpUntil([] { return false; }, 1);
        EXPECT_EQ(delegate.connects.load(), kill);
        // The third login happens while a sync runs: the login completes all the same.
        HMSyncController::setIsSynchronizing(kill == 3);
        int ticks = 0;
        while (delegate.connects.load() == kill && ticks < 4) {
            const int disconnectsBefore = delegate.disconnects.load();
            advance(15.0);
            ++ticks;
            pumpUntil([&] { return delegate.connects.load() > kill || delegate.disconnects.load() > disconnectsBefore; });
        }
        ASSERT_EQ(delegate.connects.load(), kill + 1)
            << "kill " << kill << ": " << HMXMPPClient::currentStatus().toStdString();
        EXPECT_EQ(ticks, 1) << "kill " << kill;
        HMSyncController::setIsSynchronizing(false);
        EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Connected"));
        advance(10.0);
    }
    pumpUntil([] { return false; }, 1);
    EXPECT_EQ(delegate.connects.load(), 6);
    // One sync request per connection at most: the one-shot after each connect.
    EXPECT_LE(delegate.syncRequests.load(), 6);
    EXPECT_GE(delegate.syncRequests.load(), 5);
}

TEST(HMXMPPClient, PushModeOffOnlyLogsAndTheOneShotTimersNeverDouble)
{
    isolateDefaults();
    const looptest::VirtualClockGuard clock;
    setPushMode(false);
    ClientRecorder delegate;
    auto client = HMXMPPClient::init();
    client->setDelegate(&delegate);
    client->setHostName(QStringLiteral("127.0.0.1"));
    HMXMPPClient::setStatus(QStringLiteral("before"));
    advance(15.0);
    advance(15.0);
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("before"));
    EXPECT_TRUE(client->xmppStream()->isDisconnected());

    // A one-shot timer started twice fires once; a stopped one never.
    client->startNonRepeatingTimerWithInterval(10);
    client->startNonRepeatingTimerWithInterval(10);
    advance(10.0);
    EXPECT_EQ(delegate.syncRequests.load(), 1);
    client->startNonRepeatingTimerWithInterval(10);
    client->stopNonRepeatingTimer();
    advance(10.0);
    EXPECT_EQ(delegate.syncRequests.load(), 1);

    // A save during a sync is retried every 60 s until the sync is over.
    setPushMode(true);
    HMSyncController::setIsSynchronizing(true);
    HMXMPPClient::postNotificationWithString(QString());
    DispatchQueue::runMainQueueUntilEmpty();
    EXPECT_EQ(delegate.syncRequests.load(), 1);
    EXPECT_TRUE(client->hasNonRepeatingTimerWithRetry());
    advance(60.0);
    EXPECT_EQ(delegate.syncRequests.load(), 1);
    HMSyncController::setIsSynchronizing(false);
    advance(60.0);
    EXPECT_EQ(delegate.syncRequests.load(), 2);
    EXPECT_FALSE(client->hasNonRepeatingTimerWithRetry());
    client->setDelegate(nullptr);
    client.reset();
}

namespace {

QString srvHost(const QString &domain, quint16 port)
{
    return QStringLiteral("_xmpp-client._tcp.%1,127.0.0.1,%2,10,0").arg(domain).arg(port);
}

// Pumps the main queue until the date of the last notice has stood still for half a second: the
// notices on their way have all passed the client.
bool pumpUntilNoticesSettle()
{
    std::optional<QDateTime> last = HMXMPPClient::lastMessageDate();
    QElapsedTimer still;
    still.start();
    return pumpUntil(
        [&] {
            if (HMXMPPClient::lastMessageDate() != last) {
                last = HMXMPPClient::lastMessageDate();
                still.restart();
            }
            return still.elapsed() >= 500;
        },
        600);
}

// Sends the notices a thousand at a time, the system's own change notices among them, and pumps the
// main queue until the client has read them all and they have passed it. Answers whether they did.
bool sendBurst(ScriptedXmppServer &server, HMXMPPClient &client, qint64 notices)
{
    QByteArray chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += i % 100 == 0 ? QByteArrayLiteral("<message type='chat'><body>dev42 CHANGES</body></message>")
                              : QByteArrayLiteral("<message type='chat' from='push@localhost'><body>n</body></message>");
    const std::uint64_t target = client.xmppStream()->numberOfBytesReceived() +
                                 std::uint64_t((notices + 999) / 1000) * std::uint64_t(chunk.size());
    for (qint64 sent = 0; sent < notices; sent += 1000) {
        if (!server.send(chunk))
            return false;
    }
    return pumpUntil([&] { return client.xmppStream()->numberOfBytesReceived() >= target; }, 600) &&
           pumpUntilNoticesSettle();
}

} // namespace

// Without a push host the server is found through SRV, whose answer anyone on the path can forge:
// the password goes only to a server whose certificate names the XMPP domain of the address.
TEST(HMXMPPClient, OverSRVLogsInOnlyWhereTheCertificateNamesTheXmppDomain)
{
    if (QStandardPaths::findExecutable(QStringLiteral("prosody")).isEmpty())
        GTEST_SKIP() << "prosody is not installed (scripts/install-deps.sh installs it)";
    const looptest::VirtualClockGuard clock;
    setPushMode(true);
    struct Row
    {
        const char *name;
        QStringList dnsNames;
        bool logsIn;
    };
    const Row rows[] = {{"a certificate of another host", {QStringLiteral("push.other.test")}, false},
                        {"a certificate of the XMPP domain", {QStringLiteral("localhost")}, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        peertls::CertificateOptions certificate;
        certificate.dnsNames = row.dnsNames;
        certificate.ipAddresses = {};
        Fixture fixture(certificate);
        ASSERT_TRUE(fixture.setUp()) << fixture.server.error().toStdString();
        DnsmasqServer dns({srvHost(QStringLiteral("localhost"), fixture.server.port())}, {QStringLiteral("localhost")});
        ASSERT_TRUE(dns.started());
        HMXMPPClient &client = *fixture.client;
        client.setHostName(QString());
        client.xmppStream()->setSRVDNSServers(dns.server());
        client.connect();
        ClientRecorder &delegate = fixture.delegate;
        ASSERT_TRUE(pumpUntil([&] { return delegate.connects.load() + delegate.disconnects.load() > 0; }));
        EXPECT_EQ(dns.queriedNames(), QStringList{QStringLiteral("_xmpp-client._tcp.localhost")});
        const QString log = fixture.server.logText();
        EXPECT_EQ(delegate.connects.load(), row.logsIn ? 1 : 0);
        EXPECT_EQ(delegate.disconnects.load(), row.logsIn ? 0 : 1);
        EXPECT_EQ(delegate.refusedLogins.load(), 0);
        // The server saw a SASL exchange only from the client that checked its certificate.
        EXPECT_EQ(log.contains(QStringLiteral("<auth")), row.logsIn);
        EXPECT_EQ(log.contains(QStringLiteral("Authenticated as bob#example.com@localhost")), row.logsIn);
    }
}

// Notices in a burst while a sync runs wait as one request, asked once the sync is over, and cost the
// client no memory per notice: the stream reads no faster than it handles what it read, so the burst
// waits in the socket's buffers, and the heap in use rises by what a few reads hold whatever the
// burst's size. HM_PUSH_BURST_NOTICES sets the burst's size (1,000,000 for the measurement; 20,000
// here, which held some megabytes per read when the stream read all the socket held at once).
TEST(HMXMPPClient, ABurstOfNoticesDuringASyncBecomesOneRequestAfterIt)
{
    isolateDefaults();
    const looptest::VirtualClockGuard clock;
    setPushMode(true);
    const qint64 notices = qEnvironmentVariableIsSet("HM_PUSH_BURST_NOTICES")
                               ? qEnvironmentVariable("HM_PUSH_BURST_NOTICES").toLongLong()
                               : 20000;
    ScriptedXmppServer server({{"<stream:stream", ScriptedXmppServer::streamHeader() + "<stream:features/>"}});
    ClientRecorder delegate;
    auto client = HMXMPPClient::init();
    client->setDelegate(&delegate);
    client->setHostName(QStringLiteral("127.0.0.1"));
    client->setHostPort(server.port());
    client->setUserName(kUser + QStringLiteral("@localhost"));
    client->setDeviceName(QStringLiteral("Profile1"));
    GlobalVariables::setQuillnestDeviceId(QStringLiteral("dev42"));
    client->connect();
    // Connected and told so on the main thread, which started the one-shot sync after the connect.
    ASSERT_TRUE(pumpUntil([&] { return client->hasNonRepeatingTimer(); }));

    HMSyncController::setIsSynchronizing(true);
    const qint64 residentBefore = looptest::processStatusKilobytes("VmRSS:");
    const qint64 peakBefore = looptest::processStatusKilobytes("VmHWM:");
    QElapsedTimer burst;
    burst.start();
    bool isDelivered = false;
    const qint64 heapGrowth =
        testsupport::peakHeapGrowthDuring([&] { isDelivered = sendBurst(server, *client, notices); });
    ASSERT_TRUE(isDelivered);
    const qint64 residentAfter = looptest::processStatusKilobytes("VmRSS:");
    const qint64 peakAfter = looptest::processStatusKilobytes("VmHWM:");
    std::cout << notices << " notices in " << double(burst.elapsed()) / 1000.0 << " s; heap in use at most "
              << heapGrowth / 1024 << " KB above its start; resident " << residentBefore / 1024 << " -> "
              << residentAfter / 1024 << " MB, peak " << peakBefore / 1024 << " -> " << peakAfter / 1024 << " MB\n";
    EXPECT_LT(heapGrowth, 4 * 1024 * 1024);
    // The sanitizers' allocator keeps what is freed for a while: resident memory grows with the burst there.
    if (!HM_SANITIZED_ALLOCATOR) {
        EXPECT_LT(peakAfter - peakBefore, 50 * 1024);
    }
    // None while the sync runs; one pending, asked for once it is over; nothing more after.
    EXPECT_EQ(delegate.syncRequests.load(), 0);
    EXPECT_TRUE(client->hasNonRepeatingTimerWithRetry());
    HMSyncController::setIsSynchronizing(false);
    advance(60.0);
    EXPECT_EQ(delegate.syncRequests.load(), 1);
    EXPECT_FALSE(client->hasNonRepeatingTimerWithRetry());
    EXPECT_FALSE(client->hasNonRepeatingTimer());
    advance(60.0);
    pumpUntil([] { return false; }, 1);
    EXPECT_EQ(delegate.syncRequests.load(), 1);
    client->setDelegate(nullptr);
    client.reset();
    DispatchQueue::runMainQueueUntilEmpty();
}

namespace {

constexpr char kInNamespace[] = "HM_PUSH_CLIENT_NETNS";


} // namespace

TEST(HMXMPPClientInNamespace, TheNetworkGoingAndComingBackSetsTheStatusAndTheLongSyncTimer)
{
    if (qEnvironmentVariableIsEmpty(kInNamespace))
        GTEST_SKIP() << "runs inside a private network namespace only";
    ASSERT_TRUE(looptest::ip(QStringLiteral("link add hm0 type veth peer name hm1")));
    ASSERT_TRUE(looptest::ip(QStringLiteral("link set hm1 up")));
    ASSERT_TRUE(looptest::ip(QStringLiteral("addr add 10.9.0.2/24 dev hm0")));
    const looptest::VirtualClockGuard clock;
    setPushMode(true);
    ClientRecorder delegate;
    auto client = HMXMPPClient::init();
    client->setDelegate(&delegate);
    client->setHostName(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(client->reachable());
    // Without a network a tick only says so.
    advance(15.0);
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("No network connection"));
    EXPECT_TRUE(client->xmppStream()->isDisconnected());

    ASSERT_TRUE(looptest::ip(QStringLiteral("link set hm0 up")));
    ASSERT_TRUE(looptest::ip(QStringLiteral("route add default via 10.9.0.1 dev hm0")));
    ASSERT_TRUE(pumpUntil([] { return HMXMPPClient::currentStatus() == QStringLiteral("Connecting..."); }, 5));
    EXPECT_TRUE(client->hasNonRepeatingTimer());
    EXPECT_TRUE(client->hasRepeatingTimer());
    // The sync after the network's return comes 900 s later.
    advance(899.0);
    const int before = delegate.syncRequests.load();
    advance(1.0);
    EXPECT_EQ(delegate.syncRequests.load(), before + 1);

    ASSERT_TRUE(looptest::ip(QStringLiteral("link set hm0 down")));
    ASSERT_TRUE(pumpUntil([] { return HMXMPPClient::currentStatus() == QStringLiteral("No network connection"); }, 5));
    EXPECT_FALSE(client->hasNonRepeatingTimer());
    client->setDelegate(nullptr);
}

TEST(HMXMPPClient, FollowsTheNetworkInAPrivateNamespace)
{
    if (looptest::isInPrivateNamespace(kInNamespace))
        GTEST_SKIP();
    looptest::runInPrivateNamespace(
        kInNamespace, QStringLiteral("HMXMPPClientInNamespace.TheNetworkGoingAndComingBackSetsTheStatusAndTheLongSyncTimer"));
}

// A path that goes silent (a middlebox dropping the connection's packets without a word, as a lost NAT
// mapping or a dead link does): no reset, no close, nothing read. The stream's TCP keep-alive probes
// (after 60 s without traffic, four 15 s apart) end the connection within two minutes; the whitespace
// keep-alive, on the virtual clock here, sends nothing meanwhile. Once the path is back the next tick
// logs in again. The server has not noticed the old session either, so the old resource is taken.
TEST(HMXMPPClientInNamespace, ASilentPathIsNoticedByTheKeepAliveProbesAndRiddenOutAtTheNextTick)
{
    if (qEnvironmentVariableIsEmpty(kInNamespace))
        GTEST_SKIP() << "runs inside a private network namespace only";
    // Loopback for the server, and a default route so that the client sees a network.
    for (const char *command : {"link set lo up", "link add hm0 type veth peer name hm1", "link set hm1 up",
                                "link set hm0 up", "addr add 10.9.0.2/24 dev hm0", "route add default via 10.9.0.1 dev hm0"})
        ASSERT_TRUE(looptest::ip(QLatin1String(command)));
    // The drop rules' table and chain, empty until the path goes silent.
    if (!looptest::nft(QStringLiteral("add table inet silent")))
        GTEST_SKIP() << "nftables does not work in this kernel";
    ASSERT_TRUE(looptest::nft(QStringLiteral("add chain inet silent out { type filter hook output priority 0 ; }")));
    REQUIRE_SERVERS();
    client.connect();
    ASSERT_TRUE(pumpUntil([&] { return delegate.connects.load() == 1; }));

    // Every packet to or from the server's port is dropped from now on, both ways.
    const QString port = QString::number(fixture.server.port());
    for (const QString &command : {QStringLiteral("add rule inet silent out tcp dport %1 drop").arg(port),
                                   QStringLiteral("add rule inet silent out tcp sport %1 drop").arg(port)})
        ASSERT_TRUE(looptest::nft(command));
    QElapsedTimer silence;
    silence.start();
    ASSERT_TRUE(pumpUntil([&] { return delegate.disconnects.load() == 1; }, 200));
    const double noticedAfter = double(silence.elapsed()) / 1000.0;
    std::cout << "the silent path was noticed after " << noticedAfter << " s\n";
    EXPECT_LE(noticedAfter, 60.0 + 4 * 15.0 + 10.0);
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Disconnected"));

    ASSERT_TRUE(looptest::nft(QStringLiteral("delete table inet silent")));
    // Nothing reconnects before the tick; the tick logs in again.
    pumpUntil([] { return false; }, 1);
    EXPECT_EQ(delegate.connects.load(), 1);
    advance(15.0);
    ASSERT_TRUE(pumpUntil([&] { return delegate.connects.load() == 2; }));
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Connected"));
    std::cout << "logged in again as " << client.xmppStream()->myJID()->full().toStdString() << "\n";
    advance(10.0);
    pumpUntil([] { return false; }, 1);
    EXPECT_EQ(presencesFrom(fixture.server.logText(), QStringLiteral("bob#example.com@localhost")), 2);
    EXPECT_LE(delegate.syncRequests.load(), 2);
    EXPECT_EQ(delegate.errors.load(), 0);
}

TEST(HMXMPPClient, NoticesASilentPathInAPrivateNamespace)
{
    if (looptest::isInPrivateNamespace(kInNamespace))
        GTEST_SKIP();
    if (QStandardPaths::findExecutable(QStringLiteral("prosody")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty())
        GTEST_SKIP() << "prosody or nftables is not installed (scripts/install-deps.sh installs them)";
    looptest::runInPrivateNamespace(
        kInNamespace, QStringLiteral("HMXMPPClientInNamespace.ASilentPathIsNoticedByTheKeepAliveProbesAndRiddenOutAtTheNextTick"),
        240);
}

TEST(HMXMPPClient, AProxyCuttingMidStanzaByResetAndByCloseIsRiddenOutAtTheNextTick)
{
    REQUIRE_SERVERS();
    CuttingProxy proxy(fixture.server.port());
    client.setHostPort(proxy.port());
    client.connect();
    ASSERT_TRUE(pumpUntil([&] { return delegate.connects.load() == 1; }));
    const QString to = QStringLiteral("bob#example.com@localhost/Profile1");
    int round = 0;
    for (const CuttingProxy::Cut cut : {CuttingProxy::Cut::Reset, CuttingProxy::Cut::Close, CuttingProxy::Cut::Reset}) {
        ++round;
        proxy.cutAtNextServerBytes(cut);
        // A message without a type: it reaches the client as server bytes and asks for no sync.
        runSender(fixture.server, QStringLiteral("alice@localhost/sender"),
                  {QStringLiteral("message:%1:-:%2").arg(to, QString(300, QLatin1Char('x')))});
        ASSERT_TRUE(pumpUntil([&] { return delegate.disconnects.load() == round; })) << "round " << round;
        EXPECT_EQ(proxy.cuts(), round);
        EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Disconnected"));
        advance(15.0);
        ASSERT_TRUE(pumpUntil([&] { return delegate.connects.load() == round + 1; })) << "round " << round;
        EXPECT_EQ(proxy.connections(), round + 1);
        advance(10.0);
    }
    // One presence per connection, at most one sync request per connection, no message delivered.
    pumpUntil([] { return false; }, 1);
    EXPECT_EQ(presencesFrom(fixture.server.logText(), QStringLiteral("bob#example.com@localhost")), 4);
    EXPECT_LE(delegate.syncRequests.load(), 4);
    EXPECT_EQ(delegate.errors.load(), 0);
}
