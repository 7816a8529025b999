// A phone whose app takes connections and never answers, synced from the main window: the run ends
// within the logon's time-out, Cancel ends it at once, and neither leaves a connection open or makes
// a new one afterwards (no keep-alive ping, no retry).
#include "MainWindowTestSupport.h"

#include "MemoryDataSource.h"
#include "app/HMSyncProgressController.h"
#include "foundation/GlobalVariables.h"
#include "platform/dispatch/DispatchQueue.h"
#include "phonelink/HMWiFiSync.h"
#include "support/TestSupport.h"

#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Listens on a free loopback port, accepts every connection and reads nothing back to the client.
// Thread-safe.
class SilentPhone final
{
public:
    SilentPhone()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(m_listener, 16) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { acceptUntilStopped(); });
    }
    ~SilentPhone()
    {
        m_isStopping.store(true);
        if (m_thread.joinable())
            m_thread.join();
        for (const int connection : m_connections)
            close(connection);
        close(m_listener);
    }
    SilentPhone(const SilentPhone &) = delete;
    SilentPhone &operator=(const SilentPhone &) = delete;

    quint16 port() const { return m_port; }
    int acceptedCount() const
    {
        const std::lock_guard lock(m_mutex);
        return int(m_connections.size());
    }
    // The connections whose client has not hung up; what the client sent is read and dropped.
    int openCount() const
    {
        const std::lock_guard lock(m_mutex);
        int open = 0;
        char buffer[4096];
        for (const int connection : m_connections) {
            ssize_t got = 0;
            while ((got = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                ++open;
        }
        return open;
    }

private:
    void acceptUntilStopped()
    {
        while (!m_isStopping.load()) {
            pollfd listener{m_listener, POLLIN, 0};
            if (poll(&listener, 1, 20) <= 0)
                continue;
            const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            const std::lock_guard lock(m_mutex);
            m_connections.push_back(connection);
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_isStopping = false;
    mutable std::mutex m_mutex;
    std::vector<int> m_connections;
    std::thread m_thread;
};

class SilentPhoneSync : public PhoneSync
{
protected:
    // A launched window whose paired profile aims at the silent phone; the keep-alive pings come
    // every 0.2 s, so one that outlived the run would show within the watch.
    void launchAgainstSilentPhone(double logonTimeoutSeconds)
    {
        ASSERT_GT(m_silent.port(), 0);
        HMWiFiSync::Timing timing;
        timing.logonPause = 0ms;
        timing.connectionTryWindow = 400ms;
        timing.keepAliveIntervalSeconds = 0.2;
        timing.logonTimeoutSeconds = logonTimeoutSeconds;
        HMWiFiSync::registerTransport(m_silent.port(), timing);
        m_store = std::make_shared<hmsync::MemoryStore>();
        hmsync::MemoryDataSource::registerForAllConduits(m_store);
        saveWindowProfile(QStringLiteral("Silent"), [this](HMProfile &profile) { pairedProfile(profile); });
        launchWindow();
        window().outlet<QPushButton>(QStringLiteral("synchronizeButton"))->click();
        m_sheet = window().syncProgressController();
        ASSERT_NE(m_sheet, nullptr);
        ASSERT_TRUE(testsupport::waitUntil([&] { return m_silent.acceptedCount() > 0; }, 10s))
            << "the sync never reached the phone";
    }

    bool hasEnded() const
    {
        return m_sheet->overallText() == QLatin1String("Sync did not finish") && !GlobalVariables::getIsSynchronizing();
    }

    // Once the run has ended, every connection is closed at once and none is made for a while.
    void expectNoConnectionAfterTheEnd()
    {
        EXPECT_TRUE(testsupport::waitUntil([&] { return m_silent.openCount() == 0; }, 2s))
            << m_silent.openCount() << " connections stay open after the run";
        const int accepted = m_silent.acceptedCount();
        const auto watchEnd = std::chrono::steady_clock::now() + 1200ms;
        while (std::chrono::steady_clock::now() < watchEnd) {
            platform::DispatchQueue::runMainQueueUntilEmpty();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(m_silent.acceptedCount(), accepted) << "the client connected to the phone after the run ended";
        EXPECT_EQ(m_silent.openCount(), 0);
    }

    SilentPhone m_silent;
    std::shared_ptr<HMSyncProgressController> m_sheet;
};

// The cancel logoff that precedes the logon gets no answer either: the run ends within the logon's
// own time-out, saying the phone did not answer, not after the cancel's 30 s and the logon's 10 s.
TEST_F(SilentPhoneSync, TheRunEndsWithinTheLogonTimeOut)
{
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(launchAgainstSilentPhone(1.5));
    ASSERT_TRUE(testsupport::waitUntil([&] { return hasEnded(); }, 15s))
        << "the sheet reads " << m_sheet->overallText().toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    expectNoConnectionAfterTheEnd();
    EXPECT_TRUE(m_sheet->stepText().contains(QStringLiteral("did not answer in time"))) << m_sheet->stepText().toStdString();
}

// Cancel ends the waiting logon at once as cancelled: no Force Cancel is needed, the silent phone's
// connection is closed and no ping or retry follows.
TEST_F(SilentPhoneSync, CancelEndsTheRunAtOnceAndLeavesNoConnection)
{
    ASSERT_NO_FATAL_FAILURE(launchAgainstSilentPhone(30.0));
    auto *const cancel = m_sheet->window()->findChild<QPushButton *>(QStringLiteral("cancelButton"));
    ASSERT_TRUE(cancel->isEnabled());
    const auto cancelled = std::chrono::steady_clock::now();
    cancel->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return hasEnded(); }, 10s))
        << "the sheet reads " << m_sheet->overallText().toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s);
    expectNoConnectionAfterTheEnd();
    EXPECT_EQ(m_sheet->stepText(), QStringLiteral("Synchronization Cancelled"))
        << "the window's sheet is " << (window().syncProgressController() == m_sheet ? "the same" : "another")
        << ", reading " << (window().syncProgressController() ? window().syncProgressController()->stepText().toStdString() : "");
}

} // namespace
