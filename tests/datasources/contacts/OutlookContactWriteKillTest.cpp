// First two-way syncs of an Outlook profile, contacts on both sides, killed midway: the driver
// (SIGKILL) right after Outlook answered a write whose pair is not kept yet, after a pair was kept,
// around the read and the commits; the simulated Outlook in the middle of the imports and of the
// updates; the phone's connection dropped. Two normal syncs later every contact is exactly once in
// Outlook and once on the phone, and none is gone. HM_KILL_TRIAL_CONTACTS sets the contacts per side.
#include "OutlookDriverRun.h"
#include "OutlookPeerProcess.h"
#include "PhonePeerProcess.h"
#include "WiFiSyncTestSupport.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

using phonepeer::Conduit;

namespace {

int contactCount()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("HM_KILL_TRIAL_CONTACTS");
    return fromEnvironment > 0 ? fromEnvironment : 24;
}

// The driver's arguments for an Outlook profile of the version ("15" for 2016, "14" for 2011).
QStringList driverArguments(const PhonePeerProcess &phone, const QString &version)
{
    return {QStringLiteral("--create-profile"), QStringLiteral("--phone-id"), phone.deviceId(), QStringLiteral("--port"),
            QString::number(phone.port()), QStringLiteral("--contacts-store"), QStringLiteral("outlook"),
            QStringLiteral("--outlook-version"), version, QStringLiteral("--calendar-store"), QStringLiteral("memory"),
            QStringLiteral("--logon-pause-ms"), QStringLiteral("0"), QStringLiteral("--timeout"), QStringLiteral("120")};
}

QJsonObject seed(int count)
{
    QJsonArray contacts;
    for (int index = 0; index < count; ++index)
        contacts.append(QJsonObject{{"id", 100 + index}, {"folder", 1}, {"created", "2026-01-01T00:00:00Z"},
                                    {"modified", "2026-01-02T00:00:00Z"}, {"firstName", QStringLiteral("Given%1").arg(index)},
                                    {"lastName", QStringLiteral("Family%1").arg(index)},
                                    {"emails", QJsonArray{QJsonObject{{"kind", "work"}, {"address", QStringLiteral("f%1@example.org").arg(index)}}}}});
    return {{"folders", outlookDefaultFolders()},
            {"contacts", contacts}};
}

struct TwoWayRun
{
    explicit TwoWayRun(const QString &outlookVersion = QStringLiteral("15"))
        : TwoWayRun(seed(contactCount()), contactCount(), outlookVersion)
    {
    }
    // Outlook holds `outlookSeed`; the phone `phoneContacts` contacts of its own.
    TwoWayRun(const QJsonObject &outlookSeed, int phoneContacts, const QString &outlookVersion = QStringLiteral("15"))
        : version(outlookVersion)
    {
        preparePhoneLinkTests();
        startOutlook();
        outlook->seed(outlookSeed);
        phone = std::make_unique<PhonePeerProcess>();
        EXPECT_TRUE(phone->isReady());
        for (int index = 0; index < phoneContacts; ++index)
            phone->editContact(QStringLiteral("add"), {},
                               {{"NEWFNAME", QStringLiteral("PhoneGiven%1").arg(index)}, {"NEWLNAME", QStringLiteral("PhoneFamily%1").arg(index)},
                                {"COMPANY", QStringLiteral("Co %1").arg(index % 7)}, {"NOTE", QStringLiteral("Note %1\nmore").arg(index)}});
        environment = {{QStringLiteral("XDG_RUNTIME_DIR"), outlook->runtimeDir()}, {QStringLiteral("TZ"), QStringLiteral("UTC")},
                       {QStringLiteral("HM_OUTLOOK_NO_PAUSE"), QStringLiteral("1")}};
    }
    QString home() const { return outlook->home(); }

    // Starts the driver (with extra environment); the caller waits for it.
    void start(QProcess &driver, const QMap<QString, QString> &extra = {}) const
    {
        QMap<QString, QString> all = environment;
        all.insert(extra);
        startOutlookDriver(driver, home(), driverArguments(*phone, version), all);
    }
    bool syncToTheEnd() const { return syncOutlookToTheEnd(home(), driverArguments(*phone, version), environment, 180000); }
    void startOutlook()
    {
        OutlookPeerProcess::Options options;
        options.folder = root.path();
        options.arguments = {QStringLiteral("--outlook-version"), version};
        outlook = std::make_unique<OutlookPeerProcess>(options);
        ASSERT_TRUE(outlook->isReady());
    }
    void restartOutlook()
    {
        outlook->process().waitForFinished(5000);
        startOutlook();
    }
    qint64 outlookScripts() const { return outlook->control({{"op", "dump"}}).value("scripts").toInteger(); }

    // Every contact of either side once in Outlook and once on the phone.
    void expectEveryContactOnce() const
    {
        QHash<QString, int> onPhone;
        for (const phonepeer::PhoneRecord &record : phone->records(Conduit::Contacts))
            ++onPhone[record.fields.value(QStringLiteral("NEWLNAME"))];
        QHash<QString, int> inOutlook;
        for (const QJsonValue &contact : outlook->dump().value("contacts").toArray())
            ++inOutlook[contact.toObject().value("lastName").toString()];
        for (const QHash<QString, int> *side : {&onPhone, &inOutlook}) {
            EXPECT_EQ(side->size(), 2 * contactCount());
            for (int index = 0; index < contactCount(); ++index) {
                for (const QString &name : {QStringLiteral("Family%1").arg(index), QStringLiteral("PhoneFamily%1").arg(index)})
                    EXPECT_EQ(side->value(name), 1) << name.toStdString() << (side == &onPhone ? " on the phone" : " in Outlook");
            }
        }
    }

    QString version;
    QTemporaryDir root;
    std::unique_ptr<OutlookPeerProcess> outlook;
    std::unique_ptr<PhonePeerProcess> phone;
    QMap<QString, QString> environment;
};

} // namespace

namespace {

// The driver SIGKILLed at each point of a first two-way sync, then two normal syncs.
void killDriverAt(const QStringList &points, const QString &version)
{
    for (const QString &point : points) {
        SCOPED_TRACE(point.toStdString());
        TwoWayRun run(version);
        QProcess killed;
        run.start(killed, {{QStringLiteral("HM_SYNC_KILL_AT"), point}});
        ASSERT_TRUE(killed.waitForFinished(180000));
        EXPECT_EQ(killed.exitStatus(), QProcess::CrashExit) << killed.readAll().toStdString();
        ASSERT_TRUE(run.syncToTheEnd());
        ASSERT_TRUE(run.syncToTheEnd());
        run.expectEveryContactOnce();
        run.phone->stop();
    }
}

} // namespace

TEST(OutlookContactWriteKill, AKilledDriverLeavesEveryContactOnceOnEachSide)
{
    const QString half = QString::number(contactCount() / 2);
    killDriverAt({QStringLiteral("outlook-written:1"), QStringLiteral("outlook-written:") + half,
                  QStringLiteral("outlook-paired:") + half, QStringLiteral("outlook-committed:1"), QStringLiteral("outlook-read:1"),
                  QStringLiteral("outlook-confirmed:1"), QStringLiteral("outlook-committed:2")},
                 QStringLiteral("15"));
}

// Outlook 2011 keeps its pairs in a map of its own: killed where a write, a kept pair, a confirmed pair
// or the commit has reached it only in part.
TEST(OutlookContactWriteKill, AKilledOutlook2011DriverLeavesEveryContactOnceOnEachSide)
{
    const QString half = QString::number(contactCount() / 2);
    killDriverAt({QStringLiteral("outlook-written:") + half, QStringLiteral("outlook-paired:") + half,
                  QStringLiteral("outlook-confirmed:1"), QStringLiteral("outlook-committed:2")},
                 QStringLiteral("14"));
}

TEST(OutlookContactWriteKill, OutlookKilledMidImportAndMidUpdateLosesAndDoublesNothing)
{
    TwoWayRun run;
    // Killed while the phone's contacts are imported: the reply of the next script after a few imports.
    QProcess driver;
    run.start(driver);
    ASSERT_TRUE(testsupport::waitUntil([&] { return run.outlook->dump().value("contacts").toArray().size() >= contactCount() + 3; },
                                       std::chrono::seconds(60)));
    run.outlook->control({{"op", "switches"}, {"killMidReply", true}});
    ASSERT_TRUE(driver.waitForFinished(180000));
    EXPECT_NE(driver.exitCode(), 0);
    run.restartOutlook();
    ASSERT_TRUE(run.syncToTheEnd());
    ASSERT_TRUE(run.syncToTheEnd());
    run.expectEveryContactOnce();
    // Killed while edits of every phone contact set Outlook's properties.
    for (const phonepeer::PhoneRecord &record : run.phone->records(Conduit::Contacts)) {
        QMap<QString, QString> fields = record.fields;
        fields.insert(QStringLiteral("TITLE"), QStringLiteral("Edited"));
        run.phone->editContact(QStringLiteral("update"), record.uid, fields);
    }
    const qint64 base = run.outlookScripts();
    QProcess updating;
    run.start(updating);
    ASSERT_TRUE(testsupport::waitUntil([&] { return run.outlookScripts() >= base + 12; }, std::chrono::seconds(60)));
    run.outlook->control({{"op", "switches"}, {"killMidReply", true}});
    ASSERT_TRUE(updating.waitForFinished(180000));
    run.restartOutlook();
    ASSERT_TRUE(run.syncToTheEnd());
    ASSERT_TRUE(run.syncToTheEnd());
    run.expectEveryContactOnce();
    int edited = 0;
    for (const QJsonValue &contact : run.outlook->dump().value("contacts").toArray())
        edited += contact.toObject().value("jobTitle").toString() == u"Edited" ? 1 : 0;
    EXPECT_EQ(edited, 2 * contactCount());
    run.phone->stop();
}

TEST(OutlookContactWriteKill, ADroppedPhoneConnectionLosesAndDoublesNothing)
{
    for (const char *path : {"/hmx_list", "/hmx_update"}) {
        SCOPED_TRACE(path);
        TwoWayRun run;
        ASSERT_TRUE(run.phone->fault({{"fault", "drop_before"}, {"path", QLatin1String(path)}, {"times", "1"}}));
        QProcess driver;
        run.start(driver);
        ASSERT_TRUE(driver.waitForFinished(180000));
        ASSERT_TRUE(run.syncToTheEnd());
        ASSERT_TRUE(run.syncToTheEnd());
        run.expectEveryContactOnce();
        run.phone->stop();
    }
}

// Phone contacts alike in names, company and first note line, without an address, that differ only in
// their job title are two contacts. An Outlook contact already paired with one of them, or merged with
// one earlier in the run, is no duplicate of the other: after kills that left a twin's pair kept and
// the other twin not yet written, and in one run where Outlook already held one alike contact unpaired.
TEST(OutlookContactWriteKill, PhoneContactsAlikeAreNeverMergedIntoOne)
{
    const QStringList titles{QStringLiteral("Room A"), QStringLiteral("Room B")};
    const auto addTwins = [&titles](const PhonePeerProcess &phone) {
        for (int pair = 0; pair < 3; ++pair) {
            for (const QString &title : titles)
                phone.editContact(QStringLiteral("add"), {},
                                  {{"NEWFNAME", QStringLiteral("Alex")}, {"NEWLNAME", QStringLiteral("Twin%1").arg(pair)},
                                   {"COMPANY", QStringLiteral("Same Co")}, {"NOTE", QStringLiteral("Met at the fair\n%1").arg(title)},
                                   {"TITLE", title}});
        }
    };
    const auto expectEachOnce = [&titles](TwoWayRun &run) {
        ASSERT_TRUE(run.syncToTheEnd());
        testsupport::waitIntoTheNextSecond();
        ASSERT_TRUE(run.syncToTheEnd());
        QHash<QString, int> onPhone;
        for (const phonepeer::PhoneRecord &record : run.phone->records(Conduit::Contacts))
            ++onPhone[record.fields.value(QStringLiteral("NEWLNAME")) + u'/' + record.fields.value(QStringLiteral("TITLE"))];
        QHash<QString, int> inOutlook;
        for (const QJsonValue &value : run.outlook->dump().value("contacts").toArray()) {
            const QJsonObject contact = value.toObject();
            ++inOutlook[contact.value("lastName").toString() + u'/' + contact.value("jobTitle").toString()];
        }
        for (const QHash<QString, int> *side : {&onPhone, &inOutlook}) {
            const char *where = side == &onPhone ? " on the phone" : " in Outlook";
            EXPECT_EQ(side->size(), 6) << where;
            for (int pair = 0; pair < 3; ++pair) {
                for (const QString &title : titles) {
                    const QString name = QStringLiteral("Twin%1/").arg(pair) + title;
                    EXPECT_EQ(side->value(name), 1) << name.toStdString() << where;
                }
            }
        }
        run.phone->stop();
    };
    const QJsonObject empty{{"folders", outlookDefaultFolders()}};
    for (const QString &point : {QStringLiteral("outlook-paired:1"), QStringLiteral("outlook-paired:3"),
                                 QStringLiteral("outlook-written:2")}) {
        SCOPED_TRACE(point.toStdString());
        TwoWayRun run(empty, 0);
        addTwins(*run.phone);
        QProcess killed;
        run.start(killed, {{QStringLiteral("HM_SYNC_KILL_AT"), point}});
        ASSERT_TRUE(killed.waitForFinished(180000));
        EXPECT_EQ(killed.exitStatus(), QProcess::CrashExit) << killed.readAll().toStdString();
        expectEachOnce(run);
    }
    {
        SCOPED_TRACE("Outlook holds one alike, unpaired");
        QJsonObject held = empty;
        held.insert("contacts", QJsonArray{QJsonObject{{"id", 300}, {"folder", 1}, {"created", "2026-01-01T00:00:00Z"},
                                                       {"modified", "2026-01-02T00:00:00Z"}, {"firstName", "Alex"},
                                                       {"lastName", "Twin0"}, {"company", "Same Co"},
                                                       {"note", "Met at the fair"}}});
        TwoWayRun run(held, 0);
        addTwins(*run.phone);
        // The held one merges with the first Twin0 and takes its title; the second Twin0 is made.
        expectEachOnce(run);
    }
}
