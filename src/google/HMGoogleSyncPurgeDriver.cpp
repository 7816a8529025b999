// The purge's shared steps, its request texts and the contacts: every group but Google's system
// groups, then every contact, gathered page by page before the first is deleted (a deletion while
// paging would move the later pages' start).
#include "google/HMGoogleSyncPurgeDriver.h"

#include "foundation/Lumberjack/DDLog.h"
#include "google/GoogleContactFeed.h"
#include "google/GoogleEventList.h"
#include "google/GoogleHosts.h"
#include "google/GoogleQueueStep.h"
#include "google/GoogleWrittenEntries.h"
#include "google/HMGoogleSyncDriver.h"
#include "google/XMLDictionaryParser.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKRequest.h"

#include <QFile>
#include <QUrl>

namespace {

// Contact listings are XML, so their reply cap is the parser's own input limit.
constexpr qint64 kMaxListReplyBytes = XMLDictionaryParser::kDefaultMaxInputBytes;
// More ids than any account holds: a listing past it is taken as endless.
constexpr qsizetype kMaxGathered = 1000000;
// Appended to the failures of listing reads, deletions and endless listings; it begins with a
// space to follow the sentence before it.
const QString kNotEmptied = QStringLiteral(" Google was not emptied and nothing was sent; the next sync tries again.");

// Characters in kept stay literal and other reserved ones are escaped, e.g. "a b/c" becomes
// "a%20b%2Fc".
QString percentEncoded(const QString &text, const QByteArray &kept = {})
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, kept));
}

} // namespace

HMGoogleSyncPurgeDriver::HMGoogleSyncPurgeDriver(std::weak_ptr<HMGoogleSyncDriver> requests)
    : m_requests(std::move(requests))
{
    // The lambda captures the shared flag rather than this, so a notification writes only to the
    // flag; stopsForCancel reads it at the next step.
    m_cancelObserver = platform::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("kHMGoogleDirectSyncCancelSync"), nullptr,
        [flag = m_shouldCancel](const platform::Notification &) { flag->store(true); });
}

HMGoogleSyncPurgeDriver::~HMGoogleSyncPurgeDriver()
{
    m_cancelObserver.reset();
}

// ---- Request texts -------------------------------------------------------------------------------

QString HMGoogleSyncPurgeDriver::groupListPath(const QString &email)
{
    // The '@' of the address stays literal; max-results=50000 asks for every group in one reply,
    // since groupsReturned follows no further page.
    return QStringLiteral("m8/feeds/groups/%1/full?max-results=50000").arg(percentEncoded(email, "@"));
}

QString HMGoogleSyncPurgeDriver::groupDeletionPath(const QString &email, const QString &groupId)
{
    return QStringLiteral("m8/feeds/groups/%1/full/%2").arg(percentEncoded(email, "@"), percentEncoded(groupId));
}

QString HMGoogleSyncPurgeDriver::contactsPagePath(const QString &email, qint64 startIndex, qint64 batchSize)
{
    const QString address = percentEncoded(email, "@");
    // The same encoded address goes in as quotaUser; startIndex is 1-based, as listGoogleContacts
    // sets it.
    return QStringLiteral("m8/feeds/contacts/%1/full?quotaUser=%2&start-index=%3&max-results=%4")
        .arg(address, address, QString::number(startIndex), QString::number(batchSize));
}

QString HMGoogleSyncPurgeDriver::contactDeletionPath(const QString &contactId)
{
    return QStringLiteral("m8/feeds/contacts/default/full/%1").arg(percentEncoded(contactId));
}

QString HMGoogleSyncPurgeDriver::eventListPath(const QString &calendarId, const QString &pageToken)
{
    // showDeleted=false and the "cancelled" check in parseEventListResponse both keep removed
    // events out of the deletion queue.
    QString path = QStringLiteral("calendar/v3/calendars/%1/events?maxResults=1000&showDeleted=false")
                       .arg(googleeventlist::calendarIdForPath(calendarId));
    if (!pageToken.isEmpty())
        path += QStringLiteral("&pageToken=") + googleeventlist::escapedPageToken(pageToken);
    return path;
}

QString HMGoogleSyncPurgeDriver::eventDeletionPath(const QString &calendarId, const QString &eventId)
{
    return QStringLiteral("calendar/v3/calendars/%1/events/%2")
        .arg(googleeventlist::calendarIdForPath(calendarId), percentEncoded(eventId));
}

QString HMGoogleSyncPurgeDriver::taskListsPath(const QString &pageToken)
{
    // The token opens the query with '?' here because this path has none, unlike tasksPath.
    QString path = QStringLiteral("tasks/v1/users/@me/lists");
    if (!pageToken.isEmpty())
        path += QStringLiteral("?pageToken=") + googleeventlist::escapedPageToken(pageToken);
    return path;
}

QString HMGoogleSyncPurgeDriver::tasksPath(const QString &taskListId, const QString &pageToken)
{
    QString path = QStringLiteral("tasks/v1/lists/%1/tasks?maxResults=100000").arg(percentEncoded(taskListId));
    if (!pageToken.isEmpty())
        path += QStringLiteral("&pageToken=") + googleeventlist::escapedPageToken(pageToken);
    return path;
}

QString HMGoogleSyncPurgeDriver::taskDeletionPath(const QString &taskListId, const QString &taskId)
{
    return QStringLiteral("tasks/v1/lists/%1/tasks/%2").arg(percentEncoded(taskListId), percentEncoded(taskId));
}

// ---- Shared steps --------------------------------------------------------------------------------

std::shared_ptr<platform::RKClient> HMGoogleSyncPurgeDriver::makeClient(const QString &baseUrl)
{
    const std::shared_ptr<HMGoogleSyncDriver> requests = m_requests.lock();
    // Each step makes a fresh client; with the sync driver gone m_client becomes null and send
    // then sends nothing.
    m_client = requests ? requests->makeClient(baseUrl) : nullptr;
    return m_client;
}

// One request on the current client; its reply goes to the handler, a failure (no reply) ends the
// purge. Nothing is sent once the sync driver is gone.
void HMGoogleSyncPurgeDriver::send(const QString &path, int method, ReplyHandler handler, qint64 maxBytes)
{
    const std::shared_ptr<HMGoogleSyncDriver> requests = m_requests.lock();
    if (!requests || !m_client)
        return;
    // The reply lambdas hold only a weak pointer, so a pending request does not keep the purge
    // driver alive and a reply arriving after it is gone is dropped; weak_from_this needs the
    // driver to be owned by a shared_ptr.
    const std::weak_ptr<HMGoogleSyncPurgeDriver> weak = weak_from_this();
    const auto request = requests->makeRequest(
        path, method,
        [weak, handler](int status, const QByteArray &body) {
            // handler is a member-function pointer, called on the locked driver.
            if (const std::shared_ptr<HMGoogleSyncPurgeDriver> purge = weak.lock())
                ((*purge).*handler)(status, body);
        },
        [weak](const QString &description) {
            DDLogError(QStringLiteral("ERROR: %1").arg(description));
            // The error is logged even after the driver is gone, and fail is reached only while it
            // exists.
            if (const std::shared_ptr<HMGoogleSyncPurgeDriver> purge = weak.lock())
                purge->fail(QStringLiteral("ERROR: %1").arg(description));
        });
    // Each caller passes its own cap: a listing limit for listings, the deletion limit for
    // deletions.
    request->setMaxResponseBytes(maxBytes);
    request->send();
}

bool HMGoogleSyncPurgeDriver::stopsForCancel()
{
    // Every step calls this before sending; true means cancel has run and the caller must return
    // at once.
    if (!m_shouldCancel->load())
        return false;
    cancel();
    return true;
}

void HMGoogleSyncPurgeDriver::cancel()
{
    DDLogInfo(QStringLiteral("purgeDriver cancel"));
    // m_ended makes cancel and fail one-shot per purge: whichever comes first tells the delegate,
    // and a later call does nothing more.
    if (m_ended)
        return;
    m_ended = true;
    // Pending requests of the sync driver are cancelled before the delegate is told.
    if (const std::shared_ptr<HMGoogleSyncDriver> requests = m_requests.lock())
        requests->cancelRequests();
    if (m_delegate != nullptr)
        m_delegate->purgeDidCancel();
}

void HMGoogleSyncPurgeDriver::fail(const QString &message)
{
    if (m_ended)
        return;
    m_ended = true;
    DDLogError(QStringLiteral("The purge stopped: %1").arg(message));
    if (const std::shared_ptr<HMGoogleSyncDriver> requests = m_requests.lock())
        requests->cancelRequests();
    if (m_delegate != nullptr)
        m_delegate->purgeDidFailWithError(message);
}

std::optional<QVariantMap> HMGoogleSyncPurgeDriver::jsonListing(int status, const QByteArray &body, const QString &what)
{
    // An empty text means the status may be read on; any other text is the failure message itself.
    if (const QString failure = HMGoogleSyncDriver::listingStatusText(status, true); !failure.isEmpty()) {
        fail(failure);
        return std::nullopt;
    }
    // A 404 passes the status check and becomes an empty listing, with no items and no
    // nextPageToken, so the caller moves on.
    if (status == 404)
        return QVariantMap();
    const std::optional<QVariant> value = HMGoogleSyncDriver::dictionaryForJsonString(QString::fromUtf8(body));
    const bool isObject = value && value->typeId() == QMetaType::QVariantMap;
    const QVariant items = isObject ? value->toMap().value(QStringLiteral("items")) : QVariant();
    // The reply must be a JSON object; "items" may be missing, as for an empty calendar, but when
    // present must be a list, otherwise the purge fails instead of skipping what it cannot read.
    if (!isObject || (items.isValid() && items.typeId() != QMetaType::QVariantList)) {
        fail(QStringLiteral("Google's list of %1 could not be read.").arg(what) + kNotEmptied);
        return std::nullopt;
    }
    return value->toMap();
}

bool HMGoogleSyncPurgeDriver::deletionTaken(int status, const QString &what)
{
    DDLogVerbose(QStringLiteral("purge deletion of %1: %2").arg(what).arg(status));
    // 404 and 410 mean the item is already gone, which is the purge's aim, so they count as taken.
    if ((status >= 200 && status <= 299) || status == 404 || status == 410)
        return true;
    fail(QStringLiteral("Google refused to delete %1 (HTTP %2).").arg(what).arg(status) + kNotEmptied);
    return false;
}

bool HMGoogleSyncPurgeDriver::isEndlessListing(const QString &pageToken, qsizetype gathered)
{
    // An empty token, as the contacts paging passes, is never recorded or matched, leaving only
    // the count limit.
    const bool repeated = !pageToken.isEmpty() && m_pageTokensFollowed.contains(pageToken);
    // e.g. a token already followed in this listing, or 1,000,001 gathered ids, ends the purge.
    if (!repeated && gathered <= kMaxGathered) {
        if (!pageToken.isEmpty())
            m_pageTokensFollowed.insert(pageToken);
        return false;
    }
    fail(QStringLiteral("Google's list did not end.") + kNotEmptied);
    return true;
}

// The conduit's map and everything kept beside it that pairs with Google's side: the list date, the
// answers to our writes, the ids of inserts not yet answered, the pairs confirmed by a run killed
// before its commit and the records sent as new. Each names an item the purge deletes: merged or sent
// again afterwards, it would pair an Outlook record with a deleted item and the record would never
// reach Google again.
// The conduit is emptied on Google: logged, and the delegate told.
void HMGoogleSyncPurgeDriver::finishConduit(const QString &conduitName, const QString &logText)
{
    DDLogInfo(logText);
    if (m_delegate != nullptr)
        m_delegate->purgeDidFinishForConduit(conduitName);
}

void HMGoogleSyncPurgeDriver::clearMap(const QString &conduitName)
{
    HMOutlookDatFileHelper helper;
    // A map that cannot be cleared is logged, not failed, and its side files are still removed.
    if (!helper.clearDatFile(conduitName))
        DDLogError(QStringLiteral("The %1 map could not be cleared").arg(conduitName));
    const std::optional<HMOutlookDatFileHelper::Conduit> conduit = HMOutlookDatFileHelper::conduitForName(conduitName);
    if (!conduit)
        return;
    const QString map = helper.filePath(*conduit);
    for (const QString &file :
         {googlelistdate::path(*conduit), map + QStringLiteral(".google-written"), map + QStringLiteral(".google-sent"),
          map + QStringLiteral(".confirmed"), map + QStringLiteral(".sent")}) {
        // A side file is removed only if present; an absent one is no error.
        if (QFile::exists(file) && !QFile::remove(file))
            DDLogError(QStringLiteral("%1 could not be removed").arg(file));
    }
}

std::shared_ptr<HMProfile> HMGoogleSyncPurgeDriver::profile()
{
    // The profile is looked up once and kept; a null result is asked for again on the next call.
    if (!m_profile)
        m_profile = HMGoogleSyncDriver::selectedProfile();
    return m_profile;
}

// ---- Contacts ------------------------------------------------------------------------------------

void HMGoogleSyncPurgeDriver::purgeContacts()
{
    m_ended = false;
    // The contacts run is groups first, then the contact listing, then the contact deletions, each
    // started by the step before.
    getListOfContactGroups();
}

std::shared_ptr<platform::RKClient> HMGoogleSyncPurgeDriver::makeContactsClient()
{
    const std::shared_ptr<platform::RKClient> client = makeClient(googlehosts::contactsHost());
    // The value comes first and the header name second in this call.
    if (client)
        client->setValueForHTTPHeaderField("3.0", "GData-Version");
    return client;
}

// The deletions go on the client of the listing before them, with the headers of a write.
void HMGoogleSyncPurgeDriver::setContactDeletionHeaders()
{
    if (!m_client)
        return;
    m_client->setValueForHTTPHeaderField("application/atom+xml", "Content-Type");
    // If-Match "*" lets each deletion go through whatever the entry's current version.
    m_client->setValueForHTTPHeaderField("*", "If-Match");
}

void HMGoogleSyncPurgeDriver::getListOfContactGroups()
{
    if (stopsForCancel())
        return;
    // The group queue is rebuilt from scratch on every listing.
    m_groupNamesAndIds.clear();
    HMGoogleSyncDriver::showText(QStringLiteral("Reading Google contact groups."));
    makeContactsClient();
    send(groupListPath(m_userEmail), 0, &HMGoogleSyncPurgeDriver::groupsReturned, kMaxListReplyBytes);
}

void HMGoogleSyncPurgeDriver::groupsReturned(int status, const QByteArray &body)
{
    if (const QString failure = HMGoogleSyncDriver::listingStatusText(status, true); !failure.isEmpty()) {
        fail(failure);
        return;
    }
    // A 404 leaves the group queue empty, so purgeGroups goes straight on to the contacts.
    if (status != 404) {
        const std::optional<QVariantMap> feed = googlecontactfeed::parseFeed(body);
        if (!feed || !googlecontactfeed::isFeed(*feed)) {
            fail(QStringLiteral("Google's list of contact groups could not be read.") + kNotEmptied);
            return;
        }
        parseGroupsResponseDictionary(*feed);
    }
    DDLogInfo(QStringLiteral("groupNamesAndIds.count %1").arg(m_groupNamesAndIds.size()));
    // The group deletions reuse this listing's client with these headers, since purgeGroups makes
    // no client of its own.
    setContactDeletionHeaders();
    purgeGroups();
}

void HMGoogleSyncPurgeDriver::parseGroupsResponseDictionary(const QVariantMap &feed)
{
    QSet<QString> ids;
    for (const QVariant &value : googlecontactfeed::entriesOf(feed)) {
        const QVariantMap entry = value.toMap();
        if (!entry.contains(QStringLiteral("title")) || !entry.contains(QStringLiteral("id")))
            continue;
        const QString id = googlecontactfeed::nodeText(entry.value(QStringLiteral("id")));
        const QString title = googlecontactfeed::nodeText(entry.value(QStringLiteral("title")));
        // Google's system groups are left alone, and an id met twice in the feed is queued once so
        // it is not deleted twice.
        if (title.startsWith(QLatin1String("System Group: ")) || ids.contains(id))
            continue;
        ids.insert(id);
        m_groupNamesAndIds.append({id, title});
    }
}

void HMGoogleSyncPurgeDriver::purgeGroups()
{
    // With the queue empty hasNextEntry runs listGoogleContacts, so contacts are listed only after
    // every group deletion was taken.
    if (!googlequeue::hasNextEntry(stopsForCancel(), m_groupNamesAndIds, [this] { listGoogleContacts(); }))
        return;
    // The stored id is a path-like text; its last '/' part is what the deletion path wants, e.g.
    // ".../base/6" gives "6".
    const QString groupId = m_groupNamesAndIds.first().first.section(u'/', -1);
    send(groupDeletionPath(m_userEmail, groupId), 3, &HMGoogleSyncPurgeDriver::handlePurgeGroupResponse,
         googlehosts::kMaxDeletionReplyBytes);
}

void HMGoogleSyncPurgeDriver::handlePurgeGroupResponse(int status, const QByteArray &)
{
    // first() is still the group just deleted, as it is removed only after its status is taken.
    if (!deletionTaken(status, QStringLiteral("the contact group \"%1\"").arg(m_groupNamesAndIds.first().second)))
        return;
    ++m_numberOfGroupsDeleted;
    HMGoogleSyncDriver::showText(QStringLiteral("Deleting groups on Google %1").arg(m_numberOfGroupsDeleted));
    m_groupNamesAndIds.removeFirst();
    purgeGroups();
}

void HMGoogleSyncPurgeDriver::listGoogleContacts()
{
    if (stopsForCancel())
        return;
    // A batch size never set, or not positive, becomes 100.
    if (m_batchSize <= 0)
        m_batchSize = 100;
    // A start index of 0 marks a new listing: paging restarts at 1 and gathered ids are dropped;
    // parseContactsResponseDictionary sets it back to 0 when paging ends.
    if (m_contactsStartingIndex <= 0) {
        m_contactsStartingIndex = 1;
        m_contactsToPurge.clear();
        m_contactsSeen.clear();
    }
    // The Contacts map is cleared before every page request, not only the first.
    clearMap(QStringLiteral("Contacts"));
    // From the second page on, e.g. start index 101 with a batch of 100, the progress text shows
    // the count gathered so far.
    if (m_contactsStartingIndex >= m_batchSize)
        HMGoogleSyncDriver::showProgress(
            QStringLiteral("Getting Google contacts to purge %1").arg(m_contactsToPurge.size()), 0.1);
    else
        HMGoogleSyncDriver::showProgress(QStringLiteral("Getting Google contacts to purge"), 0.2);
    makeContactsClient();
    send(contactsPagePath(m_userEmail, m_contactsStartingIndex, m_batchSize), 0,
         &HMGoogleSyncPurgeDriver::contactsPageReturned, kMaxListReplyBytes);
}

void HMGoogleSyncPurgeDriver::contactsPageReturned(int status, const QByteArray &body)
{
    if (const QString failure = HMGoogleSyncDriver::listingStatusText(status, true); !failure.isEmpty()) {
        fail(failure);
        return;
    }
    // A 404 stands for a feed with no entries, so the listing ends and deletion starts with what
    // was gathered.
    std::optional<QVariantMap> feed = QVariantMap{{QStringLiteral("__name"), QStringLiteral("feed")}};
    if (status != 404)
        feed = googlecontactfeed::parseFeed(body);
    if (!feed || !googlecontactfeed::isFeed(*feed)) {
        fail(QStringLiteral("Google's list of contacts could not be read.") + kNotEmptied);
        return;
    }
    parseContactsResponseDictionary(*feed);
}

// A page that brings only ids listed before would never end the listing.
void HMGoogleSyncPurgeDriver::parseContactsResponseDictionary(const QVariantMap &feed)
{
    HMGoogleSyncDriver::showProgress(QStringLiteral("Purging contacts on Google"), 0.12);
    const QVariantList entries = googlecontactfeed::entriesOf(feed);
    // isRepeat starts true only for a page with entries and stays true only while every entry with
    // an id was seen before; an empty page is never a repeat.
    bool isRepeat = !entries.isEmpty();
    for (const QVariant &entry : entries) {
        const QString id = googlecontactfeed::nodeText(entry.toMap().value(QStringLiteral("id")));
        if (id.isEmpty())
            continue;
        isRepeat = isRepeat && m_contactsSeen.contains(id);
        // Only a new id is queued, so a contact listed on two pages is deleted once.
        if (!m_contactsSeen.contains(id))
            m_contactsToPurge << id;
        m_contactsSeen.insert(id);
    }
    if (isRepeat) {
        fail(QStringLiteral("Google listed the same contacts again.") + kNotEmptied);
        return;
    }
    if (isEndlessListing(QString(), m_contactsToPurge.size()))
        return;
    const qint64 startIndex = m_contactsStartingIndex;
    // The next page starts after this page's entries, e.g. start 1 with 100 entries gives 101.
    m_contactsStartingIndex += entries.size();
    if (googlecontactfeed::hasMorePages(googlecontactfeed::pagingOf(feed), startIndex, entries.size(), m_batchSize)) {
        listGoogleContacts();
        return;
    }
    // Reset so that a later purgeContacts lists again from the first page.
    m_contactsStartingIndex = 0;
    setContactDeletionHeaders();
    purgeGoogleContacts();
}

void HMGoogleSyncPurgeDriver::purgeGoogleContacts()
{
    const auto finish = [this] { finishConduit(QStringLiteral("Contacts"), QStringLiteral("DONE!!!!!!!!")); };
    if (!googlequeue::hasNextEntry(stopsForCancel(), m_contactsToPurge, finish))
        return;
    // As for groups, only the last path part of the contact id goes into the deletion path.
    const QString contactId = m_contactsToPurge.first().section(u'/', -1);
    send(contactDeletionPath(contactId), 3, &HMGoogleSyncPurgeDriver::handlePurgeContactsResponse,
         googlehosts::kMaxDeletionReplyBytes);
}

void HMGoogleSyncPurgeDriver::handlePurgeContactsResponse(int status, const QByteArray &)
{
    if (!deletionTaken(status, QStringLiteral("a contact")))
        return;
    ++m_deletedContactsCounter;
    HMGoogleSyncDriver::showText(QStringLiteral("Deleting Google contacts %1").arg(m_deletedContactsCounter));
    // Removed only after the deletion was taken, so a refused one stays at the head when the purge
    // stops.
    m_contactsToPurge.removeFirst();
    purgeGoogleContacts();
}
