// The summary kept beside a conduit's identifier graph: written after the graph's files, it answers
// for the graph (date, count, unanswered adds, the confirmed ids) only while those files stand as it
// says, and the same ids listed in any order, and nothing else, are the only list it takes as whole.
// Every single-byte change of its file, a cut, and any write of the graph's files after it make it
// stand for nothing.

#include "platform/foundation/Crc32.h"
#include "sync/HMIdentifierGraph.h"
#include "sync/HMIdentifierGraphJournal.h"
#include "sync/HMIdentifierGraphSummary.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include "ProfileTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const QString kConduit = QStringLiteral("A");
const QDateTime kSyncDate(QDate(2026, 12, 3), QTime(8, 15, 42, 375), Qt::UTC);

HMProfile summaryProfile()
{
    HMProfile profile;
    profile.setFilename(QStringLiteral("summarised"));
    return profile;
}

QVariantMap entryFor(const QString &hmUid, bool isUnconfirmed = false)
{
    QVariantMap entry{{QStringLiteral("hmUid"), hmUid}, {QStringLiteral("nativeId"), QStringLiteral("n-") + hmUid}};
    if (isUnconfirmed)
        entry.insert(QStringLiteral("isUnconfirmedAdd"), true);
    return entry;
}

// The device's id of its number-th record: one holds letters beyond ASCII.
QString idOf(int number)
{
    return number == 2 ? QStringLiteral("d2-\u00fc") : QStringLiteral("d%1").arg(number);
}

// A graph of the ids d1..d<count>, one of them listed twice and one add unanswered, written and
// finished as a run's end does.
std::shared_ptr<HMIdentifierGraph> finishedGraph(int count)
{
    auto graph = std::make_shared<HMIdentifierGraph>();
    QList<QVariantMap> entries;
    for (int number = 1; number <= count; ++number)
        entries.append(entryFor(idOf(number)));
    entries.append(entryFor(QStringLiteral("d1")));
    entries.append(entryFor(QStringLiteral("temporary-1"), true));
    graph->setIdentifierDictionaries(entries);
    graph->setLastSyncDate(kSyncDate);
    EXPECT_TRUE(HMProfileManager::finishIdentifier(*graph, summaryProfile(), kConduit));
    return graph;
}

QStringList deviceIds(int count)
{
    QStringList ids;
    for (int number = count; number >= 1; --number)
        ids.append(idOf(number));
    return ids;
}

} // namespace

TEST(HMIdentifierGraphSummary, StandsForTheGraphAndTakesOnlyTheConfirmedIdsAsWhole)
{
    const ScopedDataHome home;
    const std::shared_ptr<HMIdentifierGraph> graph = finishedGraph(5);
    const std::optional<HMIdentifierGraphSummary> summary =
        HMProfileManager::identifierGraphSummaryForProfile(summaryProfile(), kConduit);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->lastSyncDate(), kSyncDate);
    EXPECT_EQ(summary->count(), graph->count());
    EXPECT_TRUE(summary->hasUnconfirmedEntries());
    // The graph's own answer for each list, beside the summary's.
    const QStringList replaced = QStringList(deviceIds(5)).replaceInStrings(QStringLiteral("d3"), QStringLiteral("d9"));
    struct Row
    {
        const char *name;
        QStringList ids;
        bool isWhole;
    };
    const Row rows[] = {
        {"every confirmed id, in another order", deviceIds(5), true},
        {"one deleted and another added", replaced, false},
        {"one missing", deviceIds(4), false},
        {"one more", deviceIds(6), false},
        {"one listed twice in place of another", QStringList(deviceIds(4)) << QStringLiteral("d4"), false},
        {"the unanswered add's temporary id too", QStringList(deviceIds(5)) << QStringLiteral("temporary-1"), false},
        {"an id differing in case", QStringList(deviceIds(4)) << QStringLiteral("D5"), false},
        {"none", QStringList(), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(summary->isListedWhole(row.ids), row.isWhole);
        EXPECT_EQ(graph->confirmedHmUidsMissingFrom(row.ids).isEmpty(), row.isWhole || row.ids.size() > 5);
    }
    const QString path = HMIdentifierGraphSummary::pathBeside(home.path(QStringLiteral("summarised_A.idgraph")));
    struct stat status = {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(HMIdentifierGraphSummary, ADamagedCutOrStaleSummaryStandsForNothing)
{
    const ScopedDataHome home;
    const std::shared_ptr<HMIdentifierGraph> graph = finishedGraph(3);
    const QString graphPath = home.path(QStringLiteral("summarised_A.idgraph"));
    const QString path = HMIdentifierGraphSummary::pathBeside(graphPath);
    const QByteArray kept = readFile(path);
    ASSERT_FALSE(kept.isEmpty());
    for (qsizetype at = 0; at < kept.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "byte " << at << " of " << kept.toStdString());
        for (const char flip : {char(0x01), char(0x20)}) {
            QByteArray damaged = kept;
            damaged[at] = char(damaged[at] ^ flip);
            writeFile(path, damaged);
            EXPECT_FALSE(HMIdentifierGraphSummary::readMatching(graphPath));
        }
        writeFile(path, kept.left(at));
        EXPECT_FALSE(HMIdentifierGraphSummary::readMatching(graphPath));
    }
    // A summary of the earlier form, whose digest hashed the ids another way, whole and sealed.
    const QByteArray body = kept.left(kept.lastIndexOf(' ')).replace("HMIdentifierGraphSummary 2", "HMIdentifierGraphSummary 1");
    writeFile(path, body + ' ' + QByteArray::number(platform::crc32Continued(0, body), 16) + '\n');
    EXPECT_FALSE(HMIdentifierGraphSummary::readMatching(graphPath));
    writeFile(path, kept);
    ASSERT_TRUE(HMIdentifierGraphSummary::readMatching(graphPath));

    // A page journaled after it removes it; put back, it no longer matches the journal.
    graph->appendDictionary(entryFor(QStringLiteral("d4")));
    ASSERT_TRUE(HMProfileManager::journalIdentifier(*graph, summaryProfile(), kConduit));
    EXPECT_FALSE(QFile::exists(path));
    writeFile(path, kept);
    EXPECT_FALSE(HMIdentifierGraphSummary::readMatching(graphPath));
    // The same once the journal is folded into a new graph file, and with the journal gone.
    ASSERT_TRUE(HMProfileManager::saveIdentifier(*graph, summaryProfile(), kConduit));
    ASSERT_FALSE(QFile::exists(HMIdentifierGraphJournal::journalPath(graphPath)));
    writeFile(path, kept);
    EXPECT_FALSE(HMIdentifierGraphSummary::readMatching(graphPath));
    // Finished again, the graph has a summary of its own, which a run that changes nothing leaves.
    ASSERT_TRUE(HMProfileManager::finishIdentifier(*graph, summaryProfile(), kConduit));
    ASSERT_TRUE(HMIdentifierGraphSummary::readMatching(graphPath));
    EXPECT_EQ(HMIdentifierGraphSummary::readMatching(graphPath)->count(), 6);
    const QMap<QString, FileState> before = snapshotFolder(home.dataFolder());
    ASSERT_TRUE(HMProfileManager::finishIdentifier(*graph, summaryProfile(), kConduit));
    EXPECT_EQ(snapshotFolder(home.dataFolder()), before);
}

// The id of the digest test's number-th record: of every length from 2 to 16, some beyond ASCII.
QString digestTestId(int number)
{
    if (number % 7 == 0)
        return QStringLiteral("d%1-\u00e9").arg(number);
    return QStringLiteral("d%1").arg(number) + QStringLiteral("-abcdefghijk").left(number % 12);
}

// The confirmed ids' digest counts each id once however often the graph lists it, as the device
// lists it, and is the one summaries of this form hold: a graph of thousands of ids of many lengths,
// most listed more than once and some beyond ASCII (read from the graph's UTF-8, where the device's
// list gives texts), gives the same fields as ever and takes its ids as whole in any order.
TEST(HMIdentifierGraphSummary, EachIdCountsOnceInTheDigestSummariesAlwaysHeld)
{
    const ScopedDataHome home;
    constexpr int kIds = 3000;
    auto graph = std::make_shared<HMIdentifierGraph>();
    QList<QVariantMap> entries;
    QStringList ids;
    for (int round = 0; round < 3; ++round) {
        for (int number = kIds; number >= 1; --number) {
            if (number % 3 >= round)
                entries.append(entryFor(digestTestId(number)));
        }
    }
    for (int number = 1; number <= kIds; ++number)
        ids.append(digestTestId(number));
    graph->setIdentifierDictionaries(entries);
    graph->setLastSyncDate(kSyncDate);
    ASSERT_TRUE(HMProfileManager::finishIdentifier(*graph, summaryProfile(), kConduit));
    const QString path = HMIdentifierGraphSummary::pathBeside(home.path(QStringLiteral("summarised_A.idgraph")));
    const QList<QByteArray> fields = readFile(path).trimmed().split(' ');
    ASSERT_GE(fields.size(), 4);
    EXPECT_EQ(fields.mid(fields.size() - 4, 3), (QList<QByteArray>{"3000", "82aab0d89c022adf", "b12b3369f5cc168"}));
    const std::optional<HMIdentifierGraphSummary> summary =
        HMIdentifierGraphSummary::readMatching(home.path(QStringLiteral("summarised_A.idgraph")));
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->isListedWhole(ids));
    ids.replace(kIds / 2, QStringLiteral("d%1").arg(kIds + 1));
    EXPECT_FALSE(summary->isListedWhole(ids));
}
