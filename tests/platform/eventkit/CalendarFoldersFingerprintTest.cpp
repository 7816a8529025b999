// The state of the calendar folders a sync reads in one number: every change another program can make
// to a folder's files (its events, its title) gives another number, a change of another calendar does
// not, and a state that cannot be trusted or named gives none.
#include "platform/eventkit/support/CalendarFolderFixture.h"

#include "platform/eventkit/EKEventStore.h"
#include "platform/foundation/FolderState.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

using namespace platform;
using namespace eventkittest;

namespace {

// Sets the process's settled margin for the test's life, and back.
class SettledMargin final
{
public:
    explicit SettledMargin(std::chrono::nanoseconds margin) { folderstate::setSettledMargin(margin); }
    ~SettledMargin() { folderstate::setSettledMargin(m_saved); }

private:
    const std::chrono::nanoseconds m_saved = folderstate::settledMargin();
};

QByteArray eventText(const char *note)
{
    return calendarText(eventItem("one", QByteArray("DTSTART:20260302T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Review\r\n"
                                                    "DESCRIPTION:") +
                                             note + "\r\n"));
}

// An edit in place as a program that keeps the file's time makes it: same size, same time. The text
// replaced has the size of the one replacing it.
void editInPlaceKeepingSizeAndTime(const QString &path, const QByteArray &from = QByteArrayLiteral("first"),
                                   const QByteArray &to = QByteArrayLiteral("fiRst"))
{
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray text = file.readAll().replace(from, to);
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(text), text.size());
    file.close();
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

class CalendarFoldersFingerprintTest : public CalendarFolderTest
{
public:
    QString folder(const char *calendar) const { return root() + u'/' + QLatin1String(calendar); }
    // Another program's changes to the work calendar: an event added, one removed.
    void addSecondEvent() const
    {
        writeAsOtherProgram(folder("work") + QStringLiteral("/two.ics"), eventText("second"));
    }
    void removeFirstEvent() const { ASSERT_TRUE(QFile::remove(folder("work") + QStringLiteral("/one.ics"))); }

protected:
    void SetUp() override
    {
        CalendarFolderTest::SetUp();
        makeCalendars();
    }
    // Two calendars of one event each, made anew.
    void makeCalendars() const
    {
        QFile::remove(folder("work") + QStringLiteral("/two.ics"));
        for (const char *calendar : {"work", "home"}) {
            ASSERT_TRUE(QDir().mkpath(root() + u'/' + QLatin1String(calendar)));
            writeAsOtherProgram(folder(calendar) + QStringLiteral("/displayname"), calendar);
            writeAsOtherProgram(folder(calendar) + QStringLiteral("/one.ics"), eventText("first"));
        }
    }
    std::optional<quint64> fingerprint(const QStringList &calendars) const
    {
        const Result<std::optional<quint64>> state = EKEventStore::calendarFoldersFingerprint(calendars);
        EXPECT_TRUE(state) << (state ? "" : state.error().message().toStdString());
        return state ? *state : std::nullopt;
    }
};

} // namespace

TEST_F(CalendarFoldersFingerprintTest, EveryChangeToAFolderReadGivesAnotherNumber)
{
    const SettledMargin settled(std::chrono::nanoseconds(0));
    struct Row
    {
        const char *name;
        std::function<void(const CalendarFoldersFingerprintTest &)> change;
        bool isSame;
    };
    const Row rows[] = {
        {"nothing", [](const CalendarFoldersFingerprintTest &) {}, true},
        {"an event edited in place, its size and time kept",
         [](const CalendarFoldersFingerprintTest &test) {
             editInPlaceKeepingSizeAndTime(test.folder("work") + QStringLiteral("/one.ics"));
         },
         false},
        {"the calendar's title changed",
         [](const CalendarFoldersFingerprintTest &test) {
             writeAsOtherProgram(test.folder("work") + QStringLiteral("/displayname"), "Work");
         },
         false},
        {"an event added", &CalendarFoldersFingerprintTest::addSecondEvent, false},
        {"an event removed", &CalendarFoldersFingerprintTest::removeFirstEvent, false},
        {"another calendar's event edited",
         [](const CalendarFoldersFingerprintTest &test) {
             editInPlaceKeepingSizeAndTime(test.folder("home") + QStringLiteral("/one.ics"));
         },
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        makeCalendars();
        const std::optional<quint64> before = fingerprint({QStringLiteral("work")});
        ASSERT_TRUE(before.has_value());
        row.change(*this);
        const std::optional<quint64> after = fingerprint({QStringLiteral("work")});
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after == *before, row.isSame) << std::hex << *before << " then " << *after;
    }
    EXPECT_NE(fingerprint({QStringLiteral("work"), QStringLiteral("home")}), fingerprint({QStringLiteral("work")}));
}

TEST_F(CalendarFoldersFingerprintTest, AStateTooFreshOrNotNamedGivesNone)
{
    // Just written: an edit in the same tick of the file clock could leave every status as it is.
    EXPECT_EQ(fingerprint({QStringLiteral("work")}), std::nullopt);
    const SettledMargin settled(std::chrono::nanoseconds(0));
    EXPECT_NE(fingerprint({QStringLiteral("work")}), std::nullopt);
    for (const char *identifier : {"", "..", "work/..", "."})
        EXPECT_EQ(fingerprint({QLatin1String(identifier)}), std::nullopt) << identifier;
    EXPECT_EQ(fingerprint({}), std::nullopt);
    // A replacement under way (or killed) leaves its temporary file: the state is not settled.
    writeAsOtherProgram(folder("work") + QStringLiteral("/.one.ics.Xy12Ab.hmtmp"), eventText("half"));
    EXPECT_EQ(fingerprint({QStringLiteral("work")}), std::nullopt);
    EXPECT_FALSE(EKEventStore::calendarFoldersFingerprint({QStringLiteral("gone")}));
}

// The number of the last look stands while no name in the folders changed; every name this process or
// another program adds, removes or replaces takes it back, and so does a look that gave none.
TEST_F(CalendarFoldersFingerprintTest, TheLastLookStandsUntilANameChanges)
{
    const SettledMargin settled(std::chrono::nanoseconds(0));
    const QStringList both{QStringLiteral("work"), QStringLiteral("home")};
    EXPECT_EQ(EKEventStore::lastCalendarFoldersFingerprint(both), std::nullopt) << "no look yet";
    const std::optional<quint64> looked = fingerprint(both);
    ASSERT_TRUE(looked.has_value());
    EXPECT_EQ(EKEventStore::lastCalendarFoldersFingerprint(both), looked);
    // Each folder's look stands on its own: a set of them gives what a look at that set gives.
    const std::optional<quint64> workAlone = EKEventStore::lastCalendarFoldersFingerprint({QStringLiteral("work")});
    EXPECT_EQ(workAlone, fingerprint({QStringLiteral("work")}));
    writeAsOtherProgram(folder("home") + QStringLiteral("/two.ics"), eventText("second"));
    EXPECT_EQ(EKEventStore::lastCalendarFoldersFingerprint(both), std::nullopt);
    ASSERT_TRUE(fingerprint(both).has_value());
    ASSERT_TRUE(QFile::remove(folder("home") + QStringLiteral("/two.ics")));
    EXPECT_EQ(EKEventStore::lastCalendarFoldersFingerprint(both), std::nullopt);
    ASSERT_TRUE(fingerprint(both).has_value());
    // A replacement's temporary file makes the look give none, and none stands after it.
    writeAsOtherProgram(folder("work") + QStringLiteral("/.one.ics.Xy12Ab.hmtmp"), eventText("half"));
    EXPECT_EQ(fingerprint(both), std::nullopt);
    ASSERT_TRUE(QFile::remove(folder("work") + QStringLiteral("/.one.ics.Xy12Ab.hmtmp")));
    EXPECT_EQ(EKEventStore::lastCalendarFoldersFingerprint(both), std::nullopt);
}

namespace {

qint64 nanosecondsOf(const struct timespec &time)
{
    return qint64(time.tv_sec) * 1000000000LL + qint64(time.tv_nsec);
}

// The newest change of the folder and of every file in it.
qint64 newestChangeNsIn(const QString &folder)
{
    qint64 newest = 0;
    QStringList paths{folder};
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        paths.append(folder + u'/' + name);
    for (const QString &path : paths) {
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0)
            newest = std::max({newest, nanosecondsOf(status.st_mtim), nanosecondsOf(status.st_ctim)});
    }
    return newest;
}

qint64 realTimeNs()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanosecondsOf(now);
}

// Rewrites the probe file until the file clock stamps it later than the moment by the gap: changes
// made from then on are told apart from those before the moment by their times. Fails after 5 s.
void awaitFileClockPast(const QString &probe, qint64 momentNs, qint64 gapNs)
{
    const qint64 deadlineNs = realTimeNs() + 5LL * 1000 * 1000 * 1000;
    struct stat status = {};
    do {
        writeAsOtherProgram(probe, QByteArray::number(realTimeNs()));
        ASSERT_EQ(::lstat(QFile::encodeName(probe).constData(), &status), 0);
        ASSERT_LT(realTimeNs(), deadlineNs) << "the file clock did not move past the moment";
    } while (nanosecondsOf(status.st_ctim) <= momentNs + gapNs);
}

quint64 fileDigest(const QString &path)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return folderstate::stampDigest(status);
}

} // namespace

// A folder whose files changed since its last look only by this process's own writes (each file as
// its write left it) gives its state at once, and the state it had before those writes; any change of
// another program besides (an edit in place or a rewrite of the file we wrote, an add, a removal, a
// temporary file) or a removal of our own gives none, as a change within the margin always did.
TEST_F(CalendarFoldersFingerprintTest, OwnWritesAreToldFromEveryOtherChange)
{
    const QStringList work{QStringLiteral("work")};
    // The file the store wrote, named by the store.
    QString written;
    struct Row
    {
        const char *name;
        std::function<void(const CalendarFoldersFingerprintTest &)> change;
        bool isTold;
    };
    const Row rows[] = {
        {"nothing else", [](const CalendarFoldersFingerprintTest &) {}, true},
        {"the file we wrote edited in place, its size and time kept",
         [&written](const CalendarFoldersFingerprintTest &) {
             editInPlaceKeepingSizeAndTime(written, "SUMMARY:Own", "SUMMARY:own");
         },
         false},
        {"the file we wrote rewritten through a rename",
         [&written](const CalendarFoldersFingerprintTest &) { writeAsOtherProgram(written, readAll(written)); }, false},
        {"another event added", &CalendarFoldersFingerprintTest::addSecondEvent, false},
        {"another event removed", &CalendarFoldersFingerprintTest::removeFirstEvent, false},
        {"a temporary file left",
         [](const CalendarFoldersFingerprintTest &test) {
             QFile file(test.folder("work") + QStringLiteral("/.one.ics.Xy12Ab.hmtmp"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         false},
        {"an event removed by this process",
         [this](const CalendarFoldersFingerprintTest &) {
             const auto store = eventStore();
             const auto window =
                 store->predicateForEventsWithStartDate(at("2026-03-01 00:00"), at("2026-04-01 00:00"), {});
             for (const auto &event : store->eventsMatchingPredicate(window)) {
                 if (event->title() == QStringLiteral("Review")) {
                     ASSERT_TRUE(store->removeEvent(event, EKSpan::ThisEvent, true).ok());
                 }
             }
         },
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        makeCalendars();
        QFile::remove(folder("work") + QStringLiteral("/.one.ics.Xy12Ab.hmtmp"));
        if (!written.isEmpty())
            QFile::remove(written);
        std::optional<quint64> kept;
        {
            const SettledMargin settled(std::chrono::nanoseconds(0));
            kept = fingerprint(work);
        }
        ASSERT_TRUE(kept.has_value());
        const qint64 settledUntilNs = newestChangeNsIn(folder("work"));
        awaitFileClockPast(root() + QStringLiteral("/probe"), settledUntilNs, 50LL * 1000 * 1000);
        const auto store = eventStore();
        auto event = EKEvent::eventWithEventStore(store);
        event->setCalendar(store->calendarWithIdentifier(QStringLiteral("work")));
        event->setTitle(QStringLiteral("Own"));
        event->setStartDate(at("2026-03-16 10:00"));
        event->setEndDate(at("2026-03-16 11:00"));
        ASSERT_TRUE(store->saveEvent(event, EKSpan::ThisEvent, true).ok());
        QStringList ownFiles = QDir(folder("work")).entryList({QStringLiteral("*.ics")}, QDir::Files);
        ownFiles.removeAll(QStringLiteral("one.ics"));
        ASSERT_EQ(ownFiles.size(), 1) << ownFiles.join(u' ').toStdString();
        written = folder("work") + u'/' + ownFiles.first();
        row.change(*this);
        // Every change before the write counts as settled, the write and what followed it do not.
        const SettledMargin margin(std::chrono::nanoseconds(realTimeNs() - settledUntilNs - 10LL * 1000 * 1000));
        const std::optional<quint64> now = fingerprint(work);
        EXPECT_EQ(now.has_value(), row.isTold);
        const folderstate::ScopedStatesOfLastLook beforeOwnChanges(
            folderstate::ScopedStatesOfLastLook::Which::BeforeOwnChanges);
        const std::optional<quint64> before = fingerprint(work);
        if (!row.isTold) {
            EXPECT_NE(before, kept) << "another program's change is hidden in the state before our write";
            continue;
        }
        EXPECT_NE(now, kept);
        EXPECT_EQ(before, kept) << "the state before the write is not the one kept";
        EXPECT_EQ(beforeOwnChanges.ownChangedStamps(), QList<quint64>{fileDigest(written)});
    }
}

// A folder whose files changed within the margin gives no state, but what it found stands where it
// equals what a settled look found: the files a process changed and noted before that look hold the
// status it found, in a process that noted nothing.
TEST_F(CalendarFoldersFingerprintTest, AFreshStateIsFoundAsItIsAndStandsOnlyBesideAnEqualOne)
{
    const QStringList work{QStringLiteral("work")};
    std::optional<quint64> kept;
    {
        const SettledMargin settled(std::chrono::nanoseconds(0));
        kept = fingerprint(work);
    }
    ASSERT_TRUE(kept.has_value());
    const SettledMargin unsettled(std::chrono::hours(1));
    const auto found = [this, &work](folderstate::ScopedStatesOfLastLook::Which which) {
        EXPECT_EQ(fingerprint(work), std::nullopt) << "a state within the margin was given as settled";
        const folderstate::ScopedStatesOfLastLook scope(which);
        return fingerprint(work);
    };
    EXPECT_EQ(found(folderstate::ScopedStatesOfLastLook::Which::AsFound), kept);
    EXPECT_EQ(found(folderstate::ScopedStatesOfLastLook::Which::BeforeOwnChanges), kept);
    editInPlaceKeepingSizeAndTime(folder("work") + QStringLiteral("/one.ics"));
    EXPECT_NE(found(folderstate::ScopedStatesOfLastLook::Which::AsFound), kept);
    EXPECT_NE(found(folderstate::ScopedStatesOfLastLook::Which::BeforeOwnChanges), kept);
    // A temporary file of a replacement leaves nothing found at all.
    writeAsOtherProgram(folder("work") + QStringLiteral("/.one.ics.Xy12Ab.hmtmp"), eventText("half"));
    EXPECT_EQ(found(folderstate::ScopedStatesOfLastLook::Which::AsFound), std::nullopt);
}
