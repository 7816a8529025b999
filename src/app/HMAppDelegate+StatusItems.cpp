// The application delegate's status items and menus: the main item with its Synchronize, Show/Hide
// Settings and Quit menu, the square pause/resume item and its animation, and the main menu.
#include "app/HMAppDelegate.h"
#include "app/HMSettingsSheets.h"

#include "app/HMMainWindowController.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Appearance.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/Workspace.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoopTimer.h"
#include "platform/foundation/ConsoleLog.h"
#include "sync/HMDataConfigurationSource.h"
#include "sync/HMProfile.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>
#include <QWidget>

namespace {

// Builds and updates the menus and status-bar items through which the user drives the delegate.
// setMainStatus makes the main status item, and updateStatusMenu rebuilds its menu whenever the
// main window's visibility changes; showStatusBarMenu makes a second, square item whose one
// pause/resume action and image updateStatusBarMenu rewrites from the background sync manager's
// paused state. makeMainMenu builds the menu bar, and each action that calls the delegate reaches
// it through the weak m_lifetime handle. Background sync start and finish drive a repeating timer
// that cycles the square item through numbered frame images.
const QString kToolbarImage = QStringLiteral("hmm-toolbar-20.png");
const QString kToolbarInvertedImage = QStringLiteral("hmm-toolbar-20-inverted.png");
const QString kPausedImage = QStringLiteral("sync-pause.png");
const QString kActiveImage = QStringLiteral("sync-active.png");
// The square item cycles sync-1 to sync-32 images, one frame per timer tick of a thirty-third of a
// second.
constexpr qint64 kAnimationFrameCount = 32;
constexpr double kAnimationFrameSeconds = 1.0 / 33.0;
const QString kSupportPage = QStringLiteral("https://www.harrowmere.com/support");

QAction *actionWithTag(QMenu &menu, int tag)
{
    // The tag is a dynamic property read with toInt, so an action without one reads as 0; the
    // first match is returned, or null if none.
    for (QAction *action : menu.actions()) {
        if (action->property("tag").toInt() == tag)
            return action;
    }
    return nullptr;
}

// Calls the slot of the widget that has the keyboard focus, when it has one (the edit menu's items).
void sendToFocusWidget(const char *slot)
{
    if (QWidget *const widget = QApplication::focusWidget())
        QMetaObject::invokeMethod(widget, slot);
}

} // namespace

void HMAppDelegate::addMenuItem(QMenu &menu, const QString &title, std::function<void(HMAppDelegate &)> action)
{
    // The connection is tied to the item, so it ends with the item; once the delegate is gone the
    // lock fails and choosing the item does nothing.
    QAction *const item = menu.addAction(title);
    const std::weak_ptr<HMAppDelegate *> lifetime = m_lifetime;
    QObject::connect(item, &QAction::triggered, item, [lifetime, action = std::move(action)] {
        if (const auto delegate = lifetime.lock())
            action(**delegate);
    });
}

bool HMAppDelegate::isDarkMode() const
{
    return platform::Appearance::shared().isDark();
}

void HMAppDelegate::setMainStatus()
{
    // The glyph is a template: the item draws it in the colour that reads on the panel.
    platform::Image image = platform::Image::imageNamed(kToolbarImage);
    platform::Image invertedImage = platform::Image::imageNamed(kToolbarInvertedImage);
    image.setTemplate(true);
    invertedImage.setTemplate(true);
    // A new item is made on every call and replaces the previous one on assignment, so theme
    // changes rebuild it whole.
    auto item = std::make_unique<platform::StatusItem>(platform::NSVariableStatusItemLength);
    // Panels that draw status notifier items themselves take the installed symbolic icon by name.
    item->setIconName(QStringLiteral("com.harrowmere.Harrowmere-symbolic"));
    // Dark panels get the inverted glyph; the inverted glyph is also the highlighted image in both
    // themes.
    item->setImage(isDarkMode() ? invertedImage : image);
    item->setHighlightMode(true);
    item->setAlternateImage(invertedImage);
    item->setEnabled(true);
    item->setToolTip(QStringLiteral("Harrowmere"));
    QObject::connect(item.get(), &platform::StatusItem::clicked, item.get(), [] {
        if (platform::Application *const application = platform::Application::shared())
            application->reopen();
    });
    m_theItem = std::move(item);
    platform::Application *const application = platform::Application::shared();
    // With no application the menu is built as though the window were shown.
    updateStatusMenu(application == nullptr || !application->isHidden());
}

void HMAppDelegate::updateStatusMenu(bool isMainWindowShown)
{
    // The menu is built anew each time; its middle item reads Hide or Show from isMainWindowShown.
    auto menu = std::make_unique<QMenu>();
    addMenuItem(*menu, QStringLiteral("Synchronize"), [](HMAppDelegate &delegate) {
        delegate.synchronizeMenuOptionSelected();
    });
    menu->addSeparator();
    if (isMainWindowShown)
        addMenuItem(*menu, QStringLiteral("Hide Settings"), [](HMAppDelegate &delegate) { delegate.hideInterface(); });
    else
        addMenuItem(*menu, QStringLiteral("Show Settings"), [](HMAppDelegate &delegate) { delegate.showInterface(); });
    menu->addSeparator();
    addMenuItem(*menu, QStringLiteral("Quit Harrowmere Sync for Outlook"),
                [](HMAppDelegate &delegate) { delegate.quitAfterAsking(); });
    // The window may have been shown or hidden in a way no item saw (the window manager, a second
    // start): the texts are checked once more as the menu opens.
    const std::weak_ptr<HMAppDelegate *> lifetime = m_lifetime;
    QObject::connect(menu.get(), &QMenu::aboutToShow, menu.get(), [lifetime, isMainWindowShown] {
        // Example: built with shown true, window since closed by the window manager; as the menu
        // opens the check sees false and mainWindowVisibilityChanged builds a new menu offering
        // Show Settings.
        const auto delegate = lifetime.lock();
        if (delegate && (*delegate)->isMainWindowOnScreen() != isMainWindowShown)
            (*delegate)->mainWindowVisibilityChanged();
    });
    if (m_theItem)
        m_theItem->setMenu(menu.get());
    // The menu being replaced may be the one whose item is being handled right now.
    if (m_mainStatusMenu)
        m_mainStatusMenu.release()->deleteLater();
    m_mainStatusMenu = std::move(menu);
}

bool HMAppDelegate::isMainWindowOnScreen() const
{
    const platform::Application *const application = platform::Application::shared();
    const bool isHidden = application != nullptr && application->isHidden();
    // With no application the window is never taken as hidden; it also needs a loaded, visible
    // window.
    return !isHidden && m_mainWindowController && m_mainWindowController->isWindowLoaded()
           && m_mainWindowController->window()->isVisible();
}

void HMAppDelegate::mainWindowVisibilityChanged()
{
    const bool isShown = isMainWindowOnScreen();
    platform::Application *const application = platform::Application::shared();
    // Only a shown window makes the application regular; a hidden one leaves the policy as it is
    // here.
    if (isShown && application != nullptr)
        application->setActivationPolicy(platform::ActivationPolicy::Regular);
    // Until the status item exists its menu is made with it, from the same state.
    if (m_theItem)
        updateStatusMenu(isShown);
    updateMainMenuWindowItems(isShown);
}

void HMAppDelegate::showInterface()
{
    platform::Application *const application = platform::Application::shared();
    if (application != nullptr && application->isHidden())
        application->unhide();
    const std::shared_ptr<HMMainWindowController> controller = GlobalVariables::getMainWindowController();
    if (controller && !controller->window()->isVisible())
        controller->showWindow();
    if (application != nullptr) {
        application->setActivationPolicy(platform::ActivationPolicy::Regular);
        application->activateIgnoringOtherApps();
    }
    // The menu is set to shown directly; if the window did not appear, the check on opening the
    // menu corrects it.
    updateStatusMenu(true);
}

void HMAppDelegate::hideInterface()
{
    if (platform::Application *const application = platform::Application::shared()) {
        // Hiding also makes the application an accessory; showInterface makes it regular again.
        application->hide();
        application->setActivationPolicy(platform::ActivationPolicy::Accessory);
    }
    updateStatusMenu(false);
}

void HMAppDelegate::synchronizeMenuOptionSelected()
{
    // A choice during a running sync is ignored; otherwise the autosync timer stops first and,
    // with no main window controller yet, a new one is made just to run the sync.
    if (GlobalVariables::getIsSynchronizing())
        return;
    stopOutlookAutosyncTimer();
    std::shared_ptr<HMMainWindowController> controller = GlobalVariables::getMainWindowController();
    if (!controller)
        controller = std::make_shared<HMMainWindowController>(*this);
    controller->synchronizeProfile(this);
}

void HMAppDelegate::showStatusBarMenu()
{
    // The pause/resume menu is made once and kept; each call makes a new square item over that
    // same menu.
    if (!m_statusMenu) {
        m_statusMenu = std::make_unique<QMenu>();
        QAction *const pauseResume = m_statusMenu->addAction(QStringLiteral("Pause Auto Synchronization"));
        // The tag is how updateStatusBarMenu finds this action again.
        pauseResume->setProperty("tag", kPauseResumeItemTag);
    }
    m_statusItem = std::make_unique<platform::StatusItem>(platform::NSSquareStatusItemLength);
    m_statusItem->setMenu(m_statusMenu.get());
    m_statusItem->setImage(platform::Image::imageNamed(kPausedImage));
    m_statusItem->setToolTip(QStringLiteral("Harrowmere Auto Synchronization"));
    updateStatusBarMenu();
}

void HMAppDelegate::updateStatusBarMenu()
{
    // Without a manager the state reads as not paused.
    const bool isPaused = m_backgroundSyncManager && m_backgroundSyncManager->isPaused();
    QAction *const item = m_statusMenu ? actionWithTag(*m_statusMenu, kPauseResumeItemTag) : nullptr;
    if (item != nullptr) {
        // Earlier handlers are dropped first, so each choice runs one handler matching the current
        // state: paused gives Resume and a restart, otherwise Pause and a pause.
        QObject::disconnect(item, &QAction::triggered, nullptr, nullptr);
        item->setText(isPaused ? QStringLiteral("Resume Auto Synchronization")
                               : QStringLiteral("Pause Auto Synchronization"));
        const std::weak_ptr<HMAppDelegate *> lifetime = m_lifetime;
        QObject::connect(item, &QAction::triggered, item, [lifetime, isPaused] {
            const auto delegate = lifetime.lock();
            if (delegate && isPaused)
                (*delegate)->startAutoSynchronizationSelected();
            else if (delegate)
                (*delegate)->pauseAutoSynchronizationSelected();
        });
    }
    if (m_statusItem)
        m_statusItem->setImage(platform::Image::imageNamed(isPaused ? kPausedImage : kActiveImage));
}

void HMAppDelegate::pauseAutoSynchronizationSelected()
{
    if (m_backgroundSyncManager)
        m_backgroundSyncManager->pauseBackgroundSynchronization();
    // Both choices refresh the menu afterwards, so its text and handler follow the manager's new
    // state.
    updateStatusBarMenu();
}

void HMAppDelegate::startAutoSynchronizationSelected()
{
    if (m_backgroundSyncManager)
        m_backgroundSyncManager->restartBackgroundSynchronization();
    updateStatusBarMenu();
}

void HMAppDelegate::startAnimatingStatusIcon()
{
    // Two syncs that start back to back must not leave a first timer animating for ever.
    if (m_syncStatusAnimationTimer)
        m_syncStatusAnimationTimer->invalidate();
    // Frames start again at 1 for each sync.
    m_syncStatusAnimationFrame = 1;
    const std::weak_ptr<HMAppDelegate *> lifetime = m_lifetime;
    m_syncStatusAnimationTimer = platform::RunLoopTimer::scheduled(
        kAnimationFrameSeconds, platform::RunLoopTimer::Repeats::Yes, [lifetime](platform::RunLoopTimer &) {
            if (const auto delegate = lifetime.lock())
                (*delegate)->updateAnimationForStatusIcon();
        });
}

void HMAppDelegate::updateAnimationForStatusIcon()
{
    if (m_statusItem)
        m_statusItem->setImage(platform::Image::imageNamed(QStringLiteral("sync-%1.png").arg(m_syncStatusAnimationFrame)));
    // The frame runs 1, 2, ..., 32, then back to 1; the image shown is the value before the step.
    m_syncStatusAnimationFrame = m_syncStatusAnimationFrame >= kAnimationFrameCount ? 1 : m_syncStatusAnimationFrame + 1;
}

void HMAppDelegate::stopAnimatingStatusIcon()
{
    if (m_syncStatusAnimationTimer)
        m_syncStatusAnimationTimer->invalidate();
    // Dropping the timer and refreshing the menu puts the paused or active image back on the
    // square item.
    m_syncStatusAnimationTimer.reset();
    updateStatusBarMenu();
}

void HMAppDelegate::syncConfigurationStartedBackgroundSyncWithController(const std::shared_ptr<HMSyncController> &)
{
    startAnimatingStatusIcon();
}

void HMAppDelegate::syncConfigurationFinishedBackgroundSyncWithController(const std::shared_ptr<HMSyncController> &)
{
    if (const std::shared_ptr<HMMainWindowController> controller = m_mainWindowController) {
        const std::weak_ptr<HMMainWindowController> window = controller;
        // The label is updated later on the main queue through a weak pointer, so a controller
        // released before then is not touched.
        platform::DispatchQueue::main()->async([window] {
            if (const auto shown = window.lock())
                shown->updateLastSyncDateLabel();
        });
    }
    stopAnimatingStatusIcon();
}

void HMAppDelegate::showMainWindowSelected()
{
    // Each choice makes a new main window controller through showMainWindow.
    showMainWindow();
}

void HMAppDelegate::showHelp()
{
    platform::Workspace::sharedWorkspace().openURL(QUrl(kSupportPage));
}

void HMAppDelegate::showPreferences()
{
    // The returned controller is kept in the member, replacing any earlier one.
    m_preferencesWindowController = HMSettingsSheets::open(HMSettingsSheets::Sheet::Preferences, {});
}

void HMAppDelegate::developerPreferencesSelected()
{
    m_developerPrefsWindowController = HMSettingsSheets::open(HMSettingsSheets::Sheet::DeveloperOptions, {});
}

void HMAppDelegate::forceSynchronizationSelected()
{
    if (!m_backgroundSyncManager)
        return;
    // One manual sync per profile, each with its own configuration source; nothing runs without a
    // manager.
    for (const auto &profile : std::as_const(m_profiles)) {
        m_backgroundSyncManager->runManualBackgroundSyncWithConfiguration(
            std::make_shared<HMDataConfigurationSource>(m_profileManager, profile));
    }
}

namespace {

// An item that acts on the window in front.
void addActiveWindowItem(QMenu &menu, const QString &title, const QKeySequence &shortcut,
                         std::function<void(QWidget &window)> act)
{
    QAction *const item = menu.addAction(title);
    item->setShortcut(shortcut);
    // Acts on whichever window is active when chosen; with none active nothing happens.
    QObject::connect(item, &QAction::triggered, item, [act = std::move(act)] {
        if (QWidget *const window = QApplication::activeWindow())
            act(*window);
    });
}

void addEditMenu(QMenuBar &menuBar)
{
    QMenu *const editMenu = menuBar.addMenu(QStringLiteral("&Edit"));
    struct Item { const char *title; QKeySequence::StandardKey shortcut; const char *slot; };
    // Each entry gives a title, a standard shortcut and the slot name sendToFocusWidget calls:
    // Copy calls the focus widget's copy slot.
    for (const Item &entry : {Item{"Cu&t", QKeySequence::Cut, "cut"}, Item{"&Copy", QKeySequence::Copy, "copy"},
                              Item{"&Paste", QKeySequence::Paste, "paste"},
                              Item{"Select &All", QKeySequence::SelectAll, "selectAll"}}) {
        QAction *const item = editMenu->addAction(QString::fromLatin1(entry.title));
        item->setShortcut(entry.shortcut);
        QObject::connect(item, &QAction::triggered, item, [slot = entry.slot] { sendToFocusWidget(slot); });
    }
}

void setLastItemShortcut(QMenu &menu, const QKeySequence &shortcut)
{
    // Sets the shortcut of the item added just before, so it must follow an addition to a
    // non-empty menu.
    menu.actions().constLast()->setShortcut(shortcut);
}

} // namespace

// Every title and item has a mnemonic (Alt and the underlined letter opens it) and the standard
// items show the desktop's standard shortcuts.
std::unique_ptr<QMenuBar> HMAppDelegate::makeMainMenu()
{
    auto menuBar = std::make_unique<QMenuBar>();
    // The order of the titles added here fixes kWindowMenuIndex: Window is the sixth.
    QMenu *const applicationMenu = menuBar->addMenu(QStringLiteral("H&arrowmere"));
    addMenuItem(*applicationMenu, QStringLiteral("&Reset Settings to Default…"),
                [](HMAppDelegate &delegate) { delegate.resetSettingsToDefault(); });
    addMenuItem(*applicationMenu, QStringLiteral("&Preferences…"), [](HMAppDelegate &delegate) { delegate.showPreferences(); });
    setLastItemShortcut(*applicationMenu, QKeySequence::Preferences);
    addMenuItem(*applicationMenu, QStringLiteral("&Developer Options…"),
                [](HMAppDelegate &delegate) { delegate.developerPreferencesSelected(); });
    applicationMenu->addSeparator();
    addMenuItem(*applicationMenu, QStringLiteral("&Hide Harrowmere"), [](HMAppDelegate &delegate) { delegate.hideInterface(); });
    addMenuItem(*applicationMenu, QStringLiteral("&Quit Harrowmere"),
                [](HMAppDelegate &delegate) { delegate.quitAfterAsking(); });
    setLastItemShortcut(*applicationMenu, QKeySequence::Quit);
    addActiveWindowItem(*menuBar->addMenu(QStringLiteral("&File")), QStringLiteral("&Close Window"), QKeySequence::Close,
                        [](QWidget &window) { window.close(); });
    addEditMenu(*menuBar);
    addMenuItem(*menuBar->addMenu(QStringLiteral("&View")), QStringLiteral("Show &Main Window"),
                [](HMAppDelegate &delegate) { delegate.showMainWindowSelected(); });
    addMenuItem(*menuBar->addMenu(QStringLiteral("&Synchronize")), QStringLiteral("Synchronize &All Profiles"),
                [](HMAppDelegate &delegate) { delegate.forceSynchronizationSelected(); });
    QMenu *const windowMenu = menuBar->addMenu(QStringLiteral("&Window"));
    addActiveWindowItem(*windowMenu, QStringLiteral("&Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M),
                        [](QWidget &window) { window.showMinimized(); });
    windowMenu->addSeparator();
    addMenuItem(*windowMenu, QStringLiteral("&Harrowmere"), [](HMAppDelegate &delegate) { delegate.showInterface(); });
    // This tag marks the item that hideMainMenuWindowItem and updateMainMenuWindowItems show or
    // hide.
    windowMenu->actions().constLast()->setProperty("tag", kMainWindowMenuItemTag);
    QMenu *const helpMenu = menuBar->addMenu(QStringLiteral("&Help"));
    addMenuItem(*helpMenu, QStringLiteral("Harrowmere &Help"), [](HMAppDelegate &delegate) { delegate.showHelp(); });
    setLastItemShortcut(*helpMenu, QKeySequence::HelpContents);
    return menuBar;
}

// Quitting ends a running sync halfway; the user is asked first. Nothing is asked when no sync runs,
// nor when the session ends the program.
void HMAppDelegate::quitAfterAsking()
{
    if (GlobalVariables::getIsSynchronizing()) {
        platform::Alert alert;
        alert.addButtonWithTitle(QStringLiteral("Continue Sync"));
        alert.addButtonWithTitle(QStringLiteral("Quit"));
        alert.setMessageText(QStringLiteral("A sync is running. Quit Harrowmere anyway?"));
        alert.setInformativeText(QStringLiteral("Quitting stops the sync where it is; the next sync takes up what "
                                                "this one did not finish."));
        alert.setAlertStyle(platform::AlertStyle::Warning);
        // Any answer but the second button, Quit, keeps the program and the sync running.
        if (alert.runModal() != platform::NSAlertSecondButtonReturn)
            return;
        platform::consoleLog(QStringLiteral("Quit during a sync, as the user confirmed"));
    }
    if (platform::Application *const application = platform::Application::shared())
        application->terminate();
    else
        QApplication::quit();
}
