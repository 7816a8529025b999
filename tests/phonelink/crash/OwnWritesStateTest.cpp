// The phone road over the folder stores when a sync writes the phone's changes into them and finds
// nothing else changed: it leaves the folders unread after its writes and keeps their new state, so
// the next sync reads nothing either; another program's edit (in place, keeping size and time; or a
// rewrite through a rename) of a file the sync just wrote, and an add and a deletion made right
// after, each still reach the phone; and a run killed as it keeps its states loses and doubles nothing.

#include "FolderRoadRig.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <cctype>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

using trialrecords::Content;

namespace {

constexpr int kContacts = 0;
constexpr int kEvents = 1;
const QString kOwnWritesOnly = QStringLiteral("store changed only by this sync's own writes");
const QString kNotRead = QStringLiteral("store is as the last sync read and sent it");

QHash<QString, Content> desktopContentsOf(const FolderRoadRig &rig, int conduit)
{
    QHash<QString, Content> contents;
    for (const Content &content : trialrecords::desktopContents(rig.folder(conduit), conduit))
        contents.insert(content.name, content);
    return contents;
}

// The phone's first record of the conduit gets the note; gives what each side must hold after a sync.
QHash<QString, Content> changeOnPhone(FolderRoadRig &rig, int conduit, const QString &note)
{
    const QList<phonepeer::PhoneRecord> phone = rig.peer().records(trialrecords::phoneConduit(conduit));
    EXPECT_FALSE(phone.isEmpty());
    if (phone.isEmpty())
        return {};
    QMap<QString, QString> fields = phone.first().fields;
    fields.insert(QStringLiteral("NOTE"), note);
    EXPECT_TRUE(rig.peer().updatePhoneRecord(trialrecords::phoneConduit(conduit), phone.first().uid, fields));
    QHash<QString, Content> expected = desktopContentsOf(rig, conduit);
    const Content changed = trialrecords::phoneContent(conduit, fields);
    expected.insert(changed.name, changed);
    return expected;
}

// The item file of the conduit's folder holding the text; empty when none does.
QString fileHolding(const FolderRoadRig &rig, int conduit, const QString &text)
{
    QString found;
    trialrecords::forEachItemFile(rig.folder(conduit), [&](const QString &path, const QByteArray &bytes) {
        if (bytes.contains(text.toUtf8()))
            found = path;
    });
    return found;
}

// Another program's rewrite of a file: a temporary file beside it with the note's first letter turned,
// renamed over it.
void rewriteThroughRename(const QString &path, const QByteArray &property)
{
    QFile original(path);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly)) << path.toStdString();
    QByteArray text = original.readAll();
    original.close();
    const qsizetype at = text.indexOf(property) + property.size();
    ASSERT_GE(at, property.size()) << text.toStdString();
    const int letter = static_cast<unsigned char>(text[at]);
    text[at] = char(std::isupper(letter) ? std::tolower(letter) : std::toupper(letter));
    const QString temporary = QFileInfo(path).path() + QStringLiteral("/.other-program.tmp");
    QFile rewritten(temporary);
    ASSERT_TRUE(rewritten.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(rewritten.write(text), text.size());
    rewritten.close();
    ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()), 0);
}

QHash<QString, Content> withFileContent(QHash<QString, Content> expected, int conduit, const QString &path)
{
    QFile file(path);
    const Content content =
        trialrecords::itemContent(conduit, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    expected.insert(content.name, content);
    return expected;
}

// Another program adds an item beside the file and removes the file; gives what each side must hold.
QHash<QString, Content> addBesideAndRemove(int conduit, const QString &removed, const QString &uid, int serial,
                                           QHash<QString, Content> expected)
{
    const QString added = QFileInfo(removed).path() + u'/' + uid +
                          (conduit == kContacts ? QStringLiteral(".vcf") : QStringLiteral(".ics"));
    QFile file(added);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        trialrecords::desktopItem(conduit, uid, trialrecords::recordName("Desk", conduit, serial).trimmed(), serial));
    file.close();
    expected = withFileContent(std::move(expected), conduit, added);
    QFile gone(removed);
    EXPECT_TRUE(gone.open(QIODevice::ReadOnly));
    expected.remove(trialrecords::itemContent(conduit, gone.readAll()).name);
    gone.close();
    EXPECT_TRUE(QFile::remove(removed));
    return expected;
}

// A rig synced twice with every state taken as settled (the first sync reads without deletions, the
// second with them, as every later one), whose later runs take states as settled after the margin:
// with kUnsettled, none is, as when runs follow each other, and another program's writes, within the
// margin, as a user's quick syncs do.
constexpr int kUnsettled = 3600 * 1000;
void prepareSyncedTwice(FolderRoadRig &rig, int laterMarginMs)
{
    rig.setSettledMarginMs(0);
    ASSERT_TRUE(rig.run());
    ASSERT_TRUE(rig.run());
    rig.setSettledMarginMs(laterMarginMs);
}

// How many runs so far left the contacts' or the calendar's folder unread. The reminder list, read as
// its fetch found it, is read whenever that fetch found it within the margin.
qsizetype unreadContactsAndCalendars(const FolderRoadRig &rig)
{
    return rig.logLinesHolding(QStringLiteral("The Contact ") + kNotRead) +
           rig.logLinesHolding(QStringLiteral("The Calendar ") + kNotRead);
}

} // namespace

TEST(OwnWritesState, ASyncWritingThePhonesChangesLeavesTheFoldersUnreadAndKeepsTheirState)
{
    FolderRoadRig rig("Europe/Paris");
    prepareSyncedTwice(rig, kUnsettled);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const QHash<QString, Content> contacts = changeOnPhone(rig, kContacts, QStringLiteral("Contact %1").arg(round));
        const QHash<QString, Content> events = changeOnPhone(rig, kEvents, QStringLiteral("Event %1").arg(round));
        const qsizetype ownWritesOnly = rig.logLinesHolding(kOwnWritesOnly);
        ASSERT_TRUE(rig.run());
        EXPECT_EQ(rig.logLinesHolding(kOwnWritesOnly), ownWritesOnly + 2) << "a folder was read after the writes";
        expectContents(rig, kContacts, contacts);
        expectContents(rig, kEvents, events);
        // The state kept after the writes stands for the next sync: the phone lists the desktop's
        // writes as its own changes once, and the sync after that has nothing new.
        ASSERT_TRUE(rig.run());
        const qsizetype notRead = unreadContactsAndCalendars(rig);
        expectASyncWithNothingNewWritesNothing(rig);
        EXPECT_EQ(unreadContactsAndCalendars(rig), notRead + 2) << "a folder was read with nothing new";
        expectContents(rig, kContacts, contacts);
        expectContents(rig, kEvents, events);
    }
}

// A sync that writes the phone's change to a contact into a settled folder, which it listed as it
// opened the store, tells the folder's state after its writes from that listing and its own writes:
// it does not state every contact file again.
TEST(OwnWritesState, ASyncWritingThePhonesChangesStatesTheContactFilesOnce)
{
    FolderRoadRig rig("Europe/Madrid");
    prepareSyncedTwice(rig, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const QHash<QString, Content> contacts = changeOnPhone(rig, kContacts, QStringLiteral("Looked %1").arg(round));
        const qsizetype ownWritesOnly = rig.logLinesHolding(kOwnWritesOnly);
        ASSERT_TRUE(rig.run());
        EXPECT_TRUE(rig.lastRunOutput().contains("  looks at every file, Contacts: 0\n")) << rig.lastRunOutput().toStdString();
        EXPECT_EQ(rig.logLinesHolding(kOwnWritesOnly), ownWritesOnly + 1) << "the folder was read after the writes";
        expectContents(rig, kContacts, contacts);
        // The phone lists the desktop's write back once; then nothing is new.
        ASSERT_TRUE(rig.run());
        expectContents(rig, kContacts, contacts);
    }
    expectASyncWithNothingNewWritesNothing(rig);
}

namespace {

// A change to the file the writing sync just wrote: each side must then hold what the file holds.
std::function<QHash<QString, Content>(const FolderRoadRig &, const QString &, QHash<QString, Content>)>
editOfWritten(int conduit, std::function<void(const QString &written)> edit)
{
    return [conduit, edit = std::move(edit)](const FolderRoadRig &, const QString &written,
                                             QHash<QString, Content> expected) {
        edit(written);
        return withFileContent(std::move(expected), conduit, written);
    };
}

} // namespace

TEST(OwnWritesState, AnotherProgramsChangeRightAfterAWritingSyncArrives)
{
    FolderRoadRig rig("America/New_York");
    prepareSyncedTwice(rig, kUnsettled);
    struct Row
    {
        const char *name;
        int conduit;
        // Changes the desktop after the writing sync; gives what each side must hold.
        std::function<QHash<QString, Content>(const FolderRoadRig &, const QString &written, QHash<QString, Content>)>
            change;
    };
    const Row rows[] = {
        {"a contact just written edited in place, its size, time and date kept", kContacts,
         editOfWritten(kContacts,
                       [](const QString &written) { editInPlaceKeepingSizeAndTime(written, "NOTE:", QByteArray()); })},
        {"a contact just written edited in place, its size and time kept", kContacts,
         editOfWritten(kContacts,
                       [](const QString &written) { editInPlaceKeepingSizeAndTime(written, "NOTE:", "REV:", 1); })},
        {"an event just written edited in place, its size and time kept", kEvents,
         editOfWritten(
             kEvents,
             [](const QString &written) { editInPlaceKeepingSizeAndTime(written, "DESCRIPTION:", QByteArray()); })},
        {"an event just written rewritten through a rename", kEvents,
         editOfWritten(kEvents, [](const QString &written) { rewriteThroughRename(written, "DESCRIPTION:"); })},
        {"a contact just written rewritten through a rename", kContacts,
         editOfWritten(kContacts, [](const QString &written) { rewriteThroughRename(written, "NOTE:"); })},
        {"a contact added and another deleted", kContacts,
         [](const FolderRoadRig &rig, const QString &, QHash<QString, Content> expected) {
             const QString deleted = fileHolding(rig, kContacts, QStringLiteral(";Desk;;;"));
             return addBesideAndRemove(kContacts, deleted, QStringLiteral("added-after"), 40, std::move(expected));
         }},
    };
    int serial = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString note = QStringLiteral("Written %1").arg(++serial);
        QHash<QString, Content> expected = changeOnPhone(rig, row.conduit, note);
        ASSERT_TRUE(rig.run());
        const QString written = fileHolding(rig, row.conduit, note);
        ASSERT_FALSE(written.isEmpty()) << "the phone's change was not written";
        expected = row.change(rig, written, std::move(expected));
        if (HasFailure())
            return;
        ASSERT_TRUE(rig.run());
        expectContents(rig, row.conduit, expected);
        // The phone lists the desktop's change back once: then both sides hold it and nothing is new.
        ASSERT_TRUE(rig.run());
        expectContents(rig, row.conduit, expected);
        if (HasFailure())
            return;
    }
    // Each change was sent once: the syncs after them send nothing again.
    ASSERT_TRUE(rig.run());
    expectASyncWithNothingNewWritesNothing(rig);
}

// A writing run keeps the state of the contacts, then of the calendar, then of the reminder list.
TEST(OwnWritesState, AWritingRunKilledAsItKeepsAStateLosesAndDoublesNothing)
{
    FolderRoadRig rig("Asia/Tokyo");
    // The phone lists only its own changes: what is tried here is the kept state, not the echo of a
    // desktop write that a killed run sent.
    rig.peer().setListReadings({phonepeer::ListReadings::Count::PageRows, false, false});
    // Each run keeps a state of its own: a run that keeps none leaves the next with none to match.
    prepareSyncedTwice(rig, 0);
    int serial = 0;
    for (const char *step : {"state-writing", "state-written"}) {
        bool isKilled = true;
        for (int occurrence = 1; isKilled; ++occurrence) {
            SCOPED_TRACE(testing::Message() << "killed at " << step << ":" << occurrence);
            ++serial;
            const QHash<QString, Content> contacts =
                changeOnPhone(rig, kContacts, QStringLiteral("Contact %1").arg(serial));
            const QHash<QString, Content> events = changeOnPhone(rig, kEvents, QStringLiteral("Event %1").arg(serial));
            isKilled = rig.runToKillPoint(QStringLiteral("%1:%2").arg(QLatin1String(step)).arg(occurrence));
            EXPECT_TRUE(isKilled || occurrence > 1) << "no state was written";
            ASSERT_LE(occurrence, 4);
            ASSERT_TRUE(rig.run());
            ASSERT_TRUE(rig.run());
            expectContents(rig, kContacts, contacts);
            expectContents(rig, kEvents, events);
            if (HasFailure())
                return;
        }
    }
    ASSERT_TRUE(rig.run());
    const qsizetype notRead = rig.logLinesHolding(kNotRead);
    expectASyncWithNothingNewWritesNothing(rig);
    EXPECT_EQ(rig.logLinesHolding(kNotRead), notRead + 3) << "a folder was read with nothing new";
}

namespace {

// An item file of the desktop's own records that does not hold the text: one the sync did not write.
QString deskFileWithout(const FolderRoadRig &rig, int conduit, const QString &text)
{
    QString found;
    trialrecords::forEachItemFile(rig.folder(conduit), [&](const QString &path, const QByteArray &bytes) {
        if (bytes.contains("Desk ") && bytes.contains(conduit == kContacts ? "BEGIN:VCARD" : "BEGIN:VEVENT") &&
            !bytes.contains(text.toUtf8()))
            found = path;
    });
    return found;
}

// Sets the times of every item file of the desktop a minute back, as those of a store's files written
// before are: an edit in place that keeps a file's time then leaves one before the edit's own date.
void ageItemFiles(const FolderRoadRig &rig)
{
    for (const int conduit : {kContacts, kEvents}) {
        trialrecords::forEachItemFile(rig.folder(conduit), [](const QString &path, const QByteArray &) {
            const QByteArray name = QFile::encodeName(path);
            struct stat status = {};
            ASSERT_EQ(::stat(name.constData(), &status), 0);
            struct timespec times[2] = {status.st_atim, status.st_mtim};
            times[0].tv_sec -= 60;
            times[1].tv_sec -= 60;
            ASSERT_EQ(::utimensat(AT_FDCWD, name.constData(), times, 0), 0);
        });
    }
}

// Changes the desktop file `other` while a sync is held; gives what each side must hold.
using Change = std::function<QHash<QString, Content>(const QString &other, QHash<QString, Content>)>;

// Another program's edit in place, its own date the moment of the edit (most often the second the
// sync began in) and so many seconds on.
Change editInPlaceStamped(int laterSeconds)
{
    return [laterSeconds](const QString &other, QHash<QString, Content> expected) {
        const bool isCard = other.endsWith(QStringLiteral(".vcf"));
        editInPlaceKeepingSizeAndTime(
            other, isCard ? "NOTE:" : "DESCRIPTION:", isCard ? "REV:" : "LAST-MODIFIED:", laterSeconds);
        return withFileContent(std::move(expected), isCard ? kContacts : kEvents, other);
    };
}

struct ChangeWhileWriting
{
    const char *name;
    int conduit;
    const char *pausePoint;
    Change change;
};

// For each row, a sync writing a change of the phone's is held at the pause point while the change is
// made to a desktop file the sync did not write: both sides hold both changes after the next sync and
// the one after it, and a last sync has nothing new.
void expectChangesWhileWritingArrive(FolderRoadRig &rig, std::initializer_list<ChangeWhileWriting> rows)
{
    int serial = 0;
    for (const ChangeWhileWriting &row : rows) {
        SCOPED_TRACE(row.name);
        const QString note = QStringLiteral("Written while changed %1").arg(++serial);
        QHash<QString, Content> expected = changeOnPhone(rig, row.conduit, note);
        const QString other = deskFileWithout(rig, row.conduit, note);
        ASSERT_FALSE(other.isEmpty());
        ASSERT_TRUE(rig.runChangingAt(QLatin1String(row.pausePoint), [&] {
            ASSERT_FALSE(fileHolding(rig, row.conduit, note).isEmpty()) << "paused before the sync wrote";
            expected = row.change(other, std::move(expected));
        }));
        ASSERT_TRUE(rig.run());
        expectContents(rig, row.conduit, expected);
        ASSERT_TRUE(rig.run());
        expectContents(rig, row.conduit, expected);
        if (::testing::Test::HasFailure())
            return;
    }
    ASSERT_TRUE(rig.run());
    expectASyncWithNothingNewWritesNothing(rig);
}

} // namespace

// Another program's change made while a sync writes the phone's changes, after the sync looked at
// the store and before it reads it: an edit in place (size and time kept, dated the moment it was
// made or later) of a file the sync did not write reaches the phone by the next sync, an add and a
// deletion by this one or the next, and nothing is lost or doubled.
TEST(OwnWritesState, AnotherProgramsChangeWhileASyncWritesArrivesByTheNextSync)
{
    FolderRoadRig rig("Europe/Berlin");
    ageItemFiles(rig);
    prepareSyncedTwice(rig, 0);
    expectChangesWhileWritingArrive(
        rig, {
                 {"a contact edited in place, dated as edited", kContacts, "contacts-synced:1", editInPlaceStamped(0)},
                 {"an event edited in place, dated as edited", kEvents, "calendar-synced:1", editInPlaceStamped(0)},
                 {"a contact edited in place, dated later", kContacts, "contacts-synced:1", editInPlaceStamped(3)},
                 {"an event edited in place, dated later", kEvents, "calendar-synced:1", editInPlaceStamped(3)},
                 {"a contact added and another removed", kContacts, "contacts-synced:1",
                  [](const QString &other, QHash<QString, Content> expected) {
                      return addBesideAndRemove(kContacts, other, QStringLiteral("added-while-syncing"), 41,
                                                std::move(expected));
                  }},
                 {"an event added and another removed", kEvents, "calendar-synced:1",
                  [](const QString &other, QHash<QString, Content> expected) {
                      return addBesideAndRemove(kEvents, other, QStringLiteral("added-while-syncing"), 41,
                                                std::move(expected));
                  }},
             });
}

// The same when the calendar folder holds an item file whose name is not ASCII: the store's own look
// at the folder when it opened does not stand for the folder, and the state at the read comes from a
// whole look at every file made after the change.
TEST(OwnWritesState, AnotherProgramsChangeWhileASyncWritesArrivesWhenTheFolderIsLookedAtAgain)
{
    FolderRoadRig rig("Europe/Berlin");
    const QString renamed = deskFileWithout(rig, kEvents, QStringLiteral("none"));
    ASSERT_FALSE(renamed.isEmpty());
    ASSERT_TRUE(QFile::rename(renamed, QFileInfo(renamed).path() + QStringLiteral("/r\u00e9union.ics")));
    ageItemFiles(rig);
    prepareSyncedTwice(rig, 0);
    expectChangesWhileWritingArrive(
        rig, {
                 {"an event edited in place, dated as edited", kEvents, "calendar-synced:1", editInPlaceStamped(0)},
                 {"an event edited in place, dated later", kEvents, "calendar-synced:1", editInPlaceStamped(3)},
             });
}
