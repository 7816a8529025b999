// An Outlook profile through the cloud, the driver and both peers as programs, against a cloud that
// lists the client's own writes among its changes (and one that hides them): once the first sync has
// run, syncs with nothing new write nothing in Outlook or in the cloud, and changes made on either side
// arrive once and stay, for contacts, events and tasks.

#include "CloudDriverSupport.h"
#include "OutlookPeerProcess.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

QJsonObject outlookSeed()
{
    const auto folder = [](int id, const char *kind, const char *name) {
        return QJsonObject{{"id", id}, {"kind", QLatin1String(kind)}, {"name", QLatin1String(name)}};
    };
    QJsonArray contacts;
    QJsonArray events;
    QJsonArray tasks;
    const QString zone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    for (int index = 0; index < 5; ++index) {
        const QJsonObject stamps{{"created", "2026-01-01T00:00:00Z"}, {"modified", "2026-01-02T00:00:00Z"}};
        QJsonObject contact = stamps;
        contact.insert("id", 100 + index);
        contact.insert("folder", 1);
        contact.insert("firstName", QStringLiteral("Given%1").arg(index));
        contact.insert("lastName", QStringLiteral("Family%1").arg(index));
        contact.insert("note", QStringLiteral("Met at the fair %1").arg(index));
        contacts.append(contact);
        const QString start =
            QDateTime(QDate::currentDate().addDays(index + 1), QTime(9, 0), QTimeZone::utc()).toString(Qt::ISODate);
        const QString end =
            QDateTime(QDate::currentDate().addDays(index + 1), QTime(10, 0), QTimeZone::utc()).toString(Qt::ISODate);
        QJsonObject event = stamps;
        event.insert("id", 200 + index);
        event.insert("folder", 2);
        event.insert("subject", QStringLiteral("Outlook meeting %1").arg(index));
        event.insert("start", start);
        event.insert("end", end);
        event.insert("zone", zone);
        events.append(event);
        QJsonObject task = stamps;
        task.insert("id", 300 + index);
        task.insert("folder", 3);
        task.insert("name", QStringLiteral("Outlook task %1").arg(index));
        tasks.append(task);
    }
    return {{"folders", QJsonArray{folder(1, "address book", "Address Book"), folder(2, "calendar", "Calendar"),
                                   folder(3, "task folder", "Tasks"), folder(4, "note folder", "Notes")}},
            {"contacts", contacts},
            {"events", events},
            {"tasks", tasks}};
}

// Outlook's records as the peer keeps them, stamps included: a write shows as a change.
QString outlookRecords(const OutlookPeerProcess &outlook)
{
    const QJsonObject state = outlook.dump();
    QJsonObject records;
    for (const char *kind : {"contacts", "events", "tasks"})
        records.insert(QLatin1String(kind), state.value(QLatin1String(kind)));
    return QString::fromUtf8(QJsonDocument(records).toJson());
}

// Outlook's names of its contacts ("First Last"), events and tasks, sorted.
QStringList outlookNames(const OutlookPeerProcess &outlook, const char *kind)
{
    QStringList names;
    for (const QJsonValue &value : outlook.dump().value(QLatin1String(kind)).toArray()) {
        const QJsonObject record = value.toObject();
        if (QLatin1String(kind) == QLatin1String("contacts"))
            names << record.value("firstName").toString() + u' ' + record.value("lastName").toString();
        else
            names << record.value(QLatin1String(kind) == QLatin1String("tasks") ? "name" : "subject").toString();
    }
    names.sort();
    return names;
}

// Each kind as Outlook and the cloud name it, with the sample names of its records 0 to 4.
struct Kind
{
    const char *outlookKind; // the control's record kind
    const char *state;       // the dump's list
    const char *table;
    const char *nameField;   // Outlook's and the cloud's field of the renamed part
    const char *cloudField;
    int firstId;
};

const Kind kKinds[] = {{"contact", "contacts", "Contacts", "lastName", "Last", 100},
                       {"event", "events", "Calendar", "subject", "Subject", 200},
                       {"task", "tasks", "Tasks", "name", "Subject", 300}};

QString sampleName(const Kind &kind, int index)
{
    if (QLatin1String(kind.state) == QLatin1String("contacts"))
        return QStringLiteral("Given%1 Family%1").arg(index);
    return (QLatin1String(kind.state) == QLatin1String("events") ? QStringLiteral("Outlook meeting %1")
                                                                 : QStringLiteral("Outlook task %1"))
        .arg(index);
}

// The part of a sample name that Outlook's and the cloud's name field holds.
QString namePart(const Kind &kind, const QString &name)
{
    return QLatin1String(kind.state) == QLatin1String("contacts") ? name.section(u' ', 1) : name;
}

class CloudOutlookOwnWrites : public ::testing::TestWithParam<OwnWrites>
{
protected:
    void SetUp() override
    {
        m_peer = std::make_unique<PeerProcess>(m_folder.path(), GetParam());
        ASSERT_GT(m_peer->httpsPort, 0);
        ASSERT_TRUE(m_outlook.isReady());
        m_outlook.seed(outlookSeed());
        syncOnce("the first sync");
        for (const Kind &kind : kKinds)
            ASSERT_EQ(m_peer->liveNames(QLatin1String(kind.table)).size(), 5) << kind.table;
        // Stamps are whole seconds: a change in the second a sync begins counts at the next one too.
        testsupport::waitIntoTheNextSecond();
    }

    void syncOnce(const char *what)
    {
        const QStringList arguments{QStringLiteral("--contacts-store"), QStringLiteral("outlook"),
                                    QStringLiteral("--calendar-store"), QStringLiteral("outlook")};
        const QStringList environment{QStringLiteral("HOME=") + m_outlook.home(),
                                      QStringLiteral("XDG_RUNTIME_DIR=") + m_outlook.runtimeDir()};
        const DriverRun run = runDriver(m_desktop, *m_peer, arguments, std::nullopt, environment);
        ASSERT_EQ(run.exitCode, 0) << what << ": " << run.output.toStdString();
        m_lastOutput = run.output;
    }

    // Syncs that must leave Outlook's records, stamps included, and the cloud's as they were.
    void expectQuietSyncs(int count)
    {
        for (int round = 0; round < count; ++round) {
            SCOPED_TRACE(round);
            const QString before = outlookRecords(m_outlook);
            const qsizetype requests = m_peer->requests().size();
            syncOnce("a sync with nothing new");
            EXPECT_EQ(lines(m_peer->writesSince(requests)), "") << m_lastOutput.toStdString();
            EXPECT_EQ(outlookRecords(m_outlook).toStdString(), before.toStdString()) << m_lastOutput.toStdString();
        }
    }

    QJsonObject cloudRecord(const Kind &kind, const QString &name) const
    {
        for (const QJsonObject &record : m_peer->records(QLatin1String(kind.table))) {
            if (record.value(QLatin1String(kind.cloudField)).toString() == namePart(kind, name))
                return record;
        }
        return QJsonObject();
    }

    QTemporaryDir m_folder;
    std::unique_ptr<PeerProcess> m_peer;
    OutlookPeerProcess m_outlook;
    Desktop m_desktop{true};
    QString m_lastOutput;
};

} // namespace

TEST_P(CloudOutlookOwnWrites, SyncsWithNothingNewWriteNothingInOutlookOrTheCloud)
{
    const QString records = outlookRecords(m_outlook);
    ASSERT_TRUE(records.contains(QLatin1String("Given0")) && records.contains(QLatin1String("Outlook meeting 0")) &&
                records.contains(QLatin1String("Outlook task 0")))
        << records.toStdString();
    expectQuietSyncs(2);
}

// For each kind: record 0 deleted and record 1 renamed in Outlook, record 2 deleted and record 3
// renamed in the cloud, and only the note of record 4 changed there; each arrives once and stays.
TEST_P(CloudOutlookOwnWrites, ChangesOnEitherSideArriveOnceAndStay)
{
    QStringList expectedWrites;
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.table);
        m_outlook.control({{"op", "delete"}, {"kind", kind.outlookKind}, {"id", kind.firstId}});
        m_outlook.control({{"op", "edit"}, {"kind", kind.outlookKind}, {"id", kind.firstId + 1},
                           {"fields", QJsonObject{{kind.nameField, namePart(kind, sampleName(kind, 1)) + " edited"}}}});
        const QString deletedId = cloudRecord(kind, sampleName(kind, 0)).value("Id").toString();
        const QString editedId = cloudRecord(kind, sampleName(kind, 1)).value("Id").toString();
        ASSERT_FALSE(deletedId.isEmpty());
        expectedWrites << QLatin1String(kind.table) + QStringLiteral(" Deletes ") + deletedId
                       << QLatin1String(kind.table) + QStringLiteral(" Updates ") + editedId;
        m_peer->control("/peer/delete-record", QJsonObject{{"Username", "u@x.com"}, {"Table", kind.table},
                                                          {"Id", cloudRecord(kind, sampleName(kind, 2)).value("Id")}});
        QJsonObject renamed = cloudRecord(kind, sampleName(kind, 3));
        renamed.insert(QLatin1String(kind.cloudField), namePart(kind, sampleName(kind, 3)) + " web");
        QJsonObject noted = cloudRecord(kind, sampleName(kind, 4));
        noted.insert("Note", "Noted on the web");
        m_peer->putRecords(QLatin1String(kind.table), {renamed, noted});
    }
    expectedWrites.sort();
    testsupport::waitIntoTheNextSecond();

    const qsizetype requests = m_peer->requests().size();
    syncOnce("the sync of the changes");
    EXPECT_EQ(lines(m_peer->writesSince(requests)), lines(expectedWrites)) << m_lastOutput.toStdString();
    const auto expectSettled = [this](const char *when) {
        for (const Kind &kind : kKinds) {
            SCOPED_TRACE(kind.table);
            const QStringList expected{sampleName(kind, 1) + " edited", sampleName(kind, 3) + " web", sampleName(kind, 4)};
            EXPECT_EQ(lines(outlookNames(m_outlook, kind.state)), lines(expected)) << when;
            EXPECT_EQ(lines(m_peer->liveNames(QLatin1String(kind.table))), lines(expected)) << when;
        }
        EXPECT_EQ(outlookRecords(m_outlook).count(QLatin1String("Noted on the web")), 3) << when;
    };
    expectSettled("after the sync of the changes");
    expectQuietSyncs(3);
    expectSettled("three syncs later");
}

// Outlook lists a record again, unchanged, when its whole-second stamp lies in or after the second a
// later read began: after a run killed mid-write, or as here, an edit stamped ahead of the clock. Each
// edit goes to the cloud once; the sync that lists it again sends nothing. Against the cloud listing own
// writes only: Outlook's listing is the same whatever the cloud lists.
class CloudOutlookOwnWritesListed : public CloudOutlookOwnWrites
{
};

TEST_P(CloudOutlookOwnWritesListed, AnOutlookEditListedAgainUnchangedGoesOnce)
{
    m_outlook.control({{"op", "clock"}, {"advance", 600}});
    QStringList expectedWrites;
    for (const Kind &kind : kKinds) {
        m_outlook.control({{"op", "edit"}, {"kind", kind.outlookKind}, {"id", kind.firstId + 1},
                           {"fields", QJsonObject{{kind.nameField, namePart(kind, sampleName(kind, 1)) + " ahead"}}}});
        expectedWrites << QLatin1String(kind.table) + QStringLiteral(" Updates ") +
                              cloudRecord(kind, sampleName(kind, 1)).value("Id").toString();
    }
    m_outlook.control({{"op", "clock"}, {"now", ""}});
    expectedWrites.sort();
    const qsizetype requests = m_peer->requests().size();
    syncOnce("the sync of the edits");
    EXPECT_EQ(lines(m_peer->writesSince(requests)), lines(expectedWrites)) << m_lastOutput.toStdString();
    expectQuietSyncs(1);
    for (const Kind &kind : kKinds) {
        const QString edited = sampleName(kind, 1) + " ahead";
        EXPECT_TRUE(m_peer->liveNames(QLatin1String(kind.table)).contains(edited)) << edited.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, CloudOutlookOwnWrites, ::testing::Values(OwnWrites::Hidden, OwnWrites::Listed),
                         [](const auto &info) { return nameOf(info.param); });
INSTANTIATE_TEST_SUITE_P(Peers, CloudOutlookOwnWritesListed, ::testing::Values(OwnWrites::Listed),
                         [](const auto &info) { return nameOf(info.param); });
