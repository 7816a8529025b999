// The phone edits every event and task after a first sync, and the sync that writes those edits over
// the desktop's calendar files (each new version under a temporary name, one disk sync, then the
// renames) is killed (SIGKILL) at each step of that write, and in the middle of the renames. After
// two more syncs every record exists once on each side with the phone's edit, and a sync after them
// writes nothing on either side.

#include "FolderRoadRig.h"

#include "PhoneStore.h"

#include <gtest/gtest.h>

namespace {

using trialrecords::Content;

struct KillRow
{
    const char *name;
    const char *killPoint;
};

class PhoneEditsWriteKill : public ::testing::TestWithParam<KillRow>
{
};

// Every phone record of the conduit gets a new title and note; answers what each side is then to hold.
QHash<QString, Content> editEveryRecordOnThePhone(FolderRoadRig &rig, int conduit)
{
    QHash<QString, Content> expected = seededContents(conduit);
    for (const phonepeer::PhoneRecord &record : rig.peer().records(trialrecords::phoneConduit(conduit))) {
        const QString name = trialrecords::phoneContent(conduit, record.fields).name;
        const QString newName = name + QStringLiteral(" edited on the phone");
        QMap<QString, QString> fields = record.fields;
        fields.insert(QStringLiteral("SUBJECT"), newName);
        fields.insert(QStringLiteral("NOTE"), QStringLiteral("Changed on the phone"));
        EXPECT_TRUE(rig.peer().updatePhoneRecord(trialrecords::phoneConduit(conduit), record.uid, fields));
        expected.insert(newName, {newName, QStringLiteral("Changed on the phone"), expected.take(name).days});
    }
    return expected;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    ReplacedCalendarFiles, PhoneEditsWriteKill,
    ::testing::Values(KillRow{"EditsStaged", "calendar-staged:1"},
                      KillRow{"NewVersionsOnDiskNoneRenamed", "calendar-temporaries-synced:1"},
                      KillRow{"FirstFileRenamed", "calendar-file-placed:1"},
                      KillRow{"SomeFilesRenamed", "calendar-file-placed:5"},
                      KillRow{"OneFolderWrittenTheOtherNot", "calendar-written:1"},
                      KillRow{"SecondFoldersNewVersionsOnDisk", "calendar-temporaries-synced:2"},
                      KillRow{"WrittenAboutToBeSyncedToDisk", "calendar-synced:1"}),
    [](const ::testing::TestParamInfo<KillRow> &info) { return std::string(info.param.name); });

TEST_P(PhoneEditsWriteKill, EveryRecordStaysOnceOnEachSideWithThePhonesEdit)
{
    const KillRow row = GetParam();
    SCOPED_TRACE(row.killPoint);
    FolderRoadRig rig("Europe/Berlin");
    ASSERT_TRUE(rig.run());
    QHash<QString, Content> expected[trialrecords::kConduitCount] = {seededContents(0)};
    for (int conduit = 1; conduit < trialrecords::kConduitCount; ++conduit)
        expected[conduit] = editEveryRecordOnThePhone(rig, conduit);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(rig.runToKillPoint(QString::fromLatin1(row.killPoint))) << "the sync never reached the step";
    ASSERT_TRUE(rig.run());
    ASSERT_TRUE(rig.run());
    for (int conduit = 0; conduit < trialrecords::kConduitCount; ++conduit)
        expectContents(rig, conduit, expected[conduit]);
    expectASyncWithNothingNewWritesNothing(rig, UnchangedResends::AllowedWithinTheEditsSecond);
}
