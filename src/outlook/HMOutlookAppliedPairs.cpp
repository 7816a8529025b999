/*
 * Keeps a device-id-to-Outlook-id map and a reverse index from Outlook id to device ids in step.
 * Both insert and remove update the two together, so deviceIdForOutlookId answers from the index
 * without scanning every pair.
 */
#include "outlook/HMOutlookAppliedPairs.h"

void HMOutlookAppliedPairs::insert(const QString &deviceId, const QString &outlookId)
{
    const auto old = m_pairs.constFind(deviceId);
    if (old != m_pairs.constEnd()) {
        if (old.value() == outlookId)
            return;
        // A device id re-paired to another Outlook id must leave its old Outlook id's list, or the
        // reverse lookup would still return it there.
        m_deviceIdsByOutlookId.remove(old.value(), deviceId);
    }
    m_pairs.insert(deviceId, outlookId);
    m_deviceIdsByOutlookId.insert(outlookId, deviceId);
}

void HMOutlookAppliedPairs::remove(const QString &deviceId)
{
    const auto old = m_pairs.constFind(deviceId);
    if (old == m_pairs.constEnd())
        return;
    m_deviceIdsByOutlookId.remove(old.value(), deviceId);
    m_pairs.remove(deviceId);
}

// The keys starting with a text follow each other in key order, from the first key not before it.
QString HMOutlookAppliedPairs::firstDeviceIdStartingWith(const QString &prefix) const
{
    const auto first = m_pairs.lowerBound(prefix);
    return first != m_pairs.constEnd() && first.key().startsWith(prefix) ? first.key() : QString();
}

QString HMOutlookAppliedPairs::deviceIdForOutlookId(const QString &outlookId) const
{
    return m_deviceIdsByOutlookId.first(outlookId).value_or(QString());
}
