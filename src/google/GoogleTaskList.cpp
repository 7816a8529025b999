/*
 * Reads Google Tasks v1 replies into Outlook task records and builds the paths of the task
 * requests. readPage walks one page's items and adds every id to listedIds. isTaken then decides
 * whether the item counts as a change, and advances mostRecent along the way. Items that match
 * their ownWrites entry, by "updated" text or by contentMark, are dropped as our own writes. The
 * rest are turned into records by recordOfTask and filed as deleted, modified or untitled. One
 * Reading is carried across every page and list, so its lists, mostRecent and recordCounter
 * accumulate, while PageContext is only read.
 */
#include "google/GoogleTaskList.h"

#include "google/GoogleEventList.h"
#include "google/GoogleJson.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>

namespace googletasklist {

namespace {

QString pathSegment(const QString &id)
{
    // The whole id is percent-encoded, so a "/" or "?" inside it stays within one path segment.
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

bool isCompleted(const QVariantMap &item)
{
    // Compared without case, so "Completed" counts too; any other status, a missing one included,
    // is open.
    return item.value(QStringLiteral("status")).toString().compare(QLatin1String("completed"), Qt::CaseInsensitive) == 0;
}

// Whether the item is a change for this reading; the latest "updated" moves either way.
bool isTaken(const QVariantMap &item, const PageContext &context, Reading &reading)
{
    const QDateTime updated = googleeventlist::dateOfUpdated(item.value(QStringLiteral("updated")).toString());
    // An unreadable "updated" leaves mostRecent alone and lets the item through only on a reread.
    if (!updated.isValid())
        return context.rereads;
    if (!reading.mostRecent.isValid() || updated > reading.mostRecent)
        reading.mostRecent = updated;
    // Without a valid comparison date every dated item counts; otherwise only a strictly later one
    // does, so an item updated exactly at that date is passed over.
    return context.rereads || !context.comparisonDate.isValid() || updated > context.comparisonDate;
}

// Whether the item is the write this program noted for it: the "updated" of Google's answer, or the
// content mark of what it sent. A deletion is never taken for a write of content.
bool isOwnWrite(const QVariantMap &item, const QString &noted)
{
    if (noted.isEmpty())
        return false;
    if (noted == item.value(QStringLiteral("updated")).toString())
        return true;
    // The mark is recomputed from the listed item, so any change of title, notes, status, due day
    // or deletion makes it differ from the noted one.
    return noted.startsWith(u'#') && !item.value(QStringLiteral("deleted")).toBool() && noted == contentMark(item);
}

} // namespace

QString contentMark(const QVariantMap &item)
{
    QByteArray content;
    // NUL separators keep fields apart, so title "ab" with notes "c" marks differently from "a"
    // with "bc".
    for (const char *key : {"title", "notes"})
        content += item.value(QLatin1String(key)).toString().toUtf8() + '\0';
    content += isCompleted(item) ? "completed" : "open";
    // Only the day part of "due", its first ten characters (yyyy-MM-dd), enters the mark, so a
    // different time of day leaves the mark unchanged.
    content += '\0' + item.value(QStringLiteral("due")).toString().left(10).toUtf8();
    content += '\0';
    content += item.value(QStringLiteral("deleted")).toBool() ? "deleted" : "kept";
    return u'#' + QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

QDateTime firstListDate()
{
    return QDateTime(QDate(2015, 12, 29), QTime(0, 0), Qt::UTC);
}

QDateTime dateOfDue(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)(\\.\\d{1,3})?Z$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return {};
    const QDateTime wall = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    if (!wall.isValid())
        return {};
    // The fraction is padded on the right to milliseconds: ".5" gives "5", then "500", which is
    // 500 ms; ".05" gives "050", which is 50 ms.
    const int millis = match.captured(2).isEmpty() ? 0 : match.captured(2).mid(1).leftJustified(3, u'0').toInt();
    return QDateTime(wall.date(), wall.time().addMSecs(millis), QTimeZone::systemTimeZone());
}

QString dueText(const QDateTime &date)
{
    // Converted to local time, then written with a literal Z, so dateOfDue reads back the same
    // wall time.
    return date.toTimeZone(QTimeZone::systemTimeZone()).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QList<TaskList> taskListsOfReply(const QVariantMap &reply)
{
    QList<TaskList> lists;
    for (const QVariantMap &entry : googlejson::objectsOfArray(reply.value(QStringLiteral("items")))) {
        TaskList list{entry.value(QStringLiteral("id")).toString(), entry.value(QStringLiteral("title")).toString(),
                      googleeventlist::dateOfUpdated(entry.value(QStringLiteral("updated")).toString())};
        // A list with an empty title is kept as long as the key is present; an unreadable
        // "updated" still keeps the list.
        if (!list.id.isEmpty() && entry.contains(QStringLiteral("title")))
            lists.append(list);
    }
    return lists;
}

QVariantMap recordOfTask(const QVariantMap &item, const QString &listTitle, const QDateTime &now)
{
    QVariantMap record;
    // Only present keys are copied, so an item without "title" yields a record without SUBJECT.
    const auto copyText = [&](const char *from, const char *to) {
        if (item.contains(QLatin1String(from)))
            record.insert(QLatin1String(to), item.value(QLatin1String(from)).toString());
    };
    copyText("id", "UID");
    copyText("title", "SUBJECT");
    copyText("status", "status");
    copyText("notes", "NOTE");
    const bool completed = isCompleted(item);
    record.insert(QStringLiteral("COMPLETED"), completed);
    // Reopened on Google, a task is reopened in Outlook too.
    record.insert(QStringLiteral("PERCENTCOMPLETE"), qint64(completed ? 100 : 0));
    if (const QDateTime due = dateOfDue(item.value(QStringLiteral("due")).toString()); due.isValid())
        record.insert(QStringLiteral("DUEDATE"), due);
    record.insert(QStringLiteral("DELETED"), item.value(QStringLiteral("deleted")).toBool());
    if (!listTitle.isEmpty())
        record.insert(QStringLiteral("NSARRAYCATEGORIES"), QStringList{listTitle});
    const QDateTime updated = googleeventlist::dateOfUpdated(item.value(QStringLiteral("updated")).toString());
    // A missing or unreadable "updated" falls back to now, so every record carries a modification
    // date.
    record.insert(QStringLiteral("NSDATELASTMODIFIEDGOOGLE"), updated.isValid() ? updated : now);
    return record;
}

void readPage(const QVariantMap &page, const PageContext &context, Reading &reading)
{
    for (const QVariant &value : page.value(QStringLiteral("items")).toList()) {
        // Items that are not objects are skipped before listedIds, leaving no trace; an object
        // without an id adds the empty text.
        if (value.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap item = value.toMap();
        const QString id = item.value(QStringLiteral("id")).toString();
        reading.listedIds.insert(id);
        // isTaken runs before the own-write check, so mostRecent also advances for writes that are
        // then dropped.
        if (!isTaken(item, context, reading))
            continue;
        // Our own write coming back is no change.
        if (!id.isEmpty() && isOwnWrite(item, context.ownWrites.value(id)))
            continue;
        const QVariantMap record = recordOfTask(item, context.listTitle, context.now);
        if (!id.isEmpty())
            reading.readIds.append(id);
        // When deletes from Google are not allowed, a deleted item with a title falls through to
        // modified with DELETED true, and an untitled one is dropped; readIds takes the id in
        // every branch.
        if (record.value(QStringLiteral("DELETED")).toBool() && context.allowDeletesFromGoogle) {
            if (!id.isEmpty()) {
                reading.deleted.append(id);
                reading.deletedRecords.append(record);
            }
        } else if (!id.isEmpty() && !record.value(QStringLiteral("SUBJECT")).toString().isEmpty()) {
            reading.modified.append(record);
            ++reading.recordCounter;
        } else if (!id.isEmpty() && !record.value(QStringLiteral("DELETED")).toBool()) {
            reading.untitled.append(record);
        }
    }
}

QString taskListsPath(const QString &pageToken)
{
    const QString path = QStringLiteral("tasks/v1/users/@me/lists");
    return pageToken.isEmpty() ? path : path + QStringLiteral("?pageToken=") + googleeventlist::escapedPageToken(pageToken);
}

QString tasksPath(const QString &listId, const QDateTime &updatedMin, const QString &pageToken)
{
    QString path = QStringLiteral("tasks/v1/lists/%1/tasks?maxResults=100000").arg(pathSegment(listId));
    if (updatedMin.isValid())
        path += QStringLiteral("&showDeleted=true&updatedMin=") + googleeventlist::updatedText(updatedMin);
    if (!pageToken.isEmpty())
        path += QStringLiteral("&pageToken=") + googleeventlist::escapedPageToken(pageToken);
    return path;
}

QString insertPath(const QString &listId)
{
    return QStringLiteral("tasks/v1/lists/%1/tasks").arg(pathSegment(listId));
}

QString taskPath(const QString &listId, const QString &taskId)
{
    return QStringLiteral("tasks/v1/lists/%1/tasks/%2").arg(pathSegment(listId), pathSegment(taskId));
}

QString listIdOfCategories(const QVariantMap &record, const QList<TaskList> &lists)
{
    QString found;
    // Every category is tried in turn and found is overwritten each time, so the last matching
    // category wins; when titles repeat, the break picks the first list with that title.
    for (const QString &category : record.value(QStringLiteral("NSARRAYCATEGORIES")).toStringList()) {
        for (const TaskList &list : lists) {
            if (list.title == category) {
                found = list.id;
                break;
            }
        }
    }
    return found;
}

} // namespace googletasklist
