// Calendar v3 events of the Google peer: listed by page with "updatedMin" and "showDeleted", written
// one event at a time. Series come back whole, with one item per changed or cancelled occurrence.
#include "GooglePeer.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace googlepeer {

namespace {

// Content type of every event reply and error-free body sent by listEvents and writeEvent.
const char kEventJsonType[] = "application/json; charset=UTF-8";
// Page size when the request has no "maxResults"; listEvents clamps any given value into
// 1..kLargestPageSize.
constexpr int kDefaultPageSize = 250;
constexpr int kLargestPageSize = 2500;

// "p" and the offset, base64: it ends in "=" as Google's tokens may.
QString pageToken(qsizetype offset)
{
    // The offset as text after a "p" marker, e.g. offset 250 gives "p250" (4 bytes); offsetOfToken
    // reads the marker and the number back.
    QByteArray plain = "p" + QByteArray::number(offset);
    // Base64 of a length divisible by 3 has no "=" padding, so a space is appended until it isn't:
    // "p25" (3 bytes) becomes "p25 " (4 bytes), whose encoding ends in "==". The space is stripped
    // by trimmed() when the token is read.
    while (plain.size() % 3 == 0)
        plain += ' ';
    return QString::fromLatin1(plain.toBase64());
}

// Inverse of pageToken: a token that is absent, not base64, lacks the "p" marker or holds a
// negative or non-numeric number yields offset 0, so a bad token restarts the listing from the
// first item.
qsizetype offsetOfToken(const QString &token)
{
    const QByteArray plain = QByteArray::fromBase64(token.toLatin1()).trimmed();
    // toLongLong returns 0 on text that is not a number, and std::max turns a negative offset into
    // 0.
    return plain.startsWith('p') ? std::max<qsizetype>(0, plain.mid(1).toLongLong()) : 0;
}

// Google's ids of events: base32hex (lower-case a to v and digits), 5 to 1024 characters.
bool isValidEventId(const QString &id)
{
    // Anchored on both ends, so upper-case letters, "w" to "z", "_" or a length outside 5..1024
    // all fail.
    static const QRegularExpression pattern(QStringLiteral("^[a-v0-9]{5,1024}$"));
    return pattern.match(id).hasMatch();
}

// An occurrence id: the series id, "_" and the original start ("20210304T090000Z" or "20210304").
bool splitOccurrenceId(const QString &id, QString &series, QJsonObject &originalStart)
{
    // Group 1 is the series id under the same rule as isValidEventId, group 2 the day, and the
    // optional group 3 the UTC time; an id without "_" never matches.
    static const QRegularExpression pattern(QStringLiteral("^([a-v0-9]{5,1024})_(\\d{8})(T\\d{6}Z)?$"));
    const QRegularExpressionMatch match = pattern.match(id);
    if (!match.hasMatch())
        return false;
    series = match.captured(1);
    const QString day = match.captured(2);
    // Rebuilds the day as ISO text: "20210304" gives "2021-03-04".
    const QString date = day.left(4) + u'-' + day.mid(4, 2) + u'-' + day.mid(6, 2);
    const QString time = match.captured(3);
    // Without a time the occurrence belongs to an all-day series and gets {"date": "2021-03-04"};
    // with "T090000Z" it gets {"dateTime": "2021-03-04T09:00:00Z"}.
    if (time.isEmpty())
        originalStart = QJsonObject{{QStringLiteral("date"), date}};
    else
        originalStart = QJsonObject{{QStringLiteral("dateTime"), date + u'T' + time.mid(1, 2) + u':' + time.mid(3, 2) + u':' +
                                                                     time.mid(5, 2) + u'Z'}};
    return true;
}

// What a listing shows of a cancelled event: Google keeps its id, status and place in its series.
QJsonObject cancelledItem(const QJsonObject &event, bool bare)
{
    // Unless the bare form is asked for, a cancelled event is listed with every field it had when
    // stored.
    if (!bare)
        return event;
    QJsonObject item{{QStringLiteral("kind"), QStringLiteral("calendar#event")},
                     {QStringLiteral("id"), event.value(QStringLiteral("id"))},
                     {QStringLiteral("status"), QStringLiteral("cancelled")}};
    // Only these two keys are carried over, so a bare cancelled occurrence still names its series
    // and original start, and a cancelled standalone event shows just kind, id and status.
    for (const char *key : {"recurringEventId", "originalStartTime"}) {
        if (event.contains(QLatin1String(key)))
            item.insert(QLatin1String(key), event.value(QLatin1String(key)));
    }
    return item;
}

} // namespace

// Called with the lock held.
QJsonObject GooglePeer::eventsOf(const QString &email, const QString &calendarId) const
{
    // An unknown account or calendar gives an empty object, so callers treat it as a calendar with
    // no events.
    return accountOf(email).value(QStringLiteral("events")).toObject().value(calendarId).toObject();
}

// Called with the lock held; the change is kept before the answer.
void GooglePeer::storeEvent(const QString &email, const QString &calendarId, const QJsonObject &event)
{
    // QJsonObject values are copies, so each level is taken out, changed and put back in turn;
    // skipping any of the inserts below would lose the write.
    QJsonObject account = accountOf(email);
    QJsonObject calendars = account.value(QStringLiteral("events")).toObject();
    QJsonObject events = calendars.value(calendarId).toObject();
    // Keyed by the event's "id", so a write with an existing id replaces the stored event whole.
    events.insert(event.value(QStringLiteral("id")).toString(), event);
    calendars.insert(calendarId, events);
    account.insert(QStringLiteral("events"), calendars);
    putAccount(email, account);
    // The record is noted before saveState, which puts the noted records into the journal line it
    // appends.
    noteRecordChanged({email, QStringLiteral("events"), calendarId, event.value(QStringLiteral("id")).toString()});
    // Each call appends its own journal line, so a series deletion writes one line per cancelled
    // record.
    saveState();
}

// Called with the lock held: the clock in milliseconds, later than every stamp handed out before.
QString GooglePeer::nextEventStamp()
{
    // A set m_clock overrides the wall clock; either is converted to UTC before comparing.
    QDateTime stamp = (m_clock.isValid() ? m_clock : QDateTime::currentDateTimeUtc()).toUTC();
    const QDateTime last = QDateTime::fromString(m_state.value(QStringLiteral("lastEventStamp")).toString(), Qt::ISODateWithMs);
    // Keeps stamps strictly increasing even when the clock stands still or goes back: with last
    // "10:00:00.000" and a clock reading of 10:00:00.000 or earlier, the stamp becomes
    // 10:00:00.001.
    if (last.isValid() && stamp <= last)
        stamp = last.addMSecs(1);
    // The fixed-width form with milliseconds and "Z" makes string order match time order, which
    // listEvents' sort relies on.
    const QString text = stamp.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
    m_state.insert(QStringLiteral("lastEventStamp"), text);
    return text;
}

// The calendar a path names: "primary", the account's address or one of its calendars; empty when
// none. Called with the lock held.
QString GooglePeer::calendarOfPath(const QString &email, const QString &segment) const
{
    // The segment is decoded only after the path was split, so an id containing "/" arrives whole.
    const QString id = QUrl::fromPercentEncoding(segment.toUtf8());
    // Both spellings map to the key "primary", so events written through either land in the same
    // store.
    if (id == QLatin1String("primary") || id == email)
        return QStringLiteral("primary");
    const QJsonArray calendars = accountOf(email).value(QStringLiteral("calendars")).toArray();
    for (const QJsonValue &calendar : calendars) {
        if (calendar.toObject().value(QStringLiteral("id")).toString() == id)
            return id;
    }
    return {};
}

// Handles /calendar/v3/calendars/{calendar}/events[/{event}]; false means the path is not an
// events path and nothing was sent, while true means a reply (possibly an error) was set.
bool GooglePeer::eventsService(const QString &email, const httplib::Request &request, httplib::Response &response,
                               const std::optional<Switch> &change)
{
    // The raw path: an encoded "/" or "#" inside an id stays inside its segment.
    const QString raw = QString::fromStdString(request.target).section(u'?', 0, 0);
    // "/calendar/v3/calendars/primary/events/abcde" gives six parts, and the collection URL
    // without an event gives five.
    const QStringList parts = raw.split(u'/', Qt::SkipEmptyParts);
    if (parts.size() < 5 || parts.size() > 6 || parts[0] != QLatin1String("calendar") || parts[1] != QLatin1String("v3") ||
        parts[2] != QLatin1String("calendars") || parts[4] != QLatin1String("events"))
        return false;
    QString calendarId;
    {
        // The lock is held only to resolve the calendar and is released before dispatch, since
        // each handler below takes m_mutex itself.
        const std::lock_guard lock(m_mutex);
        calendarId = calendarOfPath(email, parts[3]);
    }
    if (calendarId.isEmpty()) {
        sendError(response, 404, QStringLiteral("Not Found"));
        return true;
    }
    // An empty id marks the collection URL; POST passes an empty id explicitly so writeEvent
    // treats it as an insert.
    const QString eventId = parts.size() == 6 ? QUrl::fromPercentEncoding(parts[5].toUtf8()) : QString();
    if (parts.size() == 5 && request.method == "GET")
        listEvents(email, calendarId, request, response, change);
    else if (parts.size() == 5 && request.method == "POST")
        writeEvent(email, calendarId, QString(), request, response);
    else if (parts.size() == 6 && request.method == "PUT")
        writeEvent(email, calendarId, eventId, request, response);
    else if (parts.size() == 6 && request.method == "DELETE")
        deleteEvent(email, calendarId, eventId, response);
    else
        sendError(response, 405, QStringLiteral("Method Not Allowed"));
    return true;
}

// The events a listing shows, in no order, and the calendar's entry.
QList<QJsonObject> GooglePeer::listedEvents(const QString &email, const QString &calendarId, const QDateTime &updatedMin,
                                            bool showDeleted, QJsonObject &calendar) const
{
    QList<QJsonObject> listed;
    // The lock covers the whole scan, so the events, the series checks and the calendar entry come
    // from one consistent state.
    const std::lock_guard lock(m_mutex);
    const QJsonObject events = eventsOf(email, calendarId);
    for (auto it = events.begin(); it != events.end(); ++it) {
        const QJsonObject event = it.value().toObject();
        const bool cancelled = event.value(QStringLiteral("status")).toString() == QLatin1String("cancelled");
        const QDateTime updated = QDateTime::fromString(event.value(QStringLiteral("updated")).toString(), Qt::ISODateWithMs);
        // Cancelled occurrences of a series still there are listed without showDeleted too.
        const QString series = event.value(QStringLiteral("recurringEventId")).toString();
        // An occurrence counts as belonging to a live series only when the series record exists in
        // this calendar and is not cancelled.
        const bool seriesAlive = !series.isEmpty() && events.contains(series) &&
                                 events.value(series).toObject().value(QStringLiteral("status")).toString() !=
                                     QLatin1String("cancelled");
        // Skipped when it is cancelled and not shown, older than updatedMin, or a client's own
        // unchanged write during an incremental listing; hidesOwnWrite returns false for full
        // listings.
        if ((cancelled && !showDeleted && !seriesAlive) || (updatedMin.isValid() && updated < updatedMin) ||
            hidesOwnWrite({email, QStringLiteral("events"), calendarId, it.key()}, updatedMin.isValid()))
            continue;
        listed.append(event);
    }
    // The entry stays empty for "primary" unless the account's calendars list has an entry with
    // that id.
    for (const QJsonValue &entry : accountOf(email).value(QStringLiteral("calendars")).toArray()) {
        if (entry.toObject().value(QStringLiteral("id")).toString() == calendarId)
            calendar = entry.toObject();
    }
    return listed;
}

// The calendar's own "timeZone", else the account's (the primary calendar's), else "UTC".
QString GooglePeer::calendarTimeZone(const QString &email, const QJsonObject &calendar) const
{
    // Read outside the lock since only the passed-in copy is used; the lock is taken only for the
    // account fallback.
    if (const QString zone = calendar.value(QStringLiteral("timeZone")).toString(); !zone.isEmpty())
        return zone;
    const std::lock_guard lock(m_mutex);
    const QString zone = accountOf(email).value(QStringLiteral("timeZone")).toString();
    return zone.isEmpty() ? QStringLiteral("UTC") : zone;
}

void GooglePeer::listEvents(const QString &email, const QString &calendarId, const httplib::Request &request,
                            httplib::Response &response, const std::optional<Switch> &change)
{
    const QDateTime updatedMin =
        QDateTime::fromString(QString::fromStdString(request.get_param_value("updatedMin")), Qt::ISODateWithMs);
    // An absent "updatedMin" gives an invalid time and means a full listing; a present but
    // unparseable one is a 400.
    if (request.has_param("updatedMin") && !updatedMin.isValid()) {
        sendError(response, 400, QStringLiteral("Bad Request"));
        return;
    }
    // Google lists deletions since updatedMin whatever showDeleted says.
    const bool showDeleted = request.get_param_value("showDeleted") == "true" || updatedMin.isValid();
    const QString maxText = QString::fromStdString(request.get_param_value("maxResults"));
    // A non-numeric "maxResults" reads as 0 and is clamped up to 1; 5000 is clamped down to 2500.
    int perPage = std::clamp(maxText.isEmpty() ? kDefaultPageSize : maxText.toInt(), 1, kLargestPageSize);
    // Both switches force two items per page, so even a few events span several pages.
    const bool smallPages = change && (change->kind == SwitchKind::SmallPages || change->kind == SwitchKind::RepeatedPageToken);
    if (smallPages)
        perPage = 2;
    {
        // A positive "eventPageSize" in the state caps the page size further; 0 or absent leaves
        // it as is.
        const std::lock_guard lock(m_mutex);
        if (const int bound = m_state.value(QStringLiteral("eventPageSize")).toInt(); bound > 0)
            perPage = std::min(perPage, bound);
    }
    const bool repeats = change && change->kind == SwitchKind::RepeatedPageToken;
    // Under RepeatedPageToken every request starts at offset 0 whatever token it sends.
    const qsizetype start = repeats ? 0 : offsetOfToken(QString::fromStdString(request.get_param_value("pageToken")));
    QJsonObject calendar;
    QList<QJsonObject> listed = listedEvents(email, calendarId, updatedMin, showDeleted, calendar);
    // Ordered by "updated" and then by id, so the order is stable between requests and page
    // offsets point at the same items each time.
    std::sort(listed.begin(), listed.end(), [](const QJsonObject &a, const QJsonObject &b) {
        const QString left = a.value(QStringLiteral("updated")).toString();
        const QString right = b.value(QStringLiteral("updated")).toString();
        return left != right ? left < right : a.value(QStringLiteral("id")).toString() < b.value(QStringLiteral("id")).toString();
    });
    const bool bare = change && change->kind == SwitchKind::BareCancelled;
    QJsonArray items;
    // With 5 listed events and perPage 2, start 0 returns items 0 and 1, start 2 returns 2 and 3,
    // and start 4 returns item 4.
    for (qsizetype at = start; at < listed.size() && at < start + perPage; ++at) {
        const QJsonObject &event = listed.at(at);
        const bool cancelled = event.value(QStringLiteral("status")).toString() == QLatin1String("cancelled");
        items.append(cancelled ? cancelledItem(event, bare) : event);
    }
    QJsonObject reply{{QStringLiteral("kind"), QStringLiteral("calendar#events")},
                      {QStringLiteral("summary"), calendarId == QLatin1String("primary")
                                                      ? email
                                                      : calendar.value(QStringLiteral("summary")).toString()},
                      {QStringLiteral("timeZone"), calendarTimeZone(email, calendar)},
                      {QStringLiteral("accessRole"), QStringLiteral("owner")},
                      {QStringLiteral("defaultReminders"),
                       calendar.contains(QStringLiteral("defaultReminders"))
                           ? calendar.value(QStringLiteral("defaultReminders"))
                           : QJsonArray{QJsonObject{{QStringLiteral("method"), QStringLiteral("popup")},
                                                    {QStringLiteral("minutes"), 30}}}},
                      {QStringLiteral("items"), items}};
    // The last page carries no token: with start 4, 4 + 2 = 6 is not below 5. Under
    // RepeatedPageToken the token always encodes perPage and is ignored on the next request.
    if (start + perPage < listed.size())
        reply.insert(QStringLiteral("nextPageToken"), pageToken(repeats ? perPage : start + perPage));
    response.set_content(QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString(), kEventJsonType);
}

// An insert keeps the "id" it was sent (409 when the calendar holds it, deleted or not); an update
// replaces the event, or makes the changed occurrence of a series its id names.
void GooglePeer::writeEvent(const QString &email, const QString &calendarId, const QString &eventId,
                            const httplib::Request &request, httplib::Response &response)
{
    // A body that parses to something other than an object gives an empty event rather than an
    // error.
    QJsonParseError error;
    QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &error).object();
    if (error.error != QJsonParseError::NoError) {
        sendError(response, 400, QStringLiteral("Parse Error"));
        return;
    }
    // Held to the end, so the existence checks, the counter, the stamp and the store act on one
    // state.
    const std::lock_guard lock(m_mutex);
    const QJsonObject events = eventsOf(email, calendarId);
    QString id = eventId;
    if (id.isEmpty()) {
        id = event.value(QStringLiteral("id")).toString();
        if (id.isEmpty()) {
            // The counter lives in the state and is journalled with it, so generated ids keep
            // advancing across restarts.
            const int counter = m_state.value(QStringLiteral("counter")).toInt() + 1;
            m_state.insert(QStringLiteral("counter"), counter);
            // Base 32 gives digits and the letters a to v, padded to eight characters: counter 1
            // gives "e00000001", which is nine characters and passes isValidEventId.
            id = QStringLiteral("e%1").arg(QString::number(counter, 32).rightJustified(8, u'0'));
        } else if (!isValidEventId(id)) {
            sendError(response, 400, QStringLiteral("Invalid resource id value."));
            return;
        } else if (events.contains(id)) {
            sendError(response, 409, QStringLiteral("The requested identifier already exists."));
            return;
        }
        // An empty "created" is overwritten with the stamp below, so any value the client sent is
        // dropped on insert.
        event.insert(QStringLiteral("created"), QString());
    } else if (!events.contains(id)) {
        // An update to an id the calendar lacks is accepted only as a changed occurrence of a
        // stored series; the new record gets its own key.
        QString series;
        QJsonObject originalStart;
        if (!splitOccurrenceId(id, series, originalStart) || !events.contains(series)) {
            sendError(response, 404, QStringLiteral("Not Found"));
            return;
        }
        event.insert(QStringLiteral("recurringEventId"), series);
        event.insert(QStringLiteral("originalStartTime"), originalStart);
    } else if (events.value(id).toObject().value(QStringLiteral("status")).toString() == QLatin1String("cancelled") &&
               event.value(QStringLiteral("status")).toString() != QLatin1String("confirmed")) {
        // A cancelled event can be revived only by a write that sends "status": "confirmed"; any
        // other update to it is refused.
        sendError(response, 410, QStringLiteral("Resource has been deleted"));
        return;
    } else {
        // The series link, the original start and the creation time survive an update that leaves
        // them out.
        for (const char *key : {"recurringEventId", "originalStartTime", "created"}) {
            const QJsonObject old = events.value(id).toObject();
            if (old.contains(QLatin1String(key)) && !event.contains(QLatin1String(key)))
                event.insert(QLatin1String(key), old.value(QLatin1String(key)));
        }
    }
    // Taken after every check has passed, so a refused write does not advance "lastEventStamp".
    const QString stamp = nextEventStamp();
    event.insert(QStringLiteral("kind"), QStringLiteral("calendar#event"));
    event.insert(QStringLiteral("id"), id);
    event.insert(QStringLiteral("updated"), stamp);
    if (event.value(QStringLiteral("created")).toString().isEmpty())
        event.insert(QStringLiteral("created"), stamp);
    if (!event.contains(QStringLiteral("status")))
        event.insert(QStringLiteral("status"), QStringLiteral("confirmed"));
    // The organizer is always overwritten with the account itself.
    event.insert(QStringLiteral("organizer"), QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("self"), true}});
    storeEvent(email, calendarId, event);
    response.status = 200;
    response.set_content(QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString(), kEventJsonType);
}

// A deletion marks the event cancelled (its "updated" moves); a series takes its occurrences with it.
// An event deleted before answers 410, an unknown one 404.
void GooglePeer::deleteEvent(const QString &email, const QString &calendarId, const QString &eventId,
                             httplib::Response &response)
{
    // The scan below uses this snapshot of events, taken before any cancellation is stored.
    const std::lock_guard lock(m_mutex);
    const QJsonObject events = eventsOf(email, calendarId);
    QJsonObject event = events.value(eventId).toObject();
    QString series;
    QJsonObject originalStart;
    // An occurrence never stored on its own can still be deleted: a stub with its series and
    // original start is created and stored as cancelled.
    if (event.isEmpty() && splitOccurrenceId(eventId, series, originalStart) && events.contains(series)) {
        event = QJsonObject{{QStringLiteral("id"), eventId}, {QStringLiteral("recurringEventId"), series},
                            {QStringLiteral("originalStartTime"), originalStart}};
    } else if (event.isEmpty()) {
        sendError(response, 404, QStringLiteral("Not Found"));
        return;
    } else if (event.value(QStringLiteral("status")).toString() == QLatin1String("cancelled")) {
        sendError(response, 410, QStringLiteral("Resource has been deleted"));
        return;
    }
    event.insert(QStringLiteral("status"), QStringLiteral("cancelled"));
    event.insert(QStringLiteral("updated"), nextEventStamp());
    storeEvent(email, calendarId, event);
    // Only deleting a series finds records here, because occurrences name their series in
    // "recurringEventId"; those already cancelled keep their old stamp.
    for (auto it = events.begin(); it != events.end(); ++it) {
        QJsonObject occurrence = it.value().toObject();
        if (occurrence.value(QStringLiteral("recurringEventId")).toString() != eventId ||
            occurrence.value(QStringLiteral("status")).toString() == QLatin1String("cancelled"))
            continue;
        occurrence.insert(QStringLiteral("status"), QStringLiteral("cancelled"));
        // Each occurrence takes a fresh stamp, so all of them sort after the series in the next
        // listing.
        occurrence.insert(QStringLiteral("updated"), nextEventStamp());
        storeEvent(email, calendarId, occurrence);
    }
    // The reply is 204 with no body.
    response.status = 204;
}

// A user's edit on Google: the event (with its "id") put into the calendar as it stands, stamped.
bool GooglePeer::userPutEvent(const QString &email, const QString &calendarId, QJsonObject event)
{
    const std::lock_guard lock(m_mutex);
    const QString calendar = calendarOfPath(email, calendarId);
    // Unlike writeEvent, this path never makes ids, so an event without one is refused.
    if (calendar.isEmpty() || event.value(QStringLiteral("id")).toString().isEmpty())
        return false;
    // "created" and "organizer" are left as given, and a missing "status" becomes "confirmed".
    event.insert(QStringLiteral("kind"), QStringLiteral("calendar#event"));
    event.insert(QStringLiteral("updated"), nextEventStamp());
    if (!event.contains(QStringLiteral("status")))
        event.insert(QStringLiteral("status"), QStringLiteral("confirmed"));
    // calendarOfPath has already mapped the account's address to "primary", so the event lands in
    // the same store the client reads.
    storeEvent(email, calendar, event);
    return true;
}

} // namespace googlepeer
