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

// An edit in place as a program that keeps the file's time makes it: same size, same time.
void editInPlaceKeepingSizeAndTime(const QString &path)
{
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(eventText("fiRst")), eventText("first").size());
    file.close();
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

class CalendarFoldersFingerprintTest : public CalendarFolderTest
{
public:
    QString folder(const char *calendar) const { return root() + u'/' + QLatin1String(calendar); }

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
        {"an event added",
         [](const CalendarFoldersFingerprintTest &test) {
             writeAsOtherProgram(test.folder("work") + QStringLiteral("/two.ics"), eventText("second"));
         },
         false},
        {"an event removed",
         [](const CalendarFoldersFingerprintTest &test) {
             ASSERT_TRUE(QFile::remove(test.folder("work") + QStringLiteral("/one.ics")));
         },
         false},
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
