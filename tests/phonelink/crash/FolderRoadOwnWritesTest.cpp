// The phone road over the folder stores with a phone that lists the desktop's own writes among the
// records changed since the last sync: after a first sync, syncs with nothing new write nothing on
// either side, and an edit and a deletion made on each side, of a contact, an event (an all-day one
// edited) and a task, each arrive once and stay through the syncs that follow.

#include "FolderRoadRig.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

using trialrecords::Content;
using trialrecords::kConduitCount;

namespace {

const char *const kKinds[] = {"contact", "event", "task"};

// The file of the desktop item of the conduit by that name; empty when there is none.
QString itemFile(const FolderRoadRig &rig, int conduit, const QString &name)
{
    QString found;
    trialrecords::forEachItemFile(rig.folder(conduit), [&](const QString &path, const QByteArray &text) {
        if (trialrecords::itemContent(conduit, text).name == name)
            found = path;
    });
    return found;
}

// Renames the item and gives it a new note as another program would: its lines rewritten, its change
// stamp (and the file's time) set to now.
void editItem(const QString &path, int conduit, const QString &name, const QString &note)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray text = file.readAll().replace("\r\n ", "").replace("\r\n", "\n");
    file.close();
    const QDateTime stamp = QDateTime::currentDateTimeUtc();
    const QByteArray stampLine = (conduit == 0 ? "REV:" : "LAST-MODIFIED:") +
                                 stamp.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    const QByteArray nameLine = conduit == 0 ? "N:" + name.toUtf8() + ";Desk;;;" : "SUMMARY:" + name.toUtf8();
    const QByteArray noteLine = (conduit == 0 ? "NOTE:" : "DESCRIPTION:") + note.toUtf8();
    QByteArrayList lines;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith("REV:") || line.startsWith("LAST-MODIFIED:"))
            continue;
        if (line.startsWith(conduit == 0 ? "N:" : "SUMMARY:"))
            lines.append(nameLine);
        else if (line.startsWith(conduit == 0 ? "NOTE:" : "DESCRIPTION:"))
            lines.append(noteLine);
        else if (line.startsWith("END:VCARD") || line.startsWith("END:VEVENT") || line.startsWith("END:VTODO"))
            lines << stampLine << line;
        else if (!line.isEmpty())
            lines.append(line);
    }
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(lines.join("\r\n") + "\r\n");
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
}

// The phone's record of the conduit by that name.
std::optional<phonepeer::PhoneRecord> phoneRecord(FolderRoadRig &rig, int conduit, const QString &name)
{
    for (const phonepeer::PhoneRecord &record : rig.peer().records(trialrecords::phoneConduit(conduit))) {
        if (trialrecords::phoneContent(conduit, record.fields).name == name)
            return record;
    }
    return std::nullopt;
}

// Per conduit, on the desktop the second item deleted and the third edited, on the phone the same of
// its records; the contents the sides then hold.
void editBothSides(FolderRoadRig &rig, QHash<QString, Content> expected[])
{
    for (int conduit = 0; conduit < kConduitCount; ++conduit) {
        SCOPED_TRACE(kKinds[conduit]);
        const QString deskDeleted = trialrecords::recordName("Desk", conduit, 2).trimmed();
        const QString deskEdited = trialrecords::recordName("Desk", conduit, 3).trimmed();
        ASSERT_TRUE(QFile::remove(itemFile(rig, conduit, deskDeleted))) << deskDeleted.toStdString();
        const QString deskNewName = deskEdited + QStringLiteral(" edited on the desktop");
        editItem(itemFile(rig, conduit, deskEdited), conduit, deskNewName, QStringLiteral("Changed on the desktop"));
        expected[conduit].insert(deskNewName, {deskNewName, QStringLiteral("Changed on the desktop"),
                                               expected[conduit].take(deskEdited).days});
        expected[conduit].remove(deskDeleted);

        const QString phoneDeleted = trialrecords::recordName("Phone", conduit, 2).trimmed();
        const QString phoneEdited = trialrecords::recordName("Phone", conduit, 3).trimmed();
        const std::optional<phonepeer::PhoneRecord> deleted = phoneRecord(rig, conduit, phoneDeleted);
        const std::optional<phonepeer::PhoneRecord> edited = phoneRecord(rig, conduit, phoneEdited);
        ASSERT_TRUE(deleted && edited);
        ASSERT_TRUE(rig.peer().deletePhoneRecord(trialrecords::phoneConduit(conduit), deleted->uid));
        QMap<QString, QString> fields = edited->fields;
        const QString phoneNewName = phoneEdited + QStringLiteral(" edited on the phone");
        fields.insert(conduit == 0 ? QStringLiteral("NEWLNAME") : QStringLiteral("SUBJECT"), phoneNewName);
        fields.insert(QStringLiteral("NOTE"), QStringLiteral("Changed on the phone"));
        ASSERT_TRUE(rig.peer().updatePhoneRecord(trialrecords::phoneConduit(conduit), edited->uid, fields));
        expected[conduit].insert(phoneNewName, {phoneNewName, QStringLiteral("Changed on the phone"),
                                                expected[conduit].take(phoneEdited).days});
        expected[conduit].remove(phoneDeleted);
    }
}

} // namespace

TEST(FolderRoadOwnWrites, NothingNewWritesNothingAndEachSidesEditsArriveOnceAndStay)
{
    FolderRoadRig rig("Asia/Tokyo");
    ASSERT_TRUE(rig.run());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "sync " << run + 2 << ", nothing new");
        expectASyncWithNothingNewWritesNothing(rig);
    }
    QHash<QString, Content> expected[kConduitCount];
    for (int conduit = 0; conduit < kConduitCount; ++conduit)
        expected[conduit] = seededContents(conduit);
    editBothSides(rig, expected);
    if (HasFatalFailure())
        return;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(testing::Message() << "sync " << run + 1 << " after the edits");
        ASSERT_TRUE(rig.run());
        for (int conduit = 0; conduit < kConduitCount; ++conduit)
            expectContents(rig, conduit, expected[conduit]);
    }
    // The syncs took a second or two: the edited items' stamps may still be that of the last one's start.
    expectASyncWithNothingNewWritesNothing(rig, UnchangedResends::AllowedWithinTheEditsSecond);
}
