/*
 * The progress sheet of one sync run. Sync code may report from any thread. Each report takes a
 * rising ticket when it is made, then reaches the main queue through a high-priority global queue.
 * freshParts compares the ticket against the last ticket shown for each part (step line, overall
 * line, overall bar), so a report that lands late never overwrites a newer one. Completion enables
 * OK and tells the delegate. Cancel first asks the running controller to stop safely and, if the
 * run is still busy after a delay, offers a force cancel. A deletion question is asked in an alert
 * on the sheet, and its answer goes to the deletions-warning delegate.
 */
#include "app/HMSyncProgressController.h"

#include "ui_HMSyncProgressController.h"

#include "app/HMAppDelegate.h"
#include "app/HMMainWindowController.h"
#include "foundation/GlobalVariables.h"
#include "google/HMGoogleSync.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/NotificationCenter.h"
#include "sync/HMBackgroundSyncManager.h"
#include "sync/HMSyncController.h"

#include <QPalette>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>

namespace {

// Bar values are thousandths: barValue, showCompletion, setOneHundredPercentProgress and
// getSyncProgressPercentage all scale by this.
constexpr int kBarSteps = 1000;

// Maps a fraction to bar steps, for example 0.4567 gives 457, 1.2 is clamped to 1000, -0.1 to 0,
// and NaN or infinity give 0.
int barValue(double fraction)
{
    if (!std::isfinite(fraction))
        return 0;
    return int(std::lround(std::clamp(fraction, 0.0, 1.0) * kBarSteps));
}

// A failed run's overall bar is full because the run is over, not because it went well: it takes the
// colour of an error, which the theme's own highlight gets back for the next run.
void showBarFailed(QProgressBar &bar, bool hasFailed)
{
    // A successful or new run gets a default palette back, dropping the red left by an earlier
    // failure.
    if (!hasFailed) {
        bar.setPalette(QPalette());
        return;
    }
    QPalette palette = bar.palette();
    palette.setColor(QPalette::Highlight, QColor(192, 28, 40));
    bar.setPalette(palette);
}

// Returns null when there is no delegate, no background manager, or no controller for this
// process.
std::shared_ptr<HMSyncController> controllerOfTheApplication()
{
    HMAppDelegate *const appDelegate = HMAppDelegate::sharedDelegate();
    const std::shared_ptr<HMBackgroundSyncManager> manager = appDelegate ? appDelegate->backgroundSyncManager() : nullptr;
    return manager ? manager->syncControllerForCurrentProcess() : nullptr;
}

// The default scheduler runs the step on the global queue, not the main one, so the step itself
// must hop to main before touching widgets.
void scheduleOnGlobalQueue(std::chrono::milliseconds delay, std::function<void()> step)
{
    platform::DispatchQueue::global()->after(std::chrono::duration_cast<platform::DispatchDuration>(delay),
                                             std::move(step));
}

} // namespace

// The defaults are the global-queue scheduler and the lookup of the application's running sync
// controller.
HMSyncProgressController::HMSyncProgressController()
    : FormWindowController(QStringLiteral("HMSyncProgressController")), m_scheduler(scheduleOnGlobalQueue),
      m_runningController(controllerOfTheApplication)
{
}

HMSyncProgressController::~HMSyncProgressController() = default;

void HMSyncProgressController::windowDidLoad()
{
    platform::consoleLog(QStringLiteral("[5]"));
    // The reauthorize pair and the force-cancel button stay hidden until
    // displayReauthorizationButtons or the cancel timer shows them.
    m_ui->reauthorizeButton->setVisible(false);
    m_ui->customCancelButton->setVisible(false);
    m_ui->forceCancelButton->setVisible(false);
    connect(m_ui->okButton, &QPushButton::clicked, this, [this] { okButtonSelected(); });
    connect(m_ui->cancelButton, &QPushButton::clicked, this, [this] { cancelButtonSelected(); });
    connect(m_ui->forceCancelButton, &QPushButton::clicked, this, [this] { forceCancelButtonSelected(); });
    connect(m_ui->reauthorizeButton, &QPushButton::clicked, this, [this] { reauthorizeClicked(); });
    connect(m_ui->customCancelButton, &QPushButton::clicked, this, [this] { customCancelClicked(); });
    // shared_from_this requires that the sheet is already owned by a std::shared_ptr when its
    // window loads.
    GlobalVariables::setCurrentSyncProgressController(shared_from_this());
}

void HMSyncProgressController::runTwoHops(unsigned parts, std::function<void(HMSyncProgressController &, unsigned)> work)
{
    // The sheet is held weakly, so reports delivered after it is gone do nothing.
    const std::weak_ptr<HMSyncProgressController> sheet = weak_from_this();
    // The ticket is taken on the caller's thread at call time, so a report's order is the order of
    // the calls, not the order in which the two hops finish.
    const std::uint64_t ticket = takeTicket();
    platform::DispatchQueue::global(platform::QueuePriority::High)->async([sheet, parts, ticket, work = std::move(work)]() mutable {
        platform::DispatchQueue::main()->async([sheet, parts, ticket, work = std::move(work)] {
            if (const std::shared_ptr<HMSyncProgressController> shown = sheet.lock())
                work(*shown, shown->freshParts(parts, ticket));
        });
    });
}

std::uint64_t HMSyncProgressController::takeTicket()
{
    // Returns the counter's new value, so each ticket is larger than every ticket taken before it,
    // whatever thread took it.
    return m_nextTicket.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Bit i of parts maps to slot i of m_lastShownTickets. For example, report A takes ticket 5 for
// the step line and B takes 6 for the step line and bar. If B runs first it records 6 in both
// slots, and when A arrives 5 is not above 6, so A gets 0 and is dropped.
unsigned HMSyncProgressController::freshParts(unsigned parts, std::uint64_t ticket)
{
    unsigned fresh = 0;
    for (std::size_t index = 0; index < m_lastShownTickets.size(); ++index) {
        const unsigned part = 1u << index;
        if ((parts & part) != 0 && ticket > m_lastShownTickets[index]) {
            m_lastShownTickets[index] = ticket;
            fresh |= part;
        }
    }
    return fresh;
}

void HMSyncProgressController::showStepMessage(const QString &message)
{
    // Called for its effect of loading the window, so that m_ui's widgets exist before they are
    // written.
    window();
    m_ui->stepNotificationLabel->setText(message);
    // A range of zero to zero makes the step bar a busy indicator rather than a measured one.
    m_ui->stepNotificationProgress->setRange(0, 0);
}

void HMSyncProgressController::setUserMessageDirectly(const QString &message)
{
    runTwoHops(kStepLine, [message](HMSyncProgressController &sheet, unsigned fresh) {
        if ((fresh & kStepLine) != 0)
            sheet.showStepMessage(message);
    });
}

void HMSyncProgressController::setUserMessageDirectlyNoQueue(const QString &message)
{
    // A ticket is taken even on the main thread, so reports queued earlier cannot overwrite this
    // message later.
    const std::uint64_t ticket = takeTicket();
    if (platform::DispatchQueue::isMainThread()) {
        if (freshParts(kStepLine, ticket) != 0)
            showStepMessage(message);
        return;
    }
    const std::weak_ptr<HMSyncProgressController> sheet = weak_from_this();
    // Off the main thread it takes one hop straight to the main queue, skipping the global-queue
    // hop of runTwoHops.
    platform::DispatchQueue::main()->async([sheet, message, ticket] {
        const std::shared_ptr<HMSyncProgressController> shown = sheet.lock();
        if (shown && shown->freshParts(kStepLine, ticket) != 0)
            shown->showStepMessage(message);
    });
}

void HMSyncProgressController::setUserMessageDirectly(const QString &message, double progress)
{
    // The line and the bar are checked apart: if a newer step-only message already shows, the line
    // is kept but the bar may still move.
    runTwoHops(kStepLine | kOverallBar, [message, progress](HMSyncProgressController &sheet, unsigned fresh) {
        sheet.window();
        if ((fresh & kStepLine) != 0)
            sheet.m_ui->stepNotificationLabel->setText(message);
        if ((fresh & kOverallBar) != 0)
            sheet.m_ui->overallNotificationProgress->setValue(barValue(progress));
    });
}

void HMSyncProgressController::setOverallMessageDirectly(const QString &message, double progress)
{
    // The overall bar follows the step reports only; the number is not used here.
    static_cast<void>(progress);
    runTwoHops(kOverallLine, [message](HMSyncProgressController &sheet, unsigned fresh) {
        sheet.window();
        // Equal text is not set again.
        if ((fresh & kOverallLine) != 0 && sheet.m_ui->overallNotificationLabel->text() != message)
            sheet.m_ui->overallNotificationLabel->setText(message);
    });
}

void HMSyncProgressController::syncCompleted(const QString &errorText)
{
    // The completion takes its ticket now, so a report made after this call still wins its part,
    // while the buttons and the delegate are always updated.
    runTwoHops(kAllParts,
               [errorText](HMSyncProgressController &sheet, unsigned fresh) { sheet.showCompletion(errorText, fresh); });
}

// The buttons, the console line and the delegate always hear of the end; a line or the bar only
// when no report posted after the end has written it.
void HMSyncProgressController::showCompletion(const QString &errorText, unsigned fresh)
{
    window();
    m_ui->okButton->setEnabled(true);
    m_ui->cancelButton->setEnabled(false);
    // Nothing is left to force: an ended run offers OK alone, and a pending cancel timer shows nothing.
    m_ui->forceCancelButton->setVisible(false);
    m_hasCancelTimer = false;
    const QString outcome = errorText.isEmpty() ? QStringLiteral("Sync Complete") : QStringLiteral("Sync did not finish");
    if ((fresh & kOverallLine) != 0) {
        m_ui->overallNotificationLabel->setText(outcome);
        // The title says what the sheet shows: the sync is over.
        window()->setWindowTitle(outcome);
    }
    if ((fresh & kOverallBar) != 0) {
        m_ui->overallNotificationProgress->setValue(kBarSteps);
        showBarFailed(*m_ui->overallNotificationProgress, !errorText.isEmpty());
    }
    if ((fresh & kStepLine) != 0) {
        m_ui->stepNotificationLabel->setText(errorText);
        // The step that failed did not get done: its bar stays empty.
        m_ui->stepNotificationProgress->setRange(0, 1);
        // Success leaves the step bar full (1 of 1); failure leaves it empty.
        m_ui->stepNotificationProgress->setValue(errorText.isEmpty() ? 1 : 0);
    }
    // The end on the console too, for whoever runs the application from a terminal or a script.
    platform::consoleLog(errorText.isEmpty() ? QStringLiteral("Sync Complete")
                                             : QStringLiteral("Sync did not finish: %1").arg(errorText));
    // The delegate is told on every completion that is delivered, even when no part was fresh.
    if (m_delegate != nullptr)
        m_delegate->syncCompleted();
}

void HMSyncProgressController::setDeletionsWarningDelegate(HMDeletionsWarningDelegate *delegate)
{
    m_deletionsWarningDelegate = delegate;
}

float HMSyncProgressController::getSyncProgressPercentage() const
{
    // Despite its name it returns a fraction from 0 to 1, for example 457 thousandths gives 0.457,
    // and 0 before the window loads.
    return float(overallProgressPermille()) / float(kBarSteps);
}

void HMSyncProgressController::setOneHundredPercentProgress()
{
    window();
    // The bar is written directly, without a ticket, so bar reports already queued can still
    // change it afterwards.
    m_ui->overallNotificationProgress->setValue(kBarSteps);
}

void HMSyncProgressController::updateViewSyncIsRunning(bool isRunning)
{
    platform::consoleLog(QStringLiteral("[3]"));
    window();
    // OK and Cancel are opposite: only one is enabled at a time.
    m_ui->okButton->setEnabled(!isRunning);
    m_ui->cancelButton->setEnabled(isRunning);
    if (isRunning) {
        window()->setWindowTitle(QStringLiteral("Synchronizing"));
        // A new run clears the error colour of a failed earlier run.
        showBarFailed(*m_ui->overallNotificationProgress, false);
    }
}

void HMSyncProgressController::showProgressControllerAsSheet()
{
    const std::weak_ptr<HMSyncProgressController> sheet = weak_from_this();
    window();
    // A sheet shown again for a run that goes on says so, whatever an earlier run left there.
    if (!m_ui->okButton->isEnabled())
        window()->setWindowTitle(QStringLiteral("Synchronizing"));
    // When the sheet ends, the window is hidden only if the controller still lives and its window
    // was loaded.
    beginSheet(m_parentWindow, [sheet](int) {
        const std::shared_ptr<HMSyncProgressController> ended = sheet.lock();
        if (ended && ended->isWindowLoaded())
            ended->window()->hide();
    });
}

bool HMSyncProgressController::isVisible()
{
    // Checks for a loaded window first, so asking does not load the form.
    return isWindowLoaded() && window()->isVisible();
}

void HMSyncProgressController::okButtonSelected()
{
    endSheet(platform::NSModalResponseOK);
    if (isWindowLoaded())
        window()->hide();
}

void HMSyncProgressController::cancelButtonSelected()
{
    // Google direct runs skip the timer and the force-cancel offer and are cancelled at once.
    if (GlobalVariables::getIsGoogleDirect()) {
        cancelGoogleSync();
        return;
    }
    // The generation makes a timer from an earlier click do nothing. showCompletion and
    // alertDidEnd clear m_hasCancelTimer, so a run that ends before the delay also shows no
    // button.
    const quint64 generation = ++m_cancelTimerGeneration;
    m_hasCancelTimer = true;
    if (const std::shared_ptr<HMSyncController> controller = runningController())
        controller->safelyCancelSync();
    window();
    m_ui->cancelButton->setEnabled(false);
    const std::weak_ptr<HMSyncProgressController> sheet = weak_from_this();
    // The timer reads the run's state on the scheduler's thread and shows the button on the main queue.
    m_scheduler(kForceCancelDelay, [sheet, generation, source = m_runningController] {
        const std::shared_ptr<HMSyncController> controller = source ? source() : nullptr;
        const bool isBusy = controller && controller->syncState() != HMSyncState::Idle;
        platform::DispatchQueue::main()->async([sheet, generation, isBusy] {
            const std::shared_ptr<HMSyncProgressController> shown = sheet.lock();
            if (!shown || !shown->m_hasCancelTimer || shown->m_cancelTimerGeneration != generation)
                return;
            shown->m_hasCancelTimer = false;
            // Force cancel is offered only if the run is not Idle when the delay ends.
            if (isBusy)
                shown->m_ui->forceCancelButton->setVisible(true);
        });
    });
}

void HMSyncProgressController::forceCancelButtonSelected()
{
    if (GlobalVariables::getIsGoogleDirect()) {
        cancelGoogleSync();
        return;
    }
    const std::shared_ptr<HMSyncController> controller = runningController();
    // Force cancel does nothing for a missing or idle controller.
    if (controller && controller->syncState() != HMSyncState::Idle)
        controller->forceCancelSync();
}

// A Google run hears the notification in its driver and the direct call in its stage machine.
void HMSyncProgressController::cancelGoogleSync()
{
    // Both are sent, and the direct call is skipped when no Google run is registered.
    platform::NotificationCenter::defaultCenter().postNotificationName(QStringLiteral("kHMGoogleDirectSyncCancelSync"));
    if (const std::shared_ptr<HMGoogleSync> run = GlobalVariables::getGoogleDirectSyncController())
        run->cancelSynchronization();
}

std::shared_ptr<HMSyncController> HMSyncProgressController::runningController() const
{
    // Returns null when no lookup is set.
    return m_runningController ? m_runningController() : nullptr;
}

void HMSyncProgressController::displayDeletionWarningWithMessage(const QString &message)
{
    // This message is queued through two hops, so it appears after the alert has been put up
    // below.
    setUserMessageDirectly(QStringLiteral("Please respond to deletions warning."));
    window();
    // Both buttons stay disabled until alertDidEnd enables Cancel again.
    m_ui->okButton->setEnabled(false);
    m_ui->cancelButton->setEnabled(false);
    m_deletionsWarningIsDisplaying = true;
    platform::Application *const application = platform::Application::shared();
    // The application comes to the front so that the question is seen.
    if (application != nullptr)
        application->activateIgnoringOtherApps();
    m_deletionAlert = std::make_unique<platform::Alert>();
    m_deletionAlert->addButtonWithTitle(QStringLiteral("Yes"));
    m_deletionAlert->addButtonWithTitle(QStringLiteral("No"));
    m_deletionAlert->setMessageText(message);
    m_deletionAlert->setInformativeText(QString());
    m_deletionAlert->setAlertStyle(platform::AlertStyle::Warning);
    const std::weak_ptr<HMSyncProgressController> sheet = weak_from_this();
    m_deletionAlert->beginSheetModalForWindow(window(), [sheet](int returnCode) {
        if (const std::shared_ptr<HMSyncProgressController> shown = sheet.lock())
            shown->alertDidEnd(returnCode);
    });
    GlobalVariables::setDeletionsWarningIsShowing(true);
}

void HMSyncProgressController::alertDidEnd(int returnCode)
{
    platform::consoleLog(QStringLiteral("[4]"));
    platform::consoleLog(QStringLiteral("returnCode %1").arg(returnCode));
    GlobalVariables::setSyncInterruptMessage(QString());
    m_ui->okButton->setEnabled(false);
    m_ui->cancelButton->setEnabled(true);
    // The first button is "Yes", so any other return code means do not delete.
    const bool shouldDelete = returnCode == platform::NSAlertFirstButtonReturn;
    platform::consoleLog(shouldDelete ? QStringLiteral("OK!") : QStringLiteral("Cancel!"));
    // Without a delegate the answer goes nowhere.
    if (m_deletionsWarningDelegate != nullptr)
        m_deletionsWarningDelegate->deletionsWarningReceivedResponse(shouldDelete);
    // The question's sheet has ended: the next sheet end is the cancel timer's again.
    if (m_deletionsWarningIsDisplaying) {
        m_deletionsWarningIsDisplaying = false;
    } else {
        m_hasCancelTimer = false;
    }
    // The alert may not be destroyed inside its own completion; it goes on the next pass.
    platform::DispatchQueue::main()->async([alert = std::shared_ptr<platform::Alert>(std::move(m_deletionAlert))] {});
}

void HMSyncProgressController::displayReauthorizationButtons()
{
    window();
    // The button row holds the pair beside the OK and Cancel they stand in for.
    m_ui->okButton->setVisible(false);
    m_ui->cancelButton->setVisible(false);
    m_ui->reauthorizeButton->setVisible(true);
    m_ui->customCancelButton->setText(QStringLiteral("Cancel"));
    m_ui->customCancelButton->setVisible(true);
}

void HMSyncProgressController::displayNormalButtons()
{
    window();
    m_ui->okButton->setVisible(true);
    m_ui->cancelButton->setVisible(true);
    m_ui->reauthorizeButton->setVisible(false);
    m_ui->customCancelButton->setVisible(false);
}

void HMSyncProgressController::reauthorizeClicked()
{
    platform::consoleLog(QStringLiteral("reauthorizeClicked"));
    // Normal buttons come back first, so a sheet shown again offers OK and Cancel.
    displayNormalButtons();
    okButtonSelected();
    // The Google sign-in sheet opens over the main window with its browser sign-in started.
    const std::shared_ptr<HMMainWindowController> mainWindow = GlobalVariables::getMainWindowController();
    platform::consoleLog(QStringLiteral("mainWindow %1").arg(mainWindow ? QStringLiteral("HMMainWindowController") : QStringLiteral("(null)")));
    // Nothing opens when no main window controller is registered.
    if (mainWindow)
        mainWindow->autoLaunchGoogleDirectSettings();
}

void HMSyncProgressController::customCancelClicked()
{
    platform::consoleLog(QStringLiteral("customCancelClicked"));
    // This only ends the sheet, like OK; it sends no cancel request to the run.
    okButtonSelected();
}

QString HMSyncProgressController::overallText() const
{
    // These readers return empty text or 0 before the window loads instead of loading it.
    return isWindowLoaded() ? m_ui->overallNotificationLabel->text() : QString();
}

QString HMSyncProgressController::stepText() const
{
    return isWindowLoaded() ? m_ui->stepNotificationLabel->text() : QString();
}

int HMSyncProgressController::overallProgressPermille() const
{
    return isWindowLoaded() ? m_ui->overallNotificationProgress->value() : 0;
}
