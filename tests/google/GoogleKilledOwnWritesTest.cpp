// The Google road against a Google that lists the client's own writes, after a first sync killed while
// it wrote Google's records into Outlook, its list date not yet moved: the next sync lists those records
// again. One the killed run wrote and paired, then edited in Outlook by its user, is no change of
// Google's: the edit reaches Google and is not undone.
#include "GoogleWholeRoad.h"

#include <gtest/gtest.h>

namespace {

struct KilledApply
{
    const char *killPoint; // HM_SYNC_KILL_AT: the first Google record written to Outlook and paired
    const char *record;    // named as outlookNames names it
    void (*enable)(HMProfile &profile);
};

void enableContacts(HMProfile &profile)
{
    profile.setContactSyncEnabled(true);
    profile.setTaskSyncEnabled(false);
}

// Google's contacts, events or tasks of serials 0 and 1, and Outlook's of serial 0, of the row's kind.
QStringList addRecordsOfKind(TaskSync &sync, const QString &kind)
{
    QStringList names;
    for (int serial = 0; serial < 2; ++serial) {
        const QString tag = QString::number(serial);
        if (kind == QLatin1String("contact")) {
            if (serial == 0)
                sync.outlook().control({{"op", "add"},
                                        {"kind", "contact"},
                                        {"record", QJsonObject{{"folder", 1}, {"firstName", "Ann"}, {"lastName", "Outlook" + tag}}}});
            sync.google().userContact("add", {}, googleContactEntry("Bob", "Google" + tag));
            names << "contact Google" + tag;
        }
    }
    if (kind == QLatin1String("contact"))
        names << "contact Outlook0";
    return names;
}

} // namespace

class GoogleKilledOwnWrites : public ::testing::TestWithParam<KilledApply>
{
};

TEST_P(GoogleKilledOwnWrites, ARecordEditedInOutlookAfterAKilledApplyKeepsTheEdit)
{
    const KilledApply &row = GetParam();
    const QString name = QString::fromLatin1(row.record);
    TaskSync sync;
    sync.google().control("/peer/own-writes", {{"listed", true}});
    QStringList expected = addRecordsOfKind(sync, name.section(u' ', 0, 0));
    sync.makeProfile(row.enable);
    QThread::msleep(1100);
    const DriverRun killed = sync.run({}, {{"HM_SYNC_KILL_AT", QString::fromLatin1(row.killPoint)}});
    ASSERT_EQ(killed.exitCode, -9) << killed.output.toStdString();
    ASSERT_TRUE(changeOutlookRecord(sync, name, RecordChange::Rename)) << name.toStdString();
    expected.replace(expected.indexOf(name), editedName(name));
    for (int run = 0; run < 2; ++run)
        ASSERT_TRUE(endedCleanly(sync.sync()));
    expectEveryNameOnceOnEachSide(sync, expected);
}

INSTANTIATE_TEST_SUITE_P(Conduits, GoogleKilledOwnWrites,
                         ::testing::Values(KilledApply{"outlook-paired:1", "contact Google0", enableContacts}),
                         [](const ::testing::TestParamInfo<KilledApply> &info) {
                             return QString::fromLatin1(info.param.record).section(u' ', 0, 0).toStdString();
                         });
