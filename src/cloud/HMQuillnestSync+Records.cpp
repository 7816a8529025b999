// The cloud's records: the listing of a conduit page by page ("/getdata.php") and the updates in
// batches of five ("/update.php"). Each call runs on the run queue and returns once its reply is
// handled, so the controller never moves on before the cloud said what it has and what it kept.
#include "cloud/HMQuillnestSync.h"

#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKParserRegistry.h"
#include "platform/restkit/RKRequest.h"
#include "push/Client/HMXMPPClient.h"
#include "sync/HMSyncClientDelegate.h"
#include "sync/HMSyncTypes.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cmath>

using platform::RKRequestOutcome;

namespace {

constexpr double kListTimeoutSeconds = 30.0;
constexpr double kUpdateTimeoutSeconds = 60.0;
// The longest reply text an aborted listing reports.

QString conduitLetter(quint64 conduit)
{
    static const QStringList letters{QStringLiteral("A"), QStringLiteral("D"), QStringLiteral("T"),
                                     QStringLiteral("M")};
    return conduit >= 1 && conduit <= 4 ? letters.at(qsizetype(conduit - 1)) : QString();
}

QStringList errorLogIds(quint64 conduit)
{
    switch (conduit) {
    case 1:
        return GlobalVariables::getErrorLogContactIds();
    case 2:
        return GlobalVariables::getErrorLogCalendarIds();
    case 3:
        return GlobalVariables::getErrorLogTaskIds();
    case 4:
        return GlobalVariables::getErrorLogMemoIds();
    default:
        return {};
    }
}

bool containsIgnoringCase(const QStringList &ids, const QString &id)
{
    return std::any_of(ids.cbegin(), ids.cend(),
                       [&id](const QString &known) { return known.compare(id, Qt::CaseInsensitive) == 0; });
}

// A cloud flag: 1, "1" or true.
bool isSet(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    return value.toString().trimmed() == QLatin1String("1");
}

QVariantMap detailedEntry(int action, bool succeeded, const QString &id, const QString &message)
{
    return QVariantMap{{QStringLiteral("ActionKey"), action},
                       {QStringLiteral("ResultKey"), succeeded ? 0 : 1},
                       {QStringLiteral("IdKey"), id},
                       {QStringLiteral("MessageKey"), message}};
}

// A member's value as the hash takes it: flags and whole numbers as decimal text, so that "1", 1 and
// true (and "0", 0 and false) read alike; lists and objects as compact JSON. Empty for an absent value.
QString hashedValueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Double: {
        const double number = value.toDouble();
        const bool isWhole = std::isfinite(number) && std::abs(number) < 9.0e15 && number == std::trunc(number);
        return isWhole ? QString::number(qint64(number)) : QString::number(number, 'g', 17);
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array:
        return value.toArray().isEmpty() ? QString()
                                         : QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return value.toObject().isEmpty()
                   ? QString()
                   : QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
        return QString();
    }
}

QStringList idsOf(const QVariantList &list)
{
    QStringList ids;
    for (const QVariant &item : list)
        ids << item.toMap().value(QStringLiteral("Id")).toString();
    return ids;
}

} // namespace

struct HMQuillnestSync::ListedPage
{
    QList<QVariantMap> records;
    qsizetype batchSize = 0;
    QStringList photoIds;
};

struct HMQuillnestSync::BatchAnswers
{
    QList<QVariantMap> detailed;
    QVariantMap confirmedInserts;
    // The ids the cloud answered for with success.
    QSet<QString> settled;
    qsizetype unsettled = 0;
};

QString HMQuillnestSync::tableForConduit(quint64 conduit)
{
    static const QStringList tables{QStringLiteral("Contacts"), QStringLiteral("Calendar"), QStringLiteral("Tasks"),
                                    QStringLiteral("Notes")};
    return conduit >= 1 && conduit <= 4 ? tables.at(qsizetype(conduit - 1)) : QString();
}

void HMQuillnestSync::noteStatusSynchronizing()
{
    platform::DispatchQueue::global()->async([] { HMXMPPClient::setStatus(QStringLiteral("Synchronizing")); });
}

RKRequestOutcome HMQuillnestSync::sendAndWait(const QString &path, double timeoutSeconds, const QByteArray &body,
                                              const QString &contentType, qint64 maxReplyBytes)
{
    bool isGoing = false;
    const std::shared_ptr<platform::RKClient> client = clientUnlessGoing(&isGoing);
    if (isGoing)
        return RKRequestOutcome::cancelled();
    if (!client)
        return RKRequestOutcome::failed(platform::PlatformError::withDescription(
            kHttpStatusErrorDomain, 0, QStringLiteral("The cloud client is not set up.")));
    std::shared_ptr<platform::RKRequest> request = newPost(*client, path, timeoutSeconds, maxReplyBytes);
    request->setDelegate(this);
    request->setHTTPBody(body, contentType);
    if (!keepUnlessGoing(request, true))
        return RKRequestOutcome::cancelled();
    RKRequestOutcome outcome = request->sendSynchronously();
    if (outcome.isLoaded() && !outcome.response().isSuccessful()) {
        const int status = outcome.response().statusCode();
        outcome = RKRequestOutcome::failed(httpStatusError(status));
    }
    if (outcome.kind() == RKRequestOutcome::Kind::Failed)
        noteFailure(path, outcome.error());
    return outcome;
}

// Listing ----------------------------------------------------------------------------------------------

QVariantMap HMQuillnestSync::listBody(quint64 conduit, const QDateTime &modifiedSince, qint32 limit,
                                      qint64 offset) const
{
    QVariantMap body = postParameterDictionary();
    const QString table = tableForConduit(conduit);
    if (!table.isEmpty())
        body.insert(QStringLiteral("Table"), table);
    if (modifiedSince.isValid())
        body.insert(QStringLiteral("Modified"), modifiedSince.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    const QString session = sessionIdentifier();
    body.insert(QStringLiteral("Session"), session.isEmpty() ? QStringLiteral("0") : session);
    body.insert(QStringLiteral("Limit"), QString::number(limit));
    body.insert(QStringLiteral("Offset"), QString::number(offset));
    return body;
}

bool HMQuillnestSync::listRecordsForConduit(quint64 conduit, const QDateTime &modifiedSince)
{
    HMSyncClientDelegate *target = reportTo();
    if (target == nullptr)
        return false;
    // Error recovery: the conduit is listed whole and only the records of the error log are taken.
    const QString letter = conduitLetter(conduit);
    const bool inRecovery = !letter.isEmpty() && GlobalVariables::getErrorRecoverySyncConduits().contains(letter);
    const QStringList recoveryIds = inRecovery ? errorLogIds(conduit) : QStringList();
    qint64 offset = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (m_lastConduitUsedInListMethod != conduit)
            m_offset = 0;
        m_lastConduitUsedInListMethod = conduit;
        offset = m_offset;
    }
    DDLogVerbose(QStringLiteral("In listRecordsForConduit method"));
    noteStatusSynchronizing();
    stopRepeatingTimer();
    qint32 limit = kListLimit;
    const std::optional<QVariantMap> reply = fetchListPage(conduit, inRecovery ? QDateTime() : modifiedSince, offset, limit);
    // A failure or cancel was reported where it happened.
    if (!reply)
        return true;
    ListedPage page = readListedPage(conduit, *reply, limit, inRecovery ? &recoveryIds : nullptr);
    // What a later update must send back is kept before the page is taken: a run stopped at any point
    // after this page finds it at the next sync.
    if (!keptFields(conduit).save()) {
        target->didErrorWithError(6, QStringLiteral("The fields of the %1 the desktop cannot hold could not be kept; "
                                                    "the sync was stopped.")
                                         .arg(tableForConduit(conduit).toLower()));
        target->listCommandFinishedSuccessful(false);
        target->commandErroredStopProcessing();
        return true;
    }
    target->listCommandReturnedWithDictionaries(page.records);
    DDLogVerbose(QStringLiteral("Quillnest returned %1 records in current batch").arg(page.batchSize));
    {
        const std::lock_guard lock(m_mutex);
        m_offset += limit;
        m_contactsWithUpdatedPhotos = page.photoIds;
    }
    DDLogVerbose(QStringLiteral("List command returned successful"));
    answerListedPage(*target, conduit, page.batchSize, limit, inRecovery);
    const bool isFirstContactsPage = conduit == quint64(HMSyncConduit::Contacts) && offset == 0;
    const std::optional<qsizetype> photosNotHandedOver =
        getContactPhotosForUniqueIds(isFirstContactsPage && GlobalVariables::getIsOutlookSync(), isFirstContactsPage);
    setContactsWithUpdatedPhotosInQuillnest({});
    // A cancel during the downloads was reported by its request. Pictures left out hold back nothing:
    // the run names them at its end.
    if (!photosNotHandedOver)
        return true;
    target->listCommandFinishedSuccessful(true);
    startFireDateTimer();
    return true;
}

// One page, asked again with a quarter of the limit while the reply is no JSON object: 512, 128, 32, 8
// and 2, then the run ends. Nothing when the run ends (reported here) or was cancelled (reported by
// the request).
std::optional<QVariantMap> HMQuillnestSync::fetchListPage(quint64 conduit, const QDateTime &since, qint64 offset,
                                                          qint32 &limit)
{
    for (;;) {
        const QVariantMap body = listBody(conduit, since, limit, offset);
        DDLogVerbose(QStringLiteral("Sending request to Quillnest server: %1").arg(loggableJson(body)));
        DDLogVerbose(QStringLiteral("Sending list request"));
        const RKRequestOutcome outcome =
            sendAndWait(QStringLiteral("/getdata.php"), kListTimeoutSeconds, jsonStringFromDictionary(body).toUtf8(),
                        QString::fromLatin1(platform::RKMIMETypeJSON), kMaxReplyBytes);
        HMSyncClientDelegate *target = reportTo();
        if (outcome.kind() == RKRequestOutcome::Kind::Cancelled || target == nullptr)
            return std::nullopt;
        if (outcome.kind() == RKRequestOutcome::Kind::Failed) {
            // The failure ends the waiting call and the run alike.
            handleRKError(outcome.error());
            target->listCommandFinishedSuccessful(false);
            return std::nullopt;
        }
        const QString text = outcome.response().bodyAsString();
        DDLogVerbose(QStringLiteral("Response size: %1").arg(text.size()));
        noteStatusSynchronizing();
        if (std::optional<QVariantMap> reply = dictionaryForJsonString(text))
            return reply;
        limit /= 4;
        if (limit >= 2) {
            DDLogWarn(QStringLiteral("LIST DICTIONARY IS NIL. ADJUSTING LIMIT SIZE to %1").arg(limit));
            continue;
        }
        DDLogError(QStringLiteral("LIST DICTIONARY IS NIL. LIMIT SIZE IS %1. CANNOT REDUCE. ABORTING SYNC.").arg(limit));
        stopRepeatingTimer();
        // The reply itself is never shown: it is the server's text, not ours.
        target->didErrorWithError(6, QStringLiteral("%1 answered the list of %2 with something that is no list; the "
                                                    "sync was stopped. Try it again later.")
                                         .arg(serviceName(), tableForConduit(conduit).toLower()));
        target->listCommandFinishedSuccessful(false);
        target->commandErroredStopProcessing();
        return std::nullopt;
    }
}

// The page's records as the controller takes them. A page longer than its limit is cut to the limit:
// the rows beyond would be listed again on the next page.
HMQuillnestSync::ListedPage HMQuillnestSync::readListedPage(quint64 conduit, const QVariantMap &reply, qint32 limit,
                                                            const QStringList *recoveryIds)
{
    ListedPage page;
    QVariantList rows = reply.value(tableForConduit(conduit)).toList();
    if (rows.size() > limit) {
        DDLogWarn(QStringLiteral("The cloud sent %1 records for a page of %2; the first %2 are taken")
                      .arg(rows.size())
                      .arg(limit));
        rows = rows.mid(0, limit);
    }
    page.batchSize = rows.size();
    const QVariantMap map = m_toEngineMaps.value(qsizetype(conduit));
    HMKeptFields &kept = keptFields(conduit);
    for (const QVariant &row : std::as_const(rows)) {
        if (row.typeId() != QMetaType::QVariantMap)
            continue;
        kept.noteListed(row.toMap().value(QStringLiteral("Id")).toString(), row.toMap(),
                        isSet(row.toMap().value(QStringLiteral("Deleted"))));
        QVariantMap record = dictionaryWithKeysRenamed(row.toMap(), map);
        prepareForEngineDictionary(record, conduit);
        // A deletion is never taken for an echo of what this client wrote: it carries no hash.
        if (!isSet(record.value(QStringLiteral("DELETED"))))
            record.insert(kHMListedContentKey, cloudContentHash(row.toMap(), conduit));
        const QString uid = record.value(QStringLiteral("UID")).toString();
        if (conduit == 1 && isSet(record.value(QStringLiteral("PHOTO"))) && !isSet(record.value(QStringLiteral("DELETED")))) {
            if (isSafeFileId(uid)) {
                DDLogVerbose(QStringLiteral("Adding photo for uid %1").arg(uid));
                page.photoIds.append(uid);
            } else {
                DDLogError(QStringLiteral("Not fetching the photo of '%1': the id cannot name a file").arg(uid.left(80)));
            }
        }
        if (recoveryIds != nullptr && (uid.isEmpty() || !containsIgnoringCase(*recoveryIds, uid)))
            continue;
        page.records.append(record);
    }
    return page;
}

void HMQuillnestSync::answerListedPage(HMSyncClientDelegate &target, quint64 conduit, qsizetype batchSize,
                                       qint32 limit, bool inRecovery)
{
    if (batchSize == limit) {
        target.writeRemainOnCurrentConduit(true);
        return;
    }
    if (!inRecovery) {
        target.writeRemainOnCurrentConduit(false);
        return;
    }
    // The recovery listing is done: the conduit is listed once more, normally and from the start.
    QString conduits = GlobalVariables::getErrorRecoverySyncConduits();
    conduits.remove(conduitLetter(conduit));
    GlobalVariables::setErrorRecoverySyncConduits(conduits);
    target.writeRemainOnCurrentConduit(true);
    const std::lock_guard lock(m_mutex);
    m_offset = 0;
}

// The members the folder stores have no field for; Outlook holds them all. The address book reads
// names (the sync makes the file-as name of them), company, title, notes, groups, phones, e-mails, web
// and messaging addresses, postal addresses and the birthday. An event file holds the title, place,
// note, times, alarm and recurrence; its category is the calendar's title and its zone the desktop's.
// A reminder holds the title, note, due day and whether it is done (a share of 100); its category is
// its list's title. The category colours are not kept: they pair with the categories by position, and
// a desktop edit may change the categories.
QStringList HMQuillnestSync::membersNotCarried(quint64 conduit)
{
    if (GlobalVariables::getIsOutlookSync())
        return {};
    if (conduit == quint64(HMSyncConduit::Calendar)) {
        return {QStringLiteral("Private"), QStringLiteral("BusyStatus"), QStringLiteral("Contacts"),
                QStringLiteral("Emails"),  QStringLiteral("Completed"),  QStringLiteral("RDate")};
    }
    if (conduit == quint64(HMSyncConduit::Tasks)) {
        return {QStringLiteral("Private"),        QStringLiteral("Location"),        QStringLiteral("StartDate"),
                QStringLiteral("AlarmTime"),      QStringLiteral("Priority"),        QStringLiteral("MaxPriority"),
                QStringLiteral("PriorityString"), QStringLiteral("PercentComplete"), QStringLiteral("Status"),
                QStringLiteral("RRule"),          QStringLiteral("Contacts"),        QStringLiteral("Project")};
    }
    if (conduit != quint64(HMSyncConduit::Contacts))
        return {};
    QStringList members{QStringLiteral("Spouse"),     QStringLiteral("Children"), QStringLiteral("Anniversary"),
                        QStringLiteral("Profession"), QStringLiteral("Manager"),  QStringLiteral("Private")};
    for (int index = 1; index <= 9; ++index)
        members << QStringLiteral("User%1").arg(index) << QStringLiteral("Label%1").arg(index);
    return members;
}

HMKeptFields &HMQuillnestSync::keptFields(quint64 conduit)
{
    std::unique_ptr<HMKeptFields> &kept = m_keptFields[conduit];
    if (!kept) {
        const QString name = QStringLiteral("cloud-kept-%1").arg(tableForConduit(conduit));
        const QString path = HMKeptFields::pathFor(HMOutlookDatFileHelper::dataFolderPath(), name, m_username);
        kept = std::make_unique<HMKeptFields>(path, m_username, membersNotCarried(conduit));
        if (conduit == quint64(HMSyncConduit::Tasks))
            kept->setProgressKeys(QStringLiteral("PercentComplete"), {QStringLiteral("Status")});
        if (conduit == quint64(HMSyncConduit::Calendar))
            kept->setValuesSentAnyway({{QStringLiteral("Completed"), QStringLiteral("0")}});
    }
    return *kept;
}

// Own writes listed back ----------------------------------------------------------------------------------

QString HMQuillnestSync::cloudContentHash(const QVariantMap &cloudRecord, quint64 conduit) const
{
    static const QSet<QString> kUnhashed{QStringLiteral("Id"), QStringLiteral("Modified"), QStringLiteral("Deleted"),
                                         QStringLiteral("Photo")};
    // Only the members the road reads: a service may list members of its own beside them.
    const QVariantMap &carried = m_toEngineMaps.value(qsizetype(conduit));
    const QJsonObject members = QJsonObject::fromVariantMap(cloudRecord);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        if (kUnhashed.contains(it.key()) || !carried.contains(it.key()))
            continue;
        const QString text = hashedValueText(it.value());
        if (!text.isEmpty())
            hash.addData((it.key() + QChar(0x1f) + text + QChar(0x1e)).toUtf8());
    }
    return QString::fromLatin1(hash.result().toHex());
}

QMap<QString, QString> HMQuillnestSync::sentContents(const QString &wireBody, quint64 conduit) const
{
    QMap<QString, QString> contents;
    // Read back from the text that goes, so each value is hashed as the cloud receives it.
    const QVariantMap body = dictionaryForJsonString(wireBody).value_or(QVariantMap());
    const QVariantList sent = body.value(QStringLiteral("Inserts")).toList() + body.value(QStringLiteral("Updates")).toList();
    for (const QVariant &item : sent) {
        const QVariantMap cloud = item.toMap();
        const QString id = cloud.value(QStringLiteral("Id")).toString();
        if (!id.isEmpty())
            contents.insert(id, cloudContentHash(cloud, conduit));
    }
    return contents;
}

// Outlook lists a record again unchanged when its whole-second stamp falls in a later read's second (a
// run killed just after writing it, a clock ahead): what the cloud took from an earlier batch stays home.
// A contact with a picture always goes: its update and the upload after it settle the picture on the
// cloud together, and the hash leaves the picture out.
bool HMQuillnestSync::isHeldByCloud(const QString &id, const QVariantMap &cloud, quint64 conduit) const
{
    HMSyncClientDelegate *target = reportTo();
    if (target == nullptr || !GlobalVariables::getIsOutlookSync() ||
        (conduit == 1 && GlobalVariables::getContactIdsWithPhotos().contains(id)))
        return false;
    const QVariantMap body{{QStringLiteral("Updates"), QVariantList{cloud}}};
    const QString content = sentContents(jsonStringFromDictionary(body), conduit).value(id);
    return target->isContentHeldByOtherSideForConduit(id, content, conduit);
}

// What the cloud answered a batch with success for, by the ids sent: both sides hold it now.
void HMQuillnestSync::noteTakenContents(HMSyncClientDelegate &target, quint64 conduit, const QVariantMap &body,
                                        const QSet<QString> &settled) const
{
    if (!GlobalVariables::getIsOutlookSync() || settled.isEmpty())
        return;
    QMap<QString, QString> taken = sentContents(jsonStringFromDictionary(body), conduit);
    taken.removeIf([&settled](const auto &entry) { return !settled.contains(entry.key()); });
    target.contentsTakenForConduit(taken, conduit);
}

// Updates ----------------------------------------------------------------------------------------------

QVariantMap HMQuillnestSync::updateBody(quint64 conduit, QList<HMSyncRecord> &records, qsizetype first,
                                        qsizetype last)
{
    const QVariantMap map = m_toCloudMaps.value(qsizetype(conduit));
    QVariantList updates;
    QVariantList inserts;
    QVariantList deletes;
    bool statusNoted = false;
    for (qsizetype index = first; index < last; ++index) {
        HMSyncRecord &record = records[index];
        if (record.isNew() && !statusNoted) {
            noteStatusSynchronizing();
            statusNoted = true;
        }
        if (!record.theParentId().isEmpty())
            record.dictionary().insert(QStringLiteral("PARENTID"), record.theParentId());
        if (record.isDelete()) {
            DDLogVerbose(QStringLiteral("Sending deletion"));
            deletes.append(QVariantMap{{QStringLiteral("Id"), record.hmxUid()}});
            keptFields(conduit).drop(record.hmxUid());
            continue;
        }
        prepareForQuillnestDictionary(record.dictionary(), conduit);
        QVariantMap cloud = dictionaryWithKeysRenamed(record.dictionary(), map);
        cloud.insert(QStringLiteral("Id"), record.hmxUid());
        if (!record.isNew())
            keptFields(conduit).addTo(record.hmxUid(), cloud);
        if (!record.isNew() && isHeldByCloud(record.hmxUid(), cloud, conduit)) {
            DDLogVerbose(QStringLiteral("Not sending '%1': the cloud holds it as it is").arg(record.hmxUid()));
            continue;
        }
        DDLogVerbose(record.isNew() ? QStringLiteral("updating/sending record") : QStringLiteral("updating/sending record!"));
        DDLogVerbose(QStringLiteral("recordID %1").arg(record.hmxUid()));
        (record.isNew() ? inserts : updates).append(cloud);
    }
    QVariantMap body = postParameterDictionary();
    const QString table = tableForConduit(conduit);
    if (!table.isEmpty())
        body.insert(QStringLiteral("Table"), table);
    const QString session = sessionIdentifier();
    body.insert(QStringLiteral("Session"), session.isEmpty() ? QStringLiteral("0") : session);
    body.insert(QStringLiteral("Updates"), updates);
    body.insert(QStringLiteral("Inserts"), inserts);
    body.insert(QStringLiteral("Deletes"), deletes);
    return body;
}

bool HMQuillnestSync::updateConduit(quint64 conduit, QList<HMSyncRecord> &records)
{
    HMSyncClientDelegate *target = reportTo();
    if (target == nullptr)
        return false;
    DDLogVerbose(QStringLiteral("In updateConduit method"));
    if (records.isEmpty()) {
        DDLogVerbose(QStringLiteral("Not sending device updates due to no changes since last sync"));
        // Contact photos the cloud did not take in an earlier run still go, in the photo stage.
        const bool photosWait = conduit == 1 && GlobalVariables::getShouldSyncContactPhotos() &&
                                !loadFailedPhotoUploads().isEmpty();
        target->writeRemainOnUpdateConduit(photosWait);
        target->writeUpdatePhotosStage(photosWait);
        target->updateCommandReturnedSuccessful(true);
        return true;
    }
    DDLogVerbose(QStringLiteral("Found %1 device changes to send").arg(records.size()));
    qsizetype first = 0;
    {
        const std::lock_guard lock(m_mutex);
        first = qsizetype(std::clamp<qint64>(m_syncRecordListPartialCount, 0, records.size()));
        if (first == 0)
            m_unsettledRecords = 0;
        m_syncRecordListPartialCount += kUpdateBatchSize;
    }
    if (first >= records.size()) {
        // Every batch went already: nothing is sent twice.
        target->writeUpdatePhotosStage(false);
        target->writeRemainOnUpdateConduit(false);
        target->updateCommandReturnedSuccessful(true);
        return true;
    }
    return sendUpdateBatch(*target, conduit, records, first);
}

// What the batch sends is kept before it goes: the cloud may keep the batch and list it back at a
// later sync even when its answer is lost.
bool HMQuillnestSync::sendUpdateBatch(HMSyncClientDelegate &target, quint64 conduit, QList<HMSyncRecord> &records,
                                      qsizetype first)
{
    const qsizetype last = std::min(first + kUpdateBatchSize, records.size());
    const QVariantMap body = updateBody(conduit, records, first, last);
    // Only deletions change what is kept here; a failed write leaves kept fields of records that are
    // gone, which no update names again.
    keptFields(conduit).save();
    const QString wireBody = jsonStringFromDictionary(body);
    if (!target.contentsAboutToBeSentForConduit(sentContents(wireBody, conduit), conduit)) {
        target.writeRemainOnUpdateConduit(false);
        target.updateCommandReturnedSuccessful(false);
        return true;
    }
    DDLogVerbose(QStringLiteral("Setting request.params"));
    DDLogVerbose(QStringLiteral("Update Command:\n%1").arg(loggableJson(body)));
    const RKRequestOutcome outcome = sendAndWait(QStringLiteral("/update.php"), kUpdateTimeoutSeconds, wireBody.toUtf8(),
                                                 QString::fromLatin1(platform::RKMIMETypeJSON), kMaxReplyBytes);
    HMSyncClientDelegate *answerTo = reportTo();
    if (outcome.kind() == RKRequestOutcome::Kind::Cancelled || answerTo == nullptr)
        return answerTo != nullptr;
    handleUpdateOutcome(*answerTo, conduit, body, outcome, last >= records.size());
    return true;
}

void HMQuillnestSync::handleUpdateOutcome(HMSyncClientDelegate &target, quint64 conduit, const QVariantMap &body,
                                          const RKRequestOutcome &outcome, bool isLastBatch)
{
    if (outcome.kind() == RKRequestOutcome::Kind::Failed) {
        handleRKError(outcome.error());
        target.writeRemainOnUpdateConduit(false);
        target.updateCommandReturnedSuccessful(false);
        return;
    }
    const std::optional<QVariantMap> reply = dictionaryForJsonString(outcome.response().bodyAsString());
    if (!reply) {
        // The cloud may have kept the batch or not: nothing moves, and the records go again.
        DDLogError(QStringLiteral("Result of update command could not be parsed, possible error."));
        target.didErrorWithError(6, QStringLiteral("The cloud's answer to the update could not be read."));
        target.writeRemainOnUpdateConduit(false);
        target.updateCommandReturnedSuccessful(false);
        target.commandErroredStopProcessing();
        return;
    }
    noteStatusSynchronizing();
    const QVariantList inserts = body.value(QStringLiteral("Inserts")).toList();
    const BatchAnswers answers =
        readUpdateReply(*reply, idsOf(inserts),
                        idsOf(inserts + body.value(QStringLiteral("Updates")).toList() +
                              body.value(QStringLiteral("Deletes")).toList()));
    // The records the cloud kept under the ids sent are confirmed before the next batch goes. An
    // Outlook profile keeps its pairs in its contact map, not in the identifier graph: each is told
    // as the Wi-Fi transport tells its own, so that a run killed later finds it confirmed instead of
    // sending the record again as new.
    if (GlobalVariables::getIsOutlookSync()) {
        for (auto it = answers.confirmedInserts.constBegin(); it != answers.confirmedInserts.constEnd(); ++it)
            target.updateTempWiFiId(it.key(), it.value().toString());
    }
    if (!answers.confirmedInserts.isEmpty())
        target.updateCommandReturnedWithDictionary(answers.confirmedInserts, conduit);
    noteTakenContents(target, conduit, body, answers.settled);
    target.updateCommandReturnedWithDetailedDictionaries(answers.detailed);
    {
        const std::lock_guard lock(m_mutex);
        m_unsettledRecords += answers.unsettled;
    }
    answerUpdateStage(target, conduit, isLastBatch);
}

QList<QVariantMap> HMQuillnestSync::detailedResultsForReply(const QVariantMap &reply)
{
    QList<QVariantMap> detailed;
    const auto addResults = [&detailed](const QVariant &list, int action) {
        for (const QVariant &item : list.toList()) {
            if (item.typeId() != QMetaType::QVariantMap)
                continue;
            const QVariantMap answer = item.toMap();
            const QVariant result = answer.value(QStringLiteral("Result"));
            detailed.append(detailedEntry(action, result.toString() == QLatin1String("1"),
                                          answer.value(QStringLiteral("Id")).toString(), result.toString()));
        }
    };
    addResults(reply.value(QStringLiteral("Inserts")), 0);
    const QVariantMap updates = reply.value(QStringLiteral("Updates")).toMap();
    for (auto it = updates.constBegin(); it != updates.constEnd(); ++it) {
        const QString text = it.value().toString();
        if (text != QLatin1String("OK"))
            DDLogError(QStringLiteral("Failed to insert hmUid '%1'").arg(it.key()));
        detailed.append(detailedEntry(1, text == QLatin1String("OK"), it.key(), text));
    }
    addResults(reply.value(QStringLiteral("Deletes")), 2);
    return detailed;
}

// What the reply settles: only answers for records of this batch count (an answer for another id
// could otherwise delete a record the batch never named); a sent record without a successful answer
// is unsettled and goes again.
HMQuillnestSync::BatchAnswers HMQuillnestSync::readUpdateReply(const QVariantMap &reply, const QStringList &insertIds,
                                                               const QStringList &sentIds)
{
    BatchAnswers answers;
    const QSet<QString> sent(sentIds.cbegin(), sentIds.cend());
    QSet<QString> settled;
    QStringList failedInserts;
    QStringList failedDeletes;
    for (const QVariantMap &entry : detailedResultsForReply(reply)) {
        const QString id = entry.value(QStringLiteral("IdKey")).toString();
        if (!sent.contains(id)) {
            DDLogWarn(QStringLiteral("The cloud answered for '%1', which this batch did not send").arg(id.left(80)));
            continue;
        }
        answers.detailed.append(entry);
        const int action = entry.value(QStringLiteral("ActionKey")).toInt();
        const bool succeeded = entry.value(QStringLiteral("ResultKey")).toInt() == 0;
        if (succeeded)
            settled.insert(id);
        if (succeeded && action == 0 && insertIds.contains(id))
            answers.confirmedInserts.insert(id, id);
        if (!succeeded && action == 0)
            failedInserts << id;
        if (!succeeded && action == 2)
            failedDeletes << id;
    }
    answers.unsettled = sent.size() - settled.size();
    answers.settled = settled;
    if (answers.unsettled > 0)
        DDLogError(QStringLiteral("Error during update command, continuing processing."));
    if (!failedInserts.isEmpty())
        DDLogError(QStringLiteral("Error inserting records: %1").arg(failedInserts.join(u',')));
    if (!failedDeletes.isEmpty())
        DDLogError(QStringLiteral("Error deleting records: %1").arg(failedDeletes.join(u',')));
    return answers;
}

// After the conduit's last batch: records the cloud refused or never answered end the run in error,
// so that no last-sync date moves and they go again at the next sync.
void HMQuillnestSync::answerUpdateStage(HMSyncClientDelegate &target, quint64 conduit, bool isLastBatch)
{
    if (!isLastBatch) {
        if (conduit != 1)
            target.writeUpdatePhotosStage(false);
        target.writeRemainOnUpdateConduit(true);
        return;
    }
    qsizetype unsettled = 0;
    {
        const std::lock_guard lock(m_mutex);
        unsettled = std::exchange(m_unsettledRecords, 0);
    }
    if (unsettled > 0) {
        target.didErrorWithError(
            6, QStringLiteral("The cloud did not take %1 of the records sent; they go again at the next sync.")
                   .arg(unsettled));
        target.writeUpdatePhotosStage(false);
        target.writeRemainOnUpdateConduit(false);
        target.updateCommandReturnedSuccessful(false);
        return;
    }
    // Contacts: the photo upload follows the last batch.
    target.writeRemainOnUpdateConduit(conduit == 1);
    target.writeUpdatePhotosStage(conduit == 1);
    target.updateCommandReturnedSuccessful(true);
}
