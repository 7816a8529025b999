// Records of every kind with every field the folder stores and the cloud share filled, sent from the
// desktop to a cloud that lists the client's own writes and back, five times, in a desktop zone east
// and one west of UTC: each trip the cloud's user edits one field of every record, which reaches the
// desktop file as that one line; then the desktop's user puts the file back as it first was, which
// reaches the cloud as the record it first sent. Nothing else moves on either side, ever.

#include "CloudDriverSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
}

void writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text);
}

// The first day of the given weekday (1 Monday) at least two weeks from today, so that every
// occurrence lies inside the listing's reach and in the future.
QDate comingWeekday(int weekday)
{
    QDate day = QDate::currentDate().addDays(14);
    while (day.dayOfWeek() != weekday)
        day = day.addDays(1);
    return day;
}

QString dayText(const QDate &day)
{
    return day.toString(QStringLiteral("yyyyMMdd"));
}

const char kStamps[] = "DTSTAMP:20260102T000000Z\r\nLAST-MODIFIED:20260102T000000Z\r\n";

// The desktop's records as files, by name; the zone block comes from a file the store wrote itself.
struct DesktopRecords
{
    QByteArray card;
    QByteArray groupCard;
    QByteArray series;
    QByteArray allDay;
    QByteArray task;
    QString seriesExdate; // the cloud's exception days of the series: the removed and the moved one
};

DesktopRecords desktopRecords(const QByteArray &zoneBlock, const QByteArray &zone)
{
    DesktopRecords records;
    records.card = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Harrowmere//Address Book//EN\r\nUID:RT-CONTACT-1\r\n"
                   "N:L\xc3\xbc" "denscheidt;Zo\xc3\xab;Anne;Dr.;III\r\nFN:Dr. Zo\xc3\xab Anne L\xc3\xbc" "denscheidt III\r\n"
                   "NICKNAME:Zo \"the quill\"\r\nTITLE:Head of \\\\Quotes\\\\\r\nORG:Smith\\, Jones \\; Partners;Research\r\n"
                   "BDAY:1985-12-10\r\nTEL;TYPE=CELL:+49 170 1234567\r\nTEL;TYPE=WORK:+49 30 7654321\r\n"
                   "EMAIL;TYPE=HOME:zoe@example.org\r\nEMAIL;TYPE=WORK:zoe@work.example\r\n"
                   "ADR;TYPE=WORK:;;Hauptstra\xc3\x9f" "e 1\\nHinterhaus;Berlin;BE;10115;Germany\r\n"
                   "ADR;TYPE=HOME:;;12 Rue de l'\xc3\x89glise;Paris;;75001;France\r\n"
                   "URL;TYPE=HOME:https://zoe.example.org/a\r\n"
                   "NOTE:First line\\nSecond line with \\; semicolon\\, comma and back\\\\slash \"quoted\" \xc3\xbc\r\n"
                   "CATEGORIES:B\xc3\xbc" "ro\r\nREV:2026-01-02T00:00:00Z\r\nEND:VCARD\r\n";
    records.groupCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Harrowmere//Address Book//EN\r\nUID:RT-GROUP-1\r\n"
                        "KIND:group\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nN:B\xc3\xbc" "ro;;;;\r\nFN:B\xc3\xbc" "ro\r\n"
                        "MEMBER:urn:uuid:RT-CONTACT-1\r\nREV:2026-01-02T00:00:00Z\r\nEND:VCARD\r\n";
    const QDate tuesday = comingWeekday(2);
    const QByteArray first = dayText(tuesday).toLatin1();
    const QByteArray removed = dayText(tuesday.addDays(7)).toLatin1();
    const QByteArray moved = dayText(tuesday.addDays(14)).toLatin1();
    records.seriesExdate = QString::fromLatin1(removed + ',' + moved);
    const QByteArray head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Harrowmere//Calendar Store//EN\r\n";
    records.series = head + zoneBlock + "BEGIN:VEVENT\r\nUID:RT-SERIES-1\r\nCREATED:20260101T000000Z\r\n" + kStamps +
                     "SUMMARY:Board \"Q1\"\\; budget\\, plans \\\\ r\xc3\xa9sum\xc3\xa9\r\nLOCATION:Room 4\\, north wing\r\n"
                     "DESCRIPTION:Agenda:\\n1. Figures\\n2. Caf\xc3\xa9\r\nCLASS:PRIVATE\r\nDTSTART;TZID=" + zone + ":" + first +
                     "T090000\r\nDTEND;TZID=" + zone + ":" + first + "T103000\r\nRRULE:FREQ=WEEKLY;COUNT=6;BYDAY=TU\r\n"
                     "EXDATE;TZID=" + zone + ":" + removed + "T090000\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                     "DESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
                     "BEGIN:VEVENT\r\nUID:RT-SERIES-1\r\nCREATED:20260101T000000Z\r\n" + kStamps +
                     "RECURRENCE-ID;TZID=" + zone + ":" + moved + "T090000\r\nSUMMARY:Board moved\r\n"
                     "LOCATION:Room 5\r\nDESCRIPTION:Moved to the afternoon\r\nDTSTART;TZID=" + zone + ":" + moved +
                     "T140000\r\nDTEND;TZID=" + zone + ":" + moved + "T153000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const QDate fair = comingWeekday(5);
    records.allDay = head + "BEGIN:VEVENT\r\nUID:RT-ALLDAY-1\r\nCREATED:20260101T000000Z\r\n" + kStamps +
                     "SUMMARY:Fair day \xe2\x80\x93 all day\r\nLOCATION:Hall 2\r\nDESCRIPTION:Stand 12\\nbring badges\r\n"
                     "DTSTART;VALUE=DATE:" + dayText(fair).toLatin1() + "\r\nDTEND;VALUE=DATE:" +
                     dayText(fair.addDays(1)).toLatin1() + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    records.task = head + "BEGIN:VTODO\r\nUID:RT-TASK-1\r\nCREATED:20260101T000000Z\r\n" + kStamps +
                   "SUMMARY:File taxes\\, \"early\" \xc3\xa0 temps\r\nDESCRIPTION:Receipts\\nin the blue\\; folder\r\n"
                   "DUE;VALUE=DATE:" + dayText(fair.addDays(3)).toLatin1() + "\r\nPRIORITY:1\r\nPERCENT-COMPLETE:50\r\n"
                   "STATUS:IN-PROCESS\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    return records;
}

// The unfolded lines of a file, without the stamps that any write moves and without those the edit of
// the trip made (the names given).
QStringList lastingLines(const QByteArray &text, const QStringList &edited)
{
    QByteArray unfolded = text;
    unfolded.replace("\r\n ", "").replace("\n ", "");
    QStringList kept;
    for (const QByteArray &raw : unfolded.split('\n')) {
        const QString line = QString::fromUtf8(raw).remove(u'\r');
        const QString name = line.section(u':', 0, 0).section(u';', 0, 0);
        static const QStringList stamps{QStringLiteral("REV"), QStringLiteral("DTSTAMP"), QStringLiteral("LAST-MODIFIED"),
                                        QStringLiteral("SEQUENCE")};
        if (!line.isEmpty() && !stamps.contains(name) && !edited.contains(name))
            kept << line;
    }
    return kept;
}

// The text with its stamps set to now, as the desktop's programs write an edit.
QByteArray stampedNow(QByteArray text)
{
    const QByteArray now = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    const QByteArray nowIso = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1();
    text.replace("DTSTAMP:20260102T000000Z", "DTSTAMP:" + now);
    text.replace("LAST-MODIFIED:20260102T000000Z", "LAST-MODIFIED:" + now);
    text.replace("REV:2026-01-02T00:00:00Z", "REV:" + nowIso);
    return text;
}

// The cloud's member each trip's edit changes, by table.
struct CloudEdit
{
    const char *table;
    const char *member;
    const char *property; // the desktop property it is written to
};

const CloudEdit kEdits[] = {{"Contacts", "Nickname", "NICKNAME"},
                            {"Calendar", "Location", "LOCATION"},
                            {"Tasks", "Subject", "SUMMARY"}};

// One desktop in its zone with a cloud of its own; the two lanes run side by side.
struct Lane
{
    explicit Lane(const char *zoneName) : zone(zoneName) {}
    void setUp();
    // Every desktop file as it first was, but for the stamps and the properties named.
    void expectDesktopAsFirst(const QStringList &edited, const char *when) const;
    // Every cloud record as the first sync sent it, but for the members named.
    void expectCloudAsFirst(const QStringList &edited, const char *when);
    void editOnCloud(int trip) const;
    // The series counts six occurrences before its removed one is taken out: the cloud hears of the
    // removed and the moved day, and of no day past the sixth.
    void expectSeriesExceptionsOnCloud() const;

    const char *zone;
    QTemporaryDir folder;
    std::unique_ptr<PeerProcess> peer;
    Desktop desktop{true};
    QStringList environment;
    QMap<QString, QByteArray> firstFiles; // path -> text as first written
    QMap<QString, QString> firstCloud;    // "table id" -> first cloud form
    QString seriesExdate;
    QString lastOutput;
};

void Lane::setUp()
{
    SCOPED_TRACE(zone);
    environment << QStringLiteral("TZ=") + QLatin1String(zone);
    peer = std::make_unique<PeerProcess>(folder.path(), OwnWrites::Listed);
    ASSERT_GT(peer->httpsPort, 0);
    // One sample of each kind makes the store's folders and gives its zone block; the samples go.
    const DriverRun made = runDriver(desktop, *peer, {QStringLiteral("--sample-records"), QStringLiteral("1"),
                                                      QStringLiteral("--no-sync")}, std::nullopt, environment);
    ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    QString eventFolder;
    QString taskFolder;
    QByteArray zoneBlock;
    QDirIterator files(desktop.calendarsFolder(), {QStringLiteral("*.ics")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QByteArray text = readFile(path);
        if (text.contains("BEGIN:VEVENT")) {
            eventFolder = QFileInfo(path).path();
            zoneBlock = text.mid(text.indexOf("BEGIN:VTIMEZONE"));
            zoneBlock.truncate(zoneBlock.indexOf("END:VTIMEZONE") + 13);
            zoneBlock = zoneBlock.replace("\r\n", "\n").replace("\n", "\r\n") + "\r\n";
        } else {
            taskFolder = QFileInfo(path).path();
        }
        QFile::remove(path);
    }
    for (const QString &name : QDir(desktop.contactsFolder()).entryList({QStringLiteral("*.vcf")}, QDir::Files))
        QFile::remove(QDir(desktop.contactsFolder()).filePath(name));
    ASSERT_FALSE(eventFolder.isEmpty());
    ASSERT_FALSE(taskFolder.isEmpty());
    ASSERT_TRUE(zoneBlock.startsWith("BEGIN:VTIMEZONE")) << zoneBlock.constData();
    const DesktopRecords records = desktopRecords(zoneBlock, zone);
    seriesExdate = records.seriesExdate;
    firstFiles.insert(QDir(desktop.contactsFolder()).filePath(QStringLiteral("RT-CONTACT-1.vcf")), records.card);
    firstFiles.insert(QDir(desktop.contactsFolder()).filePath(QStringLiteral("RT-GROUP-1.vcf")), records.groupCard);
    firstFiles.insert(QDir(eventFolder).filePath(QStringLiteral("RT-SERIES-1.ics")), records.series);
    firstFiles.insert(QDir(eventFolder).filePath(QStringLiteral("RT-ALLDAY-1.ics")), records.allDay);
    firstFiles.insert(QDir(taskFolder).filePath(QStringLiteral("RT-TASK-1.ics")), records.task);
    for (auto it = firstFiles.constBegin(); it != firstFiles.constEnd(); ++it)
        writeFile(it.key(), it.value());
}

void Lane::expectDesktopAsFirst(const QStringList &edited, const char *when) const
{
    SCOPED_TRACE(zone);
    for (auto it = firstFiles.constBegin(); it != firstFiles.constEnd(); ++it) {
        SCOPED_TRACE(QFileInfo(it.key()).fileName().toStdString());
        EXPECT_EQ(lastingLines(readFile(it.key()), edited).join(u'\n').toStdString(),
                  lastingLines(it.value(), edited).join(u'\n').toStdString())
            << when;
    }
    int files = 0;
    QDirIterator all(desktop.home(), {QStringLiteral("*.vcf"), QStringLiteral("*.ics")}, QDir::Files,
                     QDirIterator::Subdirectories);
    while (all.hasNext())
        files += all.next().isEmpty() ? 0 : 1;
    EXPECT_EQ(files, firstFiles.size()) << when << ": a file was added or lost";
}

void Lane::expectCloudAsFirst(const QStringList &edited, const char *when)
{
    SCOPED_TRACE(zone);
    QMap<QString, QString> now;
    for (const CloudEdit &edit : kEdits) {
        for (const QJsonObject &record : peer->records(QLatin1String(edit.table)))
            now.insert(QLatin1String(edit.table) + u' ' + record.value("Id").toString(), cloudForm(record, edited));
    }
    if (firstCloud.isEmpty()) {
        firstCloud = now;
        return;
    }
    EXPECT_EQ(lines(now.keys()), lines(firstCloud.keys())) << when;
    for (auto it = firstCloud.constBegin(); it != firstCloud.constEnd(); ++it) {
        const QString first =
            edited.isEmpty() ? it.value() : cloudForm(QJsonDocument::fromJson(it.value().toUtf8()).object(), edited);
        EXPECT_EQ(now.value(it.key()).toStdString(), first.toStdString()) << when << ": " << it.key().toStdString();
    }
}

void Lane::expectSeriesExceptionsOnCloud() const
{
    SCOPED_TRACE(zone);
    int series = 0;
    for (const QJsonObject &record : peer->records(QStringLiteral("Calendar"))) {
        if (record.value("RRule").toString().isEmpty())
            continue;
        ++series;
        EXPECT_EQ(record.value("RRule").toString().toStdString(), "RRULE:FREQ=WEEKLY;INTERVAL=1;COUNT=6;BYDAY=TU");
        EXPECT_EQ(record.value("Exdate").toString().toStdString(), seriesExdate.toStdString());
    }
    EXPECT_EQ(series, 1);
}

void Lane::editOnCloud(int trip) const
{
    for (const CloudEdit &edit : kEdits) {
        QList<QJsonObject> edited;
        for (QJsonObject record : peer->records(QLatin1String(edit.table))) {
            record.insert(QLatin1String(edit.member), QStringLiteral("Trip %1 edit, \"web\"").arg(trip));
            edited << record;
        }
        peer->putRecords(QLatin1String(edit.table), edited);
    }
}

// A desktop east and one west of UTC, each syncing with its cloud at the same time.
class CloudRoundTrip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (Lane *lane : m_lanes)
            ASSERT_NO_FATAL_FAILURE(lane->setUp());
        awaitNextSecond();
    }

    void syncEach(const char *what)
    {
        std::vector<std::unique_ptr<QProcess>> drivers;
        for (Lane *lane : m_lanes)
            drivers.push_back(startDriver(lane->desktop, *lane->peer, {}, lane->environment));
        for (std::size_t index = 0; index < drivers.size(); ++index) {
            Lane &lane = *m_lanes[index];
            const DriverRun run = finishDriver(*drivers[index], std::chrono::seconds(280));
            lane.lastOutput = run.output;
            ASSERT_EQ(run.exitCode, 0) << lane.zone << ", " << what << ": " << run.output.toStdString();
            ASSERT_TRUE(run.output.contains(QStringLiteral("Sync Complete")))
                << lane.zone << ", " << what << ": " << run.output.toStdString();
        }
    }

    Lane m_east{"Europe/Berlin"};
    Lane m_west{"America/Los_Angeles"};
    Lane *m_lanes[2] = {&m_east, &m_west};
};

} // namespace

TEST_F(CloudRoundTrip, EveryRecordIsAsItFirstWasAfterFiveTrips)
{
    syncEach("the first sync");
    for (Lane *lane : m_lanes) {
        lane->expectCloudAsFirst({}, "after the first sync");
        ASSERT_EQ(lane->firstCloud.size(), 5) << lines(lane->firstCloud.values());
        lane->expectSeriesExceptionsOnCloud();
    }
    const QStringList properties{QStringLiteral("NICKNAME"), QStringLiteral("LOCATION"), QStringLiteral("SUMMARY")};
    for (int trip = 1; trip <= 5; ++trip) {
        SCOPED_TRACE(trip);
        for (Lane *lane : m_lanes)
            lane->editOnCloud(trip);
        syncEach("the sync of the cloud's edit");
        const QString edit = QStringLiteral("Trip %1 edit\\, \"web\"").arg(trip);
        for (Lane *lane : m_lanes) {
            lane->expectDesktopAsFirst(properties, "after the cloud's edit");
            for (auto it = lane->firstFiles.constBegin(); it != lane->firstFiles.constEnd(); ++it) {
                const QString text = QString::fromUtf8(readFile(it.key()));
                if (!it.key().contains(QLatin1String("GROUP"))) {
                    EXPECT_TRUE(text.contains(edit)) << it.key().toStdString() << " lacks the edit:\n" << text.toStdString();
                }
            }
        }
        awaitNextSecond();
        for (Lane *lane : m_lanes) {
            for (auto it = lane->firstFiles.constBegin(); it != lane->firstFiles.constEnd(); ++it)
                writeFile(it.key(), stampedNow(it.value()));
        }
        syncEach("the sync of the desktop's edit");
        for (Lane *lane : m_lanes) {
            lane->expectCloudAsFirst({}, "after the desktop's edit");
            lane->expectDesktopAsFirst({}, "after the desktop's edit");
        }
        if (HasFailure()) {
            for (Lane *lane : m_lanes)
                std::printf("%s:\n%s\n", lane->zone, qPrintable(lane->lastOutput.right(3000)));
            return;
        }
    }
}
