// The simulated Outlook's event writes: an event made from a properties record (with its recurrence
// record), an event's properties set (a time zone keeps the wall-clock times), moved into a calendar
// (keeping its id), its categories set, attendees made and deleted by position, and iCalendar files
// imported (see OutlookIcsImport.cpp). Also the listings the writers read: every event's properties
// (the duplicate test), an event's note, its attendees and its iCalendar data.

#include "OutlookEventWrites.h"

#include "OutlookEventScripts.h"
#include "OutlookRecordClassScripts.h"

#include <QJsonArray>
#include <QTimeZone>

namespace outlookpeer {

namespace {

// Deletion forms are built for one line up to this many lines. A script that deletes more
// attendees in one block matches no deletion form.
constexpr int kMaxAttendeeDeletions = 40;

// Every form opens with this tell line. The comments on the handlers list the application among
// the captures, directly after the two date texts when a form has date lines.
const QString kTell = QStringLiteral("tell application \u00ABA\u00BB\n");
// Closes the tell block. The leading newline joins it to the form's last statement, so forms built
// from accumulated lines add their own ending instead.
const QString kEnd = QStringLiteral("\nend tell");

// A properties record's time references: the script's startTime and endTime.
struct Times
{
    // Set only when the script's startTime text parses with the context's date pattern. Otherwise
    // it stays unset, and a property that names startTime is then refused.
    std::optional<QDateTime> start;
    std::optional<QDateTime> end;
};

// Renders text, enumeration, boolean, integer and real values as text, so the reminder time and
// the free busy status may arrive in any of these kinds. Dates, records, lists and other kinds
// give nullopt.
std::optional<QString> textOf(const ScriptValue &value)
{
    if (value.kind == ScriptValue::Kind::Text || value.kind == ScriptValue::Kind::Enumeration)
        return value.text;
    if (value.kind == ScriptValue::Kind::Boolean)
        return value.boolean ? QStringLiteral("true") : QStringLiteral("false");
    if (value.kind == ScriptValue::Kind::Integer)
        return QString::number(value.integer);
    if (value.kind == ScriptValue::Kind::Real)
        return QString::number(value.real);
    return std::nullopt;
}

// A boolean written bare or quoted.
std::optional<bool> booleanOf(const ScriptValue &value)
{
    // Only a real boolean or the exact lowercase words count. "True", "yes" or 1 give nullopt, and
    // the caller refuses the property.
    if (value.kind == ScriptValue::Kind::Boolean)
        return value.boolean;
    if (value.kind == ScriptValue::Kind::Text && (value.text == u"true" || value.text == u"false"))
        return value.text == u"true";
    return std::nullopt;
}

// A literal date passes through. The enumerations startTime and endTime resolve to the script's
// own date variables, and give nullopt when that variable did not parse.
std::optional<QDateTime> dateOf(const ScriptValue &value, const Times &times)
{
    if (value.kind == ScriptValue::Kind::Date)
        return value.date;
    if (value.kind == ScriptValue::Kind::Enumeration && value.text == u"startTime")
        return times.start;
    if (value.kind == ScriptValue::Kind::Enumeration && value.text == u"endTime")
        return times.end;
    return std::nullopt;
}

// Linear search by label. On a duplicate label the first field wins. The pointer points into the
// given record, so it must not outlive that record.
const ScriptValue *fieldOf(const ScriptValue &record, const char *label)
{
    for (const auto &[name, value] : record.fields) {
        if (name == QLatin1String(label))
            return &value;
    }
    return nullptr;
}

// The event's stored zone id. A missing or unknown id falls back to UTC, so the wall-clock move
// treats a zoneless event's times as universal.
QTimeZone zoneOfFields(const QJsonObject &fields)
{
    const QTimeZone zone(fields.value(QStringLiteral("zone")).toString().toUtf8());
    return zone.isValid() ? zone : QTimeZone::utc();
}

// The recurrence record as the rule the peer keeps.
std::optional<QString> ruleOf(const ScriptValue &recurrence)
{
    // Maps the six recurrence types onto FREQ; any other type, or none, gives nullopt and the
    // property write fails. Example: {recurrence type: weekly, occurrence interval: 2, days of
    // week: {monday: true, friday: true}, end date: {end type: no end type}} gives
    // FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,FR.
    static const QHash<QString, QString> frequencies{
        {QStringLiteral("daily"), QStringLiteral("DAILY")},           {QStringLiteral("weekly"), QStringLiteral("WEEKLY")},
        {QStringLiteral("absolute monthly"), QStringLiteral("MONTHLY")}, {QStringLiteral("relative monthly"), QStringLiteral("MONTHLY")},
        {QStringLiteral("absolute yearly"), QStringLiteral("YEARLY")},  {QStringLiteral("relative yearly"), QStringLiteral("YEARLY")}};
    const ScriptValue *type = fieldOf(recurrence, "recurrence type");
    if (!type || !frequencies.contains(type->text))
        return std::nullopt;
    QStringList parts{QStringLiteral("FREQ=") + frequencies.value(type->text)};
    // An interval below 1, such as 0 or a negative number, is written as INTERVAL=1.
    if (const ScriptValue *interval = fieldOf(recurrence, "occurrence interval"))
        parts.append(QStringLiteral("INTERVAL=%1").arg(std::max<qint64>(1, interval->integer)));
    QStringList days;
    if (const ScriptValue *week = fieldOf(recurrence, "days of week")) {
        // Days are collected in Monday-to-Sunday order whatever the record's field order. A day
        // counts only when booleanOf reads its flag as true, so a quoted "true" also counts.
        static const char *const names[][2] = {{"monday", "MO"}, {"tuesday", "TU"}, {"wednesday", "WE"}, {"thursday", "TH"},
                                               {"friday", "FR"},  {"saturday", "SA"}, {"sunday", "SU"}};
        for (const auto &name : names) {
            if (const ScriptValue *flag = fieldOf(*week, name[0]); flag && booleanOf(*flag).value_or(false))
                days.append(QLatin1String(name[1]));
        }
    }
    const ScriptValue *ordinal = fieldOf(recurrence, "ordinal");
    // A relative rule keeps only the first chosen day, prefixed by the ordinal. Ordinal 2 with
    // tuesday gives BYDAY=2TU, no ordinal gives 1TU, and ordinal 5 gives -1TU, the last in
    // iCalendar terms. Daily and absolute rules get no BYDAY here.
    if (type->text.startsWith(u"relative") && !days.isEmpty())
        parts.append(QStringLiteral("BYDAY=%1%2").arg(ordinal && ordinal->integer == 5 ? QStringLiteral("-1") : QString::number(ordinal ? ordinal->integer : 1), days.first()));
    else if (type->text == u"weekly" && !days.isEmpty())
        parts.append(QStringLiteral("BYDAY=") + days.join(u','));
    // Written for any recurrence type when present, so a record that carries a month number always
    // gets BYMONTH.
    if (const ScriptValue *month = fieldOf(recurrence, "month number"))
        parts.append(QStringLiteral("BYMONTH=%1").arg(month->integer));
    // BYMONTHDAY is written only for the absolute types. A relative type ignores its day of month.
    if (const ScriptValue *day = fieldOf(recurrence, "day of month"); day && type->text.startsWith(u"absolute"))
        parts.append(QStringLiteral("BYMONTHDAY=%1").arg(day->integer));
    // The end record decides between UNTIL, with the date converted to UTC in basic format, and
    // COUNT. "no end type" adds nothing. Any other end type, or a data value of the wrong kind,
    // rejects the whole rule.
    if (const ScriptValue *end = fieldOf(recurrence, "end date")) {
        const ScriptValue *kind = fieldOf(*end, "end type");
        const ScriptValue *data = fieldOf(*end, "data");
        if (kind && kind->text == u"end date type" && data && data->kind == ScriptValue::Kind::Date)
            parts.append(QStringLiteral("UNTIL=") + data->date.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")));
        else if (kind && kind->text == u"end numbered type" && data && data->kind == ScriptValue::Kind::Integer)
            parts.append(QStringLiteral("COUNT=%1").arg(data->integer));
        else if (!kind || kind->text != u"no end type")
            return std::nullopt;
    }
    // Parts are joined with semicolons, and FREQ always comes first.
    return parts.join(u';');
}

// Case-insensitive, so "Busy" and "OUT OF OFFICE" are accepted. Out of office is stored as oof,
// the same word an imported X-MICROSOFT-CDO-BUSYSTATUS:OOF line produces.
std::optional<QString> busyOf(const ScriptValue &value)
{
    static const QHash<QString, QString> words{{QStringLiteral("free"), QStringLiteral("free")},
                                               {QStringLiteral("tentative"), QStringLiteral("tentative")},
                                               {QStringLiteral("busy"), QStringLiteral("busy")},
                                               {QStringLiteral("out of office"), QStringLiteral("oof")}};
    const std::optional<QString> text = textOf(value);
    if (!text || !words.contains(text->toLower()))
        return std::nullopt;
    return words.value(text->toLower());
}

// A time zone record {name:..., offset:...}: the event keeps its wall-clock times in the new zone.
bool setZone(PeerRecord &record, const ScriptValue &value)
{
    // Only the record's name field is read. A missing or unknown name returns false and leaves the
    // event untouched.
    const ScriptValue *name = fieldOf(value, "name");
    const QTimeZone zone(name ? name->text.toUtf8() : QByteArray());
    if (!zone.isValid())
        return false;
    // The old zone is read before the zone field is overwritten below; it is UTC when the event
    // has no zone.
    const QTimeZone old = zoneOfFields(record.fields);
    const QDateTime end = QDateTime::fromString(record.fields.value(QStringLiteral("end")).toString(), Qt::ISODate);
    // Reads an instant on the old zone's wall clock and reinterprets that reading in the new zone.
    // Example: 09:00 in a zone at +01:00 (08:00 UTC), moved to a zone at -05:00, stays 09:00
    // there, which is 14:00 UTC.
    const auto moved = [&](const QDateTime &date) {
        const QDateTime wall = date.toTimeZone(old);
        return QDateTime(wall.date(), wall.time(), zone).toUTC();
    };
    record.start = moved(record.start);
    // An event without a parseable end has only its start moved.
    if (end.isValid())
        record.fields[QStringLiteral("end")] = moved(end).toString(Qt::ISODateWithMs);
    record.fields[QStringLiteral("zone")] = name->text;
    return true;
}

bool setAlarm(QJsonObject &fields, const ScriptValue *has, const ScriptValue *time)
{
    // With no has reminder label the reminder counts as on. A has value that booleanOf cannot read
    // fails the write.
    const std::optional<bool> on = has ? booleanOf(*has) : std::optional<bool>(true);
    if (!on)
        return false;
    // A false has reminder removes any alarm, whatever the reminder time says.
    if (!*on) {
        fields.remove(QStringLiteral("alarm"));
        return true;
    }
    // The reminder time is given in minutes, as a number or as numeric text. The qint64 cast
    // truncates a fraction, so 15.9 stores 15.
    const std::optional<QString> minutes = time ? textOf(*time) : std::nullopt;
    bool isNumber = false;
    const double value = minutes ? minutes->toDouble(&isNumber) : 0;
    if (isNumber)
        fields[QStringLiteral("alarm")] = qint64(value);
    // Succeeds when a number was stored, or when the time is empty text, which keeps the existing
    // alarm. A missing or non-numeric time fails, even with has reminder true.
    return isNumber || (minutes && minutes->isEmpty());
}

// One label of a properties record; false (nothing changed by the caller) for one Outlook refuses.
bool setEventProperty(PeerRecord &record, const QString &label, const ScriptValue &value, const Times &times)
{
    // Writes one label onto the record. The three text labels take only text values. A non-text
    // value for one of them misses every branch, reaches the final one and is refused.
    QJsonObject &fields = record.fields;
    static const QHash<QString, QString> texts{{QStringLiteral("subject"), QStringLiteral("subject")},
                                               {QStringLiteral("location"), QStringLiteral("location")},
                                               {QStringLiteral("plain text content"), QStringLiteral("note")}};
    if (texts.contains(label) && value.kind == ScriptValue::Kind::Text) {
        fields[texts.value(label)] = value.text;
    } else if (label == u"start time" || label == u"end time") {
        // Both times are stored in UTC. The start lives on the record itself; the end is ISO text
        // in the fields.
        const std::optional<QDateTime> date = dateOf(value, times);
        if (!date || !date->isValid())
            return false;
        if (label == u"start time")
            record.start = date->toUTC();
        else
            fields[QStringLiteral("end")] = date->toUTC().toString(Qt::ISODateWithMs);
    } else if (label == u"all day flag" || label == u"is private") {
        const std::optional<bool> flag = booleanOf(value);
        if (!flag)
            return false;
        // all day flag is stored as allDay and is private as private.
        fields[label == u"is private" ? QStringLiteral("private") : QStringLiteral("allDay")] = *flag;
    } else if (label == u"free busy status") {
        const std::optional<QString> busy = busyOf(value);
        if (!busy)
            return false;
        fields[QStringLiteral("busy")] = *busy;
    } else if (label == u"category") {
        // setCategoryIds alone decides whether a category value is accepted.
        return setCategoryIds(fields, value);
    } else if (label == u"recurrence") {
        const std::optional<QString> rule = ruleOf(value);
        if (!rule)
            return false;
        fields[QStringLiteral("rrule")] = *rule;
    } else if (label == u"is recurring") {
        // Made single: the series' rule and removed days go; true alone changes nothing.
        const std::optional<bool> flag = booleanOf(value);
        if (!flag)
            return false;
        if (!*flag) {
            fields.remove(QStringLiteral("rrule"));
            fields.remove(QStringLiteral("exdates"));
        }
    } else if (label == u"timezone") {
        // Reached only when setEventProperty is called with this label directly. applyProperties
        // applies the zone first and skips the label in its loop.
        return setZone(record, value);
    } else {
        // Reminder labels are accepted here and applied together by setAlarm afterwards. Any other
        // label is refused, so one unknown property fails the whole write.
        return label == u"has reminder" || label == u"reminder time";
    }
    return true;
}

// The record's labels onto the event: the zone first (it keeps the wall clock), the times after.
bool applyProperties(PeerRecord &record, const ScriptValue &properties, const Times &times)
{
    // A value that is not a record is accepted only as an empty list, which leaves the event as it
    // was.
    if (properties.kind != ScriptValue::Kind::Record)
        return properties.kind == ScriptValue::Kind::List && properties.items.isEmpty();
    // Applying the zone before the times means an explicit start time or end time in the record is
    // stored as given, not shifted by the zone change.
    if (const ScriptValue *zone = fieldOf(properties, "timezone"); zone && !setZone(record, *zone))
        return false;
    // Labels are applied in record order, and the first refusal stops the loop. Both callers edit
    // a local copy and return an error without storing it, so a partial change is never stored.
    for (const auto &[label, value] : properties.fields) {
        if (label != u"timezone" && !setEventProperty(record, label, value, times))
            return false;
    }
    // The reminder is applied once, after the loop, so has reminder and reminder time are read
    // together whatever their order.
    if (fieldOf(properties, "has reminder") || fieldOf(properties, "reminder time"))
        return setAlarm(record.fields, fieldOf(properties, "has reminder"), fieldOf(properties, "reminder time"));
    return true;
}

// The first two captures are read as the startTime and endTime texts only when both are text. A
// time that fails to parse is left unset.
Times timesOf(const QList<ScriptValue> &captures, const ScriptContext &context)
{
    Times times;
    if (captures.size() >= 2 && captures.at(0).kind == ScriptValue::Kind::Text && captures.at(1).kind == ScriptValue::Kind::Text) {
        const QDateTime start = scriptDate(captures.at(0).text, context.datePattern);
        const QDateTime end = scriptDate(captures.at(1).text, context.datePattern);
        if (start.isValid())
            times.start = start;
        if (end.isValid())
            times.end = end;
    }
    return times;
}

// The error returned whenever an id names no event.
ScriptOutcome missingEvent(qint64 id)
{
    return ScriptOutcome::error(kErrorNoSuchObject, QStringLiteral("Can't get calendar event id %1.").arg(id));
}

// The first calendar the store lists. With no calendars this gives nullopt, and createEvent
// reports calendar id 0.
std::optional<qint64> defaultCalendar(const ScriptContext &context)
{
    const QList<PeerFolder> calendars = context.store.folders(QStringLiteral("calendar"));
    if (calendars.isEmpty())
        return std::nullopt;
    return calendars.first().id;
}

// captures: start text, end text, application, [folder], properties.
ScriptOutcome createEvent(const QList<ScriptValue> &captures, ScriptContext &context)
{
    // Without parsed times the event starts at the context's now and ends at its start.
    const Times times = timesOf(captures, context);
    // Only the "in calendar id" form yields five captures; the folder id is then at index 3.
    const bool inFolder = captures.size() == 5;
    const std::optional<qint64> folder = inFolder ? std::optional<qint64>(captures.at(3).integer) : defaultCalendar(context);
    // The folder, given or defaulted, must name an existing calendar.
    bool known = false;
    for (const PeerFolder &calendar : context.store.folders(QStringLiteral("calendar")))
        known = known || (folder && calendar.id == *folder);
    if (!known)
        return ScriptOutcome::error(kErrorNoSuchObject, QStringLiteral("Can't get calendar id %1.").arg(folder.value_or(0)));
    PeerRecord record;
    record.folder = *folder;
    record.created = context.now;
    record.modified = context.writeStamp();
    record.start = times.start.value_or(context.now).toUTC();
    // New events get the system zone, which a timezone property then treats as the old zone for
    // its wall-clock move.
    record.fields[QStringLiteral("zone")] = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    record.fields[QStringLiteral("end")] = times.end.value_or(record.start).toUTC().toString(Qt::ISODateWithMs);
    // The properties are always the last capture.
    if (!applyProperties(record, captures.last(), times))
        return ScriptOutcome::error(kErrorCannotCoerce, QStringLiteral("Can't make the properties into a calendar event."));
    if (!context.store.addRecord(RecordKind::Event, record))
        return ScriptOutcome::error(kErrorGeneral, context.store.lastProblem());
    // The answer refers to the event by the id the store assigned in addRecord.
    return {Descriptor::objectSpecifier(code("cEvt"), qint32(record.id))};
}

// captures: [start text, end text], application, id, properties.
ScriptOutcome setEventProperties(const QList<ScriptValue> &captures, ScriptContext &context)
{
    // The id is second to last whether or not date lines come first, because the properties always
    // come last.
    const qint64 id = captures.at(captures.size() - 2).integer;
    std::optional<PeerRecord> record = context.store.record(RecordKind::Event, id);
    if (!record)
        return missingEvent(id);
    // Times come from the date lines when the form has them. The form without them leaves both
    // unset.
    if (!applyProperties(*record, captures.last(), timesOf(captures, context)))
        return ScriptOutcome::error(kErrorCannotCoerce, QStringLiteral("Can't set the properties of calendar event id %1.").arg(id));
    // Writes the edited copy back. Nothing is stored when the properties were refused above.
    return storeChangedRecord(context, RecordKind::Event, *record);
}

ScriptOutcome setEventCategories(const QList<ScriptValue> &captures, ScriptContext &context)
{
    // Captures are the application, the event id and the categories.
    const qint64 id = captures.value(1).integer;
    std::optional<PeerRecord> record = context.store.record(RecordKind::Event, id);
    if (!record)
        return missingEvent(id);
    if (!setCategoryIds(record->fields, captures.value(2)))
        return ScriptOutcome::error(kErrorCannotCoerce, QStringLiteral("Can't make the categories into a list of categories."));
    return storeChangedRecord(context, RecordKind::Event, *record);
}

ScriptOutcome moveEvent(const QList<ScriptValue> &captures, ScriptContext &context)
{
    const qint64 id = captures.value(1).integer;
    std::optional<PeerRecord> record = context.store.record(RecordKind::Event, id);
    if (!record)
        return missingEvent(id);
    // The target must be an existing calendar. Only the folder changes; the id stays the same.
    bool known = false;
    for (const PeerFolder &calendar : context.store.folders(QStringLiteral("calendar")))
        known = known || calendar.id == captures.value(2).integer;
    if (!known)
        return ScriptOutcome::error(kErrorNoSuchObject, QStringLiteral("Can't get calendar id %1.").arg(captures.value(2).integer));
    record->folder = captures.value(2).integer;
    return storeChangedRecord(context, RecordKind::Event, *record, Descriptor::objectSpecifier(code("cEvt"), qint32(record->id)));
}

ScriptOutcome makeAttendee(const QList<ScriptValue> &captures, ScriptContext &context)
{
    const qint64 id = captures.value(1).integer;
    std::optional<PeerRecord> record = context.store.record(RecordKind::Event, id);
    if (!record)
        return missingEvent(id);
    // The properties must hold an email address record whose name and address are both text. A
    // missing field or another kind is refused.
    const ScriptValue *email = fieldOf(captures.value(2), "email address");
    const ScriptValue *name = email ? fieldOf(*email, "name") : nullptr;
    const ScriptValue *address = email ? fieldOf(*email, "address") : nullptr;
    if (!name || !address || name->kind != ScriptValue::Kind::Text || address->kind != ScriptValue::Kind::Text)
        return ScriptOutcome::error(kErrorCannotCoerce, QStringLiteral("Can't make the properties into an attendee."));
    // Attendees are an ordered JSON array of name and address objects. Making, deleting and
    // listing all use 1-based positions into it.
    QJsonArray attendees = record->fields.value(QStringLiteral("attendees")).toArray();
    attendees.append(QJsonObject{{QStringLiteral("name"), name->text}, {QStringLiteral("address"), address->text}});
    record->fields[QStringLiteral("attendees")] = attendees;
    // The new attendee's specifier is its 1-based position, which is the array's new size.
    return storeChangedRecord(context, RecordKind::Event, *record, Descriptor::objectSpecifier(code("cAtd"), qint32(attendees.size())));
}

// captures: application, then position and event id per line. Positions count before any deletion.
ScriptOutcome deleteAttendees(const QList<ScriptValue> &captures, ScriptContext &context)
{
    // The event id comes from the first deletion line, at index 2. Every line must name the same
    // event, or the error names that line's position.
    const qint64 id = captures.value(2).integer;
    std::optional<PeerRecord> record = context.store.record(RecordKind::Event, id);
    if (!record)
        return missingEvent(id);
    QJsonArray attendees = record->fields.value(QStringLiteral("attendees")).toArray();
    QList<qint64> positions;
    // Pairs are read from index 1. Each position must lie between 1 and the attendee count before
    // any deletion.
    for (qsizetype i = 1; i + 1 < captures.size(); i += 2) {
        if (captures.at(i + 1).integer != id || captures.at(i).integer < 1 || captures.at(i).integer > attendees.size())
            return ScriptOutcome::error(kErrorNoSuchObject, QStringLiteral("Can't get required attendee %1.").arg(captures.at(i).integer));
        positions.append(captures.at(i).integer);
    }
    std::sort(positions.begin(), positions.end(), std::greater<>());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (const qint64 position : positions)
        attendees.removeAt(position - 1);
    record->fields[QStringLiteral("attendees")] = attendees;
    return storeChangedRecord(context, RecordKind::Event, *record);
}

ScriptOutcome listAttendees(const QList<ScriptValue> &captures, ScriptContext &context)
{
    const std::optional<PeerRecord> record = context.store.record(RecordKind::Event, captures.value(1).integer);
    if (!record)
        return missingEvent(captures.value(1).integer);
    Descriptor list = Descriptor::list();
    // Each attendee becomes a record with the attendee class and an email address record of name
    // and address. Missing values become empty text.
    for (const QJsonValue &value : record->fields.value(QStringLiteral("attendees")).toArray()) {
        Descriptor address = Descriptor::record();
        address.set(code("pnam"), Descriptor::text(value.toObject().value(QStringLiteral("name")).toString()));
        address.set(code("radd"), Descriptor::text(value.toObject().value(QStringLiteral("address")).toString()));
        Descriptor attendee = Descriptor::record();
        attendee.set(code("pcls"), Descriptor::typeCode(code("cAtd")));
        attendee.set(code("emad"), address);
        list.append(attendee);
    }
    return {list};
}

// The fields the duplicate test compares: id, subject, start and end. An event with no stored end
// yields an invalid end date.
Descriptor dupeProperties(const PeerRecord &record)
{
    Descriptor properties = Descriptor::record();
    properties.set(code("pcls"), Descriptor::typeCode(code("cEvt")));
    properties.set(code("ID  "), Descriptor::integer(qint32(record.id)));
    properties.set(code("subj"), Descriptor::text(record.fields.value(QStringLiteral("subject")).toString()));
    properties.set(code("offs"), Descriptor::date(record.start));
    properties.set(code("endT"), Descriptor::date(QDateTime::fromString(record.fields.value(QStringLiteral("end")).toString(), Qt::ISODate)));
    return properties;
}

ScriptOutcome listEventProperties(const QList<ScriptValue> &captures, ScriptContext &context)
{
    RecordFilter filter;
    // The calendar-id form captures an integer, which becomes the folder filter. The application
    // form captures none, so the filter keeps its default.
    for (const ScriptValue &value : captures) {
        if (value.kind == ScriptValue::Kind::Integer)
            filter.folder = value.integer;
    }
    Descriptor list = Descriptor::list();
    for (const PeerRecord &record : context.store.records(RecordKind::Event, filter))
        list.append(dupeProperties(record));
    // The store's last problem is checked after the listing, and any problem text turns the answer
    // into an error.
    if (!context.store.lastProblem().isEmpty())
        return ScriptOutcome::error(kErrorGeneral, context.store.lastProblem());
    return {list};
}

ScriptOutcome eventNote(const QList<ScriptValue> &captures, ScriptContext &context)
{
    // Answers with the event's full property set from eventProperties, not the note alone.
    const std::optional<PeerRecord> record = context.store.record(RecordKind::Event, captures.value(1).integer);
    if (!record)
        return missingEvent(captures.value(1).integer);
    // Every property, as Outlook answers "the properties of": the note and the iCalendar export too.
    return {eventProperties(*record, context.store)};
}

ScriptOutcome eventICalendarData(const QList<ScriptValue> &captures, ScriptContext &context)
{
    // Returns the iCalendar text the store's export builds for this event.
    const std::optional<PeerRecord> record = context.store.record(RecordKind::Event, captures.value(1).integer);
    if (!record)
        return missingEvent(captures.value(1).integer);
    return {Descriptor::text(eventICalendar(*record, context.store))};
}

// The date lines as written with and without a blank between "date" and its quote.
QStringList dateHeads()
{
    // Four heads, with or without a blank before the quote on each of the two lines. A script
    // spaced either way matches one of them.
    QStringList heads;
    for (const char *first : {"", " "}) {
        for (const char *second : {"", " "})
            heads.append(QStringLiteral("set startTime to (date%1\u00ABS\u00BB)\nset endTime to (date%2\u00ABS\u00BB)\n")
                             .arg(QLatin1String(first), QLatin1String(second)));
    }
    return heads;
}

void addPropertyForms(QList<ScriptForm> &forms)
{
    // %1 is empty for the default calendar, or holds the "in calendar id" clause.
    const QString make = QStringLiteral("set newEvent to make new calendar event%1 with properties \u00ABV\u00BB");
    const QString set = QStringLiteral("set the properties of calendar event id \u00ABI\u00BB to \u00ABV\u00BB");
    // Each date head yields two create forms and one set form. The set form without date lines is
    // added once, after the loop.
    for (const QString &head : dateHeads()) {
        forms.append({QStringLiteral("create event"), head + kTell + make.arg(QString()) + kEnd, createEvent});
        forms.append({QStringLiteral("create event"), head + kTell + make.arg(QStringLiteral(" in calendar id \u00ABF\u00BB")) + kEnd, createEvent});
        forms.append({QStringLiteral("set event properties"), head + kTell + set + kEnd, setEventProperties});
    }
    forms.append({QStringLiteral("set event properties"), kTell + set + kEnd, setEventProperties});
    forms.append({QStringLiteral("set event categories"),
                  kTell + QStringLiteral("set the categories of calendar event id \u00ABI\u00BB to \u00ABV\u00BB") + kEnd, setEventCategories});
    forms.append({QStringLiteral("move event"), kTell + QStringLiteral("move calendar event id \u00ABI\u00BB to calendar id \u00ABF\u00BB") + kEnd,
                  moveEvent});
}

void addAttendeeForms(QList<ScriptForm> &forms)
{
    forms.append({QStringLiteral("make attendee"),
                  kTell + QStringLiteral("make new required attendee at calendar event id \u00ABI\u00BB with properties \u00ABV\u00BB") + kEnd,
                  makeAttendee});
    QString lines;
    // Form n holds n identical deletion lines, each capturing a position and an event id. This
    // gives one form for each count from 1 to kMaxAttendeeDeletions.
    for (int count = 1; count <= kMaxAttendeeDeletions; ++count) {
        lines += QStringLiteral("delete required attendee \u00ABF\u00BB of calendar event id \u00ABF\u00BB\n");
        // The accumulated lines already end in a newline, so the form closes with "end tell"
        // directly instead of kEnd.
        forms.append({QStringLiteral("delete attendees"), kTell + lines + QStringLiteral("end tell"), deleteAttendees});
    }
    forms.append({QStringLiteral("attendee listing"),
                  kTell + QStringLiteral("set theAttendees to the properties of every attendee of calendar event id \u00ABI\u00BB\nreturn "
                                         "theAttendees") + kEnd,
                  listAttendees});
}

void addEventReadForms(QList<ScriptForm> &forms)
{
    // Two listings: every event of the application, or only the events of one calendar.
    forms.append({QStringLiteral("event listing"),
                  kTell + QStringLiteral("set theEvents to the properties of every calendar event of application \u00ABA\u00BB\nreturn theEvents") + kEnd,
                  listEventProperties});
    forms.append({QStringLiteral("event listing"),
                  kTell + QStringLiteral("set theEvents to the properties of every calendar event in calendar id \u00ABF\u00BB\nreturn theEvents") + kEnd,
                  listEventProperties});
    forms.append({QStringLiteral("event note"),
                  kTell + QStringLiteral("set theEvent to the properties of calendar event id \u00ABI\u00BB\nreturn theEvent") + kEnd, eventNote});
    forms.append({QStringLiteral("event icalendar"), kTell + QStringLiteral("return the icalendar data of calendar event id \u00ABI\u00BB") + kEnd,
                  eventICalendarData});
}

QList<ScriptForm> eventWriteForms()
{
    // Forms are listed as property writes, attendee forms, iCalendar import, then reads.
    // eventWriteKind tries them in this order.
    QList<ScriptForm> forms;
    addPropertyForms(forms);
    addAttendeeForms(forms);
    addIcsImportForms(forms);
    addEventReadForms(forms);
    return forms;
}

const QList<ScriptForm> &writeForms()
{
    // Built once, on first use, and shared by addEventWriteForms and eventWriteKind.
    static const QList<ScriptForm> forms = eventWriteForms();
    return forms;
}

} // namespace

void addEventWriteForms(QList<ScriptForm> &forms)
{
    forms += writeForms();
}

bool isEventWriteKind(const QString &kind)
{
    // The read kinds are absent: listings, the note and iCalendar data. eventWriteKind therefore
    // never reports them.
    return kind == u"create event" || kind == u"set event properties" || kind == u"set event categories" || kind == u"move event"
        || kind == u"make attendee" || kind == u"delete attendees" || kind == u"import ics";
}

// Returns the kind of the first write form the script matches, in list order. It returns an empty
// string when nothing matches, or when only a read form would.
QString eventWriteKind(const QString &script, const QString &datePattern)
{
    for (const ScriptForm &form : writeForms()) {
        ScriptMatch match;
        if (isEventWriteKind(form.kind) && matchScript(form.text, script, datePattern, match))
            return form.kind;
    }
    return QString();
}

} // namespace outlookpeer
