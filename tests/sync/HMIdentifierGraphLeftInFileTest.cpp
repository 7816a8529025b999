// A graph file the last run left as it wrote it loads with its entries left in the file: the graph
// so read answers whatever the graph read whole answers, through the profile manager's files (the
// graph file, its journal, its summary), and its entries are read from the file only when needed.
#include "sync/HMIdentifierGraph.h"

#include "sync/HMIdentifierGraphArchive.h"
#include "sync/HMIdentifierGraphJournal.h"
#include "sync/HMIdentifierGraphPlaces.h"
#include "sync/HMIdentifierGraphSummary.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include "ProfileTestSupport.h"

#include "platform/foundation/FileIO.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

const QString kConduit = QStringLiteral("A");
const QDateTime kFirstSync(QDate(2026, 12, 2), QTime(9, 15, 30, 125), Qt::UTC);
const QDateTime kSecondSync(QDate(2026, 12, 3), QTime(18, 0, 1, 500), Qt::UTC);

HMProfile leftProfile()
{
    HMProfile profile;
    profile.setFilename(QStringLiteral("left"));
    return profile;
}

std::shared_ptr<HMIdentifierGraph> load()
{
    return HMProfileManager::identifierGraphForProfile(leftProfile(), kConduit);
}

// An entry as the data sources keep them, of every shape a graph holds: nested lists and
// dictionaries, dates, numbers, data; now and then an identifier that is no ASCII text, a missing
// one, or an add awaiting its answer.
QVariantMap shapedEntry(int index, const QString &revision)
{
    QVariantMap entry{{QStringLiteral("hmUid"), QStringLiteral("A%1").arg(index, 6, 10, QLatin1Char('0'))},
                      {QStringLiteral("nativeId"), QStringLiteral("N-%1-%2").arg(index).arg(revision)},
                      {QStringLiteral("SentContentKey"), QStringLiteral("sent-%1-%2").arg(index).arg(revision)},
                      {QStringLiteral("AddressBookGroupIdsKey"), QVariantList()},
                      {QStringLiteral("PhoneFieldKeys"), QVariantMap{{QStringLiteral("K%1").arg(index), QStringLiteral("0")}}},
                      {QStringLiteral("WrittenModificationDate"), kFirstSync.addSecs(index)},
                      {QStringLiteral("count"), qint64(index) * 1000},
                      {QStringLiteral("blob"), QByteArray(3, char(index))}};
    if (index % 7 == 3)
        entry.insert(QStringLiteral("hmUid"), QStringLiteral("Émile-%1").arg(index));
    if (index % 11 == 5)
        entry.remove(QStringLiteral("nativeId"));
    if (index % 13 == 6)
        entry.insert(QStringLiteral("nativeId"), index);
    if (index % 17 == 8)
        entry.insert(QStringLiteral("isUnconfirmedAdd"), true);
    return entry;
}

// The graph's files after a first run, a later run's pages in the journal and its end: each run
// finished as a sync finishes it, which keeps the summary that lets the next load leave entries in
// the file.
void writeTwoRuns(int entries)
{
    HMIdentifierGraph graph;
    for (int index = 0; index < entries; ++index)
        graph.appendDictionary(shapedEntry(index, QStringLiteral("r0")));
    graph.setLastSyncDate(kFirstSync);
    ASSERT_TRUE(HMProfileManager::saveIdentifier(graph, leftProfile(), kConduit));
    ASSERT_TRUE(HMProfileManager::finishIdentifier(graph, leftProfile(), kConduit));
    const std::shared_ptr<HMIdentifierGraph> next = load();
    ASSERT_NE(next, nullptr);
    for (int index = 0; index < entries; index += 9) {
        const QString hmUid = shapedEntry(index, QStringLiteral("r0")).value(QStringLiteral("hmUid")).toString();
        next->setDictionary(shapedEntry(index, QStringLiteral("r1")), hmUid);
    }
    next->appendDictionary(shapedEntry(entries, QStringLiteral("r1")));
    ASSERT_TRUE(HMProfileManager::journalIdentifier(*next, leftProfile(), kConduit));
    next->replaceDictionaryForHarrowmereUid(QStringLiteral("A000010"), shapedEntry(10, QStringLiteral("r2")));
    next->setLastSyncDate(kSecondSync);
    ASSERT_TRUE(HMProfileManager::finishIdentifier(*next, leftProfile(), kConduit));
}

// The graph read whole: the same files with no summary beside them.
std::shared_ptr<HMIdentifierGraph> loadWhole(const ScopedDataHome &home)
{
    const QString summary = HMIdentifierGraphSummary::pathBeside(home.path(QStringLiteral("left_A.idgraph")));
    const QByteArray kept = [&summary] {
        QFile file(summary);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QFile::remove(summary);
    std::shared_ptr<HMIdentifierGraph> whole = load();
    QFile file(summary);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(kept) == kept.size());
    return whole;
}

// The graph of two runs of so many entries, read with its entries left in the file and read whole.
std::pair<std::shared_ptr<HMIdentifierGraph>, std::shared_ptr<HMIdentifierGraph>>
writtenAndReadBothWays(const ScopedDataHome &home, int entries)
{
    writeTwoRuns(entries);
    std::shared_ptr<HMIdentifierGraph> whole = loadWhole(home);
    return {load(), std::move(whole)};
}

qsizetype leftInFile(const HMIdentifierGraph &graph)
{
    const HMIdentifierGraph::Entries &entries = graph.entries();
    return std::count_if(entries.begin(), entries.end(), [](const auto &entry) { return entry.isLeftInFile(); });
}

// Every answer of the two graphs, each lookup asked of the left graph first, before anything read its
// entries.
void expectSameAnswers(const HMIdentifierGraph &left, const HMIdentifierGraph &whole)
{
    for (const HMIdentifierGraphEntry &entry : whole.entries()) {
        const QString hmUid = entry.valueOf(HMIdentifierGraphEntry::WellKnownKey::HmUid).toString();
        const QString nativeId = entry.valueOf(HMIdentifierGraphEntry::WellKnownKey::NativeId).toString();
        EXPECT_EQ(left.dictionaryForHarrowmereUid(hmUid), whole.dictionaryForHarrowmereUid(hmUid));
        EXPECT_EQ(left.nativeIdForHarrowmereUid(hmUid), whole.nativeIdForHarrowmereUid(hmUid));
        EXPECT_EQ(left.harrowmereUidForNativeId(nativeId), whole.harrowmereUidForNativeId(nativeId));
    }
    EXPECT_EQ(left.count(), whole.count());
    EXPECT_EQ(left.lastSyncDate(), whole.lastSyncDate());
    EXPECT_EQ(left.hasUnconfirmedEntries(), whole.hasUnconfirmedEntries());
    EXPECT_EQ(left.confirmedHmUidsMissingFrom({QStringLiteral("A000001")}),
              whole.confirmedHmUidsMissingFrom({QStringLiteral("A000001")}));
    EXPECT_EQ(HMIdentifierGraphSummary::of(left)->count(), HMIdentifierGraphSummary::of(whole)->count());
    EXPECT_EQ(left.identifierDictionaries(), whole.identifierDictionaries());
    ASSERT_EQ(left.entries().size(), whole.entries().size());
    for (qsizetype position = 0; position < whole.entries().size(); ++position)
        EXPECT_EQ(left.entries().at(position).packed(), whole.entries().at(position).packed()) << position;
    EXPECT_EQ(HMIdentifierGraphArchive::archivedData(left, QStringLiteral("HMIdentifierGraph")).value(),
              HMIdentifierGraphArchive::archivedData(whole, QStringLiteral("HMIdentifierGraph")).value());
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void putFile(const QString &path, const QByteArray &bytes)
{
    QFile::remove(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
}

// The places kept beside the graph file, when they stand for it as it is now.
std::optional<HMIdentifierGraphArchive::EntryPlaces> placesKept(const ScopedDataHome &home)
{
    const QString graphPath = home.path(QStringLiteral("left_A.idgraph"));
    std::optional<HMIdentifierGraphPlaces::Standing> standing = HMIdentifierGraphPlaces::readStanding(graphPath);
    if (!standing || standing->graphDigest != HMIdentifierGraphJournal::digestOf(fileBytes(graphPath)))
        return std::nullopt;
    return std::move(standing->places);
}

// The kilobytes of the file at the path that this process holds resident through its mappings of it
// (/proc/self/smaps); nullopt when it has none.
std::optional<qint64> residentKilobytesOf(const QString &path)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray name = QFile::encodeName(path);
    std::optional<qint64> resident;
    bool isOfPath = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields.at(0).contains('-') && !line.endsWith(':'))
            isOfPath = fields.size() > 5 && fields.at(5) == name;
        else if (isOfPath && fields.size() >= 2 && fields.at(0) == "Rss:")
            resident = resident.value_or(0) + fields.at(1).toLongLong();
    }
    return resident;
}

} // namespace

TEST(HMIdentifierGraphLeftInFile, AGraphLeftInItsFileAnswersWhatTheGraphReadWholeAnswers)
{
    ScopedDataHome home;
    const auto [left, whole] = writtenAndReadBothWays(home, 300);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(leftInFile(*whole), 0);
    // Entries with an identifier that is no ASCII text, or an add awaiting its answer, are read at
    // once, as are those the journal holds.
    EXPECT_GT(leftInFile(*left), 150);
    EXPECT_LT(leftInFile(*left), 290);
    expectSameAnswers(*left, *whole);
}

TEST(HMIdentifierGraphLeftInFile, ARunOnAGraphLeftInItsFileWritesWhatItWouldHaveWrittenOnTheGraphReadWhole)
{
    ScopedDataHome home;
    const auto [left, whole] = writtenAndReadBothWays(home, 120);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(left, nullptr);
    for (HMIdentifierGraph *graph : {left.get(), whole.get()}) {
        graph->setDictionary(shapedEntry(40, QStringLiteral("r3")), QStringLiteral("A000040"));
        graph->removeDictionaryForHarrowmereUid(QStringLiteral("A000041"));
        graph->replaceDictionaryForHarrowmereUid(QStringLiteral("A000042"), shapedEntry(42, QStringLiteral("r3")));
    }
    const HMIdentifierGraph::Changes leftChanges = left->changesSinceDurable();
    const HMIdentifierGraph::Changes wholeChanges = whole->changesSinceDurable();
    EXPECT_EQ(HMIdentifierGraphJournal::payloadOf(leftChanges, kSecondSync),
              HMIdentifierGraphJournal::payloadOf(wholeChanges, kSecondSync));
    // The entries the run did not change stay left in the file.
    EXPECT_GT(leftInFile(*left), 60);
    ASSERT_TRUE(HMProfileManager::finishIdentifier(*left, leftProfile(), kConduit));
    const std::shared_ptr<HMIdentifierGraph> again = load();
    ASSERT_NE(again, nullptr);
    expectSameAnswers(*again, *whole);
}

TEST(HMIdentifierGraphLeftInFile, AnEntryLeftInItsFileOutlivesItsGraphAndReadsTheSameInEveryCopy)
{
    ScopedDataHome home;
    writeTwoRuns(40);
    std::optional<HMIdentifierGraphEntry> kept = load()->entryForHarrowmereUid(QStringLiteral("A000020"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->isLeftInFile());
    const HMIdentifierGraphEntry copy = *kept;
    // The files go too: the entry holds the bytes it was left in.
    QFile::remove(home.path(QStringLiteral("left_A.idgraph")));
    EXPECT_EQ(copy.toMap(), shapedEntry(20, QStringLiteral("r0")));
    EXPECT_EQ(kept->packed(), HMIdentifierGraphEntry(shapedEntry(20, QStringLiteral("r0"))).packed());
    EXPECT_TRUE(copy.isSharedWith(*kept));
    EXPECT_EQ(copy, HMIdentifierGraphEntry(shapedEntry(20, QStringLiteral("r0"))));
}

TEST(HMIdentifierGraphLeftInFile, ALaterLoadTakesThePlacesTheFirstFoundAndAnswersTheSame)
{
    ScopedDataHome home;
    const auto [left, whole] = writtenAndReadBothWays(home, 300);
    ASSERT_NE(left, nullptr);
    const QString placesPath = HMIdentifierGraphPlaces::pathBeside(home.path(QStringLiteral("left_A.idgraph")));
    const std::optional<platform::FileStamp> found = platform::fileStampOf(placesPath);
    ASSERT_TRUE(found.has_value());
    // One place per entry of the graph file.
    ASSERT_TRUE(placesKept(home).has_value());
    EXPECT_GE(placesKept(home)->size(), 300U);
    const std::shared_ptr<HMIdentifierGraph> again = load();
    ASSERT_NE(again, nullptr);
    // Taken, they are not written again.
    EXPECT_EQ(platform::fileStampOf(placesPath), found);
    EXPECT_EQ(leftInFile(*again), leftInFile(*left));
    expectSameAnswers(*again, *whole);
    // The run that writes a graph file anew keeps its places, which the next load takes.
    again->removeDictionaryForHarrowmereUid(QStringLiteral("A000004"));
    ASSERT_TRUE(HMProfileManager::saveIdentifier(*again, leftProfile(), kConduit));
    ASSERT_TRUE(HMProfileManager::finishIdentifier(*again, leftProfile(), kConduit));
    ASSERT_TRUE(placesKept(home).has_value());
    const std::optional<platform::FileStamp> written = platform::fileStampOf(placesPath);
    EXPECT_NE(written, found);
    const std::shared_ptr<HMIdentifierGraph> third = load();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(platform::fileStampOf(placesPath), written);
    EXPECT_EQ(third->count(), whole->count() - 1);
    EXPECT_FALSE(third->dictionaryForHarrowmereUid(QStringLiteral("A000004")).has_value());
    // A page journaled on it names the graph file's digest, which the next load takes from the places
    // kept for the file as it stands: the journal is replayed on it.
    third->removeDictionaryForHarrowmereUid(QStringLiteral("A000005"));
    ASSERT_TRUE(HMProfileManager::journalIdentifier(*third, leftProfile(), kConduit));
    ASSERT_TRUE(HMProfileManager::finishIdentifier(*third, leftProfile(), kConduit));
    EXPECT_EQ(platform::fileStampOf(placesPath), written);
    const std::shared_ptr<HMIdentifierGraph> fourth = load();
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->count(), whole->count() - 2);
    EXPECT_FALSE(fourth->dictionaryForHarrowmereUid(QStringLiteral("A000005")).has_value());
    EXPECT_GT(leftInFile(*fourth), 150);
    expectSameAnswers(*fourth, *third);
}

TEST(HMIdentifierGraphLeftInFile, PlacesThatDoNotStandForTheGraphFileAreNotTaken)
{
    ScopedDataHome home;
    const QString graphPath = home.path(QStringLiteral("left_A.idgraph"));
    const QString placesPath = HMIdentifierGraphPlaces::pathBeside(graphPath);
    const auto [left, whole] = writtenAndReadBothWays(home, 200);
    ASSERT_NE(left, nullptr);
    const QByteArray good = fileBytes(placesPath);
    const QByteArray digest = HMIdentifierGraphJournal::digestOf(fileBytes(graphPath));
    ASSERT_FALSE(good.isEmpty());
    QByteArray flipped = good;
    flipped[good.size() / 2] = char(flipped[good.size() / 2] ^ 0x20);
    // Damaged, cut short (as by a crash while written) or grown: the file is scanned, and its
    // places are kept again.
    const QByteArrayList damaged{flipped,
                                 good.left(good.size() - 1),
                                 good.left(good.size() / 3),
                                 good + QByteArray(16, 'x'),
                                 QByteArray("HMIdentifierGraphPlaces 1\n"),
                                 QByteArray()};
    for (const QByteArray &bytes : damaged) {
        putFile(placesPath, bytes);
        const std::shared_ptr<HMIdentifierGraph> loaded = load();
        ASSERT_NE(loaded, nullptr);
        expectSameAnswers(*loaded, *whole);
        EXPECT_EQ(fileBytes(placesPath), good) << bytes.size();
    }
    // Places of the right form for this very file, but naming texts past its end, or fewer places
    // than it has entries: the file is scanned, the places removed, and the next load keeps new ones.
    HMIdentifierGraphArchive::EntryPlaces outside(placesKept(home)->size(), {0xFFFFFF00u, 8});
    HMIdentifierGraphArchive::EntryPlaces fewer = *placesKept(home);
    fewer.pop_back();
    for (const HMIdentifierGraphArchive::EntryPlaces &places : {outside, fewer}) {
        ASSERT_TRUE(HMIdentifierGraphPlaces::write(graphPath, digest, places).ok());
        const std::shared_ptr<HMIdentifierGraph> loaded = load();
        ASSERT_NE(loaded, nullptr);
        expectSameAnswers(*loaded, *whole);
        EXPECT_FALSE(QFile::exists(placesPath));
        ASSERT_NE(load(), nullptr);
        EXPECT_EQ(fileBytes(placesPath), good);
    }
}

TEST(HMIdentifierGraphLeftInFile, PlacesFoundInAnEarlierGraphFileAreNotTaken)
{
    ScopedDataHome home;
    const QString graphPath = home.path(QStringLiteral("left_A.idgraph"));
    const QString placesPath = HMIdentifierGraphPlaces::pathBeside(graphPath);
    writeTwoRuns(150);
    ASSERT_NE(load(), nullptr);
    const QByteArray earlier = fileBytes(placesPath);
    ASSERT_FALSE(earlier.isEmpty());
    // The next run changes the entries at the front and writes the graph file anew: the texts the
    // earlier places name now lie elsewhere.
    const std::shared_ptr<HMIdentifierGraph> next = load();
    ASSERT_NE(next, nullptr);
    next->removeDictionaryForHarrowmereUid(QStringLiteral("A000001"));
    next->setDictionary(shapedEntry(2, QStringLiteral("a much longer revision")), QStringLiteral("A000002"));
    ASSERT_TRUE(HMProfileManager::saveIdentifier(*next, leftProfile(), kConduit));
    ASSERT_TRUE(HMProfileManager::finishIdentifier(*next, leftProfile(), kConduit));
    putFile(placesPath, earlier);
    const std::shared_ptr<HMIdentifierGraph> whole = loadWhole(home);
    const std::shared_ptr<HMIdentifierGraph> loaded = load();
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(loaded, nullptr);
    expectSameAnswers(*loaded, *whole);
    EXPECT_NE(fileBytes(placesPath), earlier);
    EXPECT_TRUE(placesKept(home).has_value());
}

TEST(HMIdentifierGraphLeftInFile, AScanOfTheGraphFileDoesNotHoldTheWholeFileResident)
{
    ScopedDataHome home;
    const QString graphPath = home.path(QStringLiteral("left_A.idgraph"));
    writeTwoRuns(12000);
    const std::shared_ptr<HMIdentifierGraph> whole = loadWhole(home);
    ASSERT_NE(whole, nullptr);
    // Without places beside the file, the load scans every entry of it; the graph then keeps the
    // file mapped for the entries it left in it.
    QFile::remove(HMIdentifierGraphPlaces::pathBeside(graphPath));
    const std::shared_ptr<HMIdentifierGraph> scanned = load();
    ASSERT_NE(scanned, nullptr);
    EXPECT_GT(leftInFile(*scanned), 6000);
    const qint64 fileKilobytes = QFileInfo(graphPath).size() / 1024;
    ASSERT_GT(fileKilobytes, 1024);
    const std::optional<qint64> resident = residentKilobytesOf(graphPath);
    ASSERT_TRUE(resident.has_value());
    EXPECT_LT(*resident, fileKilobytes / 3) << "of " << fileKilobytes << " kB";
    // The pages let go are read again from the file when an entry left in it is read.
    expectSameAnswers(*scanned, *whole);
}
