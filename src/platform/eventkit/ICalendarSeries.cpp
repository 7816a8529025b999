/*
 * Keeps a VCALENDAR's recurring series and their detached occurrences consistent as single
 * occurrences are saved, removed or used to end a series. Items are grouped by UID: the master is
 * the VEVENT or VTODO without RECURRENCE-ID, and overrides are VEVENTs whose RECURRENCE-ID names
 * the original start they replace. Detaching clones the master into a one-off override, excluding
 * adds EXDATEs, and ending rewrites every RRULE to stop with an UNTIL. Overrides are matched to
 * occurrences by comparing icalcodec::recurrenceIdOf with a QDateTime, and the editing functions
 * stamp the master through icalcodec.
 */
#include "platform/eventkit/ICalendarSeries.h"

#include "platform/eventkit/EKEvent.h"
#include "platform/eventkit/ICalendarCodec.h"
#include "platform/eventkit/ICalendarText.h"

#include <QCryptographicHash>
#include <QSet>

namespace platform::icalseries {

namespace {

bool isItemKind(icalcomponent_kind kind)
{
    return kind == ICAL_VEVENT_COMPONENT || kind == ICAL_VTODO_COMPONENT;
}

bool hasUid(icalcomponent *item, const QString &uid)
{
    const char *text = icalcomponent_get_uid(item);
    return text && QString::fromUtf8(text) == uid;
}

void removeProperties(icalcomponent *item, icalproperty_kind kind)
{
    // The first match is fetched anew after each removal, so the loop never steps an iterator
    // through a list it has just changed; it ends once no property of the kind is left.
    while (icalproperty *property = icalcomponent_get_first_property(item, kind)) {
        icalcomponent_remove_property(item, property);
        icalproperty_free(property);
    }
}

void removeComponent(icalcomponent *calendar, icalcomponent *item)
{
    // The component is freed, so any pointer the caller still holds to it dangles afterwards.
    icalcomponent_remove_component(calendar, item);
    icalcomponent_free(item);
}

// The occurrence as a time written the way the series' start is: same zone, date or date-time.
icaltimetype timeLikeStart(icalcomponent *master, const QDateTime &occurrence)
{
    const icaltimetype start = icalcomponent_get_dtstart(master);
    // A nonzero is_date makes the occurrence a plain date: with an all-day start, an occurrence on
    // 5 March is written as 20240305 and not as a date-time.
    return icalcodec::icalTimeFromDate(occurrence, start.zone, start.is_date != 0);
}

void dropOverrides(icalcomponent *calendar, const QString &uid, const QDateTime &from, bool onlyThatOne)
{
    // The overrides are collected into a list first, so freeing them here does not disturb a walk
    // over the calendar.
    for (icalcomponent *item : overridesOf(calendar, uid)) {
        const QDateTime recurrenceId = icalcodec::recurrenceIdOf(item);
        // With onlyThatOne, only the override at exactly `from` goes; otherwise every override at
        // or after it goes, so cutting at 10 March also drops overrides of 12 and 20 March.
        if (onlyThatOne ? recurrenceId == from : recurrenceId >= from)
            removeComponent(calendar, item);
    }
}

} // namespace

icalcomponent *newCalendar()
{
    icalcomponent *calendar = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(calendar, icalproperty_new_version("2.0"));
    icalcomponent_add_property(calendar, icalproperty_new_prodid("-//Harrowmere//Calendar Store//EN"));
    return calendar;
}

icalcomponent *masterOf(icalcomponent *calendar, const QString &uid, icalcomponent_kind kind)
{
    for (icalcomponent *item = icalcomponent_get_first_component(calendar, kind); item;
         item = icalcomponent_get_next_component(calendar, kind)) {
        // The first item of the kind with the UID and no RECURRENCE-ID wins; later duplicates are
        // never returned.
        if (hasUid(item, uid) && !icalcomponent_get_first_property(item, ICAL_RECURRENCEID_PROPERTY))
            return item;
    }
    return nullptr;
}

QList<icalcomponent *> overridesOf(icalcomponent *calendar, const QString &uid)
{
    QList<icalcomponent *> result;
    // Only VEVENTs are searched, so a VTODO carrying a RECURRENCE-ID is never returned as an
    // override.
    for (icalcomponent *item = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); item;
         item = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        if (hasUid(item, uid) && icalcomponent_get_first_property(item, ICAL_RECURRENCEID_PROPERTY))
            result.append(item);
    }
    return result;
}

QHash<QString, ItemsOfUid> itemsByUid(icalcomponent *calendar)
{
    QHash<QString, ItemsOfUid> items;
    for (icalcomponent *item = icalcomponent_get_first_component(calendar, ICAL_ANY_COMPONENT); item;
         item = icalcomponent_get_next_component(calendar, ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind kind = icalcomponent_isa(item);
        const char *uid = icalcomponent_get_uid(item);
        if (!isItemKind(kind) || !uid)
            continue;
        ItemsOfUid &found = items[QString::fromUtf8(uid)];
        const bool isDetached = icalcomponent_get_first_property(item, ICAL_RECURRENCEID_PROPERTY) != nullptr;
        icalcomponent *&master = kind == ICAL_VEVENT_COMPONENT ? found.event : found.todo;
        // A detached VTODO is skipped entirely, and a second master of one kind and UID is
        // ignored, keeping the first as masterOf does.
        if (isDetached && kind == ICAL_VEVENT_COMPONENT)
            found.overrides.append(item);
        else if (!isDetached && !master)
            master = item;
    }
    return items;
}

icalcomponent *overrideAt(icalcomponent *calendar, const QString &uid, const QDateTime &occurrence)
{
    for (icalcomponent *item : overridesOf(calendar, uid)) {
        if (icalcodec::recurrenceIdOf(item) == occurrence)
            return item;
    }
    return nullptr;
}

bool isRecurring(icalcomponent *master)
{
    // A moved occurrence is one occurrence, whatever RDATEs it carries.
    return master && !icalcomponent_get_first_property(master, ICAL_RECURRENCEID_PROPERTY) &&
           (icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
            icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY));
}

void detachOccurrence(icalcomponent *calendar, icalcomponent *master, const EKEvent &event)
{
    const QString uid = event.eventIdentifier();
    // Any earlier override of this occurrence goes first, so the calendar never holds two items
    // for one RECURRENCE-ID.
    dropOverrides(calendar, uid, event.occurrenceDate(), true);
    // The clone keeps the master's other properties and subcomponents; the rule properties are
    // stripped so the copy stands for one occurrence, and RECURRENCE-ID so only the one added
    // below remains.
    icalcomponent *detached = icalcomponent_new_clone(master);
    for (icalproperty_kind kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY,
                                   ICAL_RECURRENCEID_PROPERTY})
        removeProperties(detached, kind);
    icalcodec::writeEvent(calendar, detached, event, false);
    // RECURRENCE-ID comes from occurrenceDate, the original start, not the event's possibly moved
    // start, and takes the master's zone and date form.
    const icaltimetype recurrenceId = timeLikeStart(master, event.occurrenceDate());
    icalcodec::addTimeProperty(calendar, detached, icalproperty_new_recurrenceid(recurrenceId), recurrenceId);
    icalcomponent_add_component(calendar, detached);
    icalcodec::stampModification(master);
}

void excludeOccurrence(icalcomponent *calendar, icalcomponent *master, const QDateTime &occurrence)
{
    excludeOccurrences(calendar, master, {occurrence});
}

void excludeOccurrences(icalcomponent *calendar, icalcomponent *master, const QList<QDateTime> &occurrences,
                        Stamp stamp)
{
    const QString uid = QString::fromUtf8(icalcomponent_get_uid(master));
    // A set makes each override's lookup constant time while the calendar's overrides are walked
    // once.
    const QSet<QDateTime> dates(occurrences.cbegin(), occurrences.cend());
    for (icalcomponent *item : overridesOf(calendar, uid)) {
        if (dates.contains(icalcodec::recurrenceIdOf(item)))
            removeComponent(calendar, item);
    }
    for (const QDateTime &occurrence : occurrences) {
        const icaltimetype excluded = timeLikeStart(master, occurrence);
        icalcodec::addTimeProperty(calendar, master, icalproperty_new_exdate(excluded), excluded);
    }
    if (stamp == Stamp::Modification)
        icalcodec::stampModification(master);
}

void endSeriesBefore(icalcomponent *calendar, icalcomponent *master, const QDateTime &occurrence)
{
    const QString uid = QString::fromUtf8(icalcomponent_get_uid(master));
    dropOverrides(calendar, uid, occurrence, false);
    const bool allDay = icalcomponent_get_dtstart(master).is_date != 0;
    // UNTIL is the last moment before the cut: a timed occurrence at 10:00 gives 09:59:59, and an
    // all-day one on 10 March gives 9 March.
    const QDateTime lastMoment = allDay ? occurrence.addDays(-1) : occurrence.addSecs(-1);
    const icaltimetype until = icalcodec::icalTimeFromDate(lastMoment, icaltimezone_get_utc_timezone(), allDay);
    for (icalproperty *rule = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); rule;
         rule = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
        icalrecurrencetype recurrence = icalproperty_get_rrule(rule);
        // RFC 5545 lets a rule carry only one of COUNT and UNTIL, so COUNT is cleared before UNTIL
        // is set.
        recurrence.count = 0;
        recurrence.until = until;
        icalproperty_set_rrule(rule, recurrence);
    }
    icalcodec::stampModification(master);
}

int occurrencesBefore(icalcomponent *master, const QDateTime &occurrence)
{
    icalcomponent *withoutExclusions = icalcomponent_new_clone(master);
    // EXDATEs are stripped from a clone, not from the master, so removed occurrences still count
    // towards a rule's COUNT while the master stays unchanged.
    removeProperties(withoutExclusions, ICAL_EXDATE_PROPERTY);
    const QDateTime start = icalcodec::dateFromIcalTime(icalcomponent_get_dtstart(master));
    const qsizetype count = icalcodec::occurrenceStarts(withoutExclusions, start, occurrence).size();
    // The count has already been taken, so freeing the clone here loses nothing.
    icalcomponent_free(withoutExclusions);
    return int(count);
}

bool removeItems(icalcomponent *calendar, const QString &uid)
{
    // Items are gathered before any is removed, so freeing them cannot disturb the walk over the
    // calendar.
    QList<icalcomponent *> doomed;
    bool othersRemain = false;
    for (icalcomponent *item = icalcomponent_get_first_component(calendar, ICAL_ANY_COMPONENT); item;
         item = icalcomponent_get_next_component(calendar, ICAL_ANY_COMPONENT)) {
        // Only VEVENTs and VTODOs count towards othersRemain; a calendar left holding only
        // VTIMEZONEs answers false.
        if (!isItemKind(icalcomponent_isa(item)))
            continue;
        if (hasUid(item, uid))
            doomed.append(item);
        else
            othersRemain = true;
    }
    for (icalcomponent *item : doomed)
        removeComponent(calendar, item);
    return othersRemain;
}

QString revisionOf(icalcomponent *master)
{
    const QByteArray bytes = icaltext::componentText(master);
    // An empty text gives an empty revision, not the digest of no bytes.
    if (bytes.isEmpty())
        return QString();
    // The MD5 digest as 32 hex characters: an unchanged master gives the same revision in every
    // run.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

std::shared_ptr<EKEvent> eventFromComponent(icalcomponent *item)
{
    auto event = std::make_shared<EKEvent>();
    icalcodec::readEvent(item, *event);
    // Only a recurring master gets a revision; a single event or an override leaves it unset.
    if (isRecurring(item))
        event->setSeriesRevision(revisionOf(item));
    event->setOccurrence(event->startDate(), false);
    return event;
}

} // namespace platform::icalseries
