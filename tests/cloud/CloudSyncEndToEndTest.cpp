// Cloud profiles end to end: the sync driver against the cloud peer, both as programs, over the vCard
// and iCalendar folder stores that khard, khal and todoman read.

#include "CloudDriverSupport.h"

#include "platform/eventkit/support/CalendarFolderFixture.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace {

QStringList numbered(const QString &pattern, int count)
{
    QStringList names;
    for (int index = 1; index <= count; ++index)
        names << pattern.arg(index);
    // Sorted as strings: numbered("Desk Contact %1", 6) gives Desk Contact 1 to 6 in that order,
    // but a count of ten or more would put "…10" before "…2".
    names.sort();
    return names;
}

// Writes the text as UTF-8 to a file of that name in the desktop's home and returns its path. A
// failed open is recorded as a test failure, but the path is still returned, so the tool then
// reads a missing or stale file.
QString writeConfig(const Desktop &desktop, const QString &name, const QString &text)
{
    const QString path = QDir(desktop.home()).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    return path;
}

// Points khard at the desktop's contacts folder as its only address book and returns what list
// --parsable prints; the test searches that text for each contact name.
QString khardList(const Desktop &desktop)
{
    const QString config = writeConfig(desktop, QStringLiteral("khard.conf"),
                                       QStringLiteral("[addressbooks]\n[[desktop]]\npath = %1\n").arg(desktop.contactsFolder()));
    return eventkittest::runTool(QStringLiteral("khard"),
                                 {QStringLiteral("-c"), config, QStringLiteral("list"), QStringLiteral("--parsable")});
}

QString khalList(const Desktop &desktop)
{
    const QString config = writeConfig(
        desktop, QStringLiteral("khal.conf"),
        QStringLiteral("[calendars]\n[[desktop]]\npath = %1/*\ntype = discover\n[locale]\ntimeformat = %H:%M\n"
                       "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                       "longdatetimeformat = %Y-%m-%d %H:%M\n[sqlite]\npath = %2\n")
            .arg(desktop.calendarsFolder(), desktop.home() + QStringLiteral("/khal.db")));
    return eventkittest::runTool(QStringLiteral("khal"),
                                 {QStringLiteral("-c"), config, QStringLiteral("list"), QStringLiteral("--format"),
                                  QStringLiteral("{title}"), QStringLiteral("--once"), QStringLiteral("--day-format"),
                                  QString(), QStringLiteral("2026-12-01"), QStringLiteral("90d")});
}

QString todomanList(const Desktop &desktop)
{
    const QString config = writeConfig(
        desktop, QStringLiteral("todoman.py"),
        QStringLiteral("path = \"%1/*\"\ndate_format = \"%Y-%m-%d\"\ntime_format = \"%H:%M\"\ncache_path = \"%2\"\n")
            .arg(desktop.calendarsFolder(), desktop.home() + QStringLiteral("/todoman.db")));
    return eventkittest::runTool(QStringLiteral("todoman"), {QStringLiteral("--config"), config, QStringLiteral("--porcelain"),
                                                          QStringLiteral("list"), QStringLiteral("--status"),
                                                          QStringLiteral("ANY")});
}

// A contact record as the web side stores it. The first name is always Web, so a card built from
// it reads "Web <last>", for example Web Person 1.
QJsonObject webContact(const QString &id, const QString &last)
{
    return QJsonObject{{"Id", id}, {"First", "Web"}, {"Last", last}, {"Email1", id + "@example.org"}};
}

// A 45-minute UTC event on the given December day, with the day padded to two digits: day 20 gives
// a start of …-12-20 09:00:00 and an end of …-12-20 09:45:00.
QJsonObject webEvent(const QString &id, const QString &subject, int day)
{
    const QString start = QStringLiteral("2026-12-%1 09:00:00").arg(day, 2, 10, QChar(u'0'));
    const QString end = QStringLiteral("2026-12-%1 09:45:00").arg(day, 2, 10, QChar(u'0'));
    return QJsonObject{{"Id", id},        {"Subject", subject}, {"StartTimeUTC", start}, {"EndTimeUTC", end},
                       {"StartTime", start}, {"EndTime", end},  {"Allday", false},       {"TimeZone", "UTC"},
                       {"AlarmMins", -1}};
}

// Run against a cloud that hides the client's own writes from its listings of changes and one that
// lists them.
class CloudSyncEndToEnd : public ::testing::TestWithParam<OwnWrites>
{
};

} // namespace

// One test for the whole scenario, because each step depends on the cloud and folder state the
// step before it left.
TEST_P(CloudSyncEndToEnd, SyncsBothWaysEditsAndDeletesAndSendsNothingTwice)
{
    QTemporaryDir folder;
    // The peer runs as a separate process that keeps its files in the temporary folder. A port of
    // zero or less means it never came up, and the test stops there.
    PeerProcess peer(folder.path(), GetParam());
    ASSERT_GT(peer.httpsPort, 0);

    // Desktop A fills an empty cloud.
    Desktop first(true);
    // Gives desktop A six sample contacts, events and tasks without syncing, so the next run is
    // the first sync against the empty cloud.
    const DriverRun samples = runDriver(first, peer, {QStringLiteral("--sample-records"), QStringLiteral("6"), QStringLiteral("--no-sync")});
    ASSERT_EQ(samples.exitCode, 0) << samples.output.toStdString();
    // Card stamps are whole seconds: a card stamped in the second a sync begins counts as changed
    // at the next sync as well (it may have changed after the read). The samples are older.
    testsupport::waitIntoTheNextSecond();
    const DriverRun seeded = runDriver(first, peer);
    ASSERT_EQ(seeded.exitCode, 0) << seeded.output.toStdString();
    // Exactly six of each kind reached the cloud, with no extra copy.
    EXPECT_EQ(peer.liveNames(QStringLiteral("Contacts")), numbered(QStringLiteral("Desk Contact %1"), 6));
    EXPECT_EQ(peer.liveNames(QStringLiteral("Calendar")), numbered(QStringLiteral("Desktop meeting %1"), 6));
    EXPECT_EQ(peer.liveNames(QStringLiteral("Tasks")), numbered(QStringLiteral("Desktop task %1"), 6));

    // Desktop B fills empty folders from the cloud; khard, khal and todoman read them.
    Desktop second(true);
    // Desktop B starts with empty folders, so its first sync can only bring records down.
    const DriverRun pulled = runDriver(second, peer);
    ASSERT_EQ(pulled.exitCode, 0) << pulled.output.toStdString();
    // The summary counts the records the cloud brought as added.
    for (const char *conduit : {"Contacts", "Calendar", "Tasks"})
        EXPECT_TRUE(pulled.output.contains(QStringLiteral("%1: 6 added, 0 changed, 0 deleted on the desktop").arg(QLatin1String(conduit))))
            << pulled.output.toStdString();
    EXPECT_EQ(second.contactNames(), numbered(QStringLiteral("Desk Contact %1"), 6));
    EXPECT_EQ(second.eventNames(), numbered(QStringLiteral("Desktop meeting %1"), 6));
    EXPECT_EQ(second.taskNames(), numbered(QStringLiteral("Desktop task %1"), 6));
    const QString contacts = khardList(second);
    for (int index = 1; index <= 6; ++index)
        EXPECT_TRUE(contacts.contains(QStringLiteral("Desk Contact %1").arg(index))) << contacts.toStdString();
    EXPECT_EQ(khalList(second).count(QStringLiteral("Desktop meeting")), 6) << khalList(second).toStdString();
    EXPECT_EQ(todomanList(second).count(QStringLiteral("Desktop task")), 6) << todomanList(second).toStdString();

    // A second sync with nothing changed sends and changes nothing.
    const QStringList paths = peer.requestPaths();
    const DriverRun quiet = runDriver(first, peer);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.output.toStdString();
    // No call to the update endpoint means desktop A uploaded nothing. This must hold for both
    // parameter values, including the cloud that lists A's own earlier writes back as changes.
    EXPECT_FALSE(peer.requestPaths().mid(paths.size()).contains(QStringLiteral("/v1/update.php")))
        << peer.requestPaths().mid(paths.size()).join(u' ').toStdString();

    // Edits and deletions on both sides.
    testsupport::waitIntoTheNextSecond();
    // FN must be rewritten first, because the next two lookups find the file by its edited name.
    // The N line then carries the matching family and given names.
    ASSERT_TRUE(replaceLine(first.contactFile(QStringLiteral("Desk Contact 2")), "FN:", "FN:Desk Contact 2 edited"));
    ASSERT_TRUE(replaceLine(first.contactFile(QStringLiteral("Desk Contact 2 edited")), "N:", "N:Contact 2 edited;Desk;;;"));
    // As address book programs do, the edit moves the card's revision.
    ASSERT_TRUE(replaceLine(first.contactFile(QStringLiteral("Desk Contact 2 edited")), "REV:",
                            "REV:" + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1()));
    // Desktop A deletes contact 3 and meeting 4. Meeting 6 is deleted on the cloud side below, so
    // deletion is tested in both directions.
    ASSERT_TRUE(QFile::remove(first.contactFile(QStringLiteral("Desk Contact 3"))));
    ASSERT_TRUE(QFile::remove(first.eventFile(QStringLiteral("Desktop meeting 4"))));
    QString cloudContact;
    QString cloudEvent;
    // Finds the cloud ids of contact 5 and meeting 6 by their fields. If nothing matches, the ids
    // stay empty and the edit and deletion below hit no sample.
    for (const QJsonObject &record : peer.records(QStringLiteral("Contacts"))) {
        if (record.value("Last").toString() == QLatin1String("Contact 5"))
            cloudContact = record.value("Id").toString();
    }
    for (const QJsonObject &record : peer.records(QStringLiteral("Calendar"))) {
        if (record.value("Subject").toString() == QLatin1String("Desktop meeting 6"))
            cloudEvent = record.value("Id").toString();
    }
    // webContact names the person Web. Setting First back to Desk makes the edited card read "Desk
    // Contact 5 from the web", the name expected later.
    QJsonObject edited = webContact(cloudContact, QStringLiteral("Contact 5 from the web"));
    edited.insert("First", "Desk");
    peer.putRecords(QStringLiteral("Contacts"), {edited, webContact(QStringLiteral("web-1"), QStringLiteral("Person 1"))});
    peer.putRecords(QStringLiteral("Calendar"), {webEvent(QStringLiteral("web-e1"), QStringLiteral("Web meeting 1"), 20)});
    // Deletes meeting 6 through the peer's control endpoint, as a deletion made on the web.
    peer.control("/peer/delete-record", QJsonObject{{"Username", "u@x.com"}, {"Table", "Calendar"}, {"Id", cloudEvent}});

    QList<DriverRun> runs;
    // The order A, B, A lets B receive what A's first run sent, and ends with A syncing once more
    // before both desktops are compared with the cloud. Every run must exit with 0.
    for (Desktop *desktop : {&first, &second, &first}) {
        runs << runDriver(*desktop, peer);
        ASSERT_EQ(runs.last().exitCode, 0) << runs.last().output.toStdString();
    }
    // Desktop A took the cloud's edit, its new contact and event, and its deletion.
    EXPECT_TRUE(runs[0].output.contains(QStringLiteral("Contacts: 1 added, 1 changed, 0 deleted on the desktop")))
        << runs[0].output.toStdString();
    EXPECT_TRUE(runs[0].output.contains(QStringLiteral("Calendar: 1 added, 0 changed, 1 deleted on the desktop")))
        << runs[0].output.toStdString();
    // Contact 3 is gone (deleted on A), contact 2 was edited on A and contact 5 on the web, and
    // Web Person 1 is new. The events lose meeting 4 (deleted on A) and meeting 6 (deleted in the
    // cloud) and gain Web meeting 1.
    const QStringList contactsNow{QStringLiteral("Desk Contact 1"), QStringLiteral("Desk Contact 2 edited"),
                                  QStringLiteral("Desk Contact 4"), QStringLiteral("Desk Contact 5 from the web"),
                                  QStringLiteral("Desk Contact 6"), QStringLiteral("Web Person 1")};
    const QStringList eventsNow{QStringLiteral("Desktop meeting 1"), QStringLiteral("Desktop meeting 2"),
                                QStringLiteral("Desktop meeting 3"), QStringLiteral("Desktop meeting 5"),
                                QStringLiteral("Web meeting 1")};
    EXPECT_EQ(peer.liveNames(QStringLiteral("Contacts")), contactsNow);
    EXPECT_EQ(peer.liveNames(QStringLiteral("Calendar")), eventsNow);
    // Both desktops must end with exactly the cloud's names.
    for (const Desktop *desktop : {&first, &second}) {
        EXPECT_EQ(desktop->contactNames(), contactsNow);
        EXPECT_EQ(desktop->eventNames(), eventsNow);
    }

    // A purge empties the cloud's contacts first; the desktop's contacts then go again, once each.
    const DriverRun purged = runDriver(first, peer, {QStringLiteral("--purge"), QStringLiteral("contacts")});
    ASSERT_EQ(purged.exitCode, 0) << purged.output.toStdString();
    // The live names match and the cloud holds exactly as many contact records as names, so each
    // contact went back once after the purge, with no duplicate left.
    EXPECT_EQ(peer.liveNames(QStringLiteral("Contacts")), contactsNow);
    EXPECT_EQ(peer.records(QStringLiteral("Contacts")).size(), contactsNow.size());
    EXPECT_EQ(first.contactNames(), contactsNow);
}

// Runs the test once for Hidden and once for Listed, naming each instance with nameOf.
INSTANTIATE_TEST_SUITE_P(Peers, CloudSyncEndToEnd, ::testing::Values(OwnWrites::Hidden, OwnWrites::Listed),
                         [](const auto &info) { return nameOf(info.param); });
