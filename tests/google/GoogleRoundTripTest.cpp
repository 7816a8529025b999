// An Outlook profile's contacts, events and tasks with every field Google carries filled (a contact
// with a picture, children and a spouse too), sent to a Google that lists the client's own writes and
// back, five times: each trip Google's user edits one field of every record (the contact's company),
// which reaches the other side as that one field; then Outlook's user edits one field of each, which
// reaches Google the same way. Nothing else moves in Outlook or on Google: the picture neither, but
// once, when Google's user gives the contact a new one; and the children and spouse Google is never
// sent stay in Outlook through Google's edits.
#include "GoogleWholeRoad.h"
#include "support/TestPictures.h"
#include "support/TestSupport.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

QString instant(const QDate &day, int hour, int minute = 0)
{
    return QDateTime(day, QTime(hour, minute), QTimeZone::systemTimeZone()).toUTC().toString(Qt::ISODate);
}

QDate comingTuesday()
{
    QDate day = QDate::currentDate().addDays(14);
    while (day.dayOfWeek() != 2)
        day = day.addDays(1);
    return day;
}

QByteArray contactPicture(int width = 24, int height = 16, Qt::GlobalColor color = Qt::darkCyan)
{
    return jpegPicture(width, height, color);
}

// The records Outlook starts with, by kind.
QList<std::pair<const char *, QJsonObject>> outlookRecordsToAdd()
{
    const QDate tuesday = comingTuesday();
    const QDate friday = tuesday.addDays(3);
    const QString zone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    const QJsonObject contact{{"folder", 1}, {"firstName", "Zo\u00eb"}, {"lastName", "L\u00fcdenscheidt"},
                              {"middleName", "Anne"}, {"jobTitle", "Head of \\Quotes\\"},
                              {"company", "Smith, Jones; Partners \\ \"Co\" \u00e9"}, {"spouse", "Kai \"K\" \u00fc"},
                              {"children", QJsonArray{"Ann \"Nan\" \u00fc", "Bob; Jr. \\ the 2nd"}},
                              {"picture", QString::fromLatin1(contactPicture().toBase64())},
                              {"phones", QJsonArray{QJsonObject{{"kind", "cell"}, {"number", "+49 170 1234567"}},
                                                    QJsonObject{{"kind", "work"}, {"number", "+49 30 7654321"}}}},
                              {"emails", QJsonArray{QJsonObject{{"kind", "work"}, {"address", "zoe@work.example"}}}},
                              {"homeAddress", QJsonObject{{"street", "12 Rue de l'\u00c9glise"}, {"city", "Paris"},
                                                          {"zip", "75001"}, {"country", "France"}}},
                              {"birthday", "1985-12-10"},
                              {"note", "First line\nSecond; with, comma and back\\slash \"quoted\" \u00fc"}};
    const QJsonObject series{{"folder", 2}, {"subject", "Board \"Q1\"; budget, plans \\ r\u00e9sum\u00e9"},
                             {"location", "Room 4, north wing"}, {"note", "Agenda:\n1. Figures\n2. Caf\u00e9"},
                             {"start", instant(tuesday, 9)}, {"end", instant(tuesday, 10, 30)}, {"zone", zone},
                             {"alarm", 15}, {"private", true}, {"rrule", "FREQ=WEEKLY;COUNT=6;BYDAY=TU"},
                             {"exdates", QJsonArray{instant(tuesday.addDays(7), 9)}}, {"categories", QJsonArray{5}}};
    const QJsonObject allDay{{"folder", 2}, {"subject", "Fair day \u2013 all day"}, {"location", "Hall 2"},
                             {"note", "Stand 12\nbring badges"}, {"allDay", true}, {"zone", zone},
                             {"start", instant(friday, 0)}, {"end", instant(friday.addDays(1), 0)}};
    const QJsonObject task{{"folder", 3}, {"name", "File taxes, \"early\" \u00e0 temps"},
                           {"dueDate", instant(friday.addDays(3), 0)}, {"categories", QJsonArray{5}}};
    return {{"contact", contact}, {"event", series}, {"event", allDay}, {"task", task}};
}

// Per kind: Outlook's list, the field each trip edits, and Google's.
struct Kind
{
    const char *state;
    const char *kind;
    const char *field;
    const char *googleField;
};

const Kind kKinds[] = {{"contacts", "contact", "jobTitle", ""},
                       {"events", "event", "location", "location"},
                       {"tasks", "task", "name", "title"}};

QMap<QString, QString> outlookForms(TaskSync &sync, const QStringList &leftOut)
{
    QMap<QString, QString> forms;
    const QJsonObject state = sync.outlook().dump();
    for (const Kind &kind : kKinds) {
        for (const QJsonValue &value : state.value(QLatin1String(kind.state)).toArray()) {
            QJsonObject record = comparableOutlookRecord(value.toObject());
            for (const QString &field : leftOut)
                record.remove(field);
            // An event read from Google carries its calendar as its one category: Google keeps none.
            if (QLatin1String(kind.kind) == QLatin1String("event"))
                record.remove(QStringLiteral("categories"));
            forms.insert(QStringLiteral("%1 %2").arg(QLatin1String(kind.kind)).arg(record.value("id").toInteger()),
                         QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
        }
    }
    return forms;
}

// Google's events and tasks, and the contacts' bodies, without what Google stamps on each write and the
// members named.
QMap<QString, QString> googleForms(TaskSync &sync, const QStringList &leftOut)
{
    QMap<QString, QString> forms;
    const QJsonObject account = sync.google().dump()["accounts"].toObject()[kEmail].toObject();
    const auto keep = [&forms, &leftOut](const QString &key, QJsonObject record) {
        for (const char *stamp : {"updated", "etag", "sequence", "position", "created"})
            record.remove(QLatin1String(stamp));
        for (const QString &member : leftOut)
            record.remove(member);
        forms.insert(key, QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
    };
    const QJsonObject contacts = account["contacts"].toObject();
    for (auto it = contacts.begin(); it != contacts.end(); ++it) {
        QString body = it.value().toObject()["body"].toString();
        body.remove(QRegularExpression(QStringLiteral("<updated>[^<]*</updated>")));
        body.remove(QRegularExpression(QStringLiteral("gd:etag=\"[^\"]*\"")));
        // The contact's edited fields: Outlook's job title and company.
        if (leftOut.contains(QStringLiteral("title")))
            body.remove(QRegularExpression(QStringLiteral("<gd:orgTitle>[^<]*</gd:orgTitle>")));
        if (leftOut.contains(QStringLiteral("orgName")))
            body.remove(QRegularExpression(QStringLiteral("<gd:orgName>[^<]*</gd:orgName>")));
        keep("contact " + it.key(), {{"body", body}, {"photo", it.value().toObject()["photo"]}});
    }
    const QJsonObject events = account["events"].toObject()["primary"].toObject();
    for (auto it = events.begin(); it != events.end(); ++it)
        keep("event " + it.key(), it.value().toObject());
    for (const QJsonObject &task : sync.googleTasks())
        keep("task " + task["id"].toString(), task);
    return forms;
}

void expectAsFirst(const QMap<QString, QString> &now, const QMap<QString, QString> &first, const char *when)
{
    EXPECT_EQ(now.keys().join(u'\n').toStdString(), first.keys().join(u'\n').toStdString()) << when;
    for (auto it = first.constBegin(); it != first.constEnd(); ++it)
        EXPECT_EQ(now.value(it.key()).toStdString(), it.value().toStdString()) << when << ": " << it.key().toStdString();
}

// Google's user edits every record: the location of each event, the title of each task and the company
// of each contact.
void editOnGoogle(TaskSync &sync, const QString &edit)
{
    const QJsonObject account = sync.google().dump()["accounts"].toObject()[kEmail].toObject();
    const QJsonObject events = account["events"].toObject()["primary"].toObject();
    for (auto it = events.begin(); it != events.end(); ++it) {
        QJsonObject event = it.value().toObject();
        if (event["status"].toString() == QLatin1String("cancelled"))
            continue;
        event.insert("location", edit);
        sync.google().control("/peer/event", {{"email", kEmail}, {"calendarId", "primary"}, {"event", event}});
    }
    for (const QJsonObject &task : sync.googleTasks())
        sync.putGoogleTask({{"id", task["id"]}, {"title", edit}},
                           task["list"].toString() == QLatin1String("Work") ? kWorkList : QStringLiteral("@default"));
    const QJsonObject contacts = account["contacts"].toObject();
    for (auto it = contacts.begin(); it != contacts.end(); ++it) {
        QString body = it.value().toObject()["body"].toString();
        body.replace(QRegularExpression(QStringLiteral("<gd:orgName>[^<]*</gd:orgName>")),
                     QStringLiteral("<gd:orgName>%1</gd:orgName>").arg(edit.toHtmlEscaped()));
        const QString entry = QStringLiteral("<entry xmlns='http://www.w3.org/2005/Atom' "
                                             "xmlns:gd='http://schemas.google.com/g/2005' "
                                             "xmlns:gContact='http://schemas.google.com/contact/2008'>%1</entry>")
                                  .arg(body);
        sync.google().userContact("edit", it.key(), entry.toUtf8());
    }
}

// The contact's form (the one form whose key begins with "contact ") with the member set to the value.
void setContactMember(QMap<QString, QString> &forms, const char *member, const QString &value)
{
    for (auto it = forms.begin(); it != forms.end(); ++it) {
        if (!it.key().startsWith(QLatin1String("contact ")))
            continue;
        QJsonObject form = QJsonDocument::fromJson(it.value().toUtf8()).object();
        form.insert(QLatin1String(member), value);
        *it = QString::fromUtf8(QJsonDocument(form).toJson(QJsonDocument::Compact));
    }
}

// Google's user gives the contact a new picture.
void putGooglePicture(TaskSync &sync, const QByteArray &picture)
{
    const QJsonObject account = sync.google().dump()["accounts"].toObject()[kEmail].toObject();
    const QStringList ids = account["contacts"].toObject().keys();
    ASSERT_EQ(ids.size(), 1);
    sync.google().userContact("photo", ids.first(), picture);
}

} // namespace

TEST(GoogleRoundTrip, EveryRecordIsAsItFirstWasAfterFiveTrips)
{
    TaskSync sync;
    for (const auto &[kind, record] : outlookRecordsToAdd())
        sync.outlook().control({{"op", "add"}, {"kind", kind}, {"record", record}});
    makeWholeRoadProfile(sync);
    const QStringList fields{QStringLiteral("jobTitle"), QStringLiteral("company"), QStringLiteral("location"),
                             QStringLiteral("name")};
    const QStringList googleFields{QStringLiteral("location"), QStringLiteral("title"), QStringLiteral("orgName")};
    ASSERT_TRUE(endedCleanly(sync.sync()));
    QMap<QString, QString> firstOutlook = outlookForms(sync, fields);
    QMap<QString, QString> firstGoogle = googleForms(sync, googleFields);
    if (qEnvironmentVariableIsSet("HM_ROUND_TRIP_PRINT"))
        std::printf("%s\n%s\n", qPrintable(QStringList(firstOutlook.values()).join(u'\n')),
                    qPrintable(QStringList(firstGoogle.values()).join(u'\n')));
    // The contact, the two events, the series' removed occurrence (cancelled) and the task.
    ASSERT_EQ(firstGoogle.size(), 5) << QStringList(firstGoogle.keys()).join(u' ').toStdString();
    const QJsonObject firstContact = sync.outlook().dump()["contacts"].toArray().at(0).toObject();
    EXPECT_EQ(firstContact["picture"].toString().toStdString(), contactPicture().toBase64().toStdString());
    EXPECT_TRUE(firstGoogle.first().contains(QString::fromLatin1(contactPicture().toBase64())))
        << "Google holds another picture";
    for (int trip = 1; trip <= 5; ++trip) {
        SCOPED_TRACE(trip);
        const QString googleEdit = QStringLiteral("Trip %1 on Google, \"web\"").arg(trip);
        editOnGoogle(sync, googleEdit);
        // One trip brings a new picture from Google as well: Outlook keeps it as a JPEG of its own, which
        // every later trip must keep, and which Google gets once Outlook sends the contact.
        if (trip == 3)
            putGooglePicture(sync, contactPicture(12, 12, Qt::blue));
        ASSERT_TRUE(endedCleanly(sync.sync()));
        const QString outlookPicture = sync.outlook().dump()["contacts"].toArray().at(0).toObject()["picture"].toString();
        if (trip == 3) {
            EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(outlookPicture.toLatin1()), "JPEG").size(), QSize(12, 12));
            setContactMember(firstOutlook, "picture", outlookPicture);
            setContactMember(firstGoogle, "photo", QString::fromLatin1(contactPicture(12, 12, Qt::blue).toBase64()));
        }
        for (const QJsonValue &contact : sync.outlook().dump()["contacts"].toArray())
            EXPECT_EQ(contact.toObject()["company"].toString().toStdString(), googleEdit.toStdString());
        expectAsFirst(outlookForms(sync, fields), firstOutlook, "after Google's edit");
        expectAsFirst(googleForms(sync, googleFields), firstGoogle, "after Google's edit");

        // Outlook's stamps are whole seconds: an edit in the second the sync wrote the record would look
        // like that write.
        testsupport::waitIntoTheNextSecond();
        const QString outlookEdit = QStringLiteral("Trip %1 in Outlook; \"desk\"").arg(trip);
        for (const Kind &kind : kKinds) {
            for (const QJsonValue &record : sync.outlook().dump().value(QLatin1String(kind.state)).toArray())
                sync.outlook().control({{"op", "edit"}, {"kind", kind.kind}, {"id", record.toObject()["id"]},
                                        {"fields", QJsonObject{{kind.field, outlookEdit}}}});
        }
        ASSERT_TRUE(endedCleanly(sync.sync()));
        if (trip == 3)
            setContactMember(firstGoogle, "photo", outlookPicture);
        expectAsFirst(outlookForms(sync, fields), firstOutlook, "after Outlook's edit");
        expectAsFirst(googleForms(sync, googleFields), firstGoogle, "after Outlook's edit");
        for (const QJsonObject &task : sync.googleTasks())
            EXPECT_EQ(task["title"].toString().toStdString(), outlookEdit.toStdString());
        if (::testing::Test::HasFailure())
            return;
    }
}
