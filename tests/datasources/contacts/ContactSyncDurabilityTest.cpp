// The cards a sync writes into the vCard folder reach the disk before the identifier graph's journal
// names them. A long listing's pages wait for one sync to disk, and every journal line still finds
// the folder as its last sync to disk left it.
#include "ContactSyncSupport.h"

#include "platform/foundation/FileIO.h"
#include "sync/HMIdentifierGraphJournal.h"

#include <gtest/gtest.h>

using phonepeer::Conduit;

// Five pages of 512 contacts and a short one into an empty folder: once it holds four pages, the
// next ones wait, and no journal line names them before their sync came.
TEST(ContactSyncDurability, PagesWaitingForOneSyncToDiskAreNamedOnlyOnceItCame)
{
    constexpr int kPagedCount = 2600;
    constexpr int kPages = (kPagedCount + 511) / 512;
    ContactSyncRun run;
    for (int index = 0; index < kPagedCount; ++index)
        run.peer().addPhoneRecord(Conduit::Contacts, {{QStringLiteral("NEWFNAME"), QStringLiteral("Given")},
                                                      {QStringLiteral("NEWLNAME"), QStringLiteral("Family%1").arg(index)},
                                                      {QStringLiteral("CELLPHONE"), QStringLiteral("+1 555 %1").arg(index)}});
    QMap<QString, FileStamp> synced = run.stamps();
    int syncs = 0;
    int lines = 0;
    QStringList unsyncedAtLine;
    platform::setFileSystemSyncHook([&](const QStringList &) {
        synced = run.stamps();
        ++syncs;
    });
    HMIdentifierGraphJournal::setStepHook([&](HMIdentifierGraphJournal::Step step) {
        if (step != HMIdentifierGraphJournal::Step::JournalAppended)
            return;
        ++lines;
        const QMap<QString, FileStamp> now = run.stamps();
        if (now != synced)
            unsyncedAtLine.append(
                QStringLiteral("line %1: %2 files, %3 at the last sync").arg(lines).arg(now.size()).arg(synced.size()));
    });
    const hmsync::SyncOutcome outcome = run.sync();
    platform::setFileSystemSyncHook(nullptr);
    HMIdentifierGraphJournal::setStepHook(nullptr);
    ASSERT_TRUE(outcome.isSuccess) << describe(outcome).toStdString();
    EXPECT_TRUE(unsyncedAtLine.isEmpty()) << unsyncedAtLine.join(u'\n').toStdString();
    EXPECT_GE(syncs, 1);
    EXPECT_LT(syncs, kPages) << "every page was synced on its own";
    EXPECT_EQ(run.stamps().size(), kPagedCount);
    EXPECT_EQ(run.peer().records(Conduit::Contacts).size(), kPagedCount);
}
