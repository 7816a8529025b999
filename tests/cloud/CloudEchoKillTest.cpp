// Kill trials of cloud profiles against a cloud that lists the client's own writes among its changes:
// first and later syncs with changes on both sides are killed at random, with the desktop's records in
// the folder stores (series with a moved occurrence among them) or in the simulated Outlook.
// HM_CLOUD_ECHO_KILL_TRIALS sets the number of trials (default 3 over the folders and 2 over Outlook,
// for CI; a measurement runs hundreds), HM_CLOUD_KILL_SEED the seed, and HM_CLOUD_KILL_KEEP a folder where
// each trial whose second clean sync sent something keeps the desktop's state.

#include "CloudDriverSupport.h"
#include "OutlookPeerProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QProcess>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

// One conduit of the trials with an echoing cloud, as both sides name its records.
struct TrialConduit
{
    const char *table;
    const char *extension;
};

const TrialConduit kTrialConduits[] = {{"Contacts", "vcf"}, {"Calendar", "ics"}, {"Tasks", "ics"}};

int trialCount(int inCi)
{
    const int count = qEnvironmentVariableIntValue("HM_CLOUD_ECHO_KILL_TRIALS");
    return count > 0 ? count : inCi;
}

QString cloudName(const QString &table, const QJsonObject &record)
{
    return table == QLatin1String("Contacts")
               ? record.value("First").toString() + u' ' + record.value("Last").toString()
               : record.value("Subject").toString();
}

// A record's new name: its first word (a contact's first name), the table, the side and the trial. It
// stays short (a long one would fold in the files) and is no other record's, in any table.
QString renamedName(const QString &name, const QString &table, const char *side, int trial)
{
    return QStringLiteral("%1 %2 %3 t%4").arg(name.section(u' ', 0, 0), table, QLatin1String(side)).arg(trial);
}

// The desktop side of the trials: its records by name, changed as a user would, and the sync driver
// run against it.
class TrialDesk
{
public:
    virtual ~TrialDesk() = default;
    // Adds the twelve sample records of each conduit; false when that failed.
    virtual bool addSamples(const PeerProcess &peer) = 0;
    virtual QStringList names(const QString &table) const = 0;
    // An add named so, made like the record of the model name; a rename; a deletion.
    virtual void add(const QString &table, const QString &model, const QString &name, int trial) = 0;
    virtual void rename(const QString &table, const QString &name, const QString &newName) = 0;
    virtual void remove(const QString &table, const QString &name) = 0;
    virtual DriverRun run(const PeerProcess &peer, std::optional<std::chrono::milliseconds> killAfter) = 0;
    // The names of the series with moved occurrences and of those occurrences, renamed only as such;
    // the moved occurrences' alone; and a rename of one. None where the desktop holds no such series.
    virtual QStringList seriesNames() const { return {}; }
    virtual QStringList movedOccurrenceNames() const { return {}; }
    virtual void renameMovedOccurrence(const QString &, const QString &) {}
    // The folders the desktop side keeps its state in (the driver's home, Outlook's).
    virtual QStringList homes() const = 0;
};

// The name of every event of the calendar file (a series' moved occurrences follow it), those that
// stand after a RECURRENCE-ID alone when asked; not the texts of their alarms.
QStringList eventSummaries(const QByteArray &text, bool movedOnly)
{
    QStringList names;
    bool isMoved = false;
    int depth = 0;
    // The calendar is the first level, its events the second, their alarms the third.
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.startsWith("BEGIN:"))
            isMoved = ++depth == 2 ? false : isMoved;
        else if (line.startsWith("END:"))
            --depth;
        else if (line.startsWith("RECURRENCE-ID"))
            isMoved = true;
        else if (depth == 2 && line.startsWith("SUMMARY:") && (isMoved || !movedOnly))
            names << QString::fromUtf8(line.mid(8));
    }
    return names;
}

// The folder stores: a vCard folder, and the events and tasks in iCalendar folders.
class FolderDesk final : public TrialDesk
{
public:
    bool addSamples(const PeerProcess &peer) override
    {
        const DriverRun samples = runDriver(
            m_desktop, peer, {QStringLiteral("--sample-records"), QStringLiteral("12"), QStringLiteral("--no-sync")});
        EXPECT_EQ(samples.exitCode, 0) << samples.output.toStdString();
        return samples.exitCode == 0 && addSeries();
    }

    QStringList names(const QString &table) const override
    {
        if (table == QLatin1String("Contacts"))
            return m_desktop.contactNames();
        if (table != QLatin1String("Calendar"))
            return m_desktop.taskNames();
        QStringList names = m_desktop.eventNames();
        for (const QString &moved : movedOccurrenceNames())
            names << moved;
        names.sort();
        return names;
    }

    void add(const QString &table, const QString &model, const QString &name, int trial) override;
    void rename(const QString &table, const QString &name, const QString &newName) override
    {
        rewrite(table, file(table, name), name, newName);
    }
    void remove(const QString &table, const QString &name) override
    {
        EXPECT_TRUE(QFile::remove(file(table, name))) << name.toStdString();
    }

    DriverRun run(const PeerProcess &peer, std::optional<std::chrono::milliseconds> killAfter) override
    {
        return runDriver(m_desktop, peer, {}, killAfter);
    }

    QStringList seriesNames() const override { return seriesFileNames(false); }
    QStringList movedOccurrenceNames() const override { return seriesFileNames(true); }
    void renameMovedOccurrence(const QString &name, const QString &newName) override;
    QStringList homes() const override { return {m_desktop.home()}; }

private:
    static constexpr int kSeries = 3;
    bool addSeries() const;
    QStringList seriesFileNames(bool movedOnly) const;
    QString seriesFileHolding(const QString &name) const;
    QString file(const QString &table, const QString &name) const
    {
        return table == QLatin1String("Contacts") ? m_desktop.contactFile(name) : m_desktop.eventFile(name);
    }
    static void rewrite(const QString &table, const QString &path, const QString &name, const QString &newName);

    Desktop m_desktop{true};
};

// An add: a copy of another record's file under a new UID and name.
void FolderDesk::add(const QString &table, const QString &model, const QString &name, int trial)
{
    const QString modelPath = file(table, model);
    const QString uid = QStringLiteral("desk-add-%1-%2").arg(table).arg(trial);
    const bool isContact = table == QLatin1String("Contacts");
    const QString addedPath = QFileInfo(modelPath).dir().filePath(uid + (isContact ? ".vcf" : ".ics"));
    ASSERT_TRUE(QFile::copy(modelPath, addedPath)) << modelPath.toStdString();
    ASSERT_TRUE(replaceLine(addedPath, "UID:", "UID:" + uid.toUtf8()));
    rewrite(table, addedPath, model, name);
}

// Gives the item its new name and moves its stamps, as the desktop's programs do.
void FolderDesk::rewrite(const QString &table, const QString &path, const QString &name, const QString &newName)
{
    ASSERT_FALSE(path.isEmpty()) << name.toStdString();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    if (table == QLatin1String("Contacts")) {
        ASSERT_TRUE(replaceLine(path, "FN:", "FN:" + newName.toUtf8()));
        ASSERT_TRUE(replaceLine(
            path, "N:", "N:" + newName.section(u' ', 1).toUtf8() + ';' + newName.section(u' ', 0, 0).toUtf8() + ";;;"));
        ASSERT_TRUE(replaceLine(path, "REV:", "REV:" + stamp.toLatin1()));
        return;
    }
    ASSERT_TRUE(replaceLine(path, "SUMMARY:", "SUMMARY:" + newName.toUtf8()));
    ASSERT_TRUE(replaceLine(path, "LAST-MODIFIED:", "LAST-MODIFIED:" + stamp.toLatin1()));
    ASSERT_TRUE(replaceLine(path, "DTSTAMP:", "DTSTAMP:" + stamp.toLatin1()));
}

// Daily series of five from the coming weeks, each with its third occurrence moved an hour later, as
// another program writes them beside the sample events; false when a file could not be written.
bool FolderDesk::addSeries() const
{
    const QString folder = QFileInfo(m_desktop.eventFile(QStringLiteral("Desktop meeting 1"))).path();
    for (int index = 1; index <= kSeries; ++index) {
        const QDate first = QDate::currentDate().addDays(7 * index);
        const auto utc = [&first](int days, int hour) {
            return QDateTime(first.addDays(days), QTime(hour, 0), QTimeZone::utc())
                .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                .toLatin1();
        };
        const QByteArray head =
            "BEGIN:VEVENT\r\nUID:series-" + QByteArray::number(index) + "\r\nDTSTAMP:20260101T000000Z\r\n";
        const QByteArray name = "Series " + QByteArray::number(index);
        QFile file(QStringLiteral("%1/series-%2.ics").arg(folder).arg(index));
        if (folder.isEmpty() || !file.open(QIODevice::WriteOnly))
            return false;
        file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other program//EN\r\n" + head + "DTSTART:" + utc(0, 7) +
                   "\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:" + name +
                   "\r\nLAST-MODIFIED:20260101T000000Z\r\nEND:VEVENT\r\n" + head + "RECURRENCE-ID:" + utc(2, 7) +
                   "\r\nDTSTART:" + utc(2, 8) + "\r\nDURATION:PT30M\r\nSUMMARY:" + name +
                   " moved\r\nLAST-MODIFIED:20260101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    }
    return true;
}

QStringList FolderDesk::seriesFileNames(bool movedOnly) const
{
    QStringList names;
    QDirIterator files(m_desktop.calendarsFolder(), {QStringLiteral("*.ics")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        const QByteArray text = file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
        if (text.contains("RECURRENCE-ID"))
            names << eventSummaries(text, movedOnly);
    }
    return names;
}

QString FolderDesk::seriesFileHolding(const QString &name) const
{
    QDirIterator files(m_desktop.calendarsFolder(), {QStringLiteral("*.ics")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && eventSummaries(file.read(1 << 20), true).contains(name))
            return file.fileName();
    }
    return QString();
}

// Renames the moved occurrence in its series' file and moves its stamp, as another program does.
void FolderDesk::renameMovedOccurrence(const QString &name, const QString &newName)
{
    QFile file(seriesFileHolding(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    QByteArray text = file.readAll();
    file.close();
    const qsizetype at = text.indexOf("SUMMARY:" + name.toUtf8() + "\r\n", text.indexOf("RECURRENCE-ID"));
    const qsizetype stamp = text.indexOf("LAST-MODIFIED:", at);
    ASSERT_TRUE(at > 0 && stamp > at) << text.toStdString();
    const QByteArray now = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    text.replace(stamp, text.indexOf("\r\n", stamp) - stamp, "LAST-MODIFIED:" + now);
    text.replace(at, 8 + name.toUtf8().size(), "SUMMARY:" + newName.toUtf8());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// One kind of Outlook record as the trials handle it.
struct OutlookKind
{
    const char *table;
    const char *kind;  // the control's record kind
    const char *state; // the dump's list
    int folder;
};

const OutlookKind kOutlookKinds[] = {
    {"Contacts", "contact", "contacts", 1}, {"Calendar", "event", "events", 2}, {"Tasks", "task", "tasks", 3}};

const OutlookKind &outlookKind(const QString &table)
{
    return *std::find_if(std::begin(kOutlookKinds), std::end(kOutlookKinds),
                         [&table](const OutlookKind &kind) { return table == QLatin1String(kind.table); });
}

// The simulated Outlook, its records changed through its control socket as a user's edits.
class OutlookDesk final : public TrialDesk
{
public:
    bool addSamples(const PeerProcess &) override;
    QStringList names(const QString &table) const override;
    void add(const QString &table, const QString &, const QString &name, int) override
    {
        const OutlookKind &kind = outlookKind(table);
        const QJsonObject answer =
            m_outlook.control({{"op", "add"}, {"kind", kind.kind}, {"record", record(kind, name)}});
        EXPECT_TRUE(answer.value("id").toInteger() > 0) << QJsonDocument(answer).toJson().toStdString();
    }
    void rename(const QString &table, const QString &name, const QString &newName) override;
    void remove(const QString &table, const QString &name) override
    {
        const OutlookKind &kind = outlookKind(table);
        m_outlook.control({{"op", "delete"}, {"kind", kind.kind}, {"id", idOf(kind, name)}});
    }

    QStringList homes() const override { return {m_desktop.home(), m_outlook.home()}; }
    DriverRun run(const PeerProcess &peer, std::optional<std::chrono::milliseconds> killAfter) override
    {
        const QStringList arguments{QStringLiteral("--contacts-store"), QStringLiteral("outlook"),
                                    QStringLiteral("--calendar-store"), QStringLiteral("outlook")};
        const QStringList environment{QStringLiteral("HOME=") + m_outlook.home(),
                                      QStringLiteral("XDG_RUNTIME_DIR=") + m_outlook.runtimeDir()};
        return runDriver(m_desktop, peer, arguments, killAfter, environment);
    }

private:
    static QJsonObject record(const OutlookKind &kind, const QString &name);
    static QString nameOf(const OutlookKind &kind, const QJsonObject &record);
    qint64 idOf(const OutlookKind &kind, const QString &name) const;

    OutlookPeerProcess m_outlook;
    Desktop m_desktop{true};
};

// A new record of the kind by the name; an event on a day of its own in the coming month.
QJsonObject OutlookDesk::record(const OutlookKind &kind, const QString &name)
{
    QJsonObject fields{{"folder", kind.folder}};
    if (QLatin1String(kind.kind) == QLatin1String("contact")) {
        fields.insert("firstName", name.section(u' ', 0, 0));
        fields.insert("lastName", name.section(u' ', 1));
    } else if (QLatin1String(kind.kind) == QLatin1String("task")) {
        fields.insert("name", name);
    } else {
        const QDateTime start(QDate::currentDate().addDays(1 + qHash(name) % 27), QTime(9, 0), QTimeZone::utc());
        fields.insert("subject", name);
        fields.insert("start", start.toString(Qt::ISODate));
        fields.insert("end", start.addSecs(3600).toString(Qt::ISODate));
        fields.insert("zone", QStringLiteral("UTC"));
    }
    return fields;
}

QString OutlookDesk::nameOf(const OutlookKind &kind, const QJsonObject &record)
{
    if (QLatin1String(kind.kind) == QLatin1String("contact"))
        return record.value("firstName").toString() + u' ' + record.value("lastName").toString();
    return record.value(QLatin1String(kind.kind) == QLatin1String("task") ? "name" : "subject").toString();
}

bool OutlookDesk::addSamples(const PeerProcess &)
{
    if (!m_outlook.isReady())
        return false;
    const auto folder = [](int id, const char *kind, const char *name) {
        return QJsonObject{{"id", id}, {"kind", QLatin1String(kind)}, {"name", QLatin1String(name)}};
    };
    const char *const patterns[] = {"Desk Contact %1", "Desktop meeting %1", "Desktop task %1"};
    QJsonObject state{
        {"folders", QJsonArray{folder(1, "address book", "Address Book"), folder(2, "calendar", "Calendar"),
                               folder(3, "task folder", "Tasks"), folder(4, "note folder", "Notes")}}};
    for (int position = 0; position < 3; ++position) {
        const OutlookKind &kind = kOutlookKinds[position];
        QJsonArray records;
        for (int index = 1; index <= 12; ++index) {
            QJsonObject sample = record(kind, QString::fromLatin1(patterns[position]).arg(index));
            sample.insert("id", kind.folder * 100 + index);
            sample.insert("created", "2026-01-01T00:00:00Z");
            sample.insert("modified", "2026-01-02T00:00:00Z");
            records.append(sample);
        }
        state.insert(QLatin1String(kind.state), records);
    }
    m_outlook.seed(state);
    return names(QStringLiteral("Tasks")).size() == 12;
}

QStringList OutlookDesk::names(const QString &table) const
{
    const OutlookKind &kind = outlookKind(table);
    QStringList list;
    for (const QJsonValue &value : m_outlook.dump().value(QLatin1String(kind.state)).toArray())
        list << nameOf(kind, value.toObject());
    list.sort();
    return list;
}

void OutlookDesk::rename(const QString &table, const QString &name, const QString &newName)
{
    const OutlookKind &kind = outlookKind(table);
    const QJsonObject fields =
        QLatin1String(kind.kind) == QLatin1String("contact")
            ? QJsonObject{{"firstName", newName.section(u' ', 0, 0)}, {"lastName", newName.section(u' ', 1)}}
            : QJsonObject{{QLatin1String(kind.kind) == QLatin1String("task") ? "name" : "subject", newName}};
    m_outlook.control({{"op", "edit"}, {"kind", kind.kind}, {"id", idOf(kind, name)}, {"fields", fields}});
}

qint64 OutlookDesk::idOf(const OutlookKind &kind, const QString &name) const
{
    for (const QJsonValue &value : m_outlook.dump().value(QLatin1String(kind.state)).toArray()) {
        if (nameOf(kind, value.toObject()) == name)
            return value.toObject().value("id").toInteger();
    }
    ADD_FAILURE() << "no " << kind.kind << " named " << name.toStdString();
    return 0;
}

// What one side lacks, holds twice, or holds against the trials' changes, as counted faults.
struct Faults
{
    int lost = 0;
    int doubled = 0;
    int resurrected = 0;
    int editsLost = 0;
    // Records the second clean sync, with nothing new on either side, still wrote to the cloud.
    int resent = 0;
    int total() const { return lost + doubled + resurrected + editsLost + resent; }
};

// Kill trials against a cloud that lists the client's own writes among its changes: before each trial
// both sides add, rename and delete records of every conduit (never the same record on both); the
// trial's sync is killed at a random moment (the first trial's is the first sync), then two clean
// syncs must leave each record exactly once on each side under its last name, and no deleted record
// back. The desktop's records are in the folder stores; CloudOutlookEchoKill's in the simulated Outlook.
class CloudEchoKill : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_desk = makeDesk();
        m_peer = std::make_unique<PeerProcess>(m_folder.path(), OwnWrites::Listed);
        ASSERT_GT(m_peer->httpsPort, 0);
        ASSERT_TRUE(m_desk->addSamples(*m_peer));
        for (const TrialConduit &conduit : kTrialConduits) {
            const QString table = QLatin1String(conduit.table);
            QList<QJsonObject> records;
            for (int index = 1; index <= 12; ++index)
                records << cloudRecord(table, QStringLiteral("web-%1-%2").arg(table).arg(index),
                                       QStringLiteral("Web %1 %2").arg(table).arg(index));
            m_peer->putRecords(table, records);
            m_expected[table] = m_desk->names(table) + namesOf(records, table);
        }
    }

    virtual std::unique_ptr<TrialDesk> makeDesk() const { return std::make_unique<FolderDesk>(); }

    static QJsonObject cloudRecord(const QString &table, const QString &id, const QString &name)
    {
        if (table == QLatin1String("Contacts"))
            return QJsonObject{{"Id", id}, {"First", name.section(u' ', 0, 0)}, {"Last", name.section(u' ', 1)}};
        const QString day = QStringLiteral("2027-02-%1").arg(1 + qHash(id) % 27, 2, 10, QChar(u'0'));
        if (table == QLatin1String("Tasks"))
            return QJsonObject{{"Id", id}, {"Subject", name}, {"DueDate", day}, {"Priority", 1}};
        return QJsonObject{{"Id", id},
                           {"Subject", name},
                           {"StartTimeUTC", day + " 08:00:00"},
                           {"EndTimeUTC", day + " 08:30:00"},
                           {"StartTime", day + " 08:00:00"},
                           {"EndTime", day + " 08:30:00"},
                           {"Allday", false},
                           {"TimeZone", "UTC"},
                           {"AlarmMins", -1}};
    }

    static QStringList namesOf(const QList<QJsonObject> &records, const QString &table)
    {
        QStringList names;
        for (const QJsonObject &record : records)
            names << cloudName(table, record);
        return names;
    }

    void runTrials(int trialsInCi);
    void changeBothSides(QRandomGenerator &random, int trial);
    void changeOnDesktop(const QString &table, const QString &model, const QString &renamed, const QString &deleted,
                         int trial);
    void changeOnCloud(const QString &table, const QString &renamed, const QString &deleted, int trial);
    void renameMovedOccurrences(QRandomGenerator &random, int trial);
    Faults settleAndCount();
    // Prints what a sync with nothing new sent again; with HM_CLOUD_KILL_KEEP set, keeps the desktop's
    // folders and the runs' outputs under that folder for a look.
    void keepResentCase(const QStringList &writes, const QString &output);
    // What each side must now hold: the add and the new name, not the old name or the deleted one.
    void noteChanges(const QString &table, const QString &added, const std::pair<QString, QString> &renaming,
                     const QString &deleted);

    QTemporaryDir m_folder;
    std::unique_ptr<PeerProcess> m_peer;
    std::unique_ptr<TrialDesk> m_desk;
    // Per table: the names each side must hold, and the names deleted or renamed away, which neither may.
    QMap<QString, QStringList> m_expected;
    QMap<QString, QStringList> m_deleted;
    QMap<QString, QStringList> m_renamed;
    // The longest clean sync so far: the trials' kills land anywhere within a sync that long.
    qint64 m_longestSyncMs = 1500;
    QStringList m_trialOutputs;
    int m_keptCases = 0;
};

class CloudOutlookEchoKill : public CloudEchoKill
{
protected:
    std::unique_ptr<TrialDesk> makeDesk() const override { return std::make_unique<OutlookDesk>(); }
};

// Two records of each conduit the desktop renames and deletes, two others the cloud does, and an add
// on each side.
void CloudEchoKill::changeBothSides(QRandomGenerator &random, int trial)
{
    const QStringList series = m_desk->seriesNames();
    for (const TrialConduit &conduit : kTrialConduits) {
        const QString table = QLatin1String(conduit.table);
        QStringList names = m_expected.value(table);
        names.removeIf([&series](const QString &name) { return series.contains(name); });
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
    renameMovedOccurrences(random, trial);
}

// One moved occurrence renamed on the cloud (which the sync writes into its series' file), another on
// the desktop.
void CloudEchoKill::renameMovedOccurrences(QRandomGenerator &random, int trial)
{
    if (m_desk->seriesNames().isEmpty())
        return;
    QStringList moved = m_desk->movedOccurrenceNames();
    moved.sort();
    ASSERT_GE(moved.size(), 2) << lines(m_desk->seriesNames());
    const QString onCloud = moved.takeAt(qsizetype(random.bounded(quint32(moved.size()))));
    const QString onDesktop = moved.at(qsizetype(random.bounded(quint32(moved.size()))));
    const QString table = QStringLiteral("Calendar");
    for (QJsonObject record : m_peer->records(table)) {
        if (record.value("Deleted").toString() == QLatin1String("1") || cloudName(table, record) != onCloud)
            continue;
        record.insert("Subject", renamedName(onCloud, table, "web moved", trial));
        m_peer->putRecords(table, {record});
        noteChanges(table, QString(), {onCloud, renamedName(onCloud, table, "web moved", trial)}, QString());
        break;
    }
    m_desk->renameMovedOccurrence(onDesktop, renamedName(onDesktop, table, "desk moved", trial));
    noteChanges(table, QString(), {onDesktop, renamedName(onDesktop, table, "desk moved", trial)}, QString());
}

void CloudEchoKill::changeOnDesktop(const QString &table, const QString &model, const QString &renamed,
                                    const QString &deleted, int trial)
{
    const QString added = QStringLiteral("Desk add %1 t%2").arg(table).arg(trial);
    const QString edited = renamedName(renamed, table, "desk", trial);
    m_desk->add(table, model, added, trial);
    m_desk->rename(table, renamed, edited);
    m_desk->remove(table, deleted);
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
    names << renaming.second;
    m_renamed[table] << renaming.first;
    if (!added.isEmpty())
        names << added;
    if (!deleted.isEmpty()) {
        names.removeAll(deleted);
        m_deleted[table] << deleted;
    }
}

// Two clean syncs; then the faults each side shows against what the trials did. A fault found is
// taken as the new state, so that one that stays is counted once.
Faults CloudEchoKill::settleAndCount()
{
    Faults faults;
    for (int round = 0; round < 2; ++round) {
        QElapsedTimer timer;
        timer.start();
        const qsizetype requests = m_peer->requests().size();
        const DriverRun run = m_desk->run(*m_peer, std::nullopt);
        m_trialOutputs << run.output;
        m_longestSyncMs = std::max(m_longestSyncMs, timer.elapsed());
        EXPECT_EQ(run.exitCode, 0) << "clean sync " << round << ": " << run.output.toStdString();
        const QStringList writes = round == 1 ? m_peer->writesSince(requests) : QStringList();
        faults.resent += int(writes.size());
        if (!writes.isEmpty())
            keepResentCase(writes, run.output);
        EXPECT_EQ(lines(writes), "") << "the second clean sync";
    }
    for (const TrialConduit &conduit : kTrialConduits) {
        const QString table = QLatin1String(conduit.table);
        QStringList expected = m_expected.value(table);
        expected.sort();
        for (const QStringList &side : {m_desk->names(table), m_peer->liveNames(table)}) {
            faults.doubled += int(duplicatesIn(side).size());
            for (const QString &name : expected)
                faults.lost += side.contains(name) ? 0 : 1;
            for (const QString &name : m_deleted.value(table))
                faults.resurrected += side.contains(name) ? 1 : 0;
            for (const QString &name : m_renamed.value(table))
                faults.editsLost += side.contains(name) ? 1 : 0;
            EXPECT_EQ(lines(side), lines(expected)) << table.toStdString();
        }
        m_expected[table] = m_desk->names(table);
        const auto isHeld = [this, &table](const QString &name) { return m_expected.value(table).contains(name); };
        m_deleted[table].removeIf(isHeld);
        m_renamed[table].removeIf(isHeld);
    }
    return faults;
}

void CloudEchoKill::keepResentCase(const QStringList &writes, const QString &output)
{
    std::printf("sent again by the second clean sync:\n%s\n", lines(writes).c_str());
    const QString keep = qEnvironmentVariable("HM_CLOUD_KILL_KEEP");
    if (keep.isEmpty())
        return;
    const QString folder = QStringLiteral("%1/case-%2").arg(keep).arg(++m_keptCases);
    ASSERT_TRUE(QDir().mkpath(folder));
    int index = 0;
    for (const QString &home : m_desk->homes())
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), home, folder + QStringLiteral("/home-%1").arg(index++)});
    QFile runs(folder + QStringLiteral("/runs.txt"));
    ASSERT_TRUE(runs.open(QIODevice::WriteOnly));
    runs.write((m_trialOutputs.join(QStringLiteral("\n=====\n")) + QStringLiteral("\n=====\n") + output).toUtf8());
    std::printf("kept in %s\n", qPrintable(folder));
}

// Runs the trials (HM_CLOUD_ECHO_KILL_TRIALS, or the number given for CI) and prints the faults.
void CloudEchoKill::runTrials(int trialsInCi)
{
    const quint32 seed = qEnvironmentVariableIsSet("HM_CLOUD_KILL_SEED")
                             ? qEnvironmentVariable("HM_CLOUD_KILL_SEED").toUInt()
                             : QRandomGenerator::global()->generate();
    SCOPED_TRACE(seed);
    QRandomGenerator random(seed);
    Faults faults;
    int faultyTrials = 0;
    int killed = 0;
    const int trials = trialCount(trialsInCi);
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        if (trial > 0) {
            // Stamps are whole seconds: an edit in the second a sync began would count at the next too.
            testsupport::waitIntoTheNextSecond();
            changeBothSides(random, trial);
        }
        // A sync of these records takes one to a few seconds, over Outlook longer than over the folders.
        const auto delay = std::chrono::milliseconds(random.bounded(50, int(m_longestSyncMs)));
        const DriverRun killedRun = m_desk->run(*m_peer, delay);
        killed += killedRun.exitCode == -9 ? 1 : 0;
        m_trialOutputs = QStringList{killedRun.output};
        const Faults found = settleAndCount();
        faultyTrials += found.total() > 0 ? 1 : 0;
        faults.lost += found.lost;
        faults.doubled += found.doubled;
        faults.resurrected += found.resurrected;
        faults.editsLost += found.editsLost;
        faults.resent += found.resent;
    }
    std::printf(
        "cloud echo kill trials: %d (seed %u), killed mid-sync %d, with faults %d; records lost %d, doubled %d, "
        "resurrected %d, edits lost %d, sent again by a sync with nothing new %d; longest clean sync %lld ms\n",
        trials, seed, killed, faultyTrials, faults.lost, faults.doubled, faults.resurrected, faults.editsLost,
        faults.resent, static_cast<long long>(m_longestSyncMs));
    EXPECT_EQ(faults.total(), 0);
}

} // namespace

TEST_F(CloudEchoKill, SyncsKilledAtRandomWithChangesOnBothSidesLoseDoubleAndRevertNothing)
{
    runTrials(3);
}

TEST_F(CloudOutlookEchoKill, SyncsKilledAtRandomWithChangesOnBothSidesLoseDoubleAndRevertNothing)
{
    runTrials(2);
}
