/*
 * Builds a temporary home where a phone peer, kept in this process, serves seeded records from a
 * file and two desktop folders hold the same number of items, then drives the external sync
 * program against both. The constructor's order matters: the phone file is seeded and served, a
 * "--no-sync" run makes the profile, and only then are the desktop items written. Every finished
 * run goes through finishRun, which appends the output to driver-runs.out and keeps it as the last
 * run's output. environment() turns the zone, settled margin and clock offset into the variables
 * put in front of each run. The free helpers build expected contents, check that an idle sync
 * changes nothing, and edit item files behind the sync's back while keeping their size and times.
 */
#include "FolderRoadRig.h"

#include "PhoneStore.h"
#include "WiFiSyncTestSupport.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>

namespace {

// Every wait uses this two-minute limit; a run still going after it counts as failed in finishRun
// and as not killed in runToKillPoint.
constexpr int kRunLimitMs = 120000;

} // namespace

FolderRoadRig::FolderRoadRig(const char *zone) : m_zone(QString::fromLatin1(zone))
{
    preparePhoneLinkTests();
    EXPECT_TRUE(QDir().mkpath(folder(0)));
    phonepeer::PhoneStore seeded;
    trialrecords::addPhoneRecords(seeded, kRecords);
    QFile file(m_home.filePath(QStringLiteral("phone.json")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(seeded.toJson()) > 0);
    file.close();
    // The peer reads the seeded file, so its records start as the kRecords records of each
    // conduit.
    m_peer = startPhonePeer(0, file.fileName());
    m_peer->setListReadings({phonepeer::ListReadings::Count::PageRows, false, true});
    // The profile is made before any desktop item exists; the items written afterwards are new to
    // the first real sync.
    const std::unique_ptr<QProcess> prepare =
        startSyncDriver(m_home.path(), arguments() << QStringLiteral("--no-sync"), environment());
    EXPECT_TRUE(prepare->waitForFinished(kRunLimitMs));
    EXPECT_EQ(prepare->exitCode(), 0) << prepare->readAll().toStdString();
    EXPECT_TRUE(trialrecords::writeDesktopItems(folder(0), folder(1), kRecords));
}

FolderRoadRig::~FolderRoadRig()
{
    // m_home is declared before m_peer, so it is destroyed after the peer that served its file.
    m_peer->stop();
    // A failure seen once under load is read from what the runs left: the failed test's home (the
    // driver's graphs, summaries, kept states and index, the phone's file, each run's output and
    // dates in driver-runs.out) stays behind.
    if (::testing::Test::HasFailure()) {
        // Turning off auto-removal keeps the whole temporary directory once the rig is gone.
        m_home.setAutoRemove(false);
        std::cerr << "The failed test's home is kept at " << m_home.path().toStdString() << std::endl;
    }
}

bool FolderRoadRig::runToKillPoint(const QString &killPoint) const
{
    // Only a crash exit within the limit answers true; a normal exit, as when the step's nth
    // occurrence never comes, answers false, which lets a caller step through occurrences until
    // none is left.
    const std::unique_ptr<QProcess> driver =
        startSyncDriver(m_home.path(), arguments(), environment() + QStringLiteral(" HM_SYNC_KILL_AT=") + killPoint);
    return driver->waitForFinished(kRunLimitMs) && driver->exitStatus() == QProcess::CrashExit;
}

::testing::AssertionResult FolderRoadRig::run() const
{
    const std::unique_ptr<QProcess> driver = startSyncDriver(m_home.path(), arguments(), environment());
    return finishRun(*driver);
}

::testing::AssertionResult FolderRoadRig::runChangingAt(const QString &pausePoint,
                                                        const std::function<void()> &change) const
{
    // The driver is given this path and the pause point; the test takes the file's appearance as
    // the sign that the run is held.
    const QString marker = m_home.filePath(QStringLiteral("driver-paused"));
    const std::unique_ptr<QProcess> driver = startSyncDriver(
        m_home.path(), arguments(),
        environment() + QStringLiteral(" HM_SYNC_PAUSE_AT=%1 HM_SYNC_PAUSE_FILE=%2").arg(pausePoint, marker));
    // The wait also ends when the driver exits without pausing, so a missed pause point does not
    // cost the full limit.
    const bool isPaused =
        testsupport::waitUntil([&] { return QFileInfo::exists(marker) || driver->state() == QProcess::NotRunning; },
                               std::chrono::milliseconds(kRunLimitMs));
    // The marker is checked again because the wait may have ended on exit or timeout rather than
    // on the pause.
    const bool hasPaused = isPaused && QFileInfo::exists(marker);
    if (hasPaused)
        change();
    // The marker is removed even when no pause came, so a stale one cannot make a later run look
    // paused straight away.
    QFile::remove(marker);
    // The run is finished and its output kept in either case; a missed pause point then replaces
    // the run's own result.
    const ::testing::AssertionResult ended = finishRun(*driver);
    if (!hasPaused)
        return ::testing::AssertionFailure() << "the sync never reached " << pausePoint.toStdString();
    return ended;
}

::testing::AssertionResult FolderRoadRig::finishRun(QProcess &driver) const
{
    // On timeout readAll returns whatever the driver printed so far, and that partial output is
    // still kept.
    const bool hasEnded = driver.waitForFinished(kRunLimitMs);
    const QByteArray output = driver.readAll();
    keepRunOutput(output);
    m_lastRunOutput = output;
    // Success needs all three: an end within the limit, no crash, and exit code 0.
    if (!hasEnded || driver.exitStatus() != QProcess::NormalExit || driver.exitCode() != 0)
        return ::testing::AssertionFailure() << output.toStdString();
    return ::testing::AssertionSuccess();
}

// Each run's summary and the conduits' last-sync dates it left, in order: a failure seen once tells
// from them which run judged what, without the verbose logging that would change how a run lists.
void FolderRoadRig::keepRunOutput(const QByteArray &output) const
{
    // Not named as a log: logLinesHolding counts the driver's own lines only.
    QFile file(m_home.filePath(QStringLiteral("driver-runs.out")));
    if (!file.open(QIODevice::Append))
        return;
    // Restricts the kept output to the owner.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A UTC stamp with milliseconds separates runs that end within the same second.
    const QByteArray ended = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1();
    file.write("---- run ended " + ended + '\n' + output);
}

QString FolderRoadRig::folder(int conduit) const
{
    // Any conduit other than 0 maps to the calendars' folder.
    return m_home.filePath(conduit == 0 ? QStringLiteral("contacts") : QStringLiteral("calendars"));
}

QList<trialrecords::Content> FolderRoadRig::phoneContents(int conduit) const
{
    QList<trialrecords::Content> contents;
    for (const phonepeer::PhoneRecord &record : m_peer->records(trialrecords::phoneConduit(conduit)))
        contents.append(trialrecords::phoneContent(conduit, record.fields));
    return contents;
}

QMap<QString, QMap<QString, QString>> FolderRoadRig::phoneRecords() const
{
    QMap<QString, QMap<QString, QString>> records;
    for (const phonepeer::Conduit conduit : phonepeer::kAllConduits) {
        for (const phonepeer::PhoneRecord &record : m_peer->records(conduit))
            records.insert(phonepeer::letterOf(conduit) + record.uid, record.fields);
    }
    return records;
}

qsizetype FolderRoadRig::phoneUpdates() const
{
    return m_peer->requestLog().count(QStringLiteral("/hmx_update"));
}

QStringList FolderRoadRig::arguments() const
{
    return folderStoreDriverArguments(*m_peer, folder(0), folder(1));
}

// The driver runs through "sh -c": the zone is set in front of it.
QString FolderRoadRig::environment() const
{
    // The default of -1 adds neither variable; a margin of 0 or more sets it and turns on log
    // files, e.g. 3600000 gives " HM_SYNC_SETTLED_MS=3600000 HM_SYNC_LOG_FILES=1".
    const QString settled =
        m_settledMarginMs < 0 ? QString()
                              : QStringLiteral(" HM_SYNC_SETTLED_MS=%1 HM_SYNC_LOG_FILES=1").arg(m_settledMarginMs);
    const QString clock =
        m_clockAheadSeconds == 0 ? QString() : QStringLiteral(" HM_SYNC_CLOCK_AHEAD_S=%1").arg(m_clockAheadSeconds);
    // Each optional piece starts with a space, e.g. "TZ=Europe/Paris HM_SYNC_PRINT_DATES=1
    // HM_SYNC_CLOCK_AHEAD_S=5".
    return QStringLiteral("TZ=") + m_zone + QStringLiteral(" HM_SYNC_PRINT_DATES=1") + settled + clock;
}

qsizetype FolderRoadRig::logLinesHolding(const QString &text) const
{
    qsizetype lines = 0;
    // Searches every subfolder of the home; driver-runs.out matches neither pattern and is never
    // counted.
    QDirIterator logs(m_home.path(), {QStringLiteral("*.log"), QStringLiteral("*.txt")}, QDir::Files,
                      QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        QFile file(logs.next());
        // Files over 64 MiB, and files that cannot be opened, are skipped without a count.
        if (file.size() > 64 * 1024 * 1024 || !file.open(QIODevice::ReadOnly))
            continue;
        // Counts occurrences of the text, so a line holding it twice adds two.
        lines += file.readAll().count(text.toUtf8());
    }
    return lines;
}

QString FolderRoadRig::dataFile(const QString &nameEnd) const
{
    // Hidden files are searched too; only the first match the iterator finds is returned.
    QDirIterator files(m_home.path(), {QStringLiteral("*") + nameEnd}, QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
}

// Keyed by content name: the phone's seeds, then the desktop's "Desk" items for serials 1 to
// kRecords; an equal name inserted later replaces the earlier one.
QHash<QString, trialrecords::Content> seededContents(int conduit)
{
    QHash<QString, trialrecords::Content> expected;
    phonepeer::PhoneStore phone;
    trialrecords::addPhoneRecords(phone, FolderRoadRig::kRecords);
    for (const trialrecords::Content &content : trialrecords::phoneContents(phone, conduit))
        expected.insert(content.name, content);
    for (int serial = 1; serial <= FolderRoadRig::kRecords; ++serial) {
        const trialrecords::Content content = trialrecords::itemContent(
            conduit, trialrecords::desktopItem(conduit, QStringLiteral("uid"),
                                               trialrecords::recordName("Desk", conduit, serial), serial));
        expected.insert(content.name, content);
    }
    return expected;
}

void expectContents(const FolderRoadRig &rig, int conduit, const QHash<QString, trialrecords::Content> &expected)
{
    trialrecords::Faults faults;
    trialrecords::compareContents(trialrecords::desktopContents(rig.folder(conduit), conduit), expected, "desktop",
                                  faults);
    // Both sides are checked against the same expectations, and their faults collect into one
    // report.
    trialrecords::compareContents(rig.phoneContents(conduit), expected, "phone", faults);
    EXPECT_TRUE(faults.isEmpty()) << "conduit " << conduit << ": " << faults.describe().toStdString();
}

void expectASyncWithNothingNewWritesNothing(const FolderRoadRig &rig, UnchangedResends resends)
{
    // Snapshots are taken before the run, so only that one sync is judged.
    const QHash<QString, QByteArray> contacts = trialrecords::itemFileStates(rig.folder(0));
    const QHash<QString, QByteArray> calendars = trialrecords::itemFileStates(rig.folder(1));
    const QMap<QString, QMap<QString, QString>> phone = rig.phoneRecords();
    const qsizetype updates = rig.phoneUpdates();
    // A failed run returns from the helper at once and skips the comparisons.
    ASSERT_TRUE(rig.run());
    EXPECT_TRUE(trialrecords::itemFileStates(rig.folder(0)) == contacts) << "a contact file was written";
    EXPECT_TRUE(trialrecords::itemFileStates(rig.folder(1)) == calendars) << "an event or task file was written";
    EXPECT_TRUE(rig.phoneRecords() == phone) << "a phone record changed";
    if (resends == UnchangedResends::Refused) {
        EXPECT_EQ(rig.phoneUpdates(), updates) << "records were sent to the phone";
    }
}

void editInPlaceKeepingSizeAndTime(const QString &path, const QByteArray &property, const QByteArray &stampProperty,
                                   int laterSeconds)
{
    // The file's times are read before it is touched, so they can be put back afterwards.
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << path.toStdString();
    QByteArray text = file.readAll();
    // A missing property makes indexOf return -1, e.g. "NOTE:" then gives 4, below the property's
    // size of 5, which the next assertion catches.
    const qsizetype at = text.indexOf(property) + property.size();
    ASSERT_GE(at, property.size()) << text.toStdString();
    const QChar letter = QChar::fromLatin1(text[at]);
    // Swapping the letter's case keeps the byte count.
    text[at] = (letter.isUpper() ? letter.toLower() : letter.toUpper()).toLatin1();
    if (!stampProperty.isEmpty()) {
        const qsizetype stamp = text.indexOf(stampProperty) + stampProperty.size();
        ASSERT_GE(stamp, stampProperty.size()) << text.toStdString();
        // In the form the file holds (basic, or extended as our own cards' REV), so the size stays.
        const bool isExtended = text.mid(stamp, 5).endsWith('-');
        const QByteArray now = QDateTime::currentDateTimeUtc()
                                   .addSecs(laterSeconds)
                                   .toString(isExtended ? QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")
                                                        : QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                                   .toLatin1();
        // Overwrites exactly the new stamp's length, so the text stays the same size when the
        // forms match.
        text.replace(stamp, now.size(), now);
    }
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(text), text.size());
    file.close();
    // Puts back the access and modification times read earlier; the change time still moves.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}
