/*
 * Keeps the phone's records per conduit together with the phone's own change log, and saves them
 * in two forms: toJson and fromJson write and read the whole store, while takeChanges and
 * applyChanges make and replay small journal lines. Phone edits mark records Added, Updated or
 * Deleted, and deleted ones stay as empty tombstones until markSynced. Desktop edits store records
 * as unchanged and, when own writes are listed, park their kind in m_ownWrites until markSynced
 * promotes them through listOwnWrites. Every edit passes its ids to noteRecord or
 * noteOwnWriteChanged, which collect them only while noting is on; takeChanges then reads their
 * current values.
 */
#include "PhoneStore.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace phonepeer {

namespace {

// The same word serves as the "change" value in the file and as the action of a changed-only list
// row; the final return is reached only by a value outside the four enumerators.
QString changeName(Change change)
{
    switch (change) {
    case Change::None:
        return QStringLiteral("none");
    case Change::Added:
        return QStringLiteral("add");
    case Change::Updated:
        return QStringLiteral("update");
    case Change::Deleted:
        return QStringLiteral("delete");
    }
    return {};
}

// Tries each of the four values through changeName, so the two stay in step; an unknown word
// answers false and leaves change as it was.
bool changeFromName(const QString &name, Change &change)
{
    for (const Change candidate : {Change::None, Change::Added, Change::Updated, Change::Deleted}) {
        if (changeName(candidate) == name) {
            change = candidate;
            return true;
        }
    }
    return false;
}

// A record as the file keeps it: "uid", "change" (none when absent) and "fields"; false without a uid or
// with an unknown change.
bool recordFromJson(const QJsonObject &entry, PhoneRecord &record)
{
    record.uid = entry.value(QStringLiteral("uid")).toString();
    // A missing "change" key reads as "none", so a hand-written file without it loads its records
    // as unchanged.
    if (record.uid.isEmpty() ||
        !changeFromName(entry.value(QStringLiteral("change")).toString(QStringLiteral("none")), record.change))
        return false;
    const QJsonObject fields = entry.value(QStringLiteral("fields")).toObject();
    // Values go through toVariant().toString(), so a number or bool written into the file by hand
    // ends up as its text rather than being dropped.
    for (auto field = fields.begin(); field != fields.end(); ++field)
        record.fields.insert(field.key(), field.value().toVariant().toString());
    return true;
}

// Writes the given uid, not record.uid; callers pass the map key the record is filed under, which
// the store keeps equal to record.uid.
QJsonObject recordToJson(const QString &uid, const PhoneRecord &record)
{
    QJsonObject fields;
    for (auto it = record.fields.begin(); it != record.fields.end(); ++it)
        fields.insert(it.key(), it.value());
    return QJsonObject{{QStringLiteral("uid"), uid},
                       {QStringLiteral("change"), changeName(record.change)},
                       {QStringLiteral("fields"), fields}};
}

// Besides recordFromJson's checks, the uid inside the entry must equal the id key it sits under,
// so a journal line cannot file a record under another id.
bool recordFromLine(const QString &uid, const QJsonValue &value, PhoneRecord &record)
{
    return recordFromJson(value.toObject(), record) && record.uid == uid;
}

// Same as recordToJson, with the (id, value) signature notedValues expects of its converter.
QJsonValue recordToLine(const QString &uid, const PhoneRecord &record)
{
    return recordToJson(uid, record);
}

// A desktop edit not yet listed: "add", "update" or "delete".
bool ownWriteFromJson(const QString &, const QJsonValue &value, Change &change)
{
    // "none" is refused because noteOwnWrite only ever keeps an add, an update or a delete.
    return changeFromName(value.toString(), change) && change != Change::None;
}

// The id is unused; it is there so the converter fits notedValues.
QJsonValue ownWriteToJson(const QString &, Change change)
{
    return changeName(change);
}

// Per conduit letter, each noted id with what the store holds under it now, null for nothing.
template <typename Value, typename ToJson>
QJsonObject notedValues(const std::map<Conduit, std::set<QString>> &noted,
                        const std::map<Conduit, std::map<QString, Value>> &held, ToJson toJson)
{
    // Because values are looked up at call time, an id noted and then erased, or a conduit with no
    // table left, is written as null, which applyValues later replays as an erase.
    QJsonObject byConduit;
    for (const auto &[conduit, ids] : noted) {
        const auto table = held.find(conduit);
        QJsonObject byId;
        for (const QString &id : ids) {
            QJsonValue value(QJsonValue::Null);
            if (table != held.end()) {
                const auto found = table->second.find(id);
                if (found != table->second.end())
                    value = toJson(id, found->second);
            }
            byId.insert(id, value);
        }
        byConduit.insert(QString(letterOf(conduit)), byId);
    }
    return byConduit;
}

// Sets, per conduit letter, each id to its value, or removes it where the value is null.
template <typename Value, typename FromJson>
bool applyValues(const QJsonObject &byConduit, std::map<Conduit, std::map<QString, Value>> &held, FromJson fromJson,
                 const QString &what, QString &problem)
{
    // Entries are applied as they are read, so a malformed one returns false with earlier entries
    // already in held; held[conduit] also creates an empty table for a conduit whose object is
    // empty.
    for (auto it = byConduit.begin(); it != byConduit.end(); ++it) {
        Conduit conduit{};
        if (!conduitFromLetter(it.key(), conduit)) {
            problem = QStringLiteral("unknown conduit \"%1\" of %2").arg(it.key(), what);
            return false;
        }
        std::map<QString, Value> &table = held[conduit];
        const QJsonObject byId = it.value().toObject();
        for (auto entry = byId.begin(); entry != byId.end(); ++entry) {
            Value value{};
            if (entry.value().isNull()) {
                table.erase(entry.key());
            } else if (fromJson(entry.key(), entry.value(), value)) {
                table[entry.key()] = value;
            } else {
                problem = QStringLiteral("conduit %1 of %2: a malformed entry %3").arg(it.key(), what, entry.key());
                return false;
            }
        }
    }
    return true;
}

} // namespace

// An id is the conduit letter and m_nextId padded to six digits (42 gives the letter then
// "000042"; past 999999 it just grows wider). The counter is shared by all conduits and skips ids
// already taken, such as one given explicitly to addRecord.
QString PhoneStore::nextUid(Conduit conduit)
{
    std::map<QString, PhoneRecord> &records = m_conduits[conduit];
    for (;;) {
        const QString uid = QStringLiteral("%1%2").arg(letterOf(conduit)).arg(m_nextId++, 6, 10, QLatin1Char('0'));
        if (records.find(uid) == records.end())
            return uid;
    }
}

// A given uid overwrites whatever record is there, tombstone included; the record becomes Added
// with a fresh LASTMODIFIED, since stamped gets no previous stamp.
QString PhoneStore::addRecord(Conduit conduit, const QMap<QString, QString> &fields, const QString &uid)
{
    const QString id = uid.isEmpty() ? nextUid(conduit) : uid;
    m_conduits[conduit][id] = PhoneRecord{id, stamped(fields, {}), Change::Added};
    noteRecord(conduit, id);
    return id;
}

// An edit on the phone stamps its time in "LASTMODIFIED", as the phone app does, unless the edit
// names a time of its own.
QMap<QString, QString> PhoneStore::stamped(QMap<QString, QString> fields, const QString &previousStamp)
{
    // A stamp equal to the record's previous one is treated as left over and replaced by the
    // current local time; only a non-empty, different stamp is kept as the edit's own.
    const QString key = QStringLiteral("LASTMODIFIED");
    if (fields.value(key).isEmpty() || fields.value(key) == previousStamp)
        fields.insert(key, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return fields;
}

// The new fields replace the whole map rather than merging. An Added record stays Added so the
// desktop still sees one add; a tombstone cannot be edited.
bool PhoneStore::updateRecord(Conduit conduit, const QString &uid, const QMap<QString, QString> &fields)
{
    std::map<QString, PhoneRecord> &records = m_conduits[conduit];
    const auto found = records.find(uid);
    if (found == records.end() || found->second.change == Change::Deleted)
        return false;
    found->second.fields = stamped(fields, found->second.fields.value(QStringLiteral("LASTMODIFIED")));
    if (found->second.change == Change::None)
        found->second.change = Change::Updated;
    noteRecord(conduit, uid);
    return true;
}

// Noted before anything is erased or cleared, so the journal line records either the tombstone or
// null.
bool PhoneStore::deleteRecord(Conduit conduit, const QString &uid)
{
    std::map<QString, PhoneRecord> &records = m_conduits[conduit];
    const auto found = records.find(uid);
    if (found == records.end() || found->second.change == Change::Deleted)
        return false;
    noteRecord(conduit, uid);
    // A record added since the last sync was never seen by the desktop: it simply goes.
    if (found->second.change == Change::Added) {
        records.erase(found);
        return true;
    }
    // The record stays as an empty tombstone so a changed-only list can report it as "delete";
    // markSynced erases it.
    found->second.change = Change::Deleted;
    found->second.fields.clear();
    return true;
}

// Removes a record in any state, Added and Deleted included, and notes it so the journal writes
// null for it.
bool PhoneStore::forgetRecord(Conduit conduit, const QString &uid)
{
    std::map<QString, PhoneRecord> &records = m_conduits[conduit];
    const auto found = records.find(uid);
    if (found == records.end())
        return false;
    noteRecord(conduit, uid);
    records.erase(found);
    return true;
}

// A phone that keeps its own forms only drops what the desktop adds for itself: the zone it names
// events in and the local times beside the GMT ones, and the top of its task priority scale.
QMap<QString, QString> PhoneStore::keptFields(Conduit conduit, QMap<QString, QString> fields) const
{
    // Only the Calendar and Tasks conduits lose fields, and only when keepsOwnFieldsOnly is set;
    // otherwise the fields come back unchanged.
    static const char *const kEventExtras[] = {"TimeZone", "STARTDATE", "STARTTIME", "ENDDATE", "ENDTIME"};
    if (!m_keepsOwnFieldsOnly)
        return fields;
    if (conduit == Conduit::Calendar) {
        for (const char *name : kEventExtras)
            fields.remove(QLatin1String(name));
    } else if (conduit == Conduit::Tasks) {
        fields.remove(QStringLiteral("MAXPRIORITY"));
    }
    return fields;
}

// Always takes a fresh id from nextUid, never the desktop's; the record is stored unchanged so the
// sync that wrote it does not list it back.
QString PhoneStore::applyAdd(Conduit conduit, const QMap<QString, QString> &fields)
{
    const QString uid = nextUid(conduit);
    m_conduits[conduit][uid] = PhoneRecord{uid, keptFields(conduit, fields), Change::None};
    noteRecord(conduit, uid);
    noteOwnWrite(conduit, uid, Change::Added);
    return uid;
}

// Overwrites the record whatever its state, including a phone Updated or Deleted, and creates it
// if the id is unknown.
void PhoneStore::applyChange(Conduit conduit, const QString &uid, const QMap<QString, QString> &fields)
{
    // The desktop's version is the newest: any phone change it answers leaves the change log.
    m_conduits[conduit][uid] = PhoneRecord{uid, keptFields(conduit, fields), Change::None};
    noteRecord(conduit, uid);
    noteOwnWrite(conduit, uid, Change::Updated);
}

// Erases outright, with no tombstone, even a record carrying a phone change; a later promotion
// through listOwnWrites recreates the tombstone when own writes are listed.
void PhoneStore::applyDelete(Conduit conduit, const QString &uid)
{
    m_conduits[conduit].erase(uid);
    noteRecord(conduit, uid);
    noteOwnWrite(conduit, uid, Change::Deleted);
}

// A record the desktop added and then changed is still an add; one it added and deleted is gone.
void PhoneStore::noteOwnWrite(Conduit conduit, const QString &uid, Change change)
{
    // Nothing is kept unless own writes are listed. An update after a pending add changes nothing;
    // a delete after a pending add drops the entry, noted so the journal writes null. Any other
    // change replaces the pending one, e.g. update then delete leaves delete.
    if (!m_listsOwnWrites)
        return;
    std::map<QString, Change> &writes = m_ownWrites[conduit];
    const auto noted = writes.find(uid);
    if (noted != writes.end() && noted->second == Change::Added && change != Change::Added) {
        if (change == Change::Deleted) {
            writes.erase(noted);
            noteOwnWriteChanged(conduit, uid);
        }
        return;
    }
    writes[uid] = change;
    noteOwnWriteChanged(conduit, uid);
}

void PhoneStore::noteRecord(Conduit conduit, const QString &uid)
{
    // Ids go into a set, so many edits of one record between two takeChanges calls still give one
    // entry.
    if (m_notesChanges)
        m_changedRecords[conduit].insert(uid);
}

void PhoneStore::noteOwnWriteChanged(Conduit conduit, const QString &uid)
{
    if (m_notesChanges)
        m_changedOwnWrites[conduit].insert(uid);
}

// Promotes every pending desktop edit into the change log. A delete recreates an empty tombstone,
// since applyDelete erased the record. An add or update marks the record only if it still exists
// and the phone has not changed it since; the phone's own change wins. Every pending edit is noted
// and then cleared, so the journal writes each as null.
void PhoneStore::listOwnWrites()
{
    for (const auto &[conduit, writes] : m_ownWrites) {
        std::map<QString, PhoneRecord> &records = m_conduits[conduit];
        for (const auto &[uid, change] : writes) {
            noteOwnWriteChanged(conduit, uid);
            if (change == Change::Deleted) {
                records[uid] = PhoneRecord{uid, {}, Change::Deleted};
                noteRecord(conduit, uid);
                continue;
            }
            const auto found = records.find(uid);
            if (found != records.end() && found->second.change == Change::None) {
                found->second.change = change;
                noteRecord(conduit, uid);
            }
        }
    }
    m_ownWrites.clear();
}

// Ids are not noted one by one: the conduit goes into "purged" instead, and the table is left
// empty rather than removed.
void PhoneStore::purge(Conduit conduit)
{
    m_conduits[conduit].clear();
    m_ownWrites.erase(conduit);
    if (m_notesChanges)
        m_purged.insert(conduit);
}

// Tombstones are skipped; the order is the uid order of the std::map.
QList<PhoneRecord> PhoneStore::records(Conduit conduit) const
{
    QList<PhoneRecord> result;
    const auto found = m_conduits.find(conduit);
    if (found == m_conduits.end())
        return result;
    for (const auto &[uid, record] : found->second) {
        if (record.change != Change::Deleted)
            result.append(record);
    }
    return result;
}

// A full listing reports every live record as "add" whatever its change; a changed-only listing
// gives tombstones as "delete", Added as "add" and Updated as "update".
QList<ListedRow> PhoneStore::listRows(Conduit conduit, bool changedOnly) const
{
    QList<ListedRow> rows;
    const auto found = m_conduits.find(conduit);
    if (found == m_conduits.end())
        return rows;
    for (const auto &[uid, record] : found->second) {
        if (!changedOnly) {
            if (record.change != Change::Deleted)
                rows.append({QStringLiteral("add"), record});
        } else if (record.change != Change::None) {
            rows.append({changeName(record.change), record});
        }
    }
    return rows;
}

bool PhoneStore::hasChanges() const
{
    for (const auto &[conduit, records] : m_conduits) {
        for (const auto &[uid, record] : records) {
            if (record.change != Change::None)
                return true;
        }
    }
    return false;
}

// Tombstones are erased and every other changed record is reset to None, each noted for the
// journal.
void PhoneStore::markSynced()
{
    for (auto &[conduit, records] : m_conduits) {
        for (auto it = records.begin(); it != records.end();) {
            if (it->second.change == Change::None) {
                ++it;
                continue;
            }
            noteRecord(conduit, it->first);
            if (it->second.change == Change::Deleted) {
                it = records.erase(it);
            } else {
                it->second.change = Change::None;
                ++it;
            }
        }
    }
    // Runs after the reset so the promoted desktop edits become the next sync's changes rather
    // than being wiped by the loop above.
    listOwnWrites();
}

// Tombstones and pending desktop edits are written too, so reloading restores the change log; the
// noting state is not saved.
QByteArray PhoneStore::toJson() const
{
    QJsonObject conduits;
    for (const auto &[conduit, records] : m_conduits) {
        QJsonArray list;
        for (const auto &[uid, record] : records)
            list.append(recordToJson(uid, record));
        conduits.insert(QString(letterOf(conduit)), list);
    }
    QJsonObject ownWrites;
    for (const auto &[conduit, writes] : m_ownWrites) {
        QJsonObject changes;
        for (const auto &[uid, change] : writes)
            changes.insert(uid, changeName(change));
        ownWrites.insert(QString(letterOf(conduit)), changes);
    }
    const QJsonObject root{{QStringLiteral("nextId"), m_nextId},
                           {QStringLiteral("conduits"), conduits},
                           {QStringLiteral("ownWrites"), ownWrites}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool PhoneStore::fromJson(const QByteArray &json, QString &problem)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // A JSON array or any other non-object fails here as well; parseError then reports no error
    // text.
    if (!document.isObject()) {
        problem = QStringLiteral("not a JSON object: %1").arg(parseError.errorString());
        return false;
    }
    return fromJson(document.object(), problem);
}

// Everything is read into locals and moved in only at the end, so a failure leaves the store as it
// was. A uid appearing twice in a list keeps the later record.
bool PhoneStore::fromJson(const QJsonObject &root, QString &problem)
{
    std::map<Conduit, std::map<QString, PhoneRecord>> loaded;
    const QJsonObject conduits = root.value(QStringLiteral("conduits")).toObject();
    for (auto it = conduits.begin(); it != conduits.end(); ++it) {
        Conduit conduit{};
        if (!conduitFromLetter(it.key(), conduit)) {
            problem = QStringLiteral("unknown conduit \"%1\"").arg(it.key());
            return false;
        }
        const QJsonArray list = it.value().toArray();
        std::map<QString, PhoneRecord> &records = loaded[conduit];
        for (qsizetype index = 0; index < list.size(); ++index) {
            PhoneRecord record;
            if (!recordFromJson(list.at(index).toObject(), record)) {
                problem = QStringLiteral("conduit %1, record %2: no uid or an unknown change").arg(it.key()).arg(index);
                return false;
            }
            records[record.uid] = record;
        }
    }
    std::map<Conduit, std::map<QString, Change>> ownWrites;
    if (!applyValues(root.value(QStringLiteral("ownWrites")).toObject(), ownWrites, ownWriteFromJson,
                     QStringLiteral("the desktop's edits"), problem))
        return false;
    m_conduits = std::move(loaded);
    m_ownWrites = std::move(ownWrites);
    // A missing or bad "nextId" reads as 1, and anything below 1 is raised to 1.
    m_nextId = qMax<qint64>(1, root.value(QStringLiteral("nextId")).toInteger(1));
    return true;
}

// Values are read now, not when the edit happened: an id added and then deleted between two calls
// appears once, as null. "nextId" is always written so a replay never hands out used ids.
QJsonObject PhoneStore::takeChanges()
{
    if (m_changedRecords.empty() && m_changedOwnWrites.empty() && m_purged.empty())
        return {};
    QJsonObject line{{QStringLiteral("nextId"), m_nextId}};
    if (!m_purged.empty()) {
        QJsonArray purged;
        for (const Conduit conduit : m_purged)
            purged.append(QString(letterOf(conduit)));
        line.insert(QStringLiteral("purged"), purged);
    }
    if (!m_changedRecords.empty())
        line.insert(QStringLiteral("records"), notedValues(m_changedRecords, m_conduits, recordToLine));
    if (!m_changedOwnWrites.empty())
        line.insert(QStringLiteral("ownWrites"), notedValues(m_changedOwnWrites, m_ownWrites, ownWriteToJson));
    m_changedRecords.clear();
    m_changedOwnWrites.clear();
    m_purged.clear();
    return line;
}

// The conduits purged go first: the records and edits of the line are what the store held after them.
bool PhoneStore::applyChanges(const QJsonObject &line, QString &problem)
{
    for (const QJsonValue &letter : line.value(QStringLiteral("purged")).toArray()) {
        Conduit conduit{};
        if (!conduitFromLetter(letter.toString(), conduit)) {
            problem = QStringLiteral("unknown conduit \"%1\" purged").arg(letter.toString());
            return false;
        }
        m_conduits[conduit].clear();
        m_ownWrites.erase(conduit);
    }
    if (!applyValues(line.value(QStringLiteral("records")).toObject(), m_conduits, recordFromLine,
                     QStringLiteral("the records"), problem) ||
        !applyValues(line.value(QStringLiteral("ownWrites")).toObject(), m_ownWrites, ownWriteFromJson,
                     QStringLiteral("the desktop's edits"), problem))
        return false;
    // qMax keeps the counter from going backwards when an older line is replayed after a newer
    // snapshot.
    m_nextId = qMax(m_nextId, line.value(QStringLiteral("nextId")).toInteger(1));
    return true;
}

} // namespace phonepeer
