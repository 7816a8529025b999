// The Google road against a Google that lists the client's own writes, after a first sync killed while
// it wrote Google's records into Outlook, its list date not yet moved: the next sync lists those records
// again. One the killed run wrote and paired, then edited in Outlook by its user, is no change of
// Google's: the edit reaches Google and is not undone. Contacts and events; tasks take the same apply
// and the same listing rule.
#include "GoogleWholeRoad.h"
#include "support/TestSupport.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace {

struct KilledApply
{
    const char *kind;      // "contact", "event" or "task", as outlookNames names them
    const char *killPoint; // HM_SYNC_KILL_AT: the pair of the first Google record written to Outlook kept
};

// The names of the kind's records on each side, and the names of the kind among the names.
QHash<QString, int> namesOfKind(const QHash<QString, int> &names, const QString &kind)
{
    QHash<QString, int> found;
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (it.key().startsWith(kind + u' '))
            found.insert(it.key(), it.value());
    }
    return found;
}

// The Google record of the kind Outlook took first (its lowest Outlook id), named as outlookNames names it.
QString firstTakenFromGoogle(TaskSync &sync, const QString &kind)
{
    const QString field = kind == QLatin1String("contact") ? QStringLiteral("lastName")
                          : kind == QLatin1String("event") ? QStringLiteral("subject")
                                                           : QStringLiteral("name");
    QString first;
    qint64 lowest = std::numeric_limits<qint64>::max();
    for (const QJsonValue &value : sync.outlook().dump()[kind + u's'].toArray()) {
        const QJsonObject record = value.toObject();
        if (record[field].toString().startsWith(QLatin1String("Google")) && record["id"].toInteger() < lowest) {
            lowest = record["id"].toInteger();
            first = kind + u' ' + record[field].toString();
        }
    }
    return first;
}

// Google listing own writes; the records of the serials on each side, of the kind alone, and a profile
// syncing that kind alone. Answers their names.
QStringList seedKindAlone(TaskSync &sync, const QString &kind, int serials)
{
    sync.google().control("/peer/own-writes", {{"listed", true}});
    QStringList expected;
    for (int serial = 0; serial < serials; ++serial)
        expected << addRecordsOnEachSide(sync, serial).filter(QRegularExpression(u'^' + kind + u' '));
    sync.makeProfile([&kind](HMProfile &profile) {
        profile.setContactSyncEnabled(kind == QLatin1String("contact"));
        profile.setCalendarSyncEnabled(kind == QLatin1String("event"));
        profile.setTaskSyncEnabled(kind == QLatin1String("task"));
    });
    return expected;
}

// Two clean syncs; then each record of the kind once on each side under its expected name.
void expectKindOnceAfterTwoSyncs(TaskSync &sync, const QString &kind, const QStringList &expected)
{
    for (int run = 0; run < 2; ++run)
        ASSERT_TRUE(endedCleanly(sync.sync()));
    expectEveryNameOnce(namesOfKind(outlookNames(sync), kind), namesOfKind(googleNames(sync), kind), expected);
}

} // namespace

class GoogleKilledOwnWrites : public ::testing::TestWithParam<KilledApply>
{
};

TEST_P(GoogleKilledOwnWrites, ARecordEditedInOutlookAfterAKilledApplyKeepsTheEdit)
{
    const QString kind = QString::fromLatin1(GetParam().kind);
    TaskSync sync;
    QStringList expected = seedKindAlone(sync, kind, 2);
    testsupport::waitIntoTheNextSecond();
    const DriverRun killed = sync.run({}, {{"HM_SYNC_KILL_AT", QString::fromLatin1(GetParam().killPoint)}});
    ASSERT_EQ(killed.exitCode, -9) << killed.output.toStdString();
    const QString name = firstTakenFromGoogle(sync, kind);
    ASSERT_TRUE(changeOutlookRecord(sync, name, RecordChange::Rename)) << name.toStdString();
    expected.replace(expected.indexOf(name), editedName(name));
    expectKindOnceAfterTwoSyncs(sync, kind, expected);
}

INSTANTIATE_TEST_SUITE_P(Conduits, GoogleKilledOwnWrites,
                         ::testing::Values(KilledApply{"contact", "outlook-paired:1"},
                                           KilledApply{"event", "outlook-events-paired:1"}),
                         [](const ::testing::TestParamInfo<KilledApply> &info) { return std::string(info.param.kind); });

// An Outlook contact sent as new whose answer was lost, its copy then renamed on Google before the next
// sync: the copy differs from what was sent in its family name alone, and the next sync takes it for that
// Outlook contact, renamed, rather than for a new Google contact beside it. (A task without a note is
// told by its title alone, so a renamed copy of one resembles nothing sent.)
TEST(GoogleEditedCopyOfALostInsert, IsPairedAndItsRenameArrives)
{
    TaskSync sync;
    QStringList expected = seedKindAlone(sync, QStringLiteral("contact"), 1);
    sync.google().control("/peer/switch",
                          {{"kind", "cut-after"}, {"path", "/m8/feeds/contacts/default/full"}, {"method", "POST"}});
    EXPECT_EQ(sync.sync().exitCode, 1);
    sync.google().control("/peer/clear-switches");
    const QString name = QStringLiteral("contact Outlook0");
    ASSERT_TRUE(changeGoogleRecord(sync, name, RecordChange::Rename)) << name.toStdString();
    expected.replace(expected.indexOf(name), editedName(name));
    expectKindOnceAfterTwoSyncs(sync, QStringLiteral("contact"), expected);
}

// Two Outlook contacts alike (the same names) sent as new, each insert taken by Google and its answer
// lost, and the listing that looks for the copies refused; before the next sync the user renames both
// copies on Google. Each copy resembles both contacts sent, which were sent alike: they are paired one
// to one, and each side ends with the two contacts renamed, not four.
TEST(GoogleEditedCopiesOfAlikeLostInserts, ArePairedOneToOne)
{
    TaskSync sync;
    const QStringList expected = seedKindAlone(sync, QStringLiteral("contact"), 1);
    ASSERT_TRUE(endedCleanly(sync.sync()));
    for (int twin = 0; twin < 2; ++twin)
        sync.outlook().control({{"op", "add"},
                                {"kind", "contact"},
                                {"record", QJsonObject{{"folder", 1}, {"firstName", "Ann"}, {"lastName", "Twin"}}}});
    testsupport::waitIntoTheNextSecond(); // Outlook's dates are whole seconds
    sync.google().control("/peer/switch",
                          {{"kind", "cut-after"}, {"path", "/m8/feeds/contacts/default/full"}, {"method", "POST"}});
    // The run's own listing passes; the one that follows the batch is refused.
    sync.google().control(
        "/peer/switch",
        {{"kind", "500"}, {"path", "/m8/feeds/contacts/*"}, {"method", "GET"}, {"skip", 1}, {"times", 1}});
    EXPECT_EQ(sync.sync().exitCode, 1);
    sync.google().control("/peer/clear-switches");
    const QJsonObject contacts = sync.google().dump()["accounts"].toObject()[kEmail].toObject()["contacts"].toObject();
    int renamed = 0;
    for (auto it = contacts.begin(); it != contacts.end(); ++it) {
        const QJsonObject contact = it.value().toObject();
        if (contact["deleted"].toBool() || elementText(contact["body"].toString(), "gd:familyName") != u"Twin")
            continue;
        sync.google().userContact("edit", it.key(), googleContactEntry("Ann", "Twin edited"));
        ++renamed;
    }
    ASSERT_EQ(renamed, 2) << "Google does not hold both copies";
    for (int run = 0; run < 2; ++run)
        ASSERT_TRUE(endedCleanly(sync.sync()));
    QHash<QString, int> outlook = namesOfKind(outlookNames(sync), QStringLiteral("contact"));
    QHash<QString, int> google = namesOfKind(googleNames(sync), QStringLiteral("contact"));
    EXPECT_EQ(outlook.take("contact Twin edited"), 2);
    EXPECT_EQ(google.take("contact Twin edited"), 2);
    expectEveryNameOnce(outlook, google, expected);
}

namespace {

// An Outlook record sent as new whose insert Google took and whose answer was lost, its copy then
// changed on Google by its user.
struct ChangedCopy
{
    const char *name;
    const char *kind;       // "contact" or "task"
    const char *insertPath; // the path of the insert's POST
    QJsonObject record;     // the Outlook record
    const char *listedAs;   // as outlookNames and googleNames name it
    RecordChange change;
};

void PrintTo(const ChangedCopy &trial, std::ostream *out)
{
    *out << trial.name;
}

class GoogleChangedCopyOfALostInsert : public ::testing::TestWithParam<ChangedCopy>
{
};

} // namespace

// Google lists a deleted contact by its id alone, and a task renamed on Google that was told by its
// title alone resembles nothing sent: the run that lost the answer found the copy at once and paired
// it, so the deletion reaches the Outlook record and the rename renames it, instead of the record
// going to Google again or the copy coming into Outlook as a record of its own.
TEST_P(GoogleChangedCopyOfALostInsert, ReachesTheOutlookRecord)
{
    const ChangedCopy &trial = GetParam();
    const QString kind = QString::fromLatin1(trial.kind);
    TaskSync sync;
    QStringList expected = seedKindAlone(sync, kind, 1);
    ASSERT_TRUE(endedCleanly(sync.sync()));
    if (kind == QLatin1String("task"))
        sync.addOutlookTask(trial.record);
    else
        sync.outlook().control({{"op", "add"}, {"kind", kind}, {"record", trial.record}});
    testsupport::waitIntoTheNextSecond(); // Outlook's dates are whole seconds
    sync.google().control("/peer/switch",
                          {{"kind", "cut-after"}, {"path", QLatin1String(trial.insertPath)}, {"method", "POST"}});
    EXPECT_EQ(sync.sync().exitCode, 1);
    sync.google().control("/peer/clear-switches");
    const QString name = QLatin1String(trial.listedAs);
    ASSERT_TRUE(changeGoogleRecord(sync, name, trial.change)) << trial.listedAs;
    if (trial.change == RecordChange::Rename)
        expected << editedName(name);
    expectKindOnceAfterTwoSyncs(sync, kind, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GoogleChangedCopyOfALostInsert,
    ::testing::Values(ChangedCopy{"ContactDeleted", "contact", "/m8/feeds/contacts/default/full",
                                  QJsonObject{{"folder", 1}, {"firstName", "Ann"}, {"lastName", "OutlookNew"}},
                                  "contact OutlookNew", RecordChange::Delete},
                      ChangedCopy{"TaskRenamed", "task", "/tasks/v1/lists/*", QJsonObject{{"name", "Outlook task new"}},
                                  "task Outlook task new", RecordChange::Rename}),
    [](const ::testing::TestParamInfo<ChangedCopy> &info) { return std::string(info.param.name); });

namespace {

// A Google record Outlook took from a run killed before its pair was kept, then changed on Google by its
// user.
struct UnpairedImport
{
    const char *name;      // the case
    const char *kind;      // "contact", "event" or "task"
    const char *killPoint; // HM_SYNC_KILL_AT: Outlook answered the first write of the kind, no pair kept
    RecordChange change;
};

void PrintTo(const UnpairedImport &trial, std::ostream *out)
{
    *out << trial.name;
}

class GoogleUnpairedImport : public ::testing::TestWithParam<UnpairedImport>
{
};

} // namespace

// The next syncs know the Outlook record the killed run wrote as Google's: Google's rename reaches it
// instead of coming in as a second record beside it, and Google's deletion takes it from Outlook instead
// of it going back to Google as new. The killed run was a first sync, so the next listing has no lower
// bound and leaves the deleted record out altogether.
TEST_P(GoogleUnpairedImport, TheUsersChangeReachesTheOtherSideOnce)
{
    const UnpairedImport &trial = GetParam();
    const QString kind = QString::fromLatin1(trial.kind);
    TaskSync sync;
    QStringList expected = seedKindAlone(sync, kind, 2);
    testsupport::waitIntoTheNextSecond();
    const DriverRun killed = sync.run({}, {{"HM_SYNC_KILL_AT", QString::fromLatin1(trial.killPoint)}});
    ASSERT_EQ(killed.exitCode, -9) << killed.output.toStdString();
    const QString name = firstTakenFromGoogle(sync, kind);
    ASSERT_FALSE(name.isEmpty()) << "Outlook took no Google " << trial.kind;
    ASSERT_TRUE(changeGoogleRecord(sync, name, trial.change)) << name.toStdString();
    if (trial.change == RecordChange::Rename)
        expected.replace(expected.indexOf(name), editedName(name));
    else
        expected.removeOne(name);
    expectKindOnceAfterTwoSyncs(sync, kind, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GoogleUnpairedImport,
    ::testing::Values(UnpairedImport{"ContactRenamedOnGoogle", "contact", "outlook-written:1", RecordChange::Rename},
                      UnpairedImport{"EventDeletedOnGoogle", "event", "outlook-events-written:1",
                                     RecordChange::Delete}),
    [](const ::testing::TestParamInfo<UnpairedImport> &info) { return std::string(info.param.name); });

namespace {

// The names (as outlookNames names them) of the kind's records Outlook took from Google, in the order it
// took them (their Outlook ids).
QStringList takenFromGoogle(TaskSync &sync, const QString &kind)
{
    const QString field = kind == QLatin1String("contact") ? QStringLiteral("lastName")
                          : kind == QLatin1String("event") ? QStringLiteral("subject")
                                                           : QStringLiteral("name");
    QMap<qint64, QString> byId;
    for (const QJsonValue &value : sync.outlook().dump()[kind + u's'].toArray()) {
        const QJsonObject record = value.toObject();
        if (record[field].toString().startsWith(QLatin1String("Google")))
            byId.insert(record["id"].toInteger(), kind + u' ' + record[field].toString());
    }
    return byId.values();
}

// Two records of each kind on Google (the tasks with a note, which tells a renamed one apart).
void addTwoOfEachKindOnGoogle(TaskSync &sync)
{
    for (int serial = 0; serial < 2; ++serial) {
        const QString tag = QString::number(serial);
        sync.google().userContact("add", {}, googleContactEntry("Bob", "Google" + tag));
        const QString day = QStringLiteral("2027-06-0%1").arg(serial + 1);
        sync.google().control("/peer/event",
                              {{"email", kEmail},
                               {"calendarId", "primary"},
                               {"event", QJsonObject{{"id", "road00000" + tag},
                                                     {"summary", "Google event " + tag},
                                                     {"start", QJsonObject{{"dateTime", day + "T09:00:00Z"}}},
                                                     {"end", QJsonObject{{"dateTime", day + "T10:00:00Z"}}}}}});
        sync.putGoogleTask({{"title", "Google task " + tag}, {"notes", "Bring the keys " + tag}});
    }
}

} // namespace

// Each kind's first sync from Google killed at its second write into Outlook: Outlook took both records,
// the first one's pair was kept, and the run died as Outlook answered the second write, before that
// item's id was kept (each later run is killed likewise at the next kind's writes). Before the next run
// the user deletes the first record on Google and renames the second in Outlook.
// - The deletion reaches Outlook: the next listing, without a lower bound, leaves deleted records out,
//   and a record the killed run wrote that it does not name is gone, paired or not.
// - The next runs find the unpaired copy by what was written and pair it: the rename reaches Google as
//   an edit, rather than Google's record coming into Outlook again beside it and the renamed copy going
//   to Google as a record of its own. (A task is told by its title and note: one holding a title alone
//   resembles any task, and is left alone.)
TEST(GoogleKilledFirstImport, GoogleDeletionsAndOutlookRenamesArriveOnce)
{
    TaskSync sync;
    sync.google().control("/peer/own-writes", {{"listed", true}});
    addTwoOfEachKindOnGoogle(sync);
    sync.makeProfile([](HMProfile &profile) {
        profile.setContactSyncEnabled(true);
        profile.setCalendarSyncEnabled(true);
    });
    QStringList expected;
    for (const char *kind : {"contact", "event", "task"}) {
        const QString killPoint = kind == QLatin1String("contact")
                                      ? QStringLiteral("outlook-written:2")
                                      : QStringLiteral("outlook-%1s-written:2").arg(QLatin1String(kind));
        testsupport::waitIntoTheNextSecond(); // Outlook's dates are whole seconds
        const DriverRun killed = sync.run({}, {{"HM_SYNC_KILL_AT", killPoint}});
        ASSERT_EQ(killed.exitCode, -9) << killed.output.right(4000).toStdString();
        const QStringList taken = takenFromGoogle(sync, QLatin1String(kind));
        ASSERT_EQ(taken.size(), 2) << "Outlook did not take both Google " << kind << "s";
        ASSERT_TRUE(changeGoogleRecord(sync, taken.first(), RecordChange::Delete)) << taken.first().toStdString();
        ASSERT_TRUE(changeOutlookRecord(sync, taken.last(), RecordChange::Rename)) << taken.last().toStdString();
        expected << editedName(taken.last());
    }
    for (int run = 0; run < 2; ++run)
        ASSERT_TRUE(endedCleanly(sync.sync()));
    expectEveryNameOnceOnEachSide(sync, expected);
}

// A killed run wrote a Google record of a kind into Outlook and paired it; the next run sends it back
// from Outlook (Outlook lists it changed since the map's date), and Google takes that update but its
// answer is cut. The user then renames the record in Outlook, and the run after lists the update back
// under an "updated" no answer brought, holding what was sent: it is still the client's own write, not a
// change made on Google, and the rename reaches Google instead of Google's copy undoing it in Outlook.
// Contacts, events and tasks in turn: each run is killed as it pairs the next kind's first record, and
// every update's answer is cut until the renames are made.
TEST(GoogleLostEchoAnswers, OutlookRenamesMadeAfterAreNotUndone)
{
    TaskSync sync;
    sync.google().control("/peer/own-writes", {{"listed", true}});
    QStringList expected = addRecordsOnEachSide(sync, 0) + addRecordsOnEachSide(sync, 1);
    makeWholeRoadProfile(sync);
    sync.google().control("/peer/switch", {{"kind", "cut-after"}, {"path", ""}, {"method", "PUT"}});
    const auto rename = [&](const char *kind) {
        const QString name = firstTakenFromGoogle(sync, QLatin1String(kind));
        EXPECT_TRUE(changeOutlookRecord(sync, name, RecordChange::Rename)) << name.toStdString();
        expected.replace(expected.indexOf(name), editedName(name));
    };
    const char *const kinds[] = {"contact", "event", "task"};
    const char *const killPoints[] = {"outlook-paired:1", "outlook-events-paired:1", "outlook-tasks-paired:1"};
    for (int kind = 0; kind < 3; ++kind) {
        testsupport::waitIntoTheNextSecond(); // Outlook's dates are whole seconds
        const DriverRun killed = sync.run({}, {{"HM_SYNC_KILL_AT", QString::fromLatin1(killPoints[kind])}});
        ASSERT_EQ(killed.exitCode, -9) << killPoints[kind] << killed.output.right(4000).toStdString();
        if (kind > 0)
            rename(kinds[kind - 1]);
    }
    EXPECT_EQ(sync.sync().exitCode, 1);
    rename(kinds[2]);
    sync.google().control("/peer/clear-switches");
    for (int run = 0; run < 2; ++run)
        ASSERT_TRUE(endedCleanly(sync.sync()));
    expectEveryNameOnceOnEachSide(sync, expected);
}

namespace {

constexpr auto kContactInsertPath = "/m8/feeds/contacts/default/full";

// What `nameOf` reads from the count-th request Google received that it names (nullopt for the others),
// once Google has; empty when the driver ended before it or ten seconds passed.
QString nthInsert(TaskSync &sync, QProcess &driver, int count,
                  const std::function<std::optional<QString>(const QJsonObject &request)> &nameOf)
{
    QElapsedTimer waited;
    waited.start();
    while (driver.state() != QProcess::NotRunning && waited.elapsed() < 10000) {
        QStringList inserted;
        for (const QJsonValue &value : sync.google().requests()) {
            if (const std::optional<QString> name = nameOf(value.toObject()))
                inserted << *name;
        }
        if (inserted.size() >= count)
            return inserted[count - 1];
        driver.waitForFinished(20);
    }
    return {};
}

std::optional<QString> familyNameOfContactInsert(const QJsonObject &request)
{
    if (request["method"].toString() != u"POST" || request["path"].toString() != QLatin1String(kContactInsertPath))
        return std::nullopt;
    return elementText(request["body"].toString(), QStringLiteral("gd:familyName"));
}

std::optional<QString> titleOfTaskInsert(const QJsonObject &request)
{
    const QString path = request["path"].toString();
    if (request["method"].toString() != u"POST" || !path.startsWith(kTasksPath) || !path.endsWith(u"/tasks"))
        return std::nullopt;
    return QJsonDocument::fromJson(request["body"].toString().toUtf8()).object()["title"].toString();
}

// Whether Google holds a record of that name (as googleNames names it) within five seconds.
bool googleComesToHold(TaskSync &sync, const QString &name)
{
    for (int tries = 0; tries < 250; ++tries) {
        if (googleNames(sync).contains(name))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Starts a sync that stalls at the second insert Google receives on the path, kills it there and lets
// Google store that insert: its answer is lost and later inserts of the batch never went. Answers what
// `nameOf` reads from the insert in flight; empty when it never reached Google.
QString killedAtSecondInsert(TaskSync &sync, const QString &insertPath,
                             const std::function<std::optional<QString>(const QJsonObject &request)> &nameOf)
{
    sync.google().control("/peer/switch",
                          {{"kind", "stall"}, {"path", insertPath}, {"method", "POST"}, {"skip", 1}, {"times", 1}});
    testsupport::waitIntoTheNextSecond(); // Outlook's dates are whole seconds
    QProcess driver;
    sync.start(driver);
    const QString inFlight = nthInsert(sync, driver, 2, nameOf);
    driver.kill();
    finishGoogleDriver(driver, sync.timeLimitSeconds);
    sync.google().control("/peer/clear-switches");
    return inFlight;
}

// The lines of the note of task inserts sent, the driver's data folder searched for it.
QList<QByteArray> postedTaskInsertLines(TaskSync &sync, QFileDevice::Permissions *permissions)
{
    QDirIterator files(sync.home(), {QStringLiteral("tasks-*.google-posted")}, QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    if (!files.hasNext())
        return {};
    QFile note(files.next());
    *permissions = note.permissions();
    if (!note.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines;
    while (!note.atEnd())
        lines << note.readLine();
    return lines;
}

} // namespace

// Three Outlook contacts sent as new in one batch; the run dies while Google holds the second insert,
// which Google then stores: its answer is lost and the third never went. The user renames that copy
// on Google before the next sync. It resembles both unanswered contacts, but only one of them went to
// Google: it is paired with that one, the rename reaches Outlook once, and the third goes as new.
TEST(GoogleEditedCopyOfALostInsert, IsPairedWithTheInsertInFlightNotWithOnesNeverSent)
{
    TaskSync sync;
    QStringList expected = seedKindAlone(sync, QStringLiteral("contact"), 3);
    const QString inFlight = killedAtSecondInsert(sync, QLatin1String(kContactInsertPath), familyNameOfContactInsert);
    ASSERT_FALSE(inFlight.isEmpty()) << "the second insert never reached Google";
    const QString name = QStringLiteral("contact ") + inFlight;
    ASSERT_TRUE(googleComesToHold(sync, name));
    ASSERT_TRUE(changeGoogleRecord(sync, name, RecordChange::Rename)) << name.toStdString();
    expected.replace(expected.indexOf(name), editedName(name));
    expectKindOnceAfterTwoSyncs(sync, QStringLiteral("contact"), expected);
}

// The same with three Outlook tasks that share their notes: the note of the inserts sent holds one line
// per insert that went, 0600. The copy of the second, renamed on Google and given a due day, resembles
// both unanswered tasks by its notes; it is paired with the one that went, and its title and due day
// reach that Outlook task.
TEST(GoogleEditedCopyOfALostInsert, TaskIsPairedWithTheInsertInFlightNotWithOnesNeverSent)
{
    TaskSync sync;
    seedKindAlone(sync, QStringLiteral("task"), 0);
    QStringList expected;
    for (const char *title : {"Buy paint", "Buy brushes", "Buy tape"}) {
        sync.addOutlookTask({{"name", QLatin1String(title)}, {"content", "for the hall"}});
        expected << QStringLiteral("task ") + QLatin1String(title);
    }
    const QString inFlight = killedAtSecondInsert(sync, kTasksPath + u'*', titleOfTaskInsert);
    ASSERT_FALSE(inFlight.isEmpty()) << "the second insert never reached Google";
    QFileDevice::Permissions permissions;
    const QList<QByteArray> noted = postedTaskInsertLines(sync, &permissions);
    EXPECT_EQ(noted.size(), 2) << noted.join().toStdString();
    // "temporary id TAB time sent", as the contacts' note.
    const QRegularExpression form(QStringLiteral(R"(^[^\t\n]+\t\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n$)"));
    for (const QByteArray &line : noted)
        EXPECT_TRUE(form.match(QString::fromUtf8(line)).hasMatch()) << line.toStdString();
    EXPECT_EQ(permissions & 0x0077, QFileDevice::Permissions());
    const QString name = QStringLiteral("task ") + inFlight;
    ASSERT_TRUE(googleComesToHold(sync, name));
    ASSERT_TRUE(changeGoogleRecord(sync, name, RecordChange::Rename)) << name.toStdString();
    const std::optional<QJsonObject> copy = sync.googleTask(editedName(inFlight));
    ASSERT_TRUE(copy);
    sync.putGoogleTask({{"id", (*copy)["id"]}, {"due", "2027-05-06T00:00:00.000Z"}});
    expected.replace(expected.indexOf(name), editedName(name));
    expectKindOnceAfterTwoSyncs(sync, QStringLiteral("task"), expected);
    const std::optional<QJsonObject> renamed = sync.outlookTask(editedName(inFlight));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(QDateTime::fromString((*renamed)["dueDate"].toString(), Qt::ISODate).toLocalTime().date(),
              QDate(2027, 5, 6));
    EXPECT_TRUE((*renamed)["content"].toString().startsWith(QLatin1String("for the hall")));
}
