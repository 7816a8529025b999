// Cloud and phone profiles over the folder address book, which has no field for a contact's spouse,
// children, anniversary or user fields: the cloud peer and the phone peer replace a record with what
// an update names, as a real service or phone may, so every update after a desktop edit must name them
// again. They stay on the other side through desktop edits, later syncs and a run killed while its
// update waits; an edit of them on the other side is what later updates send; the kept values are a
// file of the owner's, written byte for byte as expected, and a deleted contact takes its kept values
// along.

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
    m_peer->addSwitch(QStringLiteral("stall"), QStringLiteral("/v1/update.php"), 1, 1, 20000);
    const std::unique_ptr<QProcess> driver = startDriver(m_desktop, *m_peer);
    for (int wait = 0; wait < 400 && !m_peer->requestPaths().contains(QStringLiteral("/v1/update.php")); ++wait)
        QThread::msleep(25);
    ASSERT_TRUE(m_peer->requestPaths().contains(QStringLiteral("/v1/update.php")));
    driver->kill();
    EXPECT_EQ(finishDriver(*driver, 30s).exitCode, -9);
    m_peer->control("/peer/clear-switches");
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

// A phone profile of the desktop against the phone peer.
DriverRun syncWithPhone(const Desktop &desktop, const PhonePeerProcess &phone, const PeerProcess &cloud,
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
    return finishDriver(*startDriverWith(desktop, cloud, arguments), 280s);
}

// The phone's fields of the contact, one "key=value" a line.
std::string phoneFields(const PhonePeerProcess &phone, const QString &uid, const QStringList &keys)
{
    QStringList fields;
    for (const phonepeer::PhoneRecord &record : phone.records(phonepeer::Conduit::Contacts)) {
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
