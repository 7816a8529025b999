// The status items and menus of a launched application: the main item's menu and images, the square
// item's pause and resume through the background sync manager, its animation, dark mode, the main
// menu and hiding and showing the main window.
#include "ShellTestSupport.h"

#include "app/HMMainWindowController.h"
#include "foundation/GlobalVariables.h"
#include "foundation/QtPrinters.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Appearance.h"
#include "platform/appkit/Screenshot.h"
#include "platform/appkit/ScriptedAlertResponder.h"
#include "platform/appkit/StatusItem.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoopTimer.h"
#include "support/TestSupport.h"
#include "sync/HMBackgroundSyncManager.h"
#include "sync/HMSyncController.h"

#include <QAction>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSystemTrayIcon>

namespace {

// Separators appear as "-". Only the show and hide item differs between these two lists.
const QStringList kMenuWithWindowShown = {"Synchronize", "-", "Hide Settings", "-", "Quit Harrowmere Sync for Outlook"};
const QStringList kMenuWithWindowHidden = {"Synchronize", "-", "Show Settings", "-", "Quit Harrowmere Sync for Outlook"};

// Found by its "tag" property rather than its text, because the text changes with the paused
// state. Returns null when no action carries the tag.
QAction *pauseResumeItem(HMAppDelegate &delegate)
{
    for (QAction *action : delegate.statusMenu()->actions()) {
        if (action->property("tag").toInt() == HMAppDelegate::kPauseResumeItemTag)
            return action;
    }
    return nullptr;
}

class StatusItems : public LaunchedShell
{
protected:
    void launchInBackground()
    {
        // Saving a profile with interval code 30 before launch enables background sync, which is
        // what gives the delegate its square status item.
        saveProfile(*m_defaults, QStringLiteral("Phone"), QStringLiteral("ContactManagerApple"), 30);
        launch();
        ASSERT_NE(m_delegate->statusItem(), nullptr);
    }
};

TEST_F(StatusItems, MainItemShowsTheGlyphAndItsMenu)
{
    launch();
    // theItem() is the main item, which exists even without profiles, unlike statusItem().
    platform::StatusItem *const item = m_delegate->theItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->length(), platform::NSVariableStatusItemLength);
    EXPECT_EQ(item->image().name(), QStringLiteral("hmm-toolbar-20.png"));
    EXPECT_FALSE(item->image().isNull());
    EXPECT_EQ(item->alternateImage().name(), QStringLiteral("hmm-toolbar-20-inverted.png"));
    // A status notifier host gets the installed symbolic icon's name beside the drawn glyph.
    EXPECT_EQ(item->trayIcon().icon().name(), QStringLiteral("com.harrowmere.Harrowmere-symbolic"));
    EXPECT_FALSE(item->trayIcon().icon().pixmap(20, 20).isNull());
    EXPECT_TRUE(item->highlightMode());
    EXPECT_TRUE(item->isEnabled());
    ASSERT_NE(item->menu(), nullptr);
    EXPECT_EQ(menuTitles(*item->menu()), kMenuWithWindowShown);
    // No action in the status menu may carry a keyboard shortcut.
    for (const QAction *action : item->menu()->actions())
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    // Without background profiles there is no square item, and the animation changes nothing.
    EXPECT_EQ(m_delegate->statusItem(), nullptr);
    m_delegate->startAnimatingStatusIcon();
    m_delegate->updateAnimationForStatusIcon();
    m_delegate->stopAnimatingStatusIcon();
}

TEST_F(StatusItems, DarkAppearanceReplacesTheMainItemWithTheInvertedGlyph)
{
    launch();
    // The pointer is kept only to compare identity. Switching the appearance replaces the item
    // with a new object, so this one is never dereferenced afterwards.
    const platform::StatusItem *const lightItem = m_delegate->theItem();
    platform::Appearance::shared().setOverride(true);
    ASSERT_NE(m_delegate->theItem(), nullptr);
    EXPECT_NE(m_delegate->theItem(), lightItem);
    EXPECT_EQ(m_delegate->theItem()->image().name(), QStringLiteral("hmm-toolbar-20-inverted.png"));
    EXPECT_TRUE(m_delegate->isDarkMode());
    // Returning to the light appearance brings back the plain glyph.
    platform::Appearance::shared().setOverride(false);
    EXPECT_EQ(m_delegate->theItem()->image().name(), QStringLiteral("hmm-toolbar-20.png"));
}

// Where the item cannot see its panel (a status notifier host draws it), its glyph must read on a dark
// panel and on a light one: some of its pixels stand out clearly from either.
TEST_F(StatusItems, GlyphOfAnUnseenPanelReadsOnDarkAndLightPanels)
{
    launch();
    const platform::StatusItem *const item = m_delegate->theItem();
    ASSERT_NE(item, nullptr);
    const QImage glyph = item->drawnTemplate();
    ASSERT_FALSE(glyph.isNull());
    // One dark panel and one light panel colour.
    for (const QColor &panel : {QColor(30, 32, 36), QColor(240, 240, 240)}) {
        QImage onPanel(glyph.size(), QImage::Format_ARGB32);
        onPanel.fill(panel);
        // The glyph is painted over the panel with QPainter's default source-over blending, as a
        // panel would show it.
        QPainter(&onPanel).drawImage(0, 0, glyph);
        int standingOut = 0;
        for (int y = 0; y < onPanel.height(); ++y) {
            for (int x = 0; x < onPanel.width(); ++x)
                standingOut += std::abs(onPanel.pixelColor(x, y).lightness() - panel.lightness()) > 128 ? 1 : 0;
        }
        // More than ten such pixels are needed on each panel.
        EXPECT_GT(standingOut, 10) << "on the panel " << panel.name().toStdString();
    }
}

TEST_F(StatusItems, HideAndShowSettingsSwitchTheWindowTheTaskBarAndTheMenu)
{
    launch();
    QDialog *const window = m_delegate->mainWindowController()->window();
    EXPECT_TRUE(window->isVisible());
    // Hiding also hides the application and switches it to the Accessory policy, out of the task
    // bar, and the menu then offers Show Settings.
    triggerMenuItem(*m_delegate->theItem()->menu(), QStringLiteral("Hide Settings"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(m_application->isHidden());
    EXPECT_EQ(m_application->activationPolicy(), platform::ActivationPolicy::Accessory);
    EXPECT_EQ(menuTitles(*m_delegate->theItem()->menu()), kMenuWithWindowHidden);

    triggerMenuItem(*m_delegate->theItem()->menu(), QStringLiteral("Show Settings"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(m_application->isHidden());
    EXPECT_EQ(m_application->activationPolicy(), platform::ActivationPolicy::Regular);
    EXPECT_EQ(menuTitles(*m_delegate->theItem()->menu()), kMenuWithWindowShown);
}

// Quitting in the middle of a sync is asked first, from the status menu and the application menu
// alike; "Continue Sync" keeps the application. Without a sync nothing is asked.
TEST_F(StatusItems, QuitDuringASyncAsksFirst)
{
    launch();
    // With no sync marked as running, the quit item shows no alert.
    triggerMenuItem(*m_delegate->theItem()->menu(), QStringLiteral("Quit Harrowmere Sync for Outlook"));
    EXPECT_TRUE(alertTexts().isEmpty()) << "a quit with no sync running asked something";
    GlobalVariables::setIsSynchronizing(true);
    // Queued before the trigger: the responder answers the next alert with the first button,
    // "Continue Sync", so the application and its window stay.
    m_alerts->appendReturnCode(platform::NSAlertFirstButtonReturn);
    triggerMenuItem(*m_delegate->theItem()->menu(), QStringLiteral("Quit Harrowmere Sync for Outlook"));
    ASSERT_EQ(alertTexts(), QStringList{QStringLiteral("A sync is running. Quit Harrowmere anyway?")});
    EXPECT_EQ(m_alerts->recordedAlerts().back().buttonTitles, (QStringList{"Continue Sync", "Quit"}));
    EXPECT_TRUE(m_delegate->mainWindowController()->window()->isVisible());
    // The application menu is the first menu of the menu bar inside the main window.
    QMenuBar *const menuBar = m_delegate->mainWindowController()->window()->findChild<QMenuBar *>();
    ASSERT_NE(menuBar, nullptr);
    m_alerts->appendReturnCode(platform::NSAlertFirstButtonReturn);
    // The same question comes from this second quit path, which gives two recorded alerts in all.
    triggerMenuItem(*menuBar->actions().at(0)->menu(), QStringLiteral("Quit Harrowmere"));
    EXPECT_EQ(alertTexts().size(), 2);
}

TEST_F(StatusItems, ClickingTheItemOfAHiddenApplicationBringsTheMainWindowBack)
{
    launch();
    m_delegate->hideInterface();
    EXPECT_FALSE(m_application->hasVisibleWindows());
    // The item's clicked signal is emitted directly, as a click on it would.
    emit m_delegate->theItem()->clicked();
    EXPECT_TRUE(m_delegate->mainWindowController()->window()->isVisible());
    EXPECT_FALSE(m_application->isHidden());
    // With a window on screen a click changes nothing.
    EXPECT_FALSE(m_delegate->applicationShouldHandleReopen(true));
}

TEST_F(StatusItems, LoginLaunchOffersShowSettings)
{
    // A login launch starts with the window hidden, so the menu offers Show Settings.
    launch({QStringLiteral("--launched-at-login")});
    EXPECT_EQ(menuTitles(*m_delegate->theItem()->menu()), kMenuWithWindowHidden);
    triggerMenuItem(*m_delegate->theItem()->menu(), QStringLiteral("Show Settings"));
    EXPECT_TRUE(m_delegate->mainWindowController()->window()->isVisible());
    EXPECT_EQ(m_application->activationPolicy(), platform::ActivationPolicy::Regular);
    EXPECT_EQ(menuTitles(*m_delegate->theItem()->menu()), kMenuWithWindowShown);
}

TEST_F(StatusItems, PauseAndResumeRoundTripThroughTheBackgroundSyncManager)
{
    launchInBackground();
    const std::shared_ptr<HMBackgroundSyncManager> manager = m_delegate->backgroundSyncManager();
    // The square item gets the status menu, not the main item's menu.
    EXPECT_EQ(m_delegate->statusItem()->length(), platform::NSSquareStatusItemLength);
    EXPECT_EQ(m_delegate->statusItem()->menu(), m_delegate->statusMenu());
    EXPECT_EQ(manager->syncConfigurations().size(), 1u);
    // Each step checks the state and then triggers the item, so the next row expects the toggled
    // state; four rows cover two full round trips.
    struct Step { const char *name; bool isPaused; const char *title; const char *image; };
    const Step steps[] = {{"running", false, "Pause Auto Synchronization", "sync-active.png"},
                          {"paused", true, "Resume Auto Synchronization", "sync-pause.png"},
                          {"resumed", false, "Pause Auto Synchronization", "sync-active.png"},
                          {"paused again", true, "Resume Auto Synchronization", "sync-pause.png"}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(manager->isPaused(), step.isPaused);
        ASSERT_NE(pauseResumeItem(*m_delegate), nullptr);
        EXPECT_EQ(pauseResumeItem(*m_delegate)->text(), QString::fromLatin1(step.title));
        EXPECT_EQ(m_delegate->statusItem()->image().name(), QString::fromLatin1(step.image));
        EXPECT_FALSE(m_delegate->statusItem()->image().isNull());
        pauseResumeItem(*m_delegate)->trigger();
    }
}

TEST_F(StatusItems, AnimationRunsThroughFramesOneToThirtyTwoAndStopsOnTheStateImage)
{
    launchInBackground();
    // A started background sync creates a repeating timer every 1/33 s, about 33 frames per
    // second.
    m_delegate->syncConfigurationStartedBackgroundSyncWithController(nullptr);
    ASSERT_TRUE(m_delegate->syncStatusAnimationTimer());
    EXPECT_DOUBLE_EQ(m_delegate->syncStatusAnimationTimer()->timeInterval(), 1.0 / 33.0);
    EXPECT_TRUE(m_delegate->syncStatusAnimationTimer()->repeats());
    // The timer itself moves the frames on.
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_delegate->statusItem()->image().name() == QLatin1String("sync-1.png"); }))
        << "awaited the first animation frame";

    // Restarting and then invalidating the timer leaves frames to move only on explicit updates:
    // 34 updates show frames 1 to 32 and then wrap to 1 and 2.
    m_delegate->startAnimatingStatusIcon();
    m_delegate->syncStatusAnimationTimer()->invalidate();
    QStringList shown;
    for (int frame = 0; frame < 34; ++frame) {
        m_delegate->updateAnimationForStatusIcon();
        shown.append(m_delegate->statusItem()->image().name());
        EXPECT_FALSE(m_delegate->statusItem()->image().isNull()) << shown.constLast().toStdString();
    }
    QStringList expected;
    for (int frame = 1; frame <= 32; ++frame)
        expected.append(QStringLiteral("sync-%1.png").arg(frame));
    expected << QStringLiteral("sync-1.png") << QStringLiteral("sync-2.png");
    EXPECT_EQ(shown, expected);

    // Finishing drops the timer and shows the state image; with sync not paused that is
    // sync-active.
    m_delegate->syncConfigurationFinishedBackgroundSyncWithController(nullptr);
    EXPECT_EQ(m_delegate->syncStatusAnimationTimer(), nullptr);
    EXPECT_EQ(m_delegate->statusItem()->image().name(), QStringLiteral("sync-active.png"));
    m_delegate->pauseAutoSynchronizationSelected();
    m_delegate->startAnimatingStatusIcon();
    // A second start invalidates the first timer, so two animations never run at once, and
    // stopping while paused shows sync-pause.
    const std::shared_ptr<platform::RunLoopTimer> first = m_delegate->syncStatusAnimationTimer();
    m_delegate->startAnimatingStatusIcon();
    EXPECT_FALSE(first->isValid());
    m_delegate->stopAnimatingStatusIcon();
    EXPECT_EQ(m_delegate->statusItem()->image().name(), QStringLiteral("sync-pause.png"));
}

TEST_F(StatusItems, MainMenuHidesTheWindowItemWhileTheWindowIsShown)
{
    launch();
    QMenuBar *const menuBar = m_application->mainMenu();
    ASSERT_NE(menuBar, nullptr);
    QStringList titles;
    for (const QAction *action : menuBar->actions())
        titles.append(action->text());
    // Each title with its mnemonic, every letter a different one.
    EXPECT_EQ(titles, (QStringList{"H&arrowmere", "&File", "&Edit", "&View", "&Synchronize", "&Window", "&Help"}));
    // Index 5 is the Window menu in the title list above, and index 6 is Help.
    QMenu *const windowMenu = menuBar->actions().at(5)->menu();
    ASSERT_NE(windowMenu, nullptr);
    QAction *const windowItem = windowMenu->actions().constLast();
    EXPECT_EQ(windowItem->text(), QStringLiteral("&Harrowmere"));
    EXPECT_EQ(windowItem->property("tag").toInt(), HMAppDelegate::kMainWindowMenuItemTag);
    // The item that brings the window back is hidden while the window is shown.
    EXPECT_FALSE(windowItem->isVisible());

    m_delegate->hideInterface();
    EXPECT_TRUE(windowItem->isVisible());
    windowItem->trigger();
    EXPECT_TRUE(m_delegate->mainWindowController()->window()->isVisible());
    // The occlusion callback recomputes the item's visibility, and with the window now shown it
    // hides the item again.
    m_delegate->applicationDidChangeOcclusionState();
    EXPECT_FALSE(windowItem->isVisible());

    // Help goes through the fixture's recording opener as an https OpenUrl request, so nothing is
    // actually opened.
    triggerMenuItem(*menuBar->actions().at(6)->menu(), QStringLiteral("Harrowmere Help"));
    ASSERT_EQ(m_workspaceRequests.size(), 1);
    EXPECT_EQ(m_workspaceRequests.front().first, platform::Workspace::RequestKind::OpenUrl);
    EXPECT_EQ(m_workspaceRequests.front().second.scheme(), QStringLiteral("https"));
}

TEST_F(StatusItems, SynchronizeIsIgnoredWhileASyncRunsAndStopsTheAutosyncTimerOtherwise)
{
    // A profile with this contact manager and interval code 30 makes the delegate start its
    // autosync timer at launch.
    saveProfile(*m_defaults, QStringLiteral("Outlook"), QStringLiteral("ContactManagerOutlook14"), 30);
    launch();
    ASSERT_TRUE(m_delegate->outlookAutosyncTimer());
    GlobalVariables::setIsSynchronizing(true);
    // While a sync is marked as running, Synchronize is ignored.
    triggerMenuItem(*m_delegate->theItem()->menu(), QStringLiteral("Synchronize"));
    EXPECT_TRUE(m_delegate->outlookAutosyncTimer()) << "a running sync leaves the timer alone";
    GlobalVariables::setIsSynchronizing(false);
    // Otherwise Synchronize starts a sync and drops the autosync timer.
    triggerMenuItem(*m_delegate->theItem()->menu(), QStringLiteral("Synchronize"));
    EXPECT_FALSE(m_delegate->outlookAutosyncTimer());
    // The sync this started runs on its own queues and ends on the main queue: it must be over
    // before the delegate and the process go, or its last steps run against objects already gone.
    EXPECT_TRUE(platform::DispatchQueue::runMainQueueUntil(
        [] { return !GlobalVariables::getIsSynchronizing() && !HMSyncController::getIsSynchronizing(); },
        std::chrono::seconds(10)));
}

TEST_F(StatusItems, ScreenshotsOfTheMainWindowAndTheStatusImages)
{
    saveProfile(*m_defaults, QStringLiteral("Work phone"), QStringLiteral("ContactManagerApple"), 30);
    launch();
    QDialog *const window = m_delegate->mainWindowController()->window();
    // The label shows the name of the profile saved before launch.
    EXPECT_EQ(m_delegate->mainWindowController()->outlet<QLabel>(QStringLiteral("profileNameLabel"))->text(),
              QStringLiteral("Work phone"));
    const QString folder = testsupport::binaryDir() + QStringLiteral("/screenshots/app");
    // saveScreenshot returns the saved file's path, or an error whose message the assertion
    // prints.
    const platform::Result<QString> saved = platform::saveScreenshot(*window, folder, QStringLiteral("main-window"));
    ASSERT_TRUE(saved) << saved.error().message().toStdString();
    EXPECT_FALSE(QImage(*saved).isNull());
    // The status images side by side: the glyphs, the two states and the 32 frames.
    QImage strip(40 * 36, 40, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::white);
    QStringList names = {"hmm-toolbar-20.png", "hmm-toolbar-20-inverted.png", "sync-pause.png", "sync-active.png"};
    for (int frame = 1; frame <= 32; ++frame)
        names.append(QStringLiteral("sync-%1.png").arg(frame));
    QPainter painter(&strip);
    for (qsizetype index = 0; index < names.size(); ++index) {
        const platform::Image image = platform::Image::imageNamed(names.at(index));
        ASSERT_FALSE(image.isNull()) << names.at(index).toStdString();
        // The inverted glyph at index 1 gets a dark grey cell so it stays visible, and every other
        // cell is white.
        painter.fillRect(int(index) * 40, 0, 40, 40, index == 1 ? QColor(60, 60, 60) : QColor(Qt::white));
        painter.drawImage(int(index) * 40, 0, image.image());
    }
    painter.end();
    EXPECT_TRUE(strip.save(folder + QStringLiteral("/status-images.png")));
}

} // namespace
