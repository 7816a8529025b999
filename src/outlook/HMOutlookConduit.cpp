/*
 * Holds one Outlook conduit's id-map state for a sync run, building the Outlook reader, the map
 * helper and the id bookkeeping lazily and in that order, since the bookkeeping is built over the
 * other two. The read is bracketed by beginRead and readDone, whose stamp waits in m_readStamp
 * until commitUniqueIds or saveChanges writes the dates. Pairs made while applying go into an
 * in-memory apply map and the confirmed-pairs file, and join the map file through mergePairs,
 * flushAppliedPairs or the commit. Any failure is logged and kept in m_failure, which
 * commitAppliedPairs turns into an error status.
 */
#include "outlook/HMOutlookConduit.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMProfilesController.h"
#include "foundation/HMSyncProgressReporting.h"
#include "foundation/Lumberjack/DDLog.h"
#include "outlook/HMOutlookEditedCopies.h"
#include "outlook/HMOutlookIdBookkeeping.h"
#include "outlook/HMOutlookSQLiteHelper.h"
#include "outlook/HMOutlookTempFile.h"
#include "platform/applescript/NSAppleEventDescriptor.h"
#include "outlook/HMOutlookUnansweredIds.h"
#include "sync/HMData.h"
#include "sync/HMProfile.h"

#include <QFile>

HMOutlookConduit::HMOutlookConduit(Conduit conduit, QString noun, QString mapName, std::function<void(Step)> reachStep,
                                   MapReads mapReads)
    : m_conduit(conduit), m_noun(std::move(noun)), m_mapName(std::move(mapName)), m_reachStep(std::move(reachStep)),
      m_mapReads(mapReads)
{
    m_listingTexts.excluding = QStringLiteral("Looking for changed records");
    // The second argument puts a fresh "%1" where "%2" stood, so for the noun "contact" the text
    // becomes "Scanning Outlook contacts for changes %1", ready for the count.
    m_listingTexts.scanning = QStringLiteral("Scanning Outlook %1s for changes %2").arg(m_noun, QStringLiteral("%1"));
    m_listingTexts.scanned = {QStringLiteral("Scanning Outlook %1s for changes ...").arg(m_noun)};
    m_listingTexts.reading = QStringLiteral("Reading modified record %1");
    m_listingTexts.sending = QStringLiteral("Sending %1 changes %2").arg(m_noun, QStringLiteral("%1"));
}

HMOutlookConduit::~HMOutlookConduit() = default;

// Replaces every progress text set by the constructor, so the caller must give them all.
void HMOutlookConduit::setListing(TextForm form, ListingTexts texts)
{
    m_textForm = form;
    m_listingTexts = std::move(texts);
}

// A conduit made without a step callback skips every step silently.
void HMOutlookConduit::reach(Step step) const
{
    if (m_reachStep)
        m_reachStep(step);
}

void HMOutlookConduit::setProfile(std::shared_ptr<HMProfile> profile)
{
    m_profile = std::move(profile);
    if (m_outlook)
        m_outlook->setProfile(m_profile);
}

// Fills the mutable cache on the first call even from a const method; it stays null when no
// profile controller exists, and is retried on the next call.
const std::shared_ptr<HMProfile> &HMOutlookConduit::profile() const
{
    if (!m_profile) {
        if (const auto controller = GlobalVariables::getCurrentProfileController())
            m_profile = controller->selectedProfile();
    }
    return m_profile;
}

// The profile is set on the helper before setSqliteFile, which comes after it.
HMOutlookSQLiteHelper &HMOutlookConduit::outlook()
{
    if (!m_outlook) {
        m_outlook = std::make_shared<HMOutlookSQLiteHelper>();
        m_outlook->setProfile(profile());
        m_outlook->setSqliteFile();
    }
    return *m_outlook;
}

// The map is kept for the run only when asked for and the run is not Google direct; otherwise each
// read goes to the file.
HMOutlookDatFileHelper &HMOutlookConduit::map()
{
    if (!m_map) {
        m_map = std::make_shared<HMOutlookDatFileHelper>();
        if (m_mapReads == MapReads::OncePerRun && !GlobalVariables::getIsGoogleDirect())
            m_map->keepForRun(m_conduit);
    }
    return *m_map;
}

// Building outlook() and map() first gives the bookkeeping both shared helpers.
HMOutlookIdBookkeeping &HMOutlookConduit::ids()
{
    if (!m_ids) {
        outlook();
        map();
        m_ids = std::make_shared<HMOutlookIdBookkeeping>(m_conduit, m_map, m_outlook);
        // Pairs the other side confirmed before a killed run could commit them join the map first.
        if (QFile::exists(m_ids->confirmedPairsPath()) && !mergePairs({}))
            DDLogError(QStringLiteral("The confirmed %1 pairs could not be merged into the %2 map").arg(m_noun, m_mapName));
    }
    return *m_ids;
}

// Clears the previous read's failure so a retried read starts clean.
void HMOutlookConduit::beginRead()
{
    m_failure.clear();
    m_readFailed = false;
    ids();
    // What an earlier Google run sent and Google did not take goes again whatever its date.
    outlook().setIdsListedAlways(GlobalVariables::getIsGoogleDirect() ? outlookunanswered::read(m_conduit) : QSet<QString>());
    // Outlook's dates are whole seconds: the read begins in a later second than this run's last write.
    hmoutlook::waitPastSecondOf(m_lastWrite);
    // Taken after the wait, so the start lies in a later second than m_lastWrite.
    m_readStarted = QDateTime::currentDateTimeUtc();
}

void HMOutlookConduit::failRead(const QString &reason)
{
    m_readFailed = true;
    fail(reason);
}

// Example: a read begun at second 1000 stores 999; with a stored-date offset of 2 the stamp
// becomes 997, which the map then stores as 999.
void HMOutlookConduit::readDone()
{
    // Whole seconds, less one: an edit made in the second the read began still counts as later. Some
    // maps store their dates later than given: the stamp is taken back by as much.
    const qint64 stored = m_readStarted.toSecsSinceEpoch() - 1;
    m_readStamp = QDateTime::fromSecsSinceEpoch(stored - HMOutlookDatFileHelper::storedDateOffset(m_conduit), Qt::UTC);
    // Makes saveChanges leave the dates to the commit.
    m_hasDatesToCommit = true;
    reach(Step::ReadDone);
}

// Each write, answered or failed, moves m_lastWrite so the next beginRead waits past its second.
void HMOutlookConduit::noteWrite(bool recordWritten)
{
    m_lastWrite = QDateTime::currentDateTimeUtc();
    if (recordWritten)
        reach(Step::RecordWritten);
}

// The latest reason replaces any earlier one.
void HMOutlookConduit::fail(const QString &reason)
{
    DDLogError(reason);
    m_failure = reason;
}

QDateTime HMOutlookConduit::lastModifiedDate()
{
    ids();
    return map().getLastModifiedDate(m_conduit);
}

// The confirmed-pairs file goes first, so a cleared map is not refilled from it by ids() on a
// later run.
void HMOutlookConduit::clearMap()
{
    QFile::remove(ids().confirmedPairsPath());
    if (!map().clearDatFile(m_ids->conduitName()))
        failRead(QStringLiteral("The %1 map could not be cleared.").arg(m_mapName));
}

// Called right after the read: the dates wait for the commit after a read, are written at once
// without one, and never after a failed read.
void HMOutlookConduit::saveChanges()
{
    // ids() comes before the early return so the helpers and any merge of a killed run's pairs
    // happen either way.
    ids();
    if (m_hasDatesToCommit || m_readFailed)
        return;
    if (!m_ids->commitDatesWithoutRead(m_listCommandReturned))
        m_failure = QStringLiteral("The %1 map's dates could not be written.").arg(m_mapName);
}

QStringList HMOutlookConduit::findDeletes(const QStringList &deviceIds)
{
    return ids().findDeletes(deviceIds);
}

void HMOutlookConduit::replaceTempId(HMData &data, const QString &temporaryId, const QString &permanentId)
{
    // Looked up under the temporary id before the base replace runs.
    const QString outlookId = data.uniqueIdsDictionary().value(temporaryId).toString();
    data.HMData::replaceTempId(temporaryId, permanentId);
    // Outside an Outlook sync, or with no permanent id, only the base replace takes place.
    if (!GlobalVariables::getIsOutlookSync() || permanentId.isEmpty())
        return;
    if (!sentContents().carry(temporaryId, permanentId))
        DDLogError(QStringLiteral("What was sent of %1 %2 could not be kept").arg(m_noun, permanentId));
    // A record with no Outlook id has no pair to confirm.
    if (outlookId.isEmpty())
        return;
    // A failed append is logged only; the run goes on and the pair waits for the commit.
    if (!ids().appendConfirmedPair(permanentId, outlookId))
        DDLogError(QStringLiteral("The confirmed pair of %1 %2 could not be kept before the commit").arg(m_noun, outlookId));
    else
        reach(Step::PairConfirmed);
}

QString HMOutlookConduit::sentAddsPath()
{
    ids();
    return map().filePath(m_conduit) + QStringLiteral(".sent");
}

// Created at the first need beside the map file, with the ".contents" suffix on its path.
HMOutlookSentContents &HMOutlookConduit::sentContents()
{
    if (!m_sentContents)
        m_sentContents.emplace(map().filePath(m_conduit) + QStringLiteral(".contents"));
    return *m_sentContents;
}

QHash<QString, QString> HMOutlookConduit::pairs()
{
    return ids().deviceIdsByOutlookId();
}

// The apply map's pairs count only once it exists; before that the map file's pairs are all there
// is.
QSet<QString> HMOutlookConduit::pairedOutlookIds()
{
    const QHash<QString, QString> mapped = ids().deviceIdsByOutlookId();
    QSet<QString> paired(mapped.keyBegin(), mapped.keyEnd());
    if (m_applyMap) {
        for (const QString &outlookId : m_applyMap->pairs())
            paired.insert(outlookId);
    }
    return paired;
}

// A paired item wins; the duplicate search runs only for unpaired records, and a found duplicate
// is kept as a pair at once so no later record takes it.
QString HMOutlookConduit::outlookIdToApply(const QString &deviceId, QLatin1StringView recordWord,
                                           const std::function<QString()> &findDuplicate)
{
    if (QString outlookId = outlookIdForDeviceId(deviceId); !outlookId.isEmpty())
        return outlookId;
    const QString duplicate = findDuplicate();
    if (!duplicate.isEmpty()) {
        DDLogInfo(QStringLiteral("Merging duplicate %1 %2").arg(recordWord, deviceId));
        keepAppliedPair(duplicate, deviceId);
    }
    return duplicate;
}

bool HMOutlookConduit::applyByDeviceId(const QString &deviceId, QLatin1StringView recordWord,
                                       const std::function<QString()> &findDuplicate,
                                       const std::function<void()> &addNew,
                                       const std::function<void(const QString &outlookId)> &update)
{
    // Nothing is added or updated for a record without a device id.
    if (deviceId.isEmpty()) {
        DDLogError(QStringLiteral("ERROR: Unique ID field not found. Aborting AddUpdateContact"));
        return false;
    }
    const QString outlookId = outlookIdToApply(deviceId, recordWord, findDuplicate);
    if (outlookId.isEmpty())
        addNew();
    else
        update(outlookId);
    return true;
}

void HMOutlookConduit::forEachUnpairedItem(const platform::NSAppleEventDescriptor &listing, const ListedItemTaker &take)
{
    const QSet<QString> paired = pairedOutlookIds();
    // AppleEvent lists count from 1, so the loop runs to numberOfItems inclusive.
    for (qint64 i = 1; i <= listing.numberOfItems(); ++i) {
        const platform::NSAppleEventDescriptor item = listing.descriptorAtIndex(i);
        const QString id = item.descriptorForKeyword(platform::Keyword::ID).stringValue();
        // Items without an id are skipped.
        if (!id.isEmpty() && !paired.contains(id))
            take(id, item);
    }
}

QStringList HMOutlookConduit::itemsEditedFrom(const QVariantMap &record, const QString &folderId)
{
    // An empty field list means the record has nothing to compare, so no listing script runs.
    const QStringList written = outlookeditedcopies::fieldsOfRecord(m_conduit, record);
    if (written.isEmpty())
        return {};
    // The conduit's value is taken as the helper's Kind.
    const auto kind = HMOutlookSQLiteHelper::Kind(int(m_conduit));
    const std::optional<platform::NSAppleEventDescriptor> listing =
        HMOutlookSQLiteHelper::runScript(HMOutlookSQLiteHelper::propertiesListingScript(kind, folderId));
    if (!listing)
        return {};
    QStringList edited;
    bool heldWhole = false;
    forEachUnpairedItem(*listing, [&](const QString &id, const platform::NSAppleEventDescriptor &item) {
        const QStringList fields = outlookeditedcopies::fieldsOfListedItem(m_conduit, item);
        // An item matching every written field means the duplicate search will find it, so edited
        // copies are not offered.
        heldWhole = heldWhole || fields == written;
        if (outlookeditedcopies::isEditedCopy(written, fields))
            edited << id;
    });
    return heldWhole ? QStringList() : edited;
}

bool HMOutlookConduit::mergePairs(const QVariantMap &pairs)
{
    // Commits the given pairs only, with no removals and no dates.
    if (!ids().commit(pairs, {}, {}, {}))
        return false;
    reach(Step::PairsMerged);
    return true;
}

// The apply map gets the pairs only if it already exists; one built later reads them from the map
// file.
bool HMOutlookConduit::keepPairs(const QVariantMap &pairs)
{
    if (!mergePairs(pairs))
        return false;
    // Records applied later in this run find these pairs.
    for (auto it = pairs.constBegin(); m_applyMap && it != pairs.constEnd(); ++it)
        m_applyMap->insert(it.key(), it.value().toString());
    return true;
}

// The apply map loses the ids only after the map write succeeds; on failure both stay as they
// were.
bool HMOutlookConduit::forgetPairs(const QStringList &deviceIds)
{
    if (!ids().commit({}, deviceIds, {}, {}))
        return false;
    for (const QString &deviceId : deviceIds) {
        if (m_applyMap)
            m_applyMap->remove(deviceId);
    }
    return true;
}

// YES: the new pairs, the removals of the sent deletions and the read's dates go into the map. NO:
// only the pairs the other side confirmed; the rest waits for the next read. Both lists start afresh.
// A Google run keeps Google's own list date in the map: only the Outlook date is the read's.
void HMOutlookConduit::commitUniqueIds(HMData &data, bool wasSuccessful)
{
    if (!GlobalVariables::getIsOutlookSync())
        return;
    // A null stamp when no read is waiting, so the commit leaves the dates alone.
    const QDateTime readStamp = m_hasDatesToCommit ? m_readStamp : QDateTime();
    QStringList removals;
    for (const QVariant &removal : data.idsToDeleteArray())
        removals.append(removal.toString());
    // A successful Google run commits the pairs, removals and Outlook stamp directly with no
    // Google date; every other case goes through commitSync with the success flag and the list
    // time.
    const bool merged = wasSuccessful && GlobalVariables::getIsGoogleDirect()
                            ? ids().commit(data.uniqueIdsDictionary(), removals, readStamp, QDateTime())
                            : ids().commitSync(wasSuccessful, data.uniqueIdsDictionary(), data.idsToDeleteArray(),
                                               readStamp, m_listCommandReturned);
    if (!merged)
        m_failure = QStringLiteral("The %1 map could not be written.").arg(m_mapName);
    else
        reach(Step::MapCommitted);
    // Dates stay pending after a failed or unsuccessful commit.
    if (wasSuccessful && merged)
        m_hasDatesToCommit = false;
    // Both lists are emptied even when the write failed.
    data.setUniqueIdsDictionary({});
    data.setIdsToDeleteArray({});
}

QStringList HMOutlookConduit::deviceIdsGoneFromOutlook()
{
    const std::optional<QStringList> gone = ids().deviceIdsGoneFromOutlook();
    if (!gone) {
        DDLogError(QStringLiteral("Outlook's %1 ids could not be read; deletions are not looked for in this sync").arg(m_noun));
        return {};
    }
    return *gone;
}

void HMOutlookConduit::deleteOutlookRecords(const QStringList &deviceIds, QVariantMap *dupeCheck,
                                            const QString &progressFormat,
                                            const std::function<void(const QString &outlookId)> &deleted)
{
    const std::shared_ptr<HMSyncProgressReporting> sheet = GlobalVariables::getCurrentSyncProgressController();
    QStringList removals;
    // Example: with three ids where the second fails in Outlook, that id is skipped and stays
    // paired, and the third shows the count 2.
    for (const QString &deviceId : deviceIds) {
        const QString outlookId = outlookIdForDeviceId(deviceId);
        DDLogInfo(QStringLiteral("Deleting Outlook %1 %2").arg(m_noun, outlookId));
        // A pair without its Outlook id has nothing left to delete in Outlook.
        if (!outlookId.isEmpty() && !outlook().removeRecordFromConduit(ids().conduitName(), outlookId))
            continue;
        removals.append(deviceId);
        if (sheet)
            sheet->setUserMessageDirectly(progressFormat.arg(removals.size()));
        dropAppliedPair(deviceId);
        if (dupeCheck && !outlookId.isEmpty())
            dupeCheck->remove(outlookId);
        if (deleted)
            deleted(outlookId);
    }
    // One map write removes every deleted id after the loop.
    if (!removals.isEmpty() && !ids().commit({}, removals, {}, {}))
        DDLogError(QStringLiteral("The deleted %1s could not be removed from the %2 map").arg(m_noun, m_mapName));
}

// Built once: the map file's pairs are read, and only entries whose value is a string are taken.
HMOutlookAppliedPairs &HMOutlookConduit::applyMap()
{
    if (!m_applyMap) {
        ids();
        m_applyMap.emplace();
        // An unreadable map file gives an empty apply map.
        const QVariantMap pairs = map().dictionaryForDatFile(m_conduit).value_or(QVariantMap());
        for (auto it = pairs.constBegin(); it != pairs.constEnd(); ++it) {
            if (it.value().typeId() == QMetaType::QString)
                m_applyMap->insert(it.key(), it.value().toString());
        }
    }
    return *m_applyMap;
}

QString HMOutlookConduit::outlookIdForDeviceId(const QString &deviceId)
{
    return applyMap().value(deviceId);
}

QString HMOutlookConduit::outlookIdForGoogleEventId(const QString &googleEventId)
{
    const QString deviceId = deviceIdForGoogleEventId(googleEventId);
    return deviceId.isEmpty() ? QString() : applyMap().value(deviceId);
}

// Example: the event id "abc" matches the first device id beginning with "abc@".
QString HMOutlookConduit::deviceIdForGoogleEventId(const QString &googleEventId)
{
    return applyMap().firstDeviceIdStartingWith(googleEventId + u'@');
}

// An empty Outlook id returns at once without building the apply map.
QString HMOutlookConduit::deviceIdForOutlookId(const QString &outlookId)
{
    return outlookId.isEmpty() ? QString() : applyMap().deviceIdForOutlookId(outlookId);
}

void HMOutlookConduit::keepAppliedPair(const QString &outlookId, const QString &deviceId)
{
    if (outlookId.isEmpty() || deviceId.isEmpty())
        return;
    // Read before the pair is kept aside: the map file does not hold it yet.
    applyMap().insert(deviceId, outlookId);
    // Marks pairs waiting for flushAppliedPairs.
    m_hasAppliedPairs = true;
    // The confirmed-pairs file is tried first; only when that append fails is the pair written
    // straight into the map, and the run fails only when both fail. The pair stays in the apply
    // map either way.
    if (!ids().appendConfirmedPair(deviceId, outlookId) && !map().writeOutlookId(m_conduit, outlookId, deviceId)) {
        fail(QStringLiteral("The pair of %1 %2 could not be kept in the %3 map.").arg(m_noun, outlookId, m_mapName));
        return;
    }
    reach(Step::AppliedPairKept);
}

void HMOutlookConduit::reportWriteError(const QVariantMap &record) const
{
    // Both tables are indexed by the conduit's value, so their order must follow the Conduit enum.
    static void (*const noteError[])(bool) = {&GlobalVariables::setHasOutlookContactsWriteError,
                                              &GlobalVariables::setHasOutlookCalendarWriteError,
                                              &GlobalVariables::setHasOutlookTasksWriteError,
                                              &GlobalVariables::setHasOutlookMemosWriteError};
    static const char *const letters[] = {"A", "D", "T", "M"};
    noteError[int(m_conduit)](true);
    // Records without a UID only set the flag.
    if (const QString uid = record.value(QStringLiteral("UID")).toString(); !uid.isEmpty())
        HMOutlookDatFileHelper::writeErrorLogWithConduitName(QLatin1String(letters[int(m_conduit)]), uid);
}

void HMOutlookConduit::dropAppliedPair(const QString &deviceId)
{
    if (m_applyMap)
        m_applyMap->remove(deviceId);
}

bool HMOutlookConduit::flushAppliedPairs()
{
    // No pairs kept since the last flush means nothing to write.
    if (!m_hasAppliedPairs)
        return true;
    // Every reader of a map read afresh answers the pairs kept beside it: they join the map with the
    // commit, or once they outgrow it, so that a page's pairs cost what the page changed rather than a
    // rewrite of the whole map.
    if (!map().isKeptForRun(m_conduit) && !map().pendingPairsOutgrowMap(m_conduit))
        return true;
    // On failure m_hasAppliedPairs stays set, so a later flush tries again.
    if (!mergePairs({}))
        return false;
    m_hasAppliedPairs = false;
    return true;
}

// The status carries any earlier failure of the run as well, not only one from the flush.
platform::Status HMOutlookConduit::commitAppliedPairs()
{
    if (!flushAppliedPairs())
        fail(QStringLiteral("The %1 map could not be written.").arg(m_mapName));
    if (m_failure.isEmpty())
        return platform::success();
    return platform::Error(platform::ErrorCode::IoWriteFailed, m_failure);
}
