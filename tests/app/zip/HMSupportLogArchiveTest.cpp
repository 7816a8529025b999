// The support archive: which crash reports and log files it takes, in which order, byte for byte,
// read back by Python's zipfile and unzip; and the revealing of the archive once written.
#include "ZipTestSupport.h"

#include "app/zip/HMFileRevealer.h"
#include "app/zip/HMSupportLogArchive.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/ConsoleLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace ziptest;

namespace {

// Builds a folder of crash reports, log files and a script that answers like coredumpctl, then
// checks the archive HMSupportLogArchive writes from them. prepare fills one Fixture. Its Sources
// tell the archive where to look. Its expected list is appended in the order the archive should
// write entries, and becomes the name, compression method and SHA-256 lines that Python's zipfile
// must print. Every file is dated from kFirstDay after it is written, since the archive picks and
// orders files by modification time. Each test sends the console to /dev/null for its lifetime and
// restores it afterwards.
const QDateTime kFirstDay(QDate(2026, 11, 1), QTime(8, 0), Qt::UTC);

// Writes the bytes, creating any missing parent folders, and then sets the modification time; the
// time is set last because writing the content would move it to the present.
void writeFileDated(const QString &path, const QByteArray &bytes, const QDateTime &date)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFile(path, bytes);
    QFile file(path);
    // The file is reopened because QFile::setFileTime works only on an open file.
    file.open(QIODevice::ReadWrite);
    file.setFileTime(date, QFileDevice::FileModificationTime);
}

// Console lines of the archive go to /dev/null while a test runs.
class QuietConsole final
{
public:
    // m_null is declared before m_previous, so /dev/null is opened before it is handed to
    // setConsoleLogDescriptor, and the descriptor that call returns is kept for restoring.
    QuietConsole()
        : m_null(::open("/dev/null", O_WRONLY | O_CLOEXEC)), m_previous(platform::setConsoleLogDescriptor(m_null))
    {
    }
    // Restores the previous descriptor before closing /dev/null, so the console is not left
    // writing to a closed descriptor.
    ~QuietConsole()
    {
        platform::setConsoleLogDescriptor(m_previous);
        ::close(m_null);
    }

private:
    int m_null;
    int m_previous;
};

// A stand-in for coredumpctl: two crashes of the program, one of them newer than every apport report.
const char kFakeCoredumpctl[] = R"sh(#!/bin/sh
case "$3" in
list) [ "$4" = Harrowmere ] && echo '[{"time":1700000000000000,"pid":4242,"exe":"/usr/bin/Harrowmere"},{"time":1900000000000000,"pid":4343,"exe":"/usr/bin/Harrowmere"}]' ;;
*) [ "$2" = info ] && echo "PID: $3 (Harrowmere)"; echo "Signal: 11 (SEGV)" ;;
esac
)sh";

// Everything lives in folder, which QTemporaryDir deletes with the fixture, so each test starts
// from empty folders.
struct Fixture
{
    QTemporaryDir folder;
    HMSupportLogArchive::Sources sources;
    // Entry name and content of every file the archive should hold, in order.
    QList<std::pair<QString, QByteArray>> expected;
};

void fillCrashReports(Fixture &fixture)
{
    const QString crashes = fixture.folder.filePath(QStringLiteral("crash"));
    QList<std::pair<QString, QByteArray>> reports;
    // Reports are named 1000 to 1024 and dated a day apart from kFirstDay, so index 0 is the
    // oldest apport report and index 24 the newest.
    for (int index = 0; index < 25; ++index) {
        const QString name = QStringLiteral("_usr_bin_Harrowmere.%1.crash").arg(1000 + index);
        // One report sits in a subfolder; all dates differ by a day.
        const QString path = crashes + (index == 7 ? QStringLiteral("/sub/") : QStringLiteral("/")) + name;
        const QByteArray text = "ProblemType: Crash\nreport " + QByteArray::number(index) + "\n";
        writeFileDated(path, text, kFirstDay.addDays(index));
        reports.append({name, text});
    }
    // Another program's report and a Harrowmere report ending in .gz are both newer than any kept
    // report, yet neither is expected, so dates alone must not admit them.
    writeFileDated(crashes + QStringLiteral("/_usr_bin_Other.1000.crash"), "other", kFirstDay.addDays(40));
    writeFileDated(crashes + QStringLiteral("/_usr_bin_Harrowmere.1000.crash.gz"), "packed", kFirstDay.addDays(40));
    // A link whose name matches the program but which leads to the other program's report; it is
    // not expected either.
    QFile::link(crashes + QStringLiteral("/_usr_bin_Other.1000.crash"),
                crashes + QStringLiteral("/Harrowmere-link.crash"));
    // Of 27 reports (the older coredump, 25 apport reports, the newer coredump) the newest 20 stay.
    fixture.expected.append(reports.mid(6));
    // reports.mid(6) kept indices 6 to 24; with the older coredump, indices 0 to 5 are the seven
    // oldest of 27. Those 19, then this newer coredump, make 20, oldest first. The index 7 report
    // is named by its file name alone, without its subfolder.
    fixture.expected.append(
        {QStringLiteral("Harrowmere_2030-03-17-174640_4343.crash"), "PID: 4343 (Harrowmere)\nSignal: 11 (SEGV)\n"});
    fixture.sources.crashReportFolders = {crashes};
}

void fillLogs(Fixture &fixture)
{
    const QString logs = fixture.folder.filePath(QStringLiteral("state/Harrowmere/Logs"));
    QList<std::pair<QString, QByteArray>> files;
    for (int index = 0; index < 25; ++index) {
        // Zero padding makes the names sort in index order, log-00 to log-24, which decides the
        // order where two dates tie.
        const QString name = QStringLiteral("log-%1.txt").arg(index, 2, 10, QLatin1Char('0'));
        // Sizes run from 2000 to 4400 bytes, each with its own seed, so every log has its own
        // hash.
        const QByteArray text = sampleBytes(2000 + index * 100, quint32(index));
        // The first two share their date: both are kept, by path.
        writeFileDated(logs + u'/' + name, text, kFirstDay.addSecs(index < 2 ? 0 : index * 3600));
        files.append({name, text});
    }
    // log.old is older than every log but is not expected.
    writeFileDated(logs + QStringLiteral("/log.old"), "old", kFirstDay.addDays(-10));
    writeFileDated(fixture.folder.filePath(QStringLiteral("secret-log.txt")), "outside", kFirstDay.addDays(-10));
    // A link inside the log folder that leads to a file outside it; it is not expected.
    QFile::link(fixture.folder.filePath(QStringLiteral("secret-log.txt")), logs + QStringLiteral("/linked-log.txt"));
    // An earlier file at the archive's own path, which the run replaces.
    writeFile(logs + QStringLiteral("/SupportLogs.zip"), "an earlier archive, not a zip at all");
    // A run killed mid-write left its temporary folder behind.
    QDir().mkpath(logs + QStringLiteral("/.SupportLogs.zip.Xy12Ab"));
    // The first test checks that this leftover folder is gone after a run.
    writeFile(logs + QStringLiteral("/.SupportLogs.zip.Xy12Ab/SupportLogs.zip"), "partial");
    // files.mid(0, 20) keeps log-00 to log-19, the oldest twenty of the 25.
    fixture.expected.append(files.mid(0, 20));
    // The console's lines, the rolled-over file older, come after the logger's files.
    writeFileDated(logs + QStringLiteral("/console.1.log"), "started\nSync Complete\n", kFirstDay.addDays(-3));
    // console.1.log is dated a day before console.log and is expected first.
    writeFileDated(logs + QStringLiteral("/console.log"), "Sync not started: no Outlook\n", kFirstDay.addDays(-2));
    fixture.expected.append({QStringLiteral("console.1.log"), "started\nSync Complete\n"});
    fixture.expected.append({QStringLiteral("console.log"), "Sync not started: no Outlook\n"});
    fixture.sources.logFolder = logs;
}

void prepare(Fixture &fixture)
{
    fixture.sources.processName = QStringLiteral("Harrowmere");
    fixture.sources.coredumpctlPath = fixture.folder.filePath(QStringLiteral("coredumpctl"));
    writeFile(fixture.sources.coredumpctlPath, kFakeCoredumpctl);
    // Owner read and execute, which the archive needs to run the script.
    QFile::setPermissions(fixture.sources.coredumpctlPath, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // The text file, holding a single space, is the first entry. The fill calls below append
    // reports, then logs, matching the archive's order.
    fixture.expected.append({QStringLiteral("textFile.txt"), " "});
    fillCrashReports(fixture);
    fillLogs(fixture);
}

// Python's listing: name, method and SHA-256 of each entry, in order.
const char kPythonListing[] = R"(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    assert archive.testzip() is None
    for info in archive.infolist():
        print(info.filename, info.compress_type, hashlib.sha256(archive.read(info)).hexdigest(), sep='\t')
)";

class RecordingRevealer final : public HMFileRevealer
{
public:
    // Records each path instead of revealing it, so a test can check what was revealed and how
    // often.
    void revealFile(const QString &path) override { revealed.append(path); }
    QStringList revealed;
};

} // namespace

TEST(HMSupportLogArchive, PacksTheNewestReportsAndTheOldestLogs)
{
    const QuietConsole quiet;
    Fixture fixture;
    prepare(fixture);
    const HMSupportLogArchive archive(fixture.sources);
    const platform::Result<QString> written = archive.writeArchive();
    // On failure the error's message is printed with the assertion.
    ASSERT_TRUE(written) << written.error().message().toStdString();
    // The archive is written into the log folder as SupportLogs.zip, over the earlier file of that
    // name.
    EXPECT_EQ(*written, fixture.sources.logFolder + QStringLiteral("/SupportLogs.zip"));

    QStringList expectedLines;
    for (const auto &[name, bytes] : fixture.expected) {
        // Each line is the name, compress type 8 (zipfile's value for deflate) and the SHA-256 in
        // hex, tab-separated like the script's print.
        expectedLines.append(name + QStringLiteral("\t8\t") +
                             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    }
    const ProgramResult listing = runPython(QString::fromLatin1(kPythonListing), {*written});
    ASSERT_EQ(listing.exitCode, 0) << listing.output.toStdString();
    // trimmed drops the listing's last newline so both sides join the same way.
    EXPECT_EQ(QString::fromUtf8(listing.output).trimmed().split(u'\n').join(u'\n').toStdString(),
              expectedLines.join(u'\n').toStdString());
    // unzip -tq tests every entry's CRC; exit code 0 means all passed.
    EXPECT_EQ(runProgram(QStringLiteral("unzip"), {QStringLiteral("-tq"), *written}).exitCode, 0);
    // Masking with 0x7777 keeps every permission bit, so the archive must be readable and writable
    // by its owner and open to no one else.
    EXPECT_EQ(QFileInfo(*written).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    // The run removes the stale temporary folder left by the killed run.
    EXPECT_FALSE(QFileInfo::exists(fixture.sources.logFolder + QStringLiteral("/.SupportLogs.zip.Xy12Ab")));
    // A second run replaces the archive and writes the same entries.
    ASSERT_TRUE(archive.writeArchive());
    // The listing includes hashes, so equal output means identical names, methods and contents.
    EXPECT_EQ(runPython(QString::fromLatin1(kPythonListing), {*written}).output, listing.output);
}

TEST(HMSupportLogArchive, HoldsTheBlankTextAloneWithoutReportsOrLogs)
{
    const QuietConsole quiet;
    QTemporaryDir folder;
    // Neither folder exists and the third member is left empty; only the process name is given.
    const HMSupportLogArchive::Sources sources{{folder.filePath(QStringLiteral("no-crashes"))},
                                               folder.filePath(QStringLiteral("Logs")),
                                               {},
                                               QStringLiteral("Harrowmere")};
    const platform::Result<QString> written = HMSupportLogArchive(sources).writeArchive();
    ASSERT_TRUE(written);
    const ProgramResult listing = runPython(QString::fromLatin1(kPythonListing), {*written});
    // The first tab-separated field is the text file's name; the newline count below shows it is
    // the only entry.
    EXPECT_EQ(listing.output.split('\t').first(), "textFile.txt");
    // The missing Logs folder is created with read, write and execute for the owner only.
    EXPECT_EQ(QFileInfo(folder.filePath(QStringLiteral("Logs"))).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser);
    EXPECT_EQ(listing.output.count('\n'), 1);
    // Afterwards the folder, hidden entries included, holds only the archive, with no temporary
    // folder left.
    EXPECT_EQ(
        QDir(folder.filePath(QStringLiteral("Logs"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("SupportLogs.zip")});
}

TEST(HMSupportLogArchive, RevealsTheArchiveOnTheMainQueueOnceWritten)
{
    const QuietConsole quiet;
    Fixture fixture;
    prepare(fixture);
    const auto revealer = std::make_shared<RecordingRevealer>();
    // makeLogArchive returns before the reveal, so the main queue is run below until the recording
    // revealer has a path, or 20 seconds pass.
    HMSupportLogArchive::makeLogArchive(fixture.sources, revealer);
    ASSERT_TRUE(platform::DispatchQueue::runMainQueueUntil([&] { return !revealer->revealed.isEmpty(); },
                                                           std::chrono::seconds(20)))
        << "awaited the archive's reveal";
    // Exactly one reveal, of the written archive's path.
    EXPECT_EQ(revealer->revealed, QStringList{fixture.sources.logFolder + QStringLiteral("/SupportLogs.zip")});
}
