/*
 * Runs first-sync kill trials against a control for each time zone. A control home gets a first
 * sync that is never killed, and what it leaves on each side becomes that zone's expected contents
 * and timing. Each trial builds a fresh home and kills the driver or the phone peer at a random
 * moment within the control's first-sync time. A clean sync and two idle syncs follow, and then
 * both sides are compared with the expectation. Each Home owns a temporary folder, the peer
 * process and its port, and gathers the runs' output and a story that tell prints and logs.
 * runControls fills m_expected, which runTrial reads by zone, so it must come first; m_counts
 * accumulates across all calls.
 */
#include "FirstSyncTrials.h"

#include "PhoneDataFile.h"
#include "PhoneStore.h"
#include "TrialPrograms.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using trialrecords::Content;
using trialrecords::kConduitCount;

namespace {

// Longest wait for any driver run; in syncToEnd a run not ended by then counts as a failed sync.
constexpr int kRunLimitMs = 120000;
// Controls use indexes 0 to 3 and trials use their count modulo 4, so every trial's zone has a
// control.
const char *const kZones[] = {"Pacific/Auckland", "Asia/Tokyo", "America/Los_Angeles", "UTC"};
// Indexed by conduit number, only to word the fault messages in keepControlContents.
const char *const kKinds[] = {"contact", "event", "task"};

// The phone's records, by conduit letter and id, as its data file holds them.
QHash<QString, QByteArray> phoneState(const QString &dataFile)
{
    QHash<QString, QByteArray> state;
    phonepeer::PhoneStore store;
    QString problem;
    // An unreadable file yields a single entry keyed "unreadable" that holds the reason, so it
    // differs from any readable state.
    if (!phonepeer::loadPhoneData(dataFile, store, problem))
        return {{QStringLiteral("unreadable"), problem.toUtf8()}};
    for (const phonepeer::Conduit conduit : phonepeer::kAllConduits) {
        for (const phonepeer::PhoneRecord &record : store.records(conduit)) {
            QStringList fields;
            for (auto it = record.fields.cbegin(); it != record.fields.cend(); ++it)
                fields.append(it.key() + u'=' + it.value());
            // The key is the conduit's letter followed by the uid; the value is the fields as
            // key=value pairs joined by '&', in the order the field map iterates.
            state.insert(phonepeer::letterOf(conduit) + record.uid, fields.join(u'&').toUtf8());
        }
    }
    return state;
}

// The names whose values differ between two states, or are in one of them only.
QStringList differingKeys(const QHash<QString, QByteArray> &before, const QHash<QString, QByteArray> &after)
{
    QStringList keys;
    // Keys changed or added in after; only the file-name part of each key is reported, so desktop
    // paths shorten to their item file names.
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            keys.append(QFileInfo(it.key()).fileName());
    }
    // Keys present only in before are marked " (gone)".
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            keys.append(QFileInfo(it.key()).fileName() + QStringLiteral(" (gone)"));
    }
    return keys;
}

} // namespace

// One trial's home: the temporary folder with the phone's data file and desktop folders, the phone
// peer and its port, and the record of its runs.
struct FirstSyncTrials::Home
{
    QTemporaryDir folder;
    QString zone;
    std::unique_ptr<QProcess> peer;
    int port = 0;
    // The runs' output so far, and what happened to the trial.
    QByteArray output;
    QStringList story;

    QString path(const char *name) const { return folder.filePath(QLatin1String(name)); }
    QString desktopFolder(int conduit) const { return path(conduit == 0 ? "contacts" : "calendars"); }
    // The peer writes its chosen port into port, which driverArguments passes on, so a restart
    // after a kill updates both.
    bool startPeer() { return (peer = trialprograms::startPhonePeer(path("phone.json"), true, port)) != nullptr; }
    QStringList driverArguments() const
    {
        // Callers append --no-sync for the preparation run; every other run uses these arguments
        // as they are.
        return {QStringLiteral("--create-profile"), QStringLiteral("--port"), QString::number(port),
                QStringLiteral("--logon-pause-ms"), QStringLiteral("0"), QStringLiteral("--contacts-folder"),
                path("contacts"), QStringLiteral("--calendars-folder"), path("calendars")};
    }
    // The peer is stopped in the body, before the members go, so the temporary folder is removed
    // with no peer running on it.
    ~Home() { trialprograms::stopProgram(peer); }
};

FirstSyncTrials::FirstSyncTrials(quint32 seed, int records, QString logFolder)
    : m_random(seed), m_records(records), m_logFolder(std::move(logFolder))
{
}

FirstSyncTrials::~FirstSyncTrials() = default;

QString FirstSyncTrials::zoneOf(int trial) const
{
    // Trial 1 maps to Asia/Tokyo, trial 4 to UTC, and trial 5 back to Pacific/Auckland.
    return QString::fromLatin1(kZones[trial % int(std::size(kZones))]);
}

std::unique_ptr<FirstSyncTrials::Home> FirstSyncTrials::prepareHome(const QString &zone)
{
    auto home = std::make_unique<Home>();
    home->zone = zone;
    // Any failing step returns nullptr, and the partly made Home is destroyed, which stops any
    // peer already started.
    if (!home->folder.isValid() || !QDir().mkpath(home->path("contacts")))
        return nullptr;
    phonepeer::PhoneStore store;
    // The phone's records go into the data file before the peer starts, since the peer keeps its
    // records in that file.
    trialrecords::addPhoneRecords(store, m_records);
    QString problem;
    if (!phonepeer::writePhoneData(home->path("phone.json"), store, problem))
        return nullptr;
    // The peer must be up first, because driverArguments carries its port.
    if (!home->startPeer())
        return nullptr;
    // This preparation run only creates the profile; the desktop items are written only after it
    // exits with code 0.
    const std::unique_ptr<QProcess> prepare = trialprograms::startSyncDriver(
        home->folder.path(), zone, false, home->driverArguments() << QStringLiteral("--no-sync"));
    if (!prepare->waitForFinished(kRunLimitMs) || prepare->exitCode() != 0 ||
        !trialrecords::writeDesktopItems(home->path("contacts"), home->path("calendars"), m_records)) {
        // The driver's merged output is printed whichever of the three steps failed.
        std::printf("  the trial's stores could not be made: %s\n", prepare->readAll().constData());
        return nullptr;
    }
    return home;
}

bool FirstSyncTrials::syncToEnd(Home &home, const char *run)
{
    const std::unique_ptr<QProcess> driver =
        trialprograms::startSyncDriver(home.folder.path(), home.zone, !m_logFolder.isEmpty(), home.driverArguments());
    // The output is kept under a header naming the run even when the wait ran out.
    const bool ended = driver->waitForFinished(kRunLimitMs);
    home.output += QByteArray("==== ") + run + " ====\n" + driver->readAll();
    // Success needs all three: the run ended within the limit, did not crash, and exited with 0.
    // Anything else counts one failed sync and is added to the story.
    if (ended && driver->exitStatus() == QProcess::NormalExit && driver->exitCode() == 0)
        return true;
    ++m_counts.failedSyncs;
    home.story.append(QStringLiteral("the %1 failed").arg(QLatin1String(run)));
    return false;
}

// Kills the driver, or the phone (started again once the driver ended), the moment into the first
// sync; false when the sync ended before it.
bool FirstSyncTrials::killFirstSync(Home &home, bool killPhone, qint64 moment)
{
    const std::unique_ptr<QProcess> driver =
        trialprograms::startSyncDriver(home.folder.path(), home.zone, !m_logFolder.isEmpty(), home.driverArguments());
    driver->waitForStarted();
    // The wait for the moment is at least 1 ms; a driver that finishes within it is not killed,
    // and the function returns false.
    if (driver->waitForFinished(int(std::max<qint64>(moment, 1)))) {
        home.output += "==== first sync, ended before its kill ====\n" + driver->readAll();
        return false;
    }
    home.story.append(QStringLiteral("%1 killed %2 ms into the first sync in %3")
                          .arg(killPhone ? "phone" : "driver")
                          .arg(moment)
                          .arg(home.zone));
    // The driver is left to end on its own, up to the run limit, without its phone. Only then does
    // the peer restart, possibly on a new port, and the restart's result is ignored.
    if (killPhone) {
        home.peer->kill();
        home.peer->waitForFinished();
        driver->waitForFinished(kRunLimitMs);
        (void)home.startPeer();
    } else {
        driver->kill();
        driver->waitForFinished();
    }
    home.output += "==== killed first sync ====\n" + driver->readAll();
    return true;
}

trialrecords::Faults FirstSyncTrials::faultsOf(Home &home, const Expected &expected) const
{
    trialrecords::Faults faults;
    phonepeer::PhoneStore store;
    QString problem;
    // This is reported as a lost-record fault, and both sides are still compared.
    if (!phonepeer::loadPhoneData(home.path("phone.json"), store, problem))
        faults.lost.append(QStringLiteral("the phone's records cannot be read: %1").arg(problem));
    // compareContents records each conduit's differences from the zone's control into faults,
    // whose lost, doubled and changed lists runTrial counts.
    for (int conduit = 0; conduit < kConduitCount; ++conduit) {
        trialrecords::compareContents(trialrecords::desktopContents(home.desktopFolder(conduit), conduit),
                                      expected.desktop[conduit], "desktop", faults);
        trialrecords::compareContents(trialrecords::phoneContents(store, conduit), expected.phone[conduit], "phone",
                                      faults);
    }
    return faults;
}

// One more sync with nothing changed: no desktop file is written (bytes and times), no phone record.
bool FirstSyncTrials::writesNothing(Home &home, QString &written)
{
    // Merges the file states of both desktop folders, so one comparison covers contacts and
    // calendars.
    const auto desktopNow = [&home] {
        QHash<QString, QByteArray> state = trialrecords::itemFileStates(home.path("contacts"));
        state.insert(trialrecords::itemFileStates(home.path("calendars")));
        return state;
    };
    const QHash<QString, QByteArray> desktopBefore = desktopNow();
    const QHash<QString, QByteArray> phoneBefore = phoneState(home.path("phone.json"));
    // The peer's update count is cumulative since it started, so this sync's own updates are the
    // difference taken after it.
    const int updatesBefore = trialprograms::phoneUpdateRequests(home.port);
    if (!syncToEnd(home, "sync with nothing new"))
        return false;
    const QStringList desktopWrites = differingKeys(desktopBefore, desktopNow());
    const QHash<QString, QByteArray> phoneAfter = phoneState(home.path("phone.json"));
    const QStringList phoneWrites = differingKeys(phoneBefore, phoneAfter);
    const int updates = trialprograms::phoneUpdateRequests(home.port) - updatesBefore;
    // Success needs no changed desktop file, no changed phone record and no update request.
    if (desktopWrites.isEmpty() && phoneWrites.isEmpty() && updates == 0)
        return true;
    // At most four names of each kind are listed; for example, seven rewritten desktop files name
    // only the first four.
    written = QStringLiteral("a sync with nothing new wrote %1 desktop files (%2), %3 phone records (%4), sent the "
                             "phone %5 update batches")
                  .arg(desktopWrites.size())
                  .arg(desktopWrites.mid(0, 4).join(u','))
                  .arg(phoneWrites.size())
                  .arg(phoneWrites.mid(0, 4).join(u','))
                  .arg(updates);
    // For the first changed phone record, its old and new field strings are shown. When the sync
    // itself fails, written is left untouched and the failure is in the story.
    if (!phoneWrites.isEmpty())
        written += QStringLiteral(", the first was %1, now %2")
                       .arg(QString::fromUtf8(phoneBefore.value(phoneWrites.first())),
                            QString::fromUtf8(phoneAfter.value(phoneWrites.first())));
    return false;
}

// Keeps what each side of a control's home holds as what the trials of its zone must leave there: each
// record once, every one of both sides. The faults found are added; the differences between the sides
// (a conversion's, the same in every trial) are told.
void FirstSyncTrials::keepControlContents(Home &home, Expected &expected, QStringList &faults) const
{
    phonepeer::PhoneStore store;
    QString problem;
    if (!phonepeer::loadPhoneData(home.path("phone.json"), store, problem))
        faults.append(problem);
    for (int conduit = 0; conduit < kConduitCount; ++conduit) {
        // Index 0 is the desktop side and index 1 the phone side, matching expected.desktop and
        // expected.phone.
        const QList<Content> sides[] = {trialrecords::desktopContents(home.desktopFolder(conduit), conduit),
                                        trialrecords::phoneContents(store, conduit)};
        for (int side = 0; side < 2; ++side) {
            QHash<QString, Content> &kept = side == 0 ? expected.desktop[conduit] : expected.phone[conduit];
            for (const Content &content : sides[side]) {
                // A name that is already kept means this side holds that record twice.
                if (kept.contains(content.name))
                    faults.append(QStringLiteral("doubled: %1").arg(content.name));
                kept.insert(content.name, content);
            }
            // After the first sync each side should hold both sides' records; for example, 50
            // records gives 100 expected.
            if (kept.size() != 2 * m_records)
                faults.append(QStringLiteral("%1 %2s on the %3, not %4")
                                  .arg(kept.size())
                                  .arg(QLatin1String(kKinds[conduit]), side == 0 ? "desktop" : "phone")
                                  .arg(2 * m_records));
        }
        // Differences between the desktop and phone contents are only printed, since faultsOf
        // compares each side with its own control side.
        for (auto it = expected.desktop[conduit].cbegin(); it != expected.desktop[conduit].cend(); ++it) {
            if (expected.phone[conduit].value(it.key()) != it.value())
                std::printf("  control in %s: %s on the desktop, %s on the phone\n", qPrintable(home.zone),
                            qPrintable(trialrecords::describe(it.value())),
                            qPrintable(trialrecords::describe(expected.phone[conduit].value(it.key()))));
        }
    }
}

// A control run of each zone: a first sync never killed, and two more that must write nothing. What it
// leaves on each side is what every trial of its zone must leave.
bool FirstSyncTrials::runControls()
{
    bool isSound = true;
    for (int index = 0; index < int(std::size(kZones)); ++index) {
        const QString zone = zoneOf(index);
        const std::unique_ptr<Home> home = prepareHome(zone);
        // A home or first sync that fails ends all the controls at once with false, and later
        // zones get no expectations.
        if (!home)
            return false;
        QElapsedTimer clock;
        clock.start();
        if (!syncToEnd(*home, "control's first sync")) {
            std::printf("  control in %s: the first sync failed:\n%s\n", qPrintable(zone),
                        home->output.right(3000).constData());
            return false;
        }
        Expected &expected = m_expected[zone];
        // This time bounds the trials' kill moments; the 20 ms floor keeps a range, so a 7 ms sync
        // still gives moments from 0 to 20.
        expected.firstSyncMs = std::max<qint64>(clock.elapsed(), 20);
        QStringList faults;
        // Two idle syncs, as in each trial; anything they write is a fault of the control.
        for (int run = 0; run < 2; ++run) {
            if (QString written; !writesNothing(*home, written))
                faults.append(written);
        }
        keepControlContents(*home, expected, faults);
        std::printf("control in %s: first sync %lld ms%s%s\n", qPrintable(zone),
                    static_cast<long long>(expected.firstSyncMs), faults.isEmpty() ? "" : ", faults: ",
                    qPrintable(faults.join(QStringLiteral("; "))));
        if (!faults.isEmpty())
            tell(*home, QStringLiteral("control in %1").arg(zone));
        // The remaining zones still run after a faulty control; only the returned result reflects
        // it.
        isSound = isSound && faults.isEmpty();
    }
    return isSound;
}

void FirstSyncTrials::runTrial(bool killPhone)
{
    // The count goes up first, so trial numbers start at 1, and tell uses the same number.
    const QString zone = zoneOf(++m_counts.trials);
    const Expected &expected = m_expected[zone];
    const std::unique_ptr<Home> home = prepareHome(zone);
    // A home that cannot be made counts as a failed sync, and the trial ends without being told.
    if (!home) {
        ++m_counts.failedSyncs;
        return;
    }
    // bounded excludes its bound, so the +1 makes the moment range from 0 to firstSyncMs
    // inclusive.
    const qint64 moment = m_random.bounded(expected.firstSyncMs + 1);
    // A sync that ends before its moment counts no kill, but the trial still goes on to the clean
    // sync.
    if (!killFirstSync(*home, killPhone, moment))
        home->story.append(QStringLiteral("the first sync ended before its kill at %1 ms").arg(moment));
    else
        ++(killPhone ? m_counts.phoneKills : m_counts.driverKills);
    // A failed clean sync skips the idle syncs and the comparison.
    if (!syncToEnd(*home, "clean sync"))
        return tell(*home, QStringLiteral("a clean sync failed"));
    QStringList told;
    // Each idle sync that writes anything counts once in rewritten.
    for (int run = 0; run < 2; ++run) {
        if (QString written; !writesNothing(*home, written)) {
            ++m_counts.rewritten;
            told.append(written);
        }
    }
    // Each lost, doubled or changed record adds one to its count, and the fault description leads
    // the told text.
    const trialrecords::Faults faults = faultsOf(*home, expected);
    m_counts.lost += int(faults.lost.size());
    m_counts.doubled += int(faults.doubled.size());
    m_counts.changed += int(faults.changed.size());
    if (!faults.isEmpty())
        told.prepend(faults.describe());
    // Nothing is printed or logged for a trial without faults.
    if (!told.isEmpty())
        tell(*home, told.join(QStringLiteral("; ")));
}

// Tells the trial's faults with what happened in it, and keeps its runs' output in the log folder.
void FirstSyncTrials::tell(Home &home, const QString &faults)
{
    std::printf("  trial %d: %s\n    after: %s\n", m_counts.trials, qPrintable(faults),
                qPrintable(home.story.join(QStringLiteral("; "))));
    // Without a log folder, or when it cannot be made, only the printed lines remain.
    if (m_logFolder.isEmpty() || !QDir().mkpath(m_logFolder))
        return;
    // There is one file per trial number, truncated if it already exists.
    QFile log(QDir(m_logFolder).filePath(QStringLiteral("first-sync-trial-%1.log").arg(m_counts.trials)));
    // The path is printed only when the file opened and the write did not fail.
    if (log.open(QIODevice::WriteOnly | QIODevice::Truncate) && log.write(home.output) >= 0)
        std::printf("    output: %s\n", qPrintable(log.fileName()));
}
