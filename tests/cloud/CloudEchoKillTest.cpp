// Kill trials of cloud profiles against a cloud that lists the client's own writes among its changes:
// first and later syncs with changes on both sides are killed at random. HM_CLOUD_ECHO_KILL_TRIALS sets
// the number of trials (default 3, for CI; a measurement runs hundreds) and HM_CLOUD_KILL_SEED the seed.

#include "CloudDriverSupport.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// One conduit of the trials with an echoing cloud, as both sides name its records.
struct TrialConduit
{
    const char *table;
    const char *extension;
};

const TrialConduit kTrialConduits[] = {{"Contacts", "vcf"}, {"Calendar", "ics"}, {"Tasks", "ics"}};

int trialCount()
{
    const int count = qEnvironmentVariableIntValue("HM_CLOUD_ECHO_KILL_TRIALS");
    return count > 0 ? count : 3;
}

QString cloudName(const QString &table, const QJsonObject &record)
{
    return table == QLatin1String("Contacts") ? record.value("First").toString() + u' ' + record.value("Last").toString()
                                              : record.value("Subject").toString();
}

// A record's new name: its first word (a contact's first name), the table, the side and the trial. It
// stays short (a long one would fold in the files) and is no other record's, in any table.
QString renamedName(const QString &name, const QString &table, const char *side, int trial)
{
    return QStringLiteral("%1 %2 %3 t%4").arg(name.section(u' ', 0, 0), table, QLatin1String(side)).arg(trial);
}

// What one side lacks, holds twice, or holds against the trials' changes, as counted faults.
struct Faults
{
    int lost = 0;
    int doubled = 0;
    int resurrected = 0;
    int editsLost = 0;
    int total() const { return lost + doubled + resurrected + editsLost; }
};

// Kill trials against a cloud that lists the client's own writes among its changes: before each trial
// both sides add, rename and delete records of every conduit (never the same record on both); the
// trial's sync is killed at a random moment (the first trial's is the first sync), then two clean
// syncs must leave each record exactly once on each side under its last name, and no deleted record
// back. HM_CLOUD_ECHO_KILL_TRIALS sets the number of trials (default 3); the faults are printed.
class CloudEchoKill : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_peer = std::make_unique<PeerProcess>(m_folder.path(), OwnWrites::Listed);
        ASSERT_GT(m_peer->httpsPort, 0);
        const DriverRun samples =
            runDriver(m_desktop, *m_peer, {QStringLiteral("--sample-records"), QStringLiteral("12"), QStringLiteral("--no-sync")});
        ASSERT_EQ(samples.exitCode, 0) << samples.output.toStdString();
        for (const TrialConduit &conduit : kTrialConduits) {
            const QString table = QLatin1String(conduit.table);
            QList<QJsonObject> records;
            for (int index = 1; index <= 12; ++index)
                records << cloudRecord(table, QStringLiteral("web-%1-%2").arg(table).arg(index),
                                       QStringLiteral("Web %1 %2").arg(table).arg(index));
            m_peer->putRecords(table, records);
            m_expected[table] = desktopNames(table) + namesOf(records, table);
        }
    }

    static QJsonObject cloudRecord(const QString &table, const QString &id, const QString &name)
    {
        if (table == QLatin1String("Contacts"))
            return QJsonObject{{"Id", id}, {"First", name.section(u' ', 0, 0)}, {"Last", name.section(u' ', 1)}};
        const QString day = QStringLiteral("2027-02-%1").arg(1 + qHash(id) % 27, 2, 10, QChar(u'0'));
        if (table == QLatin1String("Tasks"))
            return QJsonObject{{"Id", id}, {"Subject", name}, {"DueDate", day}, {"Priority", 1}};
        return QJsonObject{{"Id", id},         {"Subject", name},           {"StartTimeUTC", day + " 08:00:00"},
                           {"EndTimeUTC", day + " 08:30:00"}, {"StartTime", day + " 08:00:00"},
                           {"EndTime", day + " 08:30:00"},    {"Allday", false}, {"TimeZone", "UTC"}, {"AlarmMins", -1}};
    }

    static QStringList namesOf(const QList<QJsonObject> &records, const QString &table)
    {
        QStringList names;
        for (const QJsonObject &record : records)
            names << cloudName(table, record);
        return names;
    }

    QStringList desktopNames(const QString &table) const
    {
        if (table == QLatin1String("Contacts"))
            return m_desktop.contactNames();
        return table == QLatin1String("Calendar") ? m_desktop.eventNames() : m_desktop.taskNames();
    }

    QString desktopFile(const QString &table, const QString &name) const
    {
        return table == QLatin1String("Contacts") ? m_desktop.contactFile(name) : m_desktop.eventFile(name);
    }

    void changeBothSides(QRandomGenerator &random, int trial);
    void changeOnDesktop(const QString &table, const QString &added, const QString &renamed, const QString &deleted,
                         int trial);
    void changeOnCloud(const QString &table, const QString &renamed, const QString &deleted, int trial);
    Faults settleAndCount();
    // What each side must now hold: the add and the new name, not the old name or the deleted one.
    void noteChanges(const QString &table, const QString &added, const std::pair<QString, QString> &renaming,
                     const QString &deleted);

    QTemporaryDir m_folder;
    std::unique_ptr<PeerProcess> m_peer;
    Desktop m_desktop{true};
    // Per table: the names each side must hold, and the names deleted or renamed away, which neither may.
    QMap<QString, QStringList> m_expected;
    QMap<QString, QStringList> m_deleted;
    QMap<QString, QStringList> m_renamed;
};

// Two records of each conduit the desktop renames and deletes, two others the cloud does, and an add
// on each side.
void CloudEchoKill::changeBothSides(QRandomGenerator &random, int trial)
{
    for (const TrialConduit &conduit : kTrialConduits) {
        const QString table = QLatin1String(conduit.table);
        QStringList names = m_expected.value(table);
        names.sort();
        if (names.size() < 4)
            continue;
        QStringList picked;
        while (picked.size() < 4) {
            const QString name = names.at(qsizetype(random.bounded(quint32(names.size()))));
            if (!picked.contains(name))
                picked << name;
        }
        changeOnDesktop(table, names.first(), picked.at(0), picked.at(1), trial);
        changeOnCloud(table, picked.at(2), picked.at(3), trial);
    }
}

void CloudEchoKill::changeOnDesktop(const QString &table, const QString &model, const QString &renamed,
                                    const QString &deleted, int trial)
{
    const bool isContact = table == QLatin1String("Contacts");
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // The files are found before the add, whose copy carries its model's name until renamed.
    const QString renamedPath = desktopFile(table, renamed);
    const QString deletedPath = desktopFile(table, deleted);
    // An add: a copy of another record's file under a new UID and name.
    const QString added = QStringLiteral("Desk add %1 t%2").arg(table).arg(trial);
    const QString modelPath = desktopFile(table, model);
    const QString uid = QStringLiteral("desk-add-%1-%2").arg(table).arg(trial);
    const QString addedPath = QFileInfo(modelPath).dir().filePath(uid + (isContact ? ".vcf" : ".ics"));
    ASSERT_TRUE(QFile::copy(modelPath, addedPath)) << modelPath.toStdString();
    ASSERT_TRUE(replaceLine(addedPath, "UID:", "UID:" + uid.toUtf8()));
    const QString edited = renamedName(renamed, table, "desk", trial);
    for (const auto &[path, name] : {std::pair{addedPath, added}, std::pair{renamedPath, edited}}) {
        if (isContact) {
            ASSERT_TRUE(replaceLine(path, "FN:", "FN:" + name.toUtf8()));
            ASSERT_TRUE(replaceLine(path, "N:", "N:" + name.section(u' ', 1).toUtf8() + ';' + name.section(u' ', 0, 0).toUtf8() + ";;;"));
            ASSERT_TRUE(replaceLine(path, "REV:", "REV:" + stamp.toLatin1()));
        } else {
            ASSERT_TRUE(replaceLine(path, "SUMMARY:", "SUMMARY:" + name.toUtf8()));
            ASSERT_TRUE(replaceLine(path, "LAST-MODIFIED:", "LAST-MODIFIED:" + stamp.toLatin1()));
            ASSERT_TRUE(replaceLine(path, "DTSTAMP:", "DTSTAMP:" + stamp.toLatin1()));
        }
    }
    ASSERT_TRUE(QFile::remove(deletedPath)) << deleted.toStdString();
    noteChanges(table, added, {renamed, edited}, deleted);
}

void CloudEchoKill::changeOnCloud(const QString &table, const QString &renamed, const QString &deleted, int trial)
{
    const QString edited = renamedName(renamed, table, "web", trial);
    const QString added = QStringLiteral("Web add%1 t%2").arg(table).arg(trial);
    QList<QJsonObject> changed{cloudRecord(table, QStringLiteral("web-add-%1-%2").arg(table).arg(trial), added)};
    for (const QJsonObject &record : m_peer->records(table)) {
        if (record.value("Deleted").toString() == QLatin1String("1"))
            continue;
        const QString name = cloudName(table, record);
        if (name == deleted) {
            m_peer->control("/peer/delete-record",
                            QJsonObject{{"Username", "u@x.com"}, {"Table", table}, {"Id", record.value("Id")}});
        } else if (name == renamed) {
            QJsonObject edit = record;
            edit.insert(table == QLatin1String("Contacts") ? "Last" : "Subject",
                        table == QLatin1String("Contacts") ? edited.section(u' ', 1) : edited);
            changed << edit;
        }
    }
    m_peer->putRecords(table, changed);
    noteChanges(table, added, {renamed, edited}, deleted);
}

void CloudEchoKill::noteChanges(const QString &table, const QString &added, const std::pair<QString, QString> &renaming,
                                const QString &deleted)
{
    QStringList &names = m_expected[table];
    names.removeAll(renaming.first);
    names.removeAll(deleted);
    names << added << renaming.second;
    m_renamed[table] << renaming.first;
    m_deleted[table] << deleted;
}

// Two clean syncs; then the faults each side shows against what the trials did. A fault found is
// taken as the new state, so that one that stays is counted once.
Faults CloudEchoKill::settleAndCount()
{
    Faults faults;
    for (int round = 0; round < 2; ++round) {
        const DriverRun run = runDriver(m_desktop, *m_peer);
        EXPECT_EQ(run.exitCode, 0) << "clean sync " << round << ": " << run.output.toStdString();
    }
    for (const TrialConduit &conduit : kTrialConduits) {
        const QString table = QLatin1String(conduit.table);
        QStringList expected = m_expected.value(table);
        expected.sort();
        for (const QStringList &side : {desktopNames(table), m_peer->liveNames(table)}) {
            faults.doubled += int(duplicatesIn(side).size());
            for (const QString &name : expected)
                faults.lost += side.contains(name) ? 0 : 1;
            for (const QString &name : m_deleted.value(table))
                faults.resurrected += side.contains(name) ? 1 : 0;
            for (const QString &name : m_renamed.value(table))
                faults.editsLost += side.contains(name) ? 1 : 0;
            EXPECT_EQ(lines(side), lines(expected)) << table.toStdString();
        }
        m_expected[table] = desktopNames(table);
        const auto isHeld = [this, &table](const QString &name) { return m_expected.value(table).contains(name); };
        m_deleted[table].removeIf(isHeld);
        m_renamed[table].removeIf(isHeld);
    }
    return faults;
}

} // namespace

TEST_F(CloudEchoKill, SyncsKilledAtRandomWithChangesOnBothSidesLoseDoubleAndRevertNothing)
{
    const quint32 seed = qEnvironmentVariableIsSet("HM_CLOUD_KILL_SEED") ? qEnvironmentVariable("HM_CLOUD_KILL_SEED").toUInt()
                                                                          : QRandomGenerator::global()->generate();
    SCOPED_TRACE(seed);
    QRandomGenerator random(seed);
    Faults faults;
    int faultyTrials = 0;
    int killed = 0;
    for (int trial = 0; trial < trialCount(); ++trial) {
        SCOPED_TRACE(trial);
        if (trial > 0) {
            // Stamps are whole seconds: an edit in the second a sync began would count at the next too.
            QThread::msleep(1100);
            changeBothSides(random, trial);
        }
        // A sync of these records takes about a second: most kills land inside it.
        const auto delay = std::chrono::milliseconds(random.bounded(50, 1500));
        killed += runDriver(m_desktop, *m_peer, {}, delay).exitCode == -9 ? 1 : 0;
        const Faults found = settleAndCount();
        faultyTrials += found.total() > 0 ? 1 : 0;
        faults.lost += found.lost;
        faults.doubled += found.doubled;
        faults.resurrected += found.resurrected;
        faults.editsLost += found.editsLost;
    }
    std::printf("cloud echo kill trials: %d (seed %u), killed mid-sync %d, with faults %d; records lost %d, doubled %d, "
                "resurrected %d, edits lost %d\n",
                trialCount(), seed, killed, faultyTrials, faults.lost, faults.doubled, faults.resurrected, faults.editsLost);
    EXPECT_EQ(faults.total(), 0);
}
