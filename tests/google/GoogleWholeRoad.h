#pragma once

// The records of the whole Google road (contacts, events and tasks on each side) and the check that
// each is exactly once on each side, shared by the whole-road trials and the unanswered-write trials.
#include "GoogleTaskSync.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>

// One contact, one event and one task on each side, named by the serial; answers their names as
// outlookNames and googleNames count them. Odd serials' Google tasks are in "Work", every third
// Outlook task in that category.
inline QStringList addRecordsOnEachSide(TaskSync &sync, int serial)
{
    const QString tag = QString::number(serial);
    sync.outlook().control(
        {{"op", "add"},
         {"kind", "contact"},
         {"record", QJsonObject{{"folder", 1}, {"firstName", "Ann"}, {"lastName", "Outlook" + tag}}}});
    sync.google().userContact("add", {}, googleContactEntry("Bob", "Google" + tag));
    const QDateTime start = QDateTime::fromString(localDay(2027, 5, 3), Qt::ISODate).addDays(serial % 700);
    sync.outlook().control({{"op", "add"},
                            {"kind", "event"},
                            {"record", QJsonObject{{"folder", 2},
                                                   {"subject", "Outlook event " + tag},
                                                   {"start", start.toString(Qt::ISODate)},
                                                   {"end", start.addSecs(3600).toString(Qt::ISODate)},
                                                   {"zone", QString::fromUtf8(QTimeZone::systemTimeZoneId())}}}});
    const QString day = QDate(2027, 6, 1).addDays(serial % 700).toString(Qt::ISODate);
    // Event ids Google keeps are base32hex: lower-case letters to "v" and digits.
    sync.google().control("/peer/event",
                          {{"email", kEmail},
                           {"calendarId", "primary"},
                           {"event", QJsonObject{{"id", "road" + tag.rightJustified(6, u'0')},
                                                 {"summary", "Google event " + tag},
                                                 {"start", QJsonObject{{"dateTime", day + "T09:00:00Z"}}},
                                                 {"end", QJsonObject{{"dateTime", day + "T10:00:00Z"}}}}}});
    QJsonObject task{{"name", "Outlook task " + tag}};
    if (serial % 3 == 0)
        task.insert("categories", QJsonArray{5});
    sync.addOutlookTask(task);
    sync.putGoogleTask({{"title", "Google task " + tag}}, serial % 2 ? kWorkList : QStringLiteral("@default"));
    return {"contact Outlook" + tag,     "contact Google" + tag,     "event Outlook event " + tag,
            "event Google event " + tag, "task Outlook task " + tag, "task Google task " + tag};
}

// Names of the records each side holds, by kind: Outlook's contacts (last names), events (subjects) and
// tasks; Google's contacts (family names), events (summaries) and tasks, deleted ones left out.
inline QHash<QString, int> outlookNames(TaskSync &sync)
{
    QHash<QString, int> names;
    const QJsonObject state = sync.outlook().dump();
    for (const QJsonValue &contact : state["contacts"].toArray())
        ++names["contact " + contact.toObject()["lastName"].toString()];
    for (const QJsonValue &event : state["events"].toArray())
        ++names["event " + event.toObject()["subject"].toString()];
    for (const QJsonValue &task : state["tasks"].toArray())
        ++names["task " + task.toObject()["name"].toString()];
    return names;
}

inline QHash<QString, int> googleNames(TaskSync &sync)
{
    QHash<QString, int> names;
    const QJsonObject account =
        QJsonDocument::fromJson(sync.google().control("/peer/dump")).object()["accounts"].toObject()[kEmail].toObject();
    const QJsonObject contacts = account["contacts"].toObject();
    for (auto it = contacts.begin(); it != contacts.end(); ++it) {
        if (it.value().toObject()["deleted"].toBool())
            continue;
        const QString body = it.value().toObject()["body"].toString();
        const qsizetype start = body.indexOf("<gd:familyName>") + 15;
        ++names["contact " + body.mid(start, body.indexOf("</gd:familyName>") - start)];
    }
    const QJsonObject events = account["events"].toObject()["primary"].toObject();
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it.value().toObject()["status"].toString() != QLatin1String("cancelled"))
            ++names["event " + it.value().toObject()["summary"].toString()];
    }
    for (const QJsonObject &task : sync.googleTasks())
        ++names["task " + task["title"].toString()];
    return names;
}

// Each name exactly once on each side, and nothing else there. Answers whether all held.
inline bool expectEveryNameOnce(const QHash<QString, int> &outlook, const QHash<QString, int> &google,
                                const QStringList &expected)
{
    int wrong = 0;
    for (const QString &name : expected) {
        // Counted rather than asserted one by one: a fault at 1,000 records would print thousands of lines.
        if (outlook.value(name) != 1 || google.value(name) != 1) {
            if (++wrong <= 20)
                ADD_FAILURE() << name.toStdString() << ": " << outlook.value(name) << " in Outlook, "
                              << google.value(name) << " on Google";
        }
    }
    EXPECT_EQ(wrong, 0) << "records not once on each side";
    // A record no one expects: one brought back after its deletion, or a renamed one under its old name too.
    const auto unexpected = [&expected](const QHash<QString, int> &names) {
        QStringList found;
        for (auto it = names.begin(); it != names.end(); ++it) {
            if (!expected.contains(it.key()))
                found << it.key();
        }
        return found.join(u',').toStdString();
    };
    EXPECT_EQ(outlook.size(), expected.size()) << "in Outlook: " << unexpected(outlook);
    EXPECT_EQ(google.size(), expected.size()) << "on Google: " << unexpected(google);
    return wrong == 0 && outlook.size() == expected.size() && google.size() == expected.size();
}

inline bool expectEveryNameOnceOnEachSide(TaskSync &sync, const QStringList &expected)
{
    return expectEveryNameOnce(outlookNames(sync), googleNames(sync), expected);
}

inline void makeWholeRoadProfile(TaskSync &sync)
{
    sync.makeProfile([](HMProfile &profile) {
        profile.setContactSyncEnabled(true);
        profile.setCalendarSyncEnabled(true);
    });
}

// Three records of each kind on each side, synced whole by a first sync. Answers their names.
inline QStringList syncedRecordsOnEachSide(TaskSync &sync)
{
    QStringList expected;
    for (int serial = 0; serial < 3; ++serial)
        expected << addRecordsOnEachSide(sync, serial);
    makeWholeRoadProfile(sync);
    const DriverRun first = sync.sync();
    EXPECT_EQ(first.exitCode, 0) << first.output.right(4000).toStdString();
    return expected;
}

// A change of a record named as outlookNames and googleNames name it ("contact Outlook3", "event Google
// event 3", "task Outlook task 3"): renamed to its name and " edited", or deleted.
enum class RecordChange { Rename, Delete };

// The name a renamed record is then known by.
inline QString editedName(const QString &name)
{
    return name + QStringLiteral(" edited");
}

// The change made in Outlook; false when Outlook does not hold the record exactly once.
inline bool changeOutlookRecord(TaskSync &sync, const QString &name, RecordChange change)
{
    const QString kind = name.section(u' ', 0, 0);
    const QString value = name.section(u' ', 1);
    const QString field = kind == QLatin1String("contact") ? QStringLiteral("lastName")
                          : kind == QLatin1String("event") ? QStringLiteral("subject")
                                                           : QStringLiteral("name");
    QList<qint64> ids;
    for (const QJsonValue &record : sync.outlook().dump()[kind + u's'].toArray()) {
        if (record.toObject()[field].toString() == value && !record.toObject().contains("master"))
            ids << record.toObject()["id"].toInteger();
    }
    if (ids.size() != 1)
        return false;
    QJsonObject command{
        {"op", change == RecordChange::Delete ? "delete" : "edit"}, {"kind", kind}, {"id", ids.first()}};
    if (change == RecordChange::Rename)
        command.insert("fields", QJsonObject{{field, editedName(value)}});
    sync.outlook().control(command);
    return true;
}

// The text between <tag> and </tag> in the text; empty when there is none.
inline QString elementText(const QString &text, const QString &tag)
{
    const qsizetype start = text.indexOf(u'<' + tag + u'>');
    const qsizetype end = text.indexOf(QStringLiteral("</") + tag + u'>', start);
    return start < 0 || end < 0 ? QString() : text.mid(start + tag.size() + 2, end - start - tag.size() - 2);
}

// The change made on Google by its user; false when Google does not hold the record exactly once.
inline bool changeGoogleRecord(TaskSync &sync, const QString &name, RecordChange change)
{
    const QString kind = name.section(u' ', 0, 0);
    const QString value = name.section(u' ', 1);
    const QJsonObject account = sync.google().dump()["accounts"].toObject()[kEmail].toObject();
    QList<std::pair<QString, QJsonObject>> found; // the list or calendar, and the record
    const auto collect = [&found](const QString &group, const QJsonObject &records, const auto &matches) {
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (matches(it.value().toObject()))
                found.append({group.isEmpty() ? it.key() : group, it.value().toObject()});
        }
    };
    if (kind == QLatin1String("contact")) {
        collect({}, account["contacts"].toObject(), [&value](const QJsonObject &contact) {
            return !contact["deleted"].toBool() && elementText(contact["body"].toString(), "gd:familyName") == value;
        });
    } else if (kind == QLatin1String("event")) {
        collect("primary", account["events"].toObject()["primary"].toObject(), [&value](const QJsonObject &event) {
            return event["status"].toString() != QLatin1String("cancelled") && event["summary"].toString() == value;
        });
    } else {
        const QJsonObject lists = account["tasks"].toObject();
        for (auto list = lists.begin(); list != lists.end(); ++list) {
            collect(list.key(), list.value().toObject(), [&value](const QJsonObject &task) {
                return !task["deleted"].toBool() && task["title"].toString() == value;
            });
        }
    }
    if (found.size() != 1)
        return false;
    const auto &[group, record] = found.first();
    const bool deletes = change == RecordChange::Delete;
    if (kind == QLatin1String("contact")) {
        const QString given = elementText(record["body"].toString(), "gd:givenName");
        sync.google().userContact(deletes ? "delete" : "edit", group,
                                  deletes ? QByteArray() : googleContactEntry(given, editedName(value)));
    } else if (kind == QLatin1String("event")) {
        QJsonObject event = record;
        event.insert(deletes ? "status" : "summary", deletes ? QStringLiteral("cancelled") : editedName(value));
        sync.google().control("/peer/event", {{"email", kEmail}, {"calendarId", group}, {"event", event}});
    } else {
        QJsonObject fields{{"id", record["id"]}};
        fields.insert(deletes ? "deleted" : "title", deletes ? QJsonValue(true) : QJsonValue(editedName(value)));
        sync.putGoogleTask(fields, group);
    }
    return true;
}
