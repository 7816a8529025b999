// The state of a vCard folder in one number: every change another program can make to a card file
// gives another number, and a state too fresh to be told from the next one gives none.

#include "AddressBookTestSupport.h"

#include "platform/addressbook/VCardFolder.h"
#include "platform/foundation/FolderState.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::VCardFolder;

namespace {

QByteArray cardText(const char *uid, const char *note)
{
    return QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:") + uid + "\r\nN:Card;Ann;;;\r\nNOTE:" + note +
           "\r\nEND:VCARD\r\n";
}

// Sets the process's settled margin for the test's life, and back.
class SettledMargin final
{
public:
    explicit SettledMargin(std::chrono::nanoseconds margin) { VCardFolder::setSettledMargin(margin); }
    ~SettledMargin() { VCardFolder::setSettledMargin(m_saved); }

private:
    const std::chrono::nanoseconds m_saved = VCardFolder::settledMargin();
};

struct FingerprintedFolder
{
    StoreFolder store;

    FingerprintedFolder()
    {
        store.writeFile(QStringLiteral("a.vcf"), cardText("a", "first"));
        store.writeFile(QStringLiteral("b.vcf"), cardText("b", "second"));
    }
    QByteArray path(const char *name) const { return QFile::encodeName(store.filePath(QString::fromLatin1(name))); }
    std::optional<quint64> fingerprint() const
    {
        // A new object, as a new process makes it: the number needs no index.
        VCardFolder folder(store.path(), store.path() + QStringLiteral("/../book.index"));
        const platform::Result<std::optional<quint64>> state = folder.stateFingerprint();
        EXPECT_TRUE(state) << (state ? "" : state.error().message().toStdString());
        return state ? *state : std::nullopt;
    }
};

struct timespec modificationTime(const QByteArray &path)
{
    struct stat status = {};
    EXPECT_EQ(::stat(path.constData(), &status), 0);
    return status.st_mtim;
}

void setModificationTime(const QByteArray &path, const struct timespec &time)
{
    const struct timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// An edit in place as a program that keeps the file's time makes it: same size, same time.
void editInPlaceKeepingSizeAndTime(const FingerprintedFolder &folder)
{
    const struct timespec time = modificationTime(folder.path("a.vcf"));
    QFile file(QString::fromUtf8(folder.path("a.vcf")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(cardText("a", "fiRst")), cardText("a", "first").size());
    file.close();
    setModificationTime(folder.path("a.vcf"), time);
}

// A new file of the same size and time renamed over the card.
void replaceKeepingSizeAndTime(const FingerprintedFolder &folder)
{
    const struct timespec time = modificationTime(folder.path("a.vcf"));
    folder.store.writeFile(QStringLiteral(".next"), cardText("a", "fiRst"));
    setModificationTime(folder.path(".next"), time);
    ASSERT_EQ(::rename(folder.path(".next").constData(), folder.path("a.vcf").constData()), 0);
}

} // namespace

TEST(VCardFolderFingerprint, EveryChangeToACardFileGivesAnotherNumber)
{
    const SettledMargin settled(std::chrono::nanoseconds(0));
    struct Row
    {
        const char *name;
        std::function<void(const FingerprintedFolder &)> change;
        bool isSame;
    };
    const Row rows[] = {
        {"nothing", [](const FingerprintedFolder &) {}, true},
        {"an edit in place of the same size, its time set back", editInPlaceKeepingSizeAndTime, false},
        {"a replacement of the same size and time", replaceKeepingSizeAndTime, false},
        {"a card renamed",
         [](const FingerprintedFolder &folder) {
             ASSERT_EQ(::rename(folder.path("a.vcf").constData(), folder.path("c.vcf").constData()), 0);
         },
         false},
        {"a card added",
         [](const FingerprintedFolder &folder) { folder.store.writeFile(QStringLiteral("c.vcf"), cardText("c", "x")); },
         false},
        {"a card removed",
         [](const FingerprintedFolder &folder) { ASSERT_EQ(::unlink(folder.path("b.vcf").constData()), 0); }, false},
        {"a card replaced by a link to its text",
         [](const FingerprintedFolder &folder) {
             ASSERT_EQ(::rename(folder.path("a.vcf").constData(), folder.path("a.txt").constData()), 0);
             ASSERT_EQ(::symlink(folder.path("a.txt").constData(), folder.path("a.vcf").constData()), 0);
         },
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const FingerprintedFolder folder;
        const std::optional<quint64> before = folder.fingerprint();
        ASSERT_TRUE(before.has_value());
        row.change(folder);
        const std::optional<quint64> after = folder.fingerprint();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after == *before, row.isSame) << std::hex << *before << " then " << *after;
    }
}

TEST(VCardFolderFingerprint, AStateTooFreshOrAFolderThatCannotBeListedGivesNone)
{
    const FingerprintedFolder folder;
    // Just written: an edit in the same tick of the file clock could leave every status as it is.
    EXPECT_EQ(folder.fingerprint(), std::nullopt);
    {
        const SettledMargin settled(std::chrono::nanoseconds(0));
        EXPECT_NE(folder.fingerprint(), std::nullopt);
        // A replacement under way (or killed) leaves its temporary file: the state is not settled.
        folder.store.writeFile(QStringLiteral(".a.vcf.Xy12Ab.hmtmp"), cardText("a", "half"));
        EXPECT_EQ(folder.fingerprint(), std::nullopt);
    }
    VCardFolder missing(folder.store.path() + QStringLiteral("/none"), folder.store.path() + QStringLiteral("/x.index"));
    EXPECT_FALSE(missing.stateFingerprint());
}

// A fresh change anywhere in the folder (an item edited in place among settled ones, or a name added)
// gives none, and once settled a number of its own: the look that stops at the first fresh item never
// hides the change behind the state before it.
TEST(VCardFolderFingerprint, AFreshChangeAmongSettledFilesGivesNoneThenANewNumber)
{
    const SettledMargin settled(std::chrono::milliseconds(150));
    FingerprintedFolder folder;
    for (int index = 0; index < 200; ++index)
        folder.store.writeFile(QStringLiteral("c%1.vcf").arg(index), cardText("c", "many"));
    std::optional<quint64> state;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (state = folder.fingerprint()).has_value(); }));
    const std::function<void()> changes[] = {
        [&] { editInPlaceKeepingSizeAndTime(folder); },
        [&] { folder.store.writeFile(QStringLiteral("d.vcf"), cardText("d", "added")); },
    };
    for (const std::function<void()> &change : changes) {
        change();
        EXPECT_EQ(folder.fingerprint(), std::nullopt);
        std::optional<quint64> next;
        ASSERT_TRUE(testsupport::waitUntil([&] { return (next = folder.fingerprint()).has_value(); }));
        EXPECT_NE(next, state);
        state = next;
    }
}

// A listing that states every card file gives the folder's state without a second look at each file,
// whether it read the folder's names or took them from the index (the folder as it was when a listing
// read them): the state so given is the one a look at every file gives. A name of a card file holding
// something else than a file stays out of the index, so the listings that find one read the names.
TEST(VCardFolderFingerprint, AListingGivesTheStateALookAtEveryFileGives)
{
    const SettledMargin settled(std::chrono::nanoseconds(0));
    for (const bool hasOtherItem : {false, true}) {
        SCOPED_TRACE(hasOtherItem ? "a folder named as a card beside the cards" : "card files only");
        const FingerprintedFolder cards;
        if (hasOtherItem) {
            ASSERT_TRUE(QDir(cards.store.path()).mkdir(QStringLiteral("other.vcf")));
        }
        // A listing's time holds whole milliseconds: one in the millisecond of the last change is not
        // settled even with no margin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        VCardFolder folder(cards.store.path(), cards.store.path() + QStringLiteral("/../book.index"));
        for (const bool readsNames : {true, hasOtherItem}) {
            const platform::Result<VCardFolder::Refreshed> refreshed = folder.refresh();
            ASSERT_TRUE(refreshed);
            EXPECT_TRUE(refreshed->isListed);
            EXPECT_EQ(refreshed->hasReadNames, readsNames);
            const quint64 looks = platform::folderstate::diskLookCount(folder.path());
            const platform::Result<std::optional<quint64>> listed = folder.stateFingerprint();
            ASSERT_TRUE(listed && listed->has_value());
            EXPECT_EQ(platform::folderstate::diskLookCount(folder.path()), looks) << "every file looked at again";
            const platform::Result<std::optional<quint64>> looked = folder.stateFingerprint();
            EXPECT_EQ(platform::folderstate::diskLookCount(folder.path()), looks + 1);
            ASSERT_TRUE(looked);
            EXPECT_EQ(*looked, *listed);
        }
    }
}
