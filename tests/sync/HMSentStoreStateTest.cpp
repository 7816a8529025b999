// The state of a store a run read and sent whole, kept beside the graph: only a run that takes the
// same state, under the date the graph holds and with deletions read as then, matches it; anything
// else (another state, date or reading, a damaged or missing file, a state never sent) does not, and
// leaves no file behind to match later.

#include "sync/HMSentStoreState.h"

#include "platform/foundation/FileIO.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

constexpr quint64 kState = 0x0123456789ABCDEFULL;
const QDateTime kReadAfter(QDate(2026, 12, 1), QTime(10, 0, 0, 250), QTimeZone::utc());
const QDateTime kGraphDate(QDate(2026, 12, 2), QTime(9, 30, 15, 125), QTimeZone::utc());

// A run that read the store in kState, sent it whole and ended with the graph dated kGraphDate.
void keepSentState(const QString &graphPath)
{
    HMSentStoreState run;
    run.noteTaken(kState, kReadAfter, true);
    EXPECT_FALSE(run.matchesKept(graphPath));
    run.noteSent();
    run.keep(graphPath, kGraphDate);
}

bool nextRunMatches(const QString &graphPath, std::optional<quint64> state, const QDateTime &after, bool withDeletes)
{
    HMSentStoreState next;
    next.noteTaken(state, after, withDeletes);
    return next.matchesKept(graphPath);
}

QByteArray fileBytes(const QString &path)
{
    const platform::Result<QByteArray> bytes = platform::readWholeFile(path);
    return bytes ? *bytes : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    ASSERT_TRUE(platform::writeFileAtomically(path, bytes, platform::FilePermissions::OwnerOnly));
}

} // namespace

TEST(HMSentStoreState, OnlyTheSameStateUnderTheGraphsDateMatches)
{
    struct Row
    {
        const char *name;
        std::optional<quint64> state;
        QDateTime after;
        bool withDeletes;
        bool matches;
    };
    const Row rows[] = {
        {"the same state, date and reading", kState, kGraphDate, true, true},
        {"another state", kState ^ 1, kGraphDate, true, false},
        {"no state the store trusts", std::nullopt, kGraphDate, true, false},
        {"the graph's date a millisecond later", kState, kGraphDate.addMSecs(1), true, false},
        {"the date of the run that took it", kState, kReadAfter, true, false},
        {"no date (a first sync or a purge)", kState, QDateTime(), true, false},
        {"a read without deletions", kState, kGraphDate, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QTemporaryDir folder;
        const QString graphPath = folder.filePath(QStringLiteral("conduit.idgraph"));
        keepSentState(graphPath);
        const QString path = HMSentStoreState::pathBeside(graphPath);
        struct stat status = {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(nextRunMatches(graphPath, row.state, row.after, row.withDeletes), row.matches);
        // A run that does not match reads the store: until it has sent it, no state stands.
        EXPECT_EQ(QFile::exists(path), row.matches);
    }
}

TEST(HMSentStoreState, ADamagedMissingOrUnsentStateMatchesNothing)
{
    const QTemporaryDir folder;
    const QString graphPath = folder.filePath(QStringLiteral("conduit.idgraph"));
    const QString path = HMSentStoreState::pathBeside(graphPath);
    keepSentState(graphPath);
    const QByteArray kept = fileBytes(path);
    ASSERT_FALSE(kept.isEmpty());
    for (qsizetype length = 0; length < kept.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "cut to " << length << " bytes");
        writeBytes(path, kept.left(length));
        EXPECT_FALSE(nextRunMatches(graphPath, kState, kGraphDate, true));
    }
    for (qsizetype at = 0; at < kept.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "byte " << at << " changed");
        QByteArray damaged = kept;
        damaged[at] = char(damaged[at] ^ 0x04);
        writeBytes(path, damaged);
        EXPECT_FALSE(nextRunMatches(graphPath, kState, kGraphDate, true));
        EXPECT_FALSE(QFile::exists(path));
    }
    writeBytes(path, kept);
    EXPECT_TRUE(nextRunMatches(graphPath, kState, kGraphDate, true));
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(nextRunMatches(graphPath, kState, kGraphDate, true));

    // A run that took the state but did not send it whole (its update failed) keeps none.
    writeBytes(path, kept);
    HMSentStoreState failed;
    failed.noteTaken(kState, kGraphDate, true);
    failed.keep(graphPath, kGraphDate.addSecs(60));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(nextRunMatches(graphPath, kState, kGraphDate.addSecs(60), true));
}
