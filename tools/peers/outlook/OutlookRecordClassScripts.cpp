// The scripts notes and tasks share: a record's properties, every record's properties, records made
// from a properties record, properties set, records moved between folders with their ids kept. A
// refused write (an unknown label or value) changes nothing.

#include "OutlookRecordClassScripts.h"

#include <QJsonArray>

namespace outlookpeer {

namespace {

// Every form built here opens with kTell and closes with kEnd, so a script matches only when it
// starts by telling the application placeholder and ends with "end tell"; that placeholder's value
// is capture 0, the "application" in the capture lists below.
const QString kTell = QStringLiteral("tell application \u00ABA\u00BB\n");
const QString kEnd = QStringLiteral("\nend tell");

// Answers for an id that has no record of this class, e.g. class "task" and id 7 give "Can't get
// task id 7."
ScriptOutcome missing(const RecordClass &recordClass, qint64 id)
{
    return ScriptOutcome::error(kErrorNoSuchObject, QStringLiteral("Can't get %1 id %2.").arg(recordClass.name).arg(id));
}

// A linear scan of the store's folders of the class's folder kind; true only when one of them has
// exactly this id.
bool isFolder(const RecordClass &recordClass, const ScriptContext &context, qint64 id)
{
    for (const PeerFolder &folder : context.store.folders(recordClass.folderKind)) {
        if (folder.id == id)
            return true;
    }
    return false;
}

// Same error number as missing, but the message names the folder kind, e.g. folder kind "task
// folder" and id 3 give "Can't get task folder id 3."
ScriptOutcome missingFolder(const RecordClass &recordClass, qint64 id)
{
    return ScriptOutcome::error(kErrorNoSuchObject, QStringLiteral("Can't get %1 id %2.").arg(recordClass.folderKind).arg(id));
}

// Labels are applied to a copy, which is written back only after every label was accepted. A
// refusal at the second of three labels therefore leaves the caller's record untouched, and a
// value that is not a record is refused before anything is tried. A record with no fields changes
// nothing and succeeds.
bool applyProperties(const RecordClass &recordClass, PeerRecord &record, const ScriptValue &properties)
{
    if (properties.kind != ScriptValue::Kind::Record)
        return false;
    PeerRecord changed = record;
    for (const auto &[label, value] : properties.fields) {
        if (!recordClass.setProperty(changed, label, value))
            return false;
    }
    record = changed;
    return true;
}

// captures: application, [folder], properties.
ScriptOutcome create(const RecordClass &recordClass, const QList<ScriptValue> &captures, ScriptContext &context)
{
    // With three captures the middle one is the folder id. With two (the form without "in … id")
    // the first folder the store lists for the kind is used. With no folders at all the id is 0,
    // which isFolder then accepts only if a folder has that id.
    const QList<PeerFolder> folders = context.store.folders(recordClass.folderKind);
    const qint64 folder = captures.size() == 3 ? captures.at(1).integer : (folders.isEmpty() ? 0 : folders.first().id);
    if (!isFolder(recordClass, context, folder))
        return missingFolder(recordClass, folder);
    PeerRecord record;
    record.folder = folder;
    // The creation date comes from the context's clock, while modified goes through writeStamp,
    // the same stamp storeChangedRecord gives updates.
    record.created = context.now;
    record.modified = context.writeStamp();
    // A refused property returns before addRecord, so nothing is stored.
    if (!applyProperties(recordClass, record, captures.last()))
        return ScriptOutcome::error(kErrorCannotCoerce, QStringLiteral("Can't make the properties into a %1.").arg(recordClass.name));
    // completeNew is an optional hook, called only when set and after the properties, so it sees
    // the values they gave.
    if (recordClass.completeNew)
        recordClass.completeNew(record);
    if (!context.store.addRecord(recordClass.kind, record))
        return ScriptOutcome::error(kErrorGeneral, context.store.lastProblem());
    // The answer's id is read after addRecord, so it is whatever id the record holds once stored.
    return {Descriptor::objectSpecifier(recordClass.classCode, qint32(record.id))};
}

// captures: application, id, properties.
ScriptOutcome setProperties(const RecordClass &recordClass, const QList<ScriptValue> &captures, ScriptContext &context)
{
    // Capture 1 is the id. An unknown id answers missing, and refused properties answer a coerce
    // error with nothing stored. Otherwise storeChangedRecord restamps and updates the record, and
    // the reply is its default answer.
    const qint64 id = captures.value(1).integer;
    std::optional<PeerRecord> record = context.store.record(recordClass.kind, id);
    if (!record)
        return missing(recordClass, id);
    if (!applyProperties(recordClass, *record, captures.last()))
        return ScriptOutcome::error(kErrorCannotCoerce, QStringLiteral("Can't set the properties of %1 id %2.").arg(recordClass.name).arg(id));
    return storeChangedRecord(context, recordClass.kind, *record);
}

// Captures: application, record id, target folder. The record is checked before the folder, so
// when both are unknown the record is reported. Only the folder field changes; the id stays, the
// answer specifies the same id, and storeChangedRecord gives the record a new modified stamp.
ScriptOutcome move(const RecordClass &recordClass, const QList<ScriptValue> &captures, ScriptContext &context)
{
    const qint64 id = captures.value(1).integer;
    std::optional<PeerRecord> record = context.store.record(recordClass.kind, id);
    if (!record)
        return missing(recordClass, id);
    if (!isFolder(recordClass, context, captures.value(2).integer))
        return missingFolder(recordClass, captures.value(2).integer);
    record->folder = captures.value(2).integer;
    return storeChangedRecord(context, recordClass.kind, *record, Descriptor::objectSpecifier(recordClass.classCode, qint32(record->id)));
}

// captures: application, then the application again or the folder.
ScriptOutcome list(const RecordClass &recordClass, const QList<ScriptValue> &captures, ScriptContext &context, bool inFolder)
{
    // Without inFolder the filter stays empty and every record of the kind is listed. With it,
    // capture 1 must be a folder of the class's folder kind before it becomes the filter.
    RecordFilter filter;
    if (inFolder) {
        if (!isFolder(recordClass, context, captures.at(1).integer))
            return missingFolder(recordClass, captures.at(1).integer);
        filter.folder = captures.at(1).integer;
    }
    Descriptor answer = Descriptor::list();
    for (const PeerRecord &record : context.store.records(recordClass.kind, filter))
        answer.append(recordClass.properties(record));
    // Checked after the loop: a problem reported by the store during records() replaces the list
    // built so far with a general error.
    if (!context.store.lastProblem().isEmpty())
        return ScriptOutcome::error(kErrorGeneral, context.store.lastProblem());
    return {answer};
}

} // namespace

// Only a list whose items are all category references is accepted; any other item refuses the
// whole value and leaves fields untouched. Two references carrying 4 and 9 store [4, 9] under
// "categories", and an empty list stores an empty array.
bool setCategoryIds(QJsonObject &fields, const ScriptValue &value)
{
    if (value.kind != ScriptValue::Kind::List)
        return false;
    QJsonArray ids;
    for (const ScriptValue &item : value.items) {
        if (item.kind != ScriptValue::Kind::CategoryReference)
            return false;
        ids.append(item.integer);
    }
    fields[QStringLiteral("categories")] = ids;
    return true;
}

// The inverse of setCategoryIds: each stored id becomes a "ctgy" object specifier, and a record
// without "categories" gives an empty list.
Descriptor categoriesOf(const PeerRecord &record)
{
    Descriptor categories = Descriptor::list();
    for (const QJsonValue &id : record.fields.value(QStringLiteral("categories")).toArray())
        categories.append(Descriptor::objectSpecifier(code("ctgy"), qint32(id.toInteger())));
    return categories;
}

// Classifies by substring in the order create, set, move, and the first hit wins. For class
// "task", a script containing "move task id 5 to" gives "move task". The names equal the kinds
// addRecordClassForms gives those forms, and the result is empty when none matches.
QString recordWriteKind(const RecordClass &recordClass, const QString &script)
{
    if (script.contains(QStringLiteral("make new %1 ").arg(recordClass.name)))
        return QStringLiteral("create ") + recordClass.name;
    if (script.contains(QStringLiteral("set the properties of %1 id ").arg(recordClass.name)))
        return QStringLiteral("set %1 properties").arg(recordClass.name);
    if (script.contains(QStringLiteral("move %1 id ").arg(recordClass.name)))
        return QStringLiteral("move ") + recordClass.name;
    return QString();
}

// True for the same three kind names recordWriteKind can return for this class.
bool isRecordWriteKind(const RecordClass &recordClass, const QString &kind)
{
    return kind == QStringLiteral("create ") + recordClass.name || kind == QStringLiteral("set %1 properties").arg(recordClass.name)
        || kind == QStringLiteral("move ") + recordClass.name;
}

// Adds seven forms: properties of one record, two listings (all, or one folder), two creates
// (default folder, or named folder), a property set and a move. Each lambda captures the
// RecordClass by value, so the forms outlive the caller's object.
void addRecordClassForms(QList<ScriptForm> &forms, const RecordClass &recordClass)
{
    const RecordClass &c = recordClass;
    const QString &n = c.name;
    forms.append({n + QStringLiteral(" properties"),
                  kTell + QStringLiteral("set %1 to the properties of %2 id \u00ABI\u00BB of application \u00ABA\u00BB\nreturn %1").arg(c.variable, n) + kEnd,
                  [c](const QList<ScriptValue> &captures, ScriptContext &context) {
                      const std::optional<PeerRecord> record = context.store.record(c.kind, captures.value(1).integer);
                      return record ? ScriptOutcome{c.properties(*record)} : missing(c, captures.value(1).integer);
                  }});
    forms.append({n + QStringLiteral(" listing"),
                  kTell + QStringLiteral("set %1 to the properties of every %2 of application \u00ABA\u00BB\nreturn %1").arg(c.variable, n) + kEnd,
                  [c](const QList<ScriptValue> &captures, ScriptContext &context) { return list(c, captures, context, false); }});
    // Here the folder placeholder takes the place of the second application placeholder, so
    // capture 1 is the folder id that list checks.
    forms.append({n + QStringLiteral(" listing"),
                  kTell + QStringLiteral("set %1 to the properties of every %2 in %3 id \u00ABF\u00BB\nreturn %1").arg(c.variable, n, c.folderKind) + kEnd,
                  [c](const QList<ScriptValue> &captures, ScriptContext &context) { return list(c, captures, context, true); }});
    const auto make = [c](const QList<ScriptValue> &captures, ScriptContext &context) { return create(c, captures, context); };
    // This create form has no folder placeholder, so its captures are only the application and the
    // properties, and create falls back to the first folder.
    forms.append({QStringLiteral("create ") + n, kTell + QStringLiteral("set %1 to make new %2 with properties \u00ABV\u00BB").arg(c.newVariable, n) + kEnd, make});
    forms.append({QStringLiteral("create ") + n,
                  kTell + QStringLiteral("set %1 to make new %2 in %3 id \u00ABF\u00BB with properties \u00ABV\u00BB").arg(c.newVariable, n, c.folderKind) + kEnd,
                  make});
    forms.append({QStringLiteral("set %1 properties").arg(n),
                  kTell + QStringLiteral("set the properties of %1 id \u00ABI\u00BB to \u00ABV\u00BB").arg(n) + kEnd,
                  [c](const QList<ScriptValue> &captures, ScriptContext &context) { return setProperties(c, captures, context); }});
    forms.append({QStringLiteral("move ") + n, kTell + QStringLiteral("move %1 id \u00ABI\u00BB to %2 id \u00ABF\u00BB").arg(n, c.folderKind) + kEnd,
                  [c](const QList<ScriptValue> &captures, ScriptContext &context) { return move(c, captures, context); }});
}

} // namespace outlookpeer
