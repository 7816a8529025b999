// The sync driver killed (SIGKILL) at each step of a first sync's writes to the desktop's folder
// stores and to the identifier graph that names what they hold, with the phone listing the desktop's
// writes as its own changes, and records made the ways users make them: all-day events of one day and
// of several, titles and notes with blanks at their ends, in zones east and west of UTC. After two
// more syncs every record exists once on each side with its content, and a sync after them writes
// nothing on either side. (The folders' staged writes, calendar-staged to calendar-written, come
// only with pages that change files already there: OneFileCalendarCrashTest and
// PhoneEditsWriteKillTest kill there.)

#include "FolderRoadRig.h"

#include "PhoneStore.h"

#include <gtest/gtest.h>

namespace {

struct KillRow
{
    const char *name;
    const char *killPoint;
    const char *zone;
};

class StoreWriteKill : public ::testing::TestWithParam<KillRow>
{
};

} // namespace

INSTANTIATE_TEST_SUITE_P(
    FolderStores, StoreWriteKill,
    ::testing::Values(KillRow{"ContactsAboutToBeSyncedToDisk", "contacts-synced:1", "Asia/Tokyo"},
                      KillRow{"EventsAboutToBeSyncedToDisk", "calendar-synced:1", "America/Los_Angeles"},
                      KillRow{"TasksAboutToBeSyncedToDisk", "calendar-synced:2", "Asia/Tokyo"},
                      KillRow{"GraphJournalLineAppended", "journal-append:1", "America/Los_Angeles"},
                      KillRow{"GraphFileWritten", "graph-written:1", "Asia/Tokyo"},
                      KillRow{"GraphJournalRemoved", "journal-removed:1", "America/Los_Angeles"},
                      KillRow{"PhonesAnswerRead", "update-answered:1", "Asia/Tokyo"}),
    [](const ::testing::TestParamInfo<KillRow> &info) { return std::string(info.param.name); });

TEST_P(StoreWriteKill, EveryRecordStaysOnceOnEachSideWithItsContent)
{
    const KillRow row = GetParam();
    SCOPED_TRACE(::testing::Message() << row.killPoint << " in " << row.zone);
    FolderRoadRig rig(row.zone);
    ASSERT_TRUE(rig.runToKillPoint(QString::fromLatin1(row.killPoint))) << "the first sync never reached the step";
    ASSERT_TRUE(rig.run());
    ASSERT_TRUE(rig.run());
    for (int conduit = 0; conduit < trialrecords::kConduitCount; ++conduit)
        expectContents(rig, conduit, seededContents(conduit));
    expectASyncWithNothingNewWritesNothing(rig);
}
