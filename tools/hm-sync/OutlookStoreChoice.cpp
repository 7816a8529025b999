/*
 * Prepares the driver to sync contacts, memos, events and tasks through the Outlook helpers
 * instead of the address book. useOutlookContacts points the profile at Outlook 14 or 15. It fills
 * the process-wide globals those helpers read: the Apple flag off, a one-profile controller,
 * version strings, the application reference and the sync-method default. It then registers the
 * contact and memo sources, and its answer tells the caller whether to save the profile.
 * useOutlookEvents registers the calendar and task classes by name. outlookContactCount asks the
 * SQLite helper for every contact id.
 */
#include "OutlookStoreChoice.h"
#include "SyncRunner.h"

#include "datasources/calendar/HMCalendarData.h"
#include "datasources/contacts/HMContactData.h"
#include "datasources/tasks/HMMemoData.h"
#include "datasources/tasks/HMTaskData.h"
#include "foundation/GlobalVariables.h"
#include "foundation/HMProfilesController.h"
#include "outlook/HMOutlookSQLiteHelper.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/HMDataConfigurationSource.h"
#include "sync/HMProfile.h"
#include "sync/HMSyncMethodSetting.h"

namespace hmsync {

namespace {

// The main window's profile list as the Outlook helpers read it: one profile, selected.
class SingleProfileController final : public HMProfilesController
{
public:
    // Holds the single profile shared, so the helpers see the same object the driver changes.
    explicit SingleProfileController(std::shared_ptr<HMProfile> profile) : m_profile(std::move(profile)) {}
    std::vector<std::shared_ptr<HMProfile>> arrangedObjects() const override { return {m_profile}; }
    // Always 0, the only index arrangedObjects offers.
    qsizetype selectionIndex() const override { return 0; }

private:
    std::shared_ptr<HMProfile> m_profile;
};

} // namespace

bool useOutlookContacts(const std::shared_ptr<HMProfile> &profile, const QString &version)
{
    // Only the exact string "14" chooses Outlook14; anything else, empty included, gives
    // Outlook15.
    const HMContactManager wanted = version == u"14" ? HMContactManager::Outlook14 : HMContactManager::Outlook15;
    // The manager and its name are written only when they differ. A profile already on Outlook15
    // with version "15" stays as it is, and the function answers false.
    const bool changes = profile->contactManager() != wanted;
    if (changes) {
        profile->setContactManager(wanted);
        profile->setContactManagerName(wanted == HMContactManager::Outlook14 ? QStringLiteral("ContactManagerOutlook14")
                                                                             : QStringLiteral("ContactManagerOutlook15"));
    }
    GlobalVariables::setIsContactManagerApple(false);
    GlobalVariables::setCurrentProfileController(std::make_shared<SingleProfileController>(profile));
    // Until the version is asked of Outlook, it follows the profile's contact manager.
    GlobalVariables::setOutlookVersionNumber(wanted == HMContactManager::Outlook14 ? QStringLiteral("14.7.7")
                                                                                   : QStringLiteral("16.78"));
    GlobalVariables::setOutlookVersionNumberInConfiguration(wanted == HMContactManager::Outlook14 ? QStringLiteral("14")
                                                                                                  : QStringLiteral("15"));
    const QString path = profile->outlookApplicationPathSetting();
    // The custom path is used only when the profile enables it and the path is non-empty;
    // otherwise the default application name applies.
    GlobalVariables::setOutlookApplicationReference(profile->useCustomOutlookApplicationPath() && !path.isEmpty()
                                                        ? path
                                                        : QStringLiteral("Microsoft Outlook"));
    // The Outlook helpers read the sync method from the user default the main window writes before
    // every sync (the category colours' byte order, the map names), when they are made.
    writeSyncMethodSetting(platform::UserDefaults::standardUserDefaults(), profile->syncMethod());
    // Only contacts and memos are registered here; the calendar and task classes come through
    // useOutlookEvents.
    HMContactData::registerDataSourceClass();
    HMMemoData::registerDataSourceClass();
    return changes;
}

void useOutlookEvents()
{
    // Each lambda makes a fresh instance every time it is called under that class name.
    HMDataConfigurationSource::registerDataSourceClass(QStringLiteral("HMCalendarData"),
                                                       [] { return std::make_shared<HMCalendarData>(); });
    HMDataConfigurationSource::registerDataSourceClass(QStringLiteral("HMTaskData"),
                                                       [] { return std::make_shared<HMTaskData>(); });
}

qsizetype outlookContactCount(const std::shared_ptr<HMProfile> &profile)
{
    HMOutlookSQLiteHelper helper;
    helper.setProfile(profile);
    const std::optional<QStringList> ids = helper.getListOfAllOutlookContactIds();
    // -1 marks a list that could not be read, apart from an empty list, which counts 0.
    return ids ? ids->size() : -1;
}

} // namespace hmsync
