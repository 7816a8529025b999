// The Outlook folders tab against the simulated Outlook: the version check and the application
// reference it records, the account names, the four lists with their labels and counts, the saved
// pick, the -2753 alert, a stalled Outlook, and the automation script's installation.

#include "AdvancedSettingsTestSupport.h"

#include "OutlookPeerProcess.h"
#include "support/TestSupport.h"

#include "foundation/GlobalVariables.h"
#include "platform/appkit/ComboBoxDataSource.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "sync/HMProfile.h"
#include "ui/settings/HMDeveloperPrefsWindowController.h"
#include "ui_HMAdvancedSettingsWindowController.h"
#include "ui_HMDeveloperPrefsWindowController.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QTimer>

namespace {

// Tests of the advanced settings sheet's Outlook folders tab, each driving a simulated Outlook
// peer process. The anonymous helpers build the JSON state the peer serves: folders, records that
// point at them by folder id, and optional Exchange accounts that claim folders. Each test follows
// a fixed order: start the peer, send switches through its control channel, launch with a profile
// seeded by setAllSelections, open the sheet and click the tab. It then waits for the folder query
// and inspects the combo boxes, recorded alerts or the sheet's version fields. Choices are read
// back with savedProfile only after clickClose.
const QString kOutlook15 = QStringLiteral("ContactManagerOutlook15");
const QString kOutlook14 = QStringLiteral("ContactManagerOutlook14");

// Builds one folder entry for the peer; the kind string decides which of the four pickers lists
// it.
QJsonObject folder(qint64 id, const char *kind, const char *name)
{
    return {{"id", id}, {"kind", kind}, {"name", name}};
}

// Builds one item that belongs to folderId; the pickers' record counts are the number of these per
// folder id.
QJsonObject record(qint64 id, qint64 folderId)
{
    return {{"id", id}, {"folder", folderId}, {"created", "2026-01-01T10:00:00Z"}, {"modified", "2026-01-02T10:00:00Z"},
            {"subject", QStringLiteral("Item %1").arg(id)}, {"firstName", QStringLiteral("Name %1").arg(id)}};
}

// Two Exchange accounts (7 "Contoso", 8 "Fabrikam") and folders on this computer.
QJsonObject outlookState()
{
    // Records 101 and 102 sit in folder 11 and 103 in folder 12, which gives "Contacts - 2
    // records", "Clients - 1 records" and 0 for Address Book (13). Event 201 alone in folder 21
    // exercises the singular "1 record".
    QJsonArray contacts = {record(101, 11), record(102, 11), record(103, 12)};
    QJsonArray events = {record(201, 21)};
    QJsonArray tasks = {record(301, 31), record(302, 31)};
    // Notes has no records array, so the note folder always counts 0.
    return {{"folders", QJsonArray{folder(11, "address book", "Contacts"), folder(12, "address book", "Clients"),
                                   folder(13, "address book", "Address Book"), folder(21, "calendar", "Calendar"),
                                   folder(22, "calendar", "Team"), folder(31, "task folder", "Tasks"),
                                   folder(41, "note folder", "Notes")}},
            {"contacts", contacts}, {"events", events}, {"tasks", tasks}};
}

QJsonArray exchangeAccounts()
{
    // Account 7 claims folders 11 and 21, and account 8 claims 12; every unclaimed folder is
    // labelled "On My Computer" when these accounts are switched on.
    return {QJsonObject{{"id", 7}, {"name", "Contoso"}, {"folders", QJsonArray{11, 21}}},
            QJsonObject{{"id", 8}, {"name", "Fabrikam"}, {"folders", QJsonArray{12}}}};
}

// Collects the display text of every entry, in order, so a whole picker can be compared in one
// assertion.
QStringList itemTexts(const QComboBox &comboBox)
{
    QStringList texts;
    for (int i = 0; i < comboBox.count(); ++i)
        texts.append(comboBox.itemText(i));
    return texts;
}

// Seeds each picker with a different saved-selection case. Contacts gets the caller's value,
// calendar gets id 22 (Team), tasks gets the "allFolders" token, and memos gets id 999, which no
// folder has.
void setAllSelections(HMProfile &profile, const QString &contacts)
{
    profile.setOutlookContactFolderSelection(contacts);
    profile.setOutlookCalendarFolderSelection(QStringLiteral("22"));
    profile.setOutlookTaskFolderSelection(QStringLiteral("allFolders"));
    profile.setOutlookMemoFolderSelection(QStringLiteral("999"));
}

} // namespace

TEST_F(AdvancedSettingsTest, FolderListsAgainstOutlookAndASavedPick)
{
    // The peer must run before launchWithProfile so the sheet's query finds it; the switches take
    // the accounts as a separate control message.
    startOutlook(QStringLiteral("16.78"), outlookState());
    m_outlookPeer->control({{"op", "switches"}, {"exchangeAccounts", exchangeAccounts()}});
    // A null contacts selection is the "nothing saved" case and should land on index 0.
    launchWithProfile(kOutlook15, [](HMProfile &profile) { setAllSelections(profile, QString()); });
    openSheet();
    clickTab(QStringLiteral("OutlookFoldersTabView"));
    ASSERT_NE(m_sheet->loadingFoldersView(), nullptr) << "the overlay shows while Outlook is asked";
    // Leaving the tab before the answer arrives checks that filling does not depend on the tab
    // staying visible.
    clickTab(QStringLiteral("GeneralTabView")); // the user looks elsewhere meanwhile
    ASSERT_TRUE(waitForFolders());
    EXPECT_EQ(m_sheet->ui().contactsFolderComboBox->count(), 4) << "filled while another tab was shown";
    clickTab(QStringLiteral("OutlookFoldersTabView"));
    ASSERT_TRUE(waitForFolders());
    EXPECT_EQ(m_sheet->installedOutlookVersion, QStringLiteral("16.78"));
    // Only one Outlook reference exists here, so the recorded reference is the application name
    // rather than a path.
    EXPECT_EQ(GlobalVariables::getOutlookApplicationReference(), QStringLiteral("Microsoft Outlook"));

    Ui::HMAdvancedSettingsWindowController &ui = m_sheet->ui();
    // Index 0 is the "All ..." entry in every picker; folder entries follow in the peer's folder
    // order, as "account : folder - count".
    EXPECT_EQ(itemTexts(*ui.contactsFolderComboBox),
              (QStringList{"All Contact Folders", "Contoso : Contacts - 2 records", "Fabrikam : Clients - 1 records",
                           "On My Computer : Address Book - 0 records"}));
    EXPECT_EQ(itemTexts(*ui.calendarFolderComboBox),
              (QStringList{"All Calendar Folders", "Contoso : Calendar - 1 record", "On My Computer : Team - 0 records"}));
    EXPECT_EQ(itemTexts(*ui.tasksFolderComboBox), (QStringList{"All Task Folders", "On My Computer : Tasks - 2 records"}));
    EXPECT_EQ(itemTexts(*ui.memosFolderComboBox), (QStringList{"All Note Folders", "On My Computer : Notes - 0 records"}));
    // The count is a run of its own, in Verdana italic, dark grey.
    const QVariant item = platform::itemObjectValue(*ui.contactsFolderComboBox, 1);
    ASSERT_EQ(item.metaType(), QMetaType::fromType<platform::StyledText>());
    const platform::StyledText styled = item.value<platform::StyledText>();
    ASSERT_EQ(styled.runs.size(), 2);
    EXPECT_EQ(styled.runs[0].text, QStringLiteral("Contoso : Contacts"));
    EXPECT_EQ(styled.runs[1].text, QStringLiteral(" - 2 records"));
    EXPECT_EQ(styled.runs[1].font.family(), QStringLiteral("Verdana"));
    EXPECT_TRUE(styled.runs[1].font.italic());
    EXPECT_EQ(styled.runs[1].font.pointSize(), 13);
    EXPECT_EQ(styled.runs[1].color, QColor(Qt::darkGray));
    // The "All ..." entry stays a plain string with no styled runs.
    EXPECT_EQ(platform::itemObjectValue(*ui.contactsFolderComboBox, 0).toString(), QStringLiteral("All Contact Folders"));
    // Default selections: nil is "allFolders"; a saved id at its place; an unknown one at index 0.
    EXPECT_EQ(ui.contactsFolderComboBox->currentIndex(), 0);
    // Saved calendar id 22 is Team, found at index 2 after "All Calendar Folders" and Calendar.
    EXPECT_EQ(ui.calendarFolderComboBox->currentIndex(), 2);
    // Memo id 999 matches no folder and falls back to index 0.
    EXPECT_EQ(ui.memosFolderComboBox->currentIndex(), 0);
    QElapsedTimer fading; // the overlay fades out over half a second
    fading.start();
    // Waiting 650 ms leaves a margin past the half-second fade so the screenshots show no trace of
    // the overlay.
    waitUntil([&] { return fading.elapsed() > 650; });
    screenshot(QStringLiteral("outlook-folders"));
    // The second argument asks for a capture at scale 2.
    screenshot(QStringLiteral("outlook-folders@2x"), 2);
    ui.contactsFolderComboBox->showPopup();
    // The open list lives in its own popup window, so that window is grabbed instead of the sheet.
    QWidget &popup = *ui.contactsFolderComboBox->view()->window();
    EXPECT_TRUE(popup.grab().save(binaryDir() + QStringLiteral("/screenshots/ui_settings/outlook-contact-folders-list.png")));
    ui.contactsFolderComboBox->hidePopup();

    // Index 2 is "Fabrikam : Clients" (id 12) and tasks index 1 is Tasks (id 31). Calendar is
    // untouched, and memo stays on the fallback index 0.
    pick(*ui.contactsFolderComboBox, 2);
    pick(*ui.tasksFolderComboBox, 1);
    clickClose();
    const std::shared_ptr<HMProfile> saved = savedProfile();
    EXPECT_EQ(saved->outlookContactFolderSelection(), QStringLiteral("12"));
    EXPECT_EQ(saved->outlookCalendarFolderSelection(), QStringLiteral("22"));
    EXPECT_EQ(saved->outlookTaskFolderSelection(), QStringLiteral("31"));
    // The unknown memo id 999 is saved as "allFolders" because the picker had settled on index 0.
    EXPECT_EQ(saved->outlookMemoFolderSelection(), QStringLiteral("allFolders"));
}

TEST_F(AdvancedSettingsTest, WithoutExchangeAccountsLabelsAreBareNamesAndUnreadableContactsAlert)
{
    startOutlook(QStringLiteral("15.3"), outlookState());
    // No exchangeAccounts switch is sent, so labels drop the account prefix; the unreadable switch
    // empties only the contacts list.
    m_outlookPeer->control({{"op", "switches"}, {"unreadableAddressBooks", true}});
    launchWithProfile(kOutlook15, [](HMProfile &profile) { setAllSelections(profile, QStringLiteral("12")); });
    openSheet();
    clickTab(QStringLiteral("OutlookFoldersTabView"));
    ASSERT_TRUE(waitForFolders());
    Ui::HMAdvancedSettingsWindowController &ui = m_sheet->ui();
    // Only the "All" entry remains, so the saved id 12 has no match.
    EXPECT_EQ(itemTexts(*ui.contactsFolderComboBox), QStringList{"All Contact Folders"});
    EXPECT_EQ(itemTexts(*ui.calendarFolderComboBox),
              (QStringList{"All Calendar Folders", "Calendar - 1 record", "Team - 0 records"}));
    ASSERT_EQ(m_alerts->recordedAlerts().size(), 1);
    EXPECT_EQ(m_alerts->recordedAlerts().first().messageText,
              QStringLiteral("Outlook folders are unreadable. Try closing and restarting Outlook to correct this issue."));
    clickClose();
    // The missing saved contacts id is replaced by "allFolders" once the list was filled, unlike
    // the version-mismatch case below.
    EXPECT_EQ(savedProfile()->outlookContactFolderSelection(), QStringLiteral("allFolders"));
}

TEST_F(AdvancedSettingsTest, VersionMismatchNamesBothVersions)
{
    startOutlook(QStringLiteral("15.3"), outlookState());
    // The profile is set up for Outlook 14 while the peer reports 15.3, so the check fails before
    // any folders are asked for.
    launchWithProfile(kOutlook14, [](HMProfile &profile) { setAllSelections(profile, QString()); });
    openSheet();
    clickTab(QStringLiteral("OutlookFoldersTabView"));
    ASSERT_TRUE(waitForFolders());
    ASSERT_EQ(m_alerts->recordedAlerts().size(), 1);
    EXPECT_EQ(m_alerts->recordedAlerts().first().messageText,
              QStringLiteral("Incorrect Outlook version configured. Harrowmere is configured for Outlook 14, but your "
                             "installed version of Outlook is 15.3"));
    EXPECT_EQ(m_sheet->ui().contactsFolderComboBox->count(), 0) << "the pickers stay unfilled";
    // The overlay has to be gone before the screenshot so the capture shows the alert state.
    waitUntil([&] { return m_sheet->loadingFoldersView() == nullptr; });
    screenshot(QStringLiteral("outlook-version-error"));
    clickClose();
    // With the pickers unfilled, the null contacts selection is saved unchanged rather than turned
    // into "allFolders".
    EXPECT_TRUE(savedProfile()->outlookContactFolderSelection().isNull());
}

TEST_F(AdvancedSettingsTest, OutlookInAVirtualMachineIsAskedAgainAtTheFixedPath)
{
    const QString path2011 = QStringLiteral("/Applications/Microsoft Office 2011/Microsoft Outlook.app");
    // The fixed path must exist under the test's system root for the sheet to try it as a second
    // Outlook.
    QDir().mkpath(m_systemRoot + path2011);
    // The peer answers to two references: the application name and the fixed path.
    startOutlook(QStringLiteral("14.7.7"), outlookState(), {QStringLiteral("--reference"), QStringLiteral("Microsoft Outlook"),
                                                              QStringLiteral("--reference"), path2011});
    // The name reference reports a text that is not a version number, while only the fixed path
    // reports 14.7.7.
    m_outlookPeer->control({{"op", "switches"},
                            {"versionTextFor", QJsonObject{{"Microsoft Outlook", "Windows 10 (VM)"}, {path2011, "14.7.7"}}}});
    launchWithProfile(kOutlook14, [](HMProfile &profile) { setAllSelections(profile, QString()); });
    openSheet();
    clickTab(QStringLiteral("OutlookFoldersTabView"));
    ASSERT_TRUE(waitForFolders());
    EXPECT_EQ(m_sheet->installedOutlookVersion, QStringLiteral("14.7.7"));
    // The recorded reference becomes the fixed path that gave a usable version.
    EXPECT_EQ(GlobalVariables::getOutlookApplicationReference(), path2011);
    // 14.7.7 agrees with the Outlook 14 profile, so no alert is raised.
    EXPECT_TRUE(m_alerts->recordedAlerts().isEmpty());
    EXPECT_EQ(m_sheet->ui().contactsFolderComboBox->count(), 4) << "the lists come from the fixed path";
    clickClose();
}

TEST_F(AdvancedSettingsTest, CustomPathsAreCompletedAndReachOutlookIntact)
{
    using Queries = HMOutlookFolderQueries;
    // A trailing slash gets the application file name appended.
    EXPECT_EQ(Queries::completedApplicationPath(QStringLiteral("/Apps/")), QStringLiteral("/Apps/Microsoft Outlook.app"));
    // A path already ending in ".app" is kept as given.
    EXPECT_EQ(Queries::completedApplicationPath(QStringLiteral("/Apps/Outlook.app")), QStringLiteral("/Apps/Outlook.app"));
    // A path that ends in the application's name only gains the ".app" extension.
    EXPECT_EQ(Queries::completedApplicationPath(QStringLiteral("/Apps/Microsoft Outlook")),
              QStringLiteral("/Apps/Microsoft Outlook.app"));
    // Any other path is treated as a folder, and "/Microsoft Outlook.app" is added after it.
    EXPECT_EQ(Queries::completedApplicationPath(QStringLiteral("/Apps/Office")),
              QStringLiteral("/Apps/Office/Microsoft Outlook.app"));

    // Embedded double quotes and a backslash check that the path reaches Outlook without breaking
    // the script's quoting.
    const QString custom = QStringLiteral("/Apps/My \"Office\" \\ 2016/");
    const QString completed = custom + QStringLiteral("Microsoft Outlook.app");
    QDir().mkpath(m_systemRoot + completed);
    startOutlook(QStringLiteral("16.1"), outlookState(), {QStringLiteral("--reference"), QStringLiteral("Microsoft Outlook"),
                                                            QStringLiteral("--reference"), completed});
    // Only the completed custom path reports 16.99, so reading 16.99 proves the query went there.
    m_outlookPeer->control({{"op", "switches"}, {"versionTextFor", QJsonObject{{completed, "16.99"}}}});
    launchWithProfile(kOutlook15, [&custom](HMProfile &profile) {
        setAllSelections(profile, QString());
        profile.setUseCustomOutlookApplicationPath(true);
        profile.setOutlookApplicationPathSetting(custom);
    });
    openSheet();
    clickTab(QStringLiteral("OutlookFoldersTabView"));
    ASSERT_TRUE(waitForFolders());
    EXPECT_EQ(m_sheet->installedOutlookVersion, QStringLiteral("16.99")) << "the quoted path reached its Outlook";
    // A custom path does not change the recorded reference, which stays the application name.
    EXPECT_EQ(GlobalVariables::getOutlookApplicationReference(), QStringLiteral("Microsoft Outlook"));
    clickClose();
}

// A path set in the developer options is the Outlook the folders tab then asks.
TEST_F(AdvancedSettingsTest, DeveloperOptionsPathIsTheOutlookTheFoldersTabAsks)
{
    const QString custom = QStringLiteral("/Volumes/Work/Office/");
    const QString completed = custom + QStringLiteral("Microsoft Outlook.app");
    QDir().mkpath(m_systemRoot + completed);
    startOutlook(QStringLiteral("16.1"), outlookState(), {QStringLiteral("--reference"), QStringLiteral("Microsoft Outlook"),
                                                            QStringLiteral("--reference"), completed});
    m_outlookPeer->control({{"op", "switches"}, {"versionTextFor", QJsonObject{{completed, "16.99"}}}});
    launchWithProfile(kOutlook15, [](HMProfile &profile) { setAllSelections(profile, QString()); });
    // The developer options window is opened directly and must edit the very profile the sheet
    // will later read.
    HMDeveloperPrefsWindowController options;
    options.showWindow();
    ASSERT_EQ(options.profile, m_profile) << "not the main window's current profile";
    click(options.ui().useCustomPathCheckbox);
    options.ui().outlookApplicationPathField->setText(custom);
    // Confirming with OK is what writes the checkbox and path into the profile.
    click(options.ui().okButton);
    ASSERT_TRUE(m_profile->useCustomOutlookApplicationPath());
    openSheet();
    clickTab(QStringLiteral("OutlookFoldersTabView"));
    ASSERT_TRUE(waitForFolders());
    // 16.99 comes only from the completed custom path, so any other version means the setting was
    // not used.
    EXPECT_EQ(m_sheet->installedOutlookVersion, QStringLiteral("16.99")) << "the folders tab asked another Outlook";
    clickClose();
}

TEST_F(AdvancedSettingsTest, StalledOutlookKeepsTheWindowLiveThenSaysItDidNotAnswer)
{
    startOutlook(QStringLiteral("16.78"), outlookState());
    // With the stall switch the peer never answers, so only the sheet's timeout ends the query.
    m_outlookPeer->control({{"op", "switches"}, {"stall", true}});
    launchWithProfile(kOutlook15, [](HMProfile &profile) { setAllSelections(profile, QString()); });
    // The timeout is lowered to 2 s through the hook that openSheet runs on the sheet before the
    // test continues.
    openSheet([](HMAdvancedSettingsWindowController &sheet) { sheet.outlookScriptTimeout = std::chrono::seconds(2); });
    int ticks = 0;
    QTimer ticker;
    // The timer counts event-loop turns while the query is pending; a blocked main thread would
    // stop the count.
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(50);
    // The script's limit runs on the process's clock, held still while the loading is checked: however
    // long the checks take on a busy machine, Outlook's time is not up before the clock moves on.
    const QDateTime heldAt = platform::Clock::now();
    platform::Clock::setSource([heldAt] { return heldAt; });
    clickTab(QStringLiteral("OutlookFoldersTabView"));
    EXPECT_TRUE(m_sheet->isLoadingOutlookFolders());
    // Once faded in, the overlay is what a person sees while Outlook is asked.
    QElapsedTimer shown;
    shown.start();
    // 850 ms lets the overlay finish fading in before the loading screenshots.
    waitUntil([&] { return shown.elapsed() > 850; });
    EXPECT_TRUE(m_sheet->isLoadingOutlookFolders());
    screenshot(QStringLiteral("outlook-folders-loading"));
    screenshot(QStringLiteral("outlook-folders-loading@2x"), 2);
    // Then the clock runs on from the limit itself (the fixture gives the system clock back at the end).
    QElapsedTimer running;
    running.start();
    // Starting at heldAt plus 2 s puts the clock exactly at the 2-second limit, so the next check
    // times out without a real wait.
    platform::Clock::setSource(
        [pastTheLimit = heldAt.addSecs(2), running] { return pastTheLimit.addMSecs(running.elapsed()); });
    ASSERT_TRUE(waitForFolders());
    // A window held while Outlook is asked would count one tick at most, once it let go; a busy
    // machine may hand the test's process too little time for a tick every 50 ms.
    EXPECT_GE(ticks, 3) << "the event loop kept turning while Outlook was asked";
    ASSERT_EQ(m_alerts->recordedAlerts().size(), 1);
    EXPECT_EQ(m_alerts->recordedAlerts().first().messageText,
              QStringLiteral("Outlook did not answer. Start Outlook, then open this tab again."));
    clickClose();
}

TEST_F(AdvancedSettingsTest, ScriptInstallationWithScriptedPanels)
{
    launchWithProfile(kOutlook15);
    openSheet();
    // The scripts folder must be known before any panel opens, since the panel's directory and the
    // install target both come from it.
    const QString folder = HMAdvancedSettingsWindowController::applicationScriptsFolder();
    ASSERT_FALSE(folder.isEmpty());
    const QString installed = folder + QStringLiteral("/automation.scpt");
    QList<int> answers;
    // The callback records each success flag. Running the main queue until empty lets queued panel
    // answers and callbacks finish before the checks.
    const auto install = [&] {
        m_sheet->installScriptFile([&answers](bool success) { answers.append(success); });
        platform::DispatchQueue::runMainQueueUntilEmpty();
    };

    // Cancel: nothing, no answer.
    {
        // Each responder answers panels in the listed order and records what each panel asked for.
        platform::ScriptedOpenPanelResponder panels({{platform::NSModalResponseCancel, QString()}});
        install();
        ASSERT_EQ(panels.recordedPanels().size(), 1);
        EXPECT_EQ(panels.recordedPanels().first().prompt, QStringLiteral("Install Script File"));
        EXPECT_EQ(panels.recordedPanels().first().message,
                  QStringLiteral("Please select the User > Library > Application Scripts > Harrowmere folder"));
        EXPECT_EQ(panels.recordedPanels().first().directory, folder);
        EXPECT_TRUE(panels.recordedPanels().first().canChooseDirectories);
        EXPECT_FALSE(panels.recordedPanels().first().canChooseFiles);
        // A cancelled panel never calls the callback, so no flag is recorded.
        EXPECT_TRUE(answers.isEmpty());
        EXPECT_FALSE(QFile::exists(installed));
    }
    // A wrong folder answers NO and asks again; the second panel picks the right one.
    {
        platform::ScriptedOpenPanelResponder panels(
            {{platform::NSModalResponseOK, m_home->path()}, {platform::NSModalResponseOK, folder}});
        install();
        EXPECT_EQ(panels.recordedPanels().size(), 2);
        // bool flags are stored as ints, so false and true read back as 0 and 1.
        EXPECT_EQ(answers, (QList<int>{false, true}));
        ASSERT_FALSE(m_alerts->recordedAlerts().isEmpty());
        EXPECT_EQ(m_alerts->recordedAlerts().last().messageText, QStringLiteral("Script Installed"));
        EXPECT_EQ(m_alerts->recordedAlerts().last().informativeText,
                  QStringLiteral("The Automation script was installed succcessfully."));
        // The installed copy must match the bundled resource byte for byte.
        QFile source(platform::Bundle::resourcePath() + QStringLiteral("/automation.scpt"));
        QFile copy(installed);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly) && copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), source.readAll());
    }
    // The script is there already: silent, no answer, the file untouched.
    {
        QFile existing(installed);
        // Overwriting the installed file with other content shows whether a later install would
        // replace it.
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly | QIODevice::Truncate));
        existing.write("user's own\n");
        existing.close();
        const qsizetype alerts = m_alerts->recordedAlerts().size();
        platform::ScriptedOpenPanelResponder panels({{platform::NSModalResponseOK, folder}});
        install();
        // The count stays at 2: an existing script makes the install return without calling the
        // callback.
        EXPECT_EQ(answers.size(), 2);
        // No new alert is recorded either, so the install stays silent when the script is already
        // present.
        EXPECT_EQ(m_alerts->recordedAlerts().size(), alerts);
        QFile check(installed);
        ASSERT_TRUE(check.open(QIODevice::ReadOnly));
        EXPECT_EQ(check.readAll(), QByteArray("user's own\n"));
    }
    clickClose();
}
