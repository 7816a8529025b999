/*
 * Runs the main settings sheet, where a contact manager and a device are picked for a profile.
 * showPanel clears what an earlier opening left, fills the pick lists that this controller serves
 * as data source through listOf, selects the profile's device and shows placeholder pictures. Each
 * user pick runs comboBoxSelectionDidChange, which cross-checks the two boxes (picking kGoogle
 * drops kMacApps from the contact-manager list and clears a kMacApps pick) and refreshes the
 * pictures. OK writes the picks into the profile and saves it through the profile manager.
 * m_isEnding makes OK and Cancel ignore presses once the sheet is ending. The other buttons save
 * the picks first, then open a further sheet.
 */
#include "ui/settings/HMMainSettingsWindowController.h"

#include "ui_HMMainSettingsWindowController.h"

#include "app/HMAppDelegate.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/KeyRouting.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/KeyedArchiver.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QComboBox>
#include <QHash>
#include <QIcon>
#include <QLabel>

#include <cstdio>

namespace {

// Position 0 of the contact-manager list; contactManagerForEntry maps it to an empty name and
// None.
const QString kContactManagerPrompt = QStringLiteral("Select your PC database");
const QString kMacApps = QStringLiteral("Mac Apps");
const QString kOutlook2011 = QStringLiteral("Microsoft Outlook 2011");
const QString kOutlook2016 = QStringLiteral("Microsoft Outlook 2016");
const QString kGoogle = QStringLiteral("Google");
const QString kGoogleViaQuillnest = QStringLiteral("Google via Quillnest");
const QString kQuillnest = QStringLiteral("Quillnest");
const QString kAndroidViaUsb = QStringLiteral("Android via USB");
const QString kAndroidViaWiFi = QStringLiteral("Android via WiFi");
const QString kAndroidViaQuillnest = QStringLiteral("Android via Quillnest");
const QString kSelectSyncMethod = QStringLiteral("Select your sync method");
// The device type name that saveDevice writes for both kGoogle and kGoogleViaQuillnest.
const QString kGoogleDeviceType = QStringLiteral("google_devicetype");
const QString kQuillnestMethodName = QStringLiteral("quill_nest_sync_method");
// A label property holding the picture's file name; imageName reads it back.
const char kImageNameProperty[] = "imageName";
// The picture edge in device-independent pixels; the @2x file is scaled to 160.
constexpr int kPictureSize = 80;

QStringList fullContactManagerList()
{
    return {kContactManagerPrompt, kMacApps, kOutlook2011, kOutlook2016};
}

// The prompt sits at position 0, where selectProfileDevice falls back for an unknown device.
QStringList deviceList()
{
    return {QStringLiteral("Select the device you want to sync with..."),
            kGoogle,
            kGoogleViaQuillnest,
            kQuillnest,
            kAndroidViaUsb,
            kAndroidViaWiFi,
            kAndroidViaQuillnest};
}

// The popup's contact-manager entries with the manager's name each writes into the profile; the
// profile tells the manager of a name.
struct ContactManagerEntry
{
    // Refers to one of the constants above. Those are defined earlier in this file, so they are
    // initialised before this table.
    const QString &entry;
    const char *name;
};
const ContactManagerEntry kContactManagerEntries[] = {
    {kMacApps, "ContactManagerApple"},
    {kOutlook2011, "ContactManagerOutlook14"},
    {kOutlook2016, "ContactManagerOutlook15"},
};

// What a contact-manager entry writes into the profile; the prompt and unknown texts give "" and 0.
std::pair<QString, HMContactManager> contactManagerForEntry(const QString &entry)
{
    for (const ContactManagerEntry &known : kContactManagerEntries) {
        if (known.entry == entry)
            return {QLatin1String(known.name), contactManagerForName(QLatin1String(known.name))};
    }
    return {QString(), HMContactManager::None};
}

// The entry of a profile's contact manager; the prompt for none.
QString entryForContactManager(HMContactManager manager)
{
    // Returns the first entry whose name maps to the manager, and the prompt when none does.
    for (const ContactManagerEntry &known : kContactManagerEntries) {
        if (contactManagerForName(QLatin1String(known.name)) == manager)
            return known.entry;
    }
    return kContactManagerPrompt;
}

void setMethod(HMProfile &profile, HMSyncMethod method, const QString &name)
{
    // The number first, then the name, from which the profile derives the number again.
    profile.setSyncMethod(method);
    profile.setSyncMethodName(name);
}

} // namespace

HMMainSettingsWindowController::HMMainSettingsWindowController()
    : FormWindowController(QStringLiteral("HMMainSettingsWindowController"))
{
}

// The connections are made once for each loaded window.
void HMMainSettingsWindowController::loadInterface(QDialog &window)
{
    FormWindowController::loadInterface(window);
    connect(m_ui->okButton, &QPushButton::clicked, this, [this] { okButonClicked(); });
    connect(m_ui->cancelButton, &QPushButton::clicked, this, [this] { cancelButtonClicked(); });
    connect(m_ui->deviceSettingsButton, &QPushButton::clicked, this, [this] { deviceSettingsButtonClicked(); });
    connect(m_ui->settingsButton, &QPushButton::clicked, this, [this] { settingsButtonClicked(); });
    connect(m_ui->advancedSettingsButton, &QPushButton::clicked, this, [this] { advancedSettingsButtonClicked(); });
    connect(m_ui->setupGuideButton, &QPushButton::clicked, this, [this] { setupGuideButtonPushed(); });
    for (QComboBox *const box : {m_ui->contactManagerComboBox, m_ui->deviceComboBox}) {
        // activated fires only for picks the user makes, not for selectItemAtIndex, so the
        // cross-checks never run from the controller's own selections.
        connect(box, &QComboBox::activated, this, [this, box] { comboBoxSelectionDidChange(box); });
    }
    // Escape and the window manager's close request are the Cancel button.
    platform::routeEscapeAndClose(window, [this] { cancelButtonClicked(); });
    // The casts give the braced list one element type, QWidget pointers.
    for (QWidget *const view : {static_cast<QWidget *>(m_ui->imageWell), static_cast<QWidget *>(m_ui->contactManagerImageView),
                                static_cast<QWidget *>(m_ui->syncMethodImageView),
                                static_cast<QWidget *>(m_ui->syncDestinationImageView)}) {
        // The pictures lie on the theme's field colour: white in a light theme, dark in a dark one.
        view->setAutoFillBackground(true);
        view->setBackgroundRole(QPalette::Base);
    }
}

// ---- Opening ----

// Opens the sheet for the profile. A sheet shown before is filled anew: nothing of an earlier opening
// stays (a pick Cancel left, the button USB hid, the lists, a sheet opened from it).
void HMMainSettingsWindowController::showPanel()
{
    GlobalVariables::setAdvancedSettingsIsOpen(true);
    // Cleared so that OK and Cancel work again on a reopened sheet.
    m_isEnding = false;
    forgetEarlierOpening();
    window();
    beginSheet(parentWindow);
    // Filled while the device list is still empty after forgetEarlierOpening, so
    // shouldHideContactManagerApple decides by the profile's device type.
    updateContactManagerComboBox();
    m_deviceDataSourceArray = deviceList();
    platform::setDataSource(*m_ui->deviceComboBox, this);
    selectProfileDevice();
    setPicture(*m_ui->contactManagerImageView, QStringLiteral("none-pc.png"));
    setPicture(*m_ui->syncMethodImageView, QStringLiteral("method-none.png"));
    setPicture(*m_ui->syncDestinationImageView, QStringLiteral("none-device.png"));
    // Replaces the placeholders just set with pictures for the current picks.
    updateBackgroundImages();
    m_ui->contactManagerComboBox->setFocus();
}

void HMMainSettingsWindowController::forgetEarlierOpening()
{
    // Drops the controller of a sheet opened from this one.
    m_modalController.reset();
    lastSelectedContactManager = QString();
    // Until the device list is filled again, the Mac apps are left out by the profile's device.
    m_deviceDataSourceArray.clear();
    m_contactManagerDataSourceArray.clear();
    m_syncMethodDataSourceArray.clear();
    // Before the window has loaded there are no widgets to clear.
    if (!isWindowLoaded())
        return;
    m_ui->syncMethodComboBox->clear();
    // Shows the button again after a USB device hid it.
    m_ui->deviceSettingsButton->setVisible(true);
}

// The profile's device by its type name and method; USB also hides the device settings button until
// the sheet ends.
void HMMainSettingsWindowController::selectProfileDevice()
{
    // For example, type "android" with method WiFi selects kAndroidViaWiFi at position 5. An
    // unmatched type or method leaves the entry empty, and indexOf's -1 is raised to 0, the
    // prompt.
    const QString typeName = profile->deviceTypeName();
    const HMSyncMethod method = profile->syncMethod();
    QString entry;
    if (typeName == kGoogleDeviceType) {
        entry = method == HMSyncMethod::Quillnest ? kGoogleViaQuillnest : kGoogle;
    } else if (typeName == QLatin1String("quillnest_devicetype")) {
        entry = kQuillnest;
    } else if (typeName == QLatin1String("android")) {
        if (method == HMSyncMethod::Quillnest)
            entry = kAndroidViaQuillnest;
        else if (method == HMSyncMethod::WiFi)
            entry = kAndroidViaWiFi;
        else if (method == HMSyncMethod::Adb) {
            entry = kAndroidViaUsb;
            m_ui->deviceSettingsButton->hide();
        }
    }
    platform::selectItemAtIndex(*m_ui->deviceComboBox, std::max<qsizetype>(0, m_deviceDataSourceArray.indexOf(entry)));
}

void HMMainSettingsWindowController::autoSelectContactManagerOnOpen()
{
    // Without a profile the manager is None, which gives the prompt.
    autoSelectContactManager(entryForContactManager(profile ? profile->contactManager() : HMContactManager::None));
}

void HMMainSettingsWindowController::autoSelectContactManager(const QString &name)
{
    // A null name re-selects the current pick.
    const QString wanted = name.isNull() ? getSelectedContactManagerName() : name;
    qsizetype index = 0;
    // A name that is not a known entry, such as the prompt or "", selects position 0. So does a
    // known entry missing from the list, as kMacApps is when removed, because indexOf's -1 is
    // raised to 0.
    if (contactManagerForEntry(wanted).second != HMContactManager::None)
        index = std::max<qsizetype>(0, m_contactManagerDataSourceArray.indexOf(wanted));
    // With an empty list nothing is selected.
    if (index < m_contactManagerDataSourceArray.size())
        platform::selectItemAtIndex(*m_ui->contactManagerComboBox, index);
}

void HMMainSettingsWindowController::updateContactManagerComboBox()
{
    m_contactManagerDataSourceArray = fullContactManagerList();
    if (shouldHideContactManagerApple())
        m_contactManagerDataSourceArray.removeAll(kMacApps);
    // A read-only pick list fed from the list.
    platform::setDataSource(*m_ui->contactManagerComboBox, this);
}

bool HMMainSettingsWindowController::shouldHideContactManagerApple() const
{
    // Before the window or the device list exists, the profile's device type decides. After that
    // it is the device pick, and only an exact kGoogle pick counts; kGoogleViaQuillnest does not.
    if (!isWindowLoaded() || m_deviceDataSourceArray.isEmpty())
        return profile && profile->deviceType() == HMDeviceType::Google;
    const qsizetype index = platform::indexOfSelectedItem(*m_ui->deviceComboBox);
    return index >= 0 && index < m_deviceDataSourceArray.size() && m_deviceDataSourceArray.at(index) == kGoogle;
}

QString HMMainSettingsWindowController::getSelectedContactManagerName() const
{
    const qsizetype index = platform::indexOfSelectedItem(*m_ui->contactManagerComboBox);
    // A missing or out-of-range selection gives an empty name, which matches no entry.
    return index >= 0 && index < m_contactManagerDataSourceArray.size() ? m_contactManagerDataSourceArray.at(index)
                                                                        : QStringLiteral("");
}

QString HMMainSettingsWindowController::getSelectedDeviceName() const
{
    const qsizetype index = platform::indexOfSelectedItem(*m_ui->deviceComboBox);
    return index >= 0 && index < m_deviceDataSourceArray.size() ? m_deviceDataSourceArray.at(index) : QStringLiteral("");
}

// ---- Cross-checks after a pick ----

void HMMainSettingsWindowController::comboBoxSelectionDidChange(QComboBox *comboBox)
{
    // After a device pick, a kMacApps pick under kGoogle is first reset to the prompt. When the
    // list then disagrees with the device, it is rebuilt and the pick restored by name; a removed
    // kMacApps falls back to position 0.
    if (comboBox == m_ui->deviceComboBox) {
        if (checkForInvalidContactManagerSelectionAfterSelectingDevice())
            autoSelectContactManager(QString());
        if (checkForInvalidContactManagerListAfterSelectingDevice()) {
            const QString remembered = getSelectedContactManagerName();
            updateContactManagerComboBox();
            autoSelectContactManager(remembered);
        }
    } else if (comboBox == m_ui->contactManagerComboBox && checkForInvalidDeviceAfterSelectingContactManager()) {
        updateDeviceComboBox();
    }
    updateBackgroundImages();
}

bool HMMainSettingsWindowController::checkForInvalidContactManagerListAfterSelectingDevice() const
{
    // With no list yet, the answer is true unless the device is kGoogle.
    if (m_contactManagerDataSourceArray.isEmpty())
        return getSelectedDeviceName() != kGoogle;
    const bool holdsApple = m_contactManagerDataSourceArray.contains(kMacApps);
    // True when the list disagrees with the device: kGoogle with kMacApps present, or any other
    // device with kMacApps absent.
    return getSelectedDeviceName() == kGoogle ? holdsApple : !holdsApple;
}

bool HMMainSettingsWindowController::checkForInvalidDeviceAfterSelectingContactManager() const
{
    return checkForInvalidContactManagerListAfterSelectingDevice();
}

bool HMMainSettingsWindowController::checkForInvalidContactManagerSelectionAfterSelectingDevice()
{
    if (getSelectedDeviceName() != kGoogle || getSelectedContactManagerName() != kMacApps)
        return false;
    // Selects the prompt at position 0.
    platform::selectItemAtIndex(*m_ui->contactManagerComboBox, 0);
    return true;
}

// The device box keeps its list and selection; the sync-method box is refilled from its list.
void HMMainSettingsWindowController::updateDeviceComboBox()
{
    // Re-reads the box's items from this controller as data source.
    platform::reloadData(*m_ui->deviceComboBox);
    populateSyncMethodDataSourceArray();
    m_ui->syncMethodComboBox->addItems(m_syncMethodDataSourceArray);
}

// ---- Pictures ----

void HMMainSettingsWindowController::updateBackgroundImages()
{
    const QString manager = getSelectedContactManagerName();
    if (manager == kMacApps)
        setPicture(*m_ui->contactManagerImageView, QStringLiteral("generic-pc.png"));
    else if (manager == kOutlook2011 || manager == kOutlook2016)
        setPicture(*m_ui->contactManagerImageView, QStringLiteral("outlook.png"));
    else
        setPicture(*m_ui->contactManagerImageView, QStringLiteral("none-pc.png"));
    const QString device = getSelectedDeviceName();
    // kQuillnest is tested first, so "Google via Quillnest" gets the Quillnest method picture
    // rather than the direct one.
    if (device.contains(kQuillnest))
        setPicture(*m_ui->syncMethodImageView, QStringLiteral("method-qns.png"));
    else if (device == kGoogle)
        setPicture(*m_ui->syncMethodImageView, QStringLiteral("method-direct.png"));
    else if (device.contains(QStringLiteral("WiFi")))
        setPicture(*m_ui->syncMethodImageView, QStringLiteral("method-wifi.png"));
    else if (device.contains(QStringLiteral("USB")))
        setPicture(*m_ui->syncMethodImageView, QStringLiteral("method-usb.png"));
    else
        setPicture(*m_ui->syncMethodImageView, QStringLiteral("method-none.png"));
    // Without a device both pictures say so, rather than keep the device picked before.
    if (device == kQuillnest)
        setPicture(*m_ui->syncDestinationImageView, QStringLiteral("quillnest.png"));
    else if (device.contains(kGoogle))
        setPicture(*m_ui->syncDestinationImageView, QStringLiteral("google.png"));
    else if (device.contains(QStringLiteral("Android")))
        setPicture(*m_ui->syncDestinationImageView, QStringLiteral("android.png"));
    else
        setPicture(*m_ui->syncDestinationImageView, QStringLiteral("none-device.png"));
    showGoogleDirectNote();
}

// Google direct takes the Mac apps out of the list, and a Mac apps pick with them: the sheet says why
// while Google is the device.
void HMMainSettingsWindowController::showGoogleDirectNote()
{
    const bool isGoogleDirect = getSelectedDeviceName() == kGoogle;
    // The text is emptied as well as hidden when the device is not exactly kGoogle.
    m_ui->googleDirectNote->setText(isGoogleDirect ? QString::fromLatin1(kGoogleDirectNote) : QString());
    m_ui->googleDirectNote->setVisible(isGoogleDirect);
}

// The picture at 1x and 2x, drawn at the screen's scale. Each is decoded once for the process (main
// thread only), as every opening shows six of them.
void HMMainSettingsWindowController::setPicture(QLabel &view, const QString &name)
{
    static QHash<QString, QIcon> decoded;
    // Set before the lookup, so imageName reports the name even when no file was found.
    view.setProperty(kImageNameProperty, name);
    auto found = decoded.find(name);
    // Each name is cached on its first use. An icon with no pixmaps is cached too, so a missing
    // file is not looked for again.
    if (found == decoded.end()) {
        QIcon icon;
        const QString base = name.chopped(4);
        for (const QString &file : {name, base + QStringLiteral("@2x.png")}) {
            const platform::Image image = platform::Image::imageNamed(file);
            if (!image.isNull())
                icon.addPixmap(QPixmap::fromImage(image.image()).scaled(QSize(kPictureSize, kPictureSize) * (file == name ? 1 : 2)));
        }
        found = decoded.insert(name, icon);
    }
    // QIcon picks the pixmap that suits the label's device pixel ratio for an 80x80 drawing.
    view.setPixmap(found->pixmap(QSize(kPictureSize, kPictureSize), view.devicePixelRatioF()));
}

QString HMMainSettingsWindowController::imageName(const QLabel &view)
{
    // Returns "" for a label whose picture was never set.
    return view.property(kImageNameProperty).toString();
}

// ---- Saving and ending ----

void HMMainSettingsWindowController::saveSettings()
{
    // The contact manager is always written, and the prompt writes an empty name and None. The
    // device is written only when the device box has an in-range selection. The file is saved
    // either way.
    const auto [name, manager] = contactManagerForEntry(getSelectedContactManagerName());
    profile->setContactManagerName(name);
    profile->setContactManager(manager);
    const qsizetype index = platform::indexOfSelectedItem(*m_ui->deviceComboBox);
    if (index >= 0 && index < m_deviceDataSourceArray.size())
        saveDevice(*profile);
    saveProfileFile();
}

void HMMainSettingsWindowController::saveDevice(HMProfile &edited) const
{
    const QString entry = getSelectedDeviceName();
    // The type name is cleared first, and each branch sets it again. The prompt sets method None
    // and an empty type name.
    edited.setDeviceTypeName(QStringLiteral(""));
    if (entry.contains(kGoogle)) {
        edited.setDeviceTypeName(kGoogleDeviceType);
        if (entry.contains(QStringLiteral("via Quillnest")))
            setMethod(edited, HMSyncMethod::Quillnest, kQuillnestMethodName);
        else
            setMethod(edited, HMSyncMethod::GoogleDirect, QStringLiteral("direct_sync_method"));
    } else if (entry == kQuillnest) {
        edited.setDeviceTypeName(QStringLiteral("quillnest_devicetype"));
        setMethod(edited, HMSyncMethod::Quillnest, kQuillnestMethodName);
    } else if (entry.contains(QStringLiteral("Android"))) {
        edited.setDeviceTypeName(QStringLiteral("android"));
        if (entry.contains(QStringLiteral("via Quillnest")))
            setMethod(edited, HMSyncMethod::Quillnest, kQuillnestMethodName);
        else if (entry.contains(QStringLiteral("via USB")))
            setMethod(edited, HMSyncMethod::Adb, QStringLiteral("adb"));
        else if (entry.contains(QStringLiteral("via WiFi")))
            setMethod(edited, HMSyncMethod::WiFi, QStringLiteral("wifi"));
    } else {
        setMethod(edited, HMSyncMethod::None, QStringLiteral("none"));
        edited.setDeviceTypeName(QStringLiteral(""));
    }
}

void HMMainSettingsWindowController::saveSelectedContactManager()
{
    // The name is written only for a known manager; the manager, None included, is always written.
    const auto [name, manager] = contactManagerForEntry(getSelectedContactManagerName());
    if (manager != HMContactManager::None)
        profile->setContactManagerName(name);
    profile->setContactManager(manager);
    // When neither this step nor the window changed the profile, the manager finds the file holds it
    // already and writes nothing.
    saveProfileFile();
}

// Returns false after logging when there is no delegate or profile manager, or when the save
// fails.
bool HMMainSettingsWindowController::saveProfileFile()
{
    HMAppDelegate *const delegate = HMAppDelegate::sharedDelegate();
    if (delegate == nullptr || !delegate->profileManager()) {
        DDLogError(QStringLiteral("No profile manager: the profile '%1' was not saved").arg(profile->name()));
        return false;
    }
    if (!delegate->profileManager()->saveProfile(*profile)) {
        DDLogError(QStringLiteral("The profile '%1' could not be saved").arg(profile->name()));
        return false;
    }
    return true;
}

void HMMainSettingsWindowController::tellDelegate()
{
    if (mainSettingsDelegate)
        mainSettingsDelegate();
}

void HMMainSettingsWindowController::okButonClicked()
{
    if (m_isEnding)
        return;
    // From here on the sheet is ending: a second press is ignored.
    m_isEnding = true;
    // The picks are saved before the delegate runs. The contact manager is then written and saved
    // again after it.
    saveSettings();
    tellDelegate();
    saveSelectedContactManager();
    closeWindow();
}

void HMMainSettingsWindowController::cancelButtonClicked()
{
    // Cancel saves nothing here, though picks saved by the other buttons stay saved; the delegate
    // is still told.
    if (m_isEnding)
        return;
    tellDelegate();
    closeWindow();
}

void HMMainSettingsWindowController::closePanel()
{
    // Clears the global open flag before the sheet ends.
    GlobalVariables::setAdvancedSettingsIsOpen(false);
    closeWindow();
}

void HMMainSettingsWindowController::closeWindow()
{
    // Set here as well, so any path that ends the sheet makes later OK and Cancel presses do
    // nothing.
    m_isEnding = true;
    endSheet(platform::NSModalResponseOK);
}

void HMMainSettingsWindowController::didEndSheet(int)
{
    m_isEnding = true;
    GlobalVariables::setAdvancedSettingsIsOpen(false);
    window()->hide();
}

// ---- The sheets opened from this one ----

void HMMainSettingsWindowController::deviceSettingsButtonClicked()
{
    // Saving first makes the profile's method and device type reflect the picks. When there is no
    // sheet for that pair, nothing opens.
    saveSettings();
    if (const auto sheet = HMSettingsSheets::deviceSheet(profile->syncMethod(), profile->deviceType()))
        openSheet(*sheet);
}

void HMMainSettingsWindowController::settingsButtonClicked()
{
    saveSettings();
    openAdvancedSettings(true);
}

void HMMainSettingsWindowController::advancedSettingsButtonClicked()
{
    saveSettings();
    openAdvancedSettings(false);
}

void HMMainSettingsWindowController::openAdvancedSettings(bool simplified)
{
    const QString manager = getSelectedContactManagerName();
    HMSettingsSheets::Request request;
    request.isSimplified = simplified;
    // The Outlook flag comes from a case-insensitive match on the picked title, and the version is
    // read from the same title.
    request.isConfiguredForOutlook = manager.contains(QStringLiteral("Outlook"), Qt::CaseInsensitive);
    request.configuredOutlookVersion = HMSettingsSheets::outlookVersionForTitle(manager);
    openSheet(HMSettingsSheets::Sheet::AdvancedSettings, std::move(request));
}

void HMMainSettingsWindowController::openSheet(HMSettingsSheets::Sheet sheet, HMSettingsSheets::Request request)
{
    request.parentWindow = window();
    request.profile = profile;
    // Focus is cleared before the other sheet opens.
    if (QWidget *const focused = window()->focusWidget())
        focused->clearFocus();
    // Holds the opened sheet's controller until the next openSheet, or until forgetEarlierOpening
    // resets it.
    m_modalController = HMSettingsSheets::open(sheet, request);
}

void HMMainSettingsWindowController::setupGuideButtonPushed()
{
    const QUrl page(QString::fromLatin1(kSetupGuidePage));
    // A failure to open the page is only written to standard error.
    if (!platform::Workspace::sharedWorkspace().openURL(page))
        std::fprintf(stderr, "%s\n", qPrintable(QStringLiteral("Failed to open url: %1").arg(page.toString())));
}

// ---- The sync-method box (the device entry carries the method; nothing fills it on its own) ----

QString HMMainSettingsWindowController::syncMethodLabel(quint64 syncMethod)
{
    switch (HMSyncMethod(syncMethod)) {
    case HMSyncMethod::WiFi: return QStringLiteral("Sync via WiFi");
    case HMSyncMethod::Adb: return QStringLiteral("Sync via USB");
    case HMSyncMethod::GoogleDirect: return QStringLiteral("Direct");
    case HMSyncMethod::Quillnest: return QStringLiteral("Sync via Quillnest");
    // Any method without a label gives "".
    default: return QStringLiteral("");
    }
}

void HMMainSettingsWindowController::updateSyncMethods()
{
    populateSyncMethodDataSourceArray();
    QComboBox &box = *m_ui->syncMethodComboBox;
    box.clear();
    box.addItems(m_syncMethodDataSourceArray);
    // The profile's method label is selected when it is listed; otherwise indexOf's -1 is raised
    // to position 0.
    const qsizetype index = m_syncMethodDataSourceArray.indexOf(syncMethodLabel(quint64(profile->syncMethod())));
    box.setCurrentIndex(int(std::max<qsizetype>(0, index)));
}

void HMMainSettingsWindowController::populateSyncMethodDataSourceArray()
{
    m_syncMethodDataSourceArray = {kSelectSyncMethod};
    // The box stays disabled with only the prompt when the device box shows no text.
    m_ui->syncMethodComboBox->setEnabled(false);
    const QString device = m_ui->deviceComboBox->currentText();
    if (device.isEmpty())
        return;
    if (device == kGoogle)
        m_syncMethodDataSourceArray = {kSelectSyncMethod, QStringLiteral("Direct"), QStringLiteral("Sync via Quillnest")};
    else if (device == kQuillnest)
        m_syncMethodDataSourceArray = {QStringLiteral("Sync via Quillnest")};
    else if (device == QLatin1String("Android"))
        m_syncMethodDataSourceArray = {kSelectSyncMethod, QStringLiteral("Sync via USB"), QStringLiteral("Sync via Quillnest"),
                                       QStringLiteral("Sync via WiFi")};
    m_ui->syncMethodComboBox->setEnabled(true);
}

void HMMainSettingsWindowController::updateContactManagersAllowApple(bool allow)
{
    // Nothing is done when the presence of kMacApps already matches allow.
    if (allow == m_contactManagerDataSourceArray.contains(kMacApps))
        return;
    const QString title = m_ui->contactManagerComboBox->currentText();
    // The Outlook version is taken from the shown title before setDataSource rebuilds the box.
    const bool was2016 = title.contains(QStringLiteral("Outlook 2016"), Qt::CaseInsensitive);
    const bool was2011 = !was2016 && title.contains(QStringLiteral("Outlook 2011"), Qt::CaseInsensitive);
    m_contactManagerDataSourceArray = fullContactManagerList();
    if (!allow)
        m_contactManagerDataSourceArray.removeAll(kMacApps);
    platform::setDataSource(*m_ui->contactManagerComboBox, this);
    // With no Outlook title and no remembered pick, the selection is left as setDataSource leaves
    // it.
    if (!was2016 && !was2011 && lastSelectedContactManager.isNull())
        return;
    qsizetype index = -1;
    // A remembered kMacApps that was just removed falls back to the prompt.
    if (lastSelectedContactManager == kMacApps && !allow)
        index = 0;
    for (qsizetype i = 0; index < 0 && i < m_contactManagerDataSourceArray.size(); ++i) {
        const QString &entry = m_contactManagerDataSourceArray.at(i);
        // For example, a title "Microsoft Outlook 2011" with allow false, in the rebuilt list of
        // prompt, 2011 and 2016, selects position 1.
        if ((was2016 && entry.contains(QStringLiteral("Outlook 2016"))) || (was2011 && entry.contains(QStringLiteral("Outlook 2011")))
            || (!was2016 && !was2011 && entry == lastSelectedContactManager))
            index = i;
    }
    platform::selectItemAtIndex(*m_ui->contactManagerComboBox, std::max<qsizetype>(0, index));
}

// ---- The boxes' data source ----

const QStringList *HMMainSettingsWindowController::listOf(const QComboBox &comboBox) const
{
    if (&comboBox == m_ui->contactManagerComboBox)
        return &m_contactManagerDataSourceArray;
    if (&comboBox == m_ui->deviceComboBox)
        return &m_deviceDataSourceArray;
    if (&comboBox == m_ui->syncMethodComboBox)
        return &m_syncMethodDataSourceArray;
    // Any other box has no list, so it reports 0 items and invalid values.
    return nullptr;
}

qsizetype HMMainSettingsWindowController::numberOfItemsInComboBox(QComboBox &comboBox)
{
    const QStringList *const list = listOf(comboBox);
    return list != nullptr ? list->size() : 0;
}

QVariant HMMainSettingsWindowController::comboBoxObjectValueForItemAtIndex(QComboBox &comboBox, qsizetype index)
{
    const QStringList *const list = listOf(comboBox);
    // An unknown box or an out-of-range index gives an invalid QVariant.
    if (list == nullptr || index < 0 || index >= list->size())
        return {};
    return list->at(index);
}
