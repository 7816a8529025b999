/*
 * Answers alerts with scripted codes, taken first to last under a mutex, and records each alert
 * with the code it got. When the script is empty it returns the first button's code and logs that.
 * The accessors lock as well, and recordedAlerts returns a copy.
 */
#include "platform/appkit/ScriptedAlertResponder.h"

#include "platform/foundation/ConsoleLog.h"

namespace platform {

ScriptedAlertResponder::ScriptedAlertResponder(QList<int> returnCodes)
    : m_returnCodes(returnCodes.begin(), returnCodes.end())
{
}

void ScriptedAlertResponder::appendReturnCode(int returnCode)
{
    const std::lock_guard lock(m_mutex);
    m_returnCodes.push_back(returnCode);
}

qsizetype ScriptedAlertResponder::remainingReturnCodes() const
{
    const std::lock_guard lock(m_mutex);
    return qsizetype(m_returnCodes.size());
}

QList<ScriptedAlertResponder::RecordedAlert> ScriptedAlertResponder::recordedAlerts() const
{
    const std::lock_guard lock(m_mutex);
    return m_recordedAlerts;
}

int ScriptedAlertResponder::answer(const Alert &alert)
{
    // NSAlertFirstButtonReturn stays as the answer unless the script supplies one.
    RecordedAlert record{alert.messageText(), alert.informativeText(), alert.buttonTitles(), alert.alertStyle(),
                         NSAlertFirstButtonReturn};
    bool isScripted = false;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_returnCodes.empty()) {
            record.returnCode = m_returnCodes.front();
            m_returnCodes.pop_front();
            isScripted = true;
        }
        m_recordedAlerts.append(record);
    }
    // The shortfall is logged after the lock is released.
    if (!isScripted) {
        consoleLog(QStringLiteral("No scripted answer left for the alert \"%1\"; answering with its first button")
                       .arg(alert.messageText()));
    }
    return record.returnCode;
}

} // namespace platform
