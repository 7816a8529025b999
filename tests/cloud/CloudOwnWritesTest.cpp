// Cloud profiles over the folder stores against a cloud that lists the client's own writes among the
// records changed since the last sync, as real services may (and, for comparison, one that hides
// them): syncs with nothing new write nothing on either side, and every change made on either side
// arrives once and stays, for contacts, events and tasks alike.

#include "CloudDriverSupport.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Each record file of the desktop by its path: its bytes' digest and its modification time.
using FileStates = QMap<QString, QString>;

FileStates desktopFiles(const Desktop &desktop)
{
    FileStates states;
    for (const QString &folder : {desktop.contactsFolder(), desktop.calendarsFolder()}) {
        QDirIterator files(folder, {QStringLiteral("*.vcf"), QStringLiteral("*.ics")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex();
            const qint64 modified = QFileInfo(path).lastModified().toMSecsSinceEpoch();
            states.insert(path, QString::fromLatin1(digest) + u' ' + QString::number(modified));
        }
    }
    return states;
}

// The files written, added or removed between two looks, by name.
QStringList changedFiles(const FileStates &before, const FileStates &after)
{
    QStringList changed;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        if (before.value(it.key()) != it.value())
            changed << QFileInfo(it.key()).fileName();
    }
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        if (!after.contains(it.key()))
            changed << QFileInfo(it.key()).fileName();
    }
    return changed;
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString nowStamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// One conduit as both sides name its records.
struct Conduit
{
    const char *table;     // the cloud's table
    const char *pattern;   // the desktop's sample names
    const char *nameField; // the cloud member that holds the name's last part
};

const Conduit kConduits[] = {{"Contacts", "Desk Contact %1", "Last"},
                             {"Calendar", "Desktop meeting %1", "Subject"},
                             {"Tasks", "Desktop task %1", "Subject"}};

class CloudOwnWrites : public ::testing::TestWithParam<OwnWrites>
{
protected:
    void SetUp() override
    {
        m_peer = std::make_unique<PeerProcess>(m_folder.path(), GetParam());
        ASSERT_GT(m_peer->httpsPort, 0);
        const DriverRun samples =
            runDriver(m_desktop, *m_peer, {QStringLiteral("--sample-records"), QStringLiteral("6"), QStringLiteral("--no-sync")});
        ASSERT_EQ(samples.exitCode, 0) << samples.output.toStdString();
        syncOnce("first sync");
    }

    void syncOnce(const char *what)
    {
        const DriverRun run = runDriver(m_desktop, *m_peer);
        ASSERT_EQ(run.exitCode, 0) << what << ": " << run.output.toStdString();
        ASSERT_TRUE(run.output.contains(QStringLiteral("Sync Complete"))) << what << ": " << run.output.toStdString();
        m_lastOutput = run.output;
    }

    // Syncs that must leave every file and every cloud record as they were.
    void expectQuietSyncs(int count, const char *what)
    {
        for (int round = 0; round < count; ++round) {
            SCOPED_TRACE(round);
            const FileStates files = desktopFiles(m_desktop);
            const qsizetype requests = m_peer->requests().size();
            syncOnce(what);
            EXPECT_EQ(lines(changedFiles(files, desktopFiles(m_desktop))), "") << what << ": " << m_lastOutput.toStdString();
            EXPECT_EQ(lines(m_peer->writesSince(requests)), "") << what << ": " << m_lastOutput.toStdString();
        }
    }

    QString cloudId(const Conduit &conduit, int index) const
    {
        const QString last = QString::fromLatin1(conduit.pattern).arg(index).section(u' ', conduit.table == QLatin1String("Contacts") ? 1 : 0);
        for (const QJsonObject &record : m_peer->records(QLatin1String(conduit.table))) {
            if (record.value(QLatin1String(conduit.nameField)).toString() == last)
                return record.value("Id").toString();
        }
        return QString();
    }

    QJsonObject cloudRecord(const Conduit &conduit, const QString &id) const
    {
        for (const QJsonObject &record : m_peer->records(QLatin1String(conduit.table))) {
            if (record.value("Id").toString() == id)
                return record;
        }
        return QJsonObject();
    }

    QString desktopFile(const Conduit &conduit, const QString &name) const
    {
        return conduit.table == QLatin1String("Contacts") ? m_desktop.contactFile(name) : m_desktop.eventFile(name);
    }

    QStringList desktopNames(const Conduit &conduit) const
    {
        if (conduit.table == QLatin1String("Contacts"))
            return m_desktop.contactNames();
        return conduit.table == QLatin1String("Calendar") ? m_desktop.eventNames() : m_desktop.taskNames();
    }

    void editOnDesktop(const Conduit &conduit, const QString &name, const QString &newName);
    void restampOnDesktop(const Conduit &conduit, const QString &name, const QDateTime &stamp, const QDateTime &written);
    QDateTime lastSyncDate(int conduit) const;
    void editOnCloud(const Conduit &conduit, const QString &id, const QString &member, const QString &value);

    QTemporaryDir m_folder;
    std::unique_ptr<PeerProcess> m_peer;
    Desktop m_desktop{true};
    QString m_lastOutput;
};

void CloudOwnWrites::editOnDesktop(const Conduit &conduit, const QString &name, const QString &newName)
{
    const QString path = desktopFile(conduit, name);
    ASSERT_FALSE(path.isEmpty()) << name.toStdString();
    // As the desktop's programs do, the edit moves the item's stamps.
    if (conduit.table == QLatin1String("Contacts")) {
        ASSERT_TRUE(replaceLine(path, "FN:", "FN:" + newName.toUtf8()));
        ASSERT_TRUE(replaceLine(path, "N:", "N:" + newName.section(u' ', 1).toUtf8() + ";Desk;;;"));
        ASSERT_TRUE(replaceLine(path, "REV:", "REV:" + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1()));
        return;
    }
    ASSERT_TRUE(replaceLine(path, "SUMMARY:", "SUMMARY:" + newName.toUtf8()));
    ASSERT_TRUE(replaceLine(path, "LAST-MODIFIED:", "LAST-MODIFIED:" + nowStamp().toLatin1()));
    ASSERT_TRUE(replaceLine(path, "DTSTAMP:", "DTSTAMP:" + nowStamp().toLatin1()));
}

// Gives the item the whole-second stamp and the file the time of its writing, as a program that
// wrote it then would.
void CloudOwnWrites::restampOnDesktop(const Conduit &conduit, const QString &name, const QDateTime &stamp,
                                      const QDateTime &written)
{
    const QString path = desktopFile(conduit, name);
    ASSERT_FALSE(path.isEmpty()) << name.toStdString();
    if (conduit.table == QLatin1String("Contacts")) {
        ASSERT_TRUE(replaceLine(path, "REV:", "REV:" + stamp.toUTC().toString(Qt::ISODate).toLatin1()));
    } else {
        const QByteArray text = stamp.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
        ASSERT_TRUE(replaceLine(path, "LAST-MODIFIED:", "LAST-MODIFIED:" + text));
        ASSERT_TRUE(replaceLine(path, "DTSTAMP:", "DTSTAMP:" + text));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(written, QFileDevice::FileModificationTime));
}

// The date the last sync began the conduit's stages (in kConduits' order), as the driver printed it.
QDateTime CloudOwnWrites::lastSyncDate(int conduit) const
{
    int position = 0;
    for (const QString &line : m_lastOutput.split(u'\n')) {
        if (line.trimmed().startsWith(QLatin1String("last sync,")) && position++ == conduit)
            return QDateTime::fromString(line.trimmed().section(QStringLiteral(": "), 1), Qt::ISODateWithMs);
    }
    return QDateTime();
}

void CloudOwnWrites::editOnCloud(const Conduit &conduit, const QString &id, const QString &member, const QString &value)
{
    QJsonObject record = cloudRecord(conduit, id);
    ASSERT_FALSE(record.isEmpty()) << id.toStdString();
    record.insert(member, value);
    m_peer->putRecords(QLatin1String(conduit.table), {record});
}

} // namespace

TEST_P(CloudOwnWrites, SyncsWithNothingNewWriteNothingOnEitherSide)
{
    expectQuietSyncs(2, "after the first sync");
}

// For each conduit: record 1 deleted and record 2 edited on the desktop, record 3 deleted and record 4
// renamed on the cloud, and only the note of record 5 changed there; each arrives once and stays.
TEST_P(CloudOwnWrites, ChangesOnEitherSideArriveOnceAndStay)
{
    testsupport::waitIntoTheNextSecond();
    QMap<QString, QStringList> expected;
    QStringList expectedWrites;
    for (const Conduit &conduit : kConduits) {
        SCOPED_TRACE(conduit.table);
        const auto name = [&conduit](int index) { return QString::fromLatin1(conduit.pattern).arg(index); };
        const QString deletedId = cloudId(conduit, 1);
        const QString editedId = cloudId(conduit, 2);
        ASSERT_FALSE(deletedId.isEmpty());
        ASSERT_FALSE(editedId.isEmpty());
        ASSERT_TRUE(QFile::remove(desktopFile(conduit, name(1))));
        editOnDesktop(conduit, name(2), name(2) + QStringLiteral(" edited"));
        m_peer->control("/peer/delete-record", QJsonObject{{"Username", "u@x.com"}, {"Table", conduit.table},
                                                          {"Id", cloudId(conduit, 3)}});
        editOnCloud(conduit, cloudId(conduit, 4), QLatin1String(conduit.nameField),
                    name(4).section(u' ', conduit.table == QLatin1String("Contacts") ? 1 : 0) + QStringLiteral(" from the web"));
        editOnCloud(conduit, cloudId(conduit, 5), QStringLiteral("Note"), QStringLiteral("Noted on the web"));
        expected.insert(QLatin1String(conduit.table),
                        QStringList{name(2) + QStringLiteral(" edited"), name(4) + QStringLiteral(" from the web"), name(5), name(6)});
        expectedWrites << QLatin1String(conduit.table) + QStringLiteral(" Deletes ") + deletedId
                       << QLatin1String(conduit.table) + QStringLiteral(" Updates ") + editedId;
    }
    expectedWrites.sort();

    const qsizetype requests = m_peer->requests().size();
    syncOnce("the sync of the changes");
    EXPECT_EQ(lines(m_peer->writesSince(requests)), lines(expectedWrites));
    const auto expectSettled = [&](const char *when) {
        for (const Conduit &conduit : kConduits) {
            SCOPED_TRACE(conduit.table);
            EXPECT_EQ(lines(desktopNames(conduit)), lines(expected.value(QLatin1String(conduit.table)))) << when;
            EXPECT_EQ(lines(m_peer->liveNames(QLatin1String(conduit.table))), lines(expected.value(QLatin1String(conduit.table))))
                << when;
            const QString noted = readText(desktopFile(conduit, QString::fromLatin1(conduit.pattern).arg(5)));
            EXPECT_TRUE(noted.contains(QStringLiteral("Noted on the web"))) << when << ": " << noted.toStdString();
        }
    };
    expectSettled("after the sync of the changes");
    expectQuietSyncs(3, "after the changes");
    expectSettled("three syncs later");
}

// An item stamped in the whole second the last sync began the conduit in, whose file was written before
// that, was read by that sync: it is not sent again. An edit in that same second after the sync began
// keeps the stamp, and is sent: a renamed item, and an event whose alarm alone changed (which no
// checksum of its times and texts tells).
// The same against a cloud listing own writes only.
class CloudOwnWritesListed : public CloudOwnWrites
{
};

TEST_P(CloudOwnWritesListed, AnItemStampedInTheSecondASyncBeganIsSentOnceAndALaterEditInItStill)
{
    // The whole second the conduit's stages began in, and a moment before they began.
    const auto secondOf = [](const QDateTime &began) { return began.addMSecs(-began.time().msec()); };
    const auto justBefore = [&secondOf](const QDateTime &began) {
        return began.time().msec() > 1 ? secondOf(began).addMSecs(1) : began.addMSecs(-1);
    };
    for (int conduit = 0; conduit < 3; ++conduit) {
        const QDateTime began = lastSyncDate(conduit);
        ASSERT_TRUE(began.isValid()) << m_lastOutput.toStdString();
        restampOnDesktop(kConduits[conduit], QString::fromLatin1(kConduits[conduit].pattern).arg(6), secondOf(began),
                         justBefore(began));
    }
    expectQuietSyncs(1, "a sync after items stamped in the last one's second");

    QStringList expectedWrites;
    for (int conduit = 0; conduit < 3; ++conduit) {
        const Conduit &kind = kConduits[conduit];
        const QDateTime began = lastSyncDate(conduit);
        const QString name = QString::fromLatin1(kind.pattern).arg(5);
        expectedWrites << QLatin1String(kind.table) + QStringLiteral(" Updates ") + cloudId(kind, 5);
        editOnDesktop(kind, name, name + QStringLiteral(" edited"));
        restampOnDesktop(kind, name + QStringLiteral(" edited"), secondOf(began), began.addMSecs(1));
    }
    // A sync begun at a whole second leaves no part of that second for an edit after it to be told in.
    const Conduit &events = kConduits[1];
    const QDateTime eventsBegan = lastSyncDate(1);
    const QString alarmed = QString::fromLatin1(events.pattern).arg(4);
    const bool isAlarmEdited = eventsBegan.time().msec() != 0;
    if (isAlarmEdited) {
        ASSERT_TRUE(replaceLine(desktopFile(events, alarmed), "TRIGGER:", "TRIGGER:-PT45M"));
        ASSERT_TRUE(readText(desktopFile(events, alarmed)).contains(QStringLiteral("TRIGGER:-PT45M")));
        restampOnDesktop(events, alarmed, secondOf(eventsBegan), eventsBegan.addMSecs(1));
        expectedWrites << QStringLiteral("Calendar Updates ") + cloudId(events, 4);
    }
    expectedWrites.sort();
    const qsizetype requests = m_peer->requests().size();
    syncOnce("the sync of edits made in the second the last sync began in");
    EXPECT_EQ(lines(m_peer->writesSince(requests)), lines(expectedWrites)) << m_lastOutput.toStdString();
    for (const Conduit &conduit : kConduits) {
        const QString edited = QString::fromLatin1(conduit.pattern).arg(5) + QStringLiteral(" edited");
        EXPECT_TRUE(m_peer->liveNames(QLatin1String(conduit.table)).contains(edited)) << edited.toStdString();
    }
    if (isAlarmEdited) {
        EXPECT_EQ(cloudRecord(events, cloudId(events, 4)).value("AlarmMins").toVariant().toString().toStdString(),
                  "45");
    }
    expectQuietSyncs(1, "after the edits");
}

namespace {

// The same line replaced as a program that writes a new file and renames it over the old one does.
bool replaceLineByRename(const QString &path, const QByteArray &prefix, const QByteArray &line)
{
    const QString temporary = path + QStringLiteral(".tmp-other");
    return QFile::copy(path, temporary) && replaceLine(temporary, prefix, line) &&
           std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

} // namespace

// Items the sync just wrote from the cloud's edits, which another program edits at once and keeps the
// stamps of (as one that leaves them does, and as any does within the second of the sync's write): a
// contact renamed by a new file renamed over the old one, an event whose alarm alone changed in place.
// Each edit is sent at the next sync, once.
TEST_P(CloudOwnWritesListed, AnEditKeepingTheStampOfTheSyncsOwnWriteIsSent)
{
    const Conduit &contacts = kConduits[0];
    const Conduit &events = kConduits[1];
    const QString contactId = cloudId(contacts, 4);
    const QString eventId = cloudId(events, 4);
    editOnCloud(contacts, contactId, QStringLiteral("Last"), QStringLiteral("Webbed"));
    editOnCloud(events, eventId, QStringLiteral("Subject"), QStringLiteral("Webbed meeting"));
    syncOnce("the sync writing the cloud's edits");
    const QString card = m_desktop.contactFile(QStringLiteral("Desk Webbed"));
    const QString event = desktopFile(events, QStringLiteral("Webbed meeting"));
    ASSERT_FALSE(card.isEmpty()) << lines(m_desktop.contactNames());
    ASSERT_FALSE(event.isEmpty()) << lines(m_desktop.eventNames());

    ASSERT_TRUE(replaceLineByRename(card, "FN:", "FN:Desk Renamed"));
    ASSERT_TRUE(replaceLineByRename(card, "N:", "N:Renamed;Desk;;;"));
    ASSERT_TRUE(readText(event).contains(QStringLiteral("TRIGGER:"))) << readText(event).toStdString();
    ASSERT_TRUE(replaceLine(event, "TRIGGER:", "TRIGGER:-PT45M"));
    const qsizetype requests = m_peer->requests().size();
    syncOnce("the sync of the other program's edits");
    EXPECT_EQ(lines(m_peer->writesSince(requests)),
              lines({QStringLiteral("Calendar Updates ") + eventId, QStringLiteral("Contacts Updates ") + contactId}))
        << m_lastOutput.toStdString();
    EXPECT_EQ(cloudRecord(contacts, contactId).value("Last").toString().toStdString(), "Renamed");
    EXPECT_EQ(cloudRecord(events, eventId).value("AlarmMins").toVariant().toString().toStdString(), "45");
    expectQuietSyncs(1, "after the other program's edits");
}

// A series another program made on the desktop with a moved occurrence, and one of the cloud's: once
// both are on either side, a sync writes nothing. The cloud's edits of the desktop's moved occurrence
// (its title, then its alarm alone) are written into the series' file where the occurrence stands, and
// that write of the sync's own is no desktop change: the syncs after it write nothing on either side.
TEST_P(CloudOwnWritesListed, AMovedOccurrenceTheSyncWroteIsNotSentBack)
{
    const QString folder =
        QFileInfo(desktopFile(kConduits[1], QString::fromLatin1(kConduits[1].pattern).arg(1))).path();
    ASSERT_FALSE(folder.isEmpty());
    const QDate day = QDate::currentDate().addDays(3);
    const auto utc = [&day](int days, int hour) {
        return QDateTime(day.addDays(days), QTime(hour, 0), QTimeZone::utc())
            .toString("yyyyMMdd'T'HHmmss'Z'")
            .toLatin1();
    };
    QFile series(folder + QStringLiteral("/standup.ics"));
    ASSERT_TRUE(series.open(QIODevice::WriteOnly));
    series.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other program//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
                 "DTSTAMP:20260101T000000Z\r\nDTSTART:" +
                 utc(0, 7) +
                 "\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
                 "SUMMARY:Standup\r\nLAST-MODIFIED:20260101T000000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
                 "DTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:" +
                 utc(2, 7) + "\r\nDTSTART:" + utc(2, 8) +
                 "\r\nDURATION:PT30M\r\nSUMMARY:Standup moved\r\nLAST-MODIFIED:20260101T000000Z\r\nEND:VEVENT\r\n"
                 "END:VCALENDAR\r\n");
    series.close();
    // A series of the cloud's with a moved occurrence too.
    const QString cloudDay = day.addDays(10).toString(QStringLiteral("yyyy-MM-dd"));
    const QString movedDay = day.addDays(12).toString(QStringLiteral("yyyy-MM-dd"));
    const QJsonObject times{{"Allday", false}, {"TimeZone", "UTC"}, {"AlarmMins", -1}};
    QJsonObject review = times;
    for (const auto &[member, value] : {std::pair{"Id", QStringLiteral("web-review")},
                                        {"Subject", QStringLiteral("Review")},
                                        {"StartTime", cloudDay + " 09:00:00"},
                                        {"EndTime", cloudDay + " 10:00:00"},
                                        {"RRule", QStringLiteral("RRULE:FREQ=DAILY;INTERVAL=1;COUNT=5")},
                                        {"Exdate", movedDay.left(4) + movedDay.mid(5, 2) + movedDay.right(2)}})
        review.insert(QLatin1String(member), value);
    review.insert("StartTimeUTC", review.value("StartTime"));
    review.insert("EndTimeUTC", review.value("EndTime"));
    QJsonObject reviewMoved = times;
    for (const auto &[member, value] : {std::pair{"Id", QStringLiteral("web-review-moved")},
                                        {"Subject", QStringLiteral("Review moved")},
                                        {"StartTime", movedDay + " 11:00:00"},
                                        {"EndTime", movedDay + " 12:00:00"},
                                        {"ParentId", QStringLiteral("web-review")}})
        reviewMoved.insert(QLatin1String(member), value);
    reviewMoved.insert("StartTimeUTC", reviewMoved.value("StartTime"));
    reviewMoved.insert("EndTimeUTC", reviewMoved.value("EndTime"));
    m_peer->putRecords(QStringLiteral("Calendar"), {review, reviewMoved});
    syncOnce("the sync of the series");
    EXPECT_TRUE(m_desktop.eventNames().contains(QStringLiteral("Review"))) << lines(m_desktop.eventNames());
    expectQuietSyncs(1, "after the series of either side");
    const auto movedId = [this] {
        for (const QJsonObject &record : m_peer->records(QStringLiteral("Calendar"))) {
            if (!record.value("ParentId").toString().isEmpty() && record.value("Id").toString() != "web-review-moved")
                return record.value("Id").toString();
        }
        return QString();
    };
    ASSERT_FALSE(movedId().isEmpty()) << lines(m_peer->liveNames(QStringLiteral("Calendar")));
    const struct
    {
        const char *member;
        const char *value;
        const char *written;
    } edits[] = {{"Subject", "Standup, later", "SUMMARY:Standup\\, later"}, {"AlarmMins", "45", "TRIGGER:-PT45M"}};
    for (const auto &edit : edits) {
        SCOPED_TRACE(edit.member);
        editOnCloud(kConduits[1], movedId(), QLatin1String(edit.member), QLatin1String(edit.value));
        syncOnce("the sync of the cloud's edit");
        EXPECT_TRUE(readText(series.fileName()).contains(QLatin1String(edit.written)))
            << readText(series.fileName()).toStdString();
        expectQuietSyncs(2, "after the cloud's edit of the moved occurrence");
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, CloudOwnWrites, ::testing::Values(OwnWrites::Hidden, OwnWrites::Listed),
                         [](const auto &info) { return nameOf(info.param); });
INSTANTIATE_TEST_SUITE_P(Peers, CloudOwnWritesListed, ::testing::Values(OwnWrites::Listed),
                         [](const auto &info) { return nameOf(info.param); });
