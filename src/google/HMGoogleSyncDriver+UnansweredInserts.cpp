// Contact and task inserts whose answers never came.
//
// Google gives a new contact or task its id in the answer to the insert. A run that never read that
// answer (the connection cut after Google stored the record, the program killed) has no pair for it.
// So before a batch, the records about to go as new are listed beside the conduit's map (their
// temporary id, Outlook id and what was sent, in "<map>.sent") with the time of sending
// ("<map>.google-sent").
//
// A two-way run finds Google's copy in its listing. Taken for Google's own new record, it would come
// into Outlook as a second record beside a renamed original, or bring back one the user deleted since;
// so the listing pairs each record that matches what was sent with the Outlook record it came from and
// applies it nowhere. The Outlook read that follows then sends that record's state as a change of the
// copy: its deletion, its edit, or what the copy holds already.
//
// A send-only run reads nothing of Google's and would send the record a second time: when the list
// still holds records without a pair, it reads what Google changed since the earliest send and pairs
// the records that match what was sent; it applies nothing to Outlook and moves no list date. The rest
// never reached Google and go again as new. An event insert carries an id of ours: +CalendarWrites
// finds its copy by that id, and tells by what was sent whether Google changed it since.
//
// Contact and task inserts go one at a time (the client sends one request at a time), each noted as
// it goes ("<map>.google-posted"): a run that ended early never sent the rest of its list, and they are
// no candidates for Google's copies.
//
// The task half of the listing is with the task reading (+Tasks).
#include "google/HMGoogleSyncDriver.h"

#include "foundation/Lumberjack/DDLog.h"
#include "google/GoogleContactFeed.h"
#include "google/GoogleEventList.h"
#include "google/GoogleWrittenEntries.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "platform/restkit/RKRequest.h"
#include "platform/restkit/RKRequestDelegate.h"
#include "sync/HMData.h"
#include "sync/HMProfile.h"
#include "sync/HMSyncRecord.h"
#include "sync/HMSyncTypes.h"

#include <QFile>

#include <algorithm>
#include <utility>

namespace {

constexpr auto kContacts = quint64(HMSyncConduit::Contacts);
constexpr auto kContactMap = HMOutlookDatFileHelper::Conduit::Contacts;

quint64 syncConduit(HMOutlookDatFileHelper::Conduit conduit)
{
    return conduit == kContactMap ? kContacts : quint64(HMSyncConduit::Tasks);
}

// Notes an insert of its conduit as it goes on the wire: the request calls it on the framework's thread
// just before its bytes go, after the requests ahead of it ended. Holds nothing that changes, and lives
// as long as the program, so no request outlives it.
class PostedInsertNote final : public platform::RKRequestDelegate
{
public:
    explicit PostedInsertNote(HMOutlookDatFileHelper::Conduit conduit) : m_conduit(conduit) {}

    void requestDidStartLoad(platform::RKRequest &request) override
    {
        const QString temporaryId = request.userData().toString();
        if (googlepostedinserts::keep(m_conduit, temporaryId))
            return;
        // An insert gone without its line would be no candidate for its copy: without a note, every
        // insert of the list is one, as before notes were kept.
        const QString kind = m_conduit == kContactMap ? QStringLiteral("contacts") : QStringLiteral("tasks");
        DDLogError(
            QStringLiteral("An insert of %1 sent to Google (%2) could not be noted as sent").arg(kind, temporaryId));
        if (!googlepostedinserts::file(m_conduit).clear())
            DDLogError(QStringLiteral("The note of %1 sent to Google as new could not be removed").arg(kind));
    }

private:
    const HMOutlookDatFileHelper::Conduit m_conduit;
};

} // namespace

// The request carries its temporary id to the note, which writes its line as the request starts.
void HMGoogleSyncDriver::noteInsertAsItGoes(platform::RKRequest &request, HMOutlookDatFileHelper::Conduit conduit,
                                            const QString &temporaryId)
{
    static PostedInsertNote contacts(kContactMap);
    static PostedInsertNote tasks(HMOutlookDatFileHelper::Conduit::Tasks);
    request.setUserData(temporaryId);
    request.setDelegate(conduit == kContactMap ? &contacts : &tasks);
}

// The send times first: a list of records without them is read against every record Google holds,
// which pairs them too, only slower.
bool HMGoogleSyncDriver::keepInsertsAboutToBeSent(HMData &data, HMOutlookDatFileHelper::Conduit conduit,
                                                  const QList<HMSyncRecord> &records)
{
    QStringList outlookIds;
    for (const HMSyncRecord &record : records) {
        if (record.isNew() && !record.isDelete())
            outlookIds << data.uniqueIdsDictionary().value(record.hmxUid()).toString();
    }
    if (outlookIds.isEmpty())
        return true;
    // The note of inserts sent starts empty before the list it speaks of is written.
    return googlepostedinserts::start(conduit) &&
           googlesenttimes::keep(conduit, outlookIds, QDateTime::currentDateTimeUtc()) &&
           data.keepOutlookAddsAboutToBeSent(records, syncConduit(conduit));
}

bool HMGoogleSyncDriver::forgetSentInserts(HMData &data, HMOutlookDatFileHelper::Conduit conduit)
{
    // The list of records first: send times and notes of inserts sent without it are never read.
    return data.keepOutlookAddsAboutToBeSent({}, syncConduit(conduit)) && googlesenttimes::file(conduit).clear() &&
           googlepostedinserts::file(conduit).clear();
}

// The records sent as new whose pairs were not kept, less those noted as never sent. Answers whether
// some are left.
bool HMGoogleSyncDriver::loadUnansweredInserts(HMData &data, HMOutlookDatFileHelper::Conduit conduit)
{
    if (!data.loadUnsettledOutlookAdds())
        return false;
    const std::optional<QSet<QString>> posted = googlepostedinserts::load(conduit);
    return !posted || data.forgetOutlookAddsNeverSent(*posted);
}

// A run that read Google's records first paired whatever an earlier send-only run left unanswered:
// its lists go. Without send times no send-only run left any (the list of records is then another
// road's, and stays).
bool HMGoogleSyncDriver::forgetInsertsLeftBySendOnlyRun(HMData &data, HMOutlookDatFileHelper::Conduit conduit)
{
    return !QFile::exists(googlesenttimes::file(conduit).path()) || forgetSentInserts(data, conduit);
}

// Nothing Google holds is left unpaired: the send times go too.
bool HMGoogleSyncDriver::hasUnansweredInserts(HMData &data, HMOutlookDatFileHelper::Conduit conduit)
{
    if (loadUnansweredInserts(data, conduit))
        return true;
    if (!googlesenttimes::file(conduit).clear())
        DDLogError(QStringLiteral("The send times of records sent to Google could not be emptied"));
    return false;
}

// The pairs go into the map before anything of the listing is applied, and the paired records leave
// the records to apply. False when the map did not take the pairs.
bool HMGoogleSyncDriver::pairCopiesOfUnansweredInserts(HMData &data, quint64 conduit, QList<QVariantMap> &records,
                                                       QSet<QString> &pairedIds, GoogleWrittenEntries *written)
{
    if (records.isEmpty() || !loadUnansweredInserts(data, googleimports::datConduit(int(conduit))))
        return true;
    const auto copies = std::stable_partition(records.begin(), records.end(), [&](const QVariantMap &record) {
        if (!data.adoptUnconfirmedOutlookAdd(record, conduit))
            return true;
        pairedIds.insert(record.value(QStringLiteral("UID")).toString());
        return false;
    });
    const QList<QVariantMap> paired(copies, records.end());
    records.erase(copies, records.end());
    if (!data.commitAdoptedOutlookPairs())
        return false;
    if (written != nullptr)
        keepCopiesAsOwnWrites(*written, paired);
    return true;
}

// Google's copy of an unanswered insert that its user edited before this sync differs from what was
// sent in one field of its identity: taken for a new record, it would come into Outlook beside the
// original and the original would go to Google a second time. Such a record is kept aside until the
// listing ends (settleLooseCopies). A listing since the list date holds every copy made since, so it
// is as whole for this as a reread of every record, which the matching asks for.
void HMGoogleSyncDriver::deferLooseCopies(HMData &data, quint64 conduit, QList<QVariantMap> &records)
{
    const bool rereads = data.isDeviceReread();
    data.setIsDeviceReread(true);
    records.removeIf([&data, conduit](const QVariantMap &record) {
        return !record.value(QStringLiteral("DELETED")).toBool() && data.defersLooseOutlookMatch(record, 0, conduit);
    });
    data.setIsDeviceReread(rereads);
}

// At the end of the listing: each record kept aside that is the one candidate of one unanswered
// insert, and that insert its one candidate, is paired with its Outlook record and applied as Google's
// change of it; the others are applied as they came. False when the map did not take the pairs.
bool HMGoogleSyncDriver::settleLooseCopies(HMData &data, quint64 conduit, QList<QVariantMap> &records)
{
    const QList<HMData::DeferredDeviceRecord> settled = data.settleDeferredOutlookRecords(conduit, 0);
    if (!data.commitAdoptedOutlookPairs())
        return false;
    for (const HMData::DeferredDeviceRecord &kept : settled)
        records.append(kept.record);
    return true;
}

// A listing read whole at once: its edited copies kept aside and settled.
bool HMGoogleSyncDriver::pairEditedCopies(HMData &data, quint64 conduit, QList<QVariantMap> &records)
{
    deferLooseCopies(data, conduit, records);
    return settleLooseCopies(data, conduit, records);
}

// Once paired, a copy left out of the records to apply is our own write: should the run end before the
// list date moves past it, the next listing passes over it as it stands, rather than applying it to
// Outlook as Google's change of the pair over what the user did since. Kept after the pairs: a run
// ending between the two writes is what it was before this one. The Outlook upload then replaces it.
void HMGoogleSyncDriver::keepCopiesAsOwnWrites(GoogleWrittenEntries &written, const QList<QVariantMap> &copies)
{
    QList<std::pair<QString, QString>> entries;
    for (const QVariantMap &copy : copies) {
        const QVariant raw = copy.value(QStringLiteral("LASTMODIFIED"));
        const QDateTime updated = copy.value(QStringLiteral("NSDATELASTMODIFIEDGOOGLE")).toDateTime();
        const QString text = raw.typeId() == QMetaType::QString ? raw.toString()
                             : updated.isValid()                 ? googleeventlist::updatedText(updated)
                                                                 : QString();
        if (!text.isEmpty() && !copy.value(QStringLiteral("UID")).toString().isEmpty())
            entries.append({copy.value(QStringLiteral("UID")).toString(), text});
    }
    if (!entries.isEmpty() && !written.append(entries))
        DDLogError(QStringLiteral("The copies Google holds already could not be noted as written"));
}

// Google's contacts were listed earlier in this run (two-way and Google-to-Outlook profiles).
bool HMGoogleSyncDriver::readsGoogleContactsFirst() const
{
    return !m_profile || m_profile->contactSyncDirection() != HMSyncDirection::MacToDevice;
}

// After the groups: the listing of what Google changed since the earliest unanswered insert, or the
// Outlook read at once when every insert was answered.
void HMGoogleSyncDriver::pairSentContactInserts()
{
    if (stopsForCancel())
        return;
    if (!hasUnansweredInserts(*m_contactData, kContactMap)) {
        readOutlookContactsToSend();
        return;
    }
    listCopiesOfSentContacts();
}

// A batch of contacts or tasks some of whose inserts Google never answered: Google's copies are looked
// for at once, while they are as they were sent. Once the run ends, the user may delete a copy on Google,
// which Google lists by its id alone (a contact), or rename it, after which a task told by its title
// alone resembles nothing sent: no later run could tell either for the copy of its Outlook record.
bool HMGoogleSyncDriver::pairsCopiesAfterBatch(HMData &data, Conduit conduit)
{
    if (batchTaken(conduit) || !data.saveFailure().isEmpty() || !loadUnansweredInserts(data, conduit))
        return false;
    m_pairsAfterBatch = true;
    m_copiesPairedAfterBatch.clear();
    if (conduit == kContactMap)
        listCopiesOfSentContacts();
    else
        listCopiesOfSentTasks();
    return true;
}

// The end of a listing that followed the batch: the pairs found join the map and the conduit ends. The
// inserts whose copies were not found stay listed, for the next listing to look for again, edited
// ones too. The copies paired are the client's own writes, noted only once their pairs are kept: a copy
// noted without its pair would be passed over by the next listing and never paired. False when the
// listing followed no batch.
bool HMGoogleSyncDriver::finishesPairingAfterBatch(HMData &data, GoogleWrittenEntries &written)
{
    if (!std::exchange(m_pairsAfterBatch, false))
        return false;
    if (data.commitAdoptedOutlookPairs())
        keepCopiesAsOwnWrites(written, std::exchange(m_copiesPairedAfterBatch, {}));
    else
        DDLogError(QStringLiteral("The records Google holds already could not be paired"));
    if (m_delegate != nullptr)
        m_delegate->endConduit();
    return true;
}

void HMGoogleSyncDriver::listCopiesOfSentContacts()
{
    DDLogInfo(QStringLiteral("Some contacts sent to Google as new were never answered: Google's copies are looked for"));
    showProgress(QStringLiteral("Looking for contacts Google holds already"), 0.3);
    m_sentContactsSince = googlesenttimes::listingBound(kContactMap);
    m_contactsStartingIndex = 1;
    m_idsListedThisListing.clear();
    if (m_batchSize <= 0)
        m_batchSize = 100;
    sendListRequest(contactsPagePath(m_sentContactsSince), QStringLiteral("CS"), &HMGoogleSyncDriver::sentContactsPageReturned);
}

// Each listed contact that matches an unanswered insert is paired with its Outlook contact; nothing
// goes to Outlook. A refused or unreadable page ends the run before anything is sent.
void HMGoogleSyncDriver::sentContactsPageReturned(int status, const QByteArray &body)
{
    googlecontactfeed::Context context;
    context.groups = groupNamesAndIds();
    context.allowDeletesFromGoogle = false;
    const std::optional<googlecontactfeed::Page> page = acceptedContactFeed(
        "CS", status, body, context,
        m_pairsAfterBatch
            ? QStringLiteral("Google's list of contacts could not be read; the contacts it did not answer "
                             "for are looked for at the next sync.")
            : QStringLiteral("Google's list of contacts could not be read; nothing was sent to Google."));
    if (!page || isRepeatedContactPage(*page))
        return;
    QList<QVariantMap> copies;
    for (const QVariantMap &record : page->records) {
        if (m_contactData->adoptUnconfirmedOutlookAdd(record, kContacts))
            copies << record;
    }
    // Paired after the listing of this run, a copy is listed again by the next one: as it stands, it is
    // the client's own write.
    if (m_pairsAfterBatch)
        m_copiesPairedAfterBatch << copies;
    if (!nextContactPageFollows(*page))
        finishPairingSentContacts();
    else
        sendListRequest(contactsPagePath(m_sentContactsSince), QStringLiteral("CS"),
                        &HMGoogleSyncDriver::sentContactsPageReturned);
}

// The pairs found join the map; the inserts Google does not hold never reached it, and this run's
// Outlook read lists them as new again (the Outlook date did not move past them).
void HMGoogleSyncDriver::finishPairingSentContacts()
{
    m_contactsStartingIndex = 0;
    if (finishesPairingAfterBatch(*m_contactData, writtenEntries()))
        return;
    if (!m_contactData->commitAdoptedOutlookPairs()) {
        cancelSyncWithError(
            QStringLiteral("The contacts Google holds already could not be paired; nothing was sent to Google."));
        return;
    }
    if (!forgetSentInserts(*m_contactData, kContactMap)) {
        cancelSyncWithError(QStringLiteral("The list of contacts sent to Google as new could not be emptied; "
                                           "nothing was sent to Google."));
        return;
    }
    readOutlookContactsToSend();
}
