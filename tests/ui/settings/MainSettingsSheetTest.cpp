// The main settings sheet and the main window's settings openers in a launched application: the
// sheets are opened through the makers main registers, driven by clicks, picks and keys, and the
// profile is read back from its file.
#include "AdvancedSettingsTestSupport.h"
#include "ManualStepScheduler.h"

#include "app/HMMainWindowController.h"
#include "foundation/GlobalVariables.h"
#include "phonelink/HMWiFiSettingsWindowController.h"
#include "platform/appkit/Sheet.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/eventkit/EKEventStore.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "ui/accounts/GoogleDirectWindowController.h"
#include "ui/accounts/HMAccountSheets.h"
#include "ui/accounts/HMQuillnestGoogleWindowController.h"
#include "ui/accounts/HMQuillnestSettingsWindowController.h"
#include "ui/settings/HMMainSettingsWindowController.h"
#include "ui/settings/HMSettingsWindows.h"
#include "ui_HMMainSettingsWindowController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace platform;

// Contact manager names as profiles store them; launchWithProfile passes each one to
// contactManagerForName to set the matching enum.
const QString kOutlook15 = QStringLiteral("ContactManagerOutlook15");
const QString kOutlook14 = QStringLiteral("ContactManagerOutlook14");
const QString kAppleManager = QStringLiteral("ContactManagerApple");

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    // Reads at most 1 MiB (1 << 20 bytes); a missing file answers an empty array, which the trace
    // test then compares byte for byte.
    return file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
}

void setDevice(HMProfile &profile, const QString &typeName, const QString &methodName)
{
    // Only the names are set here; the tests later read syncMethod() as the matching enum, for
    // example HMSyncMethod::Adb for "adb".
    profile.setDeviceTypeName(typeName);
    profile.setSyncMethodName(methodName);
}

class MainSettingsTest : public SettingsWindowsTest
{
protected:
    // Clicks the main window's Settings button and answers the sheet that came up. The sheet comes up
    // later when the window asks for calendar access first; the one shown before may still be there.
    HMMainSettingsWindowController *openFromMainWindow()
    {
        // The window is shown first so the click goes to a real, visible button.
        QDialog *const window = mainWindow().window();
        window->show();
        click(window->findChild<QPushButton *>(QStringLiteral("settingsButton")));
        // Accepts only a main settings sheet that reports itself open, so another modal
        // controller, or a sheet still closing from an earlier round, is not taken.
        const auto shown = [&] {
            auto *const sheet = qobject_cast<HMMainSettingsWindowController *>(mainWindow().modalController());
            return sheet != nullptr && sheet->isSheetOpen() ? sheet : nullptr;
        };
        waitUntil([&] {
            DispatchQueue::runMainQueueUntilEmpty();
            return shown() != nullptr;
        });
        // shown() is asked again after the wait, so a wait that ran out answers nullptr, which
        // callers check with ASSERT_NE.
        return shown();
    }

    static QStringList items(const QComboBox &box)
    {
        QStringList texts;
        for (int i = 0; i < box.count(); ++i)
            texts.append(box.itemText(i));
        return texts;
    }

    // The image names of the three pictures, in order: contact manager, sync method, and
    // destination device.
    static QStringList pictures(HMMainSettingsWindowController &sheet)
    {
        return {HMMainSettingsWindowController::imageName(*sheet.ui().contactManagerImageView),
                HMMainSettingsWindowController::imageName(*sheet.ui().syncMethodImageView),
                HMMainSettingsWindowController::imageName(*sheet.ui().syncDestinationImageView)};
    }

    static void pickText(QComboBox &box, const QString &text)
    {
        const int index = box.findText(text);
        // When the text is missing, the ASSERT returns from this helper without picking, and the
        // message names the text it looked for.
        ASSERT_GE(index, 0) << text.toStdString();
        pick(box, index);
    }
};

// A first start without a contact manager opens the settings by itself; the choices made there reach
// the profile file, the main window and the listener.
TEST_F(MainSettingsTest, FirstStartOpensTheSheetAndOkWritesTheChoices)
{
    // The profile has no contact manager name; the test expects the window to open the settings
    // without any click.
    launchWithProfile(QString());
    mainWindow().window()->show();
    // Polls, draining the main queue each time, until the window's modal controller is a main
    // settings sheet.
    ASSERT_TRUE(waitUntil([&] {
        DispatchQueue::runMainQueueUntilEmpty();
        return qobject_cast<HMMainSettingsWindowController *>(mainWindow().modalController()) != nullptr;
    })) << "the first start opened no settings";
    auto &sheet = *qobject_cast<HMMainSettingsWindowController *>(mainWindow().modalController());
    // While the sheet is open the advanced-settings flag is set and the listener is closed.
    EXPECT_TRUE(GlobalVariables::getAdvancedSettingsIsOpen());
    EXPECT_FALSE(mainWindow().isListening()) << "a phone could start a sync of a profile being edited";
    EXPECT_EQ(sheet.ui().contactManagerComboBox->currentText(), QStringLiteral("Select your PC database"));
    // A new profile's device is a phone by USB.
    EXPECT_EQ(pictures(sheet), (QStringList{"none-pc.png", "method-usb.png", "android.png"}));
    EXPECT_FALSE(sheet.ui().deviceSettingsButton->isVisible());
    EXPECT_EQ(items(*sheet.ui().deviceComboBox),
              (QStringList{"Select the device you want to sync with...", "Google", "Google via Quillnest", "Quillnest",
                           "Android via USB", "Android via WiFi", "Android via Quillnest"}));

    pickText(*sheet.ui().contactManagerComboBox, QStringLiteral("Mac Apps"));
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Android via WiFi"));
    EXPECT_EQ(pictures(sheet), (QStringList{"generic-pc.png", "method-wifi.png", "android.png"}));
    // The same view is saved at scale 1 and at scale 2.
    screenshotOf(*sheet.window(), QStringLiteral("main_settings_android_wifi"));
    screenshotOf(*sheet.window(), QStringLiteral("main_settings_android_wifi@2x"), 2);
    click(sheet.ui().okButton);
    // settle lets the close and the save finish before the file is read back.
    settle();

    const std::shared_ptr<HMProfile> saved = savedProfile();
    EXPECT_EQ(saved->contactManager(), HMContactManager::Apple);
    EXPECT_EQ(saved->contactManagerName(), kAppleManager);
    EXPECT_EQ(saved->deviceTypeName(), QStringLiteral("android"));
    EXPECT_EQ(saved->syncMethod(), HMSyncMethod::WiFi);
    EXPECT_EQ(saved->syncMethodName(), QStringLiteral("wifi"));
    EXPECT_FALSE(GlobalVariables::getAdvancedSettingsIsOpen()) << "the Outlook autosync check would stay off";
    EXPECT_FALSE(sheet.window()->isVisible());
    // The listener reopens only after the sheet has ended, so it is polled with settle on each
    // try.
    EXPECT_TRUE(waitUntil([&] {
        settle();
        return mainWindow().isListening();
    })) << "the listener stayed closed after the sheet ended";
    // The main window's contactManagerButton shows the short name "Apple" for the "Mac Apps" pick.
    EXPECT_EQ(mainWindow().window()->findChild<QComboBox *>(QStringLiteral("contactManagerButton"))->currentText(),
              QStringLiteral("Apple"));
}

// OK saves, tells the window, and saves again; USB hides the device button until the sheet ends.
TEST_F(MainSettingsTest, UsbWithOutlook2016TellsTheWindowBetweenTheTwoSaves)
{
    // Outlook 2016 with a phone by USB ("adb").
    launchWithProfile(kOutlook15, [](HMProfile &profile) { setDevice(profile, QStringLiteral("android"), QStringLiteral("adb")); });
    // The sheet is opened through HMSettingsWindows::open with its own parent window, not through
    // the main window's button, so the test can supply mainSettingsDidClose itself.
    m_parentWindow = std::make_unique<QWidget>();
    m_parentWindow->resize(700, 500);
    m_parentWindow->show();
    std::shared_ptr<HMProfile> atClose;
    HMSettingsSheets::Request request;
    request.parentWindow = m_parentWindow.get();
    request.profile = m_profile;
    // Runs between the two saves: it reads the file as the first save left it, then renames the
    // live profile, so the name in the file after OK shows whether a second save followed.
    request.mainSettingsDidClose = [&] {
        atClose = savedProfile();
        m_profile->setName(QStringLiteral("Renamed in between"));
    };
    std::unique_ptr<QObject> opened = HMSettingsWindows::open(HMSettingsSheets::Sheet::MainSettings, request);
    auto &sheet = *qobject_cast<HMMainSettingsWindowController *>(opened.get());
    EXPECT_FALSE(sheet.ui().deviceSettingsButton->isVisible());
    EXPECT_EQ(sheet.ui().deviceComboBox->currentText(), QStringLiteral("Android via USB"));
    EXPECT_EQ(sheet.ui().contactManagerComboBox->currentText(), QStringLiteral("Microsoft Outlook 2016"));
    // Switching to WiFi and back must not bring the hidden button back, and it ends on USB again,
    // so the profile is left as it was when the sheet opened.
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Android via WiFi"));
    EXPECT_FALSE(sheet.ui().deviceSettingsButton->isVisible()) << "the hidden button came back";
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Android via USB"));
    click(sheet.ui().okButton);

    ASSERT_NE(atClose, nullptr) << "OK did not tell the window";
    EXPECT_EQ(atClose->deviceTypeName(), QStringLiteral("android"));
    EXPECT_EQ(atClose->syncMethod(), HMSyncMethod::Adb);
    EXPECT_EQ(atClose->syncMethodName(), QStringLiteral("adb"));
    EXPECT_EQ(atClose->contactManagerName(), kOutlook15);
    EXPECT_EQ(atClose->contactManager(), HMContactManager::Outlook15);
    // The rename made in the callback must not appear in what the first save wrote.
    EXPECT_NE(atClose->name(), QStringLiteral("Renamed in between"));
    EXPECT_EQ(savedProfile()->name(), QStringLiteral("Renamed in between")) << "no second save after the window was told";

    // Nothing changed since that OK: neither save writes the file. Each write replaces the file by a new
    // one, so the file's inode tells the writes apart.
    const QString path = m_home->dataFolder() + u'/' + m_profile->filename() + QStringLiteral(".settings");
    // Answers the inode of the profile file, or 0 when stat fails; the ASSERT_NE below rejects 0.
    const auto inode = [&path] {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    ino_t inodeAtClose = 0;
    // Replaces the callback: from here on it only records the file's inode at the moment the
    // window is told.
    request.mainSettingsDidClose = [&] { inodeAtClose = inode(); };
    // Reopens with nothing picked and presses OK; the inode before, at the callback and afterwards
    // must all be the same.
    opened = HMSettingsWindows::open(HMSettingsSheets::Sheet::MainSettings, request);
    const ino_t inodeBefore = inode();
    click(qobject_cast<HMMainSettingsWindowController *>(opened.get())->ui().okButton);
    ASSERT_NE(inodeAtClose, ino_t(0));
    EXPECT_EQ(inodeAtClose, inodeBefore) << "the unchanged profile was written before the window heard of it";
    EXPECT_EQ(inode(), inodeBefore) << "the unchanged profile was written after the window heard of it";

    // A change is written once, before the window hears of it.
    opened = HMSettingsWindows::open(HMSettingsSheets::Sheet::MainSettings, request);
    // A real change: WiFi in place of USB.
    pickText(*qobject_cast<HMMainSettingsWindowController *>(opened.get())->ui().deviceComboBox,
             QStringLiteral("Android via WiFi"));
    click(qobject_cast<HMMainSettingsWindowController *>(opened.get())->ui().okButton);
    // An inode at the callback that differs from the one before shows the first save wrote; the
    // same inode afterwards shows the second save wrote nothing.
    EXPECT_NE(inodeAtClose, inodeBefore) << "the first save did not write";
    EXPECT_EQ(inode(), inodeAtClose) << "the changed profile was written twice";
    EXPECT_EQ(savedProfile()->syncMethodName(), QStringLiteral("wifi"));
    // The name stays as the earlier round saved it, because this round's callback does not rename.
    EXPECT_EQ(savedProfile()->name(), QStringLiteral("Renamed in between"));
}

// Picking Google keeps the Mac apps out of the list and moves an Outlook pick with it; the prompt
// replaces the Mac apps; Google through the cloud brings them back.
TEST_F(MainSettingsTest, GoogleLeavesOutTheMacAppsAndKeepsAnOutlookPick)
{
    // Outlook 2011, opened through the main window's Settings button.
    launchWithProfile(kOutlook14);
    HMMainSettingsWindowController *const opened = openFromMainWindow();
    ASSERT_NE(opened, nullptr);
    HMMainSettingsWindowController &sheet = *opened;
    QComboBox &managers = *sheet.ui().contactManagerComboBox;
    // In the full list of four entries Outlook 2011 sits at index 2; once Google drops the Mac
    // apps it moves to index 1.
    EXPECT_EQ(managers.currentIndex(), 2);
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Google"));
    EXPECT_EQ(items(managers), (QStringList{"Select your PC database", "Microsoft Outlook 2011", "Microsoft Outlook 2016"}));
    EXPECT_EQ(managers.currentIndex(), 1);
    EXPECT_EQ(pictures(sheet), (QStringList{"outlook.png", "method-direct.png", "google.png"}));
    pickText(managers, QStringLiteral("Microsoft Outlook 2016"));
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Google via Quillnest"));
    // The cloud route brings back the fourth entry, and the Outlook 2016 pick follows it from
    // index 2 to 3.
    EXPECT_EQ(items(managers).size(), 4);
    EXPECT_EQ(managers.currentIndex(), 3) << "2016 moved from 2 back to 3";
    EXPECT_EQ(pictures(sheet), (QStringList{"outlook.png", "method-qns.png", "google.png"}));
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Google"));
    EXPECT_EQ(managers.currentIndex(), 2) << "2016 moved from 3 to 2";

    // "Mac Apps" can only be picked while the device list offers it, so USB is chosen first;
    // picking Google then removes the picked entry, and the selection falls back to the prompt at
    // index 0.
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Android via USB"));
    pickText(managers, QStringLiteral("Mac Apps"));
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Google"));
    EXPECT_EQ(managers.currentIndex(), 0);
    EXPECT_EQ(managers.currentText(), QStringLiteral("Select your PC database"));
    EXPECT_FALSE(items(managers).contains(QStringLiteral("Mac Apps")));
    EXPECT_EQ(pictures(sheet).first(), QStringLiteral("none-pc.png"));
    // The sheet says why the Mac apps went, and only while Google is the device.
    EXPECT_TRUE(sheet.ui().googleDirectNote->isVisibleTo(sheet.window()));
    EXPECT_EQ(sheet.ui().googleDirectNote->text(), QString::fromLatin1(HMMainSettingsWindowController::kGoogleDirectNote));
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Select the device you want to sync with..."));
    EXPECT_FALSE(sheet.ui().googleDirectNote->isVisibleTo(sheet.window()));
    EXPECT_EQ(pictures(sheet), (QStringList{"none-pc.png", "method-none.png", "none-device.png"}))
        << "the device picked before stays in the pictures";
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Google"));

    // The prompts save as nothing chosen; Cancel afterwards leaves the earlier saves.
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Select the device you want to sync with..."));
    sheet.saveSettings();
    std::shared_ptr<HMProfile> saved = savedProfile();
    EXPECT_EQ(saved->contactManager(), HMContactManager::None);
    EXPECT_EQ(saved->contactManagerName(), QString());
    EXPECT_EQ(saved->deviceTypeName(), QString());
    EXPECT_EQ(saved->syncMethod(), HMSyncMethod::None);
    // With nothing chosen the device type and manager names are saved empty, while the method name
    // is saved as "none".
    EXPECT_EQ(saved->syncMethodName(), QStringLiteral("none"));

    // A further change followed by Escape must end the sheet without saving, so the file keeps
    // "none".
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Google via Quillnest"));
    QTest::keyClick(sheet.window(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(sheet.window()->isVisible()) << "Escape did not end the sheet";
    EXPECT_FALSE(GlobalVariables::getAdvancedSettingsIsOpen());
    EXPECT_EQ(savedProfile()->syncMethodName(), QStringLiteral("none")) << "Escape saved like OK";
}

// The sheet opens at the profile's choices; devices it does not list open at the prompt.
TEST_F(MainSettingsTest, OpeningShowsTheProfilesChoices)
{
    // Apple with Google via Quillnest; the sheet is expected to open on the three-entry list with
    // the prompt chosen.
    launchWithProfile(kAppleManager, [](HMProfile &profile) {
        setDevice(profile, QStringLiteral("google_devicetype"), QStringLiteral("quill_nest_sync_method"));
    });
    HMMainSettingsWindowController *sheet = openFromMainWindow();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->ui().deviceComboBox->currentText(), QStringLiteral("Google via Quillnest"));
    EXPECT_EQ(items(*sheet->ui().contactManagerComboBox),
              (QStringList{"Select your PC database", "Microsoft Outlook 2011", "Microsoft Outlook 2016"}));
    EXPECT_EQ(sheet->ui().contactManagerComboBox->currentText(), QStringLiteral("Select your PC database"));
    click(sheet->ui().cancelButton);
    settle();

    // Edits the live profile without saving it; the next opening reads these values, and since
    // "ios" by WiFi is not one of the listed devices, the device box opens at the prompt, index 0.
    m_profile->setDeviceTypeName(QStringLiteral("ios"));
    m_profile->setSyncMethodName(QStringLiteral("wifi"));
    m_profile->setContactManagerName(kOutlook15);
    m_profile->setContactManager(HMContactManager::Outlook15);
    sheet = openFromMainWindow();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->ui().deviceComboBox->currentIndex(), 0);
    EXPECT_EQ(sheet->ui().contactManagerComboBox->currentText(), QStringLiteral("Microsoft Outlook 2016"));
    // Return is OK.
    QApplication::setActiveWindow(sheet->window());
    sheet->ui().contactManagerComboBox->setFocus(Qt::TabFocusReason);
    QTest::keyClick(sheet->ui().contactManagerComboBox, Qt::Key_Return);
    settle();
    EXPECT_FALSE(sheet->window()->isVisible()) << "Return did not end the sheet";
    const std::shared_ptr<HMProfile> saved = savedProfile();
    // OK saved the device prompt: the unlisted device became no device, while the manager pick
    // stayed.
    EXPECT_EQ(saved->deviceTypeName(), QString());
    EXPECT_EQ(saved->syncMethodName(), QStringLiteral("none"));
    EXPECT_EQ(saved->contactManagerName(), kOutlook15);
}

// Tab walks the sheet's controls in order, and each device's sheet is pictured.
TEST_F(MainSettingsTest, TabOrderAndTheSheetOfEachDevice)
{
    launchWithProfile(kOutlook15, [](HMProfile &profile) { setDevice(profile, QStringLiteral("android"), QStringLiteral("wifi")); });
    HMMainSettingsWindowController *const opened = openFromMainWindow();
    ASSERT_NE(opened, nullptr);
    HMMainSettingsWindowController &sheet = *opened;
    // Activation plus tab-reason focus on the first control set the starting point; each Tab is
    // sent to whichever widget holds focus at that moment.
    sheet.window()->activateWindow();
    QApplication::setActiveWindow(sheet.window());
    sheet.ui().contactManagerComboBox->setFocus(Qt::TabFocusReason);
    QStringList reached;
    // Eight presses record eight widgets, the first being the starting focus; where the last Tab
    // lands is not recorded.
    for (int i = 0; i < 8; ++i) {
        QWidget *const focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        reached.append(focused->objectName());
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(reached, (QStringList{"contactManagerComboBox", "deviceComboBox", "deviceSettingsButton", "setupGuideButton",
                                    "settingsButton", "advancedSettingsButton", "cancelButton", "okButton"}));
    const QStringList devices = items(*sheet.ui().deviceComboBox);
    for (int i = 0; i < devices.size(); ++i) {
        pick(*sheet.ui().deviceComboBox, i);
        // File names come from the entry text, lower-cased, with spaces turned into underscores
        // and dots removed: "Select the device you want to sync with..." becomes
        // "select_the_device_you_want_to_sync_with".
        QString name = devices.at(i).toLower().replace(u' ', u'_').remove(u'.');
        screenshotOf(*sheet.window(), QStringLiteral("main_settings_device_%1").arg(name));
        screenshotOf(*sheet.window(), QStringLiteral("main_settings_device_%1@2x").arg(name), 2);
    }
    click(sheet.ui().cancelButton);
}

// The device button saves, then opens the sheet of the method just chosen (none for USB).
TEST_F(MainSettingsTest, DeviceSettingsOpensTheSheetOfEachMethod)
{
    launchWithProfile(kOutlook15);
    HMMainSettingsWindowController *const opened = openFromMainWindow();
    ASSERT_NE(opened, nullptr);
    HMMainSettingsWindowController &sheet = *opened;
    // Picks a device, clicks the device button, settles, and answers whatever controller now sits
    // on the settings sheet as its modal controller.
    const auto deviceSheetFor = [&](const QString &device) -> QObject * {
        pickText(*sheet.ui().deviceComboBox, device);
        click(sheet.ui().deviceSettingsButton);
        settle();
        return sheet.modalController();
    };
    QObject *shown = deviceSheetFor(QStringLiteral("Android via WiFi"));
    EXPECT_NE(qobject_cast<HMWiFiSettingsWindowController *>(shown), nullptr);
    EXPECT_EQ(savedProfile()->syncMethodName(), QStringLiteral("wifi")) << "the choice was not saved first";
    // Each device sheet is ended with OK or Escape before the next pick, so the next click starts
    // from a settings sheet with nothing on it.
    qobject_cast<HMWiFiSettingsWindowController *>(shown)->okPushed();
    shown = deviceSheetFor(QStringLiteral("Android via Quillnest"));
    auto *const cloud = qobject_cast<HMQuillnestSettingsWindowController *>(shown);
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->sheetParent(), sheet.window()) << "the device sheet hangs on the settings sheet";
    QTest::keyClick(cloud->window(), Qt::Key_Escape);
    shown = deviceSheetFor(QStringLiteral("Quillnest"));
    EXPECT_NE(qobject_cast<HMQuillnestSettingsWindowController *>(shown), nullptr);
    QTest::keyClick(qobject_cast<HMQuillnestSettingsWindowController *>(shown)->window(), Qt::Key_Escape);
    shown = deviceSheetFor(QStringLiteral("Google via Quillnest"));
    EXPECT_NE(qobject_cast<HMQuillnestGoogleWindowController *>(shown), nullptr);
    qobject_cast<HMQuillnestGoogleWindowController *>(shown)->okPushed();
    shown = deviceSheetFor(QStringLiteral("Google"));
    EXPECT_NE(qobject_cast<GoogleDirectWindowController *>(shown), nullptr);
    qobject_cast<GoogleDirectWindowController *>(shown)->okPushed();
    settle();
    // For USB the click must still save "adb", and no visible top-level widget may be a sheet of
    // the settings window.
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Android via USB"));
    click(sheet.ui().deviceSettingsButton);
    EXPECT_EQ(savedProfile()->syncMethodName(), QStringLiteral("adb"));
    for (const QWidget *const widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(widget->isVisible() && platform::isSheetOf(*widget, *sheet.window())) << "USB opened a sheet";
    click(sheet.ui().cancelButton);
}

// The advanced buttons save first, then open the advanced sheet for the chosen manager.
TEST_F(MainSettingsTest, AdvancedButtonsConfigureTheAdvancedSheet)
{
    launchWithProfile(kAppleManager, [](HMProfile &profile) { setDevice(profile, QStringLiteral("android"), QStringLiteral("wifi")); });
    HMMainSettingsWindowController *const opened = openFromMainWindow();
    ASSERT_NE(opened, nullptr);
    HMMainSettingsWindowController &sheet = *opened;
    // Picking Outlook 2016 and then clicking the advanced button must save before the advanced
    // sheet appears, so the file already holds the new manager when the sheet is checked.
    pickText(*sheet.ui().contactManagerComboBox, QStringLiteral("Microsoft Outlook 2016"));
    click(sheet.ui().advancedSettingsButton);
    auto *advanced = qobject_cast<HMAdvancedSettingsWindowController *>(sheet.modalController());
    ASSERT_NE(advanced, nullptr);
    EXPECT_EQ(savedProfile()->contactManagerName(), kOutlook15) << "the choice was not saved first";
    EXPECT_TRUE(advanced->isConfiguredForOutlook);
    EXPECT_EQ(advanced->configuredOutlookVersion, QStringLiteral("15"));
    EXPECT_FALSE(advanced->isSimplified);
    EXPECT_FALSE(advanced->isConfiguredForGoogle);
    EXPECT_FALSE(advanced->isConfiguredForQuillnest);
    // The advanced sheet is ended before the second button is tried.
    advanced->closePanel();
    settle();

    // "Mac Apps" with Google via Quillnest, opened through settingsButton, gives the simplified
    // sheet with the Google and Quillnest flags and no Outlook version.
    pickText(*sheet.ui().contactManagerComboBox, QStringLiteral("Mac Apps"));
    pickText(*sheet.ui().deviceComboBox, QStringLiteral("Google via Quillnest"));
    click(sheet.ui().settingsButton);
    advanced = qobject_cast<HMAdvancedSettingsWindowController *>(sheet.modalController());
    ASSERT_NE(advanced, nullptr);
    EXPECT_TRUE(advanced->isSimplified);
    EXPECT_FALSE(advanced->isConfiguredForOutlook);
    EXPECT_EQ(advanced->configuredOutlookVersion, QStringLiteral("unknown"));
    EXPECT_TRUE(advanced->isConfiguredForGoogle);
    EXPECT_TRUE(advanced->isConfiguredForQuillnest);
    advanced->closePanel();
    settle();
    // The setup guide button should ask the workspace to open kSetupGuidePage; the URL of the last
    // recorded request is compared.
    click(sheet.ui().setupGuideButton);
    ASSERT_FALSE(m_workspaceRequests.isEmpty());
    EXPECT_EQ(m_workspaceRequests.constLast().second, QUrl(QString::fromLatin1(HMMainSettingsWindowController::kSetupGuidePage)));
    click(sheet.ui().cancelButton);
}

// The window loads again after every sheet and traces it. The trace keeps the start-up and the latest
// reload, so a long session's trace stays small; a reload that went as the one before writes nothing.
TEST_F(MainSettingsTest, TheTraceKeepsTheStartUpAndTheLatestReload)
{
    launchWithProfile(kOutlook15, [](HMProfile &profile) { setDevice(profile, QStringLiteral("android"), QStringLiteral("wifi")); });
    QDialog &window = *mainWindow().window();
    window.show();
    settle();
    const QString path = m_home->dataFolder() + QStringLiteral("/mainWindowLog.plist");
    // The trace is a property list dictionary keyed by numbers from 101, so with n entries the
    // last key is 100 + n, and it must hold the start-up's closing entry; 14 entries end at key
    // 114.
    const platform::Result<QVariantMap> startUp = platform::readPropertyListDictionary(path);
    ASSERT_TRUE(startUp) << startUp.error().message().toStdString();
    ASSERT_EQ(startUp->value(QString::number(100 + startUp->size())).toString(), QStringLiteral("end windowDidLoad:"));
    // The start-up bytes are kept so they can be compared with the file after the reloads.
    const QByteArray startUpBytes = readBytes(path);
    const auto inode = [&path] {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    // One round: open the settings from the button, press OK with nothing changed, settle, and
    // require that the window has no sheet left open.
    const auto roundTrip = [&] {
        click(window.findChild<QPushButton *>(QStringLiteral("settingsButton")));
        auto *const sheet = qobject_cast<HMMainSettingsWindowController *>(mainWindow().modalController());
        ASSERT_NE(sheet, nullptr);
        click(sheet->ui().okButton);
        settle();
        ASSERT_FALSE(mainWindow().hasOpenSheet());
    };
    roundTrip();
    // The first reload writes the trace and its inode is taken then; two more reloads like it must
    // leave that same file in place.
    const ino_t firstReload = inode();
    roundTrip();
    roundTrip();
    EXPECT_EQ(inode(), firstReload) << "a reload like the one before wrote the trace again";

    // The start-up's entries byte for byte, then the whole loading sequence once, numbered on.
    const QByteArray bytes = readBytes(path);
    // The start-up file minus its closing tags must be a prefix of the current file, so no
    // start-up entry was rewritten or removed.
    const QByteArray closing = "</dict>\n</plist>\n";
    ASSERT_TRUE(startUpBytes.endsWith(closing));
    const QByteArray head = startUpBytes.left(startUpBytes.size() - closing.size());
    EXPECT_EQ(bytes.left(head.size()), head);
    // The build label's text is itself one of the traced steps, so it is read from the window
    // instead of being written into the list.
    const QString buildLabel = window.findChild<QLabel *>(QStringLiteral("buildLabel"))->text();
    const QStringList reload{"windowDidLoad", "super windowDidLoad", "setContent:_configuration", "localizeXib", buildLabel,
                             "done adding default profile", "adding notification observers", "[14]",
                             "done adding notification observers", "setting current profile", "setupUDPSocket",
                             "adding connector button", "end windowDidLoad:"};
    QByteArray expectedTail;
    // Keys continue on from the start-up: with n start-up entries the first reload step is 101 +
    // n, so n = 14 gives keys 115 to 127 for the thirteen steps.
    for (qsizetype step = 0; step < reload.size(); ++step)
        expectedTail += "\t<key>" + QByteArray::number(101 + startUp->size() + step) + "</key>\n\t<string>"
                        + reload.at(step).toUtf8() + "</string>\n";
    // The file must hold exactly one reload after the start-up, followed by the closing tags.
    EXPECT_EQ(bytes.mid(head.size()), expectedTail + closing);
}

// The sheet keeps its window between openings; each opening shows the profile the window has
// selected then, as a new sheet would. Two profiles: "Settings" (Outlook 2016 with Google direct,
// so the Mac apps are left out) and "USB phone" (the Mac apps with a phone by USB, which hides the
// device button).
class ReopenedSettingsTest : public MainSettingsTest
{
protected:
    void launchWithTwoProfiles()
    {
        // The second profile is saved before launch, so the application starts with both profiles
        // stored.
        HMProfileManager manager(*m_defaults);
        const std::shared_ptr<HMProfile> phone = manager.newProfile();
        phone->setName(QStringLiteral("USB phone"));
        phone->setContactManagerName(kAppleManager);
        phone->setContactManager(HMContactManager::Apple);
        setDevice(*phone, QStringLiteral("android"), QStringLiteral("adb"));
        ASSERT_TRUE(manager.saveProfile(*phone));
        // launchWithProfile saves "Settings" and launches; the m_profile it picks is replaced
        // below by a lookup by name.
        launchWithProfile(kOutlook15, [](HMProfile &profile) {
            setDevice(profile, QStringLiteral("google_devicetype"), QStringLiteral("direct_sync_method"));
        });
        ASSERT_EQ(m_delegate->profiles().size(), 2);
        // "Settings" is found by name, so the order of profiles() does not matter.
        for (const std::shared_ptr<HMProfile> &profile : m_delegate->profiles()) {
            if (profile->name() == QStringLiteral("Settings"))
                m_profile = profile;
        }
        // The digest of "Settings" as stored at start is the baseline compared after Cancel,
        // Escape and OK.
        m_storedAtStart = storedSettingsProfile();
        ASSERT_FALSE(m_storedAtStart.isEmpty());
    }

    // Every stored field of the "Settings" profile as its file holds it.
    QByteArray storedSettingsProfile() const
    {
        HMProfileManager manager(*m_defaults);
        const auto loaded = manager.loadProfiles();
        // A failed load is searched as an empty list, which answers an empty digest.
        for (const std::shared_ptr<HMProfile> &profile : loaded ? *loaded : QList<std::shared_ptr<HMProfile>>()) {
            if (profile->name() == QStringLiteral("Settings"))
                return profile->storedFieldsDigest();
        }
        return {};
    }

    // Picks the profile in the main window's list, as a user does, and opens its settings.
    HMMainSettingsWindowController *openFor(const QString &name)
    {
        auto *const profiles = mainWindow().window()->findChild<QComboBox *>(QStringLiteral("profilePopup"));
        mainWindow().window()->show();
        // Selects the entry by its text; a name not in the list gives index -1, which clears the
        // selection.
        profiles->setCurrentIndex(profiles->findText(name));
        return openFromMainWindow();
    }

    // What every opening of "Settings" must show: the three-entry manager list, because Google
    // direct drops the Mac apps, the device button visible, and focus on the manager box.
    static void expectSettingsProfile(HMMainSettingsWindowController &sheet)
    {
        EXPECT_EQ(items(*sheet.ui().contactManagerComboBox),
                  (QStringList{"Select your PC database", "Microsoft Outlook 2011", "Microsoft Outlook 2016"}));
        EXPECT_EQ(sheet.ui().contactManagerComboBox->currentText(), QStringLiteral("Microsoft Outlook 2016"));
        EXPECT_EQ(sheet.ui().deviceComboBox->currentText(), QStringLiteral("Google"));
        EXPECT_TRUE(sheet.ui().deviceSettingsButton->isVisible());
        EXPECT_EQ(pictures(sheet), (QStringList{"outlook.png", "method-direct.png", "google.png"}));
        EXPECT_EQ(sheet.window()->focusWidget(), sheet.ui().contactManagerComboBox);
    }

    QByteArray m_storedAtStart;
};

// Picks that Cancel or Escape left do not show at the next opening, and reach neither the profile
// nor its file; OK after a reopening stores nothing changed.
TEST_F(ReopenedSettingsTest, CancelAndEscapeLeaveNoEditForTheNextOpening)
{
    ASSERT_NO_FATAL_FAILURE(launchWithTwoProfiles());
    HMMainSettingsWindowController *const first = openFor(QStringLiteral("Settings"));
    ASSERT_NE(first, nullptr);
    expectSettingsProfile(*first);
    // Edits both choices and then cancels; neither the stored digest nor the live profile may
    // change.
    pickText(*first->ui().deviceComboBox, QStringLiteral("Android via WiFi"));
    pickText(*first->ui().contactManagerComboBox, QStringLiteral("Mac Apps"));
    EXPECT_EQ(pictures(*first), (QStringList{"generic-pc.png", "method-wifi.png", "android.png"}));
    click(first->ui().cancelButton);
    settle();
    EXPECT_EQ(storedSettingsProfile(), m_storedAtStart) << "Cancel wrote the profile";
    EXPECT_EQ(m_profile->deviceTypeName(), QStringLiteral("google_devicetype")) << "Cancel left an edit in the profile";

    // The sheet object is reused, so the second opening must answer the same pointer and show the
    // stored choices again.
    HMMainSettingsWindowController *const again = openFor(QStringLiteral("Settings"));
    ASSERT_EQ(again, first) << "the sheet was built again";
    expectSettingsProfile(*again);
    screenshotOf(*again->window(), QStringLiteral("main_settings_reopened"));
    screenshotOf(*again->window(), QStringLiteral("main_settings_reopened@2x"), 2);
    // A USB pick followed by Escape must end the reopened sheet without keeping the pick.
    pickText(*again->ui().deviceComboBox, QStringLiteral("Android via USB"));
    QTest::keyClick(again->window(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(again->window()->isVisible()) << "Escape did not end the reopened sheet";

    HMMainSettingsWindowController *const last = openFor(QStringLiteral("Settings"));
    ASSERT_EQ(last, first);
    expectSettingsProfile(*last);
    // OK with nothing changed, after two abandoned edits, must leave the stored fields exactly as
    // they were at start.
    click(last->ui().okButton);
    settle();
    EXPECT_FALSE(last->window()->isVisible());
    EXPECT_EQ(storedSettingsProfile(), m_storedAtStart) << "OK after the reopening changed the profile";
}

// Each opening shows the profile selected then: its manager list and choice, its device, its
// pictures, and the device button a USB profile hides, back for the next profile.
TEST_F(ReopenedSettingsTest, EachOpeningShowsTheSelectedProfile)
{
    ASSERT_NO_FATAL_FAILURE(launchWithTwoProfiles());
    HMMainSettingsWindowController *const first = openFor(QStringLiteral("Settings"));
    ASSERT_NE(first, nullptr);
    expectSettingsProfile(*first);
    click(first->ui().cancelButton);
    settle();

    // The same sheet, for the other profile: four managers with "Mac Apps" chosen, USB as the
    // device, and the device button hidden.
    HMMainSettingsWindowController *const phone = openFor(QStringLiteral("USB phone"));
    ASSERT_EQ(phone, first) << "the sheet was built again";
    EXPECT_EQ(items(*phone->ui().contactManagerComboBox).size(), 4) << "the Mac apps stayed out";
    EXPECT_EQ(phone->ui().contactManagerComboBox->currentText(), QStringLiteral("Mac Apps"));
    EXPECT_EQ(phone->ui().deviceComboBox->currentText(), QStringLiteral("Android via USB"));
    EXPECT_FALSE(phone->ui().deviceSettingsButton->isVisible());
    EXPECT_EQ(pictures(*phone), (QStringList{"generic-pc.png", "method-usb.png", "android.png"}));
    click(phone->ui().cancelButton);
    settle();

    // Back on "Settings", the hidden button must be visible again and the three-entry list must
    // return.
    HMMainSettingsWindowController *const last = openFor(QStringLiteral("Settings"));
    ASSERT_EQ(last, first);
    expectSettingsProfile(*last);
    click(last->ui().cancelButton);
}

// Settings, the sheet shown, OK and the window redrawn, against opening and closing the progress sheet
// as often in the same run. The settings sheet is the larger window, and the main window loads again
// after it, which it does not after the progress sheet; an unchanged profile is not written, a reload
// like the one before does not write the trace, and the sheet's window is built once: 1.5 to 1.7
// times the progress sheet (Debug with sanitizers, load 15 to 35 on 8 cores; 2.3 to 2.5 when each
// opening built the window). The bound keeps the trace rewrites (11 to 13 times before) and the
// per-opening picture decoding out, with room for a loaded machine.
TEST_F(MainSettingsTest, OpeningTheSettingsIsTimedAgainstTheProgressSheet)
{
    launchWithProfile(kOutlook15, [](HMProfile &profile) { setDevice(profile, QStringLiteral("android"), QStringLiteral("wifi")); });
    QDialog &window = *mainWindow().window();
    window.show();
    QPushButton *const settings = window.findChild<QPushButton *>(QStringLiteral("settingsButton"));
    // Takes the vector by value so sorting leaves the caller's data untouched; for 50 values it
    // answers the element at index 25, the 26th smallest.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.at(values.size() / 2);
    };
    std::vector<double> settingsTimes;
    std::vector<double> progressTimes;
    // The two kinds of round alternate for fifty rounds, so both are measured under the same
    // machine load.
    for (int round = 0; round < 50; ++round) {
        // A settings round is timed from the click through the sheet shown, OK, settle, no sheet
        // left and a repaint, converted from nanoseconds to milliseconds.
        QElapsedTimer timer;
        timer.start();
        click(settings);
        auto *const sheet = qobject_cast<HMMainSettingsWindowController *>(mainWindow().modalController());
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(sheet->window()->isVisible());
        click(sheet->ui().okButton);
        settle();
        ASSERT_FALSE(mainWindow().hasOpenSheet());
        window.repaint();
        settingsTimes.push_back(double(timer.nsecsElapsed()) / 1e6);

        // The progress round reuses the timer, restarted, and ends with the same settle and
        // repaint, so both timings cover the same steps.
        timer.restart();
        mainWindow().showSyncStatusProgressController();
        const std::shared_ptr<HMSyncProgressController> progress = mainWindow().syncProgressController();
        ASSERT_TRUE(progress && progress->window()->isVisible());
        progress->okButtonSelected();
        settle();
        window.repaint();
        progressTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double settingsMedian = median(settingsTimes);
    const double progressMedian = median(progressTimes);
    std::printf("settings sheet round trip: median %.2f ms; progress sheet: median %.2f ms; ratio %.2f\n", settingsMedian,
                progressMedian, settingsMedian / progressMedian);
    // The bound is five times the progress median, with that median floored at 1.5 ms, so even a
    // very fast progress round still allows 7.5 ms.
    EXPECT_LE(settingsMedian, 5 * std::max(progressMedian, 1.5));
}

} // namespace
