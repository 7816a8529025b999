// The address book over a vCard folder: what it writes byte for byte, what it reads back, what a save
// touches, groups, removals, files it cannot read, the index, searching and access.
#include "platform/addressbook/ABAddressBook.h"
#include "platform/addressbook/ABConstants.h"
#include "platform/addressbook/ABGroup.h"
#include "platform/addressbook/ABMutableMultiValue.h"
#include "platform/addressbook/ABPerson.h"
#include "platform/addressbook/ABVCardMapping.h"
#include "platform/addressbook/CNContactStore.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/UserDefaults.h"

#include "AddressBookTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

// Every save made under a FixedClock set to this moment stamps REV with it, so the expected cards
// below can spell REV out in full. A reopened person's modification date also comes back equal to
// it. Tests that move the clock add seconds to it, so the stamped REV moves by exactly that much.
const QDateTime kFirstSave(QDate(2026, 12, 7), QTime(9, 30, 0), Qt::UTC);

// Swaps Clock's source for one that returns a fixed moment for as long as the object lives. Held
// as a local in a test, it ties the fixed time to that test's scope.
class FixedClock final
{
public:
    explicit FixedClock(const QDateTime &moment) { set(moment); }
    // Clears the source on the way out, so a later test does not inherit this test's fixed moment.
    ~FixedClock() { Clock::setSource({}); }
    void set(const QDateTime &moment)
    {
        // The lambda captures the moment by value, so the source keeps giving it after the
        // caller's QDateTime is gone. Calling set again mid-test replaces the source, and the next
        // save stamps the new moment.
        Clock::setSource([moment] { return moment; });
    }
};

// Builds a multi-value from (identifier, label, value) triples in the order given, so index 0 is
// the first triple. The tests later read back identifierAtIndex(0) and indexForIdentifier and
// expect that order and those identifiers to survive a save.
ABMultiValue multiValue(const QList<std::tuple<QString, QString, QVariant>> &entries)
{
    ABMutableMultiValue values;
    // addValue takes its arguments as value, label, identifier, the reverse of the triple's order.
    for (const auto &[identifier, label, value] : entries)
        values.addValue(value, label, identifier);
    return values;
}

// A person with every kind of value, with fixed identifiers.
std::shared_ptr<ABPerson> fullPerson(const std::shared_ptr<ABAddressBook> &book)
{
    // A fixed unique id makes both the file name and the UID line predictable.
    // WritesAPersonAsVCardThreeByteForByte expects the file P-1.vcf.
    const std::shared_ptr<ABPerson> person = ABPerson::personWithUniqueId(QStringLiteral("P-1"));
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value. A failed add is still reported, and the values are still set on the person.
    EXPECT_TRUE(book->addRecord(person));
    (void)person->setValue(QStringLiteral("Zoë"), kABFirstNameProperty);
    (void)person->setValue(QStringLiteral("Doe; Smith"), kABLastNameProperty);
    (void)person->setValue(QStringLiteral("Dr."), kABTitleProperty);
    (void)person->setValue(QStringLiteral("Fish & Chips, Ltd."), kABOrganizationProperty);
    (void)person->setValue(QStringLiteral("Fry"), kABDepartmentProperty);
    (void)person->setValue(QStringLiteral("line one\nline two & more"), kABNoteProperty);
    (void)person->setValue(QDateTime(QDate(1985, 3, 17), QTime(0, 0), Qt::UTC), kABBirthdayProperty);
    (void)person->setValue(multiValue({{"T1", kABPhoneMobileLabel, QStringLiteral("+44 7700 900123")},
                                       {"T2", QStringLiteral("callback"), QStringLiteral("+44 20 7946 0000")},
                                       {"T3", kABPhoneWorkFAXLabel, QStringLiteral("+44 20 7946 0001")}})
                               .toVariant(),
                           kABPhoneProperty);
    (void)person->setValue(multiValue({{"E1", kABEmailWorkLabel, QStringLiteral("zoe@fish.example")}}).toVariant(),
                           kABEmailProperty);
    (void)person->setValue(multiValue({{"U1", QStringLiteral("Home Page"), QStringLiteral("https://zoe.example/a,b")}})
                               .toVariant(),
                           kABURLsProperty);
    // The street holds a semicolon and a newline. The expected ADR line shows both escaped as \;
    // and \n inside the street component, with empty components kept for the missing keys.
    const QVariantMap address{{kABAddressStreetKey, QStringLiteral("1 High St; Flat 2\nBack door")},
                              {kABAddressCityKey, QStringLiteral("London")},
                              {kABAddressZIPKey, QStringLiteral("N1 9GU")}};
    (void)person->setValue(multiValue({{"A1", kABAddressHomeLabel, address}}).toVariant(), kABAddressProperty);
    // A username and service pair. The expected card writes it as an IMPP line with X-SERVICE-TYPE
    // and an xmpp: value.
    const QVariantMap message{{kABInstantMessageUsernameKey, QStringLiteral("zoe")},
                              {kABInstantMessageServiceKey, QStringLiteral("Jabber")}};
    (void)person->setValue(multiValue({{"I1", kABOtherLabel, message}}).toVariant(), kABInstantMessageProperty);
    (void)person->setValue(multiValue({{"D1", kABAnniversaryLabel, QDateTime(QDate(2010, 6, 12), QTime(0, 0), Qt::UTC)}})
                               .toVariant(),
                           kABOtherDatesProperty);
    // The expected card carries these bytes base64-encoded in a PHOTO line marked ENCODING=b and
    // TYPE=JPEG.
    EXPECT_TRUE(person->setImageData(QByteArray("\xff\xd8\xff\xe0 not really a JPEG")));
    // The person stays in the book it was added to, so the caller's save writes it even when the
    // caller drops the returned pointer.
    return person;
}

// The file's modification time in nanoseconds. Equal values before and after a save show that the
// save did not rewrite the file.
qint64 modificationNs(const QString &path)
{
    // Zero-initialised, and the result of stat is not checked: a path that cannot be stat'ed
    // yields 0 rather than stack garbage.
    struct stat status = {};
    ::stat(QFile::encodeName(path).constData(), &status);
    // For example, tv_sec 2 and tv_nsec 5 give 2000000005. Nanoseconds are needed because a
    // rewrite within the same second would leave a seconds-only value unchanged.
    return qint64(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
}

// The inode change time, which utimensat cannot set back. It is what tells a rewrite apart when
// the writer restored the modification time.
qint64 changeNs(const QString &path)
{
    struct stat status = {};
    ::stat(QFile::encodeName(path).constData(), &status);
    return qint64(status.st_ctim.tv_sec) * 1000000000LL + status.st_ctim.tv_nsec;
}

// Touches a probe file until its change time is later than the file's (a clock tick, a few
// milliseconds, on an idle machine); false after ten seconds.
bool waitForLaterFileTime(const StoreFolder &folder, const QString &name)
{
    // The card's change time, as the save just left it. The probe must get past it.
    const qint64 fileTime = changeNs(folder.filePath(name));
    // The probe goes in the parent of the store folder, so it never shows up as a card in the
    // folder the book reads.
    const QString probe = folder.path() + QStringLiteral("/../probe");
    QElapsedTimer timer;
    timer.start();
    // Bounded at ten seconds, so a file system whose times never advance makes the caller's ASSERT
    // fail instead of hanging.
    while (timer.elapsed() < 10'000) {
        QFile file(probe);
        // Truncating and writing on every pass changes the probe's contents each time, and so its
        // change time.
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write("x");
        // close flushes QFile's buffer, so the write has reached the file before its change time
        // is read.
        file.close();
        // Strictly later: a probe written in the same clock tick as the save has an equal time,
        // and the loop tries again.
        if (changeNs(probe) > fileTime)
            return true;
    }
    return false;
}

} // namespace

// The full person is written in vCard 3.0 form. The bytes, the one file's name and its permissions
// are all checked exactly.
TEST(ABAddressBook, WritesAPersonAsVCardThreeByteForByte)
{
    StoreFolder folder;
    // The fixed clock is what makes the REV line in the expected bytes known in advance.
    FixedClock clock(kFirstSave);
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_TRUE(book);
    // The returned pointer is dropped: the book holds the person, and the save writes it.
    fullPerson(book);
    ASSERT_TRUE(book->save());
    // One card per record, named by its unique id plus .vcf.
    EXPECT_EQ(folder.cardFiles(), QStringList{QStringLiteral("P-1.vcf")});
    // Things to note in these bytes: every line ends in CRLF; the semicolon in the last name
    // becomes \; in N and FN; FN is built from title, first and last name; the comma in the
    // organization becomes \, while & is kept; the birthday keeps only its date; custom labels go
    // into TYPE as written; each value's identifier rides along in X-HM-ID; the note's newline
    // becomes \n; and REV comes from the clock.
    const QByteArray expected =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Harrowmere//Address Book//EN\r\nUID:P-1\r\n"
        "N:Doe\\; Smith;Zoë;;Dr.;\r\nFN:Dr. Zoë Doe\\; Smith\r\nORG:Fish & Chips\\, Ltd.;Fry\r\nBDAY:1985-03-17\r\n"
        "TEL;TYPE=CELL;X-HM-ID=T1:+44 7700 900123\r\nTEL;TYPE=callback;X-HM-ID=T2:+44 20 7946 0000\r\n"
        "TEL;TYPE=WORK,FAX;X-HM-ID=T3:+44 20 7946 0001\r\nEMAIL;TYPE=WORK;X-HM-ID=E1:zoe@fish.example\r\n"
        "URL;TYPE=Home Page;X-HM-ID=U1:https://zoe.example/a\\,b\r\n"
        "IMPP;X-SERVICE-TYPE=Jabber;TYPE=OTHER;X-HM-ID=I1:xmpp:zoe\r\n"
        "ADR;TYPE=HOME;X-HM-ID=A1:;;1 High St\\; Flat 2\\nBack door;London;;N1 9GU;\r\n"
        "X-ANNIVERSARY;X-HM-ID=D1:2010-06-12\r\nNOTE:line one\\nline two & more\r\n"
        "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4CBub3QgcmVhbGx5IGEgSlBFRw==\r\nREV:2026-12-07T09:30:00Z\r\nEND:VCARD\r\n";
    EXPECT_EQ(folder.readFile(QStringLiteral("P-1.vcf")), expected);
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(folder.filePath(QStringLiteral("P-1.vcf"))).constData(), &status), 0);
    // Only the permission bits are compared: the card must be readable and writable by its owner
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A second book opened on the same folder reads back every value and every multi-value identifier
// that the first book wrote.
TEST(ABAddressBook, AReopenedBookReadsTheSameValuesAndIdentifiers)
{
    StoreFolder folder;
    FixedClock clock(kFirstSave);
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    // The person is dumped before the save, so the text reflects the values as they were set, not
    // as they were written.
    const QString written = dumpRecord(*fullPerson(book));
    ASSERT_TRUE(book->save());
    // A new book, so the values come from the files, not from the first book's memory.
    const std::shared_ptr<ABAddressBook> reopened = ABAddressBook::addressBook();
    ASSERT_EQ(reopened->people().size(), 1);
    const std::shared_ptr<ABPerson> person = reopened->people().first();
    EXPECT_EQ(dumpRecord(*person), written);
    // The modification date read back is the moment the save stamped into REV.
    EXPECT_EQ(person->valueForProperty(kABModificationDateProperty).toDateTime(), kFirstSave);
    const ABMultiValue phones = person->valueForProperty(kABPhoneProperty).value<ABMultiValue>();
    // Identifiers survive the round trip through X-HM-ID. T3, added third, is still at index 2, so
    // the order is kept too.
    EXPECT_EQ(phones.identifierAtIndex(0), QStringLiteral("T1"));
    EXPECT_EQ(phones.indexForIdentifier(QStringLiteral("T3")), 2);
}

// A note with a run of blanks longer than a line, which the card folds into a line of blanks alone,
// is read back from the file the book wrote: the person stays readable, its note whole.
TEST(ABAddressBook, APersonWhoseNoteHasALongRunOfBlanksIsReadBack)
{
    StoreFolder folder;
    FixedClock clock(kFirstSave);
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    const std::shared_ptr<ABPerson> person = ABPerson::personWithUniqueId(QStringLiteral("P-1"));
    ASSERT_TRUE(book->addRecord(person));
    // 150 blanks between two words, a run longer than one folded line can hold.
    const QString note = QStringLiteral("Table:") + QString(150, QLatin1Char(' ')) + QStringLiteral("end");
    (void)person->setValue(QStringLiteral("Ann"), kABFirstNameProperty);
    (void)person->setValue(note, kABNoteProperty);
    ASSERT_TRUE(book->save());
    const std::shared_ptr<ABAddressBook> reopened = ABAddressBook::addressBook();
    // No file was reported unreadable, so the fold that holds only blanks did not break the card.
    EXPECT_TRUE(reopened->unreadableRecords().isEmpty());
    ASSERT_EQ(reopened->people().size(), 1);
    // The whole note comes back, with all 150 blanks and nothing trimmed around the fold.
    EXPECT_EQ(reopened->people().first()->valueForProperty(kABNoteProperty).toString(), note);
}

// A save rewrites only the records changed since the book was opened, and stamps each one it
// writes with the clock's moment.
TEST(ABAddressBook, SaveWritesOnlyChangedRecordsAndStampsTheirDate)
{
    StoreFolder folder;
    FixedClock clock(kFirstSave);
    std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    for (const char *name : {"Ann", "Bob"}) {
        // initWithAddressBook puts the person into the book without a call to addRecord; the save
        // below writes two files.
        const std::shared_ptr<ABPerson> person = ABPerson::initWithAddressBook(book);
        (void)person->setValue(QLatin1String(name), kABFirstNameProperty);
    }
    ASSERT_TRUE(book->save());
    // The save leaves nothing pending.
    EXPECT_FALSE(book->hasUnsavedChanges());
    const QStringList files = folder.cardFiles();
    ASSERT_EQ(files.size(), 2);
    // The test treats files.at(0) as the card of people().at(0), so both must come in the same
    // order. files.at(1)'s time is taken before the second save.
    const qint64 untouchedBefore = modificationNs(folder.filePath(files.at(1)));

    // 3600 seconds later, so the rewritten card's REV reads one hour past kFirstSave's time of
    // day.
    const QDateTime later = kFirstSave.addSecs(3600);
    clock.set(later);
    // A fresh book reads the saved files and starts with no unsaved changes.
    book = ABAddressBook::addressBook();
    std::shared_ptr<ABPerson> changed = book->people().at(0);
    EXPECT_FALSE(book->hasUnsavedChanges());
    (void)changed->setValue(QStringLiteral("Annie"), kABFirstNameProperty);
    // A single setValue on a person taken from the book marks the book changed.
    EXPECT_TRUE(book->hasUnsavedChanges());
    ASSERT_TRUE(book->save());
    // The other card's modification time is equal to the nanosecond, so the second save did not
    // touch it.
    EXPECT_EQ(modificationNs(folder.filePath(files.at(1))), untouchedBefore);
    // The rewritten card carries the later moment as its REV.
    EXPECT_TRUE(folder.readFile(files.at(0)).contains("REV:2026-12-07T10:30:00Z\r\n"));
    // A third book reads that REV back as the person's modification date.
    EXPECT_EQ(ABAddressBook::addressBook()->recordForUniqueId(changed->uniqueId())->valueForProperty(
                  kABModificationDateProperty).toDateTime(),
              later);
}

// Each group is written as a card of its own that lists its members. Each member's card names its
// groups in a CATEGORIES line.
TEST(ABAddressBook, GroupsAreGroupCardsAndTheirMembersCarryTheirNames)
{
    StoreFolder folder;
    std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    const std::shared_ptr<ABPerson> person = ABPerson::initWithAddressBook(book);
    (void)person->setValue(QStringLiteral("Gina"), kABFirstNameProperty);
    QStringList groupIds;
    for (const char *name : {"Work", "Family, close"}) {
        // Unlike the person above, the group is also passed to addRecord.
        const std::shared_ptr<ABGroup> group = ABGroup::initWithAddressBook(book);
        (void)group->setValue(QLatin1String(name), kABGroupNameProperty);
        ASSERT_TRUE(book->addRecord(group));
        ASSERT_TRUE(group->addMember(person));
        groupIds.append(group->uniqueId());
    }
    ASSERT_TRUE(book->save());
    // The group's card is named by its unique id, like a person's card.
    const QByteArray groupCard = folder.readFile(groupIds.at(0) + QStringLiteral(".vcf"));
    EXPECT_TRUE(groupCard.contains("KIND:group\r\n"));
    // A member is named by urn:uuid: followed by the person's unique id.
    EXPECT_TRUE(groupCard.contains("MEMBER:urn:uuid:" + person->uniqueId().toUtf8() + "\r\n"));
    // The groups' names appear in the order the groups were added, joined by a comma, and the
    // comma inside a name is escaped as \,.
    EXPECT_TRUE(folder.readFile(person->uniqueId() + QStringLiteral(".vcf")).contains("CATEGORIES:Work,Family\\, close\r\n"));

    book = ABAddressBook::addressBook();
    // dynamic_pointer_cast gives null if the id belongs to a group, and the ASSERT then stops the
    // test.
    const auto reread = std::dynamic_pointer_cast<ABPerson>(book->recordForUniqueId(person->uniqueId()));
    ASSERT_TRUE(reread);
    QStringList names;
    for (const std::shared_ptr<ABGroup> &group : reread->parentGroups())
        names.append(group->valueForProperty(kABGroupNameProperty).toString());
    // Sorted before comparing, since the order parentGroups gives is not what is checked.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Family, close"), QStringLiteral("Work")}));
    const auto work = std::dynamic_pointer_cast<ABGroup>(book->recordForUniqueId(groupIds.at(0)));
    // Removing the membership from the group and saving also rewrites the person's CATEGORIES,
    // leaving only the remaining group.
    ASSERT_TRUE(work->removeMember(reread));
    ASSERT_TRUE(book->save());
    EXPECT_TRUE(folder.readFile(person->uniqueId() + QStringLiteral(".vcf")).contains("CATEGORIES:Family\\, close\r\n"));
}

// Another program's card that names its groups in CATEGORIES in an order of its own keeps that line
// byte for byte when the sync changes another field: the same names in another order are no change.
TEST(ABAddressBook, CategoriesInAnOrderOfTheirOwnStayAsTheCardHadThem)
{
    StoreFolder folder;
    FixedClock clock(kFirstSave);
    // Two group cards, each listing P-1 as a member. The person's own CATEGORIES names them in
    // reverse order, plus a name that no group card has.
    for (const char *name : {"Alpha", "Zeta"}) {
        folder.writeFile(QStringLiteral("%1.vcf").arg(QLatin1String(name)),
                         QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:group-%1\r\nKIND:group\r\nFN:%1\r\n"
                                        "MEMBER:urn:uuid:P-1\r\nEND:VCARD\r\n")
                             .arg(QLatin1String(name))
                             .toUtf8());
    }
    folder.writeFile(QStringLiteral("P-1.vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:P-1\r\nN:Doe;Jo;;;\r\nFN:Jo Doe\r\n"
                                               "CATEGORIES:zeta-ignored,Zeta,Alpha\r\nNICKNAME:Jo\r\nEND:VCARD\r\n");
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    const auto person = std::dynamic_pointer_cast<ABPerson>(book->recordForUniqueId(QStringLiteral("P-1")));
    ASSERT_TRUE(person);
    // Only the nickname changes, and that change is what makes the save rewrite this card.
    ASSERT_TRUE(person->setValue(QStringLiteral("Jojo"), kABNicknameProperty));
    ASSERT_TRUE(book->save());
    const QByteArray card = folder.readFile(QStringLiteral("P-1.vcf"));
    // The CATEGORIES line is kept exactly as it was, unknown name and order included, and the
    // edited NICKNAME line follows it.
    EXPECT_TRUE(card.contains("\r\nCATEGORIES:zeta-ignored,Zeta,Alpha\r\nNICKNAME:Jojo\r\n")) << card.toStdString();
}

// Removing a person deletes its card and drops it from the groups it was in.
TEST(ABAddressBook, RemovingAPersonRemovesItsFileAndMembership)
{
    StoreFolder folder;
    std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    const std::shared_ptr<ABPerson> person = ABPerson::initWithAddressBook(book);
    const std::shared_ptr<ABGroup> group = ABGroup::initWithAddressBook(book);
    (void)group->setValue(QStringLiteral("Club"), kABGroupNameProperty);
    // The return values are not checked here; the file count below shows that both records were
    // saved.
    book->addRecord(group);
    group->addMember(person);
    ASSERT_TRUE(book->save());
    ASSERT_EQ(folder.cardFiles().size(), 2);
    book = ABAddressBook::addressBook();
    // The person is removed through a reopened book, so the removal works on a record read from
    // its file.
    ASSERT_TRUE(book->removeRecord(book->recordForUniqueId(person->uniqueId())));
    // A record that was never in this book cannot be removed: removeRecord returns false.
    EXPECT_FALSE(book->removeRecord(ABPerson::personWithUniqueId(QStringLiteral("elsewhere"))));
    ASSERT_TRUE(book->save());
    // Only the group's card remains.
    EXPECT_EQ(folder.cardFiles(), QStringList{group->uniqueId() + QStringLiteral(".vcf")});
    // The group's card was rewritten without its MEMBER line.
    EXPECT_FALSE(folder.readFile(group->uniqueId() + QStringLiteral(".vcf")).contains("MEMBER"));
}

TEST(ABAddressBook, FilesItCannotReadAreReportedAndNeverChanged)
{
    StoreFolder folder;
    const QByteArray good = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:good\r\nN:Good;Gail;;;\r\nFN:Gail Good\r\nEND:VCARD\r\n";
    folder.writeFile(QStringLiteral("good.vcf"), good);
    // Bytes with an explicit length of 18 keep their embedded NUL. The list also has an empty
    // file, a card with a 9 MiB note, and two copies of the good card in one file.
    const QList<std::pair<QString, QByteArray>> bad = {
        {QStringLiteral("garbage.vcf"), QByteArray("\x00\x01 this is no card", 18)},
        {QStringLiteral("empty.vcf"), QByteArray()},
        {QStringLiteral("huge.vcf"), "BEGIN:VCARD\r\nNOTE:" + QByteArray(9 * 1024 * 1024, 'x') + "\r\nEND:VCARD\r\n"},
        {QStringLiteral("two.vcf"), good + good}};
    for (const auto &[name, bytes] : bad)
        folder.writeFile(name, bytes);
    // A symbolic link to the good card. It is neither counted as a second person nor reported
    // unreadable.
    ASSERT_EQ(::symlink(QFile::encodeName(folder.filePath(QStringLiteral("good.vcf"))).constData(),
                        QFile::encodeName(folder.filePath(QStringLiteral("link.vcf"))).constData()),
              0);
    std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_TRUE(book);
    ASSERT_EQ(book->people().size(), 1);
    EXPECT_EQ(book->people().first()->uniqueId(), QStringLiteral("good"));
    // The keys are the file names without .vcf.
    QStringList unreadable = book->unreadableRecords().keys();
    unreadable.sort();
    EXPECT_EQ(unreadable, (QStringList{QStringLiteral("empty"), QStringLiteral("garbage"), QStringLiteral("huge"),
                                       QStringLiteral("two")}));
    (void)book->people().first()->setValue(QStringLiteral("Gale"), kABFirstNameProperty);
    ASSERT_TRUE(book->save());
    for (const auto &[name, bytes] : bad)
        EXPECT_EQ(folder.readFile(name), bytes) << name.toStdString();
}

// Several files sharing one UID are reported together, under that UID, with each file's name. One
// of the files stands for the contact.
TEST(ABAddressBook, OneUniqueIdInSeveralFilesIsReportedWithBothNamesAndOneFileStands)
{
    StoreFolder folder;
    const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:dup\r\nN:Twin;Tess;;;\r\nFN:Tess Twin\r\nEND:VCARD\r\n";
    // Written in the order zeta, alpha, beta. The one that stands is alpha, the first in name
    // order, and the report lists beta before zeta.
    for (const char *name : {"zeta.vcf", "alpha.vcf", "beta.vcf"})
        folder.writeFile(QLatin1String(name), card);
    std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_TRUE(book);
    ASSERT_EQ(book->people().size(), 1);
    // One report string, keyed by the shared UID, with an entry for each file that lost.
    EXPECT_EQ(book->unreadableRecords().value(QStringLiteral("dup")),
              QStringLiteral("beta.vcf has the unique id of alpha.vcf, which stands for the contact; "
                             "zeta.vcf has the unique id of alpha.vcf, which stands for the contact"));
    (void)book->people().first()->setValue(QStringLiteral("Tessa"), kABFirstNameProperty);
    ASSERT_TRUE(book->save());
    // The edit lands in the file that stands for the contact. The other two keep their bytes.
    EXPECT_TRUE(folder.readFile(QStringLiteral("alpha.vcf")).contains("\r\nN:Twin;Tessa;;;\r\n"));
    EXPECT_EQ(folder.readFile(QStringLiteral("zeta.vcf")), card);
    EXPECT_EQ(folder.readFile(QStringLiteral("beta.vcf")), card);
}

// A rewrite whose writer put the modification time back is still read anew.
TEST(ABAddressBook, ARewriteIsSeenEvenWhenItsWriterSetTheTimeBack)
{
    StoreFolder folder;
    const QByteArray first = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:same\r\nN:Alpha;Ann;;;\r\nEND:VCARD\r\n";
    folder.writeFile(QStringLiteral("same.vcf"), first);
    const QString path = folder.filePath(QStringLiteral("same.vcf"));
    struct stat before = {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    // A first book reads the card while it still says Alpha, so what it saw of the file can be
    // kept in the index.
    ASSERT_EQ(ABAddressBook::addressBook()->people().first()->valueForProperty(kABLastNameProperty),
              QVariant(QStringLiteral("Alpha")));
    // The same size, inode and modification time, other content, as a copy that keeps times makes it:
    // only the change time tells, and the index must not hide the new name.
    QByteArray second = first;
    // Alpha and Omega have the same length, so the file's size is unchanged.
    second.replace("Alpha", "Omega");
    folder.writeFile(QStringLiteral("same.vcf"), second);
    // The access and modification times are restored. The change time cannot be restored, and it
    // alone still differs.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    // A new book must show the new name rather than what the index held for the old bytes.
    EXPECT_EQ(ABAddressBook::addressBook()->people().first()->valueForProperty(kABLastNameProperty),
              QVariant(QStringLiteral("Omega")));
}

// The time a person's file was written, to the millisecond, tells more than its whole-second stamp;
// a time of whole seconds (a file system that keeps no finer one), a person not yet saved and a name
// held by a link tell nothing. A file whose modification time lies before the second the person is
// stamped with was set back after the write that stamped it: its change time tells.
TEST(ABAddressBook, TellsWhenAPersonsFileWasWrittenOnlyToTheMillisecond)
{
    StoreFolder folder;
    folder.writeFile(QStringLiteral("timed.vcf"),
                     "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:timed\r\nN:Alpha;Ann;;;\r\nEND:VCARD\r\n");
    folder.writeFile(QStringLiteral("setback.vcf"),
                     "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:setback\r\nN:Gamma;Gil;;;\r\nEND:VCARD\r\n");
    folder.writeFile(QStringLiteral("whole.vcf"),
                     "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:whole\r\nN:Beta;Bo;;;\r\nEND:VCARD\r\n");
    folder.writeFile(QStringLiteral("target.txt"),
                     "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:linked\r\nN:Link;Lo;;;\r\nEND:VCARD\r\n");
    // linked.vcf is a symbolic link whose target does not end in .vcf. fileWrittenDateOf gives
    // nothing for it below.
    ASSERT_TRUE(
        QFile::link(folder.filePath(QStringLiteral("target.txt")), folder.filePath(QStringLiteral("linked.vcf"))));
    // Sets both the access and modification times to the given seconds and nanoseconds.
    const auto setTime = [&folder](const char *name, qint64 seconds, long nanoseconds) {
        const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        return ::utimensat(AT_FDCWD, QFile::encodeName(folder.filePath(QLatin1String(name))).constData(), times, 0);
    };
    // 250999999 ns truncates to 250 ms, so the expected date ends in ...250: the milliseconds are
    // cut, not rounded.
    ASSERT_EQ(setTime("timed.vcf", 1800000000, 250999999), 0);
    // Zero nanoseconds reads as a file system that keeps whole seconds only, and yields nullopt
    // below.
    ASSERT_EQ(setTime("whole.vcf", 1800000000, 0), 0);
    // A modification time in the past. The change time stays at the real time of the write.
    ASSERT_EQ(setTime("setback.vcf", 1700000000, 500000000), 0);
    struct stat setBack = {};
    ASSERT_EQ(::stat(QFile::encodeName(folder.filePath(QStringLiteral("setback.vcf"))).constData(), &setBack), 0);
    // The change time in milliseconds, truncated the same way as the modification time.
    const qint64 changedMs = qint64(setBack.st_ctim.tv_sec) * 1000 + setBack.st_ctim.tv_nsec / 1000000;
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_TRUE(book);
    EXPECT_EQ(book->fileWrittenDateOf(QStringLiteral("timed")), QDateTime::fromMSecsSinceEpoch(1800000000250, Qt::UTC));
    // With no stamp to compare against, the modification time is given as it is.
    EXPECT_EQ(book->fileWrittenDateOf(QStringLiteral("setback")),
              QDateTime::fromMSecsSinceEpoch(1700000000500, Qt::UTC));
    // The stamp's second starts at 1700000001000 ms. The modification time, 1700000000500, lies
    // before it, so the file counts as set back and its change time is given instead.
    EXPECT_EQ(
        book->fileWrittenDateOf(QStringLiteral("setback"), QDateTime::fromMSecsSinceEpoch(1700000001000, Qt::UTC)),
        QDateTime::fromMSecsSinceEpoch(changedMs, Qt::UTC));
    // A stamp at 1700000000999 lies in the same second as the modification time, which therefore
    // stands.
    EXPECT_EQ(
        book->fileWrittenDateOf(QStringLiteral("setback"), QDateTime::fromMSecsSinceEpoch(1700000000999, Qt::UTC)),
        QDateTime::fromMSecsSinceEpoch(1700000000500, Qt::UTC))
        << "a time in the stamp's second is the write's";
    EXPECT_EQ(book->fileWrittenDateOf(QStringLiteral("whole")), std::nullopt);
    EXPECT_EQ(book->fileWrittenDateOf(QStringLiteral("linked")), std::nullopt);
    EXPECT_EQ(book->fileWrittenDateOf(QStringLiteral("nobody")), std::nullopt);
    ASSERT_TRUE(book->addRecord(ABPerson::personWithUniqueId(QStringLiteral("added"))));
    // A person added but not saved has no file to tell anything.
    EXPECT_EQ(book->fileWrittenDateOf(QStringLiteral("added")), std::nullopt);
    ASSERT_TRUE(
        book->recordForUniqueId(QStringLiteral("timed"))->setValue(QStringLiteral("Gamma"), kABLastNameProperty));
    // Once a person has changed in memory, its file no longer holds what the person holds, and no
    // date is given.
    EXPECT_EQ(book->fileWrittenDateOf(QStringLiteral("timed")), std::nullopt);
}

// Searches find persons added and not yet saved as well as those read from the folder, by last names
// in any script and case; a person renamed in memory is found by its new name only.
TEST(ABAddressBook, SearchesCompareIgnoringCaseAndCombineConditions)
{
    StoreFolder folder;
    std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    // Three persons have the last name Lee in different cases, and one has a name beyond ASCII.
    // Only the second person's address is not at work.example.
    const struct { const char *first; const char *last; const char *email; } persons[] = {
        {"Ann", "Lee", "ann@work.example"}, {"ann", "LEE", "private@home.example"}, {"Bob", "Lee", "bob@work.example"},
        {"Zoë", "Ångström", "zoe@work.example"}};
    for (const auto &entry : persons) {
        const std::shared_ptr<ABPerson> person = ABPerson::initWithAddressBook(book);
        (void)person->setValue(QString::fromUtf8(entry.first), kABFirstNameProperty);
        (void)person->setValue(QString::fromUtf8(entry.last), kABLastNameProperty);
        (void)person->setValue(multiValue({{"", kABWorkLabel, QString::fromUtf8(entry.email)}}).toVariant(), kABEmailProperty);
    }
    const auto equal = ABSearchComparison::kABEqualCaseInsensitive;
    const auto contains = ABSearchComparison::kABContainsSubStringCaseInsensitive;
    // A search on one property, with no label and no key, so it looks at every value of the
    // property.
    const auto element = [](const QString &property, const char *value, ABSearchComparison comparison) {
        return ABPerson::searchElementForProperty(property, QString(), QString(), QString::fromUtf8(value), comparison);
    };
    struct Row { const char *name; ABSearchElement search; qsizetype count; };
    // Expected counts: "lee" equal matches Lee, LEE and Lee, so 3; Lee AND ANN matches both Anns,
    // so 2; adding work.example leaves only the first Ann, whose address is at work, so 1; "Le"
    // must match whole, so 0; bob OR an address holding "home" gives Bob and the second Ann, so 2.
    const Row rows[] = {
        {"last name ignoring case", element(kABLastNameProperty, "lee", equal), 3},
        {"a last name beyond ASCII", element(kABLastNameProperty, "ÅNGSTRÖM", equal), 1},
        {"first and last name", ABSearchElement::searchElementForConjunction(
                                    ABSearchConjunction::kABSearchAnd,
                                    {element(kABLastNameProperty, "Lee", equal), element(kABFirstNameProperty, "ANN", equal)}), 2},
        {"and an e-mail part", ABSearchElement::searchElementForConjunction(
                                   ABSearchConjunction::kABSearchAnd,
                                   {element(kABLastNameProperty, "lee", equal), element(kABFirstNameProperty, "ann", equal),
                                    element(kABEmailProperty, "WORK.example", contains)}), 1},
        {"no such name", element(kABLastNameProperty, "Le", equal), 0},
        {"either name", ABSearchElement::searchElementForConjunction(
                            ABSearchConjunction::kABSearchOr,
                            {element(kABFirstNameProperty, "bob", equal), element(kABEmailProperty, "home", contains)}), 2},
    };
    // The same rows are run first on unsaved persons, then on a book reopened after the save.
    for (const bool isSaved : {false, true}) {
        SCOPED_TRACE(isSaved ? "saved and read again" : "not saved");
        if (isSaved) {
            ASSERT_TRUE(book->save());
            book = ABAddressBook::addressBook();
        }
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(book->recordsMatchingSearchElement(row.search).size(), row.count);
        }
    }
    const QList<std::shared_ptr<ABRecord>> bobs = book->recordsMatchingSearchElement(element(kABFirstNameProperty, "Bob", equal));
    ASSERT_EQ(bobs.size(), 1);
    (void)bobs.first()->setValue(QStringLiteral("Ng"), kABLastNameProperty);
    // Bob's in-memory rename to Ng is seen at once: three Lees become two, and Ng is found once.
    EXPECT_EQ(book->recordsMatchingSearchElement(element(kABLastNameProperty, "lee", equal)).size(), 2);
    EXPECT_EQ(book->recordsMatchingSearchElement(element(kABLastNameProperty, "NG", equal)).size(), 1);
}

// A save replaces the book's snapshot: the table its searches by last name were made from must not
// keep the replaced snapshot's entries alive, and searches after the save go by what the files hold.
TEST(ABAddressBook, ASaveLetsGoOfTheSnapshotItsSearchesWereMadeFrom)
{
    // The last-name search must not keep the replaced snapshot alive, and searches after a save go
    // by what the files now hold.
    StoreFolder folder;
    for (const char *id : {"ann", "bob"}) {
        folder.writeFile(QString::fromLatin1(id) + QStringLiteral(".vcf"),
                         QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + id + "\r\nN:Lee;" + id + ";;;\r\nEND:VCARD\r\n");
    }
    // The folder object is built directly and handed to the book, so the test can reach its
    // snapshot. The empty second argument is the one the location is given.
    const std::shared_ptr<VCardFolder> cards = VCardFolder::forLocation(folder.path(), QString());
    const auto book = std::make_shared<ABAddressBook>(cards);
    // Nothing is read until refresh is called.
    ASSERT_TRUE(book->refresh());
    const auto countNamed = [&book](const char *lastName) {
        return book->recordsMatchingSearchElement(ABPerson::searchElementForProperty(
                   kABLastNameProperty, QString(), QString(), QString::fromLatin1(lastName),
                   ABSearchComparison::kABEqualCaseInsensitive)).size();
    };
    // A weak pointer watches the snapshot without keeping it alive.
    std::weak_ptr<const VCardFolder::Snapshot> searched;
    {
        const Result<VCardFolder::SnapshotPointer> snapshot = cards->lastSnapshot();
        ASSERT_TRUE(snapshot);
        // The block ends here, dropping the Result and its shared pointer, so only the book and
        // what it built can still hold the snapshot.
        searched = *snapshot;
    }
    // This search builds the last-name table from the snapshot that is being watched.
    EXPECT_EQ(countNamed("lee"), 2);
    const std::shared_ptr<ABRecord> bob = book->recordForUniqueId(QStringLiteral("bob"));
    ASSERT_TRUE(bob);
    (void)bob->setValue(QStringLiteral("Ng"), kABLastNameProperty);
    ASSERT_TRUE(book->save());
    // After the save, nothing holds the old snapshot any more, the search table included.
    EXPECT_TRUE(searched.expired());
    // Bob's new name is in the file, so lee drops to 1 and NG finds him.
    EXPECT_EQ(countNamed("lee"), 1);
    EXPECT_EQ(countNamed("NG"), 1);
    EXPECT_TRUE(folder.readFile(QStringLiteral("bob.vcf")).contains("N:Ng;bob;;;\r\n"));
}

TEST(ABAddressBook, EveryInstanceSeesWhatAnotherSaved)
{
    StoreFolder folder;
    const std::shared_ptr<ABAddressBook> writer = ABAddressBook::addressBook();
    // Opened before the save, the shared book has no people.
    const std::shared_ptr<ABAddressBook> shared = ABAddressBook::sharedAddressBook();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared->people().isEmpty());
    const std::shared_ptr<ABPerson> person = ABPerson::initWithAddressBook(writer);
    (void)person->setValue(QStringLiteral("Shared"), kABFirstNameProperty);
    ASSERT_TRUE(writer->save());
    // Asked again after the writer's save, both the shared book and a new book show the person.
    EXPECT_EQ(ABAddressBook::sharedAddressBook()->people().size(), 1);
    EXPECT_EQ(ABAddressBook::addressBook()->people().size(), 1);
}

// A book kept between steps is brought up to date by refresh: its own saves leave its records as they
// are; a file another program or instance added, rewrote (even keeping its times) or removed makes it
// show the folder anew; a book with unsaved changes refuses and keeps them.
TEST(ABAddressBook, RefreshKeepsWhatItSavedAndSeesWhatOthersChanged)
{
    const QByteArray other = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:other\r\nN:Other;Ann;;;\r\nEND:VCARD\r\n";
    struct Row
    {
        const char *name;
        std::function<void(const StoreFolder &)> change;
        QStringList lastNames; // after the refresh, sorted
        bool isShownAnew;
    };
    // Replaces Own with Mod, which has the same length, then restores the access and modification
    // times. The change time is the only trace.
    const auto rewrite = [](const StoreFolder &folder) {
        const QString path = folder.filePath(QStringLiteral("own.vcf"));
        struct stat before = {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
        QByteArray bytes = folder.readFile(QStringLiteral("own.vcf"));
        bytes.replace("Own", "Mod");
        folder.writeFile(QStringLiteral("own.vcf"), bytes);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    };
    // Expected results per row: a kept book shows the folder anew in every row but "nothing",
    // where its own person object stays the record.
    const Row rows[] = {
        {"nothing", [](const StoreFolder &) {}, {QStringLiteral("Own")}, false},
        {"a file added", [&other](const StoreFolder &folder) { folder.writeFile(QStringLiteral("other.vcf"), other); },
         {QStringLiteral("Other"), QStringLiteral("Own")}, true},
        {"its file rewritten, times kept", rewrite, {QStringLiteral("Mod")}, true},
        {"its file removed", [](const StoreFolder &folder) { ASSERT_TRUE(QFile::remove(folder.filePath(QStringLiteral("own.vcf")))); },
         {}, true},
        {"another instance saved", [](const StoreFolder &) {
             // A second book in the same process adds and saves a person, much as another program
             // would.
             const std::shared_ptr<ABAddressBook> writer = ABAddressBook::addressBook();
             const std::shared_ptr<ABPerson> person = ABPerson::personWithUniqueId(QStringLiteral("other"));
             ASSERT_TRUE(writer->addRecord(person));
             (void)person->setValue(QStringLiteral("Other"), kABLastNameProperty);
             ASSERT_TRUE(writer->save());
         }, {QStringLiteral("Other"), QStringLiteral("Own")}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh folder for each row, so one row's change cannot leak into the next.
        StoreFolder folder;
        const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
        const std::shared_ptr<ABPerson> own = ABPerson::personWithUniqueId(QStringLiteral("own"));
        ASSERT_TRUE(book->addRecord(own));
        (void)own->setValue(QStringLiteral("Own"), kABLastNameProperty);
        // The book's own save, which refresh must not treat as someone else's change.
        ASSERT_TRUE(book->save());
        // File times advance in clock ticks of a few milliseconds: the change must fall in a later tick
        // than the save, as any change another program makes after a step does.
        ASSERT_TRUE(waitForLaterFileTime(folder, QStringLiteral("own.vcf")));
        row.change(folder);
        // refresh succeeds in every row, including "nothing".
        ASSERT_TRUE(book->refresh());
        QStringList lastNames;
        for (const std::shared_ptr<ABPerson> &person : book->people())
            lastNames.append(person->valueForProperty(kABLastNameProperty).toString());
        lastNames.sort();
        EXPECT_EQ(lastNames, row.lastNames);
        // A new object for "own" means the book was shown anew. In the "nothing" row it is the
        // very object that was added.
        EXPECT_EQ(book->recordForUniqueId(QStringLiteral("own")) != own, row.isShownAnew);
        // A record of the book as it was no longer changes the book.
        (void)own->setValue(QStringLiteral("Late"), kABFirstNameProperty);
        // Only when the book was not shown anew is the old object still part of the book, so that
        // setValue leaves unsaved changes.
        EXPECT_EQ(book->hasUnsavedChanges(), !row.isShownAnew);
        // With those unsaved changes, a second refresh refuses and returns false. Otherwise it
        // succeeds.
        EXPECT_EQ(bool(book->refresh()), row.isShownAnew);
    }
}

// A book kept between steps is not brought up to date once the user chose another folder.
TEST(ABAddressBook, AnInstanceKnowsWhetherItsFolderIsStillTheChosenOne)
{
    // Once a second folder is set up, the book's folder is no longer the chosen one, and a book
    // opened after that is on the new folder.
    const StoreFolder chosen;
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_TRUE(book);
    EXPECT_TRUE(book->isOnCurrentFolder());
    // Set up after the book opened, this second folder becomes the chosen one.
    const StoreFolder other;
    EXPECT_FALSE(book->isOnCurrentFolder());
    EXPECT_TRUE(ABAddressBook::addressBook()->isOnCurrentFolder());
}

TEST(ABAddressBook, ValuesOfTheWrongKindAreRefused)
{
    StoreFolder folder;
    const std::shared_ptr<ABPerson> person = ABPerson::initWithAddressBook(ABAddressBook::addressBook());
    // Each of these is refused: a number as a name, a plain string where a multi-value belongs,
    // text as a date, the modification date (the save stamps that one), and an unknown property.
    EXPECT_FALSE(person->setValue(42, kABFirstNameProperty));
    EXPECT_FALSE(person->setValue(QStringLiteral("+1 555"), kABPhoneProperty));
    EXPECT_FALSE(person->setValue(QStringLiteral("tomorrow"), kABBirthdayProperty));
    EXPECT_FALSE(person->setValue(QDateTime::currentDateTimeUtc(), kABModificationDateProperty));
    EXPECT_FALSE(person->setValue(QStringLiteral("x"), QStringLiteral("NoSuchProperty")));
    // An empty string is still a string, and is accepted for a name.
    EXPECT_TRUE(person->setValue(QString(), kABFirstNameProperty));
}

TEST(ABAddressBook, AFolderThatCannotBeUsedRefusesAccess)
{
    StoreFolder folder;
    const QString notAFolder = folder.path() + QStringLiteral("/plain-file");
    folder.writeFile(QStringLiteral("plain-file"), "not a folder");
    // The folder setting points to a plain file, which cannot serve as a folder.
    UserDefaults::standardUserDefaults().setObject(notAFolder, ABAddressBook::kFolderDefaultsKey);
    // No book is given for it, and access is refused.
    EXPECT_FALSE(ABAddressBook::addressBook());
    EXPECT_FALSE(ABAddressBook::checkAccess());
    // -1 means not answered yet. Being atomic, the answer can be set from the callback and read by
    // the wait below.
    std::atomic<int> answer{-1};
    CNContactStore().requestAccessForEntityType(CNEntityType::CNEntityTypeContacts,
                                                [&answer](bool granted, const QString &) { answer = granted ? 1 : 0; });
    // The wait allows for a callback that comes later. The answer must be "not granted".
    EXPECT_TRUE(testsupport::waitUntil([&answer] { return answer.load() >= 0; }));
    EXPECT_EQ(answer.load(), 0);
}

TEST(ABAddressBook, ForeignSamplesReadAsExpectedAndKeepTheirOtherLines)
{
    // Each sample must read as its .expected dump says. After an edit and a save, a new book reads
    // the same unique id and the same values.
    for (const char *name : {"vcard40", "apple-export", "google-export"}) {
        SCOPED_TRACE(name);
        StoreFolder folder;
        folder.writeFile(QLatin1String(name) + QStringLiteral(".vcf"), sampleBytes(QLatin1String(name) + QStringLiteral(".vcf")));
        const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
        ASSERT_EQ(book->people().size(), 1);
        const std::shared_ptr<ABPerson> person = book->people().first();
        EXPECT_EQ(dumpRecord(*person), QString::fromUtf8(sampleBytes(QLatin1String(name) + QStringLiteral(".expected"))));
        (void)person->setValue(QStringLiteral("Edited"), kABNicknameProperty);
        ASSERT_TRUE(book->save());
        const std::shared_ptr<ABPerson> reread = ABAddressBook::addressBook()->people().first();
        EXPECT_EQ(reread->uniqueId(), person->uniqueId());
        // The dump after the round trip equals the dump of the edited person in memory, so the
        // save lost nothing the book maps.
        EXPECT_EQ(dumpRecord(*reread), dumpRecord(*person));
    }
    // The vCard 4.0 sample is saved again under another file name, to check that a line the book
    // has no property for is kept.
    StoreFolder folder;
    folder.writeFile(QStringLiteral("v4.vcf"), sampleBytes(QStringLiteral("vcard40.vcf")));
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    (void)book->people().first()->setValue(QStringLiteral("Zo"), kABNicknameProperty);
    ASSERT_TRUE(book->save());
    // The GENDER line survives the save.
    EXPECT_TRUE(folder.readFile(QStringLiteral("v4.vcf")).contains("GENDER:F\r\n"));
}

// A second save of the book patches the card its first save wrote: only the line edited since changes.
TEST(ABAddressBook, ASecondSaveChangesOnlyWhatChangedSinceTheFirst)
{
    StoreFolder folder;
    // With the clock fixed, both saves stamp the same REV, so the REV line cannot differ between
    // the two files.
    FixedClock clock(kFirstSave);
    folder.writeFile(QStringLiteral("v4.vcf"), sampleBytes(QStringLiteral("vcard40.vcf")));
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    const std::shared_ptr<ABPerson> person = book->people().first();
    (void)person->setValue(QStringLiteral("Zo"), kABNicknameProperty);
    ASSERT_TRUE(book->save());
    const QByteArray first = folder.readFile(QStringLiteral("v4.vcf"));
    // The offset of the nickname in the first save's bytes, used below to build the expected
    // bytes.
    const qsizetype line = first.indexOf("NICKNAME:Zo");
    ASSERT_GE(line, 0) << first.toStdString();
    (void)person->setValue(QStringLiteral("Zoe"), kABNicknameProperty);
    ASSERT_TRUE(book->save());
    QByteArray expected = first;
    // The only difference allowed is the one added letter, right after "Zo". Every other byte is
    // where it was.
    expected.insert(line + qsizetype(qstrlen("NICKNAME:Zo")), 'e');
    EXPECT_EQ(folder.readFile(QStringLiteral("v4.vcf")), expected);
}

// The index folder is private to its owner, and so is each index file in it.
TEST(ABAddressBook, ItsFilesArePrivate)
{
    StoreFolder folder;
    std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    (void)ABPerson::initWithAddressBook(book)->setValue(QStringLiteral("Private"), kABFirstNameProperty);
    ASSERT_TRUE(book->save());
    // The index file follows when the book goes.
    book.reset();
    // The index files are kept under the data folder, not in the card folder.
    const QString indexFolder = FileSystem::dataFolderPath() + QStringLiteral("/AddressBookIndexes");
    const QStringList indexes = QDir(indexFolder).entryList(QDir::Files);
    ASSERT_FALSE(indexes.isEmpty());
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(indexFolder).constData(), &status), 0);
    // 0700 for the folder and 0600 for each file inside it.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    for (const QString &name : indexes) {
        ASSERT_EQ(::stat(QFile::encodeName(indexFolder + QLatin1Char('/') + name).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << name.toStdString();
    }
}

// A group card and a member with no values are written in full, byte for byte.
TEST(ABAddressBook, WritesAGroupCardByteForByte)
{
    StoreFolder folder;
    FixedClock clock(kFirstSave);
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    const std::shared_ptr<ABPerson> person = ABPerson::personWithUniqueId(QStringLiteral("P-1"));
    const std::shared_ptr<ABGroup> group = ABGroup::groupWithUniqueId(QStringLiteral("G-1"));
    ASSERT_TRUE(book->addRecord(person));
    ASSERT_TRUE(book->addRecord(group));
    (void)group->setValue(QStringLiteral("Family; close"), kABGroupNameProperty);
    ASSERT_TRUE(group->addMember(person));
    ASSERT_TRUE(book->save());
    // A group card carries both kind lines. The semicolon in its name is escaped in N and FN, and
    // the member is named by urn:uuid:.
    EXPECT_EQ(folder.readFile(QStringLiteral("G-1.vcf")),
              QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Harrowmere//Address Book//EN\r\nUID:G-1\r\n"
                         "KIND:group\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nN:Family\\; close;;;;\r\nFN:Family\\; close\r\n"
                         "MEMBER:urn:uuid:P-1\r\nREV:2026-12-07T09:30:00Z\r\nEND:VCARD\r\n"));
    // A person with no values still gets an empty N with five parts and an empty FN. Its
    // CATEGORIES carries the group's name with the semicolon escaped.
    EXPECT_EQ(folder.readFile(QStringLiteral("P-1.vcf")),
              QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Harrowmere//Address Book//EN\r\nUID:P-1\r\nN:;;;;\r\n"
                         "FN:\r\nCATEGORIES:Family\\; close\r\nREV:2026-12-07T09:30:00Z\r\nEND:VCARD\r\n"));
}

TEST(ABAddressBook, APersonWithoutANameIsListedByWhatItHas)
{
    // For a person with no name, FN falls back to one value the person does have. Each row sets a
    // single such value.
    struct Row { const char *name; QString property; QVariant value; const char *formattedName; };
    const Row rows[] = {
        {"company", kABOrganizationProperty, QStringLiteral("Acme"), "FN:Acme\r\n"},
        {"nickname", kABNicknameProperty, QStringLiteral("Ace"), "FN:Ace\r\n"},
        {"phone", kABPhoneProperty, multiValue({{"T", kABPhoneMobileLabel, QStringLiteral("+1 555")}}).toVariant(), "FN:+1 555\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StoreFolder folder;
        const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
        const std::shared_ptr<ABPerson> person = ABPerson::initWithAddressBook(book);
        ASSERT_TRUE(person->setValue(row.value, row.property));
        ASSERT_TRUE(book->save());
        // A fresh folder for each row leaves exactly one card, so first() is that row's card.
        EXPECT_TRUE(folder.readFile(folder.cardFiles().first()).contains(row.formattedName));
    }
}

// A book makes a person when asked and keeps it only while someone holds it or it has unsaved
// changes: the same object while held, let go after a save.
TEST(ABAddressBook, PersonsAreMadeWhenAskedAndLetGoWhenNobodyHoldsThem)
{
    StoreFolder folder;
    for (const char *id : {"ann", "bob", "cy"}) {
        // Three cards that carry REV and N but no FN.
        folder.writeFile(QString::fromLatin1(id) + QStringLiteral(".vcf"),
                         QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + id + "\r\nN:" + id +
                             ";;;;\r\nREV:2026-12-01T10:00:00Z\r\nEND:VCARD\r\n");
    }
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_TRUE(book);
    QStringList listed;
    // Each stamp's date is the card's REV. The stamps come in the order ann, bob, cy.
    for (const ABAddressBook::PersonStamp &stamp : book->personStamps()) {
        listed.append(stamp.uniqueId);
        EXPECT_EQ(stamp.modificationDate, QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC));
    }
    EXPECT_EQ(listed, (QStringList{QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cy")}));
    std::shared_ptr<ABRecord> held = book->recordForUniqueId(QStringLiteral("ann"));
    ASSERT_TRUE(held);
    // Asked again while the first pointer is still held, the book gives the same object.
    EXPECT_EQ(book->recordForUniqueId(QStringLiteral("ann")), held);
    std::weak_ptr<ABRecord> released = held;
    held.reset();
    // Once the last outside holder lets go, the person is gone: the book held no strong reference
    // of its own.
    EXPECT_TRUE(released.expired());
    // Changed and dropped by its caller: the book keeps it until it is saved.
    std::weak_ptr<ABRecord> changed;
    {
        const std::shared_ptr<ABRecord> bob = book->recordForUniqueId(QStringLiteral("bob"));
        ASSERT_TRUE(bob);
        (void)bob->setValue(QStringLiteral("Bobby"), kABFirstNameProperty);
        changed = bob;
    }
    // Changed and then dropped, bob is kept alive by the book until its change is written.
    ASSERT_FALSE(changed.expired());
    ASSERT_TRUE(book->save());
    // After the save nothing holds it. Asking again builds a new person from the file, now with
    // Bobby.
    EXPECT_TRUE(changed.expired());
    EXPECT_EQ(book->recordForUniqueId(QStringLiteral("bob"))->valueForProperty(kABFirstNameProperty), QStringLiteral("Bobby"));
    EXPECT_TRUE(folder.readFile(QStringLiteral("bob.vcf")).contains("N:bob;Bobby;;;\r\n"));
}

// The count the driver prints comes from the folder's index as the process last saw or saved it:
// persons only, each unique id once, unreadable files left out.
TEST(ABAddressBook, TheStoredPersonCountIsReadFromTheIndex)
{
    // Expected count: a, and copy with a's UID, count once; the group card is not a person; the
    // card with no END is unreadable. That makes 1.
    StoreFolder folder;
    folder.writeFile(QStringLiteral("a.vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nN:A;;;;\r\nEND:VCARD\r\n");
    folder.writeFile(QStringLiteral("copy.vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nN:Copy;;;;\r\nEND:VCARD\r\n");
    folder.writeFile(QStringLiteral("g.vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:g\r\nKIND:group\r\nFN:G\r\nEND:VCARD\r\n");
    folder.writeFile(QStringLiteral("broken.vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\n");
    EXPECT_EQ(ABAddressBook::storedPersonCount(), 1);
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_EQ(book->people().size(), 1);
    ASSERT_TRUE(book->addRecord(ABPerson::personWithUniqueId(QStringLiteral("b"))));
    // An added but unsaved person does not count.
    EXPECT_EQ(ABAddressBook::storedPersonCount(), 1);
    ASSERT_TRUE(book->save());
    // After the save, b counts as well, making 2.
    EXPECT_EQ(ABAddressBook::storedPersonCount(), 2);
}

// The count a listing announces is the number of persons it visits, whatever the book holds,
// removed or added meanwhile.
TEST(ABAddressBook, TheListingCountsThePersonsItVisits)
{
    // The number of persons a listing visits, which also comes from personStampCount, follows what
    // the book holds right now.
    StoreFolder folder;
    // Two persons, a second file with the first one's id, and a file that does not parse.
    const std::pair<const char *, QByteArray> files[] = {
        {"a.vcf", "UID:a\r\nN:A;;;;\r\nEND:VCARD\r\n"},
        {"copy.vcf", "UID:a\r\nN:Copy;;;;\r\nEND:VCARD\r\n"},
        {"c.vcf", "UID:c\r\nN:C;;;;\r\nEND:VCARD\r\n"},
        {"broken.vcf", QByteArray()}};
    // Every file starts with the same two lines. The broken one ends there, with no END.
    for (const auto &[name, lines] : files)
        folder.writeFile(QLatin1String(name), "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines);
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    const auto expectCount = [&book](qsizetype expected) {
        EXPECT_EQ(book->personStampCount(), expected);
        EXPECT_EQ(book->personStamps().size(), expected);
    };
    // a, whose UID two files share, plus c: 2.
    expectCount(2);
    ASSERT_TRUE(book->addRecord(ABPerson::personWithUniqueId(QStringLiteral("b"))));
    // Then b is added (3), c is removed (2), and the save keeps 2.
    expectCount(3);
    ASSERT_TRUE(book->removeRecord(book->recordForUniqueId(QStringLiteral("c"))));
    expectCount(2);
    ASSERT_TRUE(book->save());
    expectCount(2);
    const std::shared_ptr<ABGroup> group = ABGroup::initWithAddressBook(book);
    ASSERT_TRUE(group->setValue(QStringLiteral("G"), kABGroupNameProperty));
    ASSERT_TRUE(book->addRecord(group));
    // A group added to the book does not count as a person.
    expectCount(2);
    ASSERT_TRUE(book->save());
    expectCount(2);
    // A new book reads the saved folder and also counts 2.
    EXPECT_EQ(ABAddressBook::addressBook()->personStampCount(), 2);
}

// A listing reads each person in place: the UTF-8 bytes it gives are exactly those of the id the
// person's stamp has (none when the index does not hold them so), and its date is the stamp's.
TEST(ABAddressBook, AListedPersonGivesInPlaceWhatItsStampHas)
{
    StoreFolder folder;
    // Every card but early gets the same REV, so each listed person's date can be checked against
    // one number.
    const QByteArray rev = "REV:2026-12-01T10:00:00Z\r\n";
    const std::pair<const char *, QByteArray> files[] = {
        {"plain.vcf", "UID:plain\r\n" + rev},
        {"other-name.vcf", "UID:Zo\xc3\xab\r\n" + rev},
        {"no-uid.vcf", rev},
        {"removed.vcf", "UID:removed\r\n" + rev},
        {"early.vcf", "UID:early\r\nREV:1960-01-01T00:00:00Z\r\n"},
        // An id whose text loses the byte order mark in front of it.
        {"marked.vcf", "UID:\xef\xbb\xbfmarked\r\n" + rev}};
    // Each file gets an N line and END around the lines given.
    for (const auto &[name, lines] : files)
        folder.writeFile(QLatin1String(name), "BEGIN:VCARD\r\nVERSION:3.0\r\nN:x;;;;\r\n" + lines + "END:VCARD\r\n");
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    // removed is left out of the listing, and the unsaved person is added to it.
    ASSERT_TRUE(book->removeRecord(book->recordForUniqueId(QStringLiteral("removed"))));
    ASSERT_TRUE(book->addRecord(ABPerson::personWithUniqueId(QStringLiteral("unsaved"))));
    const qint64 revMs = QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch();
    // Expected order: the files by name (early, marked, no-uid, other-name, plain), then the
    // unsaved person last. no-uid takes its id from the file name.
    const struct
    {
        QString uniqueId;
        QByteArray utf8; // null: none given
        bool hasRevDate;
    } expected[] = {{QStringLiteral("early"), "early", false},
                    {QStringLiteral("marked"), QByteArray(), true},
                    {QStringLiteral("no-uid"), "no-uid", true},
                    {QString::fromUtf8("Zo\xc3\xab"), "Zo\xc3\xab", true},
                    {QStringLiteral("plain"), "plain", true},
                    {QStringLiteral("unsaved"), QByteArray(), false}};
    QList<ABAddressBook::PersonStamp> stamps;
    book->visitListedPersons([&](const ABAddressBook::ListedPerson &person) {
        const qsizetype index = stamps.size();
        // The stamp taken in place is compared below with what personStamps gives.
        stamps.append(person.stamp());
        // An ASSERT inside the lambda only returns from this one call. The size check after the
        // visit catches the rest.
        ASSERT_LT(index, std::size(expected));
        const auto &wanted = expected[index];
        EXPECT_EQ(stamps.last().uniqueId, wanted.uniqueId);
        EXPECT_EQ(person.uniqueIdUtf8().toByteArray(), wanted.utf8) << wanted.uniqueId.toStdString();
        // Empty bytes stand for "none given". That happens for marked, whose id text differs from
        // the bytes in the file, and for the unsaved person.
        EXPECT_EQ(person.uniqueIdUtf8().isEmpty(), wanted.utf8.isNull()) << wanted.uniqueId.toStdString();
        if (!person.uniqueIdUtf8().isEmpty()) {
            EXPECT_EQ(person.uniqueIdUtf8().toByteArray(), stamps.last().uniqueId.toUtf8());
        }
        const QDateTime &date = stamps.last().modificationDate;
        // The date in milliseconds, or -1 when it is invalid or before the epoch. early's REV is
        // before the epoch, so it gives -1.
        EXPECT_EQ(person.modificationMs(), date.isValid() && date.toMSecsSinceEpoch() >= 0 ? date.toMSecsSinceEpoch() : -1);
        if (wanted.hasRevDate)
            EXPECT_EQ(person.modificationMs(), revMs) << wanted.uniqueId.toStdString();
        else
            EXPECT_EQ(person.modificationMs(), -1) << wanted.uniqueId.toStdString();
    });
    EXPECT_EQ(stamps.size(), std::size(expected));
    // A card without UID is not reported unreadable.
    EXPECT_TRUE(book->unreadableRecords().isEmpty()) << book->unreadableRecords().values().join(',').toStdString();
    // personStamps gives the same ids and dates, in the same order, as the listing.
    const QList<ABAddressBook::PersonStamp> listed = book->personStamps();
    ASSERT_EQ(listed.size(), stamps.size());
    for (qsizetype index = 0; index < listed.size(); ++index) {
        EXPECT_EQ(listed[index].uniqueId, stamps[index].uniqueId);
        EXPECT_EQ(listed[index].modificationDate, stamps[index].modificationDate);
    }
}

namespace {

// What the folder's index says of a record made from it (its names, organization, group name and
// e-mail texts), read without loading the record.
VCardSummary indexedSummaryOf(ABRecord &record)
{
    // The record must not have been loaded yet, so the summary comes from the index and not from
    // the card read whole.
    EXPECT_FALSE(record.isLoaded()) << record.uniqueId().toStdString();
    return ABVCardMapping::summaryOfRecord(record);
}

// The same of the card read whole, as loading a record reads it.
VCardSummary wholeSummaryOf(const QByteArray &bytes, const QString &fallbackUniqueId)
{
    // The card is parsed in full, as loading a record reads it, with the file name's id as the
    // fallback unique id.
    const Result<VCard> card = VCard::parse(bytes);
    EXPECT_TRUE(card);
    if (!card)
        return {};
    const VCardSummary summary = ABVCardMapping::summarize(*card, fallbackUniqueId, QDateTime());
    // A blank record of the summary's kind is filled by readCard, then summarised by the same
    // function the index side uses. Any difference therefore comes from what was read, not from
    // how it is summarised.
    const std::shared_ptr<ABRecord> record = ABVCardMapping::blankRecord(summary.isGroup, summary.uniqueId);
    ABVCardMapping::readCard(*card, *record);
    return ABVCardMapping::summaryOfRecord(*record);
}

// A summary's texts, labelled, for comparing and printing.
QStringList textsOf(const VCardSummary &summary)
{
    // One labelled line per field, so a failed comparison shows which field differs. The e-mail
    // addresses are joined in order with " | ".
    return {QStringLiteral("id: ") + summary.uniqueId,
            QStringLiteral("group: ") + (summary.isGroup ? QStringLiteral("yes") : QStringLiteral("no")),
            QStringLiteral("first: ") + summary.firstName,
            QStringLiteral("last: ") + summary.lastName,
            QStringLiteral("organization: ") + summary.organization,
            QStringLiteral("group name: ") + summary.groupName,
            QStringLiteral("e-mail: ") + summary.emails.join(QStringLiteral(" | "))};
}

} // namespace

// The index holds what a person read whole says of its names, organization and e-mail addresses,
// whatever else the card holds and however its names are written: the listing, the searches and the
// duplicate tests go by the index, the sync by the person read whole.
TEST(ABAddressBook, TheIndexSaysOfACardWhatReadingItWholeSays)
{
    struct Row { const char *uid; QByteArray lines; };
    const Row rows[] = {
        {"fn-only", "N:;;;;\r\nFN: Ann Fn \r\nTEL;TYPE=CELL:+1 555\r\n"},
        {"organization", "FN:Acme\r\nORG:Acme;Sales\r\nEMAIL;TYPE=WORK:sales@acme.example\r\n"},
        {"second-name", "N:;;;;\r\nN:Doe;Jo;;;\r\nFN:Someone Else\r\n"},
        {"alternatives", "N;ALTID=1;LANGUAGE=en:Doe;John;;;\r\nN;ALTID=1;LANGUAGE=fr:Dupont;Jean;;;\r\n"
                         "ORG;ALTID=2:First\r\nORG;ALTID=2:Second\r\n"
                         "EMAIL;ALTID=3:one@x.example\r\nEMAIL;ALTID=3:other@x.example\r\n"},
        {"two-organizations", "N:Roe;Ray;;;\r\nORG:Early\r\nORG:;Unit\r\nORG:Late\\, Ltd.\r\n"},
        {"escapes", "N:Doe\\;Smith;Zo\xc3\xab;;;\r\nEMAIL:a\\,b@x.example\r\n"
                    "item1.EMAIL;X-HM-ID=E1:c@x.example\r\nitem1.X-ABLABEL:_$!<Other>!$_\r\n"
                    "EMAIL;X-HM-ID=E1:c@x.example\r\nNOTE:N:not a name\r\n"},
        {"urn-uid", "N:Urn;;;;\r\nX-UNKNOWN:kept\r\nEMAIL;TYPE=INTERNET,HOME:home@x.example\r\n"},
        {"group", "KIND:group\r\nN:Friends;;;;\r\nFN:Friends\r\nMEMBER:urn:uuid:fn-only\r\n"},
        {"group-without-name", "X-ADDRESSBOOKSERVER-KIND:group\r\nEMAIL:list@x.example\r\n"},
    };
    StoreFolder folder;
    for (const Row &row : rows) {
        // This row's UID carries a urn:uuid: prefix, yet the record is found below by the bare id.
        const QByteArray uid = QByteArray(row.uid) == "urn-uid" ? "urn:uuid:urn-uid" : QByteArray(row.uid);
        folder.writeFile(QLatin1String(row.uid) + QStringLiteral(".vcf"),
                         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\n" + row.lines + "END:VCARD\r\n");
    }
    // The book that reads the files, then one that finds them in the index file the first one wrote.
    for (const char *reading : {"files parsed", "index file"}) {
        SCOPED_TRACE(reading);
        const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
        ASSERT_TRUE(book);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.uid);
            const QString uid = QLatin1String(row.uid);
            const VCardSummary whole = wholeSummaryOf(folder.readFile(uid + QStringLiteral(".vcf")), uid);
            // The record is asked for by id, but is not loaded by that request.
            const std::shared_ptr<ABRecord> record = book->recordForUniqueId(uid);
            ASSERT_TRUE(record);
            // A card marked as a group with X-ADDRESSBOOKSERVER-KIND only must also read as a
            // group.
            ASSERT_EQ(record->isGroup(), whole.isGroup);
            // Groups are read whole when the book opens; persons only when a value the index lacks is asked for.
            if (whole.isGroup)
                EXPECT_EQ(record->storedValues().value(kABGroupNameProperty).toString(), whole.groupName);
            else
                EXPECT_EQ(textsOf(indexedSummaryOf(*record)), textsOf(whole));
        }
    }
}

// A line's label comes from its types whichever way another program wrote them: in any case, in
// any order, repeated, among types that say nothing of a label, or as a type of its own.
TEST(ABAddressBook, ALineIsLabelledByItsTypesHoweverTheyAreWritten)
{
    struct Row { const char *line; QString property; const char *label; };
    // Expected labels: the same word in different cases counts once; CELL wins over HOME; PREF and
    // INTERNET say nothing of a label; VOICE alone and no type at all give "other"; FAX alone,
    // x-car and URL WORK,HOME are kept as written; HOME;FAX with no TYPE= reads like
    // TYPE=HOME,FAX.
    const Row rows[] = {
        {"TEL;TYPE=HOME,FAX:1", kABPhoneProperty, "home fax"},
        {"TEL;TYPE=fax,work,voice:1", kABPhoneProperty, "work fax"},
        {"TEL;TYPE=CELL;TYPE=PREF:1", kABPhoneProperty, "mobile"},
        {"TEL;TYPE=CELL,HOME:1", kABPhoneProperty, "mobile"},
        {"TEL;TYPE=HOME,FAX,WORK:1", kABPhoneProperty, "home fax"},
        {"TEL;TYPE=home,HOME:1", kABPhoneProperty, "home"},
        {"TEL;HOME;FAX:1", kABPhoneProperty, "home fax"},
        {"TEL;TYPE=VOICE:1", kABPhoneProperty, "other"},
        {"TEL;TYPE=FAX:1", kABPhoneProperty, "FAX"},
        {"TEL;TYPE=x-car,PREF:1", kABPhoneProperty, "x-car"},
        {"TEL:1", kABPhoneProperty, "other"},
        {"EMAIL;TYPE=INTERNET,WORK:a@x.example", kABEmailProperty, "work"},
        {"EMAIL;TYPE=WORK,HOME:a@x.example", kABEmailProperty, "home"},
        {"URL;TYPE=HOME:https://x.example", kABURLsProperty, "Home URL"},
        {"URL;TYPE=PREF:https://x.example", kABURLsProperty, "URL"},
        {"URL;TYPE=WORK,HOME:https://x.example", kABURLsProperty, "WORK"},
    };
    StoreFolder folder;
    for (size_t index = 0; index < std::size(rows); ++index) {
        // Card i gets UID line-i, so each row can be found again by its index.
        const QByteArray uid = "line-" + QByteArray::number(qulonglong(index));
        folder.writeFile(QString::fromLatin1(uid) + QStringLiteral(".vcf"),
                         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:Doe;;;;\r\n" + rows[index].line +
                             "\r\nEND:VCARD\r\n");
    }
    const std::shared_ptr<ABAddressBook> book = ABAddressBook::addressBook();
    ASSERT_TRUE(book);
    for (size_t index = 0; index < std::size(rows); ++index) {
        SCOPED_TRACE(rows[index].line);
        const std::shared_ptr<ABRecord> person =
            book->recordForUniqueId(QStringLiteral("line-") + QString::number(qulonglong(index)));
        ASSERT_TRUE(person);
        const ABMultiValue values = person->valueForProperty(rows[index].property).value<ABMultiValue>();
        // Exactly one value per card, so its label is the one that row is about.
        ASSERT_EQ(values.count(), 1);
        EXPECT_EQ(values.labelAtIndex(0), QLatin1String(rows[index].label));
    }
}

// Once no book holds the folder, the process holds none of its snapshot: the count is what it
// last saw, and the next book reads the folder as it is then, a same-size rewrite included.
TEST(ABAddressBook, TheLastBookGoneTheFolderLetsItsSnapshotGo)
{
    StoreFolder folder;
    const auto card = [](const char *id, const char *rev) {
        return QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + id + "\r\nN:" + id + ";;;;\r\nREV:" + rev +
               "\r\nEND:VCARD\r\n";
    };
    for (const char *id : {"ann", "bob"})
        folder.writeFile(QString::fromLatin1(id) + QStringLiteral(".vcf"), card(id, "2026-12-01T10:00:00Z"));
    const std::shared_ptr<VCardFolder> cards =
        VCardFolder::forLocation(folder.path(), folder.path() + QStringLiteral("-index/book.index"));
    std::weak_ptr<const VCardFolder::Snapshot> shown;
    {
        // The only book lives in this block, and so does the last strong hold on the snapshot
        // outside the folder.
        const auto book = std::make_shared<ABAddressBook>(cards);
        ASSERT_TRUE(book->refresh());
        ASSERT_EQ(book->personStampCount(), 2);
        const Result<VCardFolder::SnapshotPointer> snapshot = cards->lastSnapshot();
        ASSERT_TRUE(snapshot);
        shown = *snapshot;
    }
    // The book is gone, and the snapshot with it.
    EXPECT_TRUE(shown.expired());
    // The same size, a new date: only the file's times tell.
    folder.writeFile(QStringLiteral("ann.vcf"), card("ann", "2026-12-02T10:00:00Z"));
    folder.writeFile(QStringLiteral("cy.vcf"), card("cy", "2026-12-01T10:00:00Z"));
    // What this process last saw, not a new listing.
    const Result<qsizetype> count = cards->lastPersonCount();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2);
    // A new book lists the folder as it is now: ann's new REV and the new cy.
    const auto book = std::make_shared<ABAddressBook>(cards);
    ASSERT_TRUE(book->refresh());
    QStringList listed;
    book->visitPersonStamps([&listed](const ABAddressBook::PersonStamp &stamp) {
        listed.append(stamp.uniqueId + QLatin1Char(' ') + stamp.modificationDate.toString(Qt::ISODate));
    });
    EXPECT_EQ(listed, (QStringList{QStringLiteral("ann 2026-12-02T10:00:00Z"), QStringLiteral("bob 2026-12-01T10:00:00Z"),
                                   QStringLiteral("cy 2026-12-01T10:00:00Z")}));
    // The count now follows what the new book saw: three.
    EXPECT_EQ(*cards->lastPersonCount(), 3);
}

// A book that saves after another book of the process saved shows the folder anew on its next
// refresh: a person it held from before carries none of the other book's change.
TEST(ABAddressBook, ASaveOnTopOfAnotherBooksSaveIsShownAnew)
{
    // Two books of one process write to the same folder in turn. The first book's refresh must
    // bring in the second book's rename.
    StoreFolder folder;
    for (const char *id : {"pat", "quinn"}) {
        folder.writeFile(QString::fromLatin1(id) + QStringLiteral(".vcf"),
                         QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + id + "\r\nN:" + id + ";;;;\r\nEND:VCARD\r\n");
    }
    const std::shared_ptr<ABAddressBook> first = ABAddressBook::addressBook();
    const std::shared_ptr<ABAddressBook> second = ABAddressBook::addressBook();
    const std::shared_ptr<ABRecord> heldPat = first->recordForUniqueId(QStringLiteral("pat"));
    ASSERT_TRUE(heldPat);
    (void)second->recordForUniqueId(QStringLiteral("pat"))->setValue(QStringLiteral("Renamed"), kABLastNameProperty);
    // The second book saves pat's rename first.
    ASSERT_TRUE(second->save());
    (void)first->recordForUniqueId(QStringLiteral("quinn"))->setValue(QStringLiteral("Q"), kABFirstNameProperty);
    // The first book then saves its own change to quinn, on top of that.
    ASSERT_TRUE(first->save());
    // Its save alone does not replace the pat it holds.
    EXPECT_EQ(first->recordForUniqueId(QStringLiteral("pat")), heldPat);
    ASSERT_TRUE(first->refresh());
    const std::shared_ptr<ABRecord> pat = first->recordForUniqueId(QStringLiteral("pat"));
    ASSERT_TRUE(pat);
    // After refresh, pat is a new object carrying the other book's rename, while quinn keeps this
    // book's Q.
    EXPECT_NE(pat, heldPat);
    EXPECT_EQ(pat->valueForProperty(kABLastNameProperty), QStringLiteral("Renamed"));
    EXPECT_EQ(first->recordForUniqueId(QStringLiteral("quinn"))->valueForProperty(kABFirstNameProperty), QStringLiteral("Q"));
}
