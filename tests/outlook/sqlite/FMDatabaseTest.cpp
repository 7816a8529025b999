/*
 * Exercises the SQLite wrapper end to end: FMDatabase opens a file, an in-memory or a private
 * temporary database, runs updates and queries, and hands back FMResultSet cursors that it tracks
 * while they are open. Stored values are checked twice: through the cursor getters, and through
 * runSqliteShell, which reads the same file with the sqlite3 shell so that typeof() and quote()
 * show the stored form. ConsoleLines captures the log lines each call produces, so tests can pin
 * exact error texts. ShellLock holds the file locked from another process for the busy cases. Each
 * fixture test works in its own QTemporaryDir.
 */
#include "ConsoleLines.h"
#include "SqliteShell.h"

#include "outlook/sqlite/FMDatabase.h"
#include "outlook/sqlite/FMResultSet.h"
#include "outlook/sqlite/FMStatement.h"

#include "platform/foundation/DateFormatter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

namespace {

class SqliteDatabaseTest : public testing::Test
{
protected:
    // Files live in the fixture's temporary folder, which QTemporaryDir removes when the fixture
    // is destroyed.
    QString pathOf(const QString &name) const { return m_folder.filePath(name); }

    // An open database of a new file holding the table "t" (id, v).
    std::shared_ptr<FMDatabase> openTable(const QString &name = QStringLiteral("test.sqlite"))
    {
        std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath(pathOf(name));
        // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in
        // functions returning void. A failure is still reported, and the test goes on with the
        // returned handle.
        EXPECT_TRUE(db->open());
        EXPECT_TRUE(db->executeUpdate(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")));
        return db;
    }

    QTemporaryDir m_folder;
};

// Steps the cursor to its end; a null cursor from a failed query counts as zero rows.
int rowCount(FMDatabase &db, const QString &sql)
{
    const std::shared_ptr<FMResultSet> resultSet = db.executeQuery(sql);
    int count = 0;
    while (resultSet && resultSet->next())
        ++count;
    return count;
}

TEST_F(SqliteDatabaseTest, OpensMemoryTemporaryAndFileDatabases)
{
    struct Row
    {
        const char *name;
        QString path;
        QByteArray enginePath;
    };
    const QString file = pathOf(QStringLiteral("created.sqlite"));
    // A null path maps to SQLite's :memory: name, and an empty one to the empty name SQLite uses
    // for a private temporary database. A real path maps to its encoded file name.
    const Row rows[] = {{"no path: in memory", QString(), ":memory:"},
                        {"empty path: private temporary", QStringLiteral(""), ""},
                        {"a path: that file", file, QFile::encodeName(file)}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath(row.path);
        EXPECT_EQ(db->sqlitePath(), row.enginePath);
        // No connection exists until open, so goodConnection is false at first.
        EXPECT_FALSE(db->goodConnection());
        ASSERT_TRUE(db->open());
        sqlite3 *const handle = db->sqliteHandle();
        // Opening again returns true and keeps the same handle.
        EXPECT_TRUE(db->open());
        EXPECT_EQ(db->sqliteHandle(), handle) << "a second open must not reopen";
        EXPECT_TRUE(db->goodConnection());
        EXPECT_TRUE(db->executeUpdate(QStringLiteral("CREATE TABLE t (v)")));
        EXPECT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t VALUES (?)"), 42));
        EXPECT_EQ(db->intForQuery(QStringLiteral("SELECT v FROM t")), 42);
        EXPECT_TRUE(db->close());
        // Close returns true and clears the handle to null.
        EXPECT_EQ(db->sqliteHandle(), nullptr);
    }
    // Only the path row leaves a file behind after the loop.
    EXPECT_TRUE(QFileInfo(file).isFile());
}

TEST_F(SqliteDatabaseTest, OpenOnAMissingFileCreatesItEmpty)
{
    const QString file = pathOf(QStringLiteral("Outlook.sqlite"));
    std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath(file);
    ASSERT_TRUE(db->open());
    EXPECT_TRUE(QFileInfo(file).isFile());
    // A newly created file holds no schema rows at all.
    EXPECT_EQ(rowCount(*db, QStringLiteral("SELECT * FROM sqlite_master")), 0);
}

TEST_F(SqliteDatabaseTest, OpenInAMissingFolderFailsAndLaterStatementsFailCleanly)
{
    ConsoleLines console;
    const QString file = pathOf(QStringLiteral("no/such/folder/x.sqlite"));
    std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath(file);
    EXPECT_FALSE(db->open());
    // The failed open logs exactly one line with the engine's error code. On mismatch, the
    // streamed message prints every captured line.
    EXPECT_EQ(console.count(QStringLiteral("error opening!: 14")), 1) << console.messages().join(u'\n').toStdString();
    // Statements after a failed open return null or false, and close still reports success.
    EXPECT_EQ(db->executeQuery(QStringLiteral("SELECT 1")), nullptr);
    EXPECT_FALSE(db->executeUpdate(QStringLiteral("CREATE TABLE t (v)")));
    EXPECT_TRUE(db->close());
    // The missing folder is not created, so no file appears.
    EXPECT_FALSE(QFileInfo::exists(file));
}

// A database file is outside input: garbage and a file cut short fail cleanly, never crash.
TEST_F(SqliteDatabaseTest, DamagedFilesFailCleanly)
{
    const QString garbage = pathOf(QStringLiteral("garbage.sqlite"));
    QFile garbageFile(garbage);
    ASSERT_TRUE(garbageFile.open(QIODevice::WriteOnly));
    // 4096 bytes of one repeated value make no valid header. Open still succeeds; the damage shows
    // only at the first statement, as error 26.
    garbageFile.write(QByteArray(4096, '\x5a'));
    garbageFile.close();
    std::shared_ptr<FMDatabase> damaged = FMDatabase::databaseWithPath(garbage);
    ASSERT_TRUE(damaged->open());
    // Created after open, so the query's error is the first captured line. The VACUUM batch below
    // fails on the same damage.
    ConsoleLines console;
    EXPECT_EQ(damaged->executeQuery(QStringLiteral("SELECT * FROM Contacts")), nullptr);
    EXPECT_EQ(console.messages().value(0), QStringLiteral("DB Error: 26 \"file is not a database\""));
    EXPECT_FALSE(damaged->executeStatements(QStringLiteral("VACUUM")));

    std::shared_ptr<FMDatabase> db = openTable(QStringLiteral("cut.sqlite"));
    // 200 rows of 1000-byte blobs spread the table over many pages, so cutting the file in half
    // loses part of the table itself.
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                                 "SELECT i + 1 FROM n WHERE i < 200) SELECT zeroblob(1000) FROM n")));
    db->close();
    QFile cut(db->databasePath());
    // Halves the closed file on disk. Reopening succeeds, and the damage shows only while
    // stepping.
    ASSERT_TRUE(cut.resize(cut.size() / 2));
    ASSERT_TRUE(db->open());
    const std::shared_ptr<FMResultSet> resultSet = db->executeQuery(QStringLiteral("SELECT v FROM t"));
    int rows = 0;
    while (resultSet && resultSet->next())
        ++rows;
    // Reading stops before all 200 rows, and the last error code is SQLITE_CORRUPT.
    EXPECT_LT(rows, 200);
    EXPECT_EQ(db->lastErrorCode(), SQLITE_CORRUPT);
}

// Every kind of value a caller binds, the value read back through the cursor, and what the sqlite3
// shell reads from the file: typeof() and quote() show the exact stored bytes.
TEST_F(SqliteDatabaseTest, StoresEveryBoundKindAsTheShellReadsIt)
{
    struct Row
    {
        const char *name;
        QVariant bound;
        QVariant readBack;
        const char *shell;
    };
    const QString text = QStringLiteral("Zoë “quoted” 日本 😀");
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1000000000, Qt::UTC);
    // Each row gives what is bound, what objectForColumnName returns, and the shell's typeof|quote
    // line. Every integer kind reads back as qint64, and quint64 max keeps its bits and reads as
    // -1. bool stores 1 and float widens to double. With no formatter, a date stores its seconds
    // since the epoch as a real.
    const Row rows[] = {
        {"nil", QVariant(), makeNullMarker(), "null|NULL"},
        {"null marker", makeNullMarker(), makeNullMarker(), "null|NULL"},
        {"blob with NUL bytes", QByteArray("a\0b\xff", 4), QByteArray("a\0b\xff", 4), "blob|X'610062FF'"},
        {"empty blob", QByteArray(""), QByteArray(""), "blob|X''"},
        {"largest 64-bit", QVariant::fromValue(std::numeric_limits<qint64>::max()),
         QVariant::fromValue(std::numeric_limits<qint64>::max()), "integer|9223372036854775807"},
        {"smallest 64-bit", QVariant::fromValue(std::numeric_limits<qint64>::min()),
         QVariant::fromValue(std::numeric_limits<qint64>::min()), "integer|-9223372036854775808"},
        {"unsigned keeps its bits", QVariant::fromValue(std::numeric_limits<quint64>::max()),
         QVariant::fromValue(qint64(-1)), "integer|-1"},
        {"int", QVariant::fromValue(-5), QVariant::fromValue(qint64(-5)), "integer|-5"},
        {"short", QVariant::fromValue(short(300)), QVariant::fromValue(qint64(300)), "integer|300"},
        {"unsigned int", QVariant::fromValue(4000000000u), QVariant::fromValue(qint64(4000000000)),
         "integer|4000000000"},
        {"bool", QVariant(true), QVariant::fromValue(qint64(1)), "integer|1"},
        {"double", QVariant(-1234.25), QVariant(-1234.25), "real|-1234.25"},
        {"float", QVariant::fromValue(1.5f), QVariant(1.5), "real|1.5"},
        {"date", date, QVariant(1000000000.0), "real|1000000000.0"},
        {"non-ASCII text", text, text, "text|'Zoë “quoted” 日本 😀'"},
    };
    std::shared_ptr<FMDatabase> db = openTable();
    // Rows get ids 1, 2 and so on in array order, so the reads ordered by id below line up with
    // the array index.
    for (const Row &row : rows)
        ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES (?)"), row.bound)) << row.name;

    // The shell reads the file from another process, so it sees only what was actually written,
    // with no wrapper conversion in between.
    const QStringList shellLines =
        runSqliteShell(db->databasePath(), QStringLiteral("SELECT typeof(v), quote(v) FROM t ORDER BY id"));
    // Expects one shell line per row; on mismatch the message prints what the shell returned.
    ASSERT_EQ(shellLines.size(), qsizetype(std::size(rows))) << shellLines.join(u'\n').toStdString();
    const std::shared_ptr<FMResultSet> resultSet = db->executeQuery(QStringLiteral("SELECT id, v FROM t ORDER BY id"));
    ASSERT_NE(resultSet, nullptr);
    for (qsizetype index = 0; index < qsizetype(std::size(rows)); ++index) {
        const Row &row = rows[index];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shellLines.at(index), QString::fromUtf8(row.shell));
        ASSERT_TRUE(resultSet->next());
        // Asks for the column as V though it was created as v, relying on case-insensitive name
        // lookup.
        EXPECT_EQ(resultSet->objectForColumnName(QStringLiteral("V")), row.readBack);
    }
    // The cursor holds exactly as many rows as the array.
    EXPECT_FALSE(resultSet->next());
}

TEST_F(SqliteDatabaseTest, TypedGettersReadOneRow)
{
    std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
    ASSERT_TRUE(db->open());
    // Binds seven values positionally to named result columns; the getters below read this one row
    // as several types.
    const std::shared_ptr<FMResultSet> resultSet = db->executeQuery(
        QStringLiteral("SELECT ? AS big, ? AS flag, ? AS ratio, ? AS name, ? AS bytes, ? AS absent, ? AS stamp"),
        std::numeric_limits<quint64>::max(), true, 2.5, "Straße", QByteArray("\0\1", 2), nullptr,
        QDateTime::fromMSecsSinceEpoch(1500, Qt::UTC));
    ASSERT_TRUE(resultSet && resultSet->next());
    EXPECT_EQ(resultSet->columnCount(), 7);
    // The quint64 max binds as a 64-bit pattern with all bits set. The unsigned getter returns it
    // unchanged, while the signed getters see -1. Column names match in any case.
    EXPECT_EQ(resultSet->unsignedLongLongIntForColumn(QStringLiteral("BIG")), std::numeric_limits<quint64>::max());
    EXPECT_EQ(resultSet->longLongIntForColumn(QStringLiteral("big")), -1);
    EXPECT_EQ(resultSet->intForColumn(QStringLiteral("Big")), -1);
    EXPECT_TRUE(resultSet->boolForColumn(QStringLiteral("flag")));
    EXPECT_EQ(resultSet->doubleForColumn(QStringLiteral("ratio")), 2.5);
    EXPECT_EQ(resultSet->stringForColumn(QStringLiteral("NAME")), QStringLiteral("Straße"));
    // UTF8StringForColumnName returns a C string, compared here by content.
    EXPECT_STREQ(resultSet->UTF8StringForColumnName(QStringLiteral("name")), "Straße");
    EXPECT_EQ(resultSet->dataForColumn(QStringLiteral("bytes")), QByteArray("\0\1", 2));
    EXPECT_EQ(resultSet->dataNoCopyForColumn(QStringLiteral("bytes")), QByteArray("\0\1", 2));
    // A date binds as fractional seconds, so 1500 ms is stored as 1.5 and comes back with its
    // milliseconds intact.
    EXPECT_EQ(resultSet->dateForColumn(QStringLiteral("stamp")), QDateTime::fromMSecsSinceEpoch(1500, Qt::UTC));
    // Indexing by number is zero-based, so 3 is the name column. Indexing by text ignores case,
    // like the getters.
    EXPECT_EQ((*resultSet)[3], QVariant(QStringLiteral("Straße")));
    EXPECT_EQ((*resultSet)[QStringLiteral("RATIO")], QVariant(2.5));
}

TEST_F(SqliteDatabaseTest, NullColumnsReadAsEmptyValues)
{
    std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
    ASSERT_TRUE(db->open());
    const std::shared_ptr<FMResultSet> resultSet = db->executeQuery(QStringLiteral("SELECT NULL AS n"));
    ASSERT_TRUE(resultSet && resultSet->next());
    // A NULL column gives the empty form of each getter's type: a null string, 0, null bytes, an
    // invalid date, a null C pointer, and the null marker for objects.
    EXPECT_TRUE(resultSet->stringForColumnIndex(0).isNull());
    EXPECT_EQ(resultSet->intForColumnIndex(0), 0);
    EXPECT_TRUE(resultSet->dataForColumnIndex(0).isNull());
    EXPECT_FALSE(resultSet->dateForColumnIndex(0).isValid());
    EXPECT_EQ(resultSet->UTF8StringForColumnIndex(0), nullptr);
    EXPECT_TRUE(isNullMarker(resultSet->objectForColumnIndex(0)));
    EXPECT_TRUE(resultSet->columnIndexIsNull(0));
    EXPECT_TRUE(resultSet->columnIsNull(QStringLiteral("N")));
    // A negative index also gives a null string rather than failing.
    EXPECT_TRUE(resultSet->stringForColumnIndex(-1).isNull());
}

TEST_F(SqliteDatabaseTest, ColumnNamesMatchInAnyCaseAndMissingOnesWarn)
{
    std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
    ASSERT_TRUE(db->open());
    ASSERT_TRUE(db->executeStatements(
        QStringLiteral("CREATE TABLE Contacts (PathToDataFile TEXT); INSERT INTO Contacts VALUES ('Data/1.olk15');")));
    const std::shared_ptr<FMResultSet> resultSet = db->executeQuery(QStringLiteral("SELECT * FROM Contacts"));
    ASSERT_TRUE(resultSet && resultSet->next());
    // Reads the same column under three spellings.
    for (const char *name : {"PathToDataFile", "pathtodatafile", "PATHTODATAFILE"})
        EXPECT_EQ(resultSet->stringForColumn(QString::fromLatin1(name)), QStringLiteral("Data/1.olk15")) << name;

    ConsoleLines console;
    EXPECT_TRUE(resultSet->stringForColumn(QStringLiteral("Record_ModDate")).isNull());
    EXPECT_EQ(resultSet->intForColumn(QStringLiteral("Record_ModDate")), 0);
    // Each call on a missing column logs its own warning with the name lowercased, so two calls
    // give two lines.
    EXPECT_EQ(console.count(QStringLiteral("Warning: I could not find the column named 'record_moddate'.")), 2);
}

TEST_F(SqliteDatabaseTest, ColumnsDifferingOnlyInCaseReachTheLaterOneByName)
{
    std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
    ASSERT_TRUE(db->open());
    const std::shared_ptr<FMResultSet> resultSet = db->executeQuery(QStringLiteral("SELECT 1 AS Name, 2 AS NAME"));
    ASSERT_TRUE(resultSet && resultSet->next());
    // When two columns differ only in case, name lookup finds the later one, 2.
    EXPECT_EQ(resultSet->intForColumn(QStringLiteral("name")), 2);
    const QVariantMap expectedDictionary{{QStringLiteral("Name"), QVariant::fromValue(qint64(1))},
                                         {QStringLiteral("NAME"), QVariant::fromValue(qint64(2))}};
    // resultDictionary keeps both names as written. resultDict lowercases its keys, so it holds
    // only the later value.
    EXPECT_EQ(resultSet->resultDictionary(), expectedDictionary);
    EXPECT_EQ(resultSet->resultDict(), (QVariantMap{{QStringLiteral("name"), QVariant::fromValue(qint64(2))}}));

    QObject target;
    // kvcMagic sets properties on the target; NAME is expected to read back as the string 2, not
    // as an integer.
    resultSet->kvcMagic(&target);
    EXPECT_EQ(target.property("NAME"), QVariant(QStringLiteral("2")));
}

TEST_F(SqliteDatabaseTest, AMissingTableLogsThePrepareFailure)
{
    std::shared_ptr<FMDatabase> db = openTable(QStringLiteral("Outlook.sqlite"));
    ConsoleLines console;
    const QString sql = QStringLiteral("SELECT * FROM Contacts WHERE Record_ModDate > 5");
    const std::shared_ptr<FMResultSet> resultSet = db->executeQuery(sql);
    EXPECT_EQ(resultSet, nullptr);
    // A prepare failure logs three lines: the engine message, the query text and the database
    // path.
    EXPECT_EQ(console.messages(),
              (QStringList{QStringLiteral("DB Error: 1 \"no such table: Contacts\""),
                           QStringLiteral("DB Query: ") + sql, QStringLiteral("DB Path: ") + db->databasePath()}));
    // The failed query leaves no open cursor, but it sets hadError and sets lastError to the
    // FMDatabase domain with code 1.
    EXPECT_FALSE(db->hasOpenResultSets());
    EXPECT_TRUE(db->hadError());
    EXPECT_EQ(db->lastError().domain(), QStringLiteral("FMDatabase"));
    EXPECT_EQ(db->lastError().code(), 1);
    EXPECT_EQ(db->lastError().localizedDescription(), QStringLiteral("no such table: Contacts"));

    platform::PlatformError error;
    // The error out-parameter receives the same engine message.
    EXPECT_FALSE(db->executeUpdateWithErrorAndBindings(QStringLiteral("DELETE FROM Contacts"), &error));
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("no such table: Contacts"));
    // Turning logging off silences the lines, but the failure still returns null. The connection
    // stays usable afterwards.
    db->setLogsErrors(false);
    ConsoleLines quiet;
    EXPECT_EQ(db->executeQuery(sql), nullptr);
    EXPECT_TRUE(quiet.messages().isEmpty());
    EXPECT_TRUE(db->executeQuery(QStringLiteral("SELECT 1")) != nullptr) << "the connection stays usable";
}

TEST_F(SqliteDatabaseTest, CursorsCloseAtTheirEndAndWithTheirDatabase)
{
    std::shared_ptr<FMDatabase> db = openTable();
    // Even a cursor over an empty table counts as open until next reports the end. That call
    // closes it and removes it from the database's open set.
    std::shared_ptr<FMResultSet> empty = db->executeQuery(QStringLiteral("SELECT * FROM t"));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(db->hasOpenResultSets());
    EXPECT_FALSE(empty->next());
    EXPECT_FALSE(db->hasOpenResultSets());

    ConsoleLines console;
    platform::PlatformError error;
    // Stepping an already closed cursor fails with code 21 and the text parentDB does not exist,
    // plus one console line.
    EXPECT_FALSE(empty->nextWithError(&error));
    EXPECT_EQ(error, platform::PlatformError::withDescription(QStringLiteral("FMDatabase"), 21,
                                                              QStringLiteral("parentDB does not exist")));
    EXPECT_EQ(console.messages(),
              QStringList{QStringLiteral("Error calling sqlite3_step (21: bad parameter or other API "
                                         "misuse) rs")});

    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES (1), (2)")));
    std::shared_ptr<FMResultSet> open = db->executeQuery(QStringLiteral("SELECT v FROM t"));
    ASSERT_TRUE(open && open->next());
    EXPECT_TRUE(open->hasAnotherRow());
    // Closing the database closes a cursor that is still partway through its rows; next then
    // returns false.
    db->close();
    EXPECT_FALSE(db->hasOpenResultSets());
    EXPECT_FALSE(open->next());
}

TEST_F(SqliteDatabaseTest, AStatementLeftOpenOnTheConnectionIsFinalizedAtClose)
{
    std::shared_ptr<FMDatabase> db = openTable();
    sqlite3_stmt *leaked = nullptr;
    // Prepared directly through the sqlite3 API, so the wrapper never tracked this statement.
    ASSERT_EQ(sqlite3_prepare_v2(db->sqliteHandle(), "SELECT 1", -1, &leaked, nullptr), SQLITE_OK);
    ConsoleLines console;
    // Close finds the statement on the connection, finalizes it with a log line, and still
    // succeeds with the handle cleared.
    EXPECT_TRUE(db->close());
    EXPECT_EQ(console.messages(), QStringList{QStringLiteral("Closing leaked statement")});
    EXPECT_EQ(db->sqliteHandle(), nullptr);
}

TEST_F(SqliteDatabaseTest, AWrongNumberOfArgumentsBindsNothing)
{
    std::shared_ptr<FMDatabase> db = openTable();
    ConsoleLines console;
    const QString sql = QStringLiteral("INSERT INTO t (id, v) VALUES (?, ?)");
    // Rejects a one-element list, a single argument, and a query given one argument for two
    // placeholders, all before anything binds. Updates log the SQL and both counts; queries log a
    // shorter line.
    EXPECT_FALSE(db->executeUpdate(sql, QVariantList{1}));
    EXPECT_FALSE(db->executeUpdate(sql, 1));
    EXPECT_EQ(db->executeQuery(QStringLiteral("SELECT ?, ?"), 1), nullptr);
    const QString updateLine = QStringLiteral(
        "Error: the bind count (1) is not correct for the # of variables in the query (2) (%1) (executeUpdate)");
    EXPECT_EQ(
        console.messages(),
        (QStringList{updateLine.arg(sql), updateLine.arg(sql),
                     QStringLiteral("Error: the bind count is not correct for the # of variables (executeQuery)")}));
    // None of the rejected calls inserted a row.
    EXPECT_EQ(rowCount(*db, QStringLiteral("SELECT * FROM t")), 0);
    // Extra arguments are left unread.
    EXPECT_TRUE(db->executeUpdate(sql, QVariantList{1, 2, 3}));
    // Only the first two of the three values bind, so id 1 gets v 2.
    EXPECT_EQ(db->intForQuery(QStringLiteral("SELECT v FROM t WHERE id = 1")), 2);
}

TEST_F(SqliteDatabaseTest, NamedParametersComeFromADictionary)
{
    std::shared_ptr<FMDatabase> db = openTable();
    ConsoleLines console;
    // Keys are matched to :name parameters. The extra key finds no parameter, so it is logged and
    // skipped, and the insert still succeeds.
    EXPECT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (id, v) VALUES (:id, :value)"),
                                  QVariantMap{{QStringLiteral("id"), 7},
                                              {QStringLiteral("value"), QStringLiteral("seven")},
                                              {QStringLiteral("extra"), 1}}));
    std::shared_ptr<FMResultSet> found =
        db->executeQuery(QStringLiteral("SELECT v FROM t WHERE id = :id"), QVariantMap{{QStringLiteral("id"), 7}});
    ASSERT_TRUE(found && found->next());
    EXPECT_EQ(found->stringForColumnIndex(0), QStringLiteral("seven"));
    found->close();
    // A map lacking v leaves :v unbound, which fails the query with the bind-count error.
    EXPECT_EQ(db->executeQuery(QStringLiteral("SELECT v FROM t WHERE id = :id AND v = :v"),
                               QVariantMap{{QStringLiteral("id"), 7}}),
              nullptr);
    EXPECT_EQ(
        console.messages(),
        (QStringList{QStringLiteral("Could not find index for extra"),
                     QStringLiteral("Error: the bind count is not correct for the # of variables (executeQuery)")}));
}

// Values from outside never become SQL text: every form of binding stores them as they are.
TEST_F(SqliteDatabaseTest, HostileValuesStayValues)
{
    const QString hostile = QStringLiteral("x'); DROP TABLE t; --");
    const QString quoted = QStringLiteral("O'Brien \"; DROP TABLE t;");
    std::shared_ptr<FMDatabase> db = openTable();
    // Positional, list, named and format bindings all send the text as a parameter value.
    EXPECT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (id, v) VALUES (1, ?)"), hostile));
    EXPECT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (id, v) VALUES (2, ?)"), QVariantList{quoted}));
    EXPECT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (id, v) VALUES (3, :v)"),
                                  QVariantMap{{QStringLiteral("v"), hostile}}));
    // executeUpdateWithFormat turns %d, %@ and %s into parameters, so the quote characters are
    // stored rather than parsed.
    EXPECT_TRUE(db->executeUpdateWithFormat(QStringLiteral("INSERT INTO t (id, v) VALUES (%d, %@)"), 4, quoted));
    EXPECT_TRUE(db->executeUpdateWithFormat(QStringLiteral("INSERT INTO t (id, v) VALUES (%d, %s)"), 5,
                                            "'); DROP TABLE t; --"));

    // tableExists and columnExists treat a name containing a quote as a plain name, which matches
    // nothing.
    EXPECT_TRUE(db->tableExists(QStringLiteral("t")));
    EXPECT_FALSE(db->tableExists(QStringLiteral("t' OR '1'='1")));
    EXPECT_FALSE(db->columnExists(QStringLiteral("v"), QStringLiteral("t'); DROP TABLE t; --")));
    EXPECT_EQ(db->stringForQuery(QStringLiteral("SELECT v FROM t WHERE v = ?"), hostile), hostile);
    // The shell sees all five rows intact, and the table still exists.
    EXPECT_EQ(
        runSqliteShell(db->databasePath(), QStringLiteral("SELECT id, v FROM t ORDER BY id")),
        (QStringList{QStringLiteral("1|") + hostile, QStringLiteral("2|") + quoted, QStringLiteral("3|") + hostile,
                     QStringLiteral("4|") + quoted, QStringLiteral("5|'); DROP TABLE t; --")}));
}

TEST(SqliteFormatTranslation, TurnsConversionsIntoParameters)
{
    struct Row
    {
        const char *name;
        QString format;
        FMVAList arguments;
        QString sql;
        QVariantList values;
    };
    // Each conversion becomes ? and appends its argument, while a null object becomes the literal
    // NULL and collects nothing. %c turns the int into a one-character string, and %g collects a
    // float while %f keeps a double. Incomplete conversions drop the % and copy their letters. A
    // doubled % leaves one, and a missing argument becomes NULL.
    const Row rows[] = {
        {"object",
         QStringLiteral("v = %@"),
         FMVAList::of(QStringLiteral("a")),
         QStringLiteral("v = ?"),
         {QStringLiteral("a")}},
        {"nil object", QStringLiteral("v = %@"), FMVAList::of(QVariant()), QStringLiteral("v = NULL"), {}},
        {"int and unsigned",
         QStringLiteral("%d %i %D %u %U"),
         FMVAList::of(1, 2, 3, 4u, 5u),
         QStringLiteral("? ? ? ? ?"),
         {1, 2, 3, QVariant::fromValue(4u), QVariant::fromValue(5u)}},
        {"character", QStringLiteral("%c"), FMVAList::of(int('x')), QStringLiteral("?"), {QStringLiteral("x")}},
        {"C string", QStringLiteral("%s"), FMVAList::of("héllo"), QStringLiteral("?"), {QStringLiteral("héllo")}},
        {"doubles",
         QStringLiteral("%f %g"),
         FMVAList::of(0.5, 0.25),
         QStringLiteral("? ?"),
         {0.5, QVariant::fromValue(0.25f)}},
        {"shorts",
         QStringLiteral("%hi %hu"),
         FMVAList::of(-2, 3),
         QStringLiteral("? ?"),
         {QVariant::fromValue(short(-2)), QVariant::fromValue(ushort(3))}},
        {"long longs",
         QStringLiteral("%lld %llu %qi %qu"),
         FMVAList::of(qint64(-1), quint64(2), qint64(3), quint64(4)),
         QStringLiteral("? ? ? ?"),
         {QVariant::fromValue(qint64(-1)), QVariant::fromValue(quint64(2)), QVariant::fromValue(qint64(3)),
          QVariant::fromValue(quint64(4))}},
        {"longs",
         QStringLiteral("%ld %lu"),
         FMVAList::of(-7L, 8UL),
         QStringLiteral("? ?"),
         {QVariant::fromValue(-7L), QVariant::fromValue(8UL)}},
        {"incomplete conversions are copied",
         QStringLiteral("%hx %qx %llx %z"),
         FMVAList(),
         QStringLiteral("hx qx llx z"),
         {}},
        {"a doubled percent sign keeps one", QStringLiteral("LIKE 'a%%'"), FMVAList(), QStringLiteral("LIKE 'a%'"), {}},
        {"too few arguments stand for NULL", QStringLiteral("%d, %@"), FMVAList::of(1), QStringLiteral("?, NULL"), {1}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Passes a non-const copy, since the table rows themselves are const.
        FMVAList arguments = row.arguments;
        QString sql;
        QVariantList values;
        FMDatabase::extractSQL(row.format, arguments, sql, values);
        EXPECT_EQ(sql, row.sql);
        EXPECT_EQ(values, row.values);
        // QVariant equality can match numbers across types, so the meta types are compared
        // separately to pin short, float, unsigned and long.
        for (qsizetype index = 0; index < values.size() && index < row.values.size(); ++index)
            EXPECT_EQ(values.at(index).metaType(), row.values.at(index).metaType()) << index;
    }
}

TEST_F(SqliteDatabaseTest, CachedStatementsAreReusedAndSurviveTheirCursors)
{
    std::shared_ptr<FMDatabase> db = openTable();
    // With caching on, each SQL text keys a list of prepared statements.
    db->setShouldCacheStatements(true);
    const QString insert = QStringLiteral("INSERT INTO t (v) VALUES (?)");
    for (int value = 1; value <= 3; ++value)
        ASSERT_TRUE(db->executeUpdate(insert, value));
    // Three inserts of the same text share one cached statement, used three times.
    ASSERT_EQ(db->cachedStatements().value(insert).size(), 1);
    EXPECT_EQ(db->cachedStatements().value(insert).first()->useCount(), 3);

    const QString select = QStringLiteral("SELECT v FROM t WHERE v >= ? ORDER BY v");
    std::shared_ptr<FMResultSet> first = db->executeQuery(select, 1);
    std::shared_ptr<FMResultSet> second = db->executeQuery(select, 2);
    // Two cursors over the same SQL are open at once, so the second one needs its own statement.
    ASSERT_TRUE(first && second && first->next() && second->next());
    EXPECT_EQ(first->intForColumnIndex(0), 1);
    EXPECT_EQ(second->intForColumnIndex(0), 2);
    EXPECT_EQ(db->cachedStatements().value(select).size(), 2) << "a statement in use is not handed out twice";
    first->close();
    second->close();
    // After both cursors close, the new query reuses one of the two statements; no third is
    // prepared.
    EXPECT_EQ(db->intForQuery(select, 3), 3);
    EXPECT_EQ(db->cachedStatements().value(select).size(), 2);
    EXPECT_TRUE(db->cachedStatements().value(select).first()->description().endsWith(
        QStringLiteral(" hit(s) for query ") + select));

    // A cached statement that met too few arguments is still usable.
    EXPECT_FALSE(db->executeUpdate(insert, QVariantList{}));
    // After the failed call, the cached statement binds and runs again: the 3 earlier rows plus
    // this one make 4.
    EXPECT_TRUE(db->executeUpdate(insert, 4));
    EXPECT_EQ(db->intForQuery(QStringLiteral("SELECT count(*) FROM t")), 4);

    db->setShouldCacheStatements(false);
    // Turning caching off empties the cache.
    EXPECT_TRUE(db->cachedStatements().isEmpty());
}

TEST_F(SqliteDatabaseTest, TransactionsAndSavepointsKeepOrDropTheirRows)
{
    std::shared_ptr<FMDatabase> db = openTable();
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES ('before')")));

    ASSERT_TRUE(db->beginTransaction());
    EXPECT_TRUE(db->inTransaction());
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES ('kept')")));
    platform::PlatformError error;
    // A savepoint name containing an apostrophe works for start, rollback and release.
    ASSERT_TRUE(db->startSavePointWithName(QStringLiteral("it's"), &error));
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES ('dropped')")));
    // Rolling back to the savepoint drops only the row inserted after it. Releasing and then
    // committing keeps the row named kept.
    ASSERT_TRUE(db->rollbackToSavePointWithName(QStringLiteral("it's"), &error));
    ASSERT_TRUE(db->releaseSavePointWithName(QStringLiteral("it's"), &error));
    ASSERT_TRUE(db->commit());
    EXPECT_FALSE(db->inTransaction());

    ASSERT_TRUE(db->beginDeferredTransaction());
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES ('rolled back')")));
    // Undoes the deferred transaction's row.
    ASSERT_TRUE(db->rollback());

    // inSavePoint runs the block inside a savepoint. Setting *rollback drops its row, and a
    // nullopt result means no error occurred.
    const std::optional<platform::PlatformError> rolledBack = db->inSavePoint([&](bool *rollback) {
        EXPECT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES ('savepoint')")));
        *rollback = true;
    });
    EXPECT_FALSE(rolledBack.has_value());
    // Only before and kept remain on disk.
    EXPECT_EQ(runSqliteShell(db->databasePath(), QStringLiteral("SELECT v FROM t ORDER BY id")),
              (QStringList{QStringLiteral("before"), QStringLiteral("kept")}));

    // Releasing a name that was never started fails, and the engine message comes back through
    // error.
    EXPECT_FALSE(db->releaseSavePointWithName(QStringLiteral("never started"), &error));
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("no such savepoint: never started"));
}

TEST_F(SqliteDatabaseTest, SqlFunctionsRunAndCannotReenterTheirConnection)
{
    std::shared_ptr<FMDatabase> db = openTable();
    // Registers a one-argument function. SQLITE_TRANSIENT makes SQLite copy the text before the
    // local array goes away.
    db->makeFunctionNamed(QStringLiteral("shout"), 1, [](sqlite3_context *context, int argc, sqlite3_value **argv) {
        const QString text =
            argc == 1 ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_value_text(argv[0]))) : QString();
        const QByteArray result = text.toUpper().toUtf8();
        sqlite3_result_text(context, result.constData(), int(result.size()), SQLITE_TRANSIENT);
    });
    // toUpper applies full case mapping, so each ß becomes SS and ßtraße comes back as SSTRASSE.
    EXPECT_EQ(db->stringForQuery(QStringLiteral("SELECT shout(?)"), "ßtraße"), QStringLiteral("SSTRASSE"));

    bool didReenter = false;
    // This function queries its own database while an update is running on it.
    db->makeFunctionNamed(QStringLiteral("reenter"), 0, [&](sqlite3_context *context, int, sqlite3_value **) {
        didReenter = db->executeQuery(QStringLiteral("SELECT 1")) != nullptr;
        sqlite3_result_int(context, 1);
    });
    ConsoleLines console;
    // The nested query is refused with an in-use log line and returns null, while the outer insert
    // still succeeds.
    EXPECT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES (reenter())")));
    EXPECT_FALSE(didReenter);
    EXPECT_EQ(console.messages(),
              QStringList{QStringLiteral("The FMDatabase %1 is currently in use.").arg(db->description())});
}

TEST_F(SqliteDatabaseTest, BatchesRunEveryStatementAndHandRowsToTheCallback)
{
    std::shared_ptr<FMDatabase> db = openTable();
    QList<QVariantMap> rows;
    // Runs three statements; only the SELECT produces rows for the callback, and returning 0 lets
    // the batch go on.
    EXPECT_TRUE(db->executeStatements(QStringLiteral("INSERT INTO t (v) VALUES ('a'); INSERT INTO t (v) VALUES (NULL);"
                                                     "SELECT id, v FROM t ORDER BY id;"),
                                      [&](const QVariantMap &row) {
                                          rows.append(row);
                                          return 0;
                                      }));
    ASSERT_EQ(rows.size(), 2);
    // Batch rows arrive as text, so id 1 is the string 1, while SQL NULL arrives as the null
    // marker.
    EXPECT_EQ(rows.at(0),
              (QVariantMap{{QStringLiteral("id"), QStringLiteral("1")}, {QStringLiteral("v"), QStringLiteral("a")}}));
    EXPECT_TRUE(isNullMarker(rows.at(1).value(QStringLiteral("v"))));
    // The second insert got rowid 2.
    EXPECT_EQ(db->lastInsertRowId(), 2);

    int calls = 0;
    ConsoleLines console;
    // A nonzero callback result aborts the batch after the first row, so the insert never runs and
    // the call fails.
    EXPECT_FALSE(db->executeStatements(QStringLiteral("SELECT * FROM t; INSERT INTO t (v) VALUES ('never');"),
                                       [&](const QVariantMap &) { return ++calls; }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(db->executeStatements(QStringLiteral("INSERT INTO missing VALUES (1)")));
    // Both batch failures log the engine's message text.
    EXPECT_EQ(console.messages(), (QStringList{QStringLiteral("Error inserting batch: query aborted"),
                                               QStringLiteral("Error inserting batch: no such table: missing")}));
    EXPECT_TRUE(db->executeUpdate(QStringLiteral("UPDATE t SET v = 'b'")));
    // changes counts the rows the last update touched: both of them.
    EXPECT_EQ(db->changes(), 2);
}

// Another process holds the file locked: the batch waits for the busy time (kept short here, 0.3 s)
// and then fails with the engine's "busy" answer.
TEST_F(SqliteDatabaseTest, VacuumGivesUpAfterTheBusyTimeWhileAnotherProcessHoldsTheLock)
{
    std::shared_ptr<FMDatabase> db = openTable();
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES ('kept')")));
    // The default busy wait is 2 seconds.
    EXPECT_EQ(db->maxBusyRetryTimeInterval(), 2.0);
    db->setMaxBusyRetryTimeInterval(0.3);
    // Another process takes the lock, so every write here waits for it until release.
    ShellLock lock(db->databasePath());
    ASSERT_TRUE(lock.isHolding());

    ConsoleLines console;
    QElapsedTimer timer;
    timer.start();
    // VACUUM retries until the 0.3 s busy time is spent, so it takes at least 300 ms.
    EXPECT_FALSE(db->executeStatements(QStringLiteral("VACUUM")));
    EXPECT_GE(timer.elapsed(), 300);
    // Ended by the shortened busy time, not by the default 2 s one; all but the 0.3 s is room for a
    // loaded machine.
    EXPECT_LT(timer.elapsed(), 1900);
    EXPECT_EQ(console.messages(), QStringList{QStringLiteral("Error inserting batch: database is locked")});
    // The last error code is SQLITE_BUSY.
    EXPECT_EQ(db->lastErrorCode(), SQLITE_BUSY);

    lock.release();
    // Once the lock is gone, the same batch succeeds and the data is intact.
    EXPECT_TRUE(db->executeStatements(QStringLiteral("VACUUM")));
    EXPECT_EQ(db->stringForQuery(QStringLiteral("SELECT v FROM t")), QStringLiteral("kept"));
}

TEST_F(SqliteDatabaseTest, ACursorMeetingALockedFileReportsBusyWithoutWaiting)
{
    std::shared_ptr<FMDatabase> db = openTable();
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES (1)")));
    // A busy time of zero means no retry at all.
    db->setMaxBusyRetryTimeInterval(0);
    ShellLock lock(db->databasePath());
    ASSERT_TRUE(lock.isHolding());

    ConsoleLines console;
    std::shared_ptr<FMResultSet> resultSet = db->executeQuery(QStringLiteral("SELECT v FROM t"));
    ASSERT_NE(resultSet, nullptr) << "the schema is known, so the statement prepares";
    platform::PlatformError error;
    // The first step meets the lock and fails at once with SQLITE_BUSY. It logs two lines, the
    // first naming the path.
    EXPECT_FALSE(resultSet->nextWithError(&error));
    EXPECT_EQ(error.code(), SQLITE_BUSY);
    const QStringList lines = console.messages();
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.at(0).contains(QStringLiteral(" Database busy (%1)").arg(db->databasePath())));
    EXPECT_EQ(lines.at(1), QStringLiteral("Database busy"));
}

TEST_F(SqliteDatabaseTest, DatesBindAsTextWithAFormatter)
{
    std::shared_ptr<FMDatabase> db = openTable();
    // With a formatter set, dates bind as text in this pattern instead of as seconds.
    db->setDateFormat(FMDatabase::storeableDateFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    EXPECT_TRUE(db->hasDateFormatter());
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1000000000, Qt::UTC);
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (v) VALUES (?)"), date));
    // The shell sees quoted text, not a real.
    EXPECT_EQ(runSqliteShell(db->databasePath(), QStringLiteral("SELECT quote(v) FROM t")),
              QStringList{QStringLiteral("'2001-09-09 01:46:40'")});
    // Reading parses the text back to the same instant, and text that does not fit the pattern
    // gives an invalid date.
    EXPECT_EQ(db->dateForQuery(QStringLiteral("SELECT v FROM t")), date);
    EXPECT_EQ(db->stringFromDate(date), QStringLiteral("2001-09-09 01:46:40"));
    EXPECT_FALSE(db->dateFromString(QStringLiteral("not a date")).isValid());
}

TEST_F(SqliteDatabaseTest, TracingLogsStatementsAndArguments)
{
    std::shared_ptr<FMDatabase> db = openTable();
    // With tracing on, each statement is logged with the database description in front, then one
    // line per argument.
    db->setTraceExecution(true);
    ConsoleLines console;
    ASSERT_TRUE(db->executeUpdate(QStringLiteral("INSERT INTO t (id, v) VALUES (?, ?)"), 1, QByteArray("abc")));
    std::shared_ptr<FMResultSet> resultSet =
        db->executeQuery(QStringLiteral("SELECT v FROM t WHERE id = :id"), QVariantMap{{QStringLiteral("id"), 1}});
    // Positional arguments log as obj: value and byte arrays by their length only; named arguments
    // log as :name = value.
    EXPECT_EQ(console.messages(),
              (QStringList{db->description() + QStringLiteral(" executeUpdate: INSERT INTO t (id, v) VALUES (?, ?)"),
                           QStringLiteral("obj: 1"), QStringLiteral("data: 3 bytes"),
                           db->description() + QStringLiteral(" executeQuery: SELECT v FROM t WHERE id = :id"),
                           QStringLiteral(":id = 1")}));
}

TEST(SqliteDatabase, ReportsItsVersionsAndRefusesKeysAndClosedUse)
{
    // Checks the fixed version values and that the library reports itself thread-safe.
    EXPECT_EQ(FMDatabase::FMDBUserVersion(), QStringLiteral("2.3"));
    EXPECT_EQ(FMDatabase::FMDBVersion(), 560u);
    EXPECT_EQ(FMDatabase::sqliteLibVersion(), QString::fromUtf8(SQLITE_VERSION));
    EXPECT_TRUE(FMDatabase::isSQLiteThreadSafe());

    std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
    ConsoleLines console;
    // Every call up to open runs on a database that was never opened.
    EXPECT_EQ(db->executeQuery(QStringLiteral("SELECT 1")), nullptr);
    EXPECT_FALSE(db->databaseExists());
    EXPECT_FALSE(db->executeStatements(QStringLiteral("SELECT 1")));
    // The deprecated getter returns -1.
    EXPECT_EQ(db->busyRetryTimeout(), -1);
    db->setBusyRetryTimeout(5);
    db->makeFunctionNamed(QStringLiteral("never"), 0, [](sqlite3_context *, int, sqlite3_value **) {});
    const QStringList lines = console.messages();
    const QString notOpen = QStringLiteral("The FMDatabase %1 is not open.").arg(db->description());
    // Seven lines: two not-open lines, two lines for each deprecated busy call, and one for
    // registering a function on a closed database.
    ASSERT_EQ(lines.size(), 7) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.at(0), notOpen);
    EXPECT_EQ(lines.at(1), notOpen);
    EXPECT_TRUE(lines.at(2).startsWith(QStringLiteral("busyRetryTimeout:")));
    EXPECT_EQ(lines.at(3),
              QStringLiteral("FMDB: busyRetryTimeout no longer works, please use maxBusyRetryTimeInterval"));
    EXPECT_TRUE(lines.at(4).startsWith(QStringLiteral("setBusyRetryTimeout:")));
    EXPECT_EQ(lines.at(5),
              QStringLiteral("FMDB: setBusyRetryTimeout does nothing, please use setMaxBusyRetryTimeInterval:"));
    EXPECT_EQ(lines.at(6), notOpen);

    ASSERT_TRUE(db->open());
    // Text without a statement prepares to nothing: nothing runs and nothing crashes.
    EXPECT_FALSE(db->executeUpdate(QStringLiteral("-- only a comment")));
    const std::shared_ptr<FMResultSet> nothing = db->executeQuery(QStringLiteral("  "));
    // Whitespace gives either no cursor or one with no rows.
    EXPECT_TRUE(nothing == nullptr || !nothing->next());
    // Every key and rekey call returns false.
    EXPECT_FALSE(db->setKey(QStringLiteral("secret")));
    EXPECT_FALSE(db->rekey(QStringLiteral("secret")));
    EXPECT_FALSE(db->setKeyWithData(QByteArray("secret")));
    EXPECT_FALSE(db->rekeyWithData(QByteArray("secret")));
}

#ifndef NDEBUG

TEST(SqliteDatabaseDeathTest, StopsOnCallerErrors)
{
    // The threadsafe style re-runs the test binary in the child process, so the child does not
    // inherit the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Calling executeUpdate with a SELECT stops a debug build with this message.
    EXPECT_DEATH(
        {
            std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
            db->open();
            db->executeUpdate(QStringLiteral("SELECT 1"));
        },
        "A executeUpdate is being called with a query string 'SELECT 1'");
    // A null savepoint name fails the parameter check.
    EXPECT_DEATH(
        {
            std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
            db->open();
            platform::PlatformError error;
            db->startSavePointWithName(QString(), &error);
        },
        "Invalid parameter not satisfying: name");
    // With crashOnErrors set, use before open aborts. The pattern accepts any hex address in the
    // description.
    EXPECT_DEATH(
        {
            std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
            db->setCrashOnErrors(true);
            db->executeQuery(QStringLiteral("SELECT 1"));
        },
        "The FMDatabase <FMDatabase: 0x[0-9a-f]+> is not open.");
    // With crashOnErrors set, an SQL error aborts with the logged DB Error line.
    EXPECT_DEATH(
        {
            std::shared_ptr<FMDatabase> db = FMDatabase::databaseWithPath();
            db->open();
            db->setCrashOnErrors(true);
            db->executeQuery(QStringLiteral("SELECT * FROM missing"));
        },
        "DB Error: 1 \"no such table: missing\"");
}

#endif

} // namespace
