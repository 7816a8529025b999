// Listing the desktop's persons for the other side: what counts as changed, new and deleted, how
// multi-values keep their record slots, and the record's shape.
#include "ContactDataTestSupport.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/addressbook/ABAddressBook.h"
#include "platform/addressbook/ABConstants.h"
#include "platform/addressbook/ABGroup.h"
#include "platform/addressbook/ABMutableMultiValue.h"
#include "platform/addressbook/ABPerson.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/HMIdentifierGraph.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace platform;

namespace {

const QDateTime kMonday(QDate(2026, 11, 30), QTime(9, 0), Qt::UTC);

// Changes a person on the desktop at the given moment.
void editPerson(const QString &uniqueId, const std::function<void(ABPerson &)> &edit, const QDateTime &when)
{
    // The clock lives only for this call, so just this edit and the save below happen at `when`,
    // and that moment becomes the person's change stamp that later listings compare against their
    // date.
    FixedClock clock(when);
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    // The id must belong to a person in the book, because the cast result is dereferenced as it
    // comes.
    edit(*std::dynamic_pointer_cast<ABPerson>(book->recordForUniqueId(uniqueId)));
    // ASSERT_TRUE in a void helper returns only from the helper, so a failed save marks the test
    // failed but the caller's following lines still run.
    ASSERT_TRUE(book->save());
}

// Replaces the whole property with a fresh multi-value holding the entries in the given order,
// each under its label. Nothing is saved here, so the caller must save the book, as editPerson
// does or as the test does before listing.
void setEntries(ABPerson &person, const QString &property, const QList<std::pair<QString, QVariant>> &entries)
{
    ABMutableMultiValue values;
    for (const auto &[label, value] : entries)
        values.addValue(value, label);
    ASSERT_TRUE(person.setValue(values.toVariant(), property));
}

// Sets the file's modification time, as a program that wrote it then would have left it.
void setFileTime(const QString &path, const QDateTime &written)
{
    // QFile::setFileTime needs an open file, so the file is opened first; the contents are left
    // untouched.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << path.toStdString();
    ASSERT_TRUE(file.setFileTime(written, QFileDevice::FileModificationTime));
}

// Returns the first record with that native id, or null when none has it, so EXPECT_FALSE on the
// result checks that a person was not sent. The pointer points into `records` and is valid only
// while that list lives and is unchanged.
const HMSyncRecord *recordOf(const QList<HMSyncRecord> &records, const QString &nativeId)
{
    for (const HMSyncRecord &record : records) {
        if (record.nativeId() == nativeId)
            return &record;
    }
    return nullptr;
}

// Sets the SyncMethodSetting default for as long as the object lives and removes the key when it
// is destroyed, so a later fixture starts without it.
class CloudVariant final
{
public:
    CloudVariant() { UserDefaults::standardUserDefaults().setObject(QStringLiteral("quillnest"), QStringLiteral("SyncMethodSetting")); }
    ~CloudVariant() { UserDefaults::standardUserDefaults().removeObjectForKey(QStringLiteral("SyncMethodSetting")); }
};

} // namespace

TEST(ContactReader, SendsNewChangedAndDeletedPersonsAndLeavesTheRest)
{
    ContactsFixture fixture;
    FixedClock clock(kMonday);
    const QString kept = fixture.addDesktopPerson(QStringLiteral("Kept"), QStringLiteral("Same"))->uniqueId();
    const QString edited = fixture.addDesktopPerson(QStringLiteral("Edited"), QStringLiteral("Later"))->uniqueId();
    const QString excluded = fixture.addDesktopPerson(QStringLiteral("Both"), QStringLiteral("Sides"))->uniqueId();
    const QString removed = fixture.addDesktopPerson(QStringLiteral("Gone"), QStringLiteral("Soon"))->uniqueId();
    // A first listing without a date sends everyone as new, each under a new hmUid.
    const QList<HMSyncRecord> first = fixture.listStep(QDateTime(), true);
    // All four desktop persons appear, since an empty date counts everyone as not yet sent.
    ASSERT_EQ(first.size(), 4);
    for (const HMSyncRecord &record : first)
        EXPECT_TRUE(record.isNew() && !record.isDelete() && !record.hmxUid().isEmpty());
    EXPECT_EQ(fixture.data().recordsAddedToDevice().size(), 4);
    // Answers the adds, so the graph holds confirmed hmUids; an unanswered add would force the
    // full look on the next listing, as a later test shows.
    fixture.confirmAdds();

    const QDateTime lastSync = kMonday; // a person saved at exactly this moment is unchanged
    // Saved a minute after lastSync, so its stamp lies past the date and it is sent as a change
    // rather than as new.
    editPerson(edited, [](ABPerson &person) { (void)person.setValue(QStringLiteral("n"), kABNicknameProperty); },
               kMonday.addSecs(60));
    // Also changed after lastSync, but its hmUid goes in the exclusion list below, so it must be
    // left out even though it changed.
    editPerson(excluded, [](ABPerson &person) { (void)person.setValue(QStringLiteral("n"), kABNicknameProperty); },
               kMonday.addSecs(60));
    // Removing a null record reports failure instead of changing the book.
    ASSERT_TRUE(ABAddressBook::addressBook()->removeRecord(nullptr) == false);
    {
        const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
        ASSERT_TRUE(book->removeRecord(book->recordForUniqueId(removed)));
        ASSERT_TRUE(book->save());
    }
    // Added while the clock still reads kMonday, so its stamp equals lastSync. It is sent anyway
    // because the graph has no hmUid for it yet.
    const QString fresh = fixture.addDesktopPerson(QStringLiteral("Fresh"), QStringLiteral("One"))->uniqueId();
    // Both hmUids are read before the listing, because the deletion drops the removed person's
    // mapping from the graph.
    const QString excludedHmUid = fixture.graph().harrowmereUidForNativeId(excluded);
    const QString removedHmUid = fixture.graph().harrowmereUidForNativeId(removed);
    fixture.startNewRun();
    const QList<HMSyncRecord> second = fixture.listStep(lastSync, true, {excludedHmUid});
    // Three records: the edited person, the fresh one and the deletion. `kept` and `excluded`
    // account for the missing two.
    ASSERT_EQ(second.size(), 3);
    EXPECT_FALSE(recordOf(second, kept));
    ASSERT_TRUE(recordOf(second, edited));
    EXPECT_FALSE(recordOf(second, edited)->isNew());
    EXPECT_EQ(recordOf(second, edited)->dictionary().value(QStringLiteral("NICKNAME")), QVariant(QStringLiteral("n")));
    ASSERT_TRUE(recordOf(second, fresh));
    EXPECT_TRUE(recordOf(second, fresh)->isNew());
    // Deletions come after the persons, so the last record is the removed one's deletion.
    EXPECT_TRUE(second.last().isDelete());
    EXPECT_EQ(second.last().hmxUid(), removedHmUid);
    EXPECT_TRUE(fixture.graph().nativeIdForHarrowmereUid(removedHmUid).isEmpty());
}

// A sync that began right on a whole second (no milliseconds past it): another program's edit later in
// that second stamps the card with that very second. The card's file, written within the second, tells
// it came after the sync began: it goes, by the quick look and by the full one. One whose file was
// written before the sync began, or at some other time than the stamp's second, stays home. The sync
// is dated ahead of now: every file's change time, which no program sets back, lies before it.
TEST(ContactReader, AnEditInTheWholeSecondALastSyncBeganOnGoes)
{
    // Runs once with logging off and once at verbose level, because the full look is taken when
    // persons are logged and the quick look otherwise. Both paths must reach the same result.
    for (const bool isLoggingPersons : {false, true}) {
        SCOPED_TRACE(isLoggingPersons ? "full look" : "quick look");
        // exchange keeps the previous level so it can be restored at the end of the pass. It is
        // restored before the asserts, so a failing ASSERT does not leave verbose logging on.
        const int32_t level = ddLogLevel.exchange(isLoggingPersons ? LOG_LEVEL_VERBOSE : LOG_LEVEL_OFF);
        ContactsFixture fixture;
        const QString edited = fixture.addDesktopPerson(QStringLiteral("Edited"), QStringLiteral("Later"))->uniqueId();
        const QString read = fixture.addDesktopPerson(QStringLiteral("Read"), QStringLiteral("Before"))->uniqueId();
        const QString copied = fixture.addDesktopPerson(QStringLiteral("Copied"), QStringLiteral("Back"))->uniqueId();
        fixture.listStep(QDateTime(), true);
        fixture.confirmAdds();
        // Ten seconds ahead of now, so every file's change time, which the system sets to the
        // present, lies before the sync.
        const QDateTime syncBegan = QDateTime::currentDateTimeUtc().addSecs(10);
        // Drops the milliseconds, e.g. 12:00:05.730 becomes 12:00:05.000, so the sync began on a
        // whole second.
        const QDateTime lastSync = syncBegan.addMSecs(-syncBegan.time().msec());
        // All three cards get the same stamp as lastSync, so the stamp alone cannot separate them;
        // only the file times set below can.
        editPerson(edited, [](ABPerson &person) { (void)person.setValue(QStringLiteral("n"), kABNicknameProperty); },
                   lastSync);
        editPerson(read, [](ABPerson &person) { (void)person.setValue(QStringLiteral("r"), kABNicknameProperty); },
                   lastSync);
        editPerson(copied, [](ABPerson &person) { (void)person.setValue(QStringLiteral("c"), kABNicknameProperty); },
                   lastSync);
        // 400 ms into the stamp's second and after the sync began, so this card counts as edited
        // after the sync and goes.
        setFileTime(fixture.folder().filePath(edited + QStringLiteral(".vcf")), lastSync.addMSecs(400));
        // 300 ms before the sync began, so the edit counts as already seen and the card stays.
        setFileTime(fixture.folder().filePath(read + QStringLiteral(".vcf")), lastSync.addMSecs(-300));
        // 5.3 s later lies outside the stamp's second, so the file time says nothing about that
        // edit and the card stays.
        setFileTime(fixture.folder().filePath(copied + QStringLiteral(".vcf")), lastSync.addMSecs(5300));
        fixture.startNewRun();
        const QList<HMSyncRecord> listed = fixture.listStep(lastSync, true);
        ddLogLevel.store(level);
        ASSERT_EQ(listed.size(), 1);
        EXPECT_EQ(listed.first().nativeId(), edited);
        // Sent as a change, not as new, because its add was answered before.
        EXPECT_FALSE(listed.first().isNew());
    }
}

TEST(ContactReader, WithoutDeletionsTheDeletedPersonsIdentifiersStay)
{
    ContactsFixture fixture;
    const QString removed = fixture.addDesktopPerson(QStringLiteral("Gone"), QStringLiteral("Soon"))->uniqueId();
    fixture.listStep(QDateTime(), true);
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_TRUE(book->removeRecord(book->recordForUniqueId(removed)));
    ASSERT_TRUE(book->save());
    fixture.startNewRun();
    // The second argument is false, so the removed person's missing file yields no deletion and
    // the listing is empty.
    EXPECT_TRUE(fixture.listStep(QDateTime::currentDateTimeUtc(), false).isEmpty());
    // The removed person's dictionary is still in the graph.
    EXPECT_EQ(fixture.graph().identifierDictionaries().size(), 1);
}

TEST(ContactReader, AFileThatStopsParsingIsNeverSentAsADeletion)
{
    ContactsFixture fixture;
    const QString damaged = fixture.addDesktopPerson(QStringLiteral("Dana"), QStringLiteral("Damaged"))->uniqueId();
    fixture.listStep(QDateTime(), true);
    fixture.confirmAdds();
    const QString hmUid = fixture.graph().harrowmereUidForNativeId(damaged);
    // A card line without a colon, so the file no longer parses as a person.
    const QByteArray garbage = "BEGIN:VCARD\r\nthis line has no colon\r\n";
    fixture.folder().writeFile(damaged + QStringLiteral(".vcf"), garbage);
    fixture.startNewRun();
    // A date long before every stamp, so any person that parsed would be sent. The empty result
    // shows the unreadable file is sent neither as a change nor as a deletion.
    EXPECT_TRUE(fixture.listStep(QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC), true).isEmpty());
    // The mapping is kept, so a later listing can match the person again once the file reads.
    EXPECT_EQ(fixture.graph().nativeIdForHarrowmereUid(hmUid), damaged);
    // Listing does not rewrite the damaged file.
    EXPECT_EQ(fixture.folder().readFile(damaged + QStringLiteral(".vcf")), garbage);
}

TEST(ContactReader, APhoneInsertedBeforeTheOthersLeavesTheirSlotsAlone)
{
    ContactsFixture fixture;
    const QString id = fixture.addDesktopPerson(QStringLiteral("Pat"), QStringLiteral("Phones"))->uniqueId();
    editPerson(id, [](ABPerson &person) {
        setEntries(person, kABPhoneProperty, {{kABPhoneHomeLabel, QStringLiteral("111")}, {kABPhoneMobileLabel, QStringLiteral("222")}});
    }, kMonday);
    const QVariantMap first = fixture.listStep(QDateTime(), true).first().dictionary();
    EXPECT_EQ(first.value(QStringLiteral("PHONE1")), QVariant(QStringLiteral("111")));
    EXPECT_EQ(first.value(QStringLiteral("PHONE2")), QVariant(QStringLiteral("222")));
    // The label slots carry these values as the reader produces them for home then mobile.
    EXPECT_EQ(first.value(QStringLiteral("PHONELABEL1")), QVariant(QStringLiteral("1")));
    EXPECT_EQ(first.value(QStringLiteral("PHONELABEL2")), QVariant(QStringLiteral("2")));
    // Puts a work phone before the two existing ones and copies those with their identifiers.
    // Their indexes shift from 0 and 1 to 1 and 2, and only the identifiers let the reader keep
    // them in slots 1 and 2.
    editPerson(id, [](ABPerson &person) {
        ABMutableMultiValue phones = person.valueForProperty(kABPhoneProperty).value<ABMultiValue>().mutableCopy();
        ABMutableMultiValue reordered;
        reordered.addValue(QStringLiteral("000"), kABPhoneWorkLabel);
        for (qsizetype index = 0; index < phones.count(); ++index)
            reordered.addValue(phones.valueAtIndex(index), phones.labelAtIndex(index), phones.identifierAtIndex(index));
        (void)person.setValue(reordered.toVariant(), kABPhoneProperty);
    }, kMonday.addSecs(3600));
    fixture.startNewRun();
    // The edit lies an hour after kMonday, so the person is sent again.
    const QVariantMap second = fixture.listStep(kMonday, true).first().dictionary();
    EXPECT_EQ(second.value(QStringLiteral("PHONE1")), QVariant(QStringLiteral("111")));
    EXPECT_EQ(second.value(QStringLiteral("PHONE2")), QVariant(QStringLiteral("222")));
    // The inserted phone takes the first free slot, 3, instead of pushing the others along.
    EXPECT_EQ(second.value(QStringLiteral("PHONE3")), QVariant(QStringLiteral("000")));
    EXPECT_EQ(second.value(QStringLiteral("PHONELABEL3")), QVariant(QStringLiteral("3")));
    // Slot 4 is unused, so it is sent with an empty value and the label value "0".
    EXPECT_EQ(second.value(QStringLiteral("PHONE4")), QVariant(QString()));
    EXPECT_EQ(second.value(QStringLiteral("PHONELABEL4")), QVariant(QStringLiteral("0")));
    // The named fields follow the labels: the work phone fills WORKPHONE and the mobile one fills
    // CELLPHONE. No fax label exists, so WORKFAX is absent.
    EXPECT_EQ(second.value(QStringLiteral("WORKPHONE")), QVariant(QStringLiteral("000")));
    EXPECT_EQ(second.value(QStringLiteral("CELLPHONE")), QVariant(QStringLiteral("222")));
    EXPECT_FALSE(second.contains(QStringLiteral("WORKFAX")));
}

TEST(ContactReader, SlotsTakePreferredLabelsAndStreetsTheirLines)
{
    ContactsFixture fixture;
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    const std::shared_ptr<ABPerson> person = ABPerson::initWithAddressBook(book);
    // Two work addresses, one home and one with a custom label, in that order, to show which of
    // them reach the numbered slots.
    setEntries(*person, kABEmailProperty, {{kABWorkLabel, QStringLiteral("w1@x")}, {kABWorkLabel, QStringLiteral("w2@x")},
                                           {kABHomeLabel, QStringLiteral("h@x")}, {QStringLiteral("private"), QStringLiteral("p@x")}});
    // Four street lines, one more than the three address slots checked below.
    const QVariantMap street{{kABAddressStreetKey, QStringLiteral("Line 1\nLine 2\nLine 3\nLine 4")},
                             {kABAddressCityKey, QStringLiteral("Ghent")}};
    setEntries(*person, kABAddressProperty, {{kABWorkLabel, street}});
    // The person joins two groups, whose names become its categories.
    for (const char *name : {"Work", "Friends"}) {
        const std::shared_ptr<ABGroup> group = ABGroup::initWithAddressBook(book);
        (void)group->setValue(QLatin1String(name), kABGroupNameProperty);
        book->addRecord(group);
        group->addMember(person);
    }
    // One save commits the person, the groups and the memberships together.
    ASSERT_TRUE(book->save());
    QVariantMap record = fixture.listStep(QDateTime(), true).first().dictionary();
    // EMAIL takes the first work address and EMAIL2 the home one. Neither the second work address
    // nor the custom-labelled one fills EMAIL3.
    EXPECT_EQ(record.value(QStringLiteral("EMAIL")), QVariant(QStringLiteral("w1@x")));
    EXPECT_EQ(record.value(QStringLiteral("EMAIL2")), QVariant(QStringLiteral("h@x")));
    EXPECT_EQ(record.value(QStringLiteral("EMAIL3")), QVariant(QString()));
    // The street is split by line across the ADDRESS slots.
    EXPECT_EQ(record.value(QStringLiteral("ADDRESS1")), QVariant(QStringLiteral("Line 1")));
    EXPECT_EQ(record.value(QStringLiteral("ADDRESS3")), QVariant(QStringLiteral("Line 3")));
    EXPECT_EQ(record.value(QStringLiteral("CITY")), QVariant(QStringLiteral("Ghent")));
    QStringList categories = record.value(QStringLiteral("NSARRAYCATEGORIES")).toStringList();
    // Sorted, because the order of the groups is not fixed.
    categories.sort();
    EXPECT_EQ(categories, (QStringList{QStringLiteral("Friends"), QStringLiteral("Work")}));
    EXPECT_TRUE(record.value(QStringLiteral("CATEGORY")).toString().endsWith(QLatin1Char(',')));
    // Checking the length rather than the text accepts the group names in either order.
    EXPECT_EQ(record.value(QStringLiteral("CATEGORY")).toString().size(), QStringLiteral("Work,Friends,").size());
    // The record is sent without a UID key.
    EXPECT_FALSE(record.contains(QStringLiteral("UID")));

    // From here on the SyncMethodSetting default is set, which changes how the same person is
    // shaped.
    CloudVariant cloud;
    fixture.startNewRun();
    record = fixture.listStep(QDateTime(), true).first().dictionary();
    // With the setting, ADDRESS1 carries the whole street with its line breaks, while ADDRESS2
    // still holds the second line alone.
    EXPECT_EQ(record.value(QStringLiteral("ADDRESS1")), QVariant(QStringLiteral("Line 1\nLine 2\nLine 3\nLine 4")));
    EXPECT_EQ(record.value(QStringLiteral("ADDRESS2")), QVariant(QStringLiteral("Line 2")));
    // The CATEGORY list then ends with a tab instead of a comma.
    EXPECT_TRUE(record.value(QStringLiteral("CATEGORY")).toString().endsWith(QLatin1Char('\t')));
}

// Persons dated no later than the last sync are passed over from their hmUid alone; one unanswered
// add in the graph makes every person take the full look, so the unanswered one goes as new again,
// and the others still stay home and are never taken for deletions.
TEST(ContactReader, UnchangedPersonsStayHomeWhileAnAddAwaitsItsAnswer)
{
    ContactsFixture fixture;
    FixedClock clock(kMonday);
    const QString ann = fixture.addDesktopPerson(QStringLiteral("Ann"), QStringLiteral("Old"))->uniqueId();
    const QString bob = fixture.addDesktopPerson(QStringLiteral("Bob"), QStringLiteral("Old"))->uniqueId();
    // Ann and Bob are stamped kMonday and sent as new on the first listing.
    ASSERT_EQ(fixture.listStep(QDateTime(), true).size(), 2);
    fixture.confirmAdds();
    const QString annHmUid = fixture.graph().harrowmereUidForNativeId(ann);
    // Cid is stamped a minute after kMonday, so listing from kMonday finds it and only it.
    clock.set(kMonday.addSecs(60));
    const QString cid = fixture.addDesktopPerson(QStringLiteral("Cid"), QStringLiteral("New"))->uniqueId();
    fixture.startNewRun();
    const QList<HMSyncRecord> added = fixture.listStep(kMonday, true);
    ASSERT_EQ(added.size(), 1);
    EXPECT_TRUE(added.first().isNew());
    // The hmUid given to Cid's unanswered add; the last check finds Cid under a form of it.
    const QString temporaryId = added.first().hmxUid();

    const struct
    {
        QDateTime after;
        QStringList sent; // native ids, in listing order
    } steps[] = {
        // Cid's answer never came: it goes again, the others do not, and nothing is deleted.
        {kMonday.addSecs(120), {cid}},
        {kMonday, {cid}},
        // Answered: nobody goes, whether or not the date lies after the persons'.
        {kMonday.addSecs(120), {}},
        {kMonday.addSecs(60), {}},
        {kMonday.addSecs(59), {cid}},
    };
    for (const auto &step : steps) {
        // Comparing addresses picks the third step, so the add is answered just before the first
        // answered case.
        if (&step == &steps[2])
            fixture.confirmAdds();
        fixture.startNewRun();
        QStringList sent;
        for (const HMSyncRecord &record : fixture.listStep(step.after, true)) {
            EXPECT_FALSE(record.isDelete());
            sent.append(record.nativeId());
        }
        EXPECT_EQ(sent, step.sent) << step.after.toString(Qt::ISODate).toStdString();
        // Three dictionaries after every step, so resending Cid neither duplicates its entry nor
        // turns Ann or Bob into deletions.
        EXPECT_EQ(fixture.graph().count(), 3);
        EXPECT_EQ(fixture.graph().harrowmereUidForNativeId(ann), annHmUid);
        EXPECT_FALSE(fixture.graph().harrowmereUidForNativeId(bob).isEmpty());
    }
    // After the answer, the graph maps the hmUid formed from the "phone-" prefix and the temporary
    // id to Cid.
    EXPECT_EQ(fixture.graph().nativeIdForHarrowmereUid(QStringLiteral("phone-") + temporaryId), cid);
}

// Unchanged persons are only counted unless a dictionary may be left over: whatever mix of unchanged
// (some under ids that are not ASCII), new and removed persons a listing meets, exactly the removed
// ones go as deletions and every other dictionary stays; among hundreds, whose ids fill most of the
// table that finds them, too.
TEST(ContactReader, ExactlyTheRemovedPersonsGoAsDeletionsAmongUnchangedOnes)
{
    struct Case
    {
        const char *name;
        int removedCount;
        bool addsFresh;
        int plainCount = 0; // more unchanged persons
    };
    const Case cases[] = {{"nothing removed", 0, false},
                          {"one removed", 1, false},
                          {"one removed, one added", 1, true},
                          {"two removed, one added", 2, true},
                          {"two removed, one added among hundreds", 2, true, 400}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ContactsFixture fixture;
        FixedClock clock(kMonday);
        // Three of the four ids are not ASCII, and the first two of them are the ones removed in
        // the cases that remove persons.
        QStringList ids{QStringLiteral("Zoë-1"), QStringLiteral("名前-2"), QStringLiteral("plain-3"),
                        QStringLiteral("Øre-4")};
        // The 400 extra ids fill most of the table that finds dictionaries by id, testing lookups
        // in a crowded table.
        for (int number = 0; number < test.plainCount; ++number)
            ids.append(QStringLiteral("many-%1").arg(number));
        for (const QString &id : ids) {
            // Written as files directly, with a REV an hour before kMonday, so every person counts
            // as unchanged when listed from kMonday.
            fixture.folder().writeFile(id + QStringLiteral(".vcf"),
                                       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + id.toUtf8() + "\r\nN:Last;" +
                                           id.toUtf8() + ";;;\r\nFN:x\r\nREV:2026-11-30T08:00:00Z\r\nEND:VCARD\r\n");
        }
        ASSERT_EQ(fixture.listStep(QDateTime(), true).size(), ids.size());
        fixture.confirmAdds();
        QStringList removedHmUids;
        for (int index = 0; index < test.removedCount; ++index) {
            removedHmUids.append(fixture.graph().harrowmereUidForNativeId(ids[index]));
            // Deleting the file removes the person, taking the first ids in order, so the expected
            // deletions keep the same order.
            ASSERT_TRUE(QFile::remove(fixture.folder().filePath(ids[index] + QStringLiteral(".vcf"))));
        }
        if (test.addsFresh)
            fixture.addDesktopPerson(QStringLiteral("Fresh"), QStringLiteral("One"));
        fixture.startNewRun();
        const QList<HMSyncRecord> listed = fixture.listStep(kMonday, true);
        QStringList deleted;
        for (const HMSyncRecord &record : listed) {
            if (record.isDelete())
                deleted.append(record.hmxUid());
        }
        EXPECT_EQ(deleted, removedHmUids);
        // Besides the deletions, only the fresh person is listed; no unchanged person is sent.
        EXPECT_EQ(listed.size(), deleted.size() + (test.addsFresh ? 1 : 0));
        for (qsizetype index = test.removedCount; index < ids.size(); ++index)
            EXPECT_FALSE(fixture.graph().harrowmereUidForNativeId(ids[index]).isEmpty()) << ids[index].toStdString();
        // Each surviving person keeps one dictionary, the fresh one adds one, and each removed one
        // loses its own.
        EXPECT_EQ(fixture.graph().identifierDictionaries().size(),
                  ids.size() - test.removedCount + (test.addsFresh ? 1 : 0));
    }
}

// Unchanged persons found by their ids alone go nowhere; whatever makes that look unsure (two
// dictionaries under one id, one without a hmUid, a graph changed by an earlier person of the
// listing) gives the person the full look, which decides as it always did.
TEST(ContactReader, PersonsTheQuickLookCannotSettleGetTheFullOne)
{
    struct Case
    {
        const char *name;
        std::function<void(ContactsFixture &)> change;
        // Persons are named by native id and deletions as "delete:" plus the hmUid, so one ordered
        // list checks both kinds.
        QStringList sent; // native ids sent, and "delete:<hmUid>" for deletions, in listing order
        qsizetype dictionariesAfter;
    };
    // A REV before kMonday, so the three cards count as unchanged when listed from kMonday.
    const QByteArray rev = "REV:2026-11-30T08:00:00Z\r\n";
    const Case cases[] = {
        {"nothing changed", [](ContactsFixture &) {}, {}, 3},
        {"a second dictionary under one id",
         [](ContactsFixture &fixture) {
             // A second dictionary for b-2 makes the quick look unsure. The full look then deletes
             // the extra one and the count falls back from 4 to 3.
             fixture.graph().appendDictionary({{QStringLiteral("nativeId"), QStringLiteral("b-2")},
                                               {QStringLiteral("hmUid"), QStringLiteral("extra")}});
         },
         {QStringLiteral("delete:extra")},
         3},
        {"a dictionary without a hmUid",
         [](ContactsFixture &fixture) {
             // Cid's dictionary is replaced by one without a hmUid. The full look sends c-3, and
             // the count rises to 4 because the hmUid-less dictionary stays beside c-3's new one.
             fixture.graph().removeDictionariesForNativeId(QStringLiteral("c-3"));
             fixture.graph().appendDictionary({{QStringLiteral("nativeId"), QStringLiteral("c-3")}});
         },
         // The dictionary without a hmUid is never sent as a deletion: it stays.
         {QStringLiteral("c-3")},
         4},
        {"an earlier person changed",
         [](ContactsFixture &fixture) {
             // Rewrites a-1 with a REV after kMonday, so the first person of the listing changes
             // and is sent.
             fixture.folder().writeFile(QStringLiteral("a-1.vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a-1\r\nN:New;;;;\r\n"
                                                                   "REV:2026-11-30T10:00:00Z\r\nEND:VCARD\r\n");
         },
         {QStringLiteral("a-1")},
         3},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ContactsFixture fixture;
        FixedClock clock(kMonday);
        // The second person's file is not named after its id.
        const std::pair<QString, QByteArray> files[] = {{QStringLiteral("a-1.vcf"), "a-1"},
                                                        {QStringLiteral("card-b.vcf"), "b-2"},
                                                        {QStringLiteral("c-3.vcf"), "c-3"}};
        for (const auto &[name, id] : files)
            fixture.folder().writeFile(name, "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + id + "\r\nN:" + id + ";;;;\r\n" +
                                                 rev + "END:VCARD\r\n");
        // All three are sent as new on the first listing and answered below, so each has one
        // confirmed dictionary before the change.
        ASSERT_EQ(fixture.listStep(QDateTime(), true).size(), 3);
        fixture.confirmAdds();
        test.change(fixture);
        fixture.startNewRun();
        QStringList sent;
        for (const HMSyncRecord &record : fixture.listStep(kMonday, true))
            sent.append(record.isDelete() ? QStringLiteral("delete:") + record.hmxUid() : record.nativeId());
        EXPECT_EQ(sent, test.sent);
        // The first two persons keep their hmUids in every case, so none of them is taken for a
        // deletion.
        for (const QString &id : {QStringLiteral("a-1"), QStringLiteral("b-2")})
            EXPECT_FALSE(fixture.graph().harrowmereUidForNativeId(id).isEmpty()) << id.toStdString();
        EXPECT_EQ(fixture.graph().count(), test.dictionariesAfter);
    }
}
