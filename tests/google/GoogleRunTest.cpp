// The Google run in process: the account services against the Google peer, the start's reading of the
// profile, the end's alert, and how the list callbacks apply Google's records to Outlook and move the
// list date.
#include "GooglePeerFixture.h"
#include "RawHttpServer.h"

#include "foundation/GlobalVariables.h"
#include "google/GoogleHosts.h"
#include "google/HMGoogleSync.h"
#include "google/HMGoogleSyncDriver.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/VirtualClock.h"
#include "foundation/HMSyncProgressReporting.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKRequest.h"
#include "sync/HMData.h"
#include "sync/HMProfile.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>


namespace {

// The sign-in sheet's side: what the account services hand it.
class RecordingSheet final : public GoogleSyncControllerDelegate
{
public:
    // The calendar callback replaces the stored list on each call, while user names and images
    // append, so a test can count how many of each arrived and in what order.
    void googleSyncControllerReturnedWithCalendarList(const QVariantList &list) override { calendars = list; }
    void googleSyncControllerReturnedWithUserName(const QString &name) override { userNames << name; }
    void googleSyncControllerReturnedWithUserImage(const QByteArray &image) override { images << image; }

    QVariantList calendars;
    QStringList userNames;
    QList<QByteArray> images;
};

// An Outlook data source that keeps what it is given; records whose "SUBJECT" is "refuse" are refused.
class FakeOutlookData final : public HMData, public HMGoogleCalendarExceptions
{
public:
    // The lifecycle, id-table and save hooks do nothing; the tests only look at what the list
    // callbacks pass to outlookCommandAction and the deletion hooks below.
    void prepareForUseOnThread() override {}
    void stopUsingOnThread() override {}
    void clearIdTable() override {}
    QSet<QString> setOfHmUids() override { return {}; }
    void saveChanges() override {}
    // Returns nullopt, not a list; none of the tests here check what the run does with Outlook's
    // own changes.
    std::optional<QList<HMSyncRecord>> syncRecordObjectsModifiedAfter(const QDateTime &, bool, const QSet<QString> &) override
    {
        return std::nullopt;
    }
    // The plain command path answers -1 to every call; only outlookCommandAction records anything.
    qint64 commandAction(qint32, quint64, quint64, const QVariantMap &, qint64) override { return -1; }
    // Records one line per write as "action method conflict difference UID". For example, action
    // 1, method 1, conflict 0, difference 0 and UID c1 give "1 1 0 0 c1", the form the tests
    // compare against.
    qint64 outlookCommandAction(qint32 action, quint64 method, quint64 conflict, const QVariantMap &record,
                                qint64 difference) override
    {
        calls << QStringLiteral("%1 %2 %3 %4 %5").arg(action).arg(method).arg(conflict).arg(difference).arg(
                     record.value("UID").toString());
        // -1 marks the write as refused. The list-date test relies on this: a page holding a
        // refused record must keep its old date.
        return record.value("SUBJECT") == QLatin1String("refuse") ? -1 : 2;
    }
    void updateUidToDeviceIds(const QVariantMap &) override {}
    void deleteUidRecords(const QStringList &) override {}
    // Appends the ids as given. The tests expect only the ids the run passes as deletions here,
    // not records flagged DELETED that are written some other way.
    void deleteOutlookUidRecords(const QStringList &ids) override { deleted << ids; }
    // Collects the UID of each deleted occurrence and reports success, so the run goes on with the
    // rest of the list.
    bool handleGoogleDeletedExceptionRecords(const QList<QVariantMap> &records) override
    {
        for (const QVariantMap &record : records)
            deletedOccurrences << record.value("UID").toString();
        return true;
    }
    // Every changed occurrence gets the Outlook id "900". The event test reads it back from the id
    // map to see that the run stored what this hook returned.
    QString handleGoogleUpdateException(const QVariantMap &record) override
    {
        changedOccurrences << record.value("UID").toString();
        return QStringLiteral("900");
    }

    QStringList calls;
    QStringList deleted;
    QStringList deletedOccurrences;
    QStringList changedOccurrences;
};

// A run of the profile, its data sources the fake, its end observed; its data folder a temporary one.
class GoogleRun : public testing::Test
{
protected:
    // Points XDG_DATA_HOME into the temporary folder before the profile and run exist. Each test's
    // stored list dates and id maps then start from nothing, and none carry over between tests.
    void SetUp() override
    {
        qputenv("XDG_DATA_HOME", m_home.filePath("data").toLocal8Bit());
        m_profile = std::make_shared<HMProfile>();
        // Contacts, calendars and tasks are all switched off in the profile. The tests below drive
        // the run's start, end and list callbacks directly instead.
        m_profile->setGoogleDirectUsername(QStringLiteral("me@example.com"));
        m_profile->setContactSyncEnabled(false);
        m_profile->setCalendarSyncEnabled(false);
        m_profile->setTaskSyncEnabled(false);
        m_run = HMGoogleSync::create();
        m_run->setProfile(m_profile);
        // The factory ignores the kind it is asked for and returns the one shared fake, so
        // contacts, events and tasks all land in the same recorder the test inspects.
        m_run->setDataSourceFactory([data = m_data](int) { return data; });
        // The presenter can be called from the run's queue, so alerts are appended under m_mutex.
        // alerts() copies them under the same lock.
        m_run->setErrorPresenter([this](const QString &text) {
            const std::lock_guard lock(m_mutex);
            m_alerts << text;
        });
    }
    // The global controller and the per-sync contact counts outlive a test; clearing them here
    // keeps one test's run from being seen by the next.
    void TearDown() override
    {
        GlobalVariables::setGoogleDirectSyncControllerController(nullptr);
        GlobalVariables::resetContactAddUpdateCountsThisSync();
        qunsetenv("XDG_DATA_HOME");
    }
    QStringList alerts()
    {
        const std::lock_guard lock(m_mutex);
        return m_alerts;
    }
    // Runs the work on the run's queue and waits for it.
    void onQueue(const std::function<void()> &work) { m_run->queue()->sync(work); }

    QTemporaryDir m_home;
    std::shared_ptr<HMProfile> m_profile;
    std::shared_ptr<HMGoogleSync> m_run;
    // Built once per fixture and captured by value in the factory lambda, so the run and the test
    // share ownership of the same fake.
    std::shared_ptr<FakeOutlookData> m_data = std::make_shared<FakeOutlookData>();
    std::mutex m_mutex;
    QStringList m_alerts;
};

// Copies the extra fields and then sets UID, so a UID given in more is overwritten by uid.
QVariantMap record(const QString &uid, const QVariantMap &more = {})
{
    QVariantMap fields = more;
    fields.insert(QStringLiteral("UID"), uid);
    return fields;
}

} // namespace

TEST(GoogleAccount, HandsTheSheetTheCalendarsTheAddressAndThePicture)
{
    PeerFixture fixture;
    RecordingSheet sheet;
    const std::shared_ptr<HMGoogleSync> run = HMGoogleSync::create();
    run->setProfile(std::make_shared<HMProfile>());
    run->setGoogleSyncControllerDelegate(&sheet);
    // setTokens stores the access and refresh tokens into the profile; the next line reads the
    // refresh token back from there.
    run->setAccessToken(QStringLiteral("ya29.a/b"));
    run->setRefreshToken(QStringLiteral("1//rt"));
    run->setTokens();
    EXPECT_EQ(run->profile()->googleRefreshToken(), "1//rt");
    // doStuff makes the requests checked below in this order: the calendar list, then user info
    // and its picture, twice over. The picture requests carry no Authorization value.
    run->doStuff();

    // The third calendar map has no name member, while the second and fourth names end in
    // "(Read-only)".
    ASSERT_EQ(sheet.calendars.size(), 4);
    const QVariantMap me = sheet.calendars.at(0).toMap();
    EXPECT_EQ(me, QVariantMap({{"name", "Me"}, {"id", "me@example.com"}, {"primary", true},
                               {"timeZone", "Europe/Berlin"}, {"color", "#000000"}}));
    EXPECT_EQ(sheet.calendars.at(1).toMap().value("name").toString(), "Team (Read-only)");
    EXPECT_FALSE(sheet.calendars.at(2).toMap().contains("name"));
    EXPECT_EQ(sheet.calendars.at(3).toMap().value("name").toString(), "Holidays (Read-only)");
    EXPECT_EQ(sheet.userNames, QStringList({"me@example.com", "me@example.com"}));
    ASSERT_EQ(sheet.images.size(), 2);
    // The PNG file signature shows the picture's bytes are handed on as fetched.
    EXPECT_TRUE(sheet.images.first().startsWith("\x89PNG"));

    const QList<googlepeer::ReceivedRequest> requests = fixture.peer->requests();
    QStringList seen;
    for (const googlepeer::ReceivedRequest &request : requests)
        seen << request.path + QLatin1Char(' ') + QString::fromLatin1(request.authorization);
    EXPECT_EQ(seen.join(" | ").toStdString(), QStringList({"/calendar/v3/users/me/calendarList Bearer ya29.a/b",
                                 "/oauth2/v1/userinfo Bearer ya29.a/b", "/picture.png ",
                                 "/oauth2/v1/userinfo Bearer ya29.a/b", "/picture.png "}).join(" | ").toStdString());

    // A picture somewhere else than http(s) is not fetched; a token that could break the header is
    // not sent; a failed request hands on nothing.
    fixture.peer->clearRequests();
    sheet.images.clear();
    run->getUserImage(QStringLiteral("file:///etc/passwd"));
    run->setAccessToken(QStringLiteral("ya29.a\r\nX-Evil: 1"));
    run->getCalendarList();
    EXPECT_TRUE(sheet.images.isEmpty());
    EXPECT_TRUE(sheet.calendars.isEmpty());
    // The last user name the sheet holds is an empty string, even though neither call reached the
    // peer.
    EXPECT_EQ(sheet.userNames.last(), QString());
    EXPECT_TRUE(fixture.peer->requests().isEmpty());
}

TEST(GoogleAccount, TokensAndTheRefreshFormByteForByte)
{
    // The refresh token is placed in the form as is, with "1//rt" keeping its slashes and no
    // percent-encoding, between the fixed client fields and grant_type.
    EXPECT_EQ(HMGoogleSync::refreshBody(QStringLiteral("1//rt")),
              "client_id=884120357716-hmsyncdesktop.apps.googleusercontent.com&client_secret=Qw7TzRkLm2VbXa9PfHsN4cJe"
              "&refresh_token=1//rt&grant_type=refresh_token");
    // The token goes out as issued, "/" and all; the reply is read as JSON however it is spaced.
    EXPECT_EQ(googlehosts::bearerHeaderValue(QStringLiteral("ya29.a/b")), "Bearer ya29.a/b");
    // The reply is parsed as JSON, so spacing and the escaped slash in "ya29.a\/b" make no
    // difference. A cut-off reply, a number token, the key appearing only inside another string,
    // or an empty reply all give nullopt.
    EXPECT_EQ(HMGoogleSync::accessTokenOfReply("{\n  \"access_token\": \"ya29.x\",\n \"expires_in\": 3599}"), "ya29.x");
    EXPECT_EQ(HMGoogleSync::accessTokenOfReply("{\"access_token\":\"ya29.x\"}"), "ya29.x");
    EXPECT_EQ(HMGoogleSync::accessTokenOfReply("{ \"access_token\" : \"ya29.a\\/b\" }"), "ya29.a/b");
    EXPECT_FALSE(HMGoogleSync::accessTokenOfReply("{\"access_token\": \"ya29.cut").has_value());
    EXPECT_FALSE(HMGoogleSync::accessTokenOfReply("{\"access_token\": 12}").has_value());
    EXPECT_FALSE(HMGoogleSync::accessTokenOfReply("{\"error\": \"access_token\\\": \\\"x\"}").has_value());
    EXPECT_FALSE(HMGoogleSync::accessTokenOfReply(QByteArray()).has_value());
    // Access tokens may not be empty, start with a space, or hold CR LF, tab or non-ASCII bytes,
    // any of which could break or alter the Authorization header.
    for (const char *bad : {"", " a", "a\r\nb", "a\tb", "\xc3\xa9"})
        EXPECT_FALSE(googlehosts::isAccessTokenText(QString::fromUtf8(bad))) << bad;
    // Slash, percent, quote, comma, semicolon and equals are all allowed in access tokens.
    EXPECT_TRUE(googlehosts::isAccessTokenText(QStringLiteral("ya29.a/b%c\"d,e;f=")));
    // Token text is stricter: it rejects a space or quote, and "=" anywhere but at the end. So
    // "1//0gA-b_c.d~e+f==" passes with its trailing padding, while "ab=c" and "=ab" fail.
    for (const char *bad : {"", "a b", "a\"b", "a\r\nb", "=ab", "ab=c"})
        EXPECT_FALSE(googlehosts::isTokenText(QString::fromLatin1(bad))) << bad;
    EXPECT_TRUE(googlehosts::isTokenText(QStringLiteral("1//0gA-b_c.d~e+f==")));

    const auto profile = std::make_shared<HMProfile>();
    const std::shared_ptr<HMGoogleSync> run = HMGoogleSync::create();
    run->setProfile(profile);
    profile->setGoogleAccessToken(QStringLiteral("ya29.a"));
    // hasTokens needs both tokens in the profile: with only the access token it is false, though
    // accessToken already reads that one back.
    EXPECT_FALSE(run->hasTokens());
    EXPECT_EQ(run->accessToken(), "ya29.a");
    profile->setGoogleRefreshToken(QStringLiteral("1//rt"));
    EXPECT_TRUE(run->hasTokens());
    EXPECT_EQ(run->refreshToken(), "1//rt");
}

TEST_F(GoogleRun, TheStartReadsTheDeletionRuleTheCalendarsAndThePurgeFlags)
{
    struct Row
    {
        const char *text;
        bool fromGoogle;
        bool fromOutlook;
    };
    // Each row pairs a deletion-rule text with the two directions it should allow. The first text
    // names both directions yet allows only Outlook's deletions; "two_way" allows both.
    const Row rows[] = {
        {"Records deleted from Outlook will be deleted from Google; from Google will be deleted too", false, true},
        {"Records deleted from Google will be deleted from Outlook", true, false},
        {"two_way", true, true}};
    m_profile->setGoogleCalendarIdentifiersToSync({"me@example.com", "team@x"});
    m_profile->setAllGoogleCalendars({QVariantMap{{"id", "me@example.com"}, {"name", "Me"}, {"primary", true}},
                                      QVariantMap{{"id", "team@x"}, {"name", "Team (Read-only)"}},
                                      QVariantMap{{"id", "other@x"}, {"name", "Other"}}});
    m_profile->setPurgeTasksOnNextSync(true);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        m_profile->setSyncDeletionsName(QString::fromLatin1(row.text));
        // initialize runs on the run's own queue and rereads the profile each time, so the same
        // run takes each row's rule in turn.
        onQueue([&] { m_run->initialize(); });
        EXPECT_EQ(m_run->allowDeletesFromGoogle(), row.fromGoogle);
        EXPECT_EQ(m_run->allowDeletesFromOutlook(), row.fromOutlook);
        EXPECT_EQ(m_run->syncDriver()->allowDeletesFromGoogle(), row.fromGoogle);
    }
    // Every selected calendar is read, but the driver's name map holds only team@x. The primary
    // calendar and the unselected other@x are left out.
    EXPECT_EQ(m_run->calendarIdsToRead(), QStringList({"me@example.com", "team@x"}));
    EXPECT_EQ(m_run->syncDriver()->calendarNamesAndIds(), (QMap<QString, QString>{{"team@x", "Team (Read-only)"}}));
    EXPECT_EQ(m_run->syncDriver()->userEmail(), "me@example.com");
    EXPECT_TRUE(m_run->syncDriver()->purgeTasks());
    // initialize sets the default calendar to "primary"; the getter's spelling is used as it
    // stands.
    EXPECT_EQ(GlobalVariables::getDefaultGoogleCalendatIdentifier(), "primary");
    // initialize registers this run as the global controller, which TearDown clears again.
    EXPECT_EQ(GlobalVariables::getGoogleDirectSyncController(), m_run);
}

TEST_F(GoogleRun, TheUnwritableAlertNeedsSixWritesAndMoreThanHalfFailed)
{
    struct Row
    {
        qint64 tried;
        qint64 failed;
        bool alerts;
    };
    GlobalVariables::setIsOutlookSync(true);
    // The alert needs at least six writes and more than half of them failed. With 5 of 5 there are
    // too few writes, and 3 of 6 is exactly half, so only 4 of 6 alerts.
    for (const Row &row : {Row{5, 5, false}, Row{6, 3, false}, Row{6, 4, true}}) {
        // Traces as 55, 63 and 64, i.e. tried times ten plus failed.
        SCOPED_TRACE(row.tried * 10 + row.failed);
        const std::shared_ptr<HMGoogleSync> run = HMGoogleSync::create();
        run->setProfile(m_profile);
        run->setErrorPresenter([this](const QString &text) {
            const std::lock_guard lock(m_mutex);
            m_alerts << text;
        });
        const qsizetype before = alerts().size();
        // The counts are set after initialize, inside the same queue block, so endSync sees
        // exactly this row's numbers.
        run->queue()->sync([&] {
            run->initialize();
            GlobalVariables::setContactAddUpdatesThisSync(row.tried);
            GlobalVariables::setContactAddUpdateFailuresThisSync(row.failed);
            run->endSync();
        });
        EXPECT_EQ(alerts().size() - before, row.alerts ? 1 : 0);
    }
    EXPECT_EQ(alerts().last(), "Some records were not synchronized.\n\nOutlook appears to be in an unwritable state. "
                               "Please quit and restart Outlook, then try the sync again.");
}

TEST_F(GoogleRun, AListDateMovesOnlyOnceEveryRecordItCoversIsInOutlook)
{
    const QDateTime first(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC);
    const QDateTime second(QDate(2026, 12, 2), QTime(8, 0), Qt::UTC);
    onQueue([&] {
        m_run->initialize();
        // The run goes no further than the callback: the next stage sees the cancel.
        m_run->cancelSynchronization();
        // c1 is written. c2 is flagged DELETED inside the list, yet it is neither written nor
        // deleted; only c9, from the separate deletion list, reaches deleteOutlookUidRecords.
        m_run->syncDriverContactListCommandReturnedWithDictionaries(
            {record("c1"), record("c2", {{"DELETED", true}})}, {"c9"}, false, first);
    });
    EXPECT_EQ(m_data->calls, QStringList({"1 1 0 0 c1"}));
    EXPECT_EQ(m_data->deleted, QStringList({"c9"}));
    EXPECT_EQ(HMOutlookDatFileHelper().getLastListCommandContacts(), first);
    EXPECT_EQ(m_run->lastErrorMessageString(), "Synchronization Canceled");

    // A refused record keeps the old date: the next run reads the page again.
    const std::shared_ptr<HMGoogleSync> again = HMGoogleSync::create();
    again->setProfile(m_profile);
    again->setDataSourceFactory([data = m_data](int) { return data; });
    again->queue()->sync([&] {
        again->initialize();
        again->cancelSynchronization();
        // t2 is accepted, but refused t1 keeps the task date from being set, so it stays invalid.
        // Refused c3 keeps the contact date at first rather than moving it to second.
        again->syncDriverTaskListCommandReturnedWithDictionaries({record("t1", {{"SUBJECT", "refuse"}}), record("t2")},
                                                                 {}, second);
        again->syncDriverContactListCommandReturnedWithDictionaries({record("c3", {{"SUBJECT", "refuse"}})}, {}, false,
                                                                    second);
    });
    EXPECT_FALSE(HMOutlookDatFileHelper().getLastListCommandTasks().isValid());
    EXPECT_EQ(HMOutlookDatFileHelper().getLastListCommandContacts(), first);
}

TEST_F(GoogleRun, EventListsSortDeletionsAndOccurrences)
{
    const QDateTime date(QDate(2026, 12, 3), QTime(9, 0), Qt::UTC);
    // series1 and own_occurrence already have Outlook ids in the map; occurrence@primary has none.
    ASSERT_TRUE(HMOutlookDatFileHelper().writeOutlookEventIdForDeviceEventId("501", "series1@primary"));
    ASSERT_TRUE(HMOutlookDatFileHelper().writeOutlookEventIdForDeviceEventId("502", "own_occurrence@primary"));
    // The last record has no UID; it is neither written nor deleted.
    const QList<QVariantMap> records{
        record("e1@primary"),
        record("gone@primary", {{"DELETED", true}}),
        record("gone_occurrence@primary", {{"DELETED", true}, {"isRecurringException", true}}),
        record("occurrence@primary", {{"isRecurringException", true}, {"parentEventId", "series1"}}),
        record("own_occurrence@primary", {{"isRecurringException", true}, {"parentEventId", "series1"}}),
        {{"DELETED", true}}};
    onQueue([&] {
        m_run->initialize();
        m_run->cancelSynchronization();
        m_run->syncDriverEventListCommandReturnedWithDictionaries(records, date);
    });
    // An occurrence with its own Outlook id is written like a plain event. The one without an id
    // goes to handleGoogleUpdateException, and its series, parentEventId plus "@primary", is kept
    // out of the driver's reads.
    EXPECT_EQ(m_data->calls, QStringList({"1 1 0 0 e1@primary", "1 1 0 0 own_occurrence@primary"}));
    EXPECT_EQ(m_data->deleted, QStringList({"gone@primary"}));
    EXPECT_EQ(m_data->deletedOccurrences, QStringList({"gone_occurrence@primary"}));
    EXPECT_EQ(m_data->changedOccurrences, QStringList({"occurrence@primary"}));
    EXPECT_EQ(m_run->syncDriver()->idsToExclude(), QSet<QString>({"series1@primary"}));
    EXPECT_EQ(HMOutlookDatFileHelper().getOutlookEventIdForDeviceEventId("occurrence@primary"), "900");
    // The calendar's map keeps its list date a second past Google's.
    EXPECT_EQ(HMOutlookDatFileHelper().getLastListCommandEvents(), date.addSecs(1));

    // Google's deletions are not applied when the rule keeps Outlook's records.
    m_data->deleted.clear();
    // With this rule Google's deletions are off, so the DELETED record below reaches no deletion
    // hook.
    m_profile->setSyncDeletionsName(QStringLiteral("Records deleted from Outlook will be deleted from Google"));
    const std::shared_ptr<HMGoogleSync> again = HMGoogleSync::create();
    again->setProfile(m_profile);
    again->setDataSourceFactory([data = m_data](int) { return data; });
    again->queue()->sync([&] {
        again->initialize();
        again->cancelSynchronization();
        again->syncDriverEventListCommandReturnedWithDictionaries({record("gone2@primary", {{"DELETED", true}})}, date);
    });
    EXPECT_TRUE(m_data->deleted.isEmpty());
}

TEST(GoogleDriverRequests, CarryTheAccessTokenExactlyAsIssued)
{
    RawHttpServer server({RawHttpServer::reply(200, "{}")});
    const auto driver = std::make_shared<HMGoogleSyncDriver>();
    // Slash, "%2F", "+" and "=" must reach the header exactly as issued, neither encoded nor
    // decoded.
    driver->setAccessToken(QStringLiteral("ya29.a/b/c%2F+d="));
    driver->makeClient(QStringLiteral("http://127.0.0.1:%1/").arg(server.port));
    // status stays 0 until a callback runs; the success callback stores the HTTP code and the
    // failure callback stores -1.
    std::atomic<int> status = 0;
    const auto request = driver->makeRequest(
        QStringLiteral("calendar/v3/users/me/calendarList"), 0, [&](int code, const QByteArray &) { status = code; },
        [&](const QString &) { status = -1; });
    request->send();
    // Pumps the main queue until a callback has set status, for up to twenty seconds.
    ASSERT_TRUE(platform::DispatchQueue::runMainQueueUntil([&] { return status.load() != 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(status.load(), 200);
    EXPECT_TRUE(server.heads().value(0).startsWith("GET /calendar/v3/users/me/calendarList HTTP/1.1\r\n")) << server.heads().value(0).toStdString();
    EXPECT_TRUE(server.heads().value(0).contains("\r\nAuthorization: Bearer ya29.a/b/c%2F+d=\r\n")) << server.heads().value(0).toStdString();
}

namespace {

// The progress sheet's side of a run: each completion text, in order.
class RecordingProgress final : public HMSyncProgressReporting
{
public:
    void setUserMessageDirectly(const QString &) override {}
    void setUserMessageDirectly(const QString &, double) override {}
    void setOverallMessageDirectly(const QString &, double) override {}
    // An empty error text is recorded as "Sync Complete", so a clean run reads the same as the
    // text shown for it.
    void syncCompleted(const QString &errorText) override
    {
        const std::lock_guard lock(m_mutex);
        m_completions << (errorText.isEmpty() ? QStringLiteral("Sync Complete") : errorText);
    }
    void displayDeletionWarningWithMessage(const QString &) override {}
    void displayReauthorizationButtons() override {}
    QStringList completions() const
    {
        const std::lock_guard lock(m_mutex);
        return m_completions;
    }

private:
    // Mutable so the const completions() can still take the lock.
    mutable std::mutex m_mutex;
    QStringList m_completions;
};

} // namespace

TEST_F(GoogleRun, TheSecondCompletionComesOneSecondLaterOnTheRunsOwnTimer)
{
    PeerFixture fixture;
    const auto sheet = std::make_shared<RecordingProgress>();
    GlobalVariables::setCurrentSyncProgressController(sheet);
    m_profile->setGoogleAccessToken(QStringLiteral("ya29.old"));
    m_profile->setGoogleRefreshToken(QStringLiteral("1//rt"));
    ASSERT_TRUE(m_run->hasTokens());
    // Installed before synchronize, so the run's one-second timer follows the virtual clock rather
    // than real time.
    platform::VirtualClock::install();
    m_run->synchronize();
    ASSERT_TRUE(platform::DispatchQueue::runMainQueueUntil([&] { return !sheet->completions().isEmpty(); },
                                                           std::chrono::seconds(20)));
    EXPECT_EQ(m_run->syncStage(), "endSync");
    // Pumps the main queue for 300 real milliseconds: the second completion must not come without
    // virtual time passing.
    platform::DispatchQueue::runMainQueueUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(sheet->completions(), QStringList({"Sync Complete"}));
    platform::VirtualClock::advance(0.99);
    // An empty block queued synchronously waits until the run's queue has handled the 0.99-second
    // advance before isFinished is checked.
    m_run->queue()->sync([] {});
    EXPECT_FALSE(m_run->isFinished());
    // This brings virtual time to 1.01 seconds, past the one second the timer needs, so the run
    // finishes and reports its second completion.
    platform::VirtualClock::advance(0.02);
    ASSERT_TRUE(platform::DispatchQueue::runMainQueueUntil([&] { return m_run->isFinished(); }, std::chrono::seconds(5)));
    EXPECT_EQ(sheet->completions(), QStringList({"Sync Complete", "Sync Complete"}));
    // Uninstalling the clock and clearing the progress controller keeps them out of later tests.
    platform::VirtualClock::uninstall();
    GlobalVariables::setCurrentSyncProgressController(nullptr);
}

namespace {

struct ContactGroupsRun
{
    explicit ContactGroupsRun(PeerFixture &fixture)
    {
        // Sends the driver's contact requests to the peer. The destructor unsets the variable, so
        // each ContactGroupsRun sets and clears it.
        qputenv("HM_GOOGLE_CONTACTS_HOST", fixture.peer->baseUrl().toLatin1());
        driver->setAccessToken(QStringLiteral("ya29.a/b"));
        driver->setUserEmail(QStringLiteral("me@example.com"));
        // run is declared before driver, so it is built first and destroyed after the driver that
        // holds a pointer to it.
        driver->setGoogleSyncDelegate(&run);
    }
    ~ContactGroupsRun() { qunsetenv("HM_GOOGLE_CONTACTS_HOST"); }
    // done is evaluated while holding run.mutex, so it reads the recorded pages and errors under
    // that lock.
    bool waitFor(const std::function<bool()> &done)
    {
        return platform::DispatchQueue::runMainQueueUntil(
            [&] {
                const std::lock_guard lock(run.mutex);
                return done();
            },
            std::chrono::seconds(20));
    }
    RecordingRun run;
    const std::shared_ptr<HMGoogleSyncDriver> driver = std::make_shared<HMGoogleSyncDriver>();
};

} // namespace

TEST(GoogleContactGroups, BeginListsTheGroupsByIdThenAsksForTheContacts)
{
    PeerFixture fixture;
    QString error;
    // The peer's current account is read back, given two groups, and seeded again, so its other
    // members stay as they were.
    QJsonObject account = fixture.peer->dump().value("accounts").toObject().value("me@example.com").toObject();
    account.insert("groups", QJsonArray{QJsonObject{{"id", "1a2b"}, {"title", "Family & Friends"}},
                                        QJsonObject{{"id", "77"}, {"title", "Work"}}});
    ASSERT_TRUE(fixture.peer->seed(QJsonObject{{"accounts", QJsonObject{{"me@example.com", account}}}}, error))
        << error.toStdString();
    ContactGroupsRun groups(fixture);
    groups.driver->begin();
    ASSERT_TRUE(groups.waitFor([&] { return !groups.run.pages.isEmpty(); }));
    const QString base = QStringLiteral("http://www.google.com/m8/feeds/groups/me@example.com/base/");
    // The map is keyed by each group's full feed URL. The system group "6" comes first, ahead of
    // the two seeded groups.
    const QMap<QString, QString> expected{{base + "6", "System Group: My Contacts"},
                                          {base + "1a2b", "Family & Friends"},
                                          {base + "77", "Work"}};
    EXPECT_EQ(groups.driver->groupNamesAndIds(), expected);
    const QList<googlepeer::ReceivedRequest> requests = fixture.peer->requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/m8/feeds/groups/me@example.com/full");
    // Then the first page of contacts: none, so the last page, with the date it read up to.
    EXPECT_EQ(requests[1].path, "/m8/feeds/contacts/me@example.com/full");
    EXPECT_EQ(groups.run.pages, QStringList{"0 0 0 1"});
    EXPECT_TRUE(groups.run.errors.isEmpty());

    // Contacts emptied on Google in this run: one empty last page, no date, no request.
    fixture.peer->clearRequests();
    ContactGroupsRun purged(fixture);
    purged.driver->setPurgeContacts(true);
    purged.driver->begin();
    ASSERT_TRUE(purged.waitFor([&] { return !purged.run.pages.isEmpty(); }));
    EXPECT_EQ(purged.run.pages, QStringList{"0 0 0 0"});
    EXPECT_TRUE(purged.run.errors.isEmpty());
    // begin uses up the purge flag: afterwards the driver reports false, so the next run lists
    // contacts again.
    EXPECT_FALSE(purged.driver->purgeContacts());
    EXPECT_EQ(fixture.peer->requestPaths(), QStringList{"/m8/feeds/groups/me@example.com/full"});
}

TEST(GoogleContactGroups, ARefusedOrFailedListingEndsTheRunWithItsTextAndAsksNothingMore)
{
    PeerFixture fixture;
    const std::pair<googlepeer::SwitchKind, QString> cases[] = {
        {googlepeer::SwitchKind::Expired401, "HTTP 401: Unauthorized.\nGoogle has not authorized access to this account."},
        {googlepeer::SwitchKind::Error500,
         "HTTP 500: Server error.\nSomething is wrong on the server. Try again in a few minutes."},
        {googlepeer::SwitchKind::CutBefore, "ERROR: "}};
    // Each case clears the peer's switches and requests and uses a fresh ContactGroupsRun, so one
    // failure cannot leak into the next case.
    for (const auto &[kind, text] : cases) {
        fixture.peer->clearSwitches();
        fixture.peer->clearRequests();
        googlepeer::Switch change;
        change.kind = kind;
        fixture.peer->addSwitch(change);
        ContactGroupsRun groups(fixture);
        groups.driver->begin();
        ASSERT_TRUE(groups.waitFor([&] { return !groups.run.errors.isEmpty(); })) << text.toStdString();
        // startsWith, not equality, because "ERROR: " is followed by text about the cut
        // connection.
        EXPECT_TRUE(groups.run.errors.first().startsWith(text)) << groups.run.errors.first().toStdString();
        EXPECT_EQ(groups.run.errors.size(), 1);
        EXPECT_TRUE(groups.run.pages.isEmpty());
        // The run stops after the failed groups listing and never asks for contacts.
        EXPECT_EQ(fixture.peer->requestPaths(), QStringList{"/m8/feeds/groups/me@example.com/full"});
    }

    // A cancel before the listing sends nothing and ends with "Synchronization Canceled".
    fixture.peer->clearSwitches();
    fixture.peer->clearRequests();
    ContactGroupsRun canceled(fixture);
    canceled.driver->setCancel();
    canceled.driver->begin();
    // Checked without waiting: a cancel before begin hands on its error at once.
    EXPECT_EQ(canceled.run.errors, QStringList{"Synchronization Canceled"});
    EXPECT_TRUE(fixture.peer->requestPaths().isEmpty());
}
