// The phone road over the folder stores when the phone edits a record the last sync wrote into the
// desktop folders, with an edit time before that write: the edit was made while the sync ran, after
// the phone had listed its changes, or on a phone clock a little behind. The desktop item holds no
// change of the desktop's (it is as the sync wrote it), so the phone's edit reaches it, and both sides
// then hold the edit and nothing more is sent.

#include "FolderRoadRig.h"

#include <gtest/gtest.h>

#include <QDateTime>

using trialrecords::Content;

namespace {

constexpr int kContacts = 0;
constexpr int kEvents = 1;
constexpr int kTasks = 2;

QHash<QString, Content> desktopContentsOf(const FolderRoadRig &rig, int conduit)
{
    QHash<QString, Content> contents;
    for (const Content &content : trialrecords::desktopContents(rig.folder(conduit), conduit))
        contents.insert(content.name, content);
    return contents;
}

// The first record the phone made of the conduit gets the note, stamped with the edit time the phone
// keeps (its wall clock, as the phone peer stamps); gives what each side must hold after a sync.
QHash<QString, Content> editPhoneMadeRecord(FolderRoadRig &rig, int conduit, const QString &note,
                                            const QDateTime &editTime)
{
    const phonepeer::Conduit phoneConduit = trialrecords::phoneConduit(conduit);
    for (const phonepeer::PhoneRecord &record : rig.peer().records(phoneConduit)) {
        if (!trialrecords::phoneContent(conduit, record.fields).name.startsWith(QLatin1String("Phone")))
            continue;
        QMap<QString, QString> fields = record.fields;
        fields.insert(QStringLiteral("NOTE"), note);
        fields.insert(QStringLiteral("LASTMODIFIED"), editTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        EXPECT_TRUE(rig.peer().updatePhoneRecord(phoneConduit, record.uid, fields));
        QHash<QString, Content> expected = desktopContentsOf(rig, conduit);
        const Content changed = trialrecords::phoneContent(conduit, fields);
        expected.insert(changed.name, changed);
        return expected;
    }
    ADD_FAILURE() << "the phone holds no record it made";
    return {};
}

} // namespace

TEST(PhoneEditOfOwnWrite, AnEditStampedBeforeTheLastSyncWroteTheRecordReachesTheDesktop)
{
    FolderRoadRig rig("UTC");
    // The first sync writes the phone's records into the folders, each stamped at its write. The
    // phone's list replies come late, as over a slow network: the writes fall in a later second than
    // the sync's date, as in any sync of more than a few records.
    phonepeer::Fault slowLists;
    slowLists.kind = phonepeer::FaultKind::Delay;
    slowLists.path = QStringLiteral("/hmx_list");
    slowLists.delayMs = 1200;
    rig.peer().addFault(slowLists);
    const QDateTime beforeWrites = QDateTime::currentDateTime().addSecs(-1);
    ASSERT_TRUE(rig.run());
    rig.peer().clearFaults();
    QHash<QString, Content> expected[trialrecords::kConduitCount];
    for (const int conduit : {kContacts, kEvents, kTasks})
        expected[conduit] = editPhoneMadeRecord(rig, conduit, QStringLiteral("Edited on the phone"), beforeWrites);
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(rig.run());
        for (const int conduit : {kContacts, kEvents, kTasks}) {
            SCOPED_TRACE(testing::Message() << "conduit " << conduit << ", sync " << run + 2);
            expectContents(rig, conduit, expected[conduit]);
        }
    }
    expectASyncWithNothingNewWritesNothing(rig);
    for (const int conduit : {kContacts, kEvents, kTasks})
        expectContents(rig, conduit, expected[conduit]);
}
