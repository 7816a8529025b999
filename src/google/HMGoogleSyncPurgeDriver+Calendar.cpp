// The purge of the calendar: every event of the calendars the profile syncs and of the calendar it
// writes to, gathered page by page, then deleted one at a time. Cancelled events are gone already.
#include "google/HMGoogleSyncPurgeDriver.h"

#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "google/GoogleHosts.h"
#include "google/GoogleQueueStep.h"
#include "google/HMGoogleSyncDriver.h"
#include "sync/HMProfile.h"

// The calendar written to is listed after the synced ones, once: listed twice, each of its events
// would be gathered and deleted twice.
void HMGoogleSyncPurgeDriver::purgeCalendar()
{
    // Clearing m_ended lets cancel and fail report this run, since both return at once while it is
    // still set from an earlier purge.
    m_ended = false;
    // The Calendar map and its side files are cleared before any listing, so a purge that stops
    // partway leaves no pairs pointing at events it may already have deleted.
    clearMap(QStringLiteral("Calendar"));
    const std::shared_ptr<HMProfile> current = profile();
    const QStringList synced = current ? current->googleCalendarIdentifiersToSync() : QStringList();
    // With no profile or no synced ids the list is just "primary"; e.g. synced {A, B} and an empty
    // writeTo gives {A, B, primary}.
    m_mutableCalendars = synced.isEmpty() ? QStringList{QStringLiteral("primary")} : synced;
    const QString writeTo = current ? current->googleCalendarIdentifierToWriteTo() : QString();
    const QString defaultCalendar = writeTo.isEmpty() ? QStringLiteral("primary") : writeTo;
    // Stored so that purgeNextEvent has a calendar for a queued key that holds no '@'.
    GlobalVariables::setDefaultGoogleCalendatIdentifier(defaultCalendar);
    if (!m_mutableCalendars.contains(defaultCalendar))
        m_mutableCalendars << defaultCalendar;
    m_allGoogleEvents.clear();
    m_pageTokensFollowed.clear();
    // The list is never empty here, so first() is defined; m_mutableCalendars works as a queue
    // whose head is the calendar being listed.
    listEventsForCalendarId(m_mutableCalendars.first(), QString());
}

void HMGoogleSyncPurgeDriver::listEventsForCalendarId(const QString &calendarId, const QString &pageToken)
{
    if (stopsForCancel())
        return;
    const QString id = calendarId.isEmpty() ? QStringLiteral("primary") : calendarId;
    DDLogInfo(QStringLiteral("Purge driver querying Calendar: %1").arg(id));
    if (pageToken.isEmpty())
        HMGoogleSyncDriver::showProgress(QStringLiteral("Getting Google calendar events to purge"), 0.2);
    else
        HMGoogleSyncDriver::showProgress(
            QStringLiteral("Getting Google calendar events to purge %1").arg(m_allGoogleEvents.size()), 0.14);
    makeClient(googlehosts::apiHost());
    send(eventListPath(id, pageToken), 0, &HMGoogleSyncPurgeDriver::eventPageReturned, googlehosts::kMaxPageReplyBytes);
}

void HMGoogleSyncPurgeDriver::eventPageReturned(int status, const QByteArray &body)
{
    // A nullopt means fail has already ended the purge; a 404 arrives as an empty map, so that
    // calendar counts as having no events.
    std::optional<QVariantMap> response = jsonListing(status, body, QStringLiteral("events"));
    if (!response)
        return;
    const QString calendarId = m_mutableCalendars.value(0);
    // The reply names no calendar, so the head of the queue, the one listEventsForCalendarId asked
    // for, is stored in it for parseEventListResponse to read back.
    response->insert(QStringLiteral("googleCalendarId"), calendarId.isEmpty() ? QStringLiteral("primary") : calendarId);
    parseEventListResponse(*response);
}

void HMGoogleSyncPurgeDriver::parseEventListResponse(const QVariantMap &response)
{
    if (stopsForCancel())
        return;
    const QString calendarId = response.value(QStringLiteral("googleCalendarId")).toString();
    for (const QVariant &value : response.value(QStringLiteral("items")).toList()) {
        const QVariantMap item = value.toMap();
        const QString id = item.value(QStringLiteral("id")).toString();
        // Keys are "eventId@calendarId", e.g. "abc@primary", so each deletion goes to the calendar
        // its event was listed in.
        if (!id.isEmpty() && item.value(QStringLiteral("status")).toString() != QLatin1String("cancelled"))
            m_allGoogleEvents << id + u'@' + calendarId;
    }
    const QString token = response.value(QStringLiteral("nextPageToken")).toString();
    if (!token.isEmpty()) {
        // A repeated token or too many ids makes isEndlessListing call fail, and nothing more is
        // sent.
        if (!isEndlessListing(token, m_allGoogleEvents.size()))
            listEventsForCalendarId(calendarId, token);
        return;
    }
    // Tokens are compared only within one calendar's listing, so each calendar starts with an
    // empty set.
    m_pageTokensFollowed.clear();
    // With one calendar left the listing is complete and deletion starts; otherwise the head is
    // dropped and the next calendar is listed from its first page.
    if (m_mutableCalendars.size() < 2) {
        purgeNextEvent();
        return;
    }
    m_mutableCalendars.removeFirst();
    listEventsForCalendarId(m_mutableCalendars.first(), QString());
}

void HMGoogleSyncPurgeDriver::purgeNextEvent()
{
    const auto finish = [this] {
        finishConduit(QStringLiteral("Calendar"), QStringLiteral("DONE WITH CALENDAR!!!!!"));
    };
    // Only when hasNextEntry returns true is a deletion sent; finish is handed to it as the end of
    // the Calendar conduit.
    if (!googlequeue::hasNextEntry(stopsForCancel(), m_allGoogleEvents, finish))
        return;
    const QString key = m_allGoogleEvents.first();
    // The split is at the first '@', so a calendar id that itself holds '@' stays whole; a key
    // without '@' is taken whole as the event id.
    const qsizetype at = key.indexOf(u'@');
    const QString eventId = at < 0 ? key : key.left(at);
    const QString calendarId = at < 0 ? GlobalVariables::getDefaultGoogleCalendatIdentifier() : key.mid(at + 1);
    makeClient(googlehosts::apiHost());
    send(eventDeletionPath(calendarId, eventId), 3, &HMGoogleSyncPurgeDriver::handleDeleteEventResponse,
         googlehosts::kMaxDeletionReplyBytes);
}

void HMGoogleSyncPurgeDriver::handleDeleteEventResponse(int status, const QByteArray &)
{
    // On a refused status deletionTaken has already failed the purge, so the key stays queued and
    // no further request goes out.
    if (!deletionTaken(status, QStringLiteral("an event")))
        return;
    ++m_deletedEventsCounter;
    HMGoogleSyncDriver::showProgress(QStringLiteral("Deleting events on Google %1").arg(m_deletedEventsCounter), 0.16);
    // The head is removed only after Google took its deletion, so first() is always the event the
    // pending reply is for.
    m_allGoogleEvents.removeFirst();
    purgeNextEvent();
}
