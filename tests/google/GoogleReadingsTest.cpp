// The whole Google road under each reading a Google server may make of a wire detail left open: token
// replies spaced otherwise and tokens holding "/", a contacts feed under other prefixes, a server
// paging contacts by 50, 100 or 1,000 whatever it is asked for, task lists whose dates never move.
// Each reading alone: a first sync both ways, a sync with nothing new, edits and deletions on both
// sides, and a sync with nothing new again; every record once on each side after each, and the
// syncs with nothing new write nothing to Google.
#include "GoogleWholeRoad.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

struct Reading
{
    const char *name;       // the peer's reading
    const char *value;      // its value
    const char *kinds;      // the conduits synced: "contact", "event", "task", blank-separated
    int googleContacts = 0; // more contacts on Google before the first sync
};

std::string readingName(const ::testing::TestParamInfo<Reading> &info)
{
    QString name = QString::fromLatin1(info.param.name) + u'_' + QString::fromLatin1(info.param.value);
    name.replace(u'-', u'_');
    return name.toStdString();
}

class GoogleWholeRoadUnderReading : public ::testing::TestWithParam<Reading>
{
protected:
    bool syncs(const QString &name) const
    {
        return QString::fromLatin1(GetParam().kinds).split(u' ').contains(name.section(u' ', 0, 0));
    }
    // The names of the synced kinds on one side.
    QHash<QString, int> synced(const QHash<QString, int> &names) const
    {
        QHash<QString, int> kept;
        for (auto it = names.begin(); it != names.end(); ++it) {
            if (syncs(it.key()))
                kept.insert(it.key(), it.value());
        }
        return kept;
    }
    void expectEachOnceOnEachSide(const QStringList &expected)
    {
        expectEveryNameOnce(synced(outlookNames(m_sync)), synced(googleNames(m_sync)), expected);
    }
    void syncCompletes(const char *what)
    {
        const DriverRun run = m_sync.sync();
        EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.output.right(4000).toStdString();
        EXPECT_TRUE(run.output.contains("sheet completed: Sync Complete")) << what << "\n"
                                                                         << run.output.right(4000).toStdString();
    }
    // A sync with nothing new: complete, and no write reaches Google.
    void quietSyncWritesNothing(const char *what)
    {
        m_sync.google().control("/peer/clear-requests");
        syncCompletes(what);
        QStringList writes;
        for (const QJsonValue &value : m_sync.google().requests()) {
            const QJsonObject request = value.toObject();
            if (request["method"] != "GET" && !request["path"].toString().contains("oauth2"))
                writes << request["method"].toString() + u' ' + request["path"].toString();
        }
        EXPECT_EQ(writes.join(u','), QString()) << what;
    }

    TaskSync m_sync;
};

} // namespace

TEST_P(GoogleWholeRoadUnderReading, SyncsBothWaysEditsAndDeletionsAndSettles)
{
    const Reading &reading = GetParam();
    ASSERT_EQ(m_sync.google().control("/peer/reading", {{"name", reading.name}, {"value", reading.value}}), "{}");
    QStringList expected;
    for (int serial = 0; serial < 2; ++serial) {
        for (const QString &name : addRecordsOnEachSide(m_sync, serial)) {
            if (syncs(name))
                expected << name;
        }
    }
    for (int index = 0; index < reading.googleContacts; ++index) {
        m_sync.google().userContact("add", {}, googleContactEntry("Pat", QStringLiteral("Page%1").arg(index)));
        expected << QStringLiteral("contact Page%1").arg(index);
    }
    const QString kinds = QString::fromLatin1(reading.kinds);
    m_sync.makeProfile([&kinds](HMProfile &profile) {
        profile.setContactSyncEnabled(kinds.contains("contact"));
        profile.setCalendarSyncEnabled(kinds.contains("event"));
        profile.setTaskSyncEnabled(kinds.contains("task"));
    });
    syncCompletes("first sync");
    expectEachOnceOnEachSide(expected);
    quietSyncWritesNothing("nothing new");
    expectEachOnceOnEachSide(expected);

    // Serial 0's records renamed where they were made, serial 1's deleted on the other side.
    testsupport::waitIntoTheNextSecond(); // Outlook's dates are whole seconds
    const QStringList made = expected.filter(QRegularExpression("(Outlook|Google)[ a-z]*[01]$"));
    for (const QString &name : made) {
        const bool isOutlooks = name.contains("Outlook");
        const bool renames = name.endsWith(u'0');
        const bool onOutlook = renames == isOutlooks;
        ASSERT_TRUE((onOutlook ? changeOutlookRecord : changeGoogleRecord)(
            m_sync, name, renames ? RecordChange::Rename : RecordChange::Delete))
            << name.toStdString();
        expected.removeAll(name);
        if (renames)
            expected << editedName(name);
    }
    syncCompletes("edits and deletions");
    expectEachOnceOnEachSide(expected);
    quietSyncWritesNothing("nothing new after the edits");
    expectEachOnceOnEachSide(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, GoogleWholeRoadUnderReading,
    ::testing::Values(Reading{"compact-token", "1", "task"}, Reading{"google-spaced-token", "1", "task"},
                      Reading{"slash-token", "1", "contact event task"}, Reading{"prefixed-feed", "1", "contact"},
                      Reading{"page-size", "50", "contact", 151}, Reading{"page-size", "100", "contact", 151},
                      Reading{"page-size", "1000", "contact", 151}, Reading{"still-list-dates", "1", "task"}),
    readingName);
