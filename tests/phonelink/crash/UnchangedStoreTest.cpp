// The phone road over the folder stores with a contacts folder left as the last sync read and sent
// it: the sync does not read it and writes nothing; an edit in place that keeps the file's size and
// time, made in the second of the last sync, a desktop deletion, a phone that deletes one contact
// and adds another (the same count), and a phone's edit after a sync with nothing new each still
// reach the other side.

#include "FolderRoadRig.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

using trialrecords::Content;

namespace {

const QString kNotRead = QStringLiteral("store is as the last sync read and sent it");

// What each side must hold of the contacts: the desktop's, one each by name.
QHash<QString, Content> desktopContacts(const FolderRoadRig &rig)
{
    QHash<QString, Content> contents;
    for (const Content &content : trialrecords::desktopContents(rig.folder(0), 0))
        contents.insert(content.name, content);
    return contents;
}

// The files of the contacts made on the desktop, by path.
QStringList desktopContactFiles(const FolderRoadRig &rig)
{
    QStringList found;
    trialrecords::forEachItemFile(rig.folder(0), [&](const QString &path, const QByteArray &text) {
        if (text.contains(";Desk;;;"))
            found.append(path);
    });
    found.sort();
    return found;
}

// The file of the first contact made on the desktop, by path.
QString desktopContactFile(const FolderRoadRig &rig)
{
    const QStringList found = desktopContactFiles(rig);
    return found.isEmpty() ? QString() : found.first();
}

QString nameOfContactFile(const QString &path)
{
    QFile file(path);
    return trialrecords::itemContent(0, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray()).name;
}

// Another program's edit in place: the note's first letter's case turned and the card's REV set to
// now (and so many seconds later: edits made within one second carry distinct dates), the size and
// the file's time as they were.
void turnNoteInPlace(const QString &path, int laterSeconds = 0)
{
    editInPlaceKeepingSizeAndTime(path, "NOTE:", "REV:", laterSeconds);
}

void syncAndExpectBothSidesAlike(FolderRoadRig &rig, const QHash<QString, Content> &expected)
{
    ASSERT_TRUE(rig.run());
    expectContents(rig, 0, expected);
}

} // namespace

TEST(UnchangedStore, ASettledFolderIsNotReadAndEveryChangeSinceStillArrives)
{
    FolderRoadRig rig("Europe/Paris");
    // Every state counts as settled: the runs follow each other within a second.
    rig.setSettledMarginMs(0);
    ASSERT_TRUE(rig.run());
    // The first sync reads without deletions, the next ones with them: the second reads again.
    ASSERT_TRUE(rig.run());
    const qsizetype skipped = rig.logLinesHolding(kNotRead);
    expectASyncWithNothingNewWritesNothing(rig);
    // The contacts, and the calendar and the reminder list beside them.
    EXPECT_EQ(rig.logLinesHolding(kNotRead), skipped + 3) << "an unchanged folder was read";

    QHash<QString, Content> expected = desktopContacts(rig);
    const QString edited = desktopContactFile(rig);
    ASSERT_FALSE(edited.isEmpty());
    turnNoteInPlace(edited, 1);
    const Content editedContent = trialrecords::itemContent(0, [&] {
        QFile file(edited);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }());
    expected.insert(editedContent.name, editedContent);
    {
        SCOPED_TRACE("an edit in place keeping the size and the time");
        syncAndExpectBothSidesAlike(rig, expected);
    }
    const QString deleted = desktopContactFile(rig);
    expected.remove(nameOfContactFile(deleted));
    ASSERT_TRUE(QFile::remove(deleted));
    {
        SCOPED_TRACE("a deletion on the desktop");
        syncAndExpectBothSidesAlike(rig, expected);
    }
    const QList<phonepeer::PhoneRecord> phone = rig.peer().records(trialrecords::phoneConduit(0));
    ASSERT_FALSE(phone.isEmpty());
    expected.remove(trialrecords::phoneContent(0, phone.first().fields).name);
    ASSERT_TRUE(rig.peer().deletePhoneRecord(trialrecords::phoneConduit(0), phone.first().uid));
    const QString added = trialrecords::recordName("Phone", 0, 40).trimmed();
    const QMap<QString, QString> fields = trialrecords::phoneFields(0, added, 40);
    ASSERT_FALSE(rig.peer().addPhoneRecord(trialrecords::phoneConduit(0), fields).isEmpty());
    expected.insert(added, trialrecords::phoneContent(0, fields));
    {
        SCOPED_TRACE("a deletion and an add on the phone");
        syncAndExpectBothSidesAlike(rig, expected);
    }
    {
        SCOPED_TRACE("nothing new, then an edit on the phone");
        ASSERT_TRUE(rig.run());
        const phonepeer::PhoneRecord edited = rig.peer().records(trialrecords::phoneConduit(0)).last();
        QMap<QString, QString> fields = edited.fields;
        fields.insert(QStringLiteral("NOTE"), QStringLiteral("Moved to the second floor"));
        ASSERT_TRUE(rig.peer().updatePhoneRecord(trialrecords::phoneConduit(0), edited.uid, fields));
        expected.insert(trialrecords::phoneContent(0, fields).name, trialrecords::phoneContent(0, fields));
        syncAndExpectBothSidesAlike(rig, expected);
    }
    {
        SCOPED_TRACE("nothing new after the changes");
        ASSERT_TRUE(rig.run());
        const qsizetype before = rig.logLinesHolding(kNotRead);
        expectASyncWithNothingNewWritesNothing(rig);
        EXPECT_EQ(rig.logLinesHolding(kNotRead), before + 3) << "an unchanged folder was read";
        expectContents(rig, 0, expected);
    }
}

TEST(UnchangedStore, ARunKilledAroundItsGraphWritesKeepsNoStateThatHidesAChange)
{
    FolderRoadRig rig("Asia/Tokyo");
    rig.setSettledMarginMs(0);
    // The phone lists only its own changes: what is tried here is the kept state, not the echo of a
    // desktop write that a killed run sent.
    rig.peer().setListReadings({phonepeer::ListReadings::Count::PageRows, false, false});
    ASSERT_TRUE(rig.run());
    ASSERT_TRUE(rig.run());
    const QString edited = desktopContactFile(rig);
    ASSERT_FALSE(edited.isEmpty());
    // Each run after an edit is killed at its n-th write of a graph (the state goes beside the graph
    // after the graph's own last write): the run after it still finds the edit. The loop ends with the
    // first run that ends before its n-th write; a run writes its graphs a few times per conduit.
    bool wasKilled = true;
    for (int occurrence = 1; occurrence <= 16 && wasKilled; ++occurrence) {
        SCOPED_TRACE(testing::Message() << "killed at graph write " << occurrence);
        turnNoteInPlace(edited, occurrence);
        QHash<QString, Content> expected = desktopContacts(rig);
        wasKilled = rig.runToKillPoint(QStringLiteral("journal-append:%1").arg(occurrence));
        syncAndExpectBothSidesAlike(rig, expected);
        if (HasFailure())
            return;
    }
    EXPECT_FALSE(wasKilled) << "every run was killed";
}

// A run that wrote the phone's edit leaves the folder changed within the margin: another program's edit
// in place (size and time kept, in the same second) and its deletion of another card right after that
// run each still reach the phone at the next sync, with the driver's own margin.
TEST(UnchangedStore, AnEditAndADeletionRightAfterAWritingRunStillArrive)
{
    FolderRoadRig rig("Europe/Paris");
    ASSERT_TRUE(rig.run());
    ASSERT_TRUE(rig.run());
    QHash<QString, Content> expected = desktopContacts(rig);
    const QList<phonepeer::PhoneRecord> phone = rig.peer().records(trialrecords::phoneConduit(0));
    ASSERT_FALSE(phone.isEmpty());
    expected.remove(trialrecords::phoneContent(0, phone.first().fields).name);
    const QMap<QString, QString> renamed =
        trialrecords::phoneFields(0, trialrecords::recordName("Phone", 0, 41).trimmed(), 41);
    ASSERT_TRUE(rig.peer().updatePhoneRecord(trialrecords::phoneConduit(0), phone.first().uid, renamed));
    expected.insert(trialrecords::phoneContent(0, renamed).name, trialrecords::phoneContent(0, renamed));
    {
        SCOPED_TRACE("the phone's edit written to the desktop");
        syncAndExpectBothSidesAlike(rig, expected);
    }
    const QStringList files = desktopContactFiles(rig);
    ASSERT_GE(files.size(), 2);
    turnNoteInPlace(files[0], 1);
    const QString editedName = nameOfContactFile(files[0]);
    QFile edited(files[0]);
    ASSERT_TRUE(edited.open(QIODevice::ReadOnly));
    expected.insert(editedName, trialrecords::itemContent(0, edited.readAll()));
    expected.remove(nameOfContactFile(files[1]));
    ASSERT_TRUE(QFile::remove(files[1]));
    {
        SCOPED_TRACE("an edit in place and a deletion right after the writing run");
        syncAndExpectBothSidesAlike(rig, expected);
    }
}
