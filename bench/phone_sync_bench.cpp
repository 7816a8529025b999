// phone_sync_bench: the Wi-Fi transport against the phone peer program on loopback. A first sync
// reads 10,000 contacts and 10,000 events from the phone (id lists, then pages of 512); a second
// sync without changes reads the id lists and asks for changes that are not there; a last run sends
// 10,000 contacts and 10,000 events to an empty phone in batches of 100. Each run prints its wall
// time, records per second, the peak memory of this process, and the share of the wall time this
// process spent on the processor (the transport, the REST layer and Qt's networking: everything but
// the peer, which runs as a program of its own).
#include "phonelink/HMWiFiSync.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "sync/HMSyncClientDelegate.h"

#include "MemoryDataSource.h"
#include "PhoneStore.h"
#include "SyncRunner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

constexpr int kRecordsPerConduit = 10000;

// Counts what the transport reports and lets the bench wait for the ends of commands.
class BenchDelegate final : public HMSyncClientDelegate
{
public:
    // Only commands that end a phase go through end(), and each call there pairs with one
    // waitForEnd; per-row callbacks only add to the public counters.
    void logonCommandReturned(bool wasSuccessful, const QVariantMap &) override { end(wasSuccessful); }
    void logoffCommandReturned(bool wasSuccessful) override { end(wasSuccessful); }
    // These are counted rows, not batches; the second run reports this total as its record count
    // because it lists nothing.
    void idListCommandReturnedWithDictionaries(const HMDeviceIds &ids) override { m_idRows += ids.size(); }
    void idListCommandFinishedSuccessful(bool wasSuccessful) override { end(wasSuccessful); }
    void listCommandReturnedWithDictionaries(const QList<QVariantMap> &rows) override { m_listedRows += rows.size(); }
    void listCommandFinishedSuccessful(bool wasSuccessful) override { end(wasSuccessful); }
    // The transport sets these flags after each page or batch; readFromPhone and the sending loop
    // in main repeat the command while the matching flag is true.
    void writeRemainOnCurrentConduit(bool remain) override { m_remainOnList = remain; }
    void writeRemainOnUpdateConduit(bool remain) override { m_remainOnUpdate = remain; }
    void updateCommandReturnedWithDictionary(const QVariantMap &ids, quint64) override { m_sentIds += ids.size(); }
    // The OR keeps a failure sticky, so one failed batch stays recorded even when later batches
    // succeed.
    void updateCommandReturnedSuccessful(bool wasSuccessful) override { m_updatesFailed |= !wasSuccessful; }
    // An error only prints and does not end a command, so a caller blocked in waitForEnd still
    // depends on the finish callback or the 120 second limit.
    void didErrorWithError(quint64 code, const QString &message) override
    {
        std::fprintf(stderr, "transport error %llu: %s\n", static_cast<unsigned long long>(code), qPrintable(message));
    }

    // Waits for the end of an asynchronous command; false when it failed or did not come in time.
    bool waitForEnd()
    {
        std::unique_lock lock(m_mutex);
        // Ends are counted rather than flagged, so an end signalled before the wait starts is not
        // lost: if logon ends before waitForEnd runs, m_endCount is already 1 and the wait returns
        // at once.
        const bool ended = m_ended.wait_for(lock, std::chrono::seconds(120), [this] { return m_endCount > 0; });
        if (!ended)
            return false;
        // Consuming one end keeps each wait paired with one command; m_lastSucceeded holds only
        // the latest outcome, so two ends queued before a wait both report the later one.
        --m_endCount;
        return m_lastSucceeded;
    }
    // Called from the thread that blocks in listRecordsForConduit; the page has ended already.
    bool takeListEnd() { return waitForEnd(); }

    // Written by the transport's callbacks and read by the bench once the command has ended.
    qint64 m_idRows = 0;
    qint64 m_listedRows = 0;
    qint64 m_sentIds = 0;
    bool m_remainOnList = false;
    bool m_remainOnUpdate = false;
    bool m_updatesFailed = false;

private:
    void end(bool wasSuccessful)
    {
        // The same mutex guards the wait's predicate, so the increment and notify cannot slip
        // between the predicate check and the sleep in waitForEnd.
        const std::lock_guard lock(m_mutex);
        m_lastSucceeded = wasSuccessful;
        ++m_endCount;
        m_ended.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_ended;
    int m_endCount = 0;
    bool m_lastSucceeded = false;
};

// One snapshot; report subtracts a start snapshot from a fresh one taken at its call.
struct Usage
{
    std::chrono::steady_clock::time_point wall;
    double cpuSeconds = 0;
};

Usage usageNow()
{
    rusage usage{};
    // RUSAGE_SELF sums user and system time over all threads of this process; the peer is another
    // process and is not counted. On failure the zeroed struct gives 0 seconds.
    getrusage(RUSAGE_SELF, &usage);
    // For example, 2 s and 500000 µs give 2.5 seconds.
    const auto seconds = [](const timeval &value) { return double(value.tv_sec) + double(value.tv_usec) / 1e6; };
    return Usage{std::chrono::steady_clock::now(), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// The peak resident memory since the last reset, in MiB.
double peakMemoryMiB()
{
    // Reads the Linux procfs status file; answers -1 when it cannot be read or has no VmHWM line,
    // which report prints as -1.0 MiB.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // VmHWM is given in kB: 204800 kB becomes 200.0 MiB.
    const QRegularExpression peak(QStringLiteral("VmHWM:\\s+(\\d+) kB"));
    const QRegularExpressionMatch match = peak.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : -1;
}

// Starts a new peak window, so each run's VmHWM covers only that run; if the file cannot be opened
// nothing happens and the peak carries over.
void resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

void report(const char *name, const Usage &start, qint64 records)
{
    // The end snapshot is taken here, so report must be called right after the measured work.
    const Usage end = usageNow();
    const double wallSeconds = std::chrono::duration<double>(end.wall - start.wall).count();
    // The processor share is the CPU seconds over the wall seconds: 3 s of CPU in 10 s of wall
    // prints 30.0%, and it can pass 100% when several threads run at once.
    std::printf("%-38s %8.2f s wall  %9.0f records/s  %7.1f MiB peak  %5.1f%% of wall in this process\n", name,
                wallSeconds, double(records) / wallSeconds, peakMemoryMiB(),
                100.0 * (end.cpuSeconds - start.cpuSeconds) / wallSeconds);
    // Flushing puts each run's line out as soon as it ends, even when stdout is a pipe and fully
    // buffered.
    std::fflush(stdout);
}

// Starts the peer program on a free loopback port; answers the port, or 0.
int startPeer(QProcess &peer, const QString &dataFile)
{
    // Port 0 leaves the choice of port to the peer, which is then read back from the peer's first
    // output line.
    QStringList arguments = {QStringLiteral("--port"), QStringLiteral("0")};
    if (!dataFile.isEmpty())
        arguments << QStringLiteral("--data") << dataFile;
    peer.start(QStringLiteral(HM_PHONE_PEER_PATH), arguments);
    // The peer gets 30 seconds to print; a failed start or a silent peer gives 0.
    if (!peer.waitForStarted() || !peer.waitForReadyRead(30000))
        return 0;
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral(":(\\d+)")).match(QString::fromLatin1(peer.readLine()));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

std::unique_ptr<HMWiFiSync> makeTransport(int port, BenchDelegate &delegate)
{
    HMWiFiSync::Timing timing;
    // The pause after the cancel logoff is the protocol's, not the client's; it is left out.
    timing.logonPause = std::chrono::milliseconds(0);
    auto sync = std::make_unique<HMWiFiSync>(
        HMWiFiSync::ConnectionSettings{2, QStringLiteral("127.0.0.1"), QStringLiteral("QP-PEER-0001"),
                                       QStringLiteral("QP-PEER-0001")},
        timing);
    sync->setServerPort(port);
    sync->setDelegate(&delegate);
    QString error;
    (void)sync->setup(error);
    return sync;
}

// One sync of contacts and events from the phone: logon, id lists, every page, logoff.
bool readFromPhone(HMWiFiSync &sync, BenchDelegate &delegate, const QDateTime &modifiedSince)
{
    // Logon ends asynchronously; the wait blocks until logonCommandReturned calls end().
    if (!sync.logon() || !delegate.waitForEnd())
        return false;
    // Conduit 1 holds contacts and conduit 2 events, as macRecords and main use them. Each id list
    // is awaited before the next is sent, because there is a single end counter.
    for (const quint64 conduit : {1u, 2u}) {
        (void)sync.idListForConduit(conduit);
        if (!delegate.waitForEnd())
            return false;
    }
    // A null modifiedSince lists every record; a later time should list only the changes since
    // then. Pages repeat while the transport keeps m_remainOnList set.
    for (const quint64 conduit : {1u, 2u}) {
        do {
            if (!sync.listRecordsForConduit(conduit, modifiedSince) || !delegate.takeListEnd())
                return false;
        } while (delegate.m_remainOnList);
    }
    // The empty update goes through callbacks that never call end(), so there is nothing to wait
    // for, and its result is ignored.
    QList<HMSyncRecord> nothing;
    (void)sync.updateConduit(1, nothing);
    return sync.logoff() && delegate.waitForEnd();
}

QMap<QString, QString> contactFields(int index)
{
    // The phone number is padded to four digits (index 7 gives "0007"), and the company name
    // cycles through 97 values.
    return {{QStringLiteral("NEWFNAME"), QStringLiteral("First%1").arg(index)},
            {QStringLiteral("NEWLNAME"), QStringLiteral("Last%1").arg(index)},
            {QStringLiteral("EMAIL"), QStringLiteral("person%1@example.org").arg(index)},
            {QStringLiteral("PHONE1"), QStringLiteral("+44 20 7946 %1").arg(index % 10000, 4, 10, QLatin1Char('0'))},
            {QStringLiteral("PHONELABEL1"), QStringLiteral("2")},
            {QStringLiteral("COMPANY"), QStringLiteral("Company & Sons %1").arg(index % 97)},
            {QStringLiteral("NOTE"), QStringLiteral("Met at the fair\nlikes tea")}};
}

QMap<QString, QString> eventFields(int index)
{
    // The day cycles over 365 days, so index 400 lands on the same day as index 35.
    const QDate day = QDate(2026, 1, 1).addDays(index % 365);
    const QString date = day.toString(QStringLiteral("yyyyMMdd"));
    return {{QStringLiteral("SUBJECT"), QStringLiteral("Meeting %1").arg(index)},
            {QStringLiteral("LOCATION"), QStringLiteral("Room %1").arg(index % 40)},
            {QStringLiteral("GMTSTARTDATE"), date},
            {QStringLiteral("GMTSTARTTIME"), QStringLiteral("09:00:00")},
            {QStringLiteral("GMTENDDATE"), date},
            {QStringLiteral("GMTENDTIME"), QStringLiteral("10:00:00")},
            {QStringLiteral("TYPE"), QStringLiteral("0")},
            {QStringLiteral("ALARMTIME"), QStringLiteral("15")}};
}

// Desktop-side records, all marked new and given temporary uids "tmp-N"; events carry QDateTime
// values for a one-hour span from 09:00 UTC, not the peer's date and time strings.
QList<HMSyncRecord> macRecords(int count, bool isEvent)
{
    QList<HMSyncRecord> records;
    for (int index = 0; index < count; ++index) {
        HMSyncRecord record;
        record.setIsNew(true);
        record.setHmxUid(QStringLiteral("tmp-%1").arg(index));
        QVariantMap dictionary;
        if (isEvent) {
            const QDateTime start = QDateTime(QDate(2026, 1, 1).addDays(index % 365), QTime(9, 0), Qt::UTC);
            dictionary = {{QStringLiteral("SUBJECT"), QStringLiteral("Meeting %1").arg(index)},
                          {QStringLiteral("NSDATESTARTDATE"), start},
                          {QStringLiteral("NSDATEENDDATE"), start.addSecs(3600)},
                          {QStringLiteral("TYPENUMBER"), false}};
        } else {
            dictionary = {{QStringLiteral("FIRSTNAME"), QStringLiteral("First%1").arg(index)},
                          {QStringLiteral("LASTNAME"), QStringLiteral("Last%1").arg(index)},
                          {QStringLiteral("EMAIL"), QStringLiteral("person%1@example.org").arg(index)},
                          {QStringLiteral("NOTE"), QStringLiteral("Met at the fair\nlikes tea & cake")}};
        }
        record.setDictionary(dictionary);
        records.append(record);
    }
    return records;
}

// The phone's records: 10,000 contacts and 10,000 events, as the peer program's data file.
bool writePhoneRecords(const QString &path)
{
    // The store is serialised as JSON and handed to the peer through its --data argument.
    phonepeer::PhoneStore store;
    for (int index = 0; index < kRecordsPerConduit; ++index) {
        store.addRecord(phonepeer::Conduit::Contacts, contactFields(index));
        store.addRecord(phonepeer::Conduit::Calendar, eventFields(index));
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(store.toJson()) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Whole syncs through the sync controller: a Wi-Fi profile with contacts and calendar, the desktop's
// records in the memory store.
bool benchThroughController(int port)
{
    // The memory store is registered for every conduit, so after each run the record count is read
    // straight from conduits 1 and 2.
    const auto store = std::make_shared<hmsync::MemoryStore>();
    hmsync::MemoryDataSource::registerForAllConduits(store);
    HMWiFiSync::Timing timing;
    timing.logonPause = std::chrono::milliseconds(0);
    // The transport is registered with the peer's port, while the profile supplies the address and
    // password.
    HMWiFiSync::registerTransport(port, timing);
    const auto manager = std::make_shared<HMProfileManager>();
    std::shared_ptr<HMProfile> profile = manager->newProfile();
    profile->setDeviceTypeName(QStringLiteral("android"));
    profile->setSyncMethodName(QStringLiteral("wifi"));
    profile->setContactManagerName(QStringLiteral("ContactManagerApple"));
    profile->setContactManager(HMContactManager::Apple);
    profile->setHhIpAddress(QStringLiteral("127.0.0.1"));
    profile->setHhPassword(QStringLiteral("QP-PEER-0001"));
    profile->setContactSyncEnabled(true);
    profile->setCalendarSyncEnabled(true);
    profile->setTaskSyncEnabled(false);
    profile->setMemoSyncEnabled(false);
    // The profile must be saved before runManualSync can use it.
    if (!manager->saveProfile(*profile))
        return false;
    const char *names[] = {"controller: first sync, phone to desktop", "controller: second sync, no changes"};
    for (const char *name : names) {
        resetPeakMemory();
        const Usage start = usageNow();
        // Each run is a full manual sync, limited to 10 minutes.
        const hmsync::SyncOutcome outcome = hmsync::runManualSync(manager, profile, std::chrono::minutes(10));
        // The store's total is reported, so the second run counts every stored record, not the
        // changed ones.
        const qint64 records = store->records(1).size() + store->records(2).size();
        report(name, start, records);
        // The line is printed before the outcome is checked, so a failed run still reports.
        if (!outcome.isSuccess) {
            std::fprintf(stderr, "%s", qPrintable(hmsync::describeOutcome(outcome)));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    // HOME and the XDG locations point into a temporary directory, which QTemporaryDir removes
    // when main returns, so anything written there is thrown away.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_STATE_HOME", (home.path() + QStringLiteral("/state")).toUtf8());
    QCoreApplication application(argc, argv);

    const QString dataFile = home.filePath(QStringLiteral("phone.json"));
    if (!writePhoneRecords(dataFile))
        return 1;

    std::printf("phone_sync_bench: %d contacts and %d events, peer program on loopback\n", kRecordsPerConduit,
                kRecordsPerConduit);
    QProcess peer;
    const int port = startPeer(peer, dataFile);
    if (port == 0) {
        std::fprintf(stderr, "the peer did not start\n");
        return 1;
    }
    {
        // The scope destroys the delegate and transport before the peer is terminated.
        resetPeakMemory();
        BenchDelegate delegate;
        std::unique_ptr<HMWiFiSync> sync = makeTransport(port, delegate);
        // The clock starts after makeTransport, so setup is left out of the wall time, though not
        // out of the peak memory.
        Usage start = usageNow();
        if (!readFromPhone(*sync, delegate, QDateTime())) {
            std::fprintf(stderr, "the first sync failed\n");
            return 1;
        }
        report("first sync, phone to desktop", start, delegate.m_listedRows);
        // A mismatch only warns; the run has already been reported.
        if (delegate.m_listedRows != 2 * kRecordsPerConduit)
            std::fprintf(stderr, "listed %lld rows\n", static_cast<long long>(delegate.m_listedRows));

        // A fresh delegate starts all counters and the end count at zero. The new transport is
        // built before the assignment destroys the old one.
        BenchDelegate secondDelegate;
        sync = makeTransport(port, secondDelegate);
        resetPeakMemory();
        start = usageNow();
        if (!readFromPhone(*sync, secondDelegate, QDateTime::currentDateTimeUtc().addSecs(-3600))) {
            std::fprintf(stderr, "the second sync failed\n");
            return 1;
        }
        // The id lists are still read in full; their row count stands in as the record count.
        report("second sync, no changes (id lists)", start, secondDelegate.m_idRows);
        if (secondDelegate.m_listedRows != 0)
            std::fprintf(stderr, "the second sync listed %lld rows\n", static_cast<long long>(secondDelegate.m_listedRows));
    }
    // Each peer is stopped and waited for before the next one starts.
    peer.terminate();
    peer.waitForFinished();

    // The same records again, for runs through the whole controller.
    QProcess controllerPeer;
    QFile::remove(dataFile);
    if (!writePhoneRecords(dataFile))
        return 1;
    const int controllerPort = startPeer(controllerPeer, dataFile);
    // A failure here is only printed; the bench goes on to the sending run.
    if (controllerPort == 0 || !benchThroughController(controllerPort))
        std::fprintf(stderr, "the runs through the controller failed\n");
    controllerPeer.terminate();
    controllerPeer.waitForFinished();

    QProcess emptyPeer;
    // Without --data the peer starts with no records.
    const int emptyPort = startPeer(emptyPeer, QString());
    if (emptyPort == 0)
        return 1;
    {
        resetPeakMemory();
        BenchDelegate delegate;
        std::unique_ptr<HMWiFiSync> sync = makeTransport(emptyPort, delegate);
        // Logon comes before the start snapshot, so only the sending is timed.
        if (!sync->logon() || !delegate.waitForEnd())
            return 1;
        const Usage start = usageNow();
        for (const quint64 conduit : {1u, 2u}) {
            // isEvent is true only for conduit 2, which therefore gets the events.
            QList<HMSyncRecord> records = macRecords(kRecordsPerConduit, conduit == 2);
            // The same full list is passed on every call. The loop ends when the transport clears
            // m_remainOnUpdate or any batch has failed.
            do {
                (void)sync->updateConduit(conduit, records);
            } while (delegate.m_remainOnUpdate && !delegate.m_updatesFailed);
        }
        report("first sync, desktop to phone", start, delegate.m_sentIds);
        // Success means no failed batch and 20,000 returned ids, one per record sent.
        if (delegate.m_updatesFailed || delegate.m_sentIds != 2 * kRecordsPerConduit)
            std::fprintf(stderr, "sent %lld records (failed %d)\n", static_cast<long long>(delegate.m_sentIds), int(delegate.m_updatesFailed));
        (void)sync->logoff();
        (void)delegate.waitForEnd();
    }
    emptyPeer.terminate();
    emptyPeer.waitForFinished();
    return 0;
}
