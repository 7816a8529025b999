// Outlook's events sent to the phone through the real controller and the Wi-Fi transport, with the
// simulated Outlook and the phone peer as processes of their own, in three device zones: the times the
// phone holds, recurrences with a moved and a removed occurrence, alarms, attendees, busy states and
// categories; syncs with nothing or one thing changed; deletions; a refused or vanished Outlook.
#include "LogCapture.h"
#include "OutlookPeerProcess.h"
#include "OutlookStoreChoice.h"
#include "PhonePeerProcess.h"
#include "SyncRunner.h"
#include "WiFiSyncTestSupport.h"

#include "datasources/calendar/HMCalendarData.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "outlook/HMOutlookSQLiteHelper.h"
#include "sync/HMDataConfigurationSource.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "sync/HMSyncController.h"
#include "platform/applescript/NSAppleScript.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <ctime>
#include <functional>

namespace {

// Builds the store the Outlook peer is seeded with: four folders, one per kind, and two
// categories, Work with id 5 and Family with id 6, each with a three-part colour. Events from
// addEvent go into folder 2, the calendar, and a test's "categories" array names categories by
// these ids, so {5} reaches the phone as "Work".
QJsonObject outlookSeed()
{
    // Gives the four folder entries one shape: id, kind and display name.
    auto folder = [](int id, const char *kind, const char *name) {
        return QJsonObject{{"id", id}, {"kind", QLatin1String(kind)}, {"name", QLatin1String(name)}};
    };
    return QJsonObject{
        {"folders", QJsonArray{folder(1, "address book", "Address Book"), folder(2, "calendar", "Calendar"),
                               folder(3, "task folder", "Tasks"), folder(4, "note folder", "Notes")}},
        {"categories", QJsonArray{QJsonObject{{"id", 5}, {"name", "Work"}, {"color", QJsonArray{65535, 0, 0}}},
                                  QJsonObject{{"id", 6}, {"name", "Family"}, {"color", QJsonArray{0, 65535, 0}}}}}};
}

// A calendar-only Outlook 2016 (or 2011: version "14") Wi-Fi profile, direction Outlook to device (or
// the one given), in one device zone.
class OutlookCalendarRun
{
public:
    // The direction defaults to Outlook-to-device; the write tests pass "two_way", and the 2011
    // test passes version "14". The old TZ and HOME are kept for the destructor to put back.
    explicit OutlookCalendarRun(const QByteArray &zone, const QString &direction = QStringLiteral("mac_to_device"),
                                const QString &outlookVersion = QStringLiteral("15"))
        : m_oldZone(qgetenv("TZ")), m_version(outlookVersion)
    {
        // tzset makes the C library re-read TZ, so every local conversion after this line,
        // including local() and localTime() below, uses the parameter's zone.
        qputenv("TZ", zone);
        ::tzset();
        preparePhoneLinkTests();
        // The peer is started after TZ is set because startOutlook hands it the TZ in force at
        // that moment, so the peer and the application work in one zone.
        startOutlook();
        m_outlook->seed(outlookSeed());
        // The switch goes to this peer process; restartOutlook sends it again to a new one.
        switches({{"listsOccurrences", true}});
        // HOME is redirected only once the peer exists, since its home is asked of the running
        // peer; from here on anything resolved under the home directory lies in the peer's folder.
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_outlook->home()));
        // The phone peer keeps its records in phone.json inside a temporary folder of its own,
        // apart from Outlook's folder m_root.
        m_phone = std::make_unique<PhonePeerProcess>(m_phoneFolder.filePath(QStringLiteral("phone.json")));
        EXPECT_TRUE(m_phone->isReady());
        // The loopback transport is pointed at the port the ready phone peer listens on, so the
        // phone must be started first.
        registerLoopbackTransport(m_phone->port(), 5.0);
        m_manager = std::make_shared<HMProfileManager>();
        // The profile is tied to the phone peer's device id, so syncs of this profile reach this
        // phone.
        m_profile = newLoopbackProfile(*m_manager, m_phone->deviceId());
        // Only the calendar conduit is on, so every sync a test runs exchanges calendar records
        // alone.
        m_profile->setContactSyncEnabled(false);
        m_profile->setTaskSyncEnabled(false);
        m_profile->setCalendarSyncEnabled(true);
        m_profile->setCalendarSyncDirectionName(direction);
        // Deletions go both ways in every run, whatever the direction, so a deletion on either
        // side reaches the other.
        m_profile->setCalendarSyncDeletionsName(QStringLiteral("two_way"));
        // m_version decides which Outlook the profile is set for; the 2011 test checks that "14"
        // gives it a calendar map file of its own.
        hmsync::useOutlookContacts(m_profile, m_version);
        // The maps live in the data folder the tests of this process share (the version names the map).
        const QString map = HMOutlookDatFileHelper().calendarFilePath();
        // The map and its confirmed copy are removed so the first sync of each run starts with
        // nothing paired; ids left from an earlier test would name events that exist in neither
        // fresh peer.
        QFile::remove(map);
        QFile::remove(map + QStringLiteral(".confirmed"));
        // What an earlier test's run exchanged with its phone is no part of this one's.
        QFile::remove(map + QStringLiteral(".contents"));
        // The calendar source is registered with a factory that makes a new HMCalendarData; the
        // destructor registers an empty factory under the same name.
        HMDataConfigurationSource::registerDataSourceClass(QStringLiteral("HMCalendarData"),
                                                           [] { return std::make_shared<HMCalendarData>(); });
        // Saved last, so the stored profile has every setting made above.
        EXPECT_TRUE(m_manager->saveProfile(*m_profile));
    }
    // Stops the phone, empties the registrations and the globals a sync may set, then restores
    // HOME and TZ and calls tzset so the next test of the process runs in its own zone. After the
    // body, members go in reverse order of declaration: profile and manager, then phone and
    // Outlook peers, then the two temporary folders, so each folder outlives the process using it.
    ~OutlookCalendarRun()
    {
        m_phone->stop();
        HMDataConfigurationSource::registerDataSourceClass(QStringLiteral("HMCalendarData"), {});
        HMDataConfigurationSource::registerDataSourceClass(QStringLiteral("HMContactData"), {});
        HMSyncController::registerTransport(1, {});
        GlobalVariables::setCurrentProfileController(nullptr);
        GlobalVariables::setIsOutlookSync(false);
        GlobalVariables::setOutlookRecurringEventsAndExceptions({});
        qputenv("HOME", m_oldHome);
        qputenv("TZ", m_oldZone);
        ::tzset();
    }

    // Runs one manual sync of the profile through hmsync with a sixty-second limit and returns the
    // outcome, whose isSuccess and hasEnded the tests check. The wait keeps an edit made just
    // before a sync and the stamp of the previous read out of the same whole second, where the
    // edit could not be told apart from what was already read.
    hmsync::SyncOutcome sync()
    {
        // Outlook's dates are whole seconds and the map's date a second before the read began.
        testsupport::waitIntoTheNextSecond();
        return hmsync::runManualSync(m_manager, m_profile, std::chrono::seconds(60));
    }
    // Files the record in folder 2, the seeded calendar, replacing any folder it carried, and
    // returns the id the peer gives it; tests keep that id for editEvent, deleteEvent and as the
    // "master" of a moved occurrence.
    qint64 addEvent(QJsonObject record) const
    {
        record.insert("folder", 2);
        return m_outlook->control({{"op", "add"}, {"kind", "event"}, {"record", record}}).value("id").toInteger();
    }
    // Sends the peer an edit of event id carrying only the given fields.
    void editEvent(qint64 id, const QJsonObject &fields) const
    {
        m_outlook->control({{"op", "edit"}, {"kind", "event"}, {"id", id}, {"fields", fields}});
    }
    void deleteEvent(qint64 id) const { m_outlook->control({{"op", "delete"}, {"kind", "event"}, {"id", id}}); }
    // Adds the "switches" op to the command; the keys these tests send are listsOccurrences,
    // refuseNth, killMidReplyNth and refuseEventWrite.
    void switches(QJsonObject command) const
    {
        command.insert("op", "switches");
        m_outlook->control(command);
    }
    // The phone peer's calendar records; phoneEvent and the count checks of the tests read them
    // after each sync.
    QList<phonepeer::PhoneRecord> phoneEvents() const { return m_phone->records(phonepeer::Conduit::Calendar); }
    // Returns the first record whose SUBJECT equals the text exactly, so "Lunch" does not find
    // "LUNCH"; nullopt when no record has it, which the tests use to show an event is gone or not
    // yet sent.
    std::optional<phonepeer::PhoneRecord> phoneEvent(const QString &subject) const
    {
        for (const phonepeer::PhoneRecord &record : phoneEvents()) {
            if (record.fields.value("SUBJECT") == subject)
                return record;
        }
        return std::nullopt;
    }
    // Counts the phone's logged request paths containing "pdate", which matches both "update" and
    // "Update"; tests take it before and after a sync with nothing changed and expect the same
    // number.
    qsizetype updateRequests() const
    {
        qsizetype count = 0;
        for (const QString &path : m_phone->requestLog())
            count += path.contains(QLatin1String("pdate")) ? 1 : 0;
        return count;
    }
    // Lets recurrenceScriptsOf send the peer a "dump" control.
    OutlookPeerProcess &outlook() { return *m_outlook; }
    // A new Outlook process on the same store, after the last one died.
    void restartOutlook()
    {
        // Waits up to five seconds for the dead process to be reaped, then starts a new peer on
        // the same folder m_root, so the store the earlier syncs wrote is kept; listsOccurrences
        // is sent again because it went to the old process.
        m_outlook->process().waitForFinished(5000);
        startOutlook();
        switches({{"listsOccurrences", true}});
    }
    const PhonePeerProcess &phone() const { return *m_phone; }
    // The Outlook peer's folder; the write tests put their marker file path inside it.
    QString root() const { return m_root.path(); }
    // Outlook's events as the peer keeps them.
    QJsonArray outlookEvents() const { return m_outlook->dump().value("events").toArray(); }
    // Same search as phoneEvent, over the peer's "subject" field: first match or nullopt.
    std::optional<QJsonObject> outlookEvent(const QString &subject) const
    {
        for (const QJsonValue &event : outlookEvents()) {
            if (event.toObject().value("subject").toString() == subject)
                return event.toObject();
        }
        return std::nullopt;
    }

private:
    // Starts a peer on m_root in the zone TZ names now and passes it m_version, so a peer started
    // again by restartOutlook shares store, zone and version with the first.
    void startOutlook()
    {
        OutlookPeerProcess::Options options;
        options.folder = m_root.path();
        options.timeZone = QString::fromLatin1(qgetenv("TZ"));
        // Outlook reads the script dates in the user's date format, as the application writes them.
        options.arguments = {QStringLiteral("--date-pattern"), GlobalVariables::getSystemDateFormat(),
                             QStringLiteral("--outlook-version"), m_version};
        m_outlook = std::make_unique<OutlookPeerProcess>(options);
        EXPECT_TRUE(m_outlook->isReady());
    }

    QByteArray m_oldZone;
    QString m_version;
    // The Outlook peer's folder; removed with the run.
    QTemporaryDir m_root;
    // Holds the phone peer's phone.json; removed with the run.
    QTemporaryDir m_phoneFolder;
    std::unique_ptr<OutlookPeerProcess> m_outlook;
    std::unique_ptr<PhonePeerProcess> m_phone;
    // Shared pointers because runManualSync takes the manager and the profile as they are held
    // here.
    std::shared_ptr<HMProfileManager> m_manager;
    std::shared_ptr<HMProfile> m_profile;
    QByteArray m_oldHome;
};

// A local time of the device zone as the peer's records take it.
QString local(int year, int month, int day, int hour = 0, int minute = 0)
{
    // In Europe/Berlin, local(2027, 7, 15, 9) gives "2027-07-15T09:00:00+02:00"; in
    // America/Los_Angeles, local(2027, 1, 20) gives "2027-01-20T00:00:00-08:00". Hour and minute
    // default to midnight, which the all-day events use as their bounds.
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::systemTimeZone()).toString(Qt::ISODate);
}

// The zone is the id of the system zone, for example "Europe/Berlin", so the peer reads the start
// and end in the zone the run set.
QJsonObject timed(const char *subject, const QString &start, const QString &end)
{
    return QJsonObject{{"subject", subject}, {"start", start}, {"end", end},
                       {"zone", QString::fromUtf8(QTimeZone::systemTimeZoneId())}};
}

// Prints one stderr line per phone record, "phone <uid>: KEY=value|KEY=value"; the tests call it
// only when HM_DUMP_PHONE is set.
void dumpPhone(const OutlookCalendarRun &run)
{
    for (const phonepeer::PhoneRecord &record : run.phoneEvents()) {
        QStringList fields;
        for (auto it = record.fields.constBegin(); it != record.fields.constEnd(); ++it)
            fields.append(it.key() + u'=' + it.value());
        std::fprintf(stderr, "phone %s: %s\n", qPrintable(record.uid), qPrintable(fields.join(u'|')));
    }
}

// The test name of a zone parameter: "Europe/Berlin" gives "Europe_Berlin".
std::string zoneTestName(const ::testing::TestParamInfo<const char *> &info)
{
    // Parameter names may not hold '/', so it becomes '_': "America/Los_Angeles" gives
    // "America_Los_Angeles", and "UTC" stays as it is.
    return QString::fromLatin1(info.param).replace(u'/', u'_').toStdString();
}

// Its parameter is the zone name the run is set to.
class OutlookEventSync : public ::testing::TestWithParam<const char *>
{
};

} // namespace

// Every kind of event is added before the first sync so one sync carries all of them; the checks
// compare the phone's fields with the wall times given, and these are the same in each zone.
TEST_P(OutlookEventSync, OutlooksEventsReachThePhoneAtTheirLocalTimes)
{
    OutlookCalendarRun run(GetParam());
    // One event with every optional property: location, note, 15-minute alarm, private, tentative,
    // category id 5 ("Work" in the seed) and two attendees.
    QJsonObject single = timed("Dentist", local(2027, 7, 15, 9), local(2027, 7, 15, 10));
    single.insert("location", "Main St. 4, Suite 2");
    single.insert("note", "Bring the card, please");
    single.insert("alarm", 15);
    single.insert("private", true);
    single.insert("busy", "tentative");
    single.insert("categories", QJsonArray{5});
    single.insert("attendees", QJsonArray{QJsonObject{{"name", "Ann Lee"}, {"address", "ann@example.com"}},
                                          QJsonObject{{"name", "Bo"}, {"address", "bo@example.com"}}});
    run.addEvent(single);
    // Outlook's all-day end is the next midnight, 2027-01-21 00:00; the phone's ENDDATE is the
    // last day itself, 20270120.
    QJsonObject allDay{{"subject", "Holiday"}, {"start", local(2027, 1, 20)}, {"end", local(2027, 1, 21)}, {"allDay", true},
                       {"busy", "oof"}, {"zone", QString::fromUtf8(QTimeZone::systemTimeZoneId())}};
    run.addEvent(allDay);
    // Runs from 2027-02-10 14:00 to 2027-02-12 11:00, so the end date and time are checked apart
    // from the start.
    QJsonObject multiDay = timed("Conference", local(2027, 2, 10, 14), local(2027, 2, 12, 11));
    multiDay.insert("busy", "free");
    run.addEvent(multiDay);
    // Ten Tuesdays from 2027-03-02: 03-02, 03-09, 03-16, 03-23, 03-30, 04-06, 04-13, 04-20, 04-27
    // and 05-04; 03-16 is removed by exdates, and 03-23 is moved below.
    QJsonObject weekly = timed("Standup", local(2027, 3, 2, 8, 30), local(2027, 3, 2, 9));
    weekly.insert("rrule", "FREQ=WEEKLY;COUNT=10;BYDAY=TU;INTERVAL=1");
    weekly.insert("exdates", QJsonArray{local(2027, 3, 16, 8, 30)});
    const qint64 weeklyId = run.addEvent(weekly);
    // The moved occurrence names its series by the id addEvent returned and the slot it replaces
    // by recurrenceId, 03-23 08:30, while it now lies on 03-24 at 10:00.
    QJsonObject moved = timed("Standup moved", local(2027, 3, 24, 10), local(2027, 3, 24, 10, 30));
    moved.insert("master", weeklyId);
    moved.insert("recurrenceId", local(2027, 3, 23, 8, 30));
    run.addEvent(moved);
    // The last Friday of each month with no end; 2027-01-29 is one.
    QJsonObject monthly = timed("Review", local(2027, 1, 29, 12), local(2027, 1, 29, 13));
    monthly.insert("rrule", "FREQ=MONTHLY;BYDAY=-1FR;INTERVAL=1");
    run.addEvent(monthly);
    // At 00:30 the start is the evening before in UTC wherever the zone is east of GMT, 22:30 UTC
    // on 04-04 in Berlin summer time. COUNT=3 from 2027-04-05 makes the last one 2029-04-05.
    QJsonObject yearly = timed("Anniversary dinner", local(2027, 4, 5, 0, 30), local(2027, 4, 5, 2));
    yearly.insert("rrule", "FREQ=YEARLY;COUNT=3;INTERVAL=1");
    run.addEvent(yearly);

    const hmsync::SyncOutcome outcome = run.sync();
    ASSERT_TRUE(outcome.isSuccess) << hmsync::describeOutcome(outcome).toStdString();
    // Setting HM_DUMP_PHONE prints the phone's records after this sync, for reading a failure.
    if (qEnvironmentVariableIsSet("HM_DUMP_PHONE"))
        dumpPhone(run);
    const std::optional<phonepeer::PhoneRecord> dentist = run.phoneEvent("Dentist");
    ASSERT_TRUE(dentist);
    EXPECT_EQ(dentist->fields.value("STARTDATE"), "20270715");
    EXPECT_EQ(dentist->fields.value("STARTTIME"), "09:00:00");
    EXPECT_EQ(dentist->fields.value("ENDTIME"), "10:00:00");
    EXPECT_EQ(dentist->fields.value("LOCATION"), "Main St. 4, Suite 2");
    EXPECT_EQ(dentist->fields.value("NOTE"), "Bring the card, please");
    EXPECT_EQ(dentist->fields.value("ALARMTIME"), "15");
    EXPECT_EQ(dentist->fields.value("PRIVATE"), "1");
    // "tentative" arrives as 1; further down "oof" arrives as 3 and "free" as 0.
    EXPECT_EQ(dentist->fields.value("BUSYSTATUS"), "1");
    EXPECT_EQ(dentist->fields.value("CATEGORY"), "Work");
    // Attendee names and addresses each arrive as one field, joined by tabs in the order given.
    EXPECT_EQ(dentist->fields.value("CONTACTS"), "Ann Lee\tBo");
    EXPECT_EQ(dentist->fields.value("EMAILS"), "ann@example.com\tbo@example.com");
    const std::optional<phonepeer::PhoneRecord> holiday = run.phoneEvent("Holiday");
    ASSERT_TRUE(holiday);
    // TYPE is 1 for this all-day event; phoneTimed below writes 0 for timed rows.
    EXPECT_EQ(holiday->fields.value("TYPE"), "1");
    EXPECT_EQ(holiday->fields.value("STARTDATE"), "20270120");
    EXPECT_EQ(holiday->fields.value("ENDDATE"), "20270120");
    EXPECT_EQ(holiday->fields.value("BUSYSTATUS"), "3");
    const std::optional<phonepeer::PhoneRecord> conference = run.phoneEvent("Conference");
    ASSERT_TRUE(conference);
    EXPECT_EQ(conference->fields.value("ENDDATE"), "20270212");
    EXPECT_EQ(conference->fields.value("ENDTIME"), "11:00:00");
    EXPECT_EQ(conference->fields.value("BUSYSTATUS"), "0");
    const std::optional<phonepeer::PhoneRecord> standup = run.phoneEvent("Standup");
    ASSERT_TRUE(standup);
    // The weekly rule gives REPEAT 2; the monthly Review gives 3 and the yearly dinner 4.
    EXPECT_EQ(standup->fields.value("REPEAT"), "2");
    EXPECT_EQ(standup->fields.value("STARTTIME"), "08:30:00");
    // Only contained here: the full list, with the moved day added, is checked after the second
    // sync.
    EXPECT_TRUE(standup->fields.value("REPEATEXCEPTIONS").contains("20270316")) << standup->fields.value("REPEATEXCEPTIONS").toStdString();
    // The moved occurrence waits for its series' id on the phone, which the phone gives with its answer.
    EXPECT_FALSE(run.phoneEvent("Standup moved"));
    const std::optional<phonepeer::PhoneRecord> review = run.phoneEvent("Review");
    ASSERT_TRUE(review);
    EXPECT_EQ(review->fields.value("REPEAT"), "3");
    const std::optional<phonepeer::PhoneRecord> dinner = run.phoneEvent("Anniversary dinner");
    ASSERT_TRUE(dinner);
    EXPECT_EQ(dinner->fields.value("REPEAT"), "4");
    EXPECT_EQ(dinner->fields.value("STARTTIME"), "00:30:00");
    // Three years: the count became the end date of the third, that day also east of GMT.
    EXPECT_EQ(dinner->fields.value("REPEATEND"), "20290405");

    // The next sync sends the moved occurrence under its series, and the series again with the day the
    // occurrence was scheduled for among its exceptions.
    ASSERT_TRUE(run.sync().isSuccess);
    if (qEnvironmentVariableIsSet("HM_DUMP_PHONE"))
        dumpPhone(run);
    // After the phone has answered with the series' uid, the moved occurrence is sent carrying
    // that uid as PARENTID.
    const std::optional<phonepeer::PhoneRecord> movedOnPhone = run.phoneEvent("Standup moved");
    ASSERT_TRUE(movedOnPhone);
    EXPECT_EQ(movedOnPhone->fields.value("STARTDATE"), "20270324");
    EXPECT_EQ(movedOnPhone->fields.value("STARTTIME"), "10:00:00");
    EXPECT_EQ(movedOnPhone->fields.value("PARENTID"), run.phoneEvent("Standup")->uid);
    EXPECT_EQ(run.phoneEvent("Standup")->fields.value("REPEATEXCEPTIONS"), "20270316\t20270323");
    // No record reached the phone without a subject.
    for (const phonepeer::PhoneRecord &record : run.phoneEvents())
        EXPECT_FALSE(record.fields.value("SUBJECT").isEmpty()) << record.uid.toStdString();
    // Seven records: the six events added and the moved occurrence as a record of its own.
    EXPECT_EQ(run.phoneEvents().size(), 7);

    // Nothing changed: nothing goes.
    const qsizetype updates = run.updateRequests();
    // Taken before a sync with nothing changed, to compare after it.
    const qsizetype count = run.phoneEvents().size();
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.updateRequests(), updates);
    EXPECT_EQ(run.phoneEvents().size(), count);
}

// UTC, one zone east and one west of it; zoneTestName turns each into the test name's last part,
// such as "Europe_Berlin".
INSTANTIATE_TEST_SUITE_P(Zones, OutlookEventSync, ::testing::Values("UTC", "Europe/Berlin", "America/Los_Angeles"),
                         zoneTestName);

// The first sync pairs three events; each later sync carries one kind of change: a rename, a
// removed occurrence, a deletion.
TEST(OutlookEventChanges, AnEditSendsThatEventAloneAndRemovalsReachThePhone)
{
    OutlookCalendarRun run("Europe/Berlin");
    const qint64 lunch = run.addEvent(timed("Lunch", local(2027, 5, 3, 12), local(2027, 5, 3, 13)));
    const qint64 call = run.addEvent(timed("Call", local(2027, 5, 4, 16), local(2027, 5, 4, 16, 30)));
    QJsonObject weekly = timed("Yoga", local(2027, 5, 6, 19), local(2027, 5, 6, 20));
    weekly.insert("rrule", "FREQ=WEEKLY;COUNT=6;BYDAY=TH;INTERVAL=1");
    const qint64 yoga = run.addEvent(weekly);
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_EQ(run.phoneEvents().size(), 3);
    // Kept to show the rename updated the paired record rather than adding another.
    const QString lunchUid = run.phoneEvent("Lunch")->uid;

    run.editEvent(lunch, {{"subject", "Lunch with Bo"}});
    {
        // The capture lives only for this sync, so its lines are this sync's alone.
        LogCapture log(LOG_LEVEL_INFO);
        ASSERT_TRUE(run.sync().isSuccess);
        // The expected line reports one record sent: the renamed lunch, without the two untouched
        // events.
        EXPECT_TRUE(log.lines().contains(QStringLiteral("DONE WITH ARRAY! (1 records)"))) << log.lines().join(u'\n').toStdString();
    }
    ASSERT_TRUE(run.phoneEvent("Lunch with Bo"));
    EXPECT_EQ(run.phoneEvent("Lunch with Bo")->uid, lunchUid);
    EXPECT_EQ(run.phoneEvents().size(), 3);

    // An occurrence removed from the series: the phone's series leaves that day out.
    run.editEvent(yoga, {{"exdates", QJsonArray{local(2027, 5, 20, 19)}}});
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.phoneEvent("Yoga")->fields.value("REPEATEXCEPTIONS"), "20270520");
    EXPECT_EQ(run.phoneEvents().size(), 3);

    // Deletions are two-way in every run, so Outlook's deletion reaches the phone, and the map
    // then holds two device ids.
    run.deleteEvent(call);
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.phoneEvents().size(), 2);
    EXPECT_FALSE(run.phoneEvent("Call"));
    EXPECT_EQ(HMOutlookDatFileHelper().getAllDeviceEventIdsInDatFile().size(), 2);
}

// Ann and Bo are paired first; then one sync has a deletion (Bo) and an addition (Cy) pending
// together.
TEST(OutlookEventChanges, ARefusedIdListDeletesNothingAndSaysWhy)
{
    OutlookCalendarRun run("UTC");
    run.addEvent(timed("Ann", local(2027, 6, 1, 9), local(2027, 6, 1, 10)));
    const qint64 bo = run.addEvent(timed("Bo", local(2027, 6, 2, 9), local(2027, 6, 2, 10)));
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_EQ(run.phoneEvents().size(), 2);
    run.deleteEvent(bo);
    run.addEvent(timed("Cy", local(2027, 6, 3, 9), local(2027, 6, 3, 10)));
    // The sync's scripts: the changed dates and ids, the modified occurrences, Cy's properties, then
    // the listing of every id.
    run.switches({{"refuseNth", 5}});
    // Collects the error lines written while this sync runs.
    LogCapture log(LOG_LEVEL_ERROR);
    const hmsync::SyncOutcome outcome = run.sync();
    EXPECT_TRUE(log.lines().join(u'\n').contains(
        QStringLiteral("Outlook's Calendar ids could not be read; deletions are not looked for in this sync")))
        << log.lines().join(u'\n').toStdString();
    // Refusing the id listing does not fail the sync: Cy still goes to the phone, making three,
    // and Bo stays, since without the full list of ids a missing event cannot be told from one not
    // listed.
    EXPECT_TRUE(outcome.isSuccess) << hmsync::describeOutcome(outcome).toStdString();
    EXPECT_EQ(run.phoneEvents().size(), 3);
    // With refusing off the listing succeeds, and Bo's deletion reaches the phone.
    run.switches({{"refuseNth", 0}});
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.phoneEvents().size(), 2);
    EXPECT_FALSE(run.phoneEvent("Bo"));
}

TEST(OutlookEventChanges, OutlookGoneMidListingEndsTheConduitInErrorWithNothingSent)
{
    OutlookCalendarRun run("UTC");
    run.addEvent(timed("Ann", local(2027, 6, 1, 9), local(2027, 6, 1, 10)));
    ASSERT_TRUE(run.sync().isSuccess);
    // The map's device ids and its events stamp after the good sync; the failed sync must leave
    // both as they were, so the next one starts from the same point and reads Bo again.
    const QStringList mapped = HMOutlookDatFileHelper().getAllDeviceEventIdsInDatFile();
    const QDateTime stamp = HMOutlookDatFileHelper().getLastModifiedDateEvents();
    run.addEvent(timed("Bo", local(2027, 6, 2, 9), local(2027, 6, 2, 10)));
    // Outlook dies halfway through the reply of the properties of Bo, the fourth script.
    run.switches({{"refuseNth", 0}});
    run.switches({{"killMidReplyNth", 4}});
    const hmsync::SyncOutcome outcome = run.sync();
    EXPECT_FALSE(outcome.isSuccess);
    // The sync ended in error rather than running into its sixty-second limit.
    EXPECT_TRUE(outcome.hasEnded);
    // Only Ann is on the phone: nothing of Bo was sent.
    EXPECT_EQ(run.phoneEvents().size(), 1);
    EXPECT_EQ(HMOutlookDatFileHelper().getAllDeviceEventIdsInDatFile(), mapped);
    EXPECT_EQ(HMOutlookDatFileHelper().getLastModifiedDateEvents(), stamp);
}

TEST(OutlookEventExport, EveryExportParsesInVobjectWithTheOccurrencesOutlookHolds)
{
    // Los Angeles moves to daylight time on 2027-03-14, so the series below cross from offset
    // -0800 to -0700.
    OutlookCalendarRun run("America/Los_Angeles");
    // A comma and a semicolon in the subject, and newlines, a non-ASCII letter and a backslash in
    // the note, all of which iCalendar text must escape.
    QJsonObject single = timed("Single, with; escapes", local(2027, 7, 15, 9), local(2027, 7, 15, 10));
    single.insert("note", QStringLiteral("Line one\nLine two, ä; \\ end"));
    single.insert("alarm", 75);
    single.insert("attendees", QJsonArray{QJsonObject{{"name", "Ann Lee"}, {"address", "ann@example.com"}}});
    QJsonObject allDay{{"subject", "All day"}, {"start", local(2027, 1, 20)}, {"end", local(2027, 1, 21)}, {"allDay", true},
                       {"zone", "America/Los_Angeles"}};
    QJsonObject weekly = timed("Weekly", local(2027, 3, 2, 8, 30), local(2027, 3, 2, 9));
    weekly.insert("rrule", "FREQ=WEEKLY;COUNT=10;BYDAY=TU;INTERVAL=1");
    // With 03-16 and 04-06 removed, the ten Tuesdays leave eight; 03-23 stays in the series' own
    // list, and the moved event is exported apart.
    weekly.insert("exdates", QJsonArray{local(2027, 3, 16, 8, 30), local(2027, 4, 6, 8, 30)});
    QJsonObject monthly = timed("Monthly", local(2027, 1, 29, 12), local(2027, 1, 29, 13));
    // Four last Fridays: 01-29, 02-26, 03-26 and 04-30.
    monthly.insert("rrule", "FREQ=MONTHLY;COUNT=4;BYDAY=-1FR;INTERVAL=1");
    // Longer than 75 octets with multibyte letters, so folding must count bytes, not characters.
    QJsonObject longSubject = timed("A subject long enough that its line is folded more than once by the export, "
                                    "which cuts lines at seventy-five octets: ünïcödé included",
                                    local(2027, 11, 3, 9), local(2027, 11, 3, 10));
    // Added in this order; index 2 is Weekly, the master of the moved occurrence.
    QList<qint64> ids{run.addEvent(single), run.addEvent(allDay), run.addEvent(weekly), run.addEvent(monthly),
                      run.addEvent(longSubject)};
    QJsonObject moved = timed("Moved", local(2027, 3, 24, 10), local(2027, 3, 24, 10, 30));
    moved.insert("master", ids.at(2));
    moved.insert("recurrenceId", local(2027, 3, 23, 8, 30));
    ids.append(run.addEvent(moved));
    QTemporaryDir folder;
    for (const qint64 id : ids) {
        // Asks Outlook for the event's properties; the export is read from the result's "iCal"
        // keyword.
        const QString script = QStringLiteral("tell application \"Microsoft Outlook\"\nset theEvents to the properties of "
                                              "calendar event id \"%1\" of application \"Microsoft Outlook\"\nreturn theEvents\nend tell")
                                   .arg(id);
        const QString text = platform::NSAppleScript(script).executeAndReturnError().descriptorForKeyword(
                                                                                      platform::fourCharCode("iCal")).stringValue();
        ASSERT_FALSE(text.isEmpty());
        // Split at CRLF, so each physical line, folded continuations included, must be at most 75
        // octets in UTF-8, the iCalendar limit.
        for (const QString &line : text.split(QStringLiteral("\r\n")))
            EXPECT_LE(line.toUtf8().size(), 75) << line.toStdString();
        // The id is zero-padded to three digits so the script's sorted glob visits the files in id
        // order for ids below 1000, the order of the expected lines.
        QFile file(folder.filePath(QStringLiteral("export-%1.ics").arg(id, 3, 10, QLatin1Char('0'))));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    // Each event's summary, its occurrences' local starts, its note and its recurrence id.
    const char *script =
        "import sys, glob, vobject\n"
        "for name in sorted(glob.glob(sys.argv[1] + '/export-*.ics')):\n"
        "    ev = vobject.readOne(open(name, encoding='utf-8').read()).vevent\n"
        "    starts = [d.strftime('%Y%m%dT%H%M%z') if hasattr(d, 'hour') else d.strftime('%Y%m%d') for d in ev.getrruleset(addRDate=True)] if ev.rruleset else [ev.dtstart.value.strftime('%Y%m%dT%H%M%z') if hasattr(ev.dtstart.value, 'hour') else ev.dtstart.value.strftime('%Y%m%d')]\n"
        "    rid = ev.recurrence_id.value.strftime('%Y%m%dT%H%M%z') if hasattr(ev, 'recurrence_id') else ''\n"
        "    print('%s|%s|%s|%s' % (ev.summary.value, ','.join(starts), ev.description.value.replace('\\n', '<LF>'), rid))\n";
    // Uses /usr/bin/python3 when present, else whatever python3 PATH finds.
    const auto python = [] {
        return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
    };
    QProcess process;
    process.start(python(), {QStringLiteral("-c"), QLatin1String(script), folder.path()});
    ASSERT_TRUE(process.waitForFinished(30000));
    // A nonzero exit, such as vobject missing or a file that does not parse, fails with the
    // script's stderr.
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // Offsets go from -0800 to -0700 after 03-14; the all-day event prints a bare date; the moved
    // event keeps the replaced slot, 03-23 08:30, as its recurrence id.
    EXPECT_EQ(lines, (QStringList{
                         "Single, with; escapes|20270715T0900-0700|Line one<LF><LF>Line two, ä; \\ end|",
                         "All day|20270120|<LF>|",
                         "Weekly|20270302T0830-0800,20270309T0830-0800,20270323T0830-0700,20270330T0830-0700,"
                         "20270413T0830-0700,20270420T0830-0700,20270427T0830-0700,20270504T0830-0700|<LF>|",
                         "Monthly|20270129T1200-0800,20270226T1200-0800,20270326T1200-0700,20270430T1200-0700|<LF>|",
                         QStringLiteral("A subject long enough that its line is folded more than once by the export, which cuts "
                                        "lines at seventy-five octets: ünïcödé included|20271103T0900-0700|<LF>|"),
                         "Moved|20270324T1000-0700|<LF>|20270323T0830-0700",
                     }))
        << lines.join(u'\n').toStdString();
}

// ---- The phone's events written to Outlook ---------------------------------------------------------

namespace {

// Text that, set between double quotes in an AppleScript string without escaping, would end the
// string and run a shell command creating the file named by %1. The write tests put it in the
// subject, the note and an attendee, then check that the marker file does not exist and that the
// text arrives unchanged.
const QString kHostile = QStringLiteral("\" & (do shell script \"touch %1\") & \"");

// A phone event as the phone's rows carry it: GMT dates and times.
QMap<QString, QString> phoneTimed(const QString &subject, const QDateTime &start, const QDateTime &end)
{
    // For example, 09:00 in Berlin on 2027-07-15 gives GMTSTARTDATE 20270715 and GMTSTARTTIME
    // 07:00:00, and in Los Angeles 16:00:00; TYPE 0 marks a timed row.
    return {{"SUBJECT", subject},
            {"TYPE", "0"},
            {"GMTSTARTDATE", start.toUTC().toString(QStringLiteral("yyyyMMdd"))},
            {"GMTSTARTTIME", start.toUTC().toString(QStringLiteral("HH:mm:ss"))},
            {"GMTENDDATE", end.toUTC().toString(QStringLiteral("yyyyMMdd"))},
            {"GMTENDTIME", end.toUTC().toString(QStringLiteral("HH:mm:ss"))}};
}

// The same wall time as local(), but as a QDateTime, for phoneTimed and for comparing instants;
// minute defaults to 0, hour does not.
QDateTime localTime(int year, int month, int day, int hour, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::systemTimeZone());
}

// Its parameter is the zone name the run is set to.
class OutlookEventWriteSync : public ::testing::TestWithParam<const char *>
{
};

} // namespace

TEST_P(OutlookEventWriteSync, PhoneEventsReachOutlookAndComeBackUnchanged)
{
    // Two-way, so the phone's events are written to Outlook and Outlook's come back to the phone.
    OutlookCalendarRun run(GetParam(), QStringLiteral("two_way"));
    // The file the hostile text would create; it must not exist after any sync.
    const QString marker = run.root() + QStringLiteral("/F");
    const QString subject = QStringLiteral("Say \"hi\" \\ to ") + kHostile.arg(marker);
    // Lines that, written raw into an .ics, would end the event and add a daily rule; the note
    // must arrive character for character.
    const QString note = QStringLiteral("Line one\nEND:VEVENT\nRRULE:FREQ=DAILY\n") + kHostile.arg(marker);
    QMap<QString, QString> single = phoneTimed(subject, localTime(2027, 7, 15, 9), localTime(2027, 7, 15, 10, 30));
    single.insert("NOTE", note);
    single.insert("LOCATION", QStringLiteral("Room \"7\", west"));
    single.insert("ALARMTIME", "30");
    // The second attendee's name is the hostile text; EMAILS pair with names by position.
    single.insert("CONTACTS", QStringLiteral("Ann \"A\" Lee\t") + kHostile.arg(marker));
    single.insert("EMAILS", QStringLiteral("ann@example.com\tx@example.com"));
    // editRecord returns the uid the phone gives the new record, kept to follow it through later
    // syncs.
    const QString singleUid = run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {}, single);
    // An all-day row carries only dates, here the same start and end day.
    QMap<QString, QString> holiday{{"SUBJECT", "Holiday"}, {"TYPE", "1"}, {"GMTSTARTDATE", "20270120"}, {"GMTENDDATE", "20270120"}};
    const QString holidayUid = run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {}, holiday);
    // Tuesdays from 03-02 until 04-27 with 03-16 removed, given in the phone's fields.
    QMap<QString, QString> weekly = phoneTimed(QStringLiteral("Standup"), localTime(2027, 3, 2, 8, 30), localTime(2027, 3, 2, 9));
    weekly.insert("REPEAT", "2");
    weekly.insert("INTERVAL", "1");
    weekly.insert("DAYMASK", "4");
    weekly.insert("REPEATEXCEPTIONS", "20270316");
    weekly.insert("REPEATEND", "20270427");
    run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {}, weekly);

    // Info lines are captured only on request, printed after the sync and dropped before the next
    // one.
    std::optional<LogCapture> log;
    if (qEnvironmentVariableIsSet("HM_DUMP_PHONE"))
        log.emplace(LOG_LEVEL_INFO);
    hmsync::SyncOutcome outcome = run.sync();
    ASSERT_TRUE(outcome.isSuccess) << hmsync::describeOutcome(outcome).toStdString();
    if (qEnvironmentVariableIsSet("HM_DUMP_PHONE")) {
        dumpPhone(run);
        for (const QString &line : log->lines())
            std::fprintf(stderr, "log %s\n", qPrintable(line));
        log.reset();
    }
    // Exactly three: nothing was written twice.
    EXPECT_EQ(run.outlookEvents().size(), 3) << QJsonDocument(run.outlookEvents()).toJson().toStdString();
    const std::optional<QJsonObject> written = run.outlookEvent(subject);
    ASSERT_TRUE(written) << QJsonDocument(run.outlookEvents()).toJson().toStdString();
    EXPECT_EQ(written->value("note").toString(), note);
    EXPECT_EQ(written->value("location").toString(), QStringLiteral("Room \"7\", west"));
    EXPECT_EQ(written->value("alarm").toInteger(), 30);
    // Compared as instants: the GMT fields written from these local times come back as the same
    // times.
    EXPECT_EQ(QDateTime::fromString(written->value("start").toString(), Qt::ISODate), localTime(2027, 7, 15, 9));
    EXPECT_EQ(QDateTime::fromString(written->value("end").toString(), Qt::ISODate), localTime(2027, 7, 15, 10, 30));
    const QJsonArray attendees = written->value("attendees").toArray();
    ASSERT_EQ(attendees.size(), 2);
    EXPECT_EQ(attendees.at(0).toObject().value("name").toString(), QStringLiteral("Ann \"A\" Lee"));
    EXPECT_EQ(attendees.at(1).toObject().value("name").toString(), kHostile.arg(marker));
    const std::optional<QJsonObject> day = run.outlookEvent(QStringLiteral("Holiday"));
    ASSERT_TRUE(day);
    EXPECT_TRUE(day->value("allDay").toBool());
    // The all-day event starts at local midnight on 01-20.
    EXPECT_EQ(QDateTime::fromString(day->value("start").toString(), Qt::ISODate), localTime(2027, 1, 20, 0));
    // The series with an exception came through the import: one event, its rule and the removed day.
    const std::optional<QJsonObject> series = run.outlookEvent(QStringLiteral("Standup"));
    ASSERT_TRUE(series);
    EXPECT_TRUE(series->value("rrule").toString().startsWith(QLatin1String("FREQ=WEEKLY"))) << series->value("rrule").toString().toStdString();
    ASSERT_EQ(series->value("exdates").toArray().size(), 1);
    // The removed day lands at the series' time, 08:30 on 03-16.
    EXPECT_EQ(QDateTime::fromString(series->value("exdates").toArray().at(0).toString(), Qt::ISODate), localTime(2027, 3, 16, 8, 30));
    EXPECT_FALSE(QFileInfo::exists(marker));

    // Nothing changed: both sides stay as they are, and the phone's events come back unchanged.
    const QJsonArray before = run.outlookEvents();
    ASSERT_TRUE(run.sync().isSuccess);
    // Two syncs in a row, then the counts and the single event's uid, start and location are
    // checked, so neither side grew or changed after the round trip.
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.outlookEvents().size(), 3);
    EXPECT_EQ(run.phoneEvents().size(), 3);
    if (qEnvironmentVariableIsSet("HM_DUMP_PHONE"))
        dumpPhone(run);
    const std::optional<phonepeer::PhoneRecord> back = run.phoneEvent(subject);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uid, singleUid);
    EXPECT_EQ(back->fields.value("GMTSTARTTIME"), single.value("GMTSTARTTIME"));
    EXPECT_EQ(back->fields.value("LOCATION"), single.value("LOCATION"));

    // An edit on the phone reaches the same Outlook event; a deletion deletes it.
    QMap<QString, QString> edited = single;
    edited.insert("SUBJECT", QStringLiteral("Renamed"));
    run.phone().editRecord(phonepeer::Conduit::Calendar, "update", singleUid, edited);
    run.phone().editRecord(phonepeer::Conduit::Calendar, "delete", holidayUid);
    ASSERT_TRUE(run.sync().isSuccess);
    const std::optional<QJsonObject> renamed = run.outlookEvent(QStringLiteral("Renamed"));
    ASSERT_TRUE(renamed);
    // Same Outlook id: the update edited the paired event in place.
    EXPECT_EQ(renamed->value("id"), written->value("id"));
    EXPECT_FALSE(run.outlookEvent(QStringLiteral("Holiday")));
    EXPECT_EQ(run.outlookEvents().size(), 2);
    EXPECT_EQ(run.phoneEvents().size(), 2);
    EXPECT_FALSE(QFileInfo::exists(marker));
}

// The same three zones as the read suite.
INSTANTIATE_TEST_SUITE_P(Zones, OutlookEventWriteSync, ::testing::Values("UTC", "Europe/Berlin", "America/Los_Angeles"),
                         zoneTestName);

TEST(OutlookEventWrites, APhoneEventEqualToAnUnpairedOutlookEventIsMerged)
{
    OutlookCalendarRun run("Europe/Berlin", QStringLiteral("two_way"));
    // Same times as the phone's "LUNCH" below, a subject differing only in case, so the two merge
    // into one pair and the merged event keeps Outlook's id with the phone's subject.
    const qint64 lunch = run.addEvent(timed("Lunch", local(2027, 5, 3, 12), local(2027, 5, 3, 13)));
    run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {},
                           phoneTimed(QStringLiteral("LUNCH"), localTime(2027, 5, 3, 12), localTime(2027, 5, 3, 13)));
    // Half a minute off is another event.
    run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {},
                           phoneTimed(QStringLiteral("Lunch"), localTime(2027, 5, 4, 12), localTime(2027, 5, 4, 13)));
    // One minute later than the phone's 05-04 event, so the two stay apart and each is copied to
    // the other side: three events on each side in all.
    run.addEvent(timed("Lunch", local(2027, 5, 4, 12, 1), local(2027, 5, 4, 13)));
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.outlookEvents().size(), 3);
    EXPECT_EQ(run.phoneEvents().size(), 3);
    const std::optional<QJsonObject> merged = run.outlookEvent(QStringLiteral("LUNCH"));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->value("id").toInteger(), lunch);
}

// Outlook refuses one new event: the run logs it and pairs nothing for it; the next run reads the
// phone whole, writes what Outlook lacks once, passes the paired events over, and the one after
// sends nothing.
TEST(OutlookEventWrites, ARefusedCreateIsLoggedAndWrittenOnceByTheNextSync)
{
    OutlookCalendarRun run("UTC", QStringLiteral("two_way"));
    // The peer turns down the write of any event with this subject.
    run.switches({{"refuseEventWrite", "Refused"}});
    const QString refused = run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {},
                                                   phoneTimed(QStringLiteral("Refused"), localTime(2027, 6, 1, 9), localTime(2027, 6, 1, 10)));
    run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {},
                           phoneTimed(QStringLiteral("Taken"), localTime(2027, 6, 2, 9), localTime(2027, 6, 2, 10)));
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_FALSE(run.outlookEvent(QStringLiteral("Refused")));
    EXPECT_TRUE(run.outlookEvent(QStringLiteral("Taken")));
    // No map entry for the refused uid, so the next sync still finds it unpaired.
    EXPECT_TRUE(HMOutlookDatFileHelper().getOutlookEventIdForDeviceEventId(refused).isEmpty());
    QFile log(HMOutlookDatFileHelper().getAppDataFolder() + QStringLiteral("/errorlog.plist"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // The error log names the refused uid as a key; the "D" entry is checked as stored.
    EXPECT_TRUE(text.contains("<key>" + refused.toUtf8() + "</key>")) << text.toStdString();
    EXPECT_TRUE(text.contains("<string>D</string>")) << text.toStdString();
    // The write-error flag is a global that outlives this sync, so it is reset here by hand.
    EXPECT_TRUE(GlobalVariables::getHasOutlookCalendarWriteError());
    GlobalVariables::setHasOutlookCalendarWriteError(false);

    run.switches({{"refuseEventWrite", ""}});
    // Kept to show the next sync does not write Taken again.
    const qint64 taken = run.outlookEvent(QStringLiteral("Taken"))->value("id").toInteger();
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_FALSE(HMOutlookDatFileHelper::hasErrorLog());
    ASSERT_TRUE(run.outlookEvent(QStringLiteral("Refused")));
    EXPECT_FALSE(HMOutlookDatFileHelper().getOutlookEventIdForDeviceEventId(refused).isEmpty());
    EXPECT_EQ(run.outlookEvent(QStringLiteral("Taken"))->value("id").toInteger(), taken);
    EXPECT_EQ(run.outlookEvents().size(), 2);
    EXPECT_EQ(run.phoneEvents().size(), 2);
    // The third sync must send nothing to the phone and add, update and delete nothing in Outlook.
    const qsizetype updates = run.updateRequests();
    const hmsync::SyncOutcome quiet = run.sync();
    ASSERT_TRUE(quiet.isSuccess);
    EXPECT_EQ(run.outlookEvents().size(), 2);
    EXPECT_EQ(run.phoneEvents().size(), 2);
    EXPECT_EQ(run.updateRequests(), updates) << "the run after sends nothing to the phone";
    for (const hmsync::ConduitOutcome &conduit : quiet.conduits)
        EXPECT_EQ(conduit.appleAdds + conduit.appleUpdates + conduit.appleDeletes, 0) << "nor to Outlook";
}

TEST(OutlookEventWrites, OutlookGoneDuringTheApplyEndsTheConduitAndTheNextSyncWritesEveryEventOnce)
{
    OutlookCalendarRun run("UTC", QStringLiteral("two_way"));
    // Six events, one a day from 2027-06-01 at 09:00.
    for (int index = 0; index < 6; ++index)
        run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {},
                               phoneTimed(QStringLiteral("Event %1").arg(index), localTime(2027, 6, 1 + index, 9),
                                          localTime(2027, 6, 1 + index, 10)));
    // The duplicate listing, then creates: Outlook dies in the reply of the fourth script.
    run.switches({{"killMidReplyNth", 4}});
    const hmsync::SyncOutcome outcome = run.sync();
    EXPECT_FALSE(outcome.isSuccess);
    EXPECT_TRUE(outcome.hasEnded);
    // The new peer keeps the store, with the events created before the kill; two syncs later each
    // subject must be in Outlook once, so those were not written again.
    run.restartOutlook();
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_TRUE(run.sync().isSuccess);
    // Counts Outlook events per subject: six keys, each with one.
    QHash<QString, int> subjects;
    for (const QJsonValue &event : run.outlookEvents())
        ++subjects[event.toObject().value("subject").toString()];
    EXPECT_EQ(subjects.size(), 6);
    for (auto it = subjects.constBegin(); it != subjects.constEnd(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    EXPECT_EQ(run.phoneEvents().size(), 6);
}

// Its parameter is the zone name; this suite runs in Berlin and Los Angeles only.
class OutlookEventFiles : public ::testing::TestWithParam<const char *>
{
};

// The phone's end day (REPEATEND, a day of the device's zone) is the series' last day: its occurrence
// is in the file whether the device lies east or west of UTC.
TEST_P(OutlookEventFiles, EveryEventFileParsesInVobjectAndIcalendarWithTheOccurrencesOutlookTook)
{
    OutlookCalendarRun run(GetParam(), QStringLiteral("two_way"));
    QTemporaryDir kept;
    int count = 0;
    // Each .ics file the calendar data writes for Outlook is copied as event-1, event-2 and so on,
    // in the order written.
    HMCalendarData::setOutlookIcsKeeper([&kept, &count](const QString &path) {
        QFile::copy(path, kept.filePath(QStringLiteral("event-%1.ics").arg(++count)));
    });
    // Weekly series across their zones' daylight-saving changes, each with two removed occurrences.
    const struct
    {
        const char *subject;
        const char *zone;
        const char *exceptions;
    } series[] = {{"Pacific", "America/Los_Angeles", "20270309\t20270316"}, {"Kolkata", "Asia/Kolkata", "20270302\t20270323"},
                  {"Berlin", "Europe/Berlin", "20270316\t20270323"}};
    for (const auto &one : series) {
        const QTimeZone zone(one.zone);
        // The GMT fields come from the series' zone, not the device's, and TimeZone names that
        // zone.
        QMap<QString, QString> fields = phoneTimed(QLatin1String(one.subject), QDateTime(QDate(2027, 2, 23), QTime(8, 30), zone),
                                                   QDateTime(QDate(2027, 2, 23), QTime(9, 0), zone));
        fields.insert("REPEAT", "2");
        fields.insert("INTERVAL", "1");
        fields.insert("DAYMASK", "4");
        // Tuesdays 02-23 through 04-06 are seven; the two removed days leave five.
        fields.insert("REPEATEND", "20270406");
        fields.insert("REPEATEXCEPTIONS", QLatin1String(one.exceptions));
        fields.insert("TimeZone", QLatin1String(one.zone));
        run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {}, fields);
    }
    ASSERT_TRUE(run.sync().isSuccess);
    HMCalendarData::setOutlookIcsKeeper({});
    // One file per series, each having removed occurrences.
    ASSERT_EQ(count, 3);
    // Each file's occurrences as local times of its zone, read by both libraries.
    const char *script =
        "import sys, glob, vobject, icalendar, dateutil.rrule\n"
        "for name in sorted(glob.glob(sys.argv[1] + '/event-*.ics')):\n"
        "    text = open(name, encoding='utf-8').read()\n"
        "    ev = vobject.readOne(text).vevent\n"
        "    a = [d.strftime('%Y%m%dT%H%M%z') for d in ev.getrruleset(addRDate=True)]\n"
        "    cal = icalendar.Calendar.from_ical(text)\n"
        "    e = [c for c in cal.walk('VEVENT')][0]\n"
        "    start = e.decoded('DTSTART')\n"
        "    rule = dateutil.rrule.rrulestr(e['RRULE'].to_ical().decode(), dtstart=start)\n"
        "    ex = e.get('EXDATE'); ex = ex if isinstance(ex, list) else [ex]\n"
        "    days = set(d.dt.strftime('%Y%m%d') for x in ex for d in x.dts)\n"
        "    zone = start.tzinfo\n"
        "    local = (lambda d: zone.localize(d.replace(tzinfo=None))) if hasattr(zone, 'localize') else (lambda d: d)\n"
        "    b = [local(d).strftime('%Y%m%dT%H%M%z') for d in rule if d.strftime('%Y%m%d') not in days]\n"
        "    print('%s|%s|%s' % (ev.summary.value, ','.join(a), 'same' if a == b else ','.join(b)))\n";
    QProcess process;
    process.start(QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3"),
                  {QStringLiteral("-c"), QLatin1String(script), kept.path()});
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // Sorted, so the expectation does not rest on the order the files were written.
    lines.sort();
    EXPECT_EQ(lines, (QStringList{
                         "Berlin|20270223T0830+0100,20270302T0830+0100,20270309T0830+0100,20270330T0830+0200,20270406T0830+0200|same",
                         "Kolkata|20270223T0830+0530,20270309T0830+0530,20270316T0830+0530,20270330T0830+0530,20270406T0830+0530|same",
                         "Pacific|20270223T0830-0800,20270302T0830-0800,20270323T0830-0700,20270330T0830-0700,20270406T0830-0700|same",
                     }))
        << lines.join(u'\n').toStdString();
    // Outlook took each series with its first start and the two removed days at the series' time.
    for (const auto &one : series) {
        const std::optional<QJsonObject> event = run.outlookEvent(QLatin1String(one.subject));
        ASSERT_TRUE(event) << one.subject;
        const QTimeZone zone(one.zone);
        EXPECT_EQ(QDateTime::fromString(event->value("start").toString(), Qt::ISODate), QDateTime(QDate(2027, 2, 23), QTime(8, 30), zone));
        QStringList removed;
        for (const QJsonValue &day : event->value("exdates").toArray())
            removed.append(QDateTime::fromString(day.toString(), Qt::ISODate).toTimeZone(zone).toString(QStringLiteral("yyyyMMdd HH:mm")));
        // For example, "20270309\t20270316" is expected as "20270309 08:30\t20270316 08:30".
        EXPECT_EQ(removed.join(u'\t'), QString::fromLatin1(one.exceptions).replace(u'\t', QStringLiteral(" 08:30\t")) + QStringLiteral(" 08:30"));
    }
    EXPECT_EQ(run.outlookEvents().size(), 3);
}

namespace {

// Reads a basic stamp such as "20270410T213000" and marks it UTC; the callers cut the fifteen
// characters after "UNTIL=", leaving out any trailing Z. Text that does not match gives an invalid
// QDateTime.
QDateTime utcStamp(const QString &text)
{
    QDateTime moment = QDateTime::fromString(text, QStringLiteral("yyyyMMdd'T'HHmmss"));
    moment.setTimeZone(QTimeZone::utc());
    return moment;
}

} // namespace

// Series without exceptions go by the create script: the end Outlook takes counts the
// occurrence of the last day and none of the day after, for a daily series late in the day, an early
// one, and an all-day one.
TEST_P(OutlookEventFiles, ScriptedSeriesKeepTheirLastDayAndNoMore)
{
    OutlookCalendarRun run(GetParam(), QStringLiteral("two_way"));
    const struct
    {
        const char *subject;
        int hour;
        int minute;
    } timedSeries[] = {{"Late", 23, 30}, {"Early", 0, 30}};
    QHash<QString, QString> uids;
    for (const auto &one : timedSeries) {
        QMap<QString, QString> fields = phoneTimed(QLatin1String(one.subject), localTime(2027, 4, 1, one.hour, one.minute),
                                                   localTime(2027, 4, 1, one.hour, one.minute + 20));
        fields.insert("REPEAT", "1");
        fields.insert("INTERVAL", "1");
        // Daily through 04-10: ten occurrences.
        fields.insert("REPEATEND", "20270410");
        uids.insert(QLatin1String(one.subject), run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {}, fields));
    }
    // A daily all-day series from 04-01 to 04-10.
    QMap<QString, QString> allDay{{"SUBJECT", "Trip"},         {"TYPE", "1"},       {"GMTSTARTDATE", "20270401"},
                                  {"GMTENDDATE", "20270401"},  {"REPEAT", "1"},     {"INTERVAL", "1"},
                                  {"REPEATEND", "20270410"}};
    uids.insert(QStringLiteral("Trip"), run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {}, allDay));
    ASSERT_TRUE(run.sync().isSuccess);

    // The last occurrence starts at or before UNTIL, the one a day later after it.
    const auto expectEnd = [&run](const char *subject, const QDateTime &last) {
        const std::optional<QJsonObject> event = run.outlookEvent(QLatin1String(subject));
        ASSERT_TRUE(event) << subject;
        // No removed days: these series went by the create script.
        EXPECT_TRUE(event->value("exdates").toArray().isEmpty()) << subject;
        const QString rule = event->value("rrule").toString();
        const qsizetype at = rule.indexOf(QLatin1String("UNTIL="));
        ASSERT_GE(at, 0) << subject << " " << rule.toStdString();
        // Six skips "UNTIL=", fifteen is the stamp without its Z.
        const QDateTime until = utcStamp(rule.mid(at + 6, 15));
        ASSERT_TRUE(until.isValid()) << rule.toStdString();
        EXPECT_GE(until, last) << subject << " " << rule.toStdString();
        EXPECT_LT(until, last.addDays(1)) << subject << " " << rule.toStdString();
    };
    expectEnd("Late", localTime(2027, 4, 10, 23, 30));
    expectEnd("Early", localTime(2027, 4, 10, 0, 30));
    expectEnd("Trip", localTime(2027, 4, 10, 0));

    // The next sync changes nothing on either side: the phone keeps the end day it gave.
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.outlookEvents().size(), 3);
    EXPECT_EQ(run.phoneEvents().size(), 3);
    // The same uids: the phone's records were updated in place, not made again.
    for (const auto &[subject, uid] : uids.asKeyValueRange()) {
        const std::optional<phonepeer::PhoneRecord> back = run.phoneEvent(subject);
        ASSERT_TRUE(back) << subject.toStdString();
        EXPECT_EQ(back->uid, uid);
        EXPECT_EQ(back->fields.value("REPEATEND"), "20270410") << subject.toStdString();
    }
}

namespace {

qint64 recurrenceScriptsOf(OutlookCalendarRun &run)
{
    // The peer's count of recurrence scripts; tests compare differences because the first sync
    // already ran some.
    return run.outlook().control({{"op", "dump"}}).value("recurrenceScripts").toInteger();
}

// The day of a rule's UNTIL in the device's zone; null without one.
QDate untilDayOf(const QString &rule)
{
    const qsizetype at = rule.indexOf(QLatin1String("UNTIL="));
    // In Los Angeles, UNTIL=20270411T063000Z is 23:30 on 04-10 local, giving 2027-04-10.
    return at < 0 ? QDate() : utcStamp(rule.mid(at + 6, 15)).toTimeZone(QTimeZone::systemTimeZone()).date();
}

} // namespace

// A series edited on the phone reaches Outlook's rule: a later end day, another interval, made single.
// A series whose rule did not change gets no recurrence script, and the next sync sends nothing.
TEST_P(OutlookEventFiles, APhoneSeriesEditedOnThePhoneChangesOutlooksRuleOnlyWhenItsRuleChanged)
{
    OutlookCalendarRun run(GetParam(), QStringLiteral("two_way"));
    // Four daily series at 23:30 through 04-10, alike except for their subjects.
    for (const char *subject : {"Longer", "Single", "Every two", "Renamed"}) {
        QMap<QString, QString> fields = phoneTimed(QLatin1String(subject), localTime(2027, 4, 1, 23, 30), localTime(2027, 4, 1, 23, 50));
        fields.insert("REPEAT", "1");
        fields.insert("INTERVAL", "1");
        fields.insert("REPEATEND", "20270410");
        run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {}, fields);
    }
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_EQ(run.outlookEvents().size(), 4);
    const QString renamedRule = run.outlookEvent("Renamed")->value("rrule").toString();
    EXPECT_EQ(untilDayOf(renamedRule), QDate(2027, 4, 10)) << renamedRule.toStdString();
    // Baseline after the first sync, which already ran recurrence scripts.
    const qint64 recurrenceScripts = recurrenceScriptsOf(run);

    // Copies the phone record's fields, lets change alter the copy and sends it as an update under
    // the same uid.
    const auto edit = [&run](const char *subject, const std::function<void(QMap<QString, QString> &)> &change) {
        const std::optional<phonepeer::PhoneRecord> record = run.phoneEvent(QLatin1String(subject));
        ASSERT_TRUE(record) << subject;
        QMap<QString, QString> fields = record->fields;
        change(fields);
        run.phone().editRecord(phonepeer::Conduit::Calendar, "update", record->uid, fields);
    };
    edit("Longer", [](QMap<QString, QString> &fields) { fields.insert("REPEATEND", "20270420"); });
    edit("Every two", [](QMap<QString, QString> &fields) { fields.insert("INTERVAL", "2"); });
    // Made single: REPEAT 0 with no interval and no end.
    edit("Single", [](QMap<QString, QString> &fields) {
        fields.insert("REPEAT", "0");
        fields.remove("INTERVAL");
        fields.remove("REPEATEND");
    });
    edit("Renamed", [](QMap<QString, QString> &fields) { fields.insert("SUBJECT", "Renamed again"); });
    ASSERT_TRUE(run.sync().isSuccess);

    const QString longer = run.outlookEvent("Longer")->value("rrule").toString();
    EXPECT_EQ(untilDayOf(longer), QDate(2027, 4, 20)) << longer.toStdString();
    const QString everyTwo = run.outlookEvent("Every two")->value("rrule").toString();
    EXPECT_TRUE(everyTwo.contains(QLatin1String("INTERVAL=2"))) << everyTwo.toStdString();
    EXPECT_EQ(untilDayOf(everyTwo), QDate(2027, 4, 10)) << everyTwo.toStdString();
    // An empty rule: the event no longer recurs.
    EXPECT_TRUE(run.outlookEvent("Single")->value("rrule").toString().isEmpty());
    ASSERT_TRUE(run.outlookEvent("Renamed again"));
    // The rename left the rule as it was.
    EXPECT_EQ(run.outlookEvent("Renamed again")->value("rrule").toString(), renamedRule);
    // Three rules changed: three recurrence scripts, none for the renamed series.
    EXPECT_EQ(recurrenceScriptsOf(run) - recurrenceScripts, 3);

    // Outlook's rules come back to the phone as the phone gave them; nothing more is written.
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_TRUE(run.sync().isSuccess);
    // Still three: the two later syncs wrote no rule.
    EXPECT_EQ(recurrenceScriptsOf(run) - recurrenceScripts, 3);
    EXPECT_EQ(run.phoneEvent("Longer")->fields.value("REPEATEND"), "20270420");
    EXPECT_EQ(run.phoneEvent("Every two")->fields.value("INTERVAL"), "2");
    EXPECT_EQ(run.phoneEvent("Every two")->fields.value("REPEATEND"), "20270410");
    // A missing REPEAT reads as "0", so an absent field and "0" both pass.
    EXPECT_EQ(run.phoneEvent("Single")->fields.value("REPEAT", "0"), "0");
    EXPECT_EQ(run.outlookEvents().size(), 4);
    EXPECT_EQ(run.phoneEvents().size(), 4);
}

// East and west of UTC.
INSTANTIATE_TEST_SUITE_P(Zones, OutlookEventFiles, ::testing::Values("Europe/Berlin", "America/Los_Angeles"),
                         zoneTestName);

TEST(OutlookEventWrites, GoogleOccurrencesBecomeEventsOfTheirOwnAndLeaveTheirSeries)
{
    // HMCalendarData is driven directly, with no sync.
    OutlookCalendarRun run("Europe/Berlin");
    QJsonObject daily = timed("Daily", local(2027, 5, 1, 10), local(2027, 5, 1, 11));
    daily.insert("rrule", "FREQ=DAILY;COUNT=10;INTERVAL=1");
    const qint64 seriesId = run.addEvent(daily);
    HMOutlookDatFileHelper map;
    // The map links the series' Outlook id to the Google uid before the handlers look the series
    // up.
    ASSERT_TRUE(map.writeOutlookEventIdForDeviceEventId(QString::number(seriesId), QStringLiteral("g1@google.com")));
    HMCalendarData data;
    // A moved occurrence: an event of its own, and the series without its day.
    const QVariantMap moved{{"UID", "g1_20270503T080000Z"}, {"parentEventId", "g1"}, {"originalStart", "2027-05-03T10:00:00+02:00"},
                            {"SUBJECT", "Daily, moved"}, {"NSNUMBERALARMTIME", 15}, {"EVENTTZ", "Europe/Berlin"}, {"TYPENUMBER", false},
                            {"NSDATESTARTDATE", QDateTime::fromString(local(2027, 5, 3, 15), Qt::ISODate)},
                            {"NSDATEENDDATE", QDateTime::fromString(local(2027, 5, 3, 16), Qt::ISODate)}};
    // The id returned is the new Outlook event's numeric id as text.
    const QString movedId = data.handleGoogleUpdateException(moved);
    ASSERT_FALSE(movedId.isEmpty());
    const std::optional<QJsonObject> own = run.outlookEvent(QStringLiteral("Daily, moved"));
    ASSERT_TRUE(own);
    EXPECT_EQ(QString::number(own->value("id").toInteger()), movedId);
    // No master: Outlook holds it as an event of its own, not an occurrence.
    EXPECT_FALSE(own->contains("master"));
    EXPECT_EQ(own->value("alarm").toInteger(), 15);
    EXPECT_EQ(QDateTime::fromString(own->value("start").toString(), Qt::ISODate), QDateTime::fromString(local(2027, 5, 3, 15), Qt::ISODate));
    // A deleted occurrence leaves only the EXDATE: the event imported for it is deleted again.
    const QVariantMap deleted{{"UID", "g1_20270506T080000Z"}, {"parentEventId", "g1"}, {"originalStart", "2027-05-06T10:00:00+02:00"},
                              {"SUBJECT", "Daily"}, {"EVENTTZ", "Europe/Berlin"}, {"TYPENUMBER", false},
                              {"NSDATESTARTDATE", QDateTime::fromString(local(2027, 5, 6, 10), Qt::ISODate)},
                              {"NSDATEENDDATE", QDateTime::fromString(local(2027, 5, 6, 11), Qt::ISODate)}};
    data.handleGoogleDeletedExceptionRecords({deleted});
    const std::optional<QJsonObject> series = run.outlookEvent(QStringLiteral("Daily"));
    ASSERT_TRUE(series);
    EXPECT_EQ(series->value("id").toInteger(), seriesId);
    QStringList removed;
    for (const QJsonValue &day : series->value("exdates").toArray())
        removed.append(QDateTime::fromString(day.toString(), Qt::ISODate).toLocalTime().toString(QStringLiteral("yyyyMMdd HH:mm")));
    // Both removed days at the series' time: 05-03 from the moved occurrence, 05-06 from the
    // deleted one.
    EXPECT_EQ(removed, (QStringList{"20270503 10:00", "20270506 10:00"}));
    // Two events: the series and the moved occurrence.
    EXPECT_EQ(run.outlookEvents().size(), 2);
    // The deleted occurrence's uid has no map entry.
    EXPECT_TRUE(map.getOutlookEventIdForDeviceEventId(QStringLiteral("g1_20270506T080000Z")).isEmpty());
}

// A late series (00:30 in Berlin, the evening before in UTC): Google's start text carries its own
// offset, and its day is not the series' day. A day the series lists already stays listed once.
TEST(OutlookEventWrites, ARemovedGoogleOccurrenceLeavesItsSeriesOnceOnItsOwnDay)
{
    OutlookCalendarRun run("Europe/Berlin");
    QJsonObject late = timed("Late", local(2027, 5, 1, 0, 30), local(2027, 5, 1, 1));
    late.insert("rrule", "FREQ=DAILY;COUNT=10;INTERVAL=1");
    // 05-04 00:30 Berlin written in UTC, "2027-05-03T22:30:00Z": a day the series already lists.
    late.insert("exdates", QJsonArray{QDateTime::fromString(local(2027, 5, 4, 0, 30), Qt::ISODate).toUTC().toString(Qt::ISODate)});
    run.addEvent(late);
    HMOutlookDatFileHelper map;
    ASSERT_TRUE(map.writeOutlookEventIdForDeviceEventId(QString::number(run.outlookEvent(QStringLiteral("Late"))->value("id").toInteger()),
                                                        QStringLiteral("g2@google.com")));
    HMCalendarData data;
    // Builds a half-hour cancelled occurrence of the g2 series starting at the given local time.
    const auto cancelled = [](const char *uid, const char *originalStart, const QString &start) {
        return QVariantMap{{"UID", uid}, {"parentEventId", "g2"}, {"originalStart", originalStart}, {"SUBJECT", "Late"},
                           {"EVENTTZ", "Europe/Berlin"}, {"TYPENUMBER", false},
                           {"NSDATESTARTDATE", QDateTime::fromString(start, Qt::ISODate)},
                           {"NSDATEENDDATE", QDateTime::fromString(start, Qt::ISODate).addSecs(1800)}};
    };
    // 05-03T22:30Z is 05-04 00:30 in Berlin, already listed; 05-07T22:30Z is 05-08 00:30, new. The
    // series must end with exactly these two days, 05-04 once.
    data.handleGoogleDeletedExceptionRecords({cancelled("g2_20270503T223000Z", "2027-05-03T22:30:00Z", local(2027, 5, 4, 0, 30)),
                                              cancelled("g2_20270507T223000Z", "2027-05-07T22:30:00Z", local(2027, 5, 8, 0, 30))});
    const std::optional<QJsonObject> series = run.outlookEvent(QStringLiteral("Late"));
    ASSERT_TRUE(series);
    QStringList removed;
    for (const QJsonValue &day : series->value("exdates").toArray())
        removed.append(QDateTime::fromString(day.toString(), Qt::ISODate).toLocalTime().toString(QStringLiteral("yyyyMMdd HH:mm")));
    removed.sort();
    EXPECT_EQ(removed, (QStringList{"20270504 00:30", "20270508 00:30"}));
    EXPECT_EQ(run.outlookEvents().size(), 1);
}

// An Outlook 2011 profile keeps a calendar map of its own and finds Outlook's event files where 2011
// keeps them (the deletion search's count): events travel both ways, a sync with nothing new sends
// nothing, and edits and deletions on either side reach the other.
TEST(OutlookEventWrites, AnOutlook2011ProfileSyncsBothWaysThroughItsOwnMap)
{
    // Version "14", with sync two-way.
    OutlookCalendarRun run("Europe/Berlin", QStringLiteral("two_way"), QStringLiteral("14"));
    QJsonObject dentist = timed("Dentist", local(2027, 7, 15, 9), local(2027, 7, 15, 10));
    dentist.insert("location", "Main St. 4");
    dentist.insert("alarm", 15);
    const qint64 dentistId = run.addEvent(dentist);
    QJsonObject weekly = timed("Yoga", local(2027, 5, 6, 19), local(2027, 5, 6, 20));
    weekly.insert("rrule", "FREQ=WEEKLY;COUNT=6;BYDAY=TH;INTERVAL=1");
    weekly.insert("exdates", QJsonArray{local(2027, 5, 20, 19)});
    const qint64 yoga = run.addEvent(weekly);
    const QString lunch = run.phone().editRecord(phonepeer::Conduit::Calendar, "add", {},
                                                 phoneTimed(QStringLiteral("Lunch"), localTime(2027, 5, 3, 12), localTime(2027, 5, 3, 13)));
    // The data folder is shared with the other tests of this process: no 2016 map before the run.
    const QString map2016 = QFileInfo(HMOutlookDatFileHelper().calendarFilePath()).dir().filePath(QStringLiteral("calendar-outlook.plist"));
    QFile::remove(map2016);
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_EQ(run.phoneEvents().size(), 3);
    ASSERT_EQ(run.outlookEvents().size(), 3);
    const std::optional<phonepeer::PhoneRecord> sent = run.phoneEvent("Dentist");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->fields.value("STARTDATE"), "20270715");
    EXPECT_EQ(sent->fields.value("STARTTIME"), "09:00:00");
    EXPECT_EQ(sent->fields.value("LOCATION"), "Main St. 4");
    EXPECT_EQ(sent->fields.value("ALARMTIME"), "15");
    ASSERT_TRUE(run.phoneEvent("Yoga"));
    EXPECT_EQ(run.phoneEvent("Yoga")->fields.value("REPEAT"), "2");
    EXPECT_EQ(run.phoneEvent("Yoga")->fields.value("REPEATEXCEPTIONS"), "20270520");
    ASSERT_TRUE(run.outlookEvent(QStringLiteral("Lunch")));
    EXPECT_EQ(QDateTime::fromString(run.outlookEvent(QStringLiteral("Lunch"))->value("start").toString(), Qt::ISODate),
              localTime(2027, 5, 3, 12));

    // The 2011 map names each phone event once; no 2016 map was made.
    HMOutlookDatFileHelper map;
    // The 2011 run's own map file.
    EXPECT_EQ(QFileInfo(map.calendarFilePath()).fileName(), QStringLiteral("calendar-outlook14.plist"));
    EXPECT_FALSE(QFile::exists(map2016));
    QStringList mapped = map.getAllDeviceEventIdsInDatFile();
    QStringList onPhone;
    for (const phonepeer::PhoneRecord &record : run.phoneEvents())
        onPhone.append(record.uid);
    mapped.sort();
    onPhone.sort();
    // Sorted on both sides: every phone uid is in the map once, and the map names no other.
    EXPECT_EQ(mapped, onPhone);
    // Outlook's event files lie where the deletion search counts them.
    EXPECT_EQ(HMOutlookSQLiteHelper().getCountOfOutlookCalendarEventsCreatedPriorTo(QDateTime::currentDateTimeUtc().addSecs(60)), 3);

    // The phone's event comes back once; after that a sync sends nothing either way.
    ASSERT_TRUE(run.sync().isSuccess);
    // Snapshot of Outlook's events to compare whole after a sync with nothing changed.
    const QJsonArray outlookBefore = run.outlookEvents();
    const qsizetype updates = run.updateRequests();
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.updateRequests(), updates) << "a sync with nothing changed sent records";
    EXPECT_EQ(run.outlookEvents(), outlookBefore);
    EXPECT_EQ(run.phoneEvents().size(), 3);

    // One edit on each side in the same sync.
    run.editEvent(yoga, {{"subject", "Yoga class"}});
    QMap<QString, QString> renamed = phoneTimed(QStringLiteral("Lunch with Bo"), localTime(2027, 5, 3, 12), localTime(2027, 5, 3, 13));
    run.phone().editRecord(phonepeer::Conduit::Calendar, "update", lunch, renamed);
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_TRUE(run.phoneEvent("Yoga class"));
    EXPECT_FALSE(run.phoneEvent("Yoga"));
    EXPECT_TRUE(run.outlookEvent(QStringLiteral("Lunch with Bo")));
    EXPECT_FALSE(run.outlookEvent(QStringLiteral("Lunch")));
    EXPECT_EQ(run.phoneEvents().size(), 3);
    EXPECT_EQ(run.outlookEvents().size(), 3);

    // One deletion on each side in the same sync.
    run.deleteEvent(dentistId);
    run.phone().editRecord(phonepeer::Conduit::Calendar, "delete", lunch);
    ASSERT_TRUE(run.sync().isSuccess);
    ASSERT_EQ(run.phoneEvents().size(), 1);
    EXPECT_TRUE(run.phoneEvent("Yoga class"));
    ASSERT_EQ(run.outlookEvents().size(), 1);
    // What is left is the Yoga series, by its id.
    EXPECT_EQ(run.outlookEvents().first().toObject().value("id").toInteger(), yoga);
    // The map holds only the renamed series' uid.
    EXPECT_EQ(HMOutlookDatFileHelper().getAllDeviceEventIdsInDatFile(), QStringList{run.phoneEvent("Yoga class")->uid});
}
