// A profile switched between the phone (over Wi-Fi) and the cloud, as the Settings window switches it,
// with the sync driver, the phone peer and the cloud peer as programs: each method starts from a state
// of its own (one never used from a clean one, as a new profile does) and never reads the pairs and
// dates of the other, so every record arrives once on each side and the desktop's files stay as they
// were.

#include "CloudDriverSupport.h"
#include "PhonePeerProcess.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QMap>

namespace {

QStringList phoneNames(const PhonePeerProcess &phone, phonepeer::Conduit conduit)
{
    QStringList names;
    for (const phonepeer::PhoneRecord &record : phone.records(conduit)) {
        names << (conduit == phonepeer::Conduit::Contacts
                      ? record.fields.value(QStringLiteral("NEWFNAME")) + u' ' + record.fields.value(QStringLiteral("NEWLNAME"))
                      : record.fields.value(QStringLiteral("SUBJECT")));
    }
    names.sort();
    return names;
}

// The desktop's people, without the group cards the cloud's categories made.
QStringList personNames(const Desktop &desktop)
{
    QStringList names;
    for (const QString &name : desktop.contactNames()) {
        QFile card(desktop.contactFile(name));
        if (!card.open(QIODevice::ReadOnly) || !card.read(1 << 20).contains("KIND:group"))
            names << name;
    }
    return names;
}

// Every file under the folder with a digest of its bytes.
QMap<QString, QByteArray> fileDigests(const QString &folder)
{
    QMap<QString, QByteArray> digests;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly))
            digests.insert(file.fileName(), QCryptographicHash::hash(file.read(1 << 20), QCryptographicHash::Sha256));
    }
    return digests;
}

// The files of before that are still there with other bytes.
QStringList changedFiles(const QMap<QString, QByteArray> &before, const QMap<QString, QByteArray> &after)
{
    QStringList changed;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (after.value(it.key()) != it.value())
            changed << it.key();
    }
    return changed;
}

class MethodSwitch
{
public:
    bool isReady() const { return phone.isReady(); }

    DriverRun run(const QStringList &method)
    {
        const QStringList arguments =
            method + QStringList{QStringLiteral("--port"), QString::number(phone.port()), QStringLiteral("--contacts-folder"),
                                 desktop.contactsFolder(), QStringLiteral("--calendars-folder"), desktop.calendarsFolder(),
                                 QStringLiteral("--timeout"), QStringLiteral("240"), QStringLiteral("--allow-mass-deletions")};
        return finishDriver(*startDriverWith(desktop, cloud, arguments), std::chrono::seconds(280));
    }
    DriverRun switchToCloud()
    {
        return run({QStringLiteral("--sync-method"), QStringLiteral("cloud"), QStringLiteral("--cloud-user"),
                    QStringLiteral("u@x.com"), QStringLiteral("--cloud-password-file"),
                    QDir(desktop.home()).filePath(QStringLiteral("password"))});
    }

    // Each side holds the names, each once.
    void expectContactsEverywhere(const QStringList &names, bool onPhone, bool inCloud) const
    {
        EXPECT_EQ(personNames(desktop), names) << lines(desktop.contactNames());
        if (onPhone) {
            EXPECT_EQ(phoneNames(phone, phonepeer::Conduit::Contacts), names);
        }
        if (inCloud) {
            EXPECT_EQ(cloud.liveNames(QStringLiteral("Contacts")), names);
        }
    }

    Desktop desktop{true};
    QTemporaryDir cloudFolder;
    PeerProcess cloud{cloudFolder.path()};
    PhonePeerProcess phone;
};

void expectComplete(const DriverRun &run, const char *step)
{
    EXPECT_EQ(run.exitCode, 0) << step << "\n" << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("Sync Complete"))) << step << "\n" << run.output.toStdString();
}

} // namespace

TEST(CloudMethodSwitch, APhoneProfileSwitchedToTheCloudAndBackSyncsEveryRecordOnceOnEachSide)
{
    MethodSwitch road;
    ASSERT_TRUE(road.isReady());
    for (const char *last : {"One", "Two"})
        road.phone.editContact(QStringLiteral("add"), {}, {{"NEWFNAME", QStringLiteral("Pho")}, {"NEWLNAME", QLatin1String(last)}});
    expectComplete(road.run({QStringLiteral("--create-profile"), QStringLiteral("--sample-records"), QStringLiteral("2")}),
                   "first sync with the phone");
    QStringList contacts = road.desktop.contactNames();
    ASSERT_EQ(contacts.size(), 4) << lines(contacts);
    road.expectContactsEverywhere(contacts, true, false);
    const QStringList desktopEvents = road.desktop.eventNames();
    EXPECT_EQ(phoneNames(road.phone, phonepeer::Conduit::Calendar), desktopEvents);

    // The cloud holds records of its own; the profile is switched to it.
    road.cloud.putRecords(QStringLiteral("Contacts"),
                          {QJsonObject{{"Id", "w1"}, {"First", "Web"}, {"Last", "One"}, {"Email1", "w1@example.org"},
                                       {"Category", "Family\tClients, Inc."}},
                           QJsonObject{{"Id", "w2"}, {"First", "Web"}, {"Last", "Two"}, {"Email1", "w2@example.org"}}});
    road.cloud.putRecords(QStringLiteral("Calendar"),
                          {QJsonObject{{"Id", "e1"}, {"Subject", "Cloud meeting"}, {"StartTimeUTC", "2026-12-20 09:00:00"},
                                       {"EndTimeUTC", "2026-12-20 09:45:00"}, {"StartTime", "2026-12-20 09:00:00"},
                                       {"EndTime", "2026-12-20 09:45:00"}, {"Allday", false}, {"TimeZone", "UTC"},
                                       {"AlarmMins", -1}}});
    const QMap<QString, QByteArray> desktopFiles = fileDigests(road.desktop.home() + QStringLiteral("/contacts"));
    expectComplete(road.switchToCloud(), "first sync after the switch to the cloud");
    contacts << QStringLiteral("Web One") << QStringLiteral("Web Two");
    contacts.sort();
    road.expectContactsEverywhere(contacts, false, true);
    QStringList events = desktopEvents + QStringList{QStringLiteral("Cloud meeting")};
    events.sort();
    EXPECT_EQ(road.desktop.eventNames(), events);
    EXPECT_EQ(road.cloud.liveNames(QStringLiteral("Calendar")), events);
    // The cloud's contact shape: its categories are separated by tabs, so a comma stays in a name.
    QFile webOne(road.desktop.contactFile(QStringLiteral("Web One")));
    ASSERT_TRUE(webOne.open(QIODevice::ReadOnly));
    const QByteArray card = webOne.readAll();
    EXPECT_TRUE(card.contains("Family") && card.contains("Clients\\, Inc.") && !card.contains("\t")) << card.toStdString();
    // The desktop's own files were sent, not rewritten.
    EXPECT_EQ(changedFiles(desktopFiles, fileDigests(road.desktop.home() + QStringLiteral("/contacts"))), QStringList());

    // Nothing new: the cloud is asked to write nothing.
    const qsizetype requestsBefore = road.cloud.requests().size();
    expectComplete(road.run({}), "second sync with the cloud");
    EXPECT_EQ(road.cloud.writesSince(requestsBefore), QStringList());

    // Back to the phone: its own pairs again, so only the cloud's records go to it.
    expectComplete(road.run({QStringLiteral("--sync-method"), QStringLiteral("wifi")}), "back to the phone");
    road.expectContactsEverywhere(contacts, true, true);
    EXPECT_EQ(phoneNames(road.phone, phonepeer::Conduit::Calendar), events);
    // And to the cloud once more: nothing to write on either side.
    const qsizetype requestsThen = road.cloud.requests().size();
    expectComplete(road.switchToCloud(), "to the cloud again");
    EXPECT_EQ(road.cloud.writesSince(requestsThen), QStringList());
    road.expectContactsEverywhere(contacts, true, true);
    EXPECT_EQ(road.desktop.eventNames(), events);
}
