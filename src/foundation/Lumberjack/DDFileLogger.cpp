/*
 * Writes each formatted log message to a file obtained from a DDLogFileManager, with every line
 * ended by CR LF. The file is rolled, that is closed, archived and handed back to the manager,
 * when its size reaches maximumFileSize or its age reaches rollingFrequency. currentLogFileInfo
 * picks or creates the file, openCurrentLogFile opens it and arms the age timer, writeText writes
 * through currentLogFileHandle and then checks the size, and rollLogFileNow ends the file. The
 * next message opens a new file. Settings and the public write helpers go through the logger
 * queue.
 */
#include "foundation/Lumberjack/DDFileLogger.h"

#include "foundation/Lumberjack/DDLog.h"
#include "foundation/Lumberjack/DDLogFileFormatterDefault.h"
#include "foundation/Lumberjack/DDLogFileInfo.h"
#include "foundation/Lumberjack/DDLogFileManagerDefault.h"
#include "foundation/Lumberjack/DDLogMessage.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/TimeZone.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace {

// The tag passed with every read, write and block sent to the logger queue.
const char *const kSettingsSource = "Lumberjack/DDFileLogger";

QString applicationVersion()
{
    return QStringLiteral("Version %1 build %2").arg(platform::Bundle::shortVersion(), platform::Bundle::buildVersion());
}

QString systemTimeZoneDescription()
{
    const platform::TimeZone zone = platform::TimeZone::systemTimeZone();
    const QDateTime now = platform::Clock::now();
    return QStringLiteral("%1 (%2) offset %3").arg(zone.name(), zone.abbreviation(now)).arg(zone.secondsFromGmt(now));
}

// Every line of the text ends with CR LF; a text that already held CR LF keeps its CR and gains one.
QString withLogFileLineEnds(QString text)
{
    // A final LF is added first so the last line also ends in CR LF: 'a\nb' becomes 'a\r\nb\r\n'.
    if (!text.endsWith(QLatin1Char('\n')))
        text.append(QLatin1Char('\n'));
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

} // namespace

DDFileLogger::DDFileLogger()
    : DDFileLogger(std::make_shared<DDLogFileManagerDefault>())
{
}

DDFileLogger::DDFileLogger(std::shared_ptr<DDLogFileManager> logFileManager)
    : DDAbstractLogger(QStringLiteral("cocoa.lumberjack.fileLogger"))
    , m_logFileManager(std::move(logFileManager))
{
    m_formatter = std::make_shared<DDLogFileFormatterDefault>();
}

DDFileLogger::~DDFileLogger()
{
    // The file is synced and closed but not archived, so the next run may continue it if it is
    // still within its limits.
    cancelAgeTimer();
    if (m_currentLogFileHandle) {
        static_cast<void>(m_currentLogFileHandle->synchronize());
        static_cast<void>(m_currentLogFileHandle->close());
    }
}

uint64_t DDFileLogger::maximumFileSize() const
{
    return readOnLoggerQueue(m_maximumFileSize, kSettingsSource);
}

void DDFileLogger::setMaximumFileSize(uint64_t maximumFileSize)
{
    // A new maximum is applied at once, so a smaller one can roll the open file immediately.
    writeOnLoggerQueue(m_maximumFileSize, maximumFileSize, kSettingsSource, [this] { maybeRollLogFileDueToSize(); });
}

double DDFileLogger::rollingFrequency() const
{
    return readOnLoggerQueue(m_rollingFrequency, kSettingsSource);
}

void DDFileLogger::setRollingFrequency(double rollingFrequency)
{
    // A new frequency either rolls the file now or re-arms the age timer for the time left.
    writeOnLoggerQueue(m_rollingFrequency, rollingFrequency, kSettingsSource, [this] { maybeRollLogFileDueToAge(); });
}

void DDFileLogger::logMessage(const DDLogMessage &logMessage)
{
    const QString text = formattedText(logMessage);
    // A null text from the formatter writes nothing. An empty one still writes a bare CR LF.
    if (text.isNull())
        return;
    writeText(withLogFileLineEnds(text));
}

void DDFileLogger::willRemoveLogger()
{
    // Removal archives the current file, unlike the destructor, which only closes it.
    rollLogFileNow();
}

QString DDFileLogger::loggerName() const
{
    return QStringLiteral("cocoa.lumberjack.fileLogger");
}

void DDFileLogger::rollLogFile()
{
    runOnLoggerQueue([this] { rollLogFileNow(); }, kSettingsSource);
}

void DDFileLogger::writeLogFileHeader()
{
    const QString header = logFileHeader();
    if (header.isNull())
        return;
    runOnLoggerQueue([this, header] { writeText(header); }, kSettingsSource);
}

void DDFileLogger::writeUpdatedSystemInfo(const QString &contactManager, const QString &applicationMemory,
                                          const QString &freeMemory)
{
    // At log level zero neither the header nor this block is written.
    if (ddLogLevel.load() == 0)
        return;
    const QString block = QStringLiteral("[Synchronize button pressed]\r\nSystem Version: %1\r\nHarrowmere Version: "
                                         "%2\r\nContact Manager: %3\r\nApplication Memory: %4\r\nFree Memory: %5\r\n")
                              .arg(platform::ProcessInfo::operatingSystemVersionString(), applicationVersion(),
                                   contactManager, applicationMemory, freeMemory);
    runOnLoggerQueue([this, block] { writeText(block); }, kSettingsSource);
}

QString DDFileLogger::logFileHeader()
{
    if (ddLogLevel.load() == 0)
        return {};
    return QStringLiteral("[SYSTEM INFO]\r\nSystem Version: %1\r\nHarrowmere Version: %2\r\nSystem Time Zone: %3\r\n\r\n")
        .arg(platform::ProcessInfo::operatingSystemVersionString(), applicationVersion(), systemTimeZoneDescription());
}

std::shared_ptr<DDLogFileInfo> DDFileLogger::currentLogFileInfo()
{
    if (m_currentLogFileInfo)
        return m_currentLogFileInfo;

    const std::vector<std::shared_ptr<DDLogFileInfo>> sortedInfos =
        m_shouldStartNewFile ? std::vector<std::shared_ptr<DDLogFileInfo>>() : m_logFileManager->sortedLogFileInfos();
    if (!sortedInfos.empty()) {
        const std::shared_ptr<DDLogFileInfo> &newest = sortedInfos.front();
        if (!newest->isArchived()) {
            // A file the previous run left within its limits is continued.
            if (newest->fileSize() < m_maximumFileSize && newest->age() < m_rollingFrequency) {
                m_currentLogFileInfo = newest;
            } else {
                newest->setIsArchived(true);
                m_logFileManager->didArchiveLogFile(newest->filePath());
            }
        }
    }
    if (!m_currentLogFileInfo) {
        const platform::Result<QString> newPath = m_logFileManager->createNewLogFile();
        // A failed creation is reported on the console and yields nullptr. Because
        // m_currentLogFileInfo stays empty, the next message tries again.
        if (!newPath) {
            platform::consoleLog(QStringLiteral("DDFileLogger: %1").arg(newPath.error().message()));
            return nullptr;
        }
        m_currentLogFileInfo = DDLogFileInfo::logFileWithPath(*newPath);
        m_shouldStartNewFile = false;
    }
    return m_currentLogFileInfo;
}

platform::FileHandle *DDFileLogger::openCurrentLogFile()
{
    const std::shared_ptr<DDLogFileInfo> info = currentLogFileInfo();
    if (!info)
        return nullptr;
    platform::Result<std::unique_ptr<platform::FileHandle>> opened =
        platform::FileHandle::openForAppending(info->filePath());
    if (!opened) {
        platform::consoleLog(QStringLiteral("DDFileLogger: %1").arg(opened.error().message()));
        // A file that vanished, or that a folder, a link or anything else now stands in for, is given
        // up for a new one, so that one bad name does not end logging for the run.
        m_currentLogFileInfo.reset();
        // A file that is simply gone leaves the sorted list to be consulted again. Any other open
        // error, such as a folder at the path, forces a fresh file next time.
        m_shouldStartNewFile = opened.error().code() != platform::ErrorCode::IoNotFound;
        return nullptr;
    }
    m_currentLogFileHandle = std::move(*opened);
    // The age timer is re-armed on every open, counting from the file's age rather than from this
    // moment.
    scheduleTimerToRollLogFileDueToAge();
    return m_currentLogFileHandle.get();
}

platform::FileHandle *DDFileLogger::currentLogFileHandle()
{
    // A file deleted or moved from outside is closed, and the message that noticed it goes to a new
    // file rather than being lost; a second failure in a row gives the message up.
    for (int attempt = 0; attempt < 2; ++attempt) {
        platform::FileHandle *handle = m_currentLogFileHandle ? m_currentLogFileHandle.get() : openCurrentLogFile();
        // If the open failed but a file is still chosen, the message is given up. If the choice
        // was cleared, the second pass picks or creates another file.
        if (handle == nullptr) {
            if (m_currentLogFileInfo)
                return nullptr;
            continue;
        }
        const QFileInfo current(m_currentLogFileInfo->filePath());
        // A path that is no longer a regular file, or has become a link, gets the open file
        // rolled, and the second pass opens a new one.
        if (current.isFile() && !current.isSymLink())
            return handle;
        rollLogFileNow();
    }
    return nullptr;
}

void DDFileLogger::writeText(const QString &text)
{
    platform::FileHandle *handle = currentLogFileHandle();
    if (handle == nullptr)
        return;
    const platform::Status written = handle->write(text.toUtf8());
    if (!written) {
        // A full disk or a failing device: drop the handle without marking the file finished, so the
        // next message opens it again and carries on where this one stopped.
        platform::consoleLog(QStringLiteral("DDFileLogger: %1").arg(written.error().message()));
        m_currentLogFileHandle.reset();
        cancelAgeTimer();
        return;
    }
    // The size is checked only after a write, so a file can pass the maximum by one message: with
    // 1024 bytes, 1000 written and a 100-byte message, it reaches 1100 and then rolls.
    maybeRollLogFileDueToSize();
}

void DDFileLogger::maybeRollLogFileDueToSize()
{
    // The handle's offset stands for the file's size.
    if (m_currentLogFileHandle && m_currentLogFileHandle->offset() >= m_maximumFileSize)
        rollLogFileNow();
}

void DDFileLogger::maybeRollLogFileDueToAge()
{
    if (!m_currentLogFileInfo)
        return;
    // Rolling here opens nothing; the next message opens the new file.
    if (m_currentLogFileInfo->age() >= m_rollingFrequency)
        rollLogFileNow();
    else
        scheduleTimerToRollLogFileDueToAge();
}

void DDFileLogger::scheduleTimerToRollLogFileDueToAge()
{
    cancelAgeTimer();
    if (!m_currentLogFileInfo)
        return;
    // The timer is one-shot and fires when the age limit is reached: a frequency of 86400 s and an
    // age of 86000 s gives 400 s. It is clamped at zero, and any earlier timer is cancelled first.
    const double secondsLeft = std::max(0.0, m_rollingFrequency - m_currentLogFileInfo->age());
    m_rollingTimer = platform::DispatchTimer::create(loggerQueue());
    m_rollingTimer->setEventHandler([weakSelf = weak_from_this()] {
        if (const auto self = std::static_pointer_cast<DDFileLogger>(weakSelf.lock()))
            self->maybeRollLogFileDueToAge();
    });
    m_rollingTimer->schedule(secondsLeft, 0);
    m_rollingTimer->resume();
}

void DDFileLogger::cancelAgeTimer()
{
    platform::cancelAndRelease(m_rollingTimer);
}

void DDFileLogger::rollLogFileNow()
{
    // With no open handle a roll does nothing. So a file whose handle was dropped by a failed
    // write stays current and unarchived.
    if (!m_currentLogFileHandle)
        return;
    static_cast<void>(m_currentLogFileHandle->synchronize());
    static_cast<void>(m_currentLogFileHandle->close());
    m_currentLogFileHandle.reset();

    const std::shared_ptr<DDLogFileInfo> finished = std::move(m_currentLogFileInfo);
    m_currentLogFileInfo.reset();
    // The file is marked archived and passed to the manager. The age timer goes too, since the
    // next file's open arms a new one.
    finished->setIsArchived(true);
    m_logFileManager->didRollAndArchiveLogFile(finished->filePath());
    cancelAgeTimer();
}
