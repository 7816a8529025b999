// Contact photos, which travel outside the record format: downloads after each listed contacts page
// ("/get_photo.php", written as JPEG files into the data folder's "temp" folder), and uploads after the
// last contacts batch (multipart posts to "update_photo.php", five per pass on a one-second timer).
#include "cloud/HMQuillnestSync.h"
#include "cloud/HMPhotoJpeg.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMSyncProgressReporting.h"
#include "foundation/Lumberjack/DDLog.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "platform/dispatch/RunLoopTimer.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/LockedField.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKParserRegistry.h"
#include "platform/restkit/RKRequest.h"
#include "sync/HMSyncClientDelegate.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>

#include <utility>

using platform::RKRequestOutcome;
using platform::RKResponse;

namespace {

constexpr double kPhotoDownloadTimeoutSeconds = 15.0;
constexpr double kPhotoUploadTimeoutSeconds = 30.0;
constexpr int kPhotosPerPass = 5;
constexpr qint64 kMaxResendFileBytes = 4 * 1024 * 1024;
constexpr qsizetype kMaxResendEntries = 100000;
constexpr qsizetype kMaxFileIdLength = 200;
constexpr qsizetype kMaxUnsetPhotos = 1000;
// Tries of one picture in a run: a picture the cloud does not hand over in as many tries is left out
// of the run and asked for again at the next sync.
constexpr int kPhotoFetchTries = 3;

void showOnProgressSheet(const QString &message)
{
    if (const std::shared_ptr<HMSyncProgressReporting> sheet = GlobalVariables::getCurrentSyncProgressController())
        sheet->setUserMessageDirectly(message);
}

} // namespace

QVariantMap HMQuillnestSync::getContactPhotos()
{
    return platform::lockedCopy(m_mutex, m_contactPhotos);
}

void HMQuillnestSync::clearContactPhotos()
{
    const std::lock_guard lock(m_mutex);
    m_contactPhotos.clear();
}

bool HMQuillnestSync::sendPhoto(const QByteArray &photo)
{
    Q_UNUSED(photo);
    DDLogError(QStringLiteral("A photo without its contact cannot go to the cloud"));
    return false;
}

void HMQuillnestSync::setPhotoReader(PhotoReader reader)
{
    platform::lockedAssign(m_mutex, m_photoReader, std::move(reader));
}

QStringList HMQuillnestSync::contactsWithUpdatedPhotosInQuillnest() const
{
    return platform::lockedCopy(m_mutex, m_contactsWithUpdatedPhotos);
}

void HMQuillnestSync::setContactsWithUpdatedPhotosInQuillnest(const QStringList &ids)
{
    platform::lockedAssign(m_mutex, m_contactsWithUpdatedPhotos, ids);
}

bool HMQuillnestSync::isSafeFileId(const QString &id)
{
    return !id.isEmpty() && id.size() <= kMaxFileIdLength && !id.contains(u'/') && !id.contains(u'\\') &&
           !id.contains(QChar(0)) && id != QLatin1String(".") && id != QLatin1String("..");
}

QString HMQuillnestSync::photoFolderPath()
{
    return QDir(HMOutlookDatFileHelper::dataFolderPath()).filePath(QStringLiteral("temp"));
}

// Downloads ---------------------------------------------------------------------------------------------

std::optional<qsizetype> HMQuillnestSync::getContactPhotosForUniqueIds(bool withUnset, bool withLeftOut)
{
    HMSyncClientDelegate *target = reportTo();
    if (target == nullptr)
        return 0;
    // The last page's pictures were set (or their files kept) before this page was asked for.
    clearContactPhotos();
    const QStringList ids = contactsWithUpdatedPhotosInQuillnest();
    const QString folder = photoFolderPath();
    const bool syncsPhotos = GlobalVariables::getShouldSyncContactPhotos();
    const QStringList unset =
        withUnset && syncsPhotos && QFileInfo(folder).isDir() ? unsetPhotoIds(folder, ids) : QStringList();
    QStringList leftOut;
    for (const QString &id : withLeftOut && syncsPhotos ? loadPhotoList(photosToFetchAgainPath()).keys() : QStringList()) {
        // Each id names a file in the photo folder.
        if (isSafeFileId(id) && !ids.contains(id) && !unset.contains(id))
            leftOut << id;
    }
    if (!syncsPhotos || (ids.isEmpty() && unset.isEmpty() && leftOut.isEmpty())) {
        target->picturesDictionaryUpdated();
        return 0;
    }
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        DDLogError(QStringLiteral("Cannot make the photo folder %1").arg(folder));
    const std::optional<qsizetype> notHandedOver = fetchPhotoLists(*target, folder, ids, unset, leftOut);
    if (!notHandedOver)
        return std::nullopt;
    // Told whatever came: a page whose downloads all failed must not leave the run waiting.
    target->picturesDictionaryUpdated();
    return notHandedOver;
}

// The page's pictures, those Outlook did not take and those an earlier run left out, each fetched
// once. A picture the cloud does not hand over is left out of the run, never holding back its
// contact: it is kept to be asked for again at the next sync (a picture asked for again as unset
// keeps its file instead). Nothing when the run was cancelled; else how many were left out.
std::optional<qsizetype> HMQuillnestSync::fetchPhotoLists(HMSyncClientDelegate &target, const QString &folder,
                                                          const QStringList &ids, const QStringList &unset,
                                                          const QStringList &leftOut)
{
    qsizetype notHandedOver = 0;
    for (const QStringList *list : {&ids, &unset, &leftOut}) {
        for (const QString &id : *list) {
            const std::optional<PhotoFetch> fetched = fetchPhotoShowingProgress(target, id, folder);
            if (!fetched)
                return std::nullopt;
            const bool isLeftOut = *fetched == PhotoFetch::NotHandedOver || *fetched == PhotoFetch::CannotConvert;
            if (isLeftOut && list != &unset) {
                ++notHandedOver;
                const std::lock_guard lock(m_mutex);
                m_photosLeftOut.insert(id, QString());
            } else if (!isLeftOut) {
                // Stored, or unreadable for good: asking again would bring the same bytes.
                const std::lock_guard lock(m_mutex);
                m_photosLeftOut.remove(id);
            }
            if ((*fetched == PhotoFetch::Skipped || *fetched == PhotoFetch::Unchanged) && list == &unset)
                QFile::remove(QDir(folder).filePath(id + QStringLiteral(".jpeg")));
        }
    }
    savePhotoList(photosToFetchAgainPath(), platform::lockedCopy(m_mutex, m_photosLeftOut));
    return notHandedOver;
}

QString HMQuillnestSync::photosLeftOutText() const
{
    const QStringList ids = platform::lockedCopy(m_mutex, m_photosLeftOut).keys();
    if (const QString problem = platform::lockedCopy(m_mutex, m_photoConversionProblem); !problem.isEmpty()) {
        return QStringLiteral("Contact pictures cannot be converted: %1. The pictures of %2 contacts were left out and "
                              "are asked for again at the next sync.")
            .arg(problem)
            .arg(ids.size());
    }
    if (ids.isEmpty())
        return {};
    const QString named = ids.mid(0, 3).join(QStringLiteral(", ")) + (ids.size() > 3 ? QStringLiteral(", ...") : QString());
    return QStringLiteral("%1 did not hand over the pictures of %2 contacts (%3); they were left out and are asked for "
                          "again at the next sync.")
        .arg(serviceName())
        .arg(ids.size())
        .arg(named);
}

std::optional<HMQuillnestSync::PhotoFetch> HMQuillnestSync::fetchPhotoShowingProgress(HMSyncClientDelegate &target,
                                                                                      const QString &id,
                                                                                      const QString &folder)
{
    target.setReceivingPhotosStatus(true);
    target.postStepNotificationWithMessage(QStringLiteral("Reading Contact Photos"), 0.0);
    DDLogVerbose(QStringLiteral("Sending photos request"));
    const PhotoFetch fetched = fetchOnePhoto(id, folder);
    target.setReceivingPhotosStatus(false);
    return fetched == PhotoFetch::Cancelled ? std::nullopt : std::optional(fetched);
}

QStringList HMQuillnestSync::unsetPhotoIds(const QString &folder, const QStringList &listed)
{
    const QSet<QString> isListed(listed.cbegin(), listed.cend());
    QStringList ids;
    const QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*.jpeg")}, QDir::Files | QDir::NoSymLinks,
                                                           QDir::Name);
    for (const QFileInfo &file : files) {
        const QString id = file.completeBaseName();
        if (ids.size() >= kMaxUnsetPhotos)
            break;
        if (isSafeFileId(id) && !isListed.contains(id) && !file.isSymLink())
            ids.append(id);
    }
    if (!ids.isEmpty())
        DDLogInfo(QStringLiteral("Asking again for %1 contact photos Outlook did not take").arg(ids.size()));
    return ids;
}

// One download. A picture the cloud did not hand over (no answer, or an answer in error) stores
// nothing and is counted by the caller, which ends the listing in error: the contacts' listing date
// must not move past a picture that never came, or no later sync would ask for it again. A picture
// that came but cannot be read is skipped for good: asking again would bring the same bytes.
HMQuillnestSync::PhotoFetch HMQuillnestSync::fetchOnePhoto(const QString &id, const QString &folder)
{
    const QString session = sessionIdentifier();
    const QVariantMap body{{QStringLiteral("Session"), session.isEmpty() ? QStringLiteral("0") : session},
                           {QStringLiteral("Id"), id}};
    RKRequestOutcome outcome = RKRequestOutcome::cancelled();
    for (int tries = 1; tries <= kPhotoFetchTries; ++tries) {
        outcome = sendAndWait(QStringLiteral("/get_photo.php"), kPhotoDownloadTimeoutSeconds,
                              jsonStringFromDictionary(body).toUtf8(), QString::fromLatin1(platform::RKMIMETypeJSON),
                              kMaxPhotoBytes);
        if (outcome.kind() != RKRequestOutcome::Kind::Failed)
            break;
        DDLogError(QStringLiteral("Failed to retrieve the photo of contact %1 from the cloud (try %2 of %3)")
                       .arg(id)
                       .arg(tries)
                       .arg(kPhotoFetchTries));
    }
    if (outcome.kind() == RKRequestOutcome::Kind::Cancelled)
        return PhotoFetch::Cancelled;
    if (outcome.kind() == RKRequestOutcome::Kind::Failed)
        return PhotoFetch::NotHandedOver;
    const QString path = QDir(folder).filePath(id + QStringLiteral(".jpeg"));
    if (isPictureOutlookHolds(id, outcome.response().body())) {
        DDLogVerbose(QStringLiteral("The photo of %1 is the one Outlook holds").arg(id));
        return PhotoFetch::Unchanged;
    }
    QString problem;
    if (!HMPhotoJpeg::canConvert(problem))
        return photoLibrariesMissing(id, problem);
    if (!writePhotoAsJpeg(outcome.response().body(), path, problem)) {
        DDLogError(QStringLiteral("Skipping the photo of '%1': %2").arg(id, problem));
        return PhotoFetch::Skipped;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_contactPhotos.insert(id, path);
    }
    DDLogVerbose(QStringLiteral("Adding contact photo to dictionary %1, %2").arg(id, path));
    return PhotoFetch::Stored;
}

// A missing library is no fault of the picture: the picture is left out and asked for again, and the run
// names the library at its end.
HMQuillnestSync::PhotoFetch HMQuillnestSync::photoLibrariesMissing(const QString &id, const QString &problem)
{
    DDLogError(QStringLiteral("Cannot convert the photo of '%1': %2").arg(id, problem));
    platform::lockedAssign(m_mutex, m_photoConversionProblem, problem);
    return PhotoFetch::CannotConvert;
}

// The cloud lists a contact whose picture the client sent it (its own write, or an edit of other
// fields) with the picture it holds. Set again, that picture would come back re-encoded and so changed
// a little on every trip; a picture byte for byte the one Outlook holds is left alone.
bool HMQuillnestSync::isPictureOutlookHolds(const QString &id, const QByteArray &picture) const
{
    const PhotoReader reader = platform::lockedCopy(m_mutex, m_photoReader);
    if (!reader || picture.isEmpty() || !GlobalVariables::getIsOutlookSync())
        return false;
    const QString outlookId = HMOutlookDatFileHelper().getOutlookContactIdForDeviceContactId(id);
    return !outlookId.isEmpty() && reader(outlookId) == picture;
}

// The picture's size is read from its header before any pixel is decoded, so a crafted header cannot
// make the decoder allocate without bound. The file replaces whatever stood at the path (a link
// included) and only its owner may read it.
bool HMQuillnestSync::writePhotoAsJpeg(const QByteArray &bytes, const QString &path, QString &problem)
{
    const std::optional<QByteArray> jpeg = HMPhotoJpeg::fromPicture(bytes, kMaxPhotoPixels, problem);
    if (!jpeg)
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        problem = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(*jpeg) != jpeg->size() || !file.commit()) {
        problem = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

// Uploads -----------------------------------------------------------------------------------------------

QByteArray HMQuillnestSync::photoUploadBody(const QString &session, const QString &contactId, const QByteArray &photo)
{
    const QByteArray delimiter = QByteArray("--") + kPhotoBoundary + "\r\n";
    QByteArray body = delimiter;
    body += "Content-Disposition: form-data; name=\"json\"\r\n\r\n";
    body += QStringLiteral("{\"Session\":\"%1\", \"Id\":\"%2\"}").arg(session, contactId).toUtf8();
    body += "\r\n" + delimiter;
    body += "Content-Disposition: form-data; name=\"photo\"; filename=\"picture\"\r\n";
    body += "Content-Type: image/jpeg\r\n\r\n";
    body += photo;
    body += QByteArray("\r\n--") + kPhotoBoundary + "--";
    return body;
}

// An upload is taken when answered HTTP 2xx with no JSON "Result" other than 0.
bool HMQuillnestSync::photoUploadWasTaken(const RKResponse &response)
{
    if (!response.isSuccessful())
        return false;
    const QJsonObject reply = QJsonDocument::fromJson(response.body()).object();
    return reply.value(QStringLiteral("Result")).toInt(0) == 0;
}

void HMQuillnestSync::sendContactPhotos()
{
    if (!GlobalVariables::getShouldSyncContactPhotos()) {
        endPhotoStage();
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        if (m_sendContactPhotosCalled)
            return;
        m_sendContactPhotosCalled = true;
        m_contactIdsWithPhotos = GlobalVariables::getContactIdsWithPhotos();
        m_totalNumberOfPhotosToSend = m_contactIdsWithPhotos.size();
        m_numberOfPhotosSent = 0;
        m_numberOfPhotoResponsesReceived = 0;
        m_failedPhotoUploads.clear();
        // Photos the cloud did not take in an earlier run go again, once their contacts' turn comes.
        // One more try each: a photo refused again is logged and given up, so that one contact the cloud
        // keeps refusing cannot fail every later sync.
        m_photosSentAgain = loadFailedPhotoUploads();
        for (auto it = m_photosSentAgain.constBegin(); it != m_photosSentAgain.constEnd(); ++it)
            m_contactIdsWithPhotos.insert(it.key(), it.value());
    }
    showOnProgressSheet(QStringLiteral("Sending contact photos..."));
    sendMoreContactPhotos();
    startPhotoSyncTimer();
}

// Every contact looked at leaves the list, sent or not: one whose picture cannot be read would
// otherwise be looked at on every pass and the stage would never end. After the user's Cancel no pass
// starts: the contacts left stay in the list for the next sync.
void HMQuillnestSync::sendMoreContactPhotos()
{
    QVariantMap entries;
    PhotoReader reader;
    {
        const std::lock_guard lock(m_mutex);
        if (m_isSafelyCancelled)
            return;
        entries = m_contactIdsWithPhotos;
        reader = m_photoReader;
    }
    QStringList looked;
    for (auto it = entries.constBegin(); it != entries.constEnd() && looked.size() < kPhotosPerPass; ++it) {
        looked << it.key();
        DDLogVerbose(QStringLiteral("Sending photo for contact ID %1").arg(it.key()));
        const QByteArray photo = reader ? reader(it.value().toString()) : QByteArray();
        if (photo.isEmpty()) {
            DDLogWarn(QStringLiteral("No picture could be read for contact %1; it is not sent").arg(it.key()));
            continue;
        }
        qint64 sent = 0;
        qint64 total = 0;
        {
            const std::lock_guard lock(m_mutex);
            sent = ++m_numberOfPhotosSent;
            total = m_totalNumberOfPhotosToSend;
        }
        sendPhotoForContactId(photo, it.key(), it.value().toString());
        showOnProgressSheet(QStringLiteral("Sending contact photos %1/%2").arg(sent).arg(total));
    }
    const std::lock_guard lock(m_mutex);
    for (const QString &contactId : std::as_const(looked))
        m_contactIdsWithPhotos.remove(contactId);
}

bool HMQuillnestSync::sendPhotoForContactId(const QByteArray &photo, const QString &contactId, const QString &outlookId)
{
    const std::shared_ptr<platform::RKClient> client = clientUnlessGoing();
    const auto answered = m_callbacks.wrap([this, contactId, outlookId](bool failed) {
        const std::lock_guard lock(m_mutex);
        m_photoUploads.remove(contactId);
        ++m_numberOfPhotoResponsesReceived;
        if (failed)
            m_failedPhotoUploads.insert(contactId, outlookId);
    });
    if (!client) {
        answered(true);
        return false;
    }
    std::shared_ptr<platform::RKRequest> request =
        newPost(*client, QStringLiteral("/update_photo.php"), kPhotoUploadTimeoutSeconds, kMaxReplyBytes);
    DDLogVerbose(QStringLiteral("urlString %1").arg(request->URLString()));
    request->setHTTPBody(photoUploadBody(sessionIdentifier(), contactId, photo),
                         QStringLiteral("multipart/form-data; boundary=") + QLatin1String(kPhotoBoundary));
    request->setOnDidLoadResponse([answered, contactId](const RKResponse &response) {
        const bool taken = photoUploadWasTaken(response);
        if (!taken)
            DDLogError(QStringLiteral("The cloud did not take the photo of contact %1 (HTTP %2)")
                           .arg(contactId)
                           .arg(response.statusCode()));
        answered(!taken);
    });
    request->setOnDidFailLoadWithError([answered](const platform::PlatformError &error) {
        DDLogError(QStringLiteral("something very bad happened here: %1").arg(error.localizedDescription()));
        answered(true);
    });
    if (!keepUnlessGoing(request, false)) {
        answered(true);
        return false;
    }
    if (!keepInPass(request, contactId, outlookId)) {
        request->clearCallbacks();
        return false;
    }
    request->send();
    return true;
}

// The upload joins the pass, unless the user's Cancel came while the pass was being made: then it is
// held back as withdrawPhotoUploadsNotSent holds back those still waiting.
bool HMQuillnestSync::keepInPass(const std::shared_ptr<platform::RKRequest> &request, const QString &contactId,
                                 const QString &outlookId)
{
    const std::lock_guard lock(m_mutex);
    if (m_isSafelyCancelled) {
        m_photosNotSent.insert(contactId, outlookId);
        ++m_numberOfPhotoResponsesReceived;
        return false;
    }
    m_photoUploads.insert(contactId, PhotoUpload{request, outlookId});
    return true;
}

// Any thread, after the user's Cancel: the uploads of the pass still waiting for their turn end before
// they go on the wire and count as answered; the one on the wire is let end. The cancel of an upload
// that starts just then may cut it short: it goes again at the next sync, which sets the same picture.
void HMQuillnestSync::withdrawPhotoUploadsNotSent()
{
    std::vector<std::pair<QString, std::shared_ptr<platform::RKRequest>>> waiting;
    {
        const std::lock_guard lock(m_mutex);
        for (auto it = m_photoUploads.cbegin(); it != m_photoUploads.cend(); ++it) {
            const std::shared_ptr<platform::RKRequest> request = it.value().request.lock();
            if (request && (request->isWaiting() || request->isUnsent()))
                waiting.emplace_back(it.key(), request);
        }
    }
    for (const auto &[contactId, request] : waiting) {
        // Silenced outside the lock: clearing waits for a callback under way, which takes it.
        request->clearCallbacks();
        request->cancel();
        const std::lock_guard lock(m_mutex);
        // An upload answered meanwhile has left the pass already.
        const auto found = m_photoUploads.constFind(contactId);
        if (found == m_photoUploads.cend())
            continue;
        m_photosNotSent.insert(contactId, found.value().outlookId);
        m_photoUploads.erase(found);
        ++m_numberOfPhotoResponsesReceived;
    }
    if (!waiting.empty())
        DDLogInfo(QStringLiteral("%1 contact photos were held back by the cancel").arg(waiting.size()));
}

void HMQuillnestSync::isSendingPhotos()
{
    qint64 sent = 0;
    qint64 responses = 0;
    bool isEmpty = false;
    {
        const std::lock_guard lock(m_mutex);
        sent = m_numberOfPhotosSent;
        responses = m_numberOfPhotoResponsesReceived;
        isEmpty = m_contactIdsWithPhotos.isEmpty() || m_isSafelyCancelled;
    }
    DDLogVerbose(QStringLiteral("numberOfPhotosSent %1").arg(sent));
    DDLogVerbose(QStringLiteral("numberOfPhotoResponsesReceived %1").arg(responses));
    if (responses < sent)
        return;
    if (isEmpty)
        endPhotoStage();
    else
        sendMoreContactPhotos();
}

// A photo the cloud did not take counts as a refused contact: the run ends in error, so that the
// contacts' last-sync date stays and the contact (with its photo) goes again at the next sync.
void HMQuillnestSync::endPhotoStage()
{
    GlobalVariables::setContactIdsWithPhotos({});
    qsizetype failed = 0;
    QVariantMap notSent;
    {
        const std::lock_guard lock(m_mutex);
        // Left only by a Cancel: the pictures not sent, kept with those the cloud did not take.
        notSent = std::exchange(m_photosNotSent, {});
        notSent.insert(std::exchange(m_contactIdsWithPhotos, {}));
        m_sendContactPhotosCalled = false;
        failed = m_failedPhotoUploads.size();
    }
    saveFailedPhotoUploads(notSent);
    stopRPhotoSyncTimer();
    // The conduit's end before the stage's: the update loop wakes on the stage's end and must find the
    // conduit done, or it would ask for one more batch.
    if (HMSyncClientDelegate *target = reportTo()) {
        if (failed > 0) {
            target->didErrorWithError(
                6, QStringLiteral("The cloud did not take the photos of %1 contacts; they go again at the next sync.")
                       .arg(failed));
            target->commandErroredStopProcessing();
        }
        target->writeRemainOnUpdateConduit(false);
        target->writeUpdatePhotosStage(false);
    }
}

void HMQuillnestSync::startPhotoSyncTimer()
{
    auto tick = m_callbacks.wrap([this] { isSendingPhotos(); });
    installTimer(&HMQuillnestSync::m_photoSyncTimer,
                 platform::RunLoopTimer::scheduled(1.0, platform::RunLoopTimer::Repeats::Yes,
                                                   [tick](platform::RunLoopTimer &) { tick(); }));
}

void HMQuillnestSync::stopRPhotoSyncTimer()
{
    installTimer(&HMQuillnestSync::m_photoSyncTimer, nullptr);
}

// The photos the cloud did not take are kept in the data folder for the next sync, named by the
// cloud account: "cloud-photos-to-resend.json", {"Username": ..., "Contacts": {device id: Outlook id}}.
QString HMQuillnestSync::failedPhotoUploadsPath()
{
    return QDir(HMOutlookDatFileHelper::dataFolderPath()).filePath(QStringLiteral("cloud-photos-to-resend.json"));
}

QVariantMap HMQuillnestSync::loadFailedPhotoUploads() const
{
    return loadPhotoList(failedPhotoUploadsPath());
}

// The pictures the cloud did not hand over, kept for the next sync of the same account:
// "cloud-photos-to-fetch.json", {"Username": ..., "Contacts": {device id: ""}}.
QString HMQuillnestSync::photosToFetchAgainPath()
{
    return QDir(HMOutlookDatFileHelper::dataFolderPath()).filePath(QStringLiteral("cloud-photos-to-fetch.json"));
}

// The contacts of a photo list of this account; none when the file is not a regular file, is another
// account's or cannot be read.
QVariantMap HMQuillnestSync::loadPhotoList(const QString &path) const
{
    const platform::Result<QByteArray> text = platform::readFileHeadWithoutFollowing(path, kMaxResendFileBytes);
    if (!text)
        return {};
    const QJsonObject saved = QJsonDocument::fromJson(*text).object();
    if (saved.value(QStringLiteral("Username")).toString() != m_username)
        return {};
    QVariantMap pairs;
    const QJsonObject contacts = saved.value(QStringLiteral("Contacts")).toObject();
    for (auto it = contacts.constBegin(); it != contacts.constEnd() && pairs.size() < kMaxResendEntries; ++it) {
        if (it.value().isString())
            pairs.insert(it.key(), it.value().toString());
    }
    return pairs;
}

// Called with the mutex free; an empty list removes the file. The pictures not sent (after a Cancel)
// were not tried: they go again whatever an earlier run did with them.
void HMQuillnestSync::saveFailedPhotoUploads(const QVariantMap &notSent)
{
    QVariantMap contacts = notSent;
    if (!notSent.isEmpty())
        DDLogInfo(QStringLiteral("%1 contact photos go at the next sync").arg(notSent.size()));
    {
        const std::lock_guard lock(m_mutex);
        for (auto it = m_failedPhotoUploads.constBegin(); it != m_failedPhotoUploads.constEnd(); ++it) {
            if (m_photosSentAgain.contains(it.key()))
                DDLogError(QStringLiteral("The cloud refused the photo of contact %1 twice; it is not sent again")
                               .arg(it.key()));
            else
                contacts.insert(it.key(), it.value().toString());
        }
        m_photosSentAgain.clear();
        m_failedPhotoUploads.clear();
    }
    savePhotoList(failedPhotoUploadsPath(), contacts);
}

// Written whole, only the owner may read it, never through a link; an empty list removes the file.
void HMQuillnestSync::savePhotoList(const QString &path, const QVariantMap &contacts) const
{
    if (contacts.isEmpty()) {
        if (QFileInfo(path).isFile() && !QFile::remove(path))
            DDLogError(QStringLiteral("Cannot remove %1").arg(path));
        return;
    }
    QSaveFile file(path);
    if (QFileInfo(path).isSymLink() || !file.open(QIODevice::WriteOnly)) {
        DDLogError(QStringLiteral("Cannot keep the photo list %1").arg(path));
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("Username"), m_username},
                                         {QStringLiteral("Contacts"), QJsonObject::fromVariantMap(contacts)}})
                   .toJson(QJsonDocument::Compact));
    if (!file.commit())
        DDLogError(QStringLiteral("Cannot keep the photo list %1: %2").arg(path, file.errorString()));
}
