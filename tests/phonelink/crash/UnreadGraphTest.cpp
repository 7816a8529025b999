// The phone road over the folder stores with the identifier graphs left in their files: a sync with
// nothing new reads none of the contacts', events' and tasks' graphs and writes none of their files
// (an empty page of the phone's listing applies nothing); a contact changed on the phone
// (the same count), and one deleted there with another added (the same count and another set, the
// deletion listed or only missing from the id list), each still arrive. A run killed after writing the graph and before
// its summary, or leaving an older summary beside it, never hides a deletion the phone made afterwards.

#include "FolderRoadRig.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <functional>

using trialrecords::Content;

namespace {

// The conduits whose graphs a sync with nothing new leaves in their files: contacts, events, tasks.
const char *const kGraphLetters[] = {"A", "D", "T"};

// A conduit's graph files, by name end, with their bytes and modification times.
QMap<QString, std::pair<QByteArray, QDateTime>> graphFiles(const FolderRoadRig &rig, const char *letter)
{
    QMap<QString, std::pair<QByteArray, QDateTime>> files;
    for (const char *suffix : {".idgraph", ".idgraph.journal", ".idgraph.summary", ".idgraph.sentstate"}) {
        const QString end = QStringLiteral("_%1%2").arg(QLatin1String(letter), QLatin1String(suffix));
        const QString path = rig.dataFile(end);
        QFile file(path);
        if (!path.isEmpty() && file.open(QIODevice::ReadOnly))
            files.insert(end, {file.readAll(), QFileInfo(path).lastModified()});
    }
    return files;
}

qsizetype graphReads(const FolderRoadRig &rig, const char *letter)
{
    return rig.logLinesHolding(QStringLiteral("_%1.idgraph\n").arg(QLatin1String(letter)));
}

QHash<QString, Content> phoneContacts(const FolderRoadRig &rig)
{
    QHash<QString, Content> contents;
    for (const Content &content : rig.phoneContents(0))
        contents.insert(content.name, content);
    return contents;
}

// A phone contact of its own, by serial, added on the phone: its uid.
QString addPhoneContact(FolderRoadRig &rig, int serial)
{
    const QString name = trialrecords::recordName("Phone", 0, serial).trimmed();
    return rig.peer().addPhoneRecord(trialrecords::phoneConduit(0), trialrecords::phoneFields(0, name, serial));
}

// Syncs until the contacts graph has a summary of its last run: the first runs read with and without
// deletions, and each changes what the graph holds.
void settle(FolderRoadRig &rig)
{
    rig.setSettledMarginMs(0);
    ASSERT_TRUE(rig.run());
    ASSERT_TRUE(rig.run());
    ASSERT_TRUE(rig.run());
}

void expectNoChangeSyncLeavesTheGraphsUnread(FolderRoadRig &rig)
{
    QMap<QString, QMap<QString, std::pair<QByteArray, QDateTime>>> files;
    QMap<QString, qsizetype> reads;
    for (const char *letter : kGraphLetters) {
        files.insert(QLatin1String(letter), graphFiles(rig, letter));
        reads.insert(QLatin1String(letter), graphReads(rig, letter));
        ASSERT_TRUE(files.value(QLatin1String(letter))
                        .contains(QStringLiteral("_%1.idgraph.summary").arg(QLatin1String(letter))))
            << "conduit " << letter;
    }
    expectASyncWithNothingNewWritesNothing(rig);
    for (const char *letter : kGraphLetters) {
        EXPECT_EQ(graphReads(rig, letter), reads.value(QLatin1String(letter))) << "the graph " << letter << " was read";
        EXPECT_TRUE(graphFiles(rig, letter) == files.value(QLatin1String(letter)))
            << "a file of the graph " << letter << " was written";
    }
}

} // namespace

TEST(UnreadGraph, ANoChangeSyncReadsNoGraphAndEveryPhoneChangeStillArrives)
{
    FolderRoadRig rig("America/Sao_Paulo");
    settle(rig);
    {
        SCOPED_TRACE("nothing new");
        expectNoChangeSyncLeavesTheGraphsUnread(rig);
    }
    const phonepeer::Conduit contacts = trialrecords::phoneConduit(0);
    const auto firstUid = [&rig, contacts] { return rig.peer().records(contacts).first().uid; };
    const auto lastUid = [&rig, contacts] { return rig.peer().records(contacts).last().uid; };
    struct Row
    {
        const char *name;
        std::function<bool()> change;
    };
    const Row rows[] = {
        {"a contact changed on the phone",
         [&] {
             const QString name = trialrecords::recordName("Phone", 0, 41).trimmed();
             return rig.peer().updatePhoneRecord(contacts, firstUid(), trialrecords::phoneFields(0, name, 41));
         }},
        {"one contact deleted and another added on the phone",
         [&] { return rig.peer().deletePhoneRecord(contacts, lastUid()) && !addPhoneContact(rig, 42).isEmpty(); }},
        {"one contact gone from the phone's id list alone, another added",
         [&] { return rig.peer().forgetPhoneRecord(contacts, firstUid()) && !addPhoneContact(rig, 43).isEmpty(); }},
        {"one contact deleted on the phone, none added",
         [&] { return rig.peer().deletePhoneRecord(contacts, firstUid()); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.change());
        const QHash<QString, Content> expected = phoneContacts(rig);
        ASSERT_TRUE(rig.run());
        expectContents(rig, 0, expected);
    }
    ASSERT_TRUE(rig.run());
    {
        SCOPED_TRACE("nothing new after the changes");
        expectNoChangeSyncLeavesTheGraphsUnread(rig);
    }
}

// Each round: the phone adds a contact, the run that brings it is killed at its n-th graph write
// (the summary goes beside the graph after its last), optionally with the summary of the run before
// put back (as if its removal had not reached the disk); then the phone deletes that contact, and the
// next run must delete it on the desktop: the phone's list now holds just the ids the older summary
// counted.
TEST(UnreadGraph, AKilledRunOrAStaleSummaryHidesNoDeletion)
{
    FolderRoadRig rig("Australia/Adelaide");
    settle(rig);
    rig.peer().setListReadings({phonepeer::ListReadings::Count::PageRows, false, false});
    const QString summaryPath = rig.dataFile(QStringLiteral("_A.idgraph.summary"));
    ASSERT_FALSE(summaryPath.isEmpty());
    for (const bool putsOlderSummaryBack : {false, true}) {
        bool wasKilled = true;
        for (int occurrence = 1; occurrence <= 8 && wasKilled; ++occurrence) {
            SCOPED_TRACE(testing::Message() << "killed at graph write " << occurrence << ", older summary put back "
                                            << putsOlderSummaryBack);
            QFile kept(summaryPath);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            const QByteArray olderSummary = kept.readAll();
            kept.close();
            const QString added = addPhoneContact(rig, 50 + occurrence);
            ASSERT_FALSE(added.isEmpty());
            wasKilled = rig.runToKillPoint(QStringLiteral("journal-append:%1").arg(occurrence));
            if (putsOlderSummaryBack) {
                QFile::remove(summaryPath);
                QFile back(summaryPath);
                ASSERT_TRUE(back.open(QIODevice::WriteOnly) && back.write(olderSummary) == olderSummary.size());
            }
            ASSERT_TRUE(rig.peer().deletePhoneRecord(trialrecords::phoneConduit(0), added));
            const QHash<QString, Content> expected = phoneContacts(rig);
            ASSERT_TRUE(rig.run());
            expectContents(rig, 0, expected);
            if (HasFailure())
                return;
        }
        EXPECT_FALSE(wasKilled) << "every run was killed";
    }
}
