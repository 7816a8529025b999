// A calendar list takes a folder's kinds of item from its index while the folder is as the index
// tells, and the files are read when a call first asks for them; a folder changed since its index is
// looked at whole. The kinds an index tells follow its later blocks, and an index cut short tells none.
#include "platform/eventkit/support/CalendarFolderFixture.h"
#include "foundation/QtPrinters.h"

#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/ICalendarFolder.h"
#include "platform/eventkit/ICalendarFolderIndex.h"
#include "platform/eventkit/ICalendarIndexKindsNote.h"
#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/FolderState.h"

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace platform;
using namespace eventkittest;

namespace {

QByteArray eventText(const QByteArray &uid, const QByteArray &title)
{
    return eventItem(uid, "DTSTART:20260302T090000Z\r\nDURATION:PT1H\r\nSUMMARY:" + title + "\r\n");
}

QByteArray todoText(const QByteArray &uid, const QByteArray &title)
{
    return "BEGIN:VTODO\r\nUID:" + uid + "\r\nSUMMARY:" + title + "\r\nEND:VTODO\r\n";
}

// Sets the folder's time a minute before its index's: nothing came into the folder since.
void ageFolderBeforeIndex(const QString &folder)
{
    struct stat index = {};
    ASSERT_EQ(::stat(QFile::encodeName(icalindex::indexPathFor(folder)).constData(), &index), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, index.st_mtim};
    times[1].tv_sec -= 60;
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), times, 0), 0);
}

// An index line of the name with these kinds of item ("E-", "T-", "ED-", ...).
QByteArray entry(const QByteArray &name, const QByteArray &kinds)
{
    return indexSigned(name + "\t10\t20\t30\t40\t" + kinds + "\t" + name.chopped(4) + "\tTitle\t0\t100\t") + '\n';
}

} // namespace

class ICalendarFolderListTest : public CalendarFolderTest
{
protected:
    void SetUp() override
    {
        CalendarFolderTest::SetUp();
        m_folder = makeCalendarFolder(QStringLiteral("work"), QStringLiteral("Work"));
        writeAsOtherProgram(m_folder + QStringLiteral("/a.ics"), calendarText(eventText("a", "A")));
        writeAsOtherProgram(m_folder + QStringLiteral("/b.ics"), calendarText(eventText("b", "B")));
        // A first run's look, which leaves the index for the next run.
        ICalendarFolder first(m_folder);
        ASSERT_TRUE(first.refresh(ICalendarFolder::Rescan::Now).ok());
        ASSERT_TRUE(QFile::exists(icalindex::indexPathFor(m_folder)));
    }

    std::optional<icalindex::IndexedKinds> kindsOfIndexText(const QByteArray &text) const
    {
        writeAsOtherProgram(icalindex::indexPathFor(m_folder), text);
        return icalindex::kindsOfIndex(m_folder);
    }

    QString m_folder;
};

TEST_F(ICalendarFolderListTest, ACurrentIndexGivesTheKindsAndTheFilesAreReadWhenAskedFor)
{
    ageFolderBeforeIndex(m_folder);
    const QByteArray index = readAll(icalindex::indexPathFor(m_folder));
    ICalendarFolder listed(m_folder);
    ASSERT_TRUE(listed.refreshForList(true).ok());
    EXPECT_TRUE(listed.isOnlyListed());
    EXPECT_TRUE(listed.hasEvents());
    EXPECT_FALSE(listed.hasTodos());
    EXPECT_FALSE(listed.isAddressBookFolder());
    // A second list while the index holds keeps the folder listed only.
    ASSERT_TRUE(listed.refreshForList(false).ok());
    EXPECT_TRUE(listed.isOnlyListed());

    // The first question about the files looks at them, as a run's first look does.
    const auto found = listed.fileForUid(QStringLiteral("b"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fileName(), QStringLiteral("b.ics"));
    EXPECT_FALSE(listed.isOnlyListed());
    EXPECT_EQ(listed.describedFiles().size(), 2);
    EXPECT_TRUE(listed.hasEvents());
    EXPECT_FALSE(listed.hasTodos());
    EXPECT_EQ(readAll(icalindex::indexPathFor(m_folder)), index);
}

// Another program's new file changes the folder's time: the list looks at every file and sees it.
// So does a write of ours to a folder only listed.
TEST_F(ICalendarFolderListTest, AFolderChangedSinceItsIndexIsLookedAtWhole)
{
    writeAsOtherProgram(m_folder + QStringLiteral("/t.ics"), calendarText(todoText("t", "T")));
    ICalendarFolder changed(m_folder);
    ASSERT_TRUE(changed.refreshForList(true).ok());
    EXPECT_FALSE(changed.isOnlyListed());
    EXPECT_TRUE(changed.hasEvents());
    EXPECT_TRUE(changed.hasTodos());
    EXPECT_EQ(changed.describedFiles().size(), 3);

    ageFolderBeforeIndex(m_folder);
    ICalendarFolder written(m_folder);
    ASSERT_TRUE(written.refreshForList(true).ok());
    ASSERT_TRUE(written.isOnlyListed());
    ASSERT_TRUE(written.removeFile(QStringLiteral("a.ics")).ok());
    EXPECT_FALSE(written.isOnlyListed());
    EXPECT_FALSE(written.fileForUid(QStringLiteral("a")));
    EXPECT_TRUE(written.fileForUid(QStringLiteral("b")));
    EXPECT_TRUE(written.fileForUid(QStringLiteral("t")));
}

TEST_F(ICalendarFolderListTest, TheKindsOfAnIndexFollowItsLaterBlocks)
{
    const QByteArray whole = kIndexHeader + entry("a.ics", "E-") + entry("b.ics", "E-") + "END 2\n";
    struct Row
    {
        const char *name;
        QByteArray text;
        bool hasEvents;
        bool hasTodos;
    };
    const Row rows[] = {
        {"whole", whole, true, false},
        {"one event made a to-do", whole + entry("a.ics", "T-") + "END 1\n", true, true},
        {"both made to-dos", whole + entry("a.ics", "T-") + entry("b.ics", "T-") + "END 2\n", false, true},
        {"both made to-dos over two blocks", whole + entry("a.ics", "T-") + "END 1\n" + entry("b.ics", "T-") + "END 1\n",
         false, true},
        {"an event again", whole + entry("a.ics", "T-") + entry("b.ics", "T-") + "END 2\n" + entry("a.ics", "ET-") +
             "END 1\n", true, true},
        {"a damaged file holds no kind", kIndexHeader + entry("a.ics", "ED-") + "END 1\n", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<icalindex::IndexedKinds> kinds = kindsOfIndexText(row.text);
        ASSERT_TRUE(kinds);
        EXPECT_TRUE(kinds->hasFiles);
        EXPECT_EQ(kinds->hasEvents, row.hasEvents);
        EXPECT_EQ(kinds->hasTodos, row.hasTodos);
    }
    const QByteArray cut = whole.chopped(6);
    for (const QByteArray &damaged : {cut, whole + entry("a.ics", "T-") + "END 2\n", kIndexHeader + "a.ics\tE-\nEND 1\n",
                                      QByteArray("HMCALINDEX 6\n") + whole.mid(kIndexHeader.size())}) {
        SCOPED_TRACE(damaged.toStdString());
        EXPECT_FALSE(kindsOfIndexText(damaged));
    }
    // A list of a folder whose index is damaged looks at its files.
    kindsOfIndexText(cut);
    ageFolderBeforeIndex(m_folder);
    ICalendarFolder listed(m_folder);
    ASSERT_TRUE(listed.refreshForList(true).ok());
    EXPECT_FALSE(listed.isOnlyListed());
    EXPECT_EQ(listed.describedFiles().size(), 2);
}

// A loaded index tells the same kinds as the fields a list reads of it: its later blocks replace
// earlier entries, and a damaged file holds no kind.
TEST_F(ICalendarFolderListTest, ALoadedIndexTellsTheKindsItsFieldsTell)
{
    const QByteArray whole = kIndexHeader + entry("a.ics", "E-") + entry("b.ics", "T-") + "END 2\n";
    for (const QByteArray &text :
         {whole, whole + entry("b.ics", "E-") + "END 1\n", whole + entry("a.ics", "ED-") + "END 1\n",
          kIndexHeader + entry("a.ics", "ETD-") + "END 1\n"}) {
        SCOPED_TRACE(text.toStdString());
        const std::optional<icalindex::IndexedKinds> fields = kindsOfIndexText(text);
        const std::optional<icalindex::LoadedIndex> loaded = icalindex::loadIndex(m_folder);
        ASSERT_TRUE(fields);
        ASSERT_TRUE(loaded);
        const icalindex::IndexedKinds kinds = icalindex::kindsOf(*loaded);
        EXPECT_EQ(kinds.hasFiles, fields->hasFiles);
        EXPECT_EQ(kinds.hasEvents, fields->hasEvents);
        EXPECT_EQ(kinds.hasTodos, fields->hasTodos);
    }
}

namespace {

// The index's line of the file, its fields without the checksum.
QByteArrayList indexFieldsOf(const QString &folder, const QByteArray &fileName)
{
    for (const QByteArray &line : readAll(icalindex::indexPathFor(folder)).split('\n')) {
        if (line.startsWith(fileName + '\t'))
            return line.split('\t').mid(0, line.count('\t'));
    }
    return {};
}

// The index with the file's line in place of the one it holds.
void replaceIndexLine(const QString &folder, const QByteArray &fileName, const QByteArray &line)
{
    QByteArrayList lines = readAll(icalindex::indexPathFor(folder)).split('\n');
    for (QByteArray &kept : lines) {
        if (kept.startsWith(fileName + '\t'))
            kept = line;
    }
    writeAsOtherProgram(icalindex::indexPathFor(folder), lines.join('\n'));
}

// The lines the console gets while the call runs.
template <typename Call>
QString consoleLinesOf(const Call &call)
{
    QTemporaryFile logFile;
    EXPECT_TRUE(logFile.open());
    const int previous = setConsoleLogDescriptor(logFile.handle());
    call();
    setConsoleLogDescriptor(previous);
    QFile log(logFile.fileName());
    EXPECT_TRUE(log.open(QIODevice::ReadOnly));
    return QString::fromUtf8(log.readAll());
}

} // namespace

// A list loads the index whole and keeps its entries for the first look at the files: an index
// another program replaced in between is read as it stands then, and one whose line does not match
// its checksum gives its kinds all the same, its damage logged once, when the files are looked at.
TEST_F(ICalendarFolderListTest, TheFirstLookTakesTheIndexAsItStandsThen)
{
    ageFolderBeforeIndex(m_folder);
    ICalendarFolder listed(m_folder);
    ASSERT_TRUE(listed.refreshForList(true).ok());
    ASSERT_TRUE(listed.isOnlyListed());
    QByteArrayList fields = indexFieldsOf(m_folder, "a.ics");
    ASSERT_EQ(fields.size(), 11);
    fields[6] = "renamed";
    replaceIndexLine(m_folder, "a.ics", indexSigned(fields.join('\t')));
    const auto uidsOfA = [](ICalendarFolder &folder) {
        for (const auto &file : folder.describedFiles()) {
            if (file->fileName() == QStringLiteral("a.ics"))
                return file->uids();
        }
        return QStringList();
    };
    EXPECT_EQ(uidsOfA(listed), QStringList{QStringLiteral("renamed")});

    fields[6] = "a";
    replaceIndexLine(m_folder, "a.ics", indexSigned(fields.join('\t')).replace("\tA\t", "\tZ\t"));
    ageFolderBeforeIndex(m_folder);
    ICalendarFolder damaged(m_folder);
    const QString listLog = consoleLinesOf([&damaged] { ASSERT_TRUE(damaged.refreshForList(true).ok()); });
    EXPECT_EQ(listLog, QString());
    EXPECT_TRUE(damaged.isOnlyListed());
    EXPECT_TRUE(damaged.hasEvents());
    EXPECT_FALSE(damaged.hasTodos());
    const QString lookLog = consoleLinesOf([&damaged] { EXPECT_EQ(damaged.describedFiles().size(), 2); });
    EXPECT_EQ(lookLog.count(QStringLiteral("is made again")), 1) << lookLog.toStdString();
    EXPECT_FALSE(damaged.isOnlyListed());
    EXPECT_EQ(uidsOfA(damaged), QStringList{QStringLiteral("a")});
}

// A UID names its file: unsafe and non-ASCII characters become '_', a leading dot or an empty UID
// gets a '_' first, and the name before ".ics" is at most 200 characters.
TEST(ICalendarFolderNames, FileNamesOfUids)
{
    EXPECT_EQ(ICalendarFolder::fileNameForUid(QStringLiteral("Ab-9_x@host.org")), QStringLiteral("Ab-9_x@host.org.ics"));
    EXPECT_EQ(ICalendarFolder::fileNameForUid(QStringLiteral("a/b c:\u00e9\u4e2d")), QStringLiteral("a_b_c___.ics"));
    EXPECT_EQ(ICalendarFolder::fileNameForUid(QStringLiteral(".hidden")), QStringLiteral("_.hidden.ics"));
    EXPECT_EQ(ICalendarFolder::fileNameForUid(QString()), QStringLiteral("_.ics"));
    const QString longUid(250, QLatin1Char('u'));
    EXPECT_EQ(ICalendarFolder::fileNameForUid(longUid), QString(200, QLatin1Char('u')) + QStringLiteral(".ics"));
    EXPECT_EQ(ICalendarFolder::fileNameForUid(QLatin1Char('.') + longUid),
              QStringLiteral("_.") + QString(198, QLatin1Char('u')) + QStringLiteral(".ics"));
}

// A file of many items is described with each title once, in the order they first come.
TEST_F(ICalendarFolderListTest, AFileOfManyItemsNamesEachUidAndTitleOnce)
{
    QByteArray items;
    QStringList uids;
    QStringList titles;
    for (int index = 0; index < 40; ++index) {
        const QByteArray uid = "many-" + QByteArray::number(index);
        // Twenty titles, each twice: more than a few, so the later ones are found again in a set.
        const QByteArray title = "Title " + QByteArray::number(index % 20);
        items += eventText(uid, title);
        if (!uids.contains(QString::fromLatin1(uid)))
            uids.append(QString::fromLatin1(uid));
        if (!titles.contains(QString::fromLatin1(title)))
            titles.append(QString::fromLatin1(title));
    }
    writeAsOtherProgram(m_folder + QStringLiteral("/many.ics"), calendarText(items));
    ICalendarFolder folder(m_folder);
    ASSERT_TRUE(folder.refresh(ICalendarFolder::Rescan::Now).ok());
    const auto files = folder.describedFiles();
    const auto many = std::find_if(files.cbegin(), files.cend(),
                                   [](const auto &file) { return file->fileName() == QStringLiteral("many.ics"); });
    ASSERT_NE(many, files.cend());
    EXPECT_EQ((*many)->uids(), uids);
    EXPECT_EQ((*many)->titles(), titles);
}

namespace {

struct stat indexStatus(const QString &folder)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(QFile::encodeName(icalindex::indexPathFor(folder)).constData(), &status), 0);
    return status;
}

} // namespace

// A settled index's kinds are noted beside it and read from the note while the index stands as it
// was; an index written again (here at the same size, within the margin) or a note changed by hand
// stands for nothing, and the index is read.
TEST_F(ICalendarFolderListTest, TheKindsNoteStandsOnlyForTheIndexItWasKeptFor)
{
    struct ShortMargin
    {
        const std::chrono::nanoseconds saved = folderstate::settledMargin();
        ShortMargin() { folderstate::setSettledMargin(std::chrono::nanoseconds(0)); }
        ~ShortMargin() { folderstate::setSettledMargin(saved); }
    } shortMargin;
    const QString indexPath = icalindex::indexPathFor(m_folder);
    const QString notePath = icalindex::kindsnote::pathBeside(indexPath);
    QFile::remove(notePath);
    const QByteArray events = kIndexHeader + entry("a.ics", "E-") + "END 1\n";
    const QByteArray todos = kIndexHeader + entry("a.ics", "T-") + "END 1\n";
    ASSERT_EQ(events.size(), todos.size());

    // Just written, the index is read and no note kept; settled, the note is kept, 0600.
    writeAsOtherProgram(indexPath, events);
    ASSERT_TRUE(icalindex::kindsOfIndex(m_folder));
    EXPECT_FALSE(QFile::exists(notePath));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(icalindex::kindsOfIndex(m_folder));
    const QByteArray note = readAll(notePath);
    EXPECT_TRUE(note.startsWith("HMIndexKinds 1 "));
    EXPECT_EQ(QFile::permissions(notePath) & 0x0077, 0);
    const auto noted = icalindex::kindsnote::read(indexPath, indexStatus(m_folder));
    ASSERT_TRUE(noted);
    EXPECT_TRUE(noted->hasFiles && noted->hasEvents && !noted->hasTodos);
    EXPECT_TRUE(icalindex::kindsOfIndex(m_folder)->hasEvents);
    EXPECT_EQ(readAll(notePath), note);

    // The same size written again: the note no longer matches, the index tells the to-do.
    writeAsOtherProgram(indexPath, todos);
    EXPECT_FALSE(icalindex::kindsnote::read(indexPath, indexStatus(m_folder)));
    const auto rewritten = icalindex::kindsOfIndex(m_folder);
    ASSERT_TRUE(rewritten);
    EXPECT_TRUE(rewritten->hasTodos);
    EXPECT_FALSE(rewritten->hasEvents);

    // A note changed by hand is no note: the index is read, and the note kept again once settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(icalindex::kindsOfIndex(m_folder));
    QByteArray changed = readAll(notePath);
    ASSERT_FALSE(changed.isEmpty());
    changed[changed.indexOf(' ', 15) + 2] = '1'; // claims events too
    writeAsOtherProgram(notePath, changed);
    EXPECT_FALSE(icalindex::kindsnote::read(indexPath, indexStatus(m_folder)));
    const auto afterDamage = icalindex::kindsOfIndex(m_folder);
    ASSERT_TRUE(afterDamage);
    EXPECT_FALSE(afterDamage->hasEvents);
    EXPECT_TRUE(icalindex::kindsnote::read(indexPath, indexStatus(m_folder)));

    // A listed folder takes its kinds from the note as from the index.
    ageFolderBeforeIndex(m_folder);
    ICalendarFolder listed(m_folder);
    ASSERT_TRUE(listed.refreshForList(true).ok());
    EXPECT_TRUE(listed.isOnlyListed());
    EXPECT_TRUE(listed.hasTodos());
    EXPECT_FALSE(listed.hasEvents());
}
