// The file of the Google records a run is about to write into Outlook as new: what the next run reads
// back after a kill, on disk in a temporary data folder.
#include "google/GoogleWrittenEntries.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

using Conduit = HMOutlookDatFileHelper::Conduit;

// The data folder a temporary one for the life of the object, as it was before afterwards.
class TemporaryDataFolder
{
public:
    TemporaryDataFolder() : m_old(qgetenv("XDG_DATA_HOME")), m_hadOld(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", m_home.filePath("data").toLocal8Bit());
        QDir().mkpath(QFileInfo(googleimports::file(Conduit::Contacts).path()).absolutePath());
    }
    ~TemporaryDataFolder()
    {
        if (m_hadOld)
            qputenv("XDG_DATA_HOME", m_old);
        else
            qunsetenv("XDG_DATA_HOME");
    }
    TemporaryDataFolder(const TemporaryDataFolder &) = delete;
    TemporaryDataFolder &operator=(const TemporaryDataFolder &) = delete;

private:
    QTemporaryDir m_home;
    QByteArray m_old;
    bool m_hadOld;
};

QVariantMap contactRecord(const QString &id, const QString &lastName)
{
    return {{QStringLiteral("UID"), id},
            {QStringLiteral("NEWFNAME"), QStringLiteral("Ann\tTab")},
            {QStringLiteral("NEWLNAME"), lastName},
            {QStringLiteral("NOTE"), QStringLiteral("two\nlines ")},
            {QStringLiteral("BIRTHDAY"), QDateTime(QDate(1990, 2, 3), QTime(12, 0), QTimeZone::utc())},
            {QStringLiteral("EMAIL"), QVariantList{QStringLiteral("ann@example.com"), QStringLiteral("a@example.org")}},
            {QStringLiteral("DELETED"), false}};
}

// A file named "elsewhere" beside path, holding bytes, linked at path; its path, or empty on failure.
QString linkedElsewhere(const QString &path, const QByteArray &bytes)
{
    const QString elsewhere = QFileInfo(path).absolutePath() + QStringLiteral("/elsewhere");
    QFile target(elsewhere);
    const bool made = target.open(QIODevice::WriteOnly) && target.write(bytes) == bytes.size();
    target.close();
    return made && QFile::link(elsewhere, path) ? elsewhere : QString();
}

} // namespace

// Each record reads back whole, every value of its type, however its texts break lines or hold tabs; a
// later line of an id wins; the file is the owner's alone. A last line cut short by a kill is left out,
// and every line before it still reads, the id's earlier line too.
TEST(GoogleImportJournal, ReadsBackWholeRecordsAndSkipsALineCutShort)
{
    const TemporaryDataFolder folder;
    const QVariantMap first = contactRecord(QStringLiteral("g1"), QStringLiteral("Lee"));
    const QVariantMap second = contactRecord(QStringLiteral("g2"), QStringLiteral("Moe"));
    const QVariantMap later = contactRecord(QStringLiteral("g1"), QStringLiteral("Lee edited"));
    ASSERT_TRUE(googleimports::keep(Conduit::Contacts, {first, second, {{QStringLiteral("NEWLNAME"), "no id"}}}));
    ASSERT_TRUE(googleimports::keep(Conduit::Contacts, {later}));
    const QHash<QString, QVariantMap> read = googleimports::load(Conduit::Contacts);
    EXPECT_EQ(read.size(), 2);
    EXPECT_EQ(read.value(QStringLiteral("g1")), later);
    EXPECT_EQ(read.value(QStringLiteral("g2")), second);
    const QString path = googleimports::file(Conduit::Contacts).path();
    EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray whole = file.readAll();
    file.close();
    const qsizetype lastLineStart = whole.lastIndexOf('\n', whole.size() - 2) + 1;
    for (qsizetype cut = lastLineStart + 1; cut < whole.size() - 1; cut += 37) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(whole.left(cut));
        file.close();
        const QHash<QString, QVariantMap> kept = googleimports::load(Conduit::Contacts);
        // The cut line was g1's later one: g1 reads as it was first noted, or as noted later where
        // the cut took no more than the padding of the line's last characters; never damaged or lost.
        const QVariantMap g1 = kept.value(QStringLiteral("g1"));
        EXPECT_TRUE(g1 == first || (g1 == later && cut >= whole.size() - 3)) << cut;
        EXPECT_EQ(kept.value(QStringLiteral("g2")), second);
    }
    EXPECT_TRUE(googleimports::file(Conduit::Contacts).clear());
    EXPECT_TRUE(googleimports::load(Conduit::Contacts).isEmpty());
}

// The records read back in the order noted, each line once. A record Outlook did not take is marked so
// on its last line before the mark, and a later line of it (noted again for a later write) reads as not
// marked; the mark alone leaves load() as it was.
TEST(GoogleImportJournal, ReadsBackInOrderWithTheWritesNotTaken)
{
    const TemporaryDataFolder folder;
    const QVariantMap first = contactRecord(QStringLiteral("g1"), QStringLiteral("Lee"));
    const QVariantMap second = contactRecord(QStringLiteral("g2"), QStringLiteral("Moe"));
    ASSERT_TRUE(googleimports::keep(Conduit::Contacts, {first, second}));
    ASSERT_TRUE(googleimports::keepUnwritten(Conduit::Contacts, {QStringLiteral("g2"), QStringLiteral("g9")}));
    ASSERT_TRUE(googleimports::keep(Conduit::Contacts, {second}));
    const QList<googleimports::Noted> noted = googleimports::loadInOrder(Conduit::Contacts);
    ASSERT_EQ(noted.size(), 3);
    EXPECT_EQ(noted.at(0).record, first);
    EXPECT_FALSE(noted.at(0).isUnwritten);
    EXPECT_EQ(noted.at(1).record, second);
    EXPECT_TRUE(noted.at(1).isUnwritten);
    EXPECT_EQ(noted.at(2).record, second);
    EXPECT_FALSE(noted.at(2).isUnwritten);
    EXPECT_EQ(googleimports::load(Conduit::Contacts), (QHash<QString, QVariantMap>{{"g1", first}, {"g2", second}}));
}

// The note of contact inserts sent: none without a note started before the batch, the ids noted once
// started, 0600; once gone (a line the disk did not take) no later line makes a note again; a link at
// its path is read as no note and is replaced, not written through, by the next start.
TEST(GooglePostedInserts, NotesOnlyIntoANoteStartedBeforeTheBatch)
{
    const TemporaryDataFolder folder;
    const QString path = googlepostedinserts::file(Conduit::Contacts).path();
    EXPECT_FALSE(googlepostedinserts::keep(Conduit::Contacts, QStringLiteral("t1")));
    EXPECT_FALSE(googlepostedinserts::load(Conduit::Contacts).has_value());
    ASSERT_TRUE(googlepostedinserts::start(Conduit::Contacts));
    EXPECT_EQ(googlepostedinserts::load(Conduit::Contacts), QSet<QString>());
    EXPECT_TRUE(googlepostedinserts::keep(Conduit::Contacts, QStringLiteral("t1")));
    EXPECT_FALSE(googlepostedinserts::keep(Conduit::Contacts, QStringLiteral("t\t2")));
    EXPECT_TRUE(googlepostedinserts::keep(Conduit::Contacts, QStringLiteral("t3")));
    EXPECT_EQ(googlepostedinserts::load(Conduit::Contacts), (QSet<QString>{"t1", "t3"}));
    EXPECT_EQ(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
    ASSERT_TRUE(googlepostedinserts::file(Conduit::Contacts).clear());
    EXPECT_FALSE(googlepostedinserts::keep(Conduit::Contacts, QStringLiteral("t4")));
    EXPECT_FALSE(googlepostedinserts::load(Conduit::Contacts).has_value());

    QFile target(linkedElsewhere(path, "t5\tkept\n"));
    ASSERT_FALSE(target.fileName().isEmpty());
    EXPECT_FALSE(googlepostedinserts::load(Conduit::Contacts).has_value());
    EXPECT_FALSE(googlepostedinserts::keep(Conduit::Contacts, QStringLiteral("t6")));
    ASSERT_TRUE(googlepostedinserts::start(Conduit::Contacts));
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(googlepostedinserts::load(Conduit::Contacts), QSet<QString>());
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), QByteArray("t5\tkept\n"));
}

// The contacts and the tasks each have a note of their own: a run sends its contacts before its tasks,
// and the contacts' batch starting its note must leave standing the tasks' note an earlier run left.
TEST(GooglePostedInserts, EachConduitHasANoteOfItsOwn)
{
    const TemporaryDataFolder folder;
    ASSERT_TRUE(googlepostedinserts::start(Conduit::Tasks));
    ASSERT_TRUE(googlepostedinserts::keep(Conduit::Tasks, QStringLiteral("task1")));
    ASSERT_TRUE(googlepostedinserts::start(Conduit::Contacts));
    ASSERT_TRUE(googlepostedinserts::keep(Conduit::Contacts, QStringLiteral("contact1")));
    EXPECT_EQ(googlepostedinserts::load(Conduit::Tasks), QSet<QString>{"task1"});
    EXPECT_EQ(googlepostedinserts::load(Conduit::Contacts), QSet<QString>{"contact1"});
    ASSERT_TRUE(googlepostedinserts::file(Conduit::Contacts).clear());
    EXPECT_EQ(googlepostedinserts::load(Conduit::Tasks), QSet<QString>{"task1"});
}

// The date a listing keeps beside the map is written whole and 0600, and a link at its path is
// replaced, never written through: the file it pointed at keeps its bytes.
TEST(GoogleListDate, IsWrittenOwnerOnlyAndReplacesALinkAtItsPath)
{
    const TemporaryDataFolder folder;
    const QString path = googlelistdate::path(Conduit::Tasks);
    QFile target(linkedElsewhere(path, "not a date"));
    ASSERT_FALSE(target.fileName().isEmpty());
    const QDateTime date(QDate(2026, 3, 4), QTime(5, 6, 7, 890), QTimeZone::utc());
    ASSERT_TRUE(googlelistdate::write(date, Conduit::Tasks));
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("2026-03-04T05:06:07.890Z"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), QByteArray("not a date"));
}
