// Cloud and phone profiles over the folder address book, which has no field for a contact's spouse,
// children, anniversary or user fields, and over the folder calendars and reminders, which hold no busy
// state, attendees, private flag or task priority: the cloud peer and the phone peer replace a record
// with what an update names, as a real service or phone may, so every update after a desktop edit must
// name them again. They stay on the other side through desktop edits, later syncs and a run killed
// while its update waits; an edit of them on the other side is what later updates send; the kept values
// are a file of the owner's, written byte for byte as expected, and a deleted record takes its kept
// values along.

#include "CloudDriverSupport.h"
#include "PhonePeerProcess.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A new first name of the card of that name, as the desktop's programs write it, in a second of its
// own; the card's new name.
QString renameOnDesktop(const Desktop &desktop, const QString &name, const QString &first)
{
    awaitNextSecond();
    const QString path = desktop.contactFile(name);
    EXPECT_FALSE(path.isEmpty()) << name.toStdString();
    const QString last = name.section(u' ', 1);
    const QString newName = first + u' ' + last;
    EXPECT_TRUE(replaceLine(path, "FN:", "FN:" + newName.toUtf8()));
    EXPECT_TRUE(replaceLine(path, "N:", "N:" + last.toUtf8() + ';' + first.toUtf8() + ";;;"));
    EXPECT_TRUE(replaceLine(path, "REV:", "REV:" + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1()));
    awaitNextSecond();
    return newName;
}

// The file of kept values under the driver's home; empty when there is none.
QString keptFileOf(const Desktop &desktop, const char *pattern)
{
    QDirIterator files(desktop.home(), {QString::fromLatin1(pattern)}, QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
}

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
}

// Starts a run whose first update the cloud holds unanswered, and kills it once the cloud has it.
void killRunAtItsUpdate(const Desktop &desktop, const PeerProcess &peer)
{
    const auto updates = [&peer] { return peer.requestPaths().count(QStringLiteral("/v1/update.php")); };
    const qsizetype updatesBefore = updates();
    peer.addSwitch(QStringLiteral("stall"), QStringLiteral("/v1/update.php"), 1, 1, 20000);
    const std::unique_ptr<QProcess> driver = startDriver(desktop, peer);
    for (int wait = 0; wait < 400 && updates() == updatesBefore; ++wait)
        QThread::msleep(25);
    ASSERT_GT(updates(), updatesBefore);
    driver->kill();
    EXPECT_EQ(finishDriver(*driver, 30s).exitCode, -9);
    peer.control("/peer/clear-switches");
}

const QStringList kCloudOnlyMembers{QStringLiteral("Anniversary"), QStringLiteral("Children"), QStringLiteral("Spouse"),
                                    QStringLiteral("User1")};

class CloudKeptFields : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_peer = std::make_unique<PeerProcess>(m_folder.path(), OwnWrites::Listed);
        ASSERT_GT(m_peer->httpsPort, 0);
        const DriverRun samples = runDriver(
            m_desktop, *m_peer, {QStringLiteral("--sample-records"), QStringLiteral("2"), QStringLiteral("--no-sync")});
        ASSERT_EQ(samples.exitCode, 0) << samples.output.toStdString();
        awaitNextSecond();
        syncOnce("first sync");
        m_id = contactId();
        ASSERT_FALSE(m_id.isEmpty());
    }

    void syncOnce(const char *what)
    {
        const DriverRun run = runDriver(m_desktop, *m_peer);
        ASSERT_EQ(run.exitCode, 0) << what << ": " << run.output.toStdString();
        ASSERT_TRUE(run.output.contains(QStringLiteral("Sync Complete"))) << what << ": " << run.output.toStdString();
    }

    QString contactId() const
    {
        for (const QJsonObject &record : m_peer->records(QStringLiteral("Contacts"))) {
            if (record.value("Last").toString() == QLatin1String("Contact 1"))
                return record.value("Id").toString();
        }
        return QString();
    }

    QJsonObject cloudContact() const
    {
        for (const QJsonObject &record : m_peer->records(QStringLiteral("Contacts"))) {
            if (record.value("Id").toString() == m_id)
                return record;
        }
        return QJsonObject();
    }

    // The cloud-only members of the contact as the cloud holds them, one "member=value" a line.
    std::string cloudOnlyFields() const
    {
        const QJsonObject record = cloudContact();
        QStringList fields;
        for (const QString &member : kCloudOnlyMembers)
            fields << member + u'=' + record.value(member).toString();
        return lines(fields);
    }

    void editOnCloud(const QJsonObject &members)
    {
        QJsonObject record = cloudContact();
        for (auto it = members.constBegin(); it != members.constEnd(); ++it)
            record.insert(it.key(), it.value());
        m_peer->putRecords(QStringLiteral("Contacts"), {record});
    }

    void editOnDesktop(const QString &first) { m_desktopName = renameOnDesktop(m_desktop, m_desktopName, first); }
    QString keptFile() const { return keptFileOf(m_desktop, "cloud-kept-Contacts-*.json"); }
    QByteArray keptBytes() const { return bytesOf(keptFile()); }

    QTemporaryDir m_folder;
    std::unique_ptr<PeerProcess> m_peer;
    Desktop m_desktop;
    QString m_id;
    QString m_desktopName = QStringLiteral("Desk Contact 1");
};

const QJsonObject kFamily{{"Spouse", "Ada \"Addie\" Løvelace; née Byron"},
                          {"Children", "Ann, Ralph\\Byron, Zoë"},
                          {"Anniversary", "2001-06-30"},
                          {"User1", "kept, with a comma"}};

const char kFamilyLines[] = "Anniversary=2001-06-30\nChildren=Ann, Ralph\\Byron, Zoë\n"
                            "Spouse=Ada \"Addie\" Løvelace; née Byron\nUser1=kept, with a comma";

} // namespace

TEST_F(CloudKeptFields, DesktopEditsLeaveTheCloudOnlyFieldsAndPictureAsTheCloudHasThem)
{
    editOnCloud(kFamily);
    const QByteArray picture = jpegPicture(24, 16, Qt::darkGreen);
    m_peer->control(
        "/peer/photo",
        QJsonObject{{"Username", "u@x.com"}, {"Id", m_id}, {"Photo", QString::fromLatin1(picture.toBase64())}});
    syncOnce("the sync of the cloud's fields");
    // Compact JSON with its members in order: the file's bytes are known to the byte.
    const QByteArray expectedFile =
        "{\"Owner\":\"u@x.com\",\"Records\":{\"" + m_id.toUtf8() +
        "\":{\"Anniversary\":\"2001-06-30\",\"Children\":\"Ann, Ralph\\\\Byron, Zo\xc3\xab\","
        "\"Spouse\":\"Ada \\\"Addie\\\" L\xc3\xb8velace; n\xc3\xa9"
        "e Byron\","
        "\"User1\":\"kept, with a comma\"}}}";
    EXPECT_EQ(keptBytes().toStdString(), expectedFile.toStdString());
    const auto ownerOnly =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
    const auto ownerFolder = ownerOnly | QFileDevice::ExeOwner | QFileDevice::ExeUser;
    EXPECT_EQ(QFileInfo(keptFile()).permissions(), ownerOnly);
    EXPECT_EQ(QFileInfo(QFileInfo(keptFile()).path()).permissions(), ownerFolder);

    editOnDesktop(QStringLiteral("Edited"));
    const qsizetype requests = m_peer->requests().size();
    syncOnce("the sync of the desktop's edit");
    EXPECT_EQ(lines(m_peer->writesSince(requests)), "Contacts Updates " + m_id.toStdString());
    EXPECT_EQ(cloudContact().value("First").toString().toStdString(), "Edited");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(cloudOnlyFields(), kFamilyLines);
        EXPECT_EQ(m_peer->photos().value(m_id), picture);
        syncOnce("a later sync");
    }
    EXPECT_EQ(keptBytes().toStdString(), expectedFile.toStdString());

    // The cloud's own edit of them is what the next desktop edit sends back, also when the run that
    // sends it is killed while the cloud holds its update unanswered.
    editOnCloud(QJsonObject{{"Spouse", "Charles Babbage"}, {"Children", ""}});
    syncOnce("the sync of the cloud's edit");
    editOnDesktop(QStringLiteral("Again"));
    ASSERT_NO_FATAL_FAILURE(killRunAtItsUpdate(m_desktop, *m_peer));
    syncOnce("the sync after the kill");
    EXPECT_EQ(cloudContact().value("First").toString().toStdString(), "Again");
    EXPECT_EQ(cloudOnlyFields(), "Anniversary=2001-06-30\nChildren=\nSpouse=Charles Babbage\nUser1=kept, with a comma");
    EXPECT_EQ(m_peer->photos().value(m_id), picture);

    // A contact deleted on the desktop takes what was kept for it along.
    ASSERT_TRUE(QFile::remove(m_desktop.contactFile(m_desktopName)));
    syncOnce("the sync of the deletion");
    EXPECT_EQ(keptBytes().toStdString(), "{\"Owner\":\"u@x.com\",\"Records\":{}}");
}

namespace {

// Starts a run of a phone profile of the desktop against the phone peer.
std::unique_ptr<QProcess> startPhoneRun(const Desktop &desktop, const PhonePeerProcess &phone, const PeerProcess &cloud,
                                        const QStringList &extra = {})
{
    const QStringList arguments = extra + QStringList{QStringLiteral("--port"),
                                                      QString::number(phone.port()),
                                                      QStringLiteral("--contacts-folder"),
                                                      desktop.contactsFolder(),
                                                      QStringLiteral("--calendars-folder"),
                                                      desktop.calendarsFolder(),
                                                      QStringLiteral("--timeout"),
                                                      QStringLiteral("240"),
                                                      QStringLiteral("--logon-pause-ms"),
                                                      QStringLiteral("0")};
    return startDriverWith(desktop, cloud, arguments);
}

DriverRun syncWithPhone(const Desktop &desktop, const PhonePeerProcess &phone, const PeerProcess &cloud,
                        const QStringList &extra = {})
{
    return finishDriver(*startPhoneRun(desktop, phone, cloud, extra), 280s);
}

// The phone's fields of the record, one "key=value" a line.
std::string phoneFields(const PhonePeerProcess &phone, const QString &uid, const QStringList &keys,
                        phonepeer::Conduit conduit = phonepeer::Conduit::Contacts)
{
    QStringList fields;
    for (const phonepeer::PhoneRecord &record : phone.records(conduit)) {
        if (record.uid != uid)
            continue;
        for (const QString &key : keys)
            fields << key + u'=' + record.fields.value(key);
    }
    return lines(fields);
}

} // namespace

// The phone road: a desktop edit of a card whose phone record has a spouse, children, a profession and
// a user field leaves them on the phone, through later syncs; the phone's own edit of them is what the
// next desktop edit sends back.
TEST(PhoneKeptFields, DesktopEditsLeaveThePhoneOnlyFieldsAsThePhoneHasThem)
{
    Desktop desktop;
    QTemporaryDir cloudFolder;
    const PeerProcess unusedCloud(cloudFolder.path());
    const PhonePeerProcess phone({}, {QStringLiteral("--list-own-writes")});
    ASSERT_TRUE(phone.isReady());
    QMap<QString, QString> fields{{"NEWFNAME", "Pho"},
                                  {"NEWLNAME", "Family"},
                                  {"SPOUSE", "Ada \"Addie\" Løvelace; née Byron"},
                                  {"CHILDREN", "Ann, Ralph\\Byron, Zoë"},
                                  {"PROFESSION", "Analyst"},
                                  {"USER1", "kept, with a comma"}};
    const QString uid = phone.editContact(QStringLiteral("add"), {}, fields);
    ASSERT_FALSE(uid.isEmpty());
    const DriverRun first = syncWithPhone(desktop, phone, unusedCloud, {QStringLiteral("--create-profile")});
    ASSERT_TRUE(first.output.contains(QStringLiteral("Sync Complete"))) << first.output.toStdString();
    const QStringList keys{QStringLiteral("NEWFNAME"), QStringLiteral("SPOUSE"), QStringLiteral("CHILDREN"),
                           QStringLiteral("PROFESSION"), QStringLiteral("USER1")};
    const auto expected = [&fields, &keys] {
        QStringList wanted;
        for (const QString &key : keys)
            wanted << key + u'=' + fields.value(key);
        return lines(wanted);
    };
    const QByteArray keptFile = bytesOf(keptFileOf(desktop, "phone-kept-1-*.json"));
    EXPECT_TRUE(keptFile.contains("\"Records\":{\"" + uid.toUtf8() +
                                  "\":{\"CHILDREN\":\"Ann, Ralph\\\\Byron, Zo\xc3\xab\","
                                  "\"PROFESSION\":\"Analyst\",\"SPOUSE\":\"Ada \\\"Addie\\\" L\xc3\xb8velace; n\xc3\xa9"
                                  "e Byron\","
                                  "\"USER1\":\"kept, with a comma\"}}}"))
        << keptFile.toStdString();

    QString name = renameOnDesktop(desktop, QStringLiteral("Pho Family"), QStringLiteral("Edited"));
    fields.insert(QStringLiteral("NEWFNAME"), QStringLiteral("Edited"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const DriverRun run = syncWithPhone(desktop, phone, unusedCloud);
        ASSERT_TRUE(run.output.contains(QStringLiteral("Sync Complete"))) << run.output.toStdString();
        EXPECT_EQ(phoneFields(phone, uid, keys), expected());
    }

    fields.insert(QStringLiteral("SPOUSE"), QStringLiteral("Charles Babbage"));
    fields.insert(QStringLiteral("CHILDREN"), QString());
    phone.editContact(QStringLiteral("update"), uid, fields);
    ASSERT_TRUE(syncWithPhone(desktop, phone, unusedCloud).output.contains(QStringLiteral("Sync Complete")));
    name = renameOnDesktop(desktop, name, QStringLiteral("Again"));
    fields.insert(QStringLiteral("NEWFNAME"), QStringLiteral("Again"));
    ASSERT_TRUE(syncWithPhone(desktop, phone, unusedCloud).output.contains(QStringLiteral("Sync Complete")));
    EXPECT_EQ(phoneFields(phone, uid, keys), expected());

    // A card deleted on the desktop takes what was kept for it along.
    ASSERT_TRUE(QFile::remove(desktop.contactFile(name)));
    ASSERT_TRUE(syncWithPhone(desktop, phone, unusedCloud).output.contains(QStringLiteral("Sync Complete")));
    EXPECT_EQ(phoneFields(phone, uid, keys), "");
    EXPECT_TRUE(bytesOf(keptFileOf(desktop, "phone-kept-1-*.json")).endsWith("\"Records\":{}}"));
}

namespace {

// A line of the event or task file of that title, as the desktop's programs write it.
struct ItemEdit
{
    QString title;
    QByteArray prefix;
    QByteArray line;
};

// Edits event or task files as the desktop's programs do, in a second of their own.
void editItemsOnDesktop(const Desktop &desktop, const QList<ItemEdit> &edits)
{
    awaitNextSecond();
    const QByteArray now = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    for (const ItemEdit &edit : edits) {
        const QString path = desktop.eventFile(edit.title);
        ASSERT_FALSE(path.isEmpty()) << edit.title.toStdString();
        EXPECT_TRUE(replaceLine(path, edit.prefix, edit.line));
        EXPECT_TRUE(replaceLine(path, "LAST-MODIFIED:", "LAST-MODIFIED:" + now));
    }
    awaitNextSecond();
}

ItemEdit retitled(const QString &title, const QString &newTitle)
{
    return ItemEdit{title, "SUMMARY:", "SUMMARY:" + newTitle.toUtf8()};
}

// The members of a cloud record, one "member=value" a line; a number as its digits.
std::string membersOf(const QJsonObject &record, const QStringList &members)
{
    QStringList fields;
    for (const QString &member : members)
        fields << member + u'=' + record.value(member).toVariant().toString();
    return lines(fields);
}

// The bytes of the kept file the pattern names.
QByteArray keptBytesOf(const Desktop &desktop, const char *pattern)
{
    return bytesOf(keptFileOf(desktop, pattern));
}

const QStringList kEventOnlyMembers{QStringLiteral("BusyStatus"), QStringLiteral("Completed"),
                                    QStringLiteral("Contacts"),   QStringLiteral("Emails"),
                                    QStringLiteral("Private"),    QStringLiteral("RDate")};
const QStringList kTaskOnlyMembers{QStringLiteral("AlarmTime"),   QStringLiteral("Location"),
                                   QStringLiteral("MaxPriority"), QStringLiteral("PercentComplete"),
                                   QStringLiteral("Priority"),    QStringLiteral("PriorityString"),
                                   QStringLiteral("Private"),     QStringLiteral("Project"),
                                   QStringLiteral("StartDate"),   QStringLiteral("Status")};

// An event and a task made on the cloud, with every member the folder stores cannot hold filled.
class CloudKeptItemFields : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_peer = std::make_unique<PeerProcess>(m_folder.path(), OwnWrites::Listed);
        ASSERT_GT(m_peer->httpsPort, 0);
        m_peer->putRecords(QStringLiteral("Calendar"), {QJsonObject{{"Id", "web-e1"},
                                                                    {"Subject", "Board"},
                                                                    {"StartTimeUTC", "2027-03-10 08:00:00"},
                                                                    {"EndTimeUTC", "2027-03-10 09:30:00"},
                                                                    {"StartTime", "2027-03-10 08:00:00"},
                                                                    {"EndTime", "2027-03-10 09:30:00"},
                                                                    {"Allday", false},
                                                                    {"TimeZone", "UTC"},
                                                                    {"AlarmMins", 15},
                                                                    {"Private", "1"},
                                                                    {"BusyStatus", "3"},
                                                                    {"Contacts", "Ann \"Nan\" \xc3\x98re\tBob; Jr."},
                                                                    {"Emails", "ann@x.org\tbob@x.org"},
                                                                    {"Completed", "1"},
                                                                    {"RDate", "20270317,20270324"}}});
        m_peer->putRecords(QStringLiteral("Tasks"), {QJsonObject{{"Id", "web-t1"},
                                                                 {"Subject", "Taxes"},
                                                                 {"DueDate", "2027-03-12"},
                                                                 {"StartDate", "2027-03-01"},
                                                                 {"AlarmTime", "2027-03-11 09:00:00"},
                                                                 {"Priority", 2},
                                                                 {"MaxPriority", 3},
                                                                 {"PriorityString", "High"},
                                                                 {"PercentComplete", 40},
                                                                 {"Status", "InProgress"},
                                                                 {"Location", "Desk, \"north\"\\1"},
                                                                 {"Project", "Tax; 2027"},
                                                                 {"Private", "1"}}});
        syncOnce("the first sync");
    }

    void syncOnce(const char *what)
    {
        const DriverRun run = runDriver(m_desktop, *m_peer);
        ASSERT_EQ(run.exitCode, 0) << what << ": " << run.output.toStdString();
        ASSERT_TRUE(run.output.contains(QStringLiteral("Sync Complete"))) << what << ": " << run.output.toStdString();
    }

    QJsonObject cloudRecord(const char *table, const char *id) const
    {
        for (const QJsonObject &record : m_peer->records(QLatin1String(table))) {
            if (record.value("Id").toString() == QLatin1String(id))
                return record;
        }
        return QJsonObject();
    }

    std::string eventFields() const { return membersOf(cloudRecord("Calendar", "web-e1"), kEventOnlyMembers); }
    std::string taskFields() const { return membersOf(cloudRecord("Tasks", "web-t1"), kTaskOnlyMembers); }

    void editOnCloud(const char *table, const char *id, const QJsonObject &members) const
    {
        QJsonObject record = cloudRecord(table, id);
        for (auto it = members.constBegin(); it != members.constEnd(); ++it)
            record.insert(it.key(), it.value());
        m_peer->putRecords(QLatin1String(table), {record});
    }

    QTemporaryDir m_folder;
    std::unique_ptr<PeerProcess> m_peer;
    Desktop m_desktop{true};
};

const char kEventLines[] = "BusyStatus=3\nCompleted=1\nContacts=Ann \"Nan\" \xc3\x98re\tBob; Jr.\n"
                           "Emails=ann@x.org\tbob@x.org\nPrivate=1\nRDate=20270317,20270324";
const char kTaskLines[] = "AlarmTime=2027-03-11 09:00:00\nLocation=Desk, \"north\"\\1\nMaxPriority=3\n"
                          "PercentComplete=40\nPriority=2\nPriorityString=High\nPrivate=1\nProject=Tax; 2027\n"
                          "StartDate=2027-03-01\nStatus=InProgress";

} // namespace

// Cloud profiles over the folder calendars and reminders, whose files hold no busy state, attendees,
// private flag or task priority: desktop edits of the title leave them as the cloud has them, through
// later syncs and a run killed while its update waits; the cloud's edit of them is what later updates
// send, and a task the desktop marks done goes done, without the share and status it had.
TEST_F(CloudKeptItemFields, DesktopEditsLeaveTheEventAndTaskFieldsTheFilesCannotHold)
{
    const QByteArray eventFile =
        "{\"Owner\":\"u@x.com\",\"Records\":{\"web-e1\":{\"BusyStatus\":\"3\",\"Completed\":\"1\","
        "\"Contacts\":\"Ann \\\"Nan\\\" \xc3\x98re\\tBob; Jr.\",\"Emails\":\"ann@x.org\\tbob@x.org\","
        "\"Private\":\"1\",\"RDate\":\"20270317,20270324\"}}}";
    const QByteArray taskFile =
        "{\"Owner\":\"u@x.com\",\"Records\":{\"web-t1\":{\"AlarmTime\":\"2027-03-11 09:00:00\","
        "\"Location\":\"Desk, \\\"north\\\"\\\\1\",\"MaxPriority\":3,\"PercentComplete\":40,"
        "\"Priority\":2,\"PriorityString\":\"High\",\"Private\":\"1\",\"Project\":\"Tax; 2027\","
        "\"StartDate\":\"2027-03-01\",\"Status\":\"InProgress\"}}}";
    EXPECT_EQ(keptBytesOf(m_desktop, "cloud-kept-Calendar-*.json").toStdString(), eventFile.toStdString());
    EXPECT_EQ(keptBytesOf(m_desktop, "cloud-kept-Tasks-*.json").toStdString(), taskFile.toStdString());

    editItemsOnDesktop(m_desktop, {retitled(QStringLiteral("Board"), QStringLiteral("Board, edited")),
                                   retitled(QStringLiteral("Taxes"), QStringLiteral("Taxes, edited"))});
    const qsizetype requests = m_peer->requests().size();
    syncOnce("the sync of the desktop's edits");
    EXPECT_EQ(lines(m_peer->writesSince(requests)), "Calendar Updates web-e1\nTasks Updates web-t1");
    EXPECT_EQ(cloudRecord("Calendar", "web-e1").value("Subject").toString().toStdString(), "Board, edited");
    EXPECT_EQ(cloudRecord("Tasks", "web-t1").value("Subject").toString().toStdString(), "Taxes, edited");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(eventFields(), kEventLines);
        EXPECT_EQ(taskFields(), kTaskLines);
        syncOnce("a later sync");
    }
    EXPECT_EQ(keptBytesOf(m_desktop, "cloud-kept-Calendar-*.json").toStdString(), eventFile.toStdString());
    EXPECT_EQ(keptBytesOf(m_desktop, "cloud-kept-Tasks-*.json").toStdString(), taskFile.toStdString());

    // The cloud's edit of them is what the next desktop edit sends back, also when the run that sends
    // it is killed while the cloud holds its update unanswered.
    editOnCloud("Calendar", "web-e1", {{"BusyStatus", "1"}, {"Contacts", ""}});
    editOnCloud("Tasks", "web-t1", {{"Priority", 1}, {"PercentComplete", "60"}});
    syncOnce("the sync of the cloud's edits");
    editItemsOnDesktop(m_desktop, {retitled(QStringLiteral("Board, edited"), QStringLiteral("Board, again")),
                                   retitled(QStringLiteral("Taxes, edited"), QStringLiteral("Taxes, again"))});
    ASSERT_NO_FATAL_FAILURE(killRunAtItsUpdate(m_desktop, *m_peer));
    syncOnce("the sync after the kill");
    EXPECT_EQ(cloudRecord("Calendar", "web-e1").value("Subject").toString().toStdString(), "Board, again");
    EXPECT_EQ(cloudRecord("Tasks", "web-t1").value("Subject").toString().toStdString(), "Taxes, again");
    EXPECT_EQ(eventFields(), "BusyStatus=1\nCompleted=1\nContacts=\nEmails=ann@x.org\tbob@x.org\nPrivate=1\n"
                             "RDate=20270317,20270324");
    EXPECT_EQ(taskFields(), "AlarmTime=2027-03-11 09:00:00\nLocation=Desk, \"north\"\\1\nMaxPriority=3\n"
                            "PercentComplete=60\nPriority=1\nPriorityString=High\nPrivate=1\nProject=Tax; 2027\n"
                            "StartDate=2027-03-01\nStatus=InProgress");

    // Done on the desktop: the task goes done, without the share and status the cloud gave it before.
    editItemsOnDesktop(m_desktop, {ItemEdit{QStringLiteral("Taxes, again"), "STATUS:", "STATUS:COMPLETED"}});
    syncOnce("the sync of the task done");
    EXPECT_EQ(taskFields(), "AlarmTime=2027-03-11 09:00:00\nLocation=Desk, \"north\"\\1\nMaxPriority=3\n"
                            "PercentComplete=100\nPriority=1\nPriorityString=High\nPrivate=1\nProject=Tax; 2027\n"
                            "StartDate=2027-03-01\nStatus=");

    // An event deleted on the desktop takes what was kept for it along.
    ASSERT_TRUE(QFile::remove(m_desktop.eventFile(QStringLiteral("Board, again"))));
    syncOnce("the sync of the deletion");
    EXPECT_EQ(keptBytesOf(m_desktop, "cloud-kept-Calendar-*.json").toStdString(),
              "{\"Owner\":\"u@x.com\",\"Records\":{}}");
}

namespace {

const QStringList kPhoneEventKeys{
    QStringLiteral("SUBJECT"),       QStringLiteral("BUSYSTATUS"), QStringLiteral("CATEGORY"),
    QStringLiteral("CATEGORYCOLOR"), QStringLiteral("COLORINDEX"), QStringLiteral("COMPLETED"),
    QStringLiteral("CONTACTS"),      QStringLiteral("EMAILS"),     QStringLiteral("PRIVATE")};
const QStringList kPhoneTaskKeys{
    QStringLiteral("SUBJECT"),   QStringLiteral("ALARMTIME"),      QStringLiteral("CATEGORY"),
    QStringLiteral("LOCATION"),  QStringLiteral("MAXPRIORITY"),    QStringLiteral("PERCENTCOMPLETE"),
    QStringLiteral("PRIORITY"),  QStringLiteral("PRIORITYSTRING"), QStringLiteral("PRIVATE"),
    QStringLiteral("STARTDATE"), QStringLiteral("STARTTIME")};

// The fields as phoneFields lists them.
std::string expectedFields(const QMap<QString, QString> &fields, const QStringList &keys)
{
    QStringList wanted;
    for (const QString &key : keys)
        wanted << key + u'=' + fields.value(key);
    return lines(wanted);
}

// The kept file's text after its owner, which is the phone's name in the profile.
QByteArray keptRecordsOf(const Desktop &desktop, const char *pattern)
{
    const QByteArray bytes = bytesOf(keptFileOf(desktop, pattern));
    const QByteArray owner = QJsonDocument::fromJson(bytes).object().value("Owner").toString().toUtf8();
    const QByteArray head = "{\"Owner\":\"" + owner + "\",";
    return bytes.startsWith(head) && !owner.isEmpty() ? bytes.mid(head.size()) : "(no owner) " + bytes;
}

} // namespace

// The phone road over the folder calendars and reminders: a desktop edit of the title leaves the
// phone's busy state, attendees, categories with their colours, private flag and task priorities as
// the phone has them, through later syncs and a run killed after its update went and before the
// phone's answer; the phone's own edit of them is what the next desktop edit sends back.
TEST(PhoneKeptFields, DesktopEditsLeaveThePhoneOnlyEventAndTaskFields)
{
    Desktop desktop(true);
    QTemporaryDir cloudFolder;
    const PeerProcess unusedCloud(cloudFolder.path());
    const PhonePeerProcess phone({}, {QStringLiteral("--list-own-writes")});
    ASSERT_TRUE(phone.isReady());
    QMap<QString, QString> event{{"SUBJECT", "Board"},
                                 {"GMTSTARTDATE", "20270310"},
                                 {"GMTSTARTTIME", "08:00:00"},
                                 {"GMTENDDATE", "20270310"},
                                 {"GMTENDTIME", "09:30:00"},
                                 {"TYPE", "0"},
                                 {"ALARMTIME", "15"},
                                 {"HASALARM", "1"},
                                 {"PRIVATE", "1"},
                                 {"BUSYSTATUS", "3"},
                                 {"CONTACTS", "Ann \"Nan\" \xc3\x98re\tBob; Jr."},
                                 {"EMAILS", "ann@x.org\tbob@x.org"},
                                 {"COMPLETED", "1"},
                                 {"CATEGORY", "Work, \\1"},
                                 {"CATEGORYCOLOR", "255,0,0"},
                                 {"COLORINDEX", "3"}};
    QMap<QString, QString> task{
        {"SUBJECT", "Taxes"},      {"DUEDATE", "20270312"},   {"HASDUEDATE", "1"},
        {"STARTDATE", "20270301"}, {"STARTTIME", "08:00:00"}, {"ALARMTIME", "20270311 09:00:00"},
        {"PRIORITY", "2"},         {"MAXPRIORITY", "3"},      {"PRIORITYSTRING", "High"},
        {"PERCENTCOMPLETE", "40"}, {"COMPLETE", "0"},         {"LOCATION", "Desk; \"north\""},
        {"PRIVATE", "1"},          {"CATEGORY", "Home"},      {"CATEGORYCOLOR", "0,0,255"},
        {"COLORINDEX", "2"}};
    const QString eventId = phone.editRecord(phonepeer::Conduit::Calendar, QStringLiteral("add"), {}, event);
    const QString taskId = phone.editRecord(phonepeer::Conduit::Tasks, QStringLiteral("add"), {}, task);
    const auto sync = [&](const char *what, const QStringList &extra = {}) {
        const DriverRun run = syncWithPhone(desktop, phone, unusedCloud, extra);
        EXPECT_TRUE(run.output.contains(QStringLiteral("Sync Complete"))) << what << ": " << run.output.toStdString();
    };
    sync("the first sync", {QStringLiteral("--create-profile")});
    const QByteArray eventRecords = "\"Records\":{\"" + eventId.toUtf8() +
                                    "\":{\"ATTENDEES\":\"Ann \\\"Nan\\\" \xc3\x98re\\tBob; Jr.\",\"BUSYSTATUS\":\"3\","
                                    "\"CATEGORY\":\"Work, \\\\1\",\"CATEGORYCOLOR\":\"255,0,0\",\"COLORINDEX\":\"3\","
                                    "\"COMPLETED\":\"1\",\"EMAILS\":\"ann@x.org\\tbob@x.org\",\"PRIVATE\":\"1\"}}}";
    EXPECT_EQ(keptRecordsOf(desktop, "phone-kept-2-*.json").toStdString(), eventRecords.toStdString());
    EXPECT_EQ(keptRecordsOf(desktop, "phone-kept-3-*.json").toStdString(),
              "\"Records\":{\"" + taskId.toStdString() +
                  "\":{\"CATEGORY\":\"Home\",\"CATEGORYCOLOR\":\"0,0,255\",\"COLORINDEX\":\"2\",\"LOCATION\":\"Desk; "
                  "\\\"north\\\"\",\"MAXPRIORITY\":\"3\",\"NSDATEALARMDATE\":\"20270311 09:00:00\","
                  "\"NSDATESTARTDATE\":\"20270301\",\"PERCENTCOMPLETE\":\"40\",\"PRIORITY\":\"2\","
                  "\"PRIORITYSTRING\":\"High\",\"PRIVATE\":\"1\",\"STARTTIME\":\"08:00:00\"}}}");

    editItemsOnDesktop(desktop, {retitled(QStringLiteral("Board"), QStringLiteral("Board, edited")),
                                 retitled(QStringLiteral("Taxes"), QStringLiteral("Taxes, edited"))});
    event.insert(QStringLiteral("SUBJECT"), QStringLiteral("Board, edited"));
    task.insert(QStringLiteral("SUBJECT"), QStringLiteral("Taxes, edited"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        sync("a later sync");
        EXPECT_EQ(phoneFields(phone, eventId, kPhoneEventKeys, phonepeer::Conduit::Calendar),
                  expectedFields(event, kPhoneEventKeys));
        EXPECT_EQ(phoneFields(phone, taskId, kPhoneTaskKeys, phonepeer::Conduit::Tasks),
                  expectedFields(task, kPhoneTaskKeys));
    }
    EXPECT_EQ(keptRecordsOf(desktop, "phone-kept-2-*.json").toStdString(), eventRecords.toStdString());

    // The phone's edit of them is what the next desktop edit sends, also when the run that sends it is
    // killed after the phone took the update and before it answered. A flag the phone clears is not
    // kept: the desktop's updates clear it anyway.
    event.insert(QStringLiteral("BUSYSTATUS"), QStringLiteral("1"));
    event.insert(QStringLiteral("CONTACTS"), QString());
    event.insert(QStringLiteral("PRIVATE"), QStringLiteral("0"));
    phone.editRecord(phonepeer::Conduit::Calendar, QStringLiteral("update"), eventId, event);
    sync("the sync of the phone's edit");
    editItemsOnDesktop(desktop, {retitled(QStringLiteral("Board, edited"), QStringLiteral("Board, again"))});
    event.insert(QStringLiteral("SUBJECT"), QStringLiteral("Board, again"));
    ASSERT_TRUE(phone.fault({{"fault", "delay"}, {"path", "/hmx_update"}, {"delay_ms", "1000"}, {"times", "1"}}));
    const auto updates = [&phone] { return phone.requestLog().count(QStringLiteral("/hmx_update")); };
    const qsizetype updatesBefore = updates();
    const std::unique_ptr<QProcess> driver = startPhoneRun(desktop, phone, unusedCloud);
    for (int wait = 0; wait < 400 && updates() == updatesBefore; ++wait)
        QThread::msleep(25);
    ASSERT_GT(updates(), updatesBefore);
    driver->kill();
    EXPECT_EQ(finishDriver(*driver, 30s).exitCode, -9);
    // The phone does the update's work once its delay is over, as a phone that got it would.
    for (int wait = 0; wait < 200 && phoneFields(phone, eventId, {QStringLiteral("SUBJECT")},
                                                 phonepeer::Conduit::Calendar) != "SUBJECT=Board, again";
         ++wait)
        QThread::msleep(25);
    sync("the sync after the kill");
    EXPECT_EQ(phoneFields(phone, eventId, kPhoneEventKeys, phonepeer::Conduit::Calendar),
              expectedFields(event, kPhoneEventKeys));
    EXPECT_EQ(phoneFields(phone, taskId, kPhoneTaskKeys, phonepeer::Conduit::Tasks),
              expectedFields(task, kPhoneTaskKeys));
    EXPECT_EQ(keptRecordsOf(desktop, "phone-kept-2-*.json").toStdString(),
              "\"Records\":{\"" + eventId.toStdString() +
                  "\":{\"BUSYSTATUS\":\"1\",\"CATEGORY\":\"Work, \\\\1\",\"CATEGORYCOLOR\":\"255,0,0\","
                  "\"COLORINDEX\":\"3\",\"COMPLETED\":\"1\",\"EMAILS\":\"ann@x.org\\tbob@x.org\"}}}");
}
