/*
 * Picks where the driver's contacts live and answers questions about them. The vCard folder is
 * used only when the store is VCardFolder and the profile's contact manager is Apple. In every
 * other case the memory store's contacts conduit serves the counts, and the folder-state readers
 * answer none. useContactStore comes first: it sets the process-wide Apple flag and registers the
 * folder's data source. The sample, count and state functions then reach the folder through the
 * address book's static folder path and its stored index.
 */
#include "ContactStoreChoice.h"

#include "MemoryDataSource.h"
#include "app/stores/HMSyncRegistration.h"
#include "foundation/GlobalVariables.h"
#include "platform/addressbook/ABAddressBook.h"
#include "platform/addressbook/ABConstants.h"
#include "platform/addressbook/ABPerson.h"
#include "platform/foundation/FolderState.h"
#include "sync/HMProfile.h"
#include "sync/HMSyncTypes.h"

#include <algorithm>
#include <functional>

namespace hmsync {

// Names are matched exactly and case-sensitively, so "VCard" or " vcard" give nullopt.
std::optional<ContactStore> contactStoreFromName(const QString &name)
{
    if (name == QLatin1String("vcard"))
        return ContactStore::VCardFolder;
    if (name == QLatin1String("memory"))
        return ContactStore::Memory;
    if (name == QLatin1String("outlook"))
        return ContactStore::Outlook;
    return std::nullopt;
}

namespace {

// Both conditions are needed: a VCardFolder choice for a profile whose manager is not Apple falls
// back to the memory store everywhere below.
bool usesVCardFolder(ContactStore store, const HMProfile &profile)
{
    return store == ContactStore::VCardFolder && profile.contactManager() == HMContactManager::Apple;
}

} // namespace

void useContactStore(ContactStore store, const HMProfile &profile, const QString &folder)
{
    // Returns before touching the Apple flag, so the value useOutlookContacts sets is not
    // overwritten.
    if (store == ContactStore::Outlook)
        return; // useOutlookContacts
    // Set for the Memory store too, from the profile alone, so a memory run of an Apple profile
    // still reports an Apple contact manager.
    GlobalVariables::setIsContactManagerApple(profile.contactManager() == HMContactManager::Apple);
    if (!usesVCardFolder(store, profile))
        return;
    // An empty folder leaves the choice to the registration's own default.
    HMSyncRegistration::registerContactStore(folder);
}

bool addSampleContacts(ContactStore store, const HMProfile &profile, int count, QString &problem)
{
    if (!usesVCardFolder(store, profile))
        return true;
    const std::shared_ptr<platform::ABAddressBook> book = platform::ABAddressBook::addressBook();
    // A null book fails before any person is made, with the store's folder path in the message.
    if (!book) {
        problem = QStringLiteral("the address book at %1 cannot be opened").arg(platform::ABAddressBook::storeFolderPath());
        return false;
    }
    // Each person only joins the book here, and the single save below writes all of them at once.
    // With a count of 0 or less, nothing is added but the book is still saved.
    for (int index = 1; index <= count; ++index) {
        const std::shared_ptr<platform::ABPerson> person = platform::ABPerson::initWithAddressBook(book);
        (void)person->setValue(QStringLiteral("Desk"), platform::kABFirstNameProperty);
        (void)person->setValue(QStringLiteral("Contact %1").arg(index), platform::kABLastNameProperty);
        (void)person->setValue(QStringLiteral("Typed on the desktop:\tfish & chips\nsecond line"), platform::kABNoteProperty);
    }
    // problem is written only on failure; on success the caller's string is left as it was.
    const platform::Status saved = book->save();
    if (!saved)
        problem = saved.error().message();
    return bool(saved);
}

qsizetype contactCount(ContactStore store, const HMProfile &profile, const MemoryStore &memoryStore)
{
    if (!usesVCardFolder(store, profile))
        return memoryStore.count(quint64(HMSyncConduit::Contacts));
    // From the folder's index as the sync left it: no second book, no file read.
    return std::max<qsizetype>(platform::ABAddressBook::storedPersonCount(), 0);
}

namespace {

// What the function tells of the vCard folder; none when the profile's contacts are elsewhere.
std::optional<quint64> ofContactFolder(ContactStore store, const HMProfile &profile,
                                       const std::function<std::optional<quint64>(const QString &)> &tell)
{
    // The tell function runs only for the vCard folder, so stores that do not use it never reach
    // the folder path.
    if (!usesVCardFolder(store, profile))
        return std::nullopt;
    return tell(platform::ABAddressBook::storeFolderPath());
}

} // namespace

std::optional<quint64> contactFolderState(ContactStore store, const HMProfile &profile)
{
    // Same gate as contactFolderWholeLooks; only the function asked of the folder path differs.
    return ofContactFolder(store, profile, platform::folderstate::lastFingerprint);
}

std::optional<quint64> contactFolderWholeLooks(ContactStore store, const HMProfile &profile)
{
    return ofContactFolder(store, profile, platform::folderstate::diskLookCount);
}

} // namespace hmsync
