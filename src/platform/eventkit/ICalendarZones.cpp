/*
 * Keeps a process-wide registry that maps each zone a parsed calendar defines to one shared zone,
 * built from the same definition text, so that alike VTIMEZONE definitions in different files are
 * read through a single libical zone. shareZonesOf fills the registry under its mutex, keyed by
 * the definition's written text. sharedZoneFor looks up a parse's zone, and forgetZonesOf removes
 * a calendar's entries before that calendar is freed. An atomic count of registered zones lets
 * both of those skip the lock when nothing is registered. dropSubDailyZoneRules edits the tree
 * before sharing takes place.
 */
#include "platform/eventkit/ICalendarZones.h"

#include "platform/eventkit/ICalendarText.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::icalzones {

namespace {

// Definitions kept for the life of the process: a few per program that writes files; past this
// many, further ones are read with their own zones.
constexpr qsizetype kMaxSharedDefinitions = 256;

struct ZoneDeleter
{
    // Frees the zone's data and the zone structure itself, including the cloned component each
    // shared zone was given.
    void operator()(icaltimezone *zone) const { icaltimezone_free(zone, 1); }
};

struct Registry
{
    std::mutex mutex;
    // Entries are never removed, so a shared zone once handed out stays valid for the life of the
    // process.
    QHash<QByteArray, std::shared_ptr<icaltimezone>> byDefinition;
    QHash<const icaltimezone *, icaltimezone *> shared;                   // a parse's zone -> its shared zone
    QHash<const icalcomponent *, QList<const icaltimezone *>> byCalendar; // the zones each parse registered
    // Mirrors shared.size(); it is written only under the mutex and read without it as a fast
    // path.
    std::atomic<qsizetype> registered = 0;
};

Registry &registry()
{
    static Registry *const instance = new Registry; // outlives every parse freed at exit
    return *instance;
}

QByteArray definitionOf(icalcomponent *zoneComponent)
{
    return icaltext::componentText(zoneComponent);
}

// The shared zone of the definition, made on first need; null when no more are kept.
icaltimezone *sharedZoneOf(Registry &zones, icalcomponent *zoneComponent)
{
    // Two definitions share a zone only when libical writes them byte for byte alike; a different
    // property order gives a different key.
    const QByteArray definition = definitionOf(zoneComponent);
    if (const auto found = zones.byDefinition.constFind(definition); found != zones.byDefinition.constEnd())
        return found->get();
    if (zones.byDefinition.size() >= kMaxSharedDefinitions)
        return nullptr;
    std::shared_ptr<icaltimezone> zone(icaltimezone_new(), ZoneDeleter());
    // The zone takes a clone, not the parse's component, so it outlives the parse's tree.
    if (!zone || !icaltimezone_set_component(zone.get(), icalcomponent_new_clone(zoneComponent)))
        return nullptr;
    zones.byDefinition.insert(definition, zone);
    return zone.get();
}

bool isSubDaily(icalproperty *rule)
{
    const icalrecurrencetype_frequency frequency = icalproperty_get_rrule(rule).freq;
    return frequency == ICAL_SECONDLY_RECURRENCE || frequency == ICAL_MINUTELY_RECURRENCE ||
           frequency == ICAL_HOURLY_RECURRENCE;
}

void dropSubDailyRulesOf(icalcomponent *observance)
{
    // Rules are gathered during the walk and removed only after it, so the iteration runs over an
    // unchanged property list.
    QList<icalproperty *> dropped;
    for (icalproperty *rule = icalcomponent_get_first_property(observance, ICAL_RRULE_PROPERTY); rule;
         rule = icalcomponent_get_next_property(observance, ICAL_RRULE_PROPERTY)) {
        if (isSubDaily(rule))
            dropped.append(rule);
    }
    for (icalproperty *rule : std::as_const(dropped)) {
        icalcomponent_remove_property(observance, rule);
        icalproperty_free(rule);
    }
}

} // namespace

// Zones nested within other components count too: libical finds a time's zone among those of the
// components around it. Walked without recursion, as a file may nest components deeply.
void dropSubDailyZoneRules(icalcomponent *calendar)
{
    QList<icalcomponent *> pending;
    if (calendar)
        pending.append(calendar);
    while (!pending.isEmpty()) {
        // Each component is pushed exactly once by its parent, so the visiting order does not
        // affect the result.
        icalcomponent *const component = pending.takeLast();
        const bool isZone = icalcomponent_isa(component) == ICAL_VTIMEZONE_COMPONENT;
        for (icalcomponent *child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child;
             child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
            // Only a zone's direct children, its observances, lose rules; children are still
            // queued so that zones nested deeper are reached.
            if (isZone)
                dropSubDailyRulesOf(child);
            pending.append(child);
        }
    }
}

void shareZonesOf(icalcomponent *calendar)
{
    if (!calendar)
        return;
    Registry &zones = registry();
    const std::lock_guard lock(zones.mutex);
    QList<const icaltimezone *> own;
    for (icalcomponent *definition = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT); definition;
         definition = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT)) {
        icalproperty *id = icalcomponent_get_first_property(definition, ICAL_TZID_PROPERTY);
        const char *tzid = id ? icalproperty_get_tzid(id) : nullptr;
        icaltimezone *zone = tzid ? icalcomponent_get_timezone(calendar, tzid) : nullptr;
        // Skips definitions without a TZID, definitions whose TZID resolves to a zone built from
        // another definition in the calendar, and zones already registered.
        if (!zone || icaltimezone_get_component(zone) != definition || zones.shared.contains(zone))
            continue;
        // When the limit is reached the zone stays unregistered, and sharedZoneFor hands back the
        // parse's own zone.
        if (icaltimezone *sharedZone = sharedZoneOf(zones, definition)) {
            zones.shared.insert(zone, sharedZone);
            own.append(zone);
        }
    }
    if (own.isEmpty())
        return;
    zones.byCalendar.insert(calendar, own);
    zones.registered = zones.shared.size();
}

void forgetZonesOf(icalcomponent *calendar)
{
    Registry &zones = registry();
    // Checked before the lock, so calendars freed while nothing is registered never contend for
    // the mutex.
    if (zones.registered.load(std::memory_order_relaxed) == 0 || !calendar)
        return;
    const std::lock_guard lock(zones.mutex);
    for (const icaltimezone *zone : zones.byCalendar.take(calendar))
        zones.shared.remove(zone);
    zones.registered = zones.shared.size();
}

const icaltimezone *sharedZoneFor(const icaltimezone *zone)
{
    Registry &zones = registry();
    if (!zone || zones.registered.load(std::memory_order_relaxed) == 0)
        return zone;
    const std::lock_guard lock(zones.mutex);
    // An unregistered zone maps to itself, matching the fast path above.
    return zones.shared.value(zone, const_cast<icaltimezone *>(zone));
}

} // namespace platform::icalzones
