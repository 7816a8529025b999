/*
 * Launches the shell with one saved profile, builds and shows the advanced settings sheet
 * configured from that profile, drives it with simulated clicks, picks and tab switches, and reads
 * the profile back through HMProfileManager or as the raw file. SetUp points HM_SYSTEM_ROOT at a
 * folder inside the test home before anything is launched. TearDown destroys the sheet before its
 * parent window and the simulated peer, then resets the globals the sheet touches.
 * launchWithProfile must run before openSheet, which reads m_profile, and waitForFolders counts on
 * the outlookFoldersDidLoad callback that openSheet installs.
 */
#include "AdvancedSettingsTestSupport.h"

#include "OutlookPeerProcess.h"
#include "support/TestSupport.h"

#include "app/HMMainWindowController.h"
#include "foundation/GlobalVariables.h"
#include "platform/dispatch/DispatchQueue.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "ui/accounts/HMAccountSheets.h"
#include "ui/settings/HMSettingsWindows.h"
#include "ui_HMAdvancedSettingsWindowController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTabBar>
#include <QTest>

AdvancedSettingsTest::AdvancedSettingsTest() = default;

AdvancedSettingsTest::~AdvancedSettingsTest() = default;

void AdvancedSettingsTest::SetUp()
{
    LaunchedShell::SetUp();
    // The system root lives inside the per-test home, so each test gets its own; mkpath creates
    // any missing parent folders and succeeds if the folder already exists.
    m_systemRoot = m_home->path() + QStringLiteral("/system");
    QDir().mkpath(m_systemRoot);
    qputenv("HM_SYSTEM_ROOT", m_systemRoot.toUtf8());
    // Clears any Outlook application reference an earlier test left behind, so each test starts
    // without one.
    GlobalVariables::setOutlookApplicationReference(QString());
}

void AdvancedSettingsTest::TearDown()
{
    // The sheet goes first because it holds parentWindow as a raw pointer to m_parentWindow;
    // destroying the window first would leave that pointer dangling while the sheet is torn down.
    m_sheet.reset();
    m_parentWindow.reset();
    m_outlookPeer.reset();
    // Resets the open flag, so a test that ended with the sheet still open does not carry it into
    // the next test.
    GlobalVariables::setAdvancedSettingsIsOpen(false);
    GlobalVariables::setOutlookApplicationReference(QString());
    LaunchedShell::TearDown();
}

void AdvancedSettingsTest::launchWithProfile(const QString &contactManager, const std::function<void(HMProfile &)> &edit)
{
    // The profile is written through a manager on the same defaults before launch, so the launched
    // application loads it from disk like any other stored profile.
    HMProfileManager manager(*m_defaults);
    const std::shared_ptr<HMProfile> profile = manager.newProfile();
    profile->setName(QStringLiteral("Settings"));
    profile->setContactManagerName(contactManager);
    profile->setContactManager(contactManagerForName(contactManager));
    // The edit runs after the name and contact manager are set, so it can override either of them
    // before the save.
    if (edit)
        edit(*profile);
    // An ASSERT inside a void helper only returns from this function; callers that must stop on it
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(manager.saveProfile(*profile));
    launch();
    ASSERT_FALSE(m_delegate->profiles().isEmpty());
    // m_profile is the delegate's own loaded object, not the one saved above, so edits through it
    // reach the instance the running application uses.
    m_profile = m_delegate->profiles().first();
}

HMAdvancedSettingsWindowController &AdvancedSettingsTest::openSheet(
    const std::function<void(HMAdvancedSettingsWindowController &)> &configure)
{
    m_parentWindow = std::make_unique<QWidget>();
    m_parentWindow->resize(900, 700);
    m_parentWindow->show();
    m_sheet = std::make_unique<HMAdvancedSettingsWindowController>();
    HMAdvancedSettingsWindowController &sheet = *m_sheet;
    const HMContactManager manager = m_profile->contactManager();
    // The flags are set the way the opener sets them: Outlook for either Outlook manager, Google
    // when the device type name contains "google" (for example "google_devicetype"), and direct
    // only for HMSyncMethod::GoogleDirect.
    sheet.isConfiguredForOutlook = manager == HMContactManager::Outlook14 || manager == HMContactManager::Outlook15;
    sheet.isConfiguredForGoogle = m_profile->deviceTypeName().contains(QStringLiteral("google"));
    sheet.isGoogleDirect = m_profile->syncMethod() == HMSyncMethod::GoogleDirect;
    sheet.parentWindow = m_parentWindow.get();
    sheet.profile = m_profile;
    // Outlook14 maps to "14" and Outlook15 to "15"; every other manager maps to "unknown".
    sheet.configuredOutlookVersion = manager == HMContactManager::Outlook14   ? QStringLiteral("14")
                                     : manager == HMContactManager::Outlook15 ? QStringLiteral("15")
                                                                              : QStringLiteral("unknown");
    // A short script timeout keeps tests whose peer stalls from waiting long on the sheet.
    sheet.outlookScriptTimeout = std::chrono::seconds(3);
    // Counts folder loads; waitForFolders compares this counter with its value at the moment the
    // wait began.
    sheet.outlookFoldersDidLoad = [this] { ++m_foldersLoaded; };
    // configure runs after every default above and before showPanel, so it can override any of
    // them before the sheet is shown.
    if (configure)
        configure(sheet);
    sheet.showPanel();
    return sheet;
}

std::shared_ptr<HMProfile> AdvancedSettingsTest::savedProfile() const
{
    HMProfileManager manager(*m_defaults);
    const auto profiles = manager.loadProfiles();
    // A failed load is reported without stopping the test; the caller then gets nullptr, just as
    // it does for an empty profile list.
    EXPECT_TRUE(bool(profiles));
    return profiles && !profiles->isEmpty() ? profiles->first() : nullptr;
}

QByteArray AdvancedSettingsTest::profileFileBytes() const
{
    QFile file(m_home->dataFolder() + u'/' + m_profile->filename() + QStringLiteral(".settings"));
    // A file that cannot be opened answers an empty array instead of failing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void AdvancedSettingsTest::clickClose()
{
    click(m_sheet->ui().closeButton);
}

void AdvancedSettingsTest::click(QAbstractButton *button)
{
    ASSERT_NE(button, nullptr);
    // The click lands at x = min(8, width / 2), vertically centred: a 100-pixel-wide button is hit
    // at x 8 and a 10-pixel one at x 5, always inside the button and near its left edge.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(std::min(8, button->width() / 2), button->height() / 2));
}

void AdvancedSettingsTest::pick(QComboBox &comboBox, int index)
{
    comboBox.setCurrentIndex(index);
    // setCurrentIndex emits only currentIndexChanged; activated is what Qt emits for a user's
    // choice, so it is emitted explicitly for handlers that listen to user picks.
    emit comboBox.activated(index);
}

void AdvancedSettingsTest::clickTab(const QString &identifier)
{
    QTabWidget &tabs = *m_sheet->ui().settingsTabView;
    // Tabs are matched by their page widget's objectName, not by the visible title, and are
    // clicked through the tab bar at the centre of the tab's rectangle.
    for (int i = 0; i < tabs.count(); ++i) {
        if (tabs.widget(i)->objectName() == identifier) {
            QTest::mouseClick(tabs.tabBar(), Qt::LeftButton, {}, tabs.tabBar()->tabRect(i).center());
            // Drains the work the tab switch queued on the main queue before the caller inspects
            // the page.
            platform::DispatchQueue::runMainQueueUntilEmpty();
            return;
        }
    }
    // Records a non-fatal failure that names the missing identifier, so the rest of the test still
    // runs.
    ADD_FAILURE() << "no tab " << identifier.toStdString();
}

QString AdvancedSettingsTest::screenshot(const QString &name, qreal scale) const
{
    return screenshotOf(*m_sheet->window(), name, scale);
}

QString AdvancedSettingsTest::screenshotOf(QWidget &window, const QString &name, qreal scale)
{
    const QString folder = binaryDir() + QStringLiteral("/screenshots/ui_settings");
    QDir().mkpath(folder);
    // The pixmap is scale times the window size in device pixels, and its device pixel ratio lets
    // render draw at logical size: an 800x600 window at scale 2 gives a 1600x1200 image.
    QPixmap pixmap(window.size() * scale);
    pixmap.setDevicePixelRatio(scale);
    // Filling with white first gives any transparent part of the window a defined background in
    // the image.
    pixmap.fill(Qt::white);
    window.render(&pixmap);
    const QString path = folder + u'/' + name + QStringLiteral(".png");
    // A failed save is reported, but the path is still answered.
    EXPECT_TRUE(pixmap.save(path));
    return path;
}

void AdvancedSettingsTest::startOutlook(const QString &versionText, const QJsonObject &state, const QStringList &extraArguments)
{
    OutlookPeerProcess::Options options;
    // "--version-text" and its value always come first, followed by any extra arguments in their
    // given order.
    options.arguments = QStringList{QStringLiteral("--version-text"), versionText} + extraArguments;
    m_outlookPeer = std::make_unique<OutlookPeerProcess>(options);
    // If the peer is not ready the ASSERT returns before seed, so state is only ever sent to a
    // running peer.
    ASSERT_TRUE(m_outlookPeer->isReady());
    m_outlookPeer->seed(state);
}

bool AdvancedSettingsTest::waitForFolders()
{
    // Done on a load signalled after the wait began, or once the sheet reports it is no longer
    // loading, which also covers a load that finished before the wait; the main queue is drained
    // on each poll so queued callbacks can run, for up to 20 seconds.
    const int before = m_foldersLoaded;
    return waitUntil([&] {
        platform::DispatchQueue::runMainQueueUntilEmpty();
        return m_foldersLoaded > before || !m_sheet->isLoadingOutlookFolders();
    }, std::chrono::seconds(20));
}

void SettingsWindowsTest::SetUp()
{
    AdvancedSettingsTest::SetUp();
    // The real makers are registered after the base setup and before any test launches the
    // application.
    HMAccountSheets::registerWithMainWindow();
    HMSettingsWindows::registerWithMainWindow();
}

HMMainWindowController &SettingsWindowsTest::mainWindow()
{
    return *m_delegate->mainWindowController();
}

void SettingsWindowsTest::settle()
{
    // Three rounds let work that one pass queues for the other, from the main queue to the event
    // loop and back, also run.
    for (int i = 0; i < 3; ++i) {
        platform::DispatchQueue::runMainQueueUntilEmpty();
        QApplication::processEvents();
    }
}
