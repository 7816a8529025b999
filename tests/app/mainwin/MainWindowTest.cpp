// The main window of a launched application: the first start, the profile texts, the last-sync label,
// the trace file, the profiles sheet and the checks that refuse a sync before it starts.
#include "MainWindowTestSupport.h"

#include "ManualStepScheduler.h"
#include "foundation/GlobalVariables.h"
#include "foundation/QtPrinters.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Screenshot.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/appkit/ScriptedAlertResponder.h"
#include "sync/HMSyncController.h"
#include "support/TestSupport.h"
#include "sync/HMProfile.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPushButton>

#include <thread>

using namespace std::chrono_literals;

namespace {

// The one instant the test clock returns; the trace's first entry and the last-sync label's "this
// year" test are measured against it.
const QDateTime kNow(QDate(2026, 12, 7), QTime(12, 0), Qt::UTC);

// Gives a profile the Mac-apps store and a phone over Wi-Fi, with a pairing password and address.
// It sets only the device and method names and not their numeric values, unlike applyChoices;
// tests that need both call applyChoices afterwards.
void makeWiFiAppleProfile(HMProfile &profile)
{
    profile.setContactManagerName(QStringLiteral("ContactManagerApple"));
    profile.setContactManager(HMContactManager::Apple);
    profile.setDeviceTypeName(QStringLiteral("android"));
    profile.setSyncMethodName(QStringLiteral("wifi"));
    profile.setHhPassword(QStringLiteral("12345"));
    profile.setHhIpAddress(QStringLiteral("10.0.0.9"));
}

// Sets the store and the names and numbers of the device type and sync method.
void applyChoices(HMProfile &profile, HMContactManager manager, const char *device, const char *method)
{
    profile.setContactManager(manager);
    profile.setDeviceTypeName(QString::fromLatin1(device));
    profile.setSyncMethodName(QString::fromLatin1(method));
    // The numeric values come from the name lookups, so the name and number fields of the profile
    // always describe the same choice.
    profile.setDeviceType(deviceTypeForName(QString::fromLatin1(device)));
    profile.setSyncMethod(syncMethodForName(QString::fromLatin1(method)));
}

// The fixture pins the clock and the locale, so times, month names and "this year" come out the
// same on any machine.
class MainWindow : public MainWindowTest
{
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        // Every clock read during the test returns kNow, whatever real time it is.
        platform::Clock::setSource([] { return kNow; });
        // The en_US locale gives the 12-hour "2:05 PM" times and the short month names that the
        // label rows expect.
        platform::Locale::setCurrent(platform::Locale(QStringLiteral("en_US")));
    }
    void TearDown() override
    {
        // The forced locale is cleared before the base teardown, so later tests do not inherit it.
        platform::Locale::setCurrent(std::nullopt);
        MainWindowTest::TearDown();
    }
};

TEST_F(MainWindow, FirstStartAddsOneDefaultProfileAndOpensTheSettingsAQuarterSecondLater)
{
    // No profile was saved beforehand, so this launch takes the first-start path that creates a
    // default profile.
    launchWindow();
    ASSERT_EQ(window().profiles().size(), 1);
    EXPECT_EQ(window().currentProfile(), window().profiles().front());
    // The delegate holds the same profile list as the window, not a separate one.
    EXPECT_EQ(m_delegate->profiles(), window().profiles());
    EXPECT_EQ(window().outlet<QComboBox>(QStringLiteral("profilePopup"))->currentText(), window().currentProfile()->name());
    EXPECT_EQ(labelText(QStringLiteral("lastSyncDateLabel")), QStringLiteral("Last Sync: Never"));
    EXPECT_EQ(window().currentProfile()->deviceTypeName(), QStringLiteral("android"));
    EXPECT_EQ(window().currentProfile()->syncMethodName(), QStringLiteral("wifi"));

    // The settings open on the window's manual clock and not on real time. 249 ms is one short of
    // the 250 ms delay, so nothing opens yet; the next 1 ms reaches 250 exactly and opens them
    // once.
    m_windowClock->advance(249ms);
    EXPECT_EQ(m_settingsOpenings, 0);
    m_windowClock->advance(1ms);
    EXPECT_EQ(m_settingsOpenings, 1);
    EXPECT_TRUE(window().alreadyVisitedAdvancedSettings());
    // This build's settings open no sheet: nothing would end one to open the listener again.
    EXPECT_TRUE(window().isListening()) << "the listener opens again when no settings sheet came up";
    EXPECT_FALSE(window().didStartSync());

    // The trace of this run: the date under 101, then the steps from 102 on.
    QFile traceFile(m_home->dataFolder() + QStringLiteral("/mainWindowLog.plist"));
    ASSERT_TRUE(traceFile.open(QIODevice::ReadOnly));
    // Reads at most 1 << 20 bytes (1 MiB), which is far more than the trace holds, so the whole
    // file is read.
    const QByteArray traceBytes = traceFile.read(1 << 20);
    const QByteArray expectedHead =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>101</key>\n\t<date>2026-12-07T12:00:00Z</date>\n"
        "\t<key>102</key>\n\t<string>init</string>\n"
        "\t<key>103</key>\n\t<string>super initWithWindow:</string>\n"
        "\t<key>104</key>\n\t<string>windowWillLoad</string>\n"
        "\t<key>105</key>\n\t<string>windowDidLoad</string>\n";
    // Compares raw bytes, so the header, the tab indentation and the order of the first five keys
    // are pinned, not only their values.
    EXPECT_EQ(traceBytes.left(expectedHead.size()), expectedHead);
    EXPECT_TRUE(traceBytes.endsWith("</dict>\n</plist>\n")) << traceBytes.right(40).toStdString();
    // The same file is then parsed as a property list, so values are checked apart from how they
    // are laid out.
    const platform::Result<QVariantMap> trace =
        platform::readPropertyListDictionary(m_home->dataFolder() + QStringLiteral("/mainWindowLog.plist"));
    ASSERT_TRUE(trace) << trace.error().message().toStdString();
    // Entry 101 must read back as a date equal to the fixed clock, not as text.
    EXPECT_EQ(trace->value(QStringLiteral("101")).toDateTime(), kNow);
    EXPECT_EQ(trace->value(QStringLiteral("102")).toString(), QStringLiteral("init"));
    EXPECT_EQ(trace->value(QStringLiteral("103")).toString(), QStringLiteral("super initWithWindow:"));
    EXPECT_EQ(trace->value(QStringLiteral("104")).toString(), QStringLiteral("windowWillLoad"));
    // Every value is gathered as text. The later steps are only checked for presence, because
    // their keys and order are not pinned here.
    const QStringList steps = [&] {
        QStringList texts;
        for (const QVariant &value : *trace)
            texts.append(value.toString());
        return texts;
    }();
    for (const char *step : {"adding default profile", "done adding default profile", "setupUDPSocket", "end windowDidLoad:"})
        EXPECT_TRUE(steps.contains(QLatin1String(step))) << step;
}

TEST_F(MainWindow, ProfileTextsFollowTheStoreTheSyncMethodAndTheDevice)
{
    // A saved profile makes the launch load it, so the default-profile path is skipped.
    saveWindowProfile(QStringLiteral("Texts"), makeWiFiAppleProfile);
    launchWindow();
    struct Row { const char *name; HMContactManager manager; const char *device; const char *method;
                 const char *managerText; const char *methodText; const char *destination; const char *summary; };
    // All rows run in order on the same profile. Each row therefore also checks that nothing from
    // the row before it survives; for example, the iPhone row after the cloud row must show no
    // destination.
    const Row rows[] = {
        {"Mac apps over Wi-Fi", HMContactManager::Apple, "android", "wifi", "Mac Apps", "WiFi", "Android", "Mac Apps with Android"},
        {"Outlook 2011 over USB", HMContactManager::Outlook14, "android", "adb", "Outlook 2011", "USB", "Android", "Outloook 2011 with Android"},
        {"Outlook 2016 with Google", HMContactManager::Outlook15, "google_devicetype", "direct_sync_method",
         "Outlook 2016", "Direct", "Google", "Outloook 2016 with Google"},
        {"the cloud through the cloud", HMContactManager::Apple, "quillnest_devicetype", "quill_nest_sync_method",
         "Mac Apps", "Quillnest", "", "Mac Apps with Quillnest"},
        // The device before named a destination: none of it stays.
        {"an iPhone over Wi-Fi after the cloud", HMContactManager::Apple, "ios", "wifi", "Mac Apps", "WiFi", "", "Mac Apps"},
        {"Google after an iPhone", HMContactManager::Apple, "google_devicetype", "direct_sync_method", "Mac Apps",
         "Direct", "Google", "Mac Apps with Google"},
    };
    // A reference to the window's own profile, so the edits below are what writeProfileText reads.
    HMProfile &profile = *window().currentProfile();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        applyChoices(profile, row.manager, row.device, row.method);
        // The labels change only on this call; setting choices alone does not refresh them.
        window().writeProfileText();
        EXPECT_EQ(labelText(QStringLiteral("contactManagerLabel")), QString::fromLatin1(row.managerText));
        EXPECT_EQ(labelText(QStringLiteral("syncMethodLabel")), QString::fromLatin1(row.methodText));
        EXPECT_EQ(labelText(QStringLiteral("syncDestinationLabel")), QString::fromLatin1(row.destination));
        EXPECT_EQ(labelText(QStringLiteral("profileTextField")), QString::fromLatin1(row.summary));
    }
    // Without a store every text empties: the summary of the choices before is no longer true.
    profile.setContactManager(HMContactManager::None);
    window().writeProfileText();
    EXPECT_EQ(labelText(QStringLiteral("contactManagerLabel")), QString());
    EXPECT_EQ(labelText(QStringLiteral("syncMethodLabel")), QString());
    EXPECT_EQ(labelText(QStringLiteral("syncDestinationLabel")), QString());
    EXPECT_EQ(labelText(QStringLiteral("profileTextField")), QString());
    // Outlook notes show for Outlook profiles that do not sync with Google.
    profile.setContactManager(HMContactManager::Outlook15);
    profile.setDeviceTypeName(QStringLiteral("android"));
    window().showHideNotes();
    // isVisibleTo the top-level window checks the view's own visibility within the window, whether
    // or not the window itself is on screen.
    EXPECT_TRUE(window().viewWithTag(1014)->isVisibleTo(window().window()));
    profile.setDeviceTypeName(QStringLiteral("google_devicetype"));
    window().showHideNotes();
    EXPECT_FALSE(window().viewWithTag(1015)->isVisibleTo(window().window()));
    // A profile of the desktop's own apps shown after an Outlook one shows no Outlook notes.
    profile.setDeviceTypeName(QStringLiteral("android"));
    window().showHideNotes();
    // Asserted so that the next check starts from the notes being shown, and really tests hiding
    // them.
    ASSERT_TRUE(window().viewWithTag(1014)->isVisibleTo(window().window()));
    profile.setContactManager(HMContactManager::Apple);
    // Only the store changes here; the device stays Android, so the store alone decides whether
    // the notes are hidden.
    window().showHideNotes();
    EXPECT_FALSE(window().viewWithTag(1014)->isVisibleTo(window().window()));
    EXPECT_FALSE(window().viewWithTag(1015)->isVisibleTo(window().window()));
}

TEST_F(MainWindow, LastSyncLabelShowsTheLatestConduitDate)
{
    saveWindowProfile(QStringLiteral("Dates"), makeWiFiAppleProfile);
    launchWindow();
    // Each row sets both conduit dates. The label shows the later one and omits the year when it
    // matches the clock's year.
    struct Row { const char *name; QDateTime contacts; QDateTime tasks; const char *label; };
    const Row rows[] = {
        {"never synced", {}, {}, "Last Sync: Never"},
        {"this year drops the year", QDateTime(QDate(2026, 12, 6), QTime(14, 5), Qt::UTC), {},
         "Last Sync: 2:05 PM   (Dec 6)"},
        {"the latest conduit counts", QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC),
         QDateTime(QDate(2026, 11, 30), QTime(8, 30), Qt::UTC), "Last Sync: 8:30 AM   (Nov 30)"},
        {"another year keeps it", QDateTime(QDate(2025, 12, 6), QTime(14, 5), Qt::UTC), {},
         "Last Sync: 2:05 PM   (Dec 6, 2025)"},
    };
    HMProfile &profile = *window().currentProfile();
    // In the third row, the task date is later than the contact date and wins, so the label is
    // taken from the task conduit.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        profile.setContactLastSyncDate(row.contacts);
        profile.setTaskLastSyncDate(row.tasks);
        window().updateLastSyncDateLabel();
        EXPECT_EQ(labelText(QStringLiteral("lastSyncDateLabel")), QString::fromLatin1(row.label));
    }
    // With no conduit date, the end of this process's last sync stands in and is kept in the profile.
    profile.setContactLastSyncDate({});
    profile.setTaskLastSyncDate({});
    // This global date is used only when both conduit dates are empty, as they are just above.
    GlobalVariables::setLastSyncEndDate(QDateTime(QDate(2026, 12, 7), QTime(11, 15), Qt::UTC));
    window().updateLastSyncDateLabel();
    EXPECT_EQ(labelText(QStringLiteral("lastSyncDateLabel")), QStringLiteral("Last Sync: 11:15 AM   (Dec 7)"));
    EXPECT_EQ(profile.lastSyncDateWorkaround(), QDateTime(QDate(2026, 12, 7), QTime(11, 15), Qt::UTC));
    // Cleared so the global date does not carry into later tests in the same process.
    GlobalVariables::setLastSyncEndDate({});

    // Saves a picture of the window as the rows left it, under the build directory.
    const platform::Result<QString> saved = platform::saveScreenshot(
        *window().window(), testsupport::binaryDir() + QStringLiteral("/screenshots/app"), QStringLiteral("main-window-profile"));
    EXPECT_TRUE(saved) << saved.error().message().toStdString();
}

TEST_F(MainWindow, ProfilesSheetAddsAndDeletesAndNeverLeavesTheListEmpty)
{
    saveWindowProfile(QStringLiteral("Only"), makeWiFiAppleProfile);
    launchWindow();
    // Opens the profiles sheet whose table the steps below act on.
    window().manageProfilesSelected();
    ASSERT_NE(window().profileManagerPanel(), nullptr);
    EXPECT_TRUE(window().profileManagerPanel()->isVisible());
    const auto table = window().profileManagerPanel()->findChild<QWidget *>(QStringLiteral("profileTable"));
    ASSERT_NE(table, nullptr);

    // Adding a profile makes it the current one and appends it to the end of the list.
    window().newProfile();
    ASSERT_EQ(window().profiles().size(), 2);
    EXPECT_EQ(window().currentProfile(), window().profiles().back()) << "Add selects the new profile";
    const std::shared_ptr<HMProfile> added = window().currentProfile();
    // Delete asks first; Cancel keeps the profile.
    m_alerts->appendReturnCode(platform::NSAlertSecondButtonReturn);
    window().deleteProfile();
    EXPECT_EQ(window().profiles().size(), 2);
    ASSERT_FALSE(m_alerts->recordedAlerts().isEmpty());
    // The question names the profile that is current when Delete is pressed.
    EXPECT_EQ(m_alerts->recordedAlerts().back().messageText, QStringLiteral("Delete the profile \"%1\"?").arg(added->name()));
    EXPECT_EQ(m_alerts->recordedAlerts().back().buttonTitles, (QStringList{"Delete", "Cancel"}));
    // Selecting the first profile makes it the target of the next delete, so the added one is
    // kept.
    window().selectProfileAtIndex(0);
    m_alerts->appendReturnCode(platform::NSAlertFirstButtonReturn);
    window().deleteProfile();
    ASSERT_EQ(window().profiles().size(), 1);
    EXPECT_EQ(window().profiles().front(), added);
    // Only the added profile's .settings file remains in the data folder.
    EXPECT_EQ(QDir(m_home->dataFolder()).entryList({QStringLiteral("*.settings")}, QDir::Files),
              QStringList{added->filename() + QStringLiteral(".settings")})
        << "the deleted profile's file is gone; the added one was saved as the selection left it";
    // Deleting the only profile left: it goes, and a default profile takes its place, so the count
    // stays 1.
    m_alerts->appendReturnCode(platform::NSAlertFirstButtonReturn);
    window().deleteProfile();
    EXPECT_EQ(window().profiles().size(), 1) << "deleting the last profile adds a new default one";
    window().closeManageProfilesSheet();
    EXPECT_FALSE(window().profileManagerPanel()->isVisible());
    // The sheet's end reopens the network listener that was closed while the sheet was up.
    EXPECT_TRUE(window().isListening()) << "the end of a sheet reopens the listener";
}

// The end of any sheet reloads the window: it stays on the profile the user works with, and a
// later start opens on the profile selected last.
TEST_F(MainWindow, TheSelectedProfileStaysAfterASheetAndAcrossARestart)
{
    saveWindowProfile(QStringLiteral("First"), makeWiFiAppleProfile);
    saveWindowProfile(QStringLiteral("Second"), makeWiFiAppleProfile);
    launchWindow();
    ASSERT_EQ(window().profiles().size(), 2);
    // The one listed second, whatever order the files load in.
    const QString second = window().profiles().at(1)->name();
    // pickText selects by the shown text, going through the combo box as a user would.
    pickText(*window().outlet<QComboBox>(QStringLiteral("profilePopup")), second);
    ASSERT_EQ(window().currentProfile(), window().profiles().at(1));
    window().manageProfilesSelected();
    window().closeManageProfilesSheet();
    EXPECT_EQ(window().currentProfile()->name(), second) << "the sheet's end went back to another";
    EXPECT_EQ(window().outlet<QComboBox>(QStringLiteral("profilePopup"))->currentText(), second);

    // Releasing the delegate and the application, then draining the main queue, ends the first
    // run. The next launch can only know the selection from what was stored.
    m_delegate.reset();
    m_application.reset();
    platform::DispatchQueue::runMainQueueUntilEmpty();
    launchWindow();
    EXPECT_EQ(window().currentProfile()->name(), second) << "the restart opened on another profile";
}

TEST_F(MainWindow, CorrectedStringResolvesTheEscapesOfConnectorTexts)
{
    struct Row { const char *name; QVariant input; const char *output; };
    const Row rows[] = {
        {"not a text", QVariant(qint64(5)), ""},
        {"trailing line break dropped", QVariant(QStringLiteral("done\\n")), "done"},
        {"escapes resolved", QVariant(QStringLiteral("a\\;b\\,c\\\\d\\ne")), "a;b,c\\d\r\ne"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HMMainWindowController::correctedString(row.input), QString::fromLatin1(row.output));
    }
}

// Every refusal before a sync starts shows its alert, which says what to do, and ends the progress
// sheet the start put up with the reason; no sync runs, and the next start goes through.
TEST_F(MainWindow, ConfigurationChecksRefuseWithTheirAlerts)
{
    saveWindowProfile(QStringLiteral("Checked"), makeWiFiAppleProfile);
    launchWindow();
    struct Row { const char *name; HMContactManager manager; const char *outlookVersion; const char *device;
                 const char *method; const char *alert; };
    // A null Outlook version stands for no Outlook being found. The 15.16 row shows that version
    // text being reported against a 2011 profile.
    const Row rows[] = {
        {"no contact manager", HMContactManager::None, "", "android", "wifi", "No contact manager selected."},
        {"no Outlook installed", HMContactManager::Outlook15, nullptr, "android", "wifi",
         "Unable to find an Outlook installation. Please reinstall the application on this workstation."},
        {"a cloud profile with no Outlook running", HMContactManager::Outlook15, nullptr, "google_devicetype",
         "quillnest", "Unable to find an Outlook installation. Please reinstall the application on this workstation."},
        {"a 15.16 text counts as 2016", HMContactManager::Outlook14, "Version 15.16.1 (build 7)", "android", "wifi",
         "Incorrect Outlook version. Your Mac appears to be running Outlook 15.16, but Harrowmere is configured for "
         "Outlook 2011"},
        {"2011 running for a 2016 profile", HMContactManager::Outlook15, "14.7.7", "android", "wifi",
         "Incorrect Outlook version. Your Mac appears to be running Outlook 14.7.7, but Harrowmere is configured for "
         "Outlook 15"},
        {"an unknown Outlook", HMContactManager::Outlook15, "12.3", "android", "wifi",
         "Unable to find an Outlook installation. Please reinstall the application on this workstation."},
        {"no device type", HMContactManager::Apple, "", "none", "wifi", "No Device Type Selected."},
        {"no sync method", HMContactManager::Apple, "", "android", "none", "No Sync Method Selected."},
    };
    HMProfile &profile = *window().currentProfile();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        applyChoices(profile, row.manager, row.device, row.method);
        m_outlook->version = row.outlookVersion ? QString::fromLatin1(row.outlookVersion) : QString();
        // Alerts are counted first, so only this click's alerts are compared.
        const qsizetype alertsBefore = alertTexts().size();
        // The click goes through the button's own connection, the same path a user takes.
        window().outlet<QPushButton>(QStringLiteral("synchronizeButton"))->click();
        // Exactly one new alert, carrying that row's text.
        EXPECT_EQ(alertTexts().mid(alertsBefore), QStringList{QString::fromLatin1(row.alert)});
        ASSERT_FALSE(m_alerts->recordedAlerts().isEmpty());
        const QString advice = m_alerts->recordedAlerts().back().informativeText;
        EXPECT_TRUE(advice.endsWith(QLatin1String("then press Synchronize again."))) << advice.toStdString();
        EXPECT_FALSE(window().didStartSync());
        const std::shared_ptr<HMSyncProgressController> sheet = window().syncProgressController();
        ASSERT_NE(sheet, nullptr) << "Synchronize put up no sheet";
        // The refusal reaches the sheet asynchronously, so the test waits for it instead of
        // reading it at once.
        ASSERT_TRUE(testsupport::waitUntil([&] { return sheet->overallText() == QLatin1String("Sync did not finish"); }))
            << "awaited the refusal on the sheet; it shows " << sheet->overallText().toStdString();
        // The sheet's step text is the alert text and its advice, joined by a line break.
        EXPECT_EQ(sheet->stepText(), QString::fromLatin1(row.alert) + u'\n' + advice);
        // No sync controller was registered for this process, so no run began.
        EXPECT_EQ(m_delegate->backgroundSyncManager()->syncControllerForCurrentProcess(), nullptr);
        // The listener is open again, which the next row's click relies on.
        EXPECT_TRUE(window().isListening());
    }
}

TEST_F(MainWindow, OutlookFolderAlertStopsOnOkAndGoesOnWhenTheUserInsists)
{
    saveWindowProfile(QStringLiteral("Folders"), makeWiFiAppleProfile);
    launchWindow();
    HMProfile &profile = *window().currentProfile();
    profile.setContactManager(HMContactManager::Outlook15);
    profile.setOutlookContactFolderSelection(QStringLiteral("allFolders"));
    profile.setOutlookCalendarFolderSelection(QStringLiteral("cal-7"));
    // A 16.x version counts as an installed 2016-family Outlook, so the version check passes and
    // the folder check is reached.
    m_outlook->version = QStringLiteral("16.43");
    m_outlook->folders.insert(QStringLiteral("calendar"), {QStringLiteral("cal-1"), QStringLiteral("cal-2")});

    // OK is the first button; answering with it stops the sync at the folder alert.
    m_alerts->appendReturnCode(platform::NSAlertFirstButtonReturn);
    // The test object is passed as the sender of the action.
    window().synchronizeProfile(this);
    ASSERT_EQ(m_alerts->recordedAlerts().size(), 1);
    const auto alert = m_alerts->recordedAlerts().back();
    EXPECT_EQ(alert.messageText, QStringLiteral("Invalid calendar folder selected. Please go to Harrowmere Advanced "
                                                "Settngs -> Outlook Folders tab, then select a valid calendar folder."));
    EXPECT_EQ(alert.buttonTitles, (QStringList{"OK", "Continue the sync anyway"}));
    EXPECT_FALSE(window().didStartSync());
    // Only the calendar choice was checked: "allFolders" and unset choices run no script.
    ASSERT_EQ(m_outlook->scripts.filter(QStringLiteral("set theFolders")).size(), 1);
    EXPECT_EQ(m_outlook->scripts.filter(QStringLiteral("set theFolders")).front(),
              QStringLiteral("tell application \"Microsoft Outlook\"\nset theFolders to the id of every calendar\n"
                             "return theFolders\nend tell"));

    // A matching folder passes the check; the Outlook account scan then runs before the start.
    m_outlook->folders.insert(QStringLiteral("calendar"), {QStringLiteral("cal-7")});
    // The empty account id is left out of the collected list; only the two addresses come back.
    m_outlook->folders.insert(QStringLiteral("exchange account"), {QStringLiteral("a@work.example"), QString()});
    m_outlook->folders.insert(QStringLiteral("imap account"), {QStringLiteral("b@home.example")});
    window().synchronizeProfile(this);
    EXPECT_EQ(GlobalVariables::getAllOutlookEmailAccounts(),
              (QStringList{"a@work.example", "b@home.example"}));
    EXPECT_TRUE(window().didStartSync());
    // A started sync stores the method word from the profile's "wifi" choice.
    EXPECT_EQ(m_defaults->stringForKey(QStringLiteral("SyncMethodSetting")), QStringLiteral("wifi"));
    // An Outlook15 profile records "15" as the configured Outlook version.
    EXPECT_EQ(GlobalVariables::getOutlookVersionNumberInConfiguration(), QStringLiteral("15"));
}

// The program registers no phone transport yet: the run ends at once, the sheet says so and the window
// is ready for the next start.
TEST_F(MainWindow, SynchronizeShowsTheSheetUntilTheRunEnds)
{
    saveWindowProfile(QStringLiteral("Button"), makeWiFiAppleProfile);
    launchWindow();
    // Synchronize puts the progress sheet up at once, before the run ends.
    window().outlet<QPushButton>(QStringLiteral("synchronizeButton"))->click();
    ASSERT_NE(window().syncProgressController(), nullptr);
    const std::shared_ptr<HMSyncProgressController> sheet = window().syncProgressController();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(window().syncStatusControllerIsShowing());
    EXPECT_EQ(m_defaults->stringForKey(QStringLiteral("SyncMethodSetting")), QStringLiteral("wifi"));
    // Allows up to 20 s for the run to end with its failure text on the sheet.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet->overallText() == QLatin1String("Sync did not finish"); }, 20s))
        << "the sheet reads " << sheet->overallText().toStdString();
    EXPECT_FALSE(sheet->stepText().isEmpty());
    saveWindowWithSheet(QStringLiteral("main-window-sheet-failed"));
    EXPECT_FALSE(window().didStartSync());
    EXPECT_TRUE(window().isListening());
    // The failed run reports only on the sheet; no alert is shown.
    EXPECT_TRUE(alertTexts().isEmpty());
}

// Reports posted from workers reach the screen by way of a concurrent queue; a step message posted
// before the end, even from another thread, must never cover the end's texts, however the queue orders
// them.
TEST_F(MainWindow, AReportPostedBeforeTheEndNeverCoversIt)
{
    saveWindowProfile(QStringLiteral("Order"), makeWiFiAppleProfile);
    launchWindow();
    window().outlet<QPushButton>(QStringLiteral("synchronizeButton"))->click();
    const std::shared_ptr<HMSyncProgressController> sheet = window().syncProgressController();
    ASSERT_NE(sheet, nullptr);
    // Waits for the first run to end, so its own end message cannot land in the middle of the
    // rounds below.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window().didStartSync(); }, 20s));
    // Forty rounds, each posting twenty pairs of step messages from a worker thread.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Joined before the end is posted, so every step message is posted strictly before
        // syncCompleted.
        std::thread([&sheet] {
            for (int i = 0; i < 20; ++i) {
                sheet->setOverallMessageDirectly(QStringLiteral("Updating records in Quillpad..."), 0.5);
                sheet->setUserMessageDirectly(QStringLiteral("Step %1").arg(i), 0.5);
            }
        }).join();
        const QString end = QStringLiteral("The end %1").arg(round);
        // The end is posted from a separate thread too, so it reaches the queue like any worker
        // report.
        std::thread([&sheet, &end] { sheet->syncCompleted(end); }).join();
        ASSERT_TRUE(testsupport::waitUntil([&] { return sheet->stepText() == end; }, 20s))
            << "the sheet reads " << sheet->overallText().toStdString() << " | " << sheet->stepText().toStdString();
        // Whatever is still on its way is older than the end and changes nothing.
        testsupport::waitUntil([] { return false; }, 50ms);
        // Both texts are checked in one comparison, so a stray overall or step message fails the
        // round.
        ASSERT_EQ(sheet->overallText() + u'|' + sheet->stepText(), QStringLiteral("Sync did not finish|") + end);
    }
}

TEST_F(MainWindow, SyncMethodWordsAreStoredForTheSelectedProfile)
{
    saveWindowProfile(QStringLiteral("Words"), makeWiFiAppleProfile);
    launchWindow();
    struct Row { const char *method; const char *stored; };
    // The three cloud-style method names all store the same word, "quillnest".
    const Row rows[] = {{"wifi", "wifi"}, {"adb", "adb"}, {"hmsh_sync_method", "hmsh"},
                        {"quill_nest_sync_method", "quillnest"}, {"parcelvane_sync_method", "quillnest"},
                        {"direct_sync_method", "quillnest"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.method);
        window().currentProfile()->setSyncMethodName(QString::fromLatin1(row.method));
        // setCurrentSyncMethod reads the method name from the current profile and stores its word
        // in the defaults.
        window().setCurrentSyncMethod();
        EXPECT_EQ(m_defaults->stringForKey(QStringLiteral("SyncMethodSetting")), QString::fromLatin1(row.stored));
    }
    // The static mapping gives "direct" for method value 6.
    EXPECT_EQ(HMMainWindowController::syncMethodWord(6), QStringLiteral("direct"));
    EXPECT_TRUE(alertTexts().isEmpty());
}

} // namespace

namespace {

// Records each answer in order, so a test can see what the warning reported.
class AnsweringDelegate final : public HMDeletionsWarningDelegate
{
public:
    // Every response is appended; repeated answers give repeated entries.
    void deletionsWarningReceivedResponse(bool shouldDelete) override { answers.append(shouldDelete); }
    QList<bool> answers;
};

} // namespace

// A sheet prepared for a deletion warning is registered for the sync code at once but shown only
// when the progress sheet is put up, and then it is that sheet, with the warning's delegate.
TEST_F(MainWindow, APreparedDeletionWarningSheetIsTheOneShownNext)
{
    launchWindow();
    AnsweringDelegate answers;
    // Prepares the warning sheet without showing it.
    window().createSyncStatusControllerWithDeletionsWarningDelegate(&answers);
    const std::shared_ptr<HMSyncProgressController> prepared = window().syncProgressController();
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->deletionsWarningDelegate(), &answers);
    EXPECT_FALSE(prepared->isVisible());
    // The sheet is registered globally as soon as it is prepared, before it is shown.
    EXPECT_EQ(GlobalVariables::getCurrentSyncProgressController(), prepared);
    // Showing the progress sheet reuses the prepared one instead of making another.
    window().showSyncStatusProgressController();
    EXPECT_EQ(window().syncProgressController(), prepared);
    EXPECT_TRUE(prepared->isVisible());
    // Presses the sheet's OK action before the test ends.
    prepared->okButtonSelected();
}
