// The Outlook copy of a Google record that a stopped run wrote while the copy's id never reached the
// map, edited by the user in Outlook before the next sync.
#include "google/HMGoogleSync.h"

#include "foundation/Lumberjack/DDLog.h"
#include "google/GoogleWrittenEntries.h"
#include "google/HMGoogleSyncDriver.h"
#include "sync/HMData.h"

using googleimports::datConduit;

namespace {

QString uidOf(const QVariantMap &record)
{
    return record.value(QStringLiteral("UID")).toString();
}

} // namespace

// The records noted before their writes go into Outlook one by one, each write's pair kept before the
// next write begins: of the records noted, the only one whose copy Outlook may hold unpaired is the
// first one after the last paired one that Outlook was not noted to have refused, the write a stopped
// run was waiting on. Nothing when there is none.
std::optional<QVariantMap> HMGoogleSync::importCutShort(HMData &data, int conduit)
{
    const QList<googleimports::Noted> noted = googleimports::loadInOrder(datConduit(conduit));
    qsizetype afterLastPaired = 0;
    for (qsizetype index = 0; index < noted.size(); ++index) {
        if (data.isPairedWithOutlook(uidOf(noted.at(index).record)))
            afterLastPaired = index + 1;
    }
    // Records Outlook did not take come before the one whose write was under way.
    for (qsizetype index = afterLastPaired; index < noted.size(); ++index) {
        if (!noted.at(index).isUnwritten)
            return noted.at(index).record;
    }
    return std::nullopt;
}

// Once a run, before the first page is applied: when the write an earlier run was waiting on left an
// Outlook item that the user has edited since, no item holds the record whole, so the apply's duplicate
// search would write it a second time and the edited item would go to Google as a record of its own.
// The one unpaired item that holds what was written but for one field is that copy: it is paired with
// the record, and the user's edit goes to Google with this run's Outlook listing. Google's record,
// listed again as it was written, is not applied over the edit. Answers the records left to apply.
QList<QVariantMap> HMGoogleSync::pairEditedImport(HMData &data, int conduit, const QList<QVariantMap> &records)
{
    if (std::exchange(m_hasLookedForEditedImport[conduit - 1], true))
        return records;
    const std::optional<QVariantMap> written = importCutShort(data, conduit);
    if (!written)
        return records;
    const QStringList edited = data.outlookItemsEditedFrom(*written);
    const QString uid = uidOf(*written);
    // Two items alike would each be a guess; both then stay as they are.
    if (edited.size() != 1 || !data.keepFoundOutlookPair(uid, edited.first()))
        return records;
    DDLogInfo(
        QStringLiteral("Record %1 was written to Outlook as %2 when an earlier sync stopped, and edited there since")
            .arg(uid, edited.first()));
    QList<QVariantMap> toApply;
    for (const QVariantMap &record : records) {
        if (uidOf(record) != uid || record != *written)
            toApply << record;
    }
    if (toApply.size() != records.size())
        m_syncDriver->stopExcludingId(uid);
    return toApply;
}
