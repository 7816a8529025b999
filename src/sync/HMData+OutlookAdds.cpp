// The records an Outlook sync sends to the device as new, matched with the device's copies after a
// run that ended before their pairs were kept (see HMOutlookSentAdds). The identity of what was sent
// is the one the store roads match their unconfirmed adds by (sentIdentityOfRecord).

#include "sync/HMData.h"

#include "foundation/Lumberjack/DDLog.h"
#include "sync/HMOutlookSentAdds.h"
#include "sync/HMSyncRecord.h"

#include <algorithm>
#include <utility>

// Lists each new record about to be sent whose Outlook id is known, under its temporary id
// (hmxUid) and the identity it is sent with. Without a path nothing is written and the call still
// succeeds; otherwise the result is the write's.
bool HMData::keepOutlookAddsAboutToBeSent(const QList<HMSyncRecord> &records, quint64 conduit)
{
    const QString path = outlookSentAddsPath();
    if (path.isEmpty())
        return true;
    QList<HMOutlookSentAdds::Entry> entries;
    for (const HMSyncRecord &record : records) {
        // Only new records look up their Outlook id; the rest get an empty one and are left out by
        // the next check.
        const QString outlookId = record.isNew() ? uniqueIdsDictionary().value(record.hmxUid()).toString() : QString();
        if (!outlookId.isEmpty() && !record.hmxUid().isEmpty())
            entries.append({record.hmxUid(), outlookId, sentIdentityOfRecord(record, conduit)});
    }
    return HMOutlookSentAdds(path).write(entries);
}

// Rebuilds the unsettled adds and both identity indexes from the kept list, and tells whether any
// add is left unsettled. An empty path reads as an empty list, so nothing is unsettled.
bool HMData::loadUnsettledOutlookAdds()
{
    m_unsettledOutlookAdds.clear();
    m_unsettledOutlookAddsByIdentity.clear();
    m_unsettledOutlookAddsByLooseIdentity.clear();
    const QString path = outlookSentAddsPath();
    const std::optional<QList<HMOutlookSentAdds::Entry>> kept =
        path.isEmpty() ? QList<HMOutlookSentAdds::Entry>() : HMOutlookSentAdds(path).read();
    // A list that cannot be read is taken as one that holds something: the device is read whole.
    if (!kept)
        return true;
    if (kept->isEmpty())
        return false;
    const QHash<QString, QString> paired = outlookPairs();
    // The pairs map Outlook ids to device ids: keys are checked below, and the values seed the
    // cache that isPairedWithOutlook reads.
    m_outlookPairedDeviceIds.emplace(paired.cbegin(), paired.cend());
    for (const HMOutlookSentAdds::Entry &entry : *kept) {
        // Only the first entry for a temporary id is kept.
        if (paired.contains(entry.outlookId) || m_unsettledOutlookAdds.contains(entry.temporaryId))
            continue;
        m_unsettledOutlookAdds.insert(entry.temporaryId, {entry.outlookId, entry.identity});
        // An add kept without an identity stays unsettled, but no index holds it, so no device
        // record can be matched with it.
        if (entry.identity.isEmpty())
            continue;
        m_unsettledOutlookAddsByIdentity.insert(entry.identity, entry.temporaryId);
        for (const QString &loose : looseIdentities(entry.identity))
            m_unsettledOutlookAddsByLooseIdentity.insert(loose, entry.temporaryId);
    }
    // Example: five entries kept, two already paired, gives three unsettled; the log counts two,
    // and the list is rewritten with the three.
    if (m_unsettledOutlookAdds.size() != kept->size()) {
        DDLogInfo(QStringLiteral("%1 records sent as new were paired after all").arg(kept->size() - m_unsettledOutlookAdds.size()));
        keepUnsettledOutlookAdds();
    }
    return !m_unsettledOutlookAdds.isEmpty();
}

// Drops every unsettled add not among this run's sent temporary ids, from all three tables so they
// stay in step. The file is rewritten only by keepUnsettledOutlookAdds.
bool HMData::forgetOutlookAddsNeverSent(const QSet<QString> &sentTemporaryIds)
{
    for (auto it = m_unsettledOutlookAdds.begin(); it != m_unsettledOutlookAdds.end();) {
        if (sentTemporaryIds.contains(it.key())) {
            ++it;
            continue;
        }
        const QString &identity = it.value().second;
        // Removing the key and value pair leaves other adds sent with the same identity in place.
        m_unsettledOutlookAddsByIdentity.remove(identity, it.key());
        for (const QString &loose : looseIdentities(identity))
            m_unsettledOutlookAddsByLooseIdentity.remove(loose, it.key());
        it = m_unsettledOutlookAdds.erase(it);
    }
    return !m_unsettledOutlookAdds.isEmpty();
}

bool HMData::keepUnsettledOutlookAdds()
{
    QList<HMOutlookSentAdds::Entry> entries;
    for (auto it = m_unsettledOutlookAdds.constBegin(); it != m_unsettledOutlookAdds.constEnd(); ++it)
        entries.append({it.key(), it.value().first, it.value().second});
    return HMOutlookSentAdds(outlookSentAddsPath()).write(entries);
}

// Exact-identity match. The pair is only staged in m_adoptedOutlookPairs and reaches the map in
// commitAdoptedOutlookPairs.
bool HMData::adoptUnconfirmedOutlookAdd(const QVariantMap &deviceRecord, quint64 conduit)
{
    const QString deviceId = deviceRecord.value(QStringLiteral("UID")).toString();
    if (m_unsettledOutlookAddsByIdentity.isEmpty() || deviceId.isEmpty())
        return false;
    const QString identity = sentIdentityOfRecord(deviceRecord, conduit);
    const auto found = m_unsettledOutlookAddsByIdentity.constFind(identity);
    // A device record the map pairs already is that Outlook record's, whatever it resembles.
    if (identity.isEmpty() || found == m_unsettledOutlookAddsByIdentity.constEnd() || isPairedWithOutlook(deviceId))
        return false;
    const QString temporaryId = found.value();
    // With two adds sent under one identity, the multi-hash holds both; removing only this pair
    // lets the next device record of that identity find the other. The loose index is left as it
    // is.
    m_unsettledOutlookAddsByIdentity.remove(identity, temporaryId);
    const QString outlookId = m_unsettledOutlookAdds.take(temporaryId).first;
    DDLogInfo(QStringLiteral("The device holds Outlook record '%1', sent as '%2', under its own id '%3'")
                  .arg(outlookId, temporaryId, deviceId));
    m_adoptedOutlookPairs.insert(deviceId, outlookId);
    return true;
}

// Only when the device is read again: an unpaired device record whose loose identities meet an
// unsettled add is kept aside, and true means it was.
bool HMData::defersLooseOutlookMatch(const QVariantMap &deviceRecord, qint32 action, quint64 conduit)
{
    const QString deviceId = deviceRecord.value(QStringLiteral("UID")).toString();
    if (!m_isDeviceReread || m_unsettledOutlookAdds.isEmpty() || deviceId.isEmpty() || isPairedWithOutlook(deviceId))
        return false;
    return defersOnLooseIdentity(deviceRecord, action, conduit, m_unsettledOutlookAddsByLooseIdentity,
                                 QStringLiteral("a record sent as new that"));
}

// Takes the kept-aside records, leaving none behind, and settles them against the unsettled adds.
// Matched records get changeAction, and every record is returned, matched or not.
QList<HMData::DeferredDeviceRecord> HMData::settleDeferredOutlookRecords(quint64 conduit, qint32 changeAction)
{
    QList<DeferredDeviceRecord> deferred = std::exchange(m_deferredDeviceRecords, {});
    const auto unsettledOfForm = [this](const QString &form) {
        QSet<QString> unsettled;
        for (auto it = m_unsettledOutlookAddsByLooseIdentity.constFind(form);
             it != m_unsettledOutlookAddsByLooseIdentity.constEnd() && it.key() == form; ++it) {
            // A record adopted whole in the listing is settled already.
            if (m_unsettledOutlookAdds.contains(it.value()))
                unsettled.insert(it.value());
        }
        return unsettled;
    };
    const auto sentIdentityOf = [this](const QString &temporaryId) {
        // A temporary id no longer unsettled gives an empty identity, which is never taken as
        // alike.
        return m_unsettledOutlookAdds.value(temporaryId).second;
    };
    settleOneToOneLooseMatches(deferred, conduit, changeAction, unsettledOfForm, sentIdentityOf,
                               [this](const QString &temporaryId, const QString &deviceId) {
                                   // The loose index keeps this id; unsettledOfForm skips it from
                                   // now on because it is gone from m_unsettledOutlookAdds.
                                   const auto [outlookId, identity] = m_unsettledOutlookAdds.take(temporaryId);
                                   m_unsettledOutlookAddsByIdentity.remove(identity, temporaryId);
                                   DDLogInfo(QStringLiteral("The device holds Outlook record '%1', sent as '%2', edited "
                                                            "under its own id '%3'")
                                                 .arg(outlookId, temporaryId, deviceId));
                                   m_adoptedOutlookPairs.insert(deviceId, outlookId);
                               });
    return deferred;
}

// False only when the map cannot be written, and then the staged pairs are kept. A failed rewrite
// of the list is only logged, because the next load drops entries whose Outlook id is paired.
bool HMData::commitAdoptedOutlookPairs()
{
    if (m_adoptedOutlookPairs.isEmpty())
        return true;
    // The map first: a run ending before the list is rewritten finds these pairs in the map and
    // forgets their records at its next start.
    if (!keepOutlookPairs(m_adoptedOutlookPairs))
        return false;
    // Adds only to a cache already built; a cache built later reads the map, which now holds these
    // pairs.
    for (auto it = m_adoptedOutlookPairs.constBegin(); m_outlookPairedDeviceIds && it != m_adoptedOutlookPairs.constEnd();
         ++it)
        m_outlookPairedDeviceIds->insert(it.key());
    m_adoptedOutlookPairs.clear();
    if (!keepUnsettledOutlookAdds())
        DDLogError(QStringLiteral("The records sent as new that the device holds could not be struck from their list"));
    return true;
}

// Pairs adopted but not yet committed count too, so one device record is never adopted twice in a
// run.
bool HMData::isPairedWithOutlook(const QString &deviceId)
{
    if (!m_outlookPairedDeviceIds) {
        const QHash<QString, QString> paired = outlookPairs();
        m_outlookPairedDeviceIds.emplace(paired.cbegin(), paired.cend());
    }
    return m_outlookPairedDeviceIds->contains(deviceId) || m_adoptedOutlookPairs.contains(deviceId);
}

// Without a path, keeping writes nothing and loading finds nothing unsettled.
QString HMData::outlookSentAddsPath()
{
    return {};
}

QHash<QString, QString> HMData::outlookPairs()
{
    return {};
}

// Failure here makes commitAdoptedOutlookPairs and keepFoundOutlookPair return false and leave
// their state unchanged.
bool HMData::keepOutlookPairs(const QVariantMap &)
{
    return false;
}

// Writes the one pair, then adds it to the paired-id cache only if that cache is built.
bool HMData::keepFoundOutlookPair(const QString &deviceId, const QString &outlookId)
{
    if (!keepOutlookPairs({{deviceId, outlookId}}))
        return false;
    if (m_outlookPairedDeviceIds)
        m_outlookPairedDeviceIds->insert(deviceId);
    return true;
}

QStringList HMData::outlookItemsEditedFrom(const QVariantMap &)
{
    return {};
}

bool HMData::forgetOutlookPairs(const QStringList &)
{
    return false;
}
