// The task data source's CalendarStore road over real task folders: listing by change date with the
// priority map, applying with due dates, completion and categories, refused saves and deletions.
#include "datasources/calendar/HMCalendarData.h"
#include "datasources/tasks/HMTaskData.h"
#include "foundation/QtPrinters.h"
#include "platform/eventkit/CalCalendarStore.h"
#include "platform/eventkit/support/CalendarFolderFixture.h"
#include "support/TestSupport.h"
#include "sync/HMIdentifierGraph.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
using eventkittest::at;
using eventkittest::ScopedEnvironment;

// Each test gets a synced "errands" folder and an "archive" folder, which the refusal test uses as
// a list that rejects new tasks. The identifier graph outlives every HMTaskData, so it carries
// mappings and sync dates between runs as successive syncs would.
class CalendarStoreTaskTest : public eventkittest::CalendarFolderTest
{
protected:
    void SetUp() override
    {
        CalendarFolderTest::SetUp();
        m_folder = makeCalendarFolder(QStringLiteral("errands"), QStringLiteral("Errands"));
        makeCalendarFolder(QStringLiteral("archive"), QStringLiteral("Archive"), true);
    }

    HMTaskData &newRun(const QString &writeTo = QStringLiteral("errands"))
    {
        // Each run is a fresh data source, and only the shared graph persists; writeTo picks the
        // folder that receives new tasks.
        m_data = std::make_unique<HMTaskData>();
        m_data->setIdentifierGraph(m_graph);
        m_data->setCategoryIdentifiersToSync({QStringLiteral("errands")});
        m_data->setCategoryIdentifierToWriteTo(writeTo);
        return *m_data;
    }
    QStringList list(const QDateTime &date, const QSet<QString> &excluded = {})
    {
        // A failed listing (nullopt) counts as no records. m_records keeps the records so tests
        // can inspect their fields.
        m_records =
            newRun().syncCalendarStoreRecordObjectsModifiedAfter(date, true, excluded).value_or(QList<HMSyncRecord>());
        QStringList lines;
        // Each record becomes "send" or "delete", plus " new", plus its SUBJECT. A deletion
        // carries no SUBJECT here, so it prints as "delete ".
        for (const HMSyncRecord &record : std::as_const(m_records)) {
            lines.append(QStringLiteral("%1%2 %3").arg(record.isDelete() ? "delete" : "send",
                                                       record.isNew() ? " new" : "",
                                                       record.dictionary().value("SUBJECT").toString()));
        }
        return lines;
    }
    std::shared_ptr<CalTask> saveTask(const QString &title, int priority, const QDateTime &due = QDateTime())
    {
        // The task goes straight into the store, as an edit by another program on the Mac would,
        // without passing through the data source.
        auto task = CalTask::task();
        task->setCalendar(m_store.calendarWithUID(QStringLiteral("errands")));
        task->setTitle(title);
        task->setNotes(QStringLiteral("buy & carry"));
        task->setPriority(priority);
        task->setDueDate(due);
        EXPECT_TRUE(m_store.saveTask(task).ok());
        return task;
    }
    QJsonObject todoNamed(const QString &summary) const
    {
        for (const QJsonValue &todo : QJsonDocument::fromJson(todomanList()).array()) {
            if (todo.toObject().value("summary").toString() == summary)
                return todo.toObject();
        }
        ADD_FAILURE() << "todoman does not list " << summary.toStdString();
        return {};
    }

    CalCalendarStore m_store;
    QString m_folder;
    std::shared_ptr<HMIdentifierGraph> m_graph = std::make_shared<HMIdentifierGraph>();
    std::unique_ptr<HMTaskData> m_data;
    QList<HMSyncRecord> m_records;
};

TEST_F(CalendarStoreTaskTest, ListingSendsTasksByTheirChangeDateWithTheDevicePriorities)
{
    struct Row
    {
        const char *title;
        int storePriority;
        qint64 devicePriority;
    };
    // Store priorities map to the device's 1..3 scale: 1→1 (high), 5→2, 9→3, and 0 (none) and the
    // out-of-scale 3 both →2.
    const Row rows[] = {{"none", 0, 2}, {"high", 1, 1}, {"medium", 5, 2}, {"low", 9, 3}, {"odd", 3, 2}};
    for (const Row &row : rows)
        saveTask(QString::fromLatin1(row.title), row.storePriority, at("2027-01-20 08:00"));
    EXPECT_EQ(list(QDateTime()).size(), 5);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        const auto sent = std::find_if(m_records.cbegin(), m_records.cend(), [&](const HMSyncRecord &record) {
            return record.dictionary().value("SUBJECT") == QVariant(QString::fromLatin1(row.title));
        });
        ASSERT_NE(sent, m_records.cend());
        const QVariantMap fields = sent->dictionary();
        EXPECT_EQ(fields.value("PRIORITY"), QVariant(row.devicePriority));
        EXPECT_EQ(fields.value("MAXPRIORITY"), QVariant(3));
        EXPECT_EQ(fields.value("DUEDATE").toDateTime(), at("2027-01-20 08:00"));
        EXPECT_EQ(fields.value("COMPLETED"), QVariant(false));
        EXPECT_EQ(fields.value("NOTE"), QVariant("buy & carry"));
        EXPECT_EQ(fields.value("NSARRAYCATEGORIES"), QVariant(QVariantList{"Errands"}));
        EXPECT_TRUE(sent->isNew());
    }
    EXPECT_EQ(m_data->recordsAddedToDevice().size(), 5);

    // One minute ahead, no task has a later change, so nothing is listed.
    const QDateTime lastSync = QDateTime::currentDateTimeUtc().addSecs(60);
    EXPECT_EQ(list(lastSync), QStringList{});
    EXPECT_EQ(list(QDateTime()).size(), 5) << "a nil date sends every known task as changed";
    // Takes the graph uid of whichever task the store lists first; putting it in the excluded set
    // drops that task from the next listing.
    const QString highUid = m_graph->harrowmereUidForNativeId(
        m_store.tasksWithPredicate(CalCalendarStore::taskPredicateWithCalendars({}))[0]->uid());
    EXPECT_EQ(list(QDateTime(), {highUid}).size(), 4) << "the device changed one in this run";

    // Removing every task but "odd" leaves four graph entries without a task; they are listed as
    // deletions even with a future date, and only the "odd" dictionary stays.
    for (const auto &task : m_store.tasksWithPredicate(CalCalendarStore::taskPredicateWithCalendars({}))) {
        if (task->title() != QLatin1String("odd")) {
            ASSERT_TRUE(m_store.removeTask(task).ok());
        }
    }
    EXPECT_EQ(list(lastSync), (QStringList{"delete ", "delete ", "delete ", "delete "}));
    EXPECT_EQ(m_graph->identifierDictionaries().size(), 1);
}

TEST_F(CalendarStoreTaskTest, ApplyingWritesTasksTodomanReads)
{
    // Pins local time so due dates and LASTMODIFIED texts convert the same way on every machine.
    const ScopedEnvironment zone("TZ", "Europe/Berlin");
    struct Row
    {
        const char *uid;
        const char *title;
        qint64 devicePriority;
        int storePriority;
        const char *completed;
        int todomanPriority;
    };
    const Row rows[] = {{"T0", "no priority", 0, 0, "0", 0},
                        {"T1", "high", 1, 1, "0", 1},
                        {"T2", "medium", 2, 5, "1", 5},
                        {"T3", "low", 3, 9, "0", 9},
                        {"T4", "below zero", -1, 9, "0", 9}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        const QVariantMap record{{"UID", row.uid},
                                 {"SUBJECT", row.title},
                                 {"NOTE", "forms & receipts\nsecond line"},
                                 {"DUEDATE", at("2027-04-30 17:45", "Europe/Berlin")},
                                 {"PRIORITY", row.devicePriority},
                                 {"COMPLETED", row.completed},
                                 {"PERCENTCOMPLETE", 0},
                                 {"LASTMODIFIED", "2026-03-01 10:00:00"}};
        // Here command 1 adds a record, and 3 is the result the tests expect for a newly created
        // task.
        EXPECT_EQ(newRun().calendarStoreCommandAction(1, 1, 0, record, 0), 3);
        const auto task = m_store.taskWithUID(m_graph->nativeIdForHarrowmereUid(row.uid));
        ASSERT_TRUE(task);
        EXPECT_EQ(task->priority(), row.storePriority);
        EXPECT_EQ(task->dueDate(), at("2027-04-30 17:45", "Europe/Berlin"));
        const QJsonObject todo = todoNamed(QString::fromLatin1(row.title));
        EXPECT_EQ(todo.value("priority").toInt(), row.todomanPriority);
        EXPECT_EQ(todo.value("completed").toBool(), QByteArray(row.completed) == "1");
        EXPECT_EQ(todo.value("description").toString(), QStringLiteral("forms & receipts\nsecond line"));
        EXPECT_EQ(todo.value("due").toInteger(), at("2027-04-30 17:45", "Europe/Berlin").toSecsSinceEpoch());
    }
    // Five rows give exactly five item files, so no apply wrote a task twice.
    EXPECT_EQ(itemFiles(m_folder).size(), 5);

    // The device's 1900 mark clears the due date; a new category gets a calendar of its own.
    const QVariantMap cleared{{"UID", "T1"},
                              {"SUBJECT", "high"},
                              {"DUEDATE", at("1900-01-01 00:00")},
                              {"PRIORITY", 1},
                              {"COMPLETED", "1"},
                              {"NSARRAYCATEGORIES", QVariantList{"Garden"}},
                              {"LASTMODIFIED", "2026-03-01 10:00:00"}};
    // Command 2 updates the existing T1; 2 is the result expected for an applied update.
    EXPECT_EQ(newRun().calendarStoreCommandAction(2, 1, 0, cleared, 0), 2);
    const auto task = m_store.taskWithUID(m_graph->nativeIdForHarrowmereUid("T1"));
    EXPECT_FALSE(task->dueDate().isValid());
    EXPECT_TRUE(task->isCompleted());
    EXPECT_EQ(task->calendar()->title(), QStringLiteral("Garden"));
    EXPECT_TRUE(todoNamed(QStringLiteral("high")).value("due").isNull());
}

TEST_F(CalendarStoreTaskTest, ConflictsRefusedSavesAndDeletions)
{
    const QVariantMap record{{"UID", "C1"}, {"SUBJECT", "Call Ana"}, {"LASTMODIFIED", "2020-01-01 10:00:00"}};
    // The third argument is the conflict setting checked below: 0 is the default (newer change
    // wins), 1 Apple wins, 2 device wins, 3 duplicate.
    ASSERT_EQ(newRun().calendarStoreCommandAction(1, 1, 0, record, 0), 3);
    const QString nativeId = m_graph->nativeIdForHarrowmereUid("C1");
    // The Mac's user edits the task after the last sync; the sync's own write would be no change.
    const std::shared_ptr<CalTask> edited = m_store.taskWithUID(nativeId);
    edited->setNotes(QStringLiteral("ask about Friday"));
    ASSERT_TRUE(m_store.saveTask(edited).ok());
    // The sync date falls 5 s before the Mac's save, so the store copy changed after the last
    // sync, while the record's LASTMODIFIED of 2020 is older; the refusal result is 1.
    m_graph->setLastSyncDate(m_store.taskWithUID(nativeId)->dateStamp().addSecs(-5));
    EXPECT_EQ(newRun().calendarStoreCommandAction(2, 1, 0, record, 0), 1) << "the Mac's change is newer";
    EXPECT_EQ(newRun().calendarStoreCommandAction(2, 1, 1, record, 0), 1) << "Apple always wins";
    // The duplicate setting writes a second task (two files) but leaves C1 mapped to the first.
    EXPECT_EQ(newRun().calendarStoreCommandAction(2, 1, 3, record, 0), 3) << "duplicate";
    EXPECT_EQ(itemFiles(m_folder).size(), 2);
    EXPECT_EQ(m_graph->nativeIdForHarrowmereUid("C1"), nativeId);
    EXPECT_EQ(newRun().calendarStoreCommandAction(2, 1, 2, record, 0), 2) << "the device wins";

    EXPECT_EQ(
        newRun(QStringLiteral("archive")).calendarStoreCommandAction(1, 1, 0, {{"UID", "C2"}, {"SUBJECT", "x"}}, 0), 1)
        << "a read-only list refuses the new task";
    EXPECT_FALSE(m_graph->dictionaryForHarrowmereUid("C2"));
    // A record without a UID is rejected with 0, and nothing is written.
    EXPECT_EQ(newRun().calendarStoreCommandAction(1, 1, 0, {{"SUBJECT", "No uid"}}, 0), 0);

    // The unknown uid is skipped. C1's file and dictionary go, leaving the duplicate as the one
    // file.
    newRun().deleteCalendarStoreUidRecords({"C1", "unknown"});
    EXPECT_EQ(itemFiles(m_folder).size(), 1);
    EXPECT_FALSE(m_graph->dictionaryForHarrowmereUid("C1"));
}

// A task the sync wrote and nobody changed since holds no change of the Mac's: the device's later edit
// goes in under the default setting, though it was stamped before the sync's write and that write
// after the sync's date. A task the Mac's user edited since still keeps the conflict rule.
TEST_F(CalendarStoreTaskTest, ATaskAsTheSyncWroteItTakesTheDevicesEdit)
{
    const QVariantMap record{{"UID", "C1"}, {"SUBJECT", "Call Ana"}, {"LASTMODIFIED", "2020-01-01 10:00:00"}};
    ASSERT_EQ(newRun().calendarStoreCommandAction(1, 1, 0, record, 0), 3);
    const QString nativeId = m_graph->nativeIdForHarrowmereUid("C1");
    const QDateTime written = m_store.taskWithUID(nativeId)->dateStamp();
    // Worked times: the task was written at W, the sync date is W-60 and the device's edit is
    // stamped W-30. The stamp W is after the sync date, yet the edit is taken because the stored
    // task is still exactly what the sync wrote.
    m_graph->setLastSyncDate(written.addSecs(-60));
    QVariantMap edited = record;
    edited.insert("SUBJECT", "Call Ana at noon");
    // LASTMODIFIED is a local time text without a zone, hence the conversion to local time before
    // formatting.
    edited.insert("LASTMODIFIED", written.addSecs(-30).toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(newRun().calendarStoreCommandAction(2, 1, 0, edited, 0), 2);
    EXPECT_EQ(m_store.taskWithUID(nativeId)->title(), QStringLiteral("Call Ana at noon"));
    EXPECT_EQ(itemFiles(m_folder).size(), 1);

    const std::shared_ptr<CalTask> onMac = m_store.taskWithUID(nativeId);
    // A Mac edit gives the task a stamp later than the device's W-30, so the default rule now
    // refuses the device's edit.
    onMac->setTitle(QStringLiteral("Call Ana on Friday"));
    ASSERT_TRUE(m_store.saveTask(onMac).ok());
    edited.insert("SUBJECT", "Call Ana later");
    EXPECT_EQ(newRun().calendarStoreCommandAction(2, 1, 0, edited, 0), 1) << "the Mac's edit is newer";
    EXPECT_EQ(m_store.taskWithUID(nativeId)->title(), QStringLiteral("Call Ana on Friday"));
}

// A sync killed while it applies device records leaves whole files: every event and task it saved is
// there exactly once, and none is half written.
TEST_F(CalendarStoreTaskTest, AnApplyKilledMidwayLeavesEveryRecordOnce)
{
    const QString work = makeCalendarFolder(QStringLiteral("work"), QStringLiteral("Work"));
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(2);
    // The child saves event i and then task i, up to 100000 pairs, and leaves with _exit so none
    // of the parent's test teardown runs in it. The parent kills it once enough task files exist.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HMCalendarData events;
        events.setIdentifierGraph(std::make_shared<HMIdentifierGraph>());
        events.setCategoryIdentifiersToSync({QStringLiteral("work")});
        events.setCategoryIdentifierToWriteTo(QStringLiteral("work"));
        HMTaskData &tasks = newRun();
        for (int index = 0; index < 100000; ++index) {
            const QString title = QStringLiteral("Item %1").arg(index);
            const QVariantMap event{{"UID", QStringLiteral("E%1").arg(index)},
                                    {"SUBJECT", title},
                                    {"NSDATESTARTDATE", start.addSecs(index * 3600)},
                                    {"NSDATEENDDATE", start.addSecs(index * 3600 + 1800)}};
            const QVariantMap task{{"UID", QStringLiteral("T%1").arg(index)}, {"SUBJECT", title}};
            if (events.calendarStoreCommandAction(1, 1, 0, event, 0) != 3 ||
                tasks.calendarStoreCommandAction(1, 1, 0, task, 0) != 3)
                ::_exit(1);
        }
        ::_exit(0);
    }
    // Waits until at least 30 task files exist in errands; the kill comes after the wait whatever
    // its outcome.
    const bool wroteEnough = testsupport::waitUntil([&] { return itemFiles(m_folder).size() >= 30; });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(wroteEnough);

    // Checks that titles are unique and are exactly "Item 0".."Item n-1", with no gap. The
    // returned count is compared with the file count, so a half-written file would show up as a
    // file whose task the store does not list.
    const auto count = [](const QStringList &titles) {
        const QSet<QString> unique(titles.cbegin(), titles.cend());
        EXPECT_EQ(unique.size(), titles.size()) << "a record was written twice";
        for (int index = 0; index < titles.size(); ++index)
            EXPECT_TRUE(unique.contains(QStringLiteral("Item %1").arg(index))) << index;
        return titles.size();
    };
    QStringList taskTitles;
    for (const auto &task : m_store.tasksWithPredicate(CalCalendarStore::taskPredicateWithCalendars({})))
        taskTitles.append(task->title());
    QStringList eventTitles;
    for (const auto &event : m_store.eventsWithPredicate(
             CalCalendarStore::eventPredicateWithStartDate(start.addDays(-1), start.addYears(20), {})))
        eventTitles.append(event->title());
    EXPECT_EQ(count(taskTitles), itemFiles(m_folder).size());
    EXPECT_EQ(count(eventTitles), itemFiles(work).size());
    // Task i is saved only after event i, so there can never be more tasks than events.
    EXPECT_LE(taskTitles.size(), eventTitles.size()) << "each task is saved after its event";
}

// Files keep change dates in whole seconds, sync dates have milliseconds: a change in the second a
// sync started may have come after it and is sent.
TEST_F(CalendarStoreTaskTest, AChangeInTheSecondASyncStartedIsSent)
{
    const std::shared_ptr<CalTask> task = saveTask(QStringLiteral("Edge"), 0);
    ASSERT_EQ(list(QDateTime()).size(), 1);
    // Keeps the graph as it stood after the first send, so each row below starts from the same
    // state.
    const QList<QVariantMap> sent = m_graph->identifierDictionaries();
    task->setTitle(QStringLiteral("Edge, changed"));
    ASSERT_TRUE(m_store.saveTask(task).ok());
    const QDateTime changed = m_store.taskWithUID(task->uid())->dateStamp();
    // The store stamps whole seconds, so the change lies at exactly .000 of its second.
    ASSERT_EQ(changed.time().msec(), 0);
    struct Row
    {
        const char *name;
        qint64 syncAfterChangeMs;
        int sent;
    };
    // With a change at second S: a sync at S+500 ms may have begun before the change, so it is
    // sent; at S or at S+1000 ms the change is not newer, so it is not sent; at S-1 ms the sync
    // began before the change, so it is sent.
    const Row rows[] = {{"sync started in that second", 500, 1},
                        {"sync started on that very second", 0, 0},
                        {"sync started a second later", 1000, 0},
                        {"sync started before", -1, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the graph as it was before the change was sent.
        m_graph->setIdentifierDictionaries(sent);
        EXPECT_EQ(list(changed.addMSecs(row.syncAfterChangeMs)).size(), row.sent);
    }
}

// The save of a task applied from the device falls after the start of the sync that applied it; the
// next listing still does not send it back, while a later change by another program goes out.
TEST_F(CalendarStoreTaskTest, ATaskFromTheDeviceIsNotSentBackUntilItChanges)
{
    const QVariantMap record{{"UID", "T1"},           {"SUBJECT", "Pay rent"},
                             {"NOTE", "by transfer"}, {"DUEDATE", QDateTime(QDate(2027, 1, 6), QTime(0, 0))},
                             {"PRIORITY", 1},         {"COMPLETED", "0"},
                             {"PERCENTCOMPLETE", 0},  {"LASTMODIFIED", "2026-01-01 10:00:00"}};
    // The sync starts 5 s before the apply, so the apply's own save is stamped after it; the
    // listings below must still skip the task.
    const QDateTime syncStart = QDateTime::currentDateTimeUtc().addSecs(-5);
    ASSERT_EQ(newRun().calendarStoreCommandAction(1, 1, 0, record, 0), 3);
    EXPECT_EQ(list(syncStart), QStringList());
    EXPECT_EQ(list(syncStart), QStringList()) << "a second quiet listing";
    // The device sends the same record again (its answer was lost): still nothing to send back.
    ASSERT_EQ(newRun().calendarStoreCommandAction(2, 1, 0, record, 0), 2);
    EXPECT_EQ(list(syncStart), QStringList());

    const auto task = m_store.taskWithUID(m_graph->nativeIdForHarrowmereUid("T1"));
    ASSERT_TRUE(task);
    // A change made directly in the store counts as another program's edit, which the next listing
    // has to send.
    task->setIsCompleted(true);
    ASSERT_TRUE(m_store.saveTask(task).ok());
    EXPECT_EQ(list(syncStart), QStringList{QStringLiteral("send Pay rent")});
    // The first listing recorded what it sent in the graph, so the same date finds nothing
    // further.
    EXPECT_EQ(list(syncStart), QStringList()) << "what was sent is not sent twice";
    // A nil date ignores what was already sent.
    EXPECT_EQ(list(QDateTime()), QStringList{QStringLiteral("send Pay rent")}) << "a full reread sends it all";
}

// A graph holding a task's dictionary twice (a copy left by an earlier fault) still finds the task:
// only the dictionary whose task is gone becomes a deletion for the device.
TEST_F(CalendarStoreTaskTest, OnlyDictionariesWhoseTasksAreGoneBecomeDeletions)
{
    for (const char *uid : {"T1", "T2"})
        ASSERT_EQ(newRun().calendarStoreCommandAction(1, 1, 0, {{"UID", uid}, {"SUBJECT", uid}}, 0), 3);
    const std::optional<QVariantMap> kept = m_graph->dictionaryForHarrowmereUid(QStringLiteral("T1"));
    ASSERT_TRUE(kept);
    // Appends a second copy of T1's dictionary; both copies point at the same existing task.
    m_graph->appendDictionary(*kept);
    newRun().deleteCalendarStoreUidRecords({QStringLiteral("T2")});
    // After T2's real deletion, a dictionary for T2 is added that points at a native id no task
    // has.
    m_graph->appendDictionary({{"hmUid", "T2"}, {"nativeId", "no-such-task"}});

    // Only the dictionary with no task behind it becomes a deletion. T1's duplicate is not treated
    // as gone, and T1 stays mapped.
    EXPECT_EQ(list(QDateTime::currentDateTimeUtc().addSecs(60)), QStringList{"delete "});
    ASSERT_EQ(m_records.size(), 1);
    EXPECT_EQ(m_records.first().hmxUid(), QStringLiteral("T2"));
    EXPECT_TRUE(m_graph->dictionaryForHarrowmereUid(QStringLiteral("T1")));
}
