// The kept fields of a large store, saved after every listed page as a run does: what is read back
// is what was kept, also after a kill at any write; and what the saves write grows with what changed,
// not with what is kept.

#include "sync/HMKeptFields.h"

#include "platform/foundation/FileIO.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

namespace {

const QString kOwner = QStringLiteral("phone \"one\"");
const QStringList kKeys{QStringLiteral("BUSYSTATUS"), QStringLiteral("CONTACTS")};

QVariantMap listedRecord(int index, const QString &busy)
{
    return {{QStringLiteral("BUSYSTATUS"), busy},
            {QStringLiteral("CONTACTS"), QStringLiteral("Ada Løvelace <ada@example.org>; \"B\\\\C\" %1").arg(index)},
            {QStringLiteral("SUBJECT"), QStringLiteral("not kept %1").arg(index)}};
}

QString idOf(int index)
{
    return QStringLiteral("id-%1").arg(index);
}

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a fresh reader of the files keeps for each record.
QMap<QString, QJsonObject> readBack(const QString &path, int count)
{
    const HMKeptFields kept(path, kOwner, kKeys);
    QMap<QString, QJsonObject> all;
    for (int index = 0; index < count; ++index) {
        const QJsonObject record = kept.keptFor(idOf(index));
        if (!record.isEmpty())
            all.insert(idOf(index), record);
    }
    return all;
}

// Counts the bytes the saves write: the whole file when it was replaced, else what the journal grew.
class WrittenBytes
{
public:
    explicit WrittenBytes(QString path) : m_path(std::move(path)) {}
    void noteSave()
    {
        const std::optional<platform::FileStamp> file = platform::fileStampOf(m_path);
        if (file && (!m_file || file->inode != m_file->inode || file->modified != m_file->modified))
            m_total += file->size;
        m_file = file;
        const qint64 journal = QFileInfo(m_path + QStringLiteral(".journal")).size();
        if (journal > m_journal)
            m_total += journal - m_journal;
        m_journal = journal;
    }
    qint64 total() const { return m_total; }

private:
    QString m_path;
    std::optional<platform::FileStamp> m_file;
    qint64 m_journal = 0;
    qint64 m_total = 0;
};

class KeptFieldsOfALargeStore : public ::testing::Test
{
protected:
    static constexpr int kRecords = 8'000;
    static constexpr int kPage = 200;

    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_path = HMKeptFields::pathFor(m_folder.path(), QStringLiteral("phone-kept-2"), kOwner);
    }

    // A first sync's listing, a page at a time, each page saved before it is taken.
    void listAll(HMKeptFields &kept, WrittenBytes &written)
    {
        for (int first = 0; first < kRecords; first += kPage) {
            for (int index = first; index < first + kPage; ++index)
                kept.noteListed(idOf(index), listedRecord(index, QStringLiteral("2")), false);
            ASSERT_TRUE(kept.save());
            written.noteSave();
        }
    }

    // The same listing where what it writes is not counted.
    void listAll(HMKeptFields &kept)
    {
        WrittenBytes uncounted(m_path);
        listAll(kept, uncounted);
    }

    QTemporaryDir m_folder;
    QString m_path;
};

TEST_F(KeptFieldsOfALargeStore, PagesSavedOneByOneWriteAboutWhatTheyChangedAndReadBackWhole)
{
    HMKeptFields kept(m_path, kOwner, kKeys);
    WrittenBytes written(m_path);
    listAll(kept, written);
    const QMap<QString, QJsonObject> all = readBack(m_path, kRecords);
    ASSERT_EQ(all.size(), kRecords);
    EXPECT_EQ(all.value(idOf(7)), kept.keptFor(idOf(7)));
    EXPECT_FALSE(all.value(idOf(7)).contains(QStringLiteral("SUBJECT")));
    // Every page written whole would write about kRecords / kPage / 2 = 20 times the final file.
    const qint64 finalBytes = bytesOf(m_path).size() + bytesOf(m_path + QStringLiteral(".journal")).size();
    EXPECT_LT(written.total(), 5 * finalBytes) << written.total() << " bytes written for " << finalBytes;

    // A later run changing one record and dropping another writes a line of them, byte for byte.
    HMKeptFields later(m_path, kOwner, kKeys);
    later.noteListed(idOf(3), listedRecord(3, QStringLiteral("0")), false);
    later.noteListed(idOf(4), {}, true);
    const QByteArray before = bytesOf(m_path + QStringLiteral(".journal"));
    ASSERT_TRUE(later.save());
    EXPECT_EQ(bytesOf(m_path + QStringLiteral(".journal")).mid(before.size()).toStdString(),
              "{\"id-3\":{\"BUSYSTATUS\":\"0\",\"CONTACTS\":\"Ada Løvelace <ada@example.org>; \\\"B\\\\\\\\C\\\" 3\"},"
              "\"id-4\":null}\n");
    EXPECT_EQ(QFileInfo(m_path + QStringLiteral(".journal")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    const QMap<QString, QJsonObject> again = readBack(m_path, kRecords);
    EXPECT_EQ(again.size(), kRecords - 1);
    EXPECT_EQ(again.value(idOf(3)).value(QStringLiteral("BUSYSTATUS")).toString(), QStringLiteral("0"));
}

// A kill cuts the journal's last line: that page was never taken, the rest reads back, and the
// lines written after it are read too.
TEST_F(KeptFieldsOfALargeStore, ALineCutByAKillIsPassedOverAndLaterLinesStillCount)
{
    {
        HMKeptFields kept(m_path, kOwner, kKeys);
        listAll(kept);
    }
    const QString journal = m_path + QStringLiteral(".journal");
    HMKeptFields cut(m_path, kOwner, kKeys);
    cut.noteListed(idOf(1), listedRecord(1, QStringLiteral("3")), false);
    ASSERT_TRUE(cut.save());
    ASSERT_EQ(::truncate(QFile::encodeName(journal).constData(), QFileInfo(journal).size() - 5), 0);

    HMKeptFields next(m_path, kOwner, kKeys);
    EXPECT_EQ(next.keptFor(idOf(1)).value(QStringLiteral("BUSYSTATUS")).toString(), QStringLiteral("2"));
    next.noteListed(idOf(2), listedRecord(2, QStringLiteral("1")), false);
    ASSERT_TRUE(next.save());
    const QMap<QString, QJsonObject> all = readBack(m_path, kRecords);
    EXPECT_EQ(all.size(), kRecords);
    EXPECT_EQ(all.value(idOf(1)).value(QStringLiteral("BUSYSTATUS")).toString(), QStringLiteral("2"));
    EXPECT_EQ(all.value(idOf(2)).value(QStringLiteral("BUSYSTATUS")).toString(), QStringLiteral("1"));
}

// A kill after the file is written whole and before its journal goes leaves the journal beside the
// newer file: reading both gives what the file holds, also for records changed in that last save.
TEST_F(KeptFieldsOfALargeStore, AJournalLeftBesideTheFileWrittenWholeChangesNothing)
{
    HMKeptFields kept(m_path, kOwner, kKeys);
    listAll(kept);
    const QString journal = m_path + QStringLiteral(".journal");
    // Changes until the journal would outgrow the file, which is then written whole.
    QByteArray lastJournal;
    for (int round = 0; QFileInfo::exists(journal) || round == 0; ++round) {
        lastJournal = bytesOf(journal);
        for (int index = 0; index < kPage; ++index)
            kept.noteListed(idOf(index), listedRecord(index, QString::number(round % 4)), false);
        ASSERT_TRUE(kept.save());
        ASSERT_LT(round, 100);
    }
    const QMap<QString, QJsonObject> whole = readBack(m_path, kRecords);
    EXPECT_EQ(whole.value(idOf(0)), kept.keptFor(idOf(0)));
    // The journal as the kill would have left it: its lines, and the last save's appended before the
    // file was written.
    QJsonObject lastChanges;
    for (int index = 0; index < kPage; ++index)
        lastChanges.insert(idOf(index), whole.value(idOf(index)));
    const QByteArray leftBytes = lastJournal + QJsonDocument(lastChanges).toJson(QJsonDocument::Compact) + '\n';
    QFile left(journal);
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    ASSERT_EQ(left.write(leftBytes), leftBytes.size());
    left.close();
    EXPECT_EQ(readBack(m_path, kRecords), whole);
}

// A journal at the name that is a link is not followed: the save fails and says so.
TEST_F(KeptFieldsOfALargeStore, AJournalThatIsALinkIsNotWrittenThrough)
{
    HMKeptFields kept(m_path, kOwner, kKeys);
    listAll(kept);
    const QString target = m_folder.filePath(QStringLiteral("elsewhere"));
    QFile::remove(m_path + QStringLiteral(".journal"));
    ASSERT_TRUE(QFile::link(target, m_path + QStringLiteral(".journal")));
    kept.noteListed(idOf(9), listedRecord(9, QStringLiteral("1")), false);
    EXPECT_FALSE(kept.save());
    EXPECT_FALSE(QFileInfo::exists(target));
}

} // namespace
