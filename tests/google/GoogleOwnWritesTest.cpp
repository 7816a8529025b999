// The whole Google road, contacts, events and tasks, against a Google that lists the client's own writes
// among the records changed since the last sync, as Google does: a record this client wrote, listed back
// unchanged, is no change. Syncs with nothing new write nothing on either side; a change on either side
// arrives once and stays; a series' moved and cancelled occurrences survive edits of the series.
#include "GoogleWholeRoad.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// The records of each kind as Outlook holds them: contacts, events, tasks.
QJsonObject outlookRecords(TaskSync &sync)
{
    const QJsonObject state = sync.outlook().dump();
    return {{"contacts", state["contacts"]}, {"events", state["events"]}, {"tasks", state["tasks"]}};
}

QJsonObject googleAccount(TaskSync &sync)
{
    return sync.google().dump()["accounts"].toObject()[kEmail].toObject();
}

// A sync that must change nothing: no write reaches Google and Outlook's records stay as they were.
void expectSyncWritesNothing(TaskSync &sync, const char *what)
{
    SCOPED_TRACE(what);
    const QJsonObject before = outlookRecords(sync);
    sync.google().control("/peer/clear-requests");
    ASSERT_TRUE(endedCleanly(sync.sync()));
    EXPECT_EQ(sync.google().writeRequests(), QStringList());
    const QJsonObject after = outlookRecords(sync);
    for (const char *kind : {"contacts", "events", "tasks"}) {
        EXPECT_EQ(after[kind], before[kind]) << kind << " changed in Outlook:\n"
                                             << QJsonDocument(after[kind].toArray()).toJson().constData();
    }
}

QJsonObject googleEvent(TaskSync &sync, const QString &summary)
{
    const QJsonObject events = googleAccount(sync)["events"].toObject()["primary"].toObject();
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it.value().toObject()["summary"].toString() == summary)
            return it.value().toObject();
    }
    ADD_FAILURE() << "no Google event " << summary.toStdString();
    return {};
}

void putGoogleEvent(TaskSync &sync, const QJsonObject &event)
{
    sync.google().control("/peer/event", {{"email", kEmail}, {"calendarId", "primary"}, {"event", event}});
}

// Of each kind, the Outlook record of serial 0 deleted and that of serial 1 renamed in Outlook, and the
// Google ones of those serials deleted and renamed on Google. Answers the names then expected, from those
// the first sync left.
QStringList changeRecordsOnEachSide(TaskSync &sync, QStringList expected)
{
    for (const QString &kind : {QStringLiteral("contact "), QStringLiteral("event "), QStringLiteral("task ")}) {
        // "contact Outlook0", "event Outlook event 0", "task Outlook task 0".
        const QString infix = kind == QLatin1String("contact ") ? QString() : u' ' + kind;
        for (const QString &side : {QStringLiteral("Outlook"), QStringLiteral("Google")}) {
            const auto change = side == QLatin1String("Outlook") ? changeOutlookRecord : changeGoogleRecord;
            const QString gone = kind + side + infix + u'0';
            const QString renamed = kind + side + infix + u'1';
            EXPECT_TRUE(change(sync, gone, RecordChange::Delete)) << gone.toStdString();
            EXPECT_TRUE(change(sync, renamed, RecordChange::Rename)) << renamed.toStdString();
            expected.removeAll(gone);
            expected.replace(expected.indexOf(renamed), editedName(renamed));
        }
    }
    return expected;
}

// The Google peer lists every own write, as Google does, unless the run asks for a Google that leaves
// them out (HM_GOOGLE_PEER_HIDES_OWN_WRITES): the same syncs must hold against both.
void listOwnWrites(TaskSync &sync)
{
    sync.google().control("/peer/own-writes",
                          {{"listed", !qEnvironmentVariableIsSet("HM_GOOGLE_PEER_HIDES_OWN_WRITES")}});
}

} // namespace

// After a first sync, two syncs with nothing new write nothing on either side, contacts, events and
// tasks alike, though Google lists every write of the first sync back as changed.
TEST(GoogleOwnWrites, SyncsWithNothingNewWriteNothingOnEitherSide)
{
    TaskSync sync;
    listOwnWrites(sync);
    const QStringList expected = syncedRecordsOnEachSide(sync);
    expectEveryNameOnceOnEachSide(sync, expected);
    expectSyncWritesNothing(sync, "second sync");
    expectSyncWritesNothing(sync, "third sync");
    expectEveryNameOnceOnEachSide(sync, expected);
}

// A deletion and an edit in Outlook and a deletion and an edit on Google, of each kind, each arrive once
// at the next sync and stay through three more: the echo of the first sync's own writes neither brings
// a deleted record back nor undoes an edit, and the last two syncs write nothing.
TEST(GoogleOwnWrites, ChangesOnEachSideArriveOnceAndStay)
{
    TaskSync sync;
    listOwnWrites(sync);
    const QStringList synced = syncedRecordsOnEachSide(sync);
    const QStringList expected = changeRecordsOnEachSide(sync, synced);
    ASSERT_TRUE(endedCleanly(sync.sync()));
    expectEveryNameOnceOnEachSide(sync, expected);
    ASSERT_TRUE(endedCleanly(sync.sync()));
    expectEveryNameOnceOnEachSide(sync, expected);
    expectSyncWritesNothing(sync, "fourth sync");
    expectSyncWritesNothing(sync, "fifth sync");
    expectEveryNameOnceOnEachSide(sync, expected);
}

namespace {

const QString kSeries = QStringLiteral("board0001");

QJsonObject timedGoogleEvent(const QString &id, const QString &summary, const QString &start, const QString &end)
{
    return {{"id", id},
            {"summary", summary},
            {"start", QJsonObject{{"dateTime", start}}},
            {"end", QJsonObject{{"dateTime", end}}}};
}

// The occurrence of the series scheduled on that day ("20270413") at 09:00 UTC, cancelled on Google.
void cancelOccurrenceOnGoogle(TaskSync &sync, const QString &day)
{
    const QString date = QDate::fromString(day, "yyyyMMdd").toString(Qt::ISODate);
    putGoogleEvent(sync, {{"id", kSeries + u'_' + day + "T090000Z"},
                          {"status", "cancelled"},
                          {"recurringEventId", kSeries},
                          {"originalStartTime", QJsonObject{{"dateTime", date + "T09:00:00Z"}}}});
}

// A weekly Google series of six Tuesdays from 6 April 2027 at 09:00 UTC, that of 13 April cancelled and
// that of 20 April moved to 14:00: the series with its rule, each occurrence an event of its own naming
// the series and its original start, as Google lists them.
void putSeriesWithMovedAndCancelledOccurrences(TaskSync &sync)
{
    QJsonObject series = timedGoogleEvent(kSeries, "Board", "2027-04-06T09:00:00Z", "2027-04-06T10:00:00Z");
    series.insert("recurrence", QJsonArray{"RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=6"});
    putGoogleEvent(sync, series);
    QJsonObject moved =
        timedGoogleEvent(kSeries + "_20270420T090000Z", "Board", "2027-04-20T14:00:00Z", "2027-04-20T15:00:00Z");
    moved.insert("recurringEventId", kSeries);
    moved.insert("originalStartTime", QJsonObject{{"dateTime", "2027-04-20T09:00:00Z"}});
    putGoogleEvent(sync, moved);
    cancelOccurrenceOnGoogle(sync, "20270413");
}

// The series' removed days in Outlook, in UTC ("yyyyMMdd"), sorted.
QStringList outlookRemovedDays(const QJsonObject &series)
{
    QStringList days;
    for (const QJsonValue &day : series["exdates"].toArray())
        days << QDateTime::fromString(day.toString(), Qt::ISODate).toUTC().toString("yyyyMMdd");
    days.sort();
    return days;
}

// Google holds the series under its subject, its moved occurrence at 14:00 and each cancelled day
// cancelled, and nothing else; Outlook holds the series without the moved and the cancelled days, and
// the moved occurrence as an event of its own.
void expectSeriesKept(TaskSync &sync, QStringList cancelledDays, const QString &subject)
{
    const QJsonObject events = googleAccount(sync)["events"].toObject()["primary"].toObject();
    QStringList alive;
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it.value().toObject()["status"].toString() != QLatin1String("cancelled"))
            alive << it.key();
    }
    alive.sort();
    EXPECT_EQ(alive.join(u' '), kSeries + u' ' + kSeries + "_20270420T090000Z");
    EXPECT_EQ(events[kSeries].toObject()["summary"].toString(), subject);
    const QJsonObject moved = events[kSeries + "_20270420T090000Z"].toObject();
    EXPECT_EQ(QDateTime::fromString(moved["start"].toObject()["dateTime"].toString(), Qt::ISODate).toUTC(),
              QDateTime(QDate(2027, 4, 20), QTime(14, 0), Qt::UTC));
    for (const QString &day : cancelledDays)
        EXPECT_EQ(events[kSeries + u'_' + day + "T090000Z"].toObject()["status"].toString(), "cancelled")
            << day.toStdString();

    QStringList outlook;
    for (const QJsonValue &value : outlookRecords(sync)["events"].toArray()) {
        const QJsonObject event = value.toObject();
        if (event.contains("master"))
            continue;
        const bool isSeries = !event["rrule"].toString().isEmpty();
        outlook
            << event["subject"].toString() + (isSeries ? " series" : " at ") +
                   (isSeries
                        ? QString()
                        : QDateTime::fromString(event["start"].toString(), Qt::ISODate).toUTC().toString(Qt::ISODate));
        if (isSeries) {
            cancelledDays << "20270420";
            cancelledDays.sort();
            EXPECT_EQ(outlookRemovedDays(event).join(u' '), cancelledDays.join(u' '));
        }
    }
    outlook.sort();
    EXPECT_EQ(outlook.join(u'|'), "Board at 2027-04-20T14:00:00Z|" + subject + " series");
    if (::testing::Test::HasFailure())
        std::printf("%s\n%s\n", QJsonDocument(events).toJson().constData(),
                    QJsonDocument(outlookRecords(sync)["events"].toArray()).toJson().constData());
}

// The fields over Outlook's series (its only event with a rule).
void editOutlookSeries(TaskSync &sync, const QJsonObject &fields)
{
    for (const QJsonValue &value : outlookRecords(sync)["events"].toArray()) {
        const QJsonObject event = value.toObject();
        if (!event["rrule"].toString().isEmpty() && !event.contains("master")) {
            sync.outlook().control({{"op", "edit"}, {"kind", "event"}, {"id", event["id"]}, {"fields", fields}});
            return;
        }
    }
    ADD_FAILURE() << "Outlook holds no series";
}

} // namespace

// A Google series with a moved and a cancelled occurrence keeps both through an Outlook edit of the
// series' note, a further occurrence cancelled on Google and an Outlook edit of the series' title: the
// series goes back to Google with its removed days, none of which cancels the moved occurrence's own
// instance, which Outlook pairs with an event of its own. Two syncs after that write nothing.
TEST(GoogleOwnWrites, ASeriesKeepsItsMovedAndCancelledOccurrencesThroughEditsOnEachSide)
{
    TaskSync sync;
    listOwnWrites(sync);
    putSeriesWithMovedAndCancelledOccurrences(sync);
    makeWholeRoadProfile(sync);
    const auto syncAndExpect = [&sync](const char *step, const QStringList &cancelledDays, const QString &subject) {
        SCOPED_TRACE(step);
        sync.google().control("/peer/clear-requests");
        ASSERT_TRUE(endedCleanly(sync.sync()));
        expectSeriesKept(sync, cancelledDays, subject);
        if (::testing::Test::HasFailure())
            std::printf("%s: Google's writes\n%s\n", step, qPrintable(sync.google().writeRequests().join(u'\n')));
    };
    syncAndExpect("first sync", {"20270413"}, "Board");
    editOutlookSeries(sync, {{"note", "Bring the slides"}});
    syncAndExpect("the series' note edited in Outlook", {"20270413"}, "Board");
    EXPECT_EQ(googleEvent(sync, "Board")["description"].toString(), "Bring the slides");
    cancelOccurrenceOnGoogle(sync, "20270427");
    syncAndExpect("an occurrence cancelled on Google", {"20270413", "20270427"}, "Board");
    editOutlookSeries(sync, {{"subject", "Board meeting"}});
    syncAndExpect("the series' title edited in Outlook", {"20270413", "20270427"}, "Board meeting");
    expectSyncWritesNothing(sync, "a sync after the edits");
    expectSyncWritesNothing(sync, "one more");
    expectSeriesKept(sync, {"20270413", "20270427"}, "Board meeting");
}
