// Applying the records Google listed to Outlook: the three list callbacks of the run.
#include "google/HMGoogleSync.h"

#include "datasources/calendar/HMCalendarData.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "google/GoogleEventList.h"
#include "google/GoogleWrittenEntries.h"
#include "google/HMGoogleSyncDriver.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "sync/HMData.h"
#include "sync/HMProfile.h"

using googleimports::datConduit;

namespace {

// Outlook command action 1, sync method 1, conflict setting 0 (last modified wins), no time difference.
constexpr qint32 kApplyAction = 1;
constexpr quint64 kApplySyncMethod = 1;
constexpr quint64 kLastModifiedWins = 0;
// A result below this means Outlook took nothing of the record.
constexpr qint64 kFirstWrittenResult = 0;

bool isMarkedDeleted(const QVariantMap &record)
{
    const QVariant deleted = record.value(QStringLiteral("DELETED"));
    return deleted.typeId() == QMetaType::Bool ? deleted.toBool() : deleted.toLongLong() == 1;
}

bool isRecurringException(const QVariantMap &record)
{
    return record.value(QStringLiteral("isRecurringException")).toBool();
}

// The occurrence handling of the Outlook calendar data source.
class CalendarDataExceptions final : public HMGoogleCalendarExceptions
{
public:
    explicit CalendarDataExceptions(HMCalendarData &data) : m_data(data) {}
    bool handleGoogleDeletedExceptionRecords(const QList<QVariantMap> &records) override
    {
        QVariantList list;
        for (const QVariantMap &record : records)
            list << record;
        m_data.handleGoogleDeletedExceptionRecords(list);
        return m_data.saveFailure().isEmpty();
    }
    QString handleGoogleUpdateException(const QVariantMap &record) override
    {
        return m_data.handleGoogleUpdateException(record);
    }
    // The apply's pairs: the map with the pairs a killed run kept aside merged into it before the
    // first look-up, so an occurrence that run imported is not taken for a new one.
    QString outlookIdForUid(const QString &uid) override { return m_data.outlookIdForDeviceId(uid); }
    QString keyOfGoogleEvent(const QString &googleEventId) override
    {
        return m_data.deviceIdForGoogleEventId(googleEventId);
    }
    // Kept aside beside the map and joined to it with the stage's one write, as every applied pair.
    bool keepOccurrencePair(const QString &outlookId, const QString &uid) override
    {
        m_data.keepOutlookEventPair(outlookId, uid);
        return m_data.saveFailure().isEmpty();
    }

private:
    HMCalendarData &m_data;
};

// Outlook's refusal of a script reaches the conduit's write-error flag, not the apply's result: by conduit
// (1 contacts, 2 events, 3 tasks), set to the value and answering what it was.
bool exchangeOutlookWriteError(int conduit, bool value)
{
    const bool was = conduit == 1   ? GlobalVariables::getHasOutlookContactsWriteError()
                     : conduit == 2 ? GlobalVariables::getHasOutlookCalendarWriteError()
                                    : GlobalVariables::getHasOutlookTasksWriteError();
    if (conduit == 1)
        GlobalVariables::setHasOutlookContactsWriteError(value);
    else if (conduit == 2)
        GlobalVariables::setHasOutlookCalendarWriteError(value);
    else
        GlobalVariables::setHasOutlookTasksWriteError(value);
    return was;
}

// Google's "updated" of a record read, as its listing compares it: contacts keep Google's text, events
// and tasks its date. Empty when the record has none.
QString updatedOfRecord(const QVariantMap &record, int conduit)
{
    if (conduit == 1)
        return record.value(QStringLiteral("LASTMODIFIED")).toString();
    const QDateTime date = record.value(QStringLiteral("NSDATELASTMODIFIEDGOOGLE")).toDateTime();
    return date.isValid() ? googleeventlist::updatedText(date) : QString();
}

} // namespace

QString HMGoogleCalendarExceptions::outlookIdForUid(const QString &uid)
{
    return HMOutlookDatFileHelper().getOutlookEventIdForDeviceEventId(uid);
}

QString HMGoogleCalendarExceptions::keyOfGoogleEvent(const QString &googleEventId)
{
    return HMOutlookDatFileHelper().getFullGoogleEventIdForGoogleEventIdBeginningWith(googleEventId);
}

bool HMGoogleCalendarExceptions::keepOccurrencePair(const QString &outlookId, const QString &uid)
{
    return HMOutlookDatFileHelper().writeOutlookEventIdForDeviceEventId(outlookId, uid);
}

std::shared_ptr<HMData> HMGoogleSync::dataSource(int conduit)
{
    std::shared_ptr<HMData> &slot = conduit == 1 ? m_contactData : conduit == 2 ? m_calendarData : m_taskData;
    if (!slot && m_dataSourceFactory)
        slot = m_dataSourceFactory(conduit);
    return slot;
}

// Every record not marked deleted goes to Outlook; false when one of them was refused, so that the list
// date stays and the next run reads it again. Each record is noted as read (see
// GoogleWrittenEntries::readOfConduit), which the next listing heeds only for a paired record: a new
// record before its write, since its pair comes with the write (a run killed after the pair and before
// a later note would apply it again over an Outlook edit); a paired one only once Outlook took it (a
// note made before a write a kill then stopped would pass over Google's change).
bool HMGoogleSync::applyRecords(HMData &data, int conduit, const QList<QVariantMap> &records)
{
    exchangeOutlookWriteError(conduit, false);
    GoogleWrittenEntries read = GoogleWrittenEntries::readOfConduit(datConduit(conduit));
    const auto noteRead = [&read, conduit](const QVariantMap &record) {
        const QString uid = record.value(QStringLiteral("UID")).toString();
        const QString updated = updatedOfRecord(record, conduit);
        // Not noted, the record only counts as a change again if it is listed again.
        if (!uid.isEmpty() && !updated.isEmpty() && !read.append(uid, updated))
            DDLogError(QStringLiteral("A record read from Google could not be noted as read"));
    };
    keepImportsAboutToBeWritten(data, conduit, records);
    bool allApplied = true;
    QStringList newIds;
    for (const QVariantMap &record : records) {
        if (isMarkedDeleted(record))
            continue;
        const bool isNew = !data.isPairedWithOutlook(record.value(QStringLiteral("UID")).toString());
        if (isNew) {
            noteRead(record);
            newIds << record.value(QStringLiteral("UID")).toString();
        }
        if (data.outlookCommandAction(kApplyAction, kApplySyncMethod, kLastModifiedWins, record, 0) <
            kFirstWrittenResult) {
            DDLogError(QStringLiteral("Outlook refused a record read from Google"));
            allApplied = false;
        } else if (!isNew) {
            noteRead(record);
        }
    }
    if (exchangeOutlookWriteError(conduit, false)) {
        DDLogError(QStringLiteral("Outlook refused a record read from Google; it is read again at the next sync"));
        allApplied = false;
    }
    keepUnwrittenImports(data, conduit, newIds);
    return allApplied;
}

// The new records of a page that Outlook holds no pair of once the page is written were not taken: no
// later run takes an Outlook item for their copy (see pairEditedImport).
void HMGoogleSync::keepUnwrittenImports(HMData &data, int conduit, const QStringList &newIds)
{
    if (newIds.isEmpty())
        return;
    const QHash<QString, QString> pairs = data.outlookPairs();
    const QSet<QString> paired(pairs.cbegin(), pairs.cend());
    QStringList unwritten;
    for (const QString &id : newIds) {
        if (!paired.contains(id))
            unwritten << id;
    }
    if (!googleimports::keepUnwritten(datConduit(conduit), unwritten))
        DDLogError(QStringLiteral("The records Outlook did not take could not be noted"));
}

// The records about to go into Outlook as new, noted whole before the first of them is written (see
// googleimports).
void HMGoogleSync::keepImportsAboutToBeWritten(HMData &data, int conduit, const QList<QVariantMap> &records)
{
    QList<QVariantMap> imports;
    for (const QVariantMap &record : records) {
        if (!isMarkedDeleted(record) && !data.isPairedWithOutlook(record.value(QStringLiteral("UID")).toString()))
            imports << record;
    }
    if (!googleimports::keep(datConduit(conduit), imports))
        DDLogError(QStringLiteral("The records about to be written to Outlook could not be noted"));
}

// A record an earlier run noted as about to go into Outlook as new, that the map still does not pair, and
// that Google lists again changed or deleted: the earlier run may have been killed after Outlook took it
// and before its pair was kept. Applied first as it was noted, it meets that Outlook record in the
// duplicate search, which pairs the two; Google's change or deletion then reaches that record instead
// of standing beside it or leaving it behind. A record listed again as it was noted is left to the
// apply's own duplicate search.
void HMGoogleSync::applyEarlierImports(HMData &data, int conduit, const QList<QVariantMap> &records,
                                       const QStringList &deletedIds)
{
    for (const QVariantMap &record : records)
        m_idsListed[conduit - 1].insert(record.value(QStringLiteral("UID")).toString());
    m_idsListed[conduit - 1].unite(QSet<QString>(deletedIds.cbegin(), deletedIds.cend()));
    const QHash<QString, QVariantMap> noted = googleimports::load(datConduit(conduit));
    if (noted.isEmpty())
        return;
    QList<QVariantMap> earlier;
    QSet<QString> taken; // a task may be listed deleted both as a record and by its id
    const auto takeNoted = [&](const QString &uid, const QVariantMap *listed) {
        const auto found = noted.constFind(uid);
        if (found == noted.constEnd() || (listed != nullptr && *found == *listed) || taken.contains(uid) ||
            data.isPairedWithOutlook(uid))
            return;
        taken.insert(uid);
        earlier << found.value();
    };
    for (const QVariantMap &record : records)
        takeNoted(record.value(QStringLiteral("UID")).toString(), isMarkedDeleted(record) ? nullptr : &record);
    for (const QString &id : deletedIds)
        takeNoted(id, nullptr);
    for (const QVariantMap &record : earlier) {
        DDLogInfo(QStringLiteral("Record %1 was being written to Outlook when an earlier sync stopped")
                      .arg(record.value(QStringLiteral("UID")).toString()));
        if (data.outlookCommandAction(kApplyAction, kApplySyncMethod, kLastModifiedWins, record, 0) <
            kFirstWrittenResult)
            DDLogError(QStringLiteral("Outlook refused a record an earlier sync was writing"));
    }
    if (!earlier.isEmpty())
        keepAppliedPairs(data);
}

// At the end of a listing without a lower bound that Outlook took whole, a record still noted that the
// listing did not name at all is gone from Google: such a listing leaves deleted records out. The Outlook
// record an earlier run wrote for it goes, as a deletion listed by Google would take it: paired or not
// (a run stopped before any listing kept a date pairs records that Google may delete before the next
// one). An unpaired one is first applied as noted, which pairs it with what that run wrote. A listing
// since a date lists deletions, and leaves out records unchanged since: there a record not read is no
// deletion.
void HMGoogleSync::removeUnlistedImports(HMData &data, int conduit)
{
    QSet<QString> named = std::exchange(m_idsListed[conduit - 1], {});
    if (!m_allowDeletesFromGoogle || !listsWithoutLowerBound(conduit))
        return;
    // A record the listing named without a readable id may be any of them.
    const std::optional<QSet<QString>> listed = m_syncDriver->idsListed(conduit);
    if (!listed)
        return;
    named.unite(*listed);
    QStringList gone;
    QStringList goneUnpaired;
    const QHash<QString, QVariantMap> noted = googleimports::load(datConduit(conduit));
    for (auto it = noted.begin(); it != noted.end(); ++it) {
        if (named.contains(it.key()))
            continue;
        gone << it.key();
        if (!data.isPairedWithOutlook(it.key()))
            goneUnpaired << it.key();
    }
    if (gone.isEmpty())
        return;
    applyEarlierImports(data, conduit, {}, goneUnpaired);
    m_idsListed[conduit - 1].clear();
    data.deleteOutlookUidRecords(gone);
    keepAppliedPairs(data);
}

// The listing of the conduit that is ending read every record: no listing stored a date before it, or
// the profile reads the other side whole.
bool HMGoogleSync::listsWithoutLowerBound(int conduit)
{
    const std::shared_ptr<HMProfile> current = profile();
    return (current && current->rereadDeviceOnNextSync()) || !googlelistdate::storedByListing(datConduit(conduit)).isValid();
}

// The pairs of the records applied go into the conduit's map; false when the disk did not take them.
bool HMGoogleSync::keepAppliedPairs(HMData &data)
{
    if (const platform::Status saved = data.syncAppliedChangesToDisk(); !saved) {
        DDLogError(saved.error().message());
        return false;
    }
    return true;
}

// The page's pairs join the conduit's map before the next page or the Outlook listing reads it. False
// when the sync ended because the data source could not save.
bool HMGoogleSync::afterApplies(HMData &data, const QDateTime &listDate, int conduit, bool allApplied)
{
    allApplied = keepAppliedPairs(data) && allApplied;
    if (!data.saveFailure().isEmpty()) {
        endSyncWithError(data.saveFailure());
        return false;
    }
    if (allApplied) {
        if (listDate.isValid())
            removeUnlistedImports(data, conduit);
        keepListDate(listDate, conduit);
        return true;
    }
    // A record Outlook refused is listed again and must then count as a change, not as one read.
    if (!GoogleWrittenEntries::readOfConduit(datConduit(conduit)).clear())
        DDLogError(QStringLiteral("The records read from Google could not be forgotten"));
    // The run goes on, and says at its end that it is not finished.
    const std::lock_guard lock(m_mutex);
    if (m_lastErrorMessageString.isEmpty())
        m_lastErrorMessageString = QStringLiteral(
            "Outlook did not take every change read from Google; the rest was synced, and these are read again at "
            "the next sync.");
    return true;
}

// The list date moves only once what it covers is in Outlook; a refused record keeps the old one, so
// the next run reads the page again.
void HMGoogleSync::keepListDate(const QDateTime &listDate, int conduit)
{
    if (!listDate.isValid())
        return;
    HMOutlookDatFileHelper helper;
    if (!helper.writeLastListCommand(datConduit(conduit), listDate))
        DDLogError(QStringLiteral("The Google list date could not be written"));
    else if (!googlelistdate::write(listDate, datConduit(conduit)))
        DDLogError(QStringLiteral("The Google list date could not be kept to the millisecond"));
    // The listing read past every record noted; each one Outlook took is paired now.
    if (!googleimports::file(datConduit(conduit)).clear())
        DDLogError(QStringLiteral("The records written to Outlook could not be forgotten"));
}

// A page of contacts or tasks goes to Outlook: its changes, then its deletions. False when the sync
// ended because the conduit's data source could not be reached or could not save.
bool HMGoogleSync::applyListedPage(int conduit, const QString &unreachable, const QList<QVariantMap> &listed,
                                   const QStringList &deletions, const QDateTime &listDate)
{
    const std::shared_ptr<HMData> data = dataSource(conduit);
    if (!data) {
        endSyncWithError(unreachable);
        return false;
    }
    const QList<QVariantMap> records = pairEditedImport(*data, conduit, listed);
    applyEarlierImports(*data, conduit, records, deletions);
    const bool allApplied = applyRecords(*data, conduit, records);
    if (!deletions.isEmpty())
        data->deleteOutlookUidRecords(deletions);
    return afterApplies(*data, listDate, conduit, allApplied);
}

void HMGoogleSync::syncDriverContactListCommandReturnedWithDictionaries(const QList<QVariantMap> &records,
                                                                        const QStringList &deletions,
                                                                        bool remainOnConduit,
                                                                        const QDateTime &listDate)
{
    if (!applyListedPage(1, QStringLiteral("Outlook's contacts cannot be reached."), records, deletions, listDate))
        return;
    if (remainOnConduit) {
        m_syncDriver->listGoogleContacts();
        return;
    }
    setNextStage();
    process();
}

// Google's event records sorted for Outlook: changes, deleted events and occurrences, and the
// occurrences whose series Outlook keeps (they go through the calendar's exception handling).
struct HMGoogleSync::EventSort
{
    QList<QVariantMap> changes;
    QList<QVariantMap> deletedOccurrences;
    QList<QVariantMap> changedOccurrences;
    QStringList deletedIds;
};

HMGoogleSync::EventSort HMGoogleSync::sortEventRecords(const QList<QVariantMap> &records,
                                                       HMGoogleCalendarExceptions *exceptions)
{
    EventSort sorted;
    for (const QVariantMap &record : records) {
        if (!isMarkedDeleted(record)) {
            sorted.changes << record;
        } else if (m_allowDeletesFromGoogle && record.contains(QStringLiteral("UID"))) {
            if (isRecurringException(record))
                sorted.deletedOccurrences << record;
            else
                sorted.deletedIds << record.value(QStringLiteral("UID")).toString();
        }
    }
    // From the last to the first: an occurrence without an Outlook event of its own is handled as an
    // exception of its series, which this run's Outlook listing then leaves out.
    for (qsizetype index = sorted.changes.size() - 1; index >= 0; --index) {
        const QVariantMap &record = sorted.changes.at(index);
        const QString uid = record.value(QStringLiteral("UID")).toString();
        if (!isRecurringException(record) ||
            (!uid.isEmpty() && exceptions != nullptr && !exceptions->outlookIdForUid(uid).isEmpty()))
            continue;
        const QString parent = record.value(QStringLiteral("parentEventId")).toString();
        if (!parent.isEmpty() && exceptions != nullptr) {
            const QString fullKey = exceptions->keyOfGoogleEvent(parent);
            if (!fullKey.isEmpty())
                m_syncDriver->addIdToExclude(fullKey);
        }
        sorted.changedOccurrences.prepend(sorted.changes.takeAt(index));
    }
    return sorted;
}

void HMGoogleSync::syncDriverEventListCommandReturnedWithDictionaries(const QList<QVariantMap> &records,
                                                                      const QDateTime &listDate)
{
    const std::shared_ptr<HMData> data = dataSource(2);
    if (!data) {
        endSyncWithError(QStringLiteral("Outlook's calendar cannot be reached."));
        return;
    }
    std::optional<CalendarDataExceptions> calendarExceptions;
    if (auto *const calendar = dynamic_cast<HMCalendarData *>(data.get()))
        calendarExceptions.emplace(*calendar);
    HMGoogleCalendarExceptions *const exceptions =
        calendarExceptions ? &*calendarExceptions : dynamic_cast<HMGoogleCalendarExceptions *>(data.get());
    const EventSort sorted = sortEventRecords(records, exceptions);
    const QList<QVariantMap> changes = pairEditedImport(*data, 2, sorted.changes);
    applyEarlierImports(*data, 2, changes, sorted.deletedIds);
    bool allApplied = applyRecords(*data, 2, changes);
    if (!sorted.deletedIds.isEmpty())
        data->deleteOutlookUidRecords(sorted.deletedIds);
    // The occurrences find their series' Outlook events through the map.
    allApplied = keepAppliedPairs(*data) && allApplied;
    if (!sorted.deletedOccurrences.isEmpty())
        allApplied = exceptions != nullptr && exceptions->handleGoogleDeletedExceptionRecords(sorted.deletedOccurrences) &&
                     allApplied;
    for (const QVariantMap &record : sorted.changedOccurrences) {
        const QString outlookId = exceptions != nullptr ? exceptions->handleGoogleUpdateException(record) : QString();
        const QString uid = record.value(QStringLiteral("UID")).toString();
        if (outlookId.isEmpty() || (!uid.isEmpty() && !exceptions->keepOccurrencePair(outlookId, uid)))
            allApplied = false;
    }
    if (!afterApplies(*data, listDate, 2, allApplied))
        return;
    setNextStage();
    process();
}

void HMGoogleSync::syncDriverTaskListCommandReturnedWithDictionaries(const QList<QVariantMap> &records,
                                                                     const QStringList &deletions,
                                                                     const QDateTime &listDate)
{
    if (!applyListedPage(3, QStringLiteral("Outlook's tasks cannot be reached."), records, deletions, listDate))
        return;
    setNextStage();
    process();
}
