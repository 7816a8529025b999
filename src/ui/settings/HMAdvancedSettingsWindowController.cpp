/*
 * Runs the advanced-settings sheet for one profile, shown over a parent window. windowDidLoad
 * prunes tabs and tagged controls according to the configuration flags, fills fields from the
 * profile and the user defaults, and localises texts. showPanel begins the sheet and fills the
 * sync-interval box from kIntervals, matching the profile's stored code. Selecting a tab may first
 * ask for calendar and reminders access before the tab is opened. closePanel validates the
 * days-back field, checks the reminder list, writes the interval and folder picks into the
 * profile, saves it through the profile manager and ends the sheet; m_isClosed makes a second
 * close return at once.
 */
#include "ui/settings/HMAdvancedSettingsWindowController.h"

#include "ui_HMAdvancedSettingsWindowController.h"

#include "app/HMAppDelegate.h"
#include "datasources/calendar/HMCalendarData.h"
#include "datasources/tasks/HMTaskData.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/ComboBoxDataSource.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/View.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/ProcessInfo.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QDate>
#include <limits>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimeZone>

namespace {

// A scroll area that asks for the whole size of its contents but gives way to a screen too small for
// them, down to a small least size: the contents then scroll.
class ShrinkingScroller final : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;

    // Asks for the contents' full height, and for their width plus a vertical scroll bar's width,
    // so the contents still fit side by side with the bar when it shows.
    QSize sizeHint() const override
    {
        const QSize contents = widget() != nullptr ? widget()->sizeHint() : QSize();
        return QSize(contents.width() + verticalScrollBar()->sizeHint().width(), contents.height());
    }
    QSize minimumSizeHint() const override
    {
        // boundedTo keeps the smaller value of each dimension. A contents minimum of 500x400
        // becomes 320x120, so the layout may shrink the area that far and the rest scrolls; a
        // minimum already below the bound, such as 200x90, is kept as it is.
        const QSize least = widget() != nullptr ? widget()->minimumSizeHint() : QSize();
        return least.boundedTo(QSize(kLeastScrollerWidth, kLeastScrollerHeight));
    }

private:
    static constexpr int kLeastScrollerWidth = 320;
    static constexpr int kLeastScrollerHeight = 120;
};

// One row of kIntervals. saveAutosyncState matches the chosen text against name, and enabled and
// code are what it stores as the profile's background-sync flag and interval.
struct IntervalChoice
{
    const char *name;
    bool enabled;
    qint64 code;
};

// The automatic sync intervals by list position: the name shown and what the profile stores.
constexpr IntervalChoice kIntervals[] = {
    {"Manual", false, 0},         {"Automatic", true, 15}, {"15 Minutes", true, 30}, {"30 Minutes", true, 45},
    {"One Hour", true, 60},       {"Two Hours", true, 75}, {"Four Hours", true, 90},
};

// User-defaults key that windowDidLoad reads into the global ddLogLevel.
const QString kLogLevelKey = QStringLiteral("LogLevel");
// User-defaults key for the days back, used only when isConfiguredForOutlook is false; under that
// flag the profile holds the value instead.
const QString kDateRangeDaysBackKey = QStringLiteral("DateRangeDaysBack");
// Shown by checkReminderList when no task calendars were counted; the sheet still closes after it.
const QString kNoReminderListsMessage = QStringLiteral(
    "No Reminder lists found.\nPlease create at least one Reminder list in Apple Reminders, then come back and "
    "finish configuring Harrowmere.");
// Shown by checkReminderList when task calendars exist but none is chosen; the close is refused
// after it.
const QString kInvalidReminderListMessage = QStringLiteral(
    "Invalid default reminder list selected. Go to the Tasks tab and select a valid reminder list.");

// The integer a text starts with (white space, a sign and digits), 0 when it starts with none; values
// beyond 64 bits are held at the nearest end.
qint64 integerValue(const QString &text)
{
    // Compiled once. The capture takes an optional sign and digits after leading white space, so "
    // -12abc" gives "-12" and "abc" gives no match.
    static const QRegularExpression leading(QStringLiteral("^\\s*([+-]?\\d+)"));
    const QRegularExpressionMatch match = leading.match(text);
    if (!match.hasMatch())
        return 0;
    bool fits = false;
    // toLongLong reports failure on overflow; the sign then picks the limit, so twenty nines give
    // the qint64 maximum and a minus sign before them gives the minimum.
    const qint64 value = match.captured(1).toLongLong(&fits);
    if (fits)
        return value;
    return match.captured(1).startsWith(u'-') ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
}

QString localized(const QString &key)
{
    return platform::Bundle::localizedString(key);
}

// A localised name as a title: its first letter in upper case.
QString titled(QString text)
{
    // The empty check keeps text[0] from indexing past the end.
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

} // namespace

// Prefers the application delegate's defaults and falls back to the standard defaults when there
// is no shared delegate.
platform::UserDefaults &HMAdvancedSettingsWindowController::userDefaults()
{
    HMAppDelegate *const delegate = HMAppDelegate::sharedDelegate();
    return delegate != nullptr ? delegate->userDefaults() : platform::UserDefaults::standardUserDefaults();
}

HMAdvancedSettingsWindowController::HMAdvancedSettingsWindowController()
    : FormWindowController(QStringLiteral("HMAdvancedSettingsWindowController"), platform::WindowKind::Document)
{
}

void HMAdvancedSettingsWindowController::loadInterface(QDialog &window)
{
    FormWindowController::loadInterface(window);
    // Lets eventFilter see the window's Escape presses and close requests.
    window.installEventFilter(this);
    // The tabs scroll where the screen is too small for them (scale 2 on a small screen), so that the
    // Close button beside and below them stays on the screen.
    auto *const scroller = new ShrinkingScroller(&window);
    scroller->setObjectName(QStringLiteral("settingsTabScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    // replaceWidget puts the scroller where the tab widget was in the layout and returns the old
    // layout item. Deleting that item frees only the item, not the tab widget. setWidget then
    // moves the tab widget into the scroller, so this order has to hold: the tab widget has to be
    // in the layout when it is replaced.
    delete window.layout()->replaceWidget(ui().settingsTabView, scroller);
    scroller->setWidget(ui().settingsTabView);
}

// The sheet has no cancel: Escape and a request to close the window run the close button.
bool HMAdvancedSettingsWindowController::eventFilter(QObject *watched, QEvent *event)
{
    // Only the loaded window's own events are handled here; every other object goes to the base
    // filter.
    if (isWindowLoaded() && watched == window()) {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            closePanel();
            return true;
        }
        // The close is ignored so the window stays until endSheet. When closePanel refuses because
        // of the reminder list, the sheet simply stays open.
        if (event->type() == QEvent::Close && isSheetOpen()) {
            event->ignore();
            closePanel();
            return true;
        }
    }
    return platform::WindowController::eventFilter(watched, event);
}

void HMAdvancedSettingsWindowController::showPanel()
{
    GlobalVariables::setAdvancedSettingsIsOpen(true);
    // Cleared on every opening so that closePanel does its work again on a reopened sheet.
    m_isClosed = false;
    beginSheet(parentWindow);
    // The names are filled once. windowDidLoad does the same, and whichever runs first fills them.
    if (m_updateIntervalArray.isEmpty()) {
        for (const IntervalChoice &choice : kIntervals)
            m_updateIntervalArray.append(QLatin1String(choice.name));
    }
    QComboBox &intervals = *m_ui->updateIntevalComboBox;
    // While the box is cleared and refilled, any handler connected to it gets no signals.
    const QSignalBlocker blocker(intervals);
    intervals.setEditable(false);
    intervals.clear();
    intervals.addItems(m_updateIntervalArray);
    // Manual, at position 0, is the default. A profile with sync disabled or an interval of 0
    // stays on it.
    intervals.setCurrentIndex(0);
    const qint64 interval = profile->backgroundSyncInterval().toLongLong();
    if (profile->backgroundSyncEnabled() && interval != 0) {
        // The search starts at 1 because position 0 is Manual. A stored interval of 60 selects
        // position 4; a code not in the table leaves Manual.
        for (qsizetype position = 1; position < qsizetype(std::size(kIntervals)); ++position) {
            if (kIntervals[position].code == interval)
                intervals.setCurrentIndex(int(position));
        }
    }
    // Has to run after the selection, because the blackout controls are enabled or disabled by the
    // chosen position.
    configureBlackoutPeriodView();
}

void HMAdvancedSettingsWindowController::windowDidLoad()
{
    // Under isConfiguredForOutlook the days back come from the profile; otherwise they come from
    // the user defaults and the tagged controls are removed.
    if (isConfiguredForOutlook) {
        loadOutlookOptions();
        if (isGoogleDirect)
            removeTagged({1012, 1013, 1015});
    } else {
        const QVariant daysBack = userDefaults().objectForKey(kDateRangeDaysBackKey);
        // A missing key shows "90".
        m_ui->dateRangeDaysField->setText(daysBack.isValid() ? daysBack.toString() : QStringLiteral("90"));
        removeTagged({1012, 1013, 1015});
    }
    if (m_updateIntervalArray.isEmpty()) {
        for (const IntervalChoice &choice : kIntervals)
            m_updateIntervalArray.append(QLatin1String(choice.name));
    }
    // Tabs are removed before localizeXib, so only the tabs that remain get localised titles.
    filterTabs();
    ddLogLevel.store(int32_t(userDefaults().integerForKey(kLogLevelKey)));
    // The checkbox is checked only when the stored level is above 6.
    m_ui->loggingEnabledCheckbox->setChecked(ddLogLevel.load() > 6);
    // Shown by "View Log Files", for desktops where no file manager opens the folder.
    m_ui->logFolderField->hide();
    localizeXib();
    replaceTwoWayDeletionName();
    m_ui->runAtLoginButton->setChecked(userDefaults().boolForKey(QLatin1String(kLaunchAtLoginKey)));
    m_ui->runAtLoginButton->show();
    m_ui->appStoreRunAtLoginButton->hide();
    // Both pickers start at today's midnight. configureBlackoutPeriodView then sets them from the
    // profile wherever the profile holds minutes.
    for (QDateTimeEdit *picker : {m_ui->startTimePicker, m_ui->endTimePicker}) {
        platform::configureTimePicker(*picker);
        picker->setDateTime(todaysDateWithMinutesFromMidnight(0));
    }
    loadConduitControls();
    loadChoicePopUps();
    connectControls();
    connectOptionHandlers();
}

// A missing days-back value shows 90. Attendees and completed tasks are checked unless the profile
// says exactly "no", so an unset value checks them; organizer meetings are checked only for
// exactly "yes".
void HMAdvancedSettingsWindowController::loadOutlookOptions()
{
    const QVariant daysBack = profile->dateRangeCalendarDaysBack();
    m_ui->dateRangeDaysField->setText(daysBack.isValid() ? QString::number(daysBack.toLongLong()) : QStringLiteral("90"));
    m_ui->syncAttendeesCheckbox->setChecked(profile->shouldSyncAttendees() != u"no");
    m_ui->syncCompletedTasksButton->setChecked(profile->shouldSyncCompletedTasks() != u"no");
    m_ui->syncOrganizerMeetingsButton->setChecked(profile->shouldSyncOrganizerMeetings() == u"yes");
}

// Takes the controls with the tags out of the sheet for good (only the tab on screen is searched):
// hidden, disabled and untagged, so no later search finds them; the outlets stay valid.
void HMAdvancedSettingsWindowController::removeTagged(std::initializer_list<qint64> tags, QWidget *page)
{
    for (qint64 tag : tags) {
        // With no page, the search is made from the window among the controls on screen.
        QWidget *const view = page != nullptr ? platform::viewWithTag(page, tag) : platform::viewWithTagOnScreen(window(), tag);
        if (view != nullptr) {
            view->hide();
            view->setEnabled(false);
            // A tag of 0 makes later tag searches, such as localizeTaggedControls, pass over the
            // view.
            platform::setTag(*view, 0);
        }
    }
}

// Under isConfiguredForOutlook the four listed tabs are kept; otherwise every tab but
// OutlookFoldersTabView is kept. isSimplified also removes every tab but OverviewTabView. For
// example, a simplified sheet without the Outlook flag keeps only OverviewTabView.
void HMAdvancedSettingsWindowController::filterTabs()
{
    static const QStringList outlookTabs = {QStringLiteral("OverviewTabView"), QStringLiteral("OutlookFoldersTabView"),
                                            QStringLiteral("GeneralTabView"), QStringLiteral("AdvancedTabView")};
    // The identifiers are collected before any removal, so removing tabs cannot shift the
    // iteration.
    for (const QString &identifier : tabIdentifiers()) {
        const bool keep = isConfiguredForOutlook ? outlookTabs.contains(identifier)
                                                 : identifier != u"OutlookFoldersTabView";
        if (!keep || (isSimplified && identifier != u"OverviewTabView"))
            removeTab(identifier);
    }
}

void HMAdvancedSettingsWindowController::removeTab(const QString &identifier)
{
    QTabWidget &tabs = *m_ui->settingsTabView;
    QWidget *const page = tabViewItemWithIdentifier(identifier);
    if (page == nullptr)
        return;
    // Removing the current tab would otherwise emit currentChanged for the tab that takes its
    // place.
    const QSignalBlocker blocker(tabs);
    tabs.removeTab(tabs.indexOf(page));
    // QTabWidget::removeTab does not delete the page. Parenting it to the window keeps it owned,
    // and hiding it stops it drawing over the window.
    page->setParent(window());
    page->hide();
}

QStringList HMAdvancedSettingsWindowController::tabIdentifiers() const
{
    QStringList identifiers;
    for (int i = 0; i < m_ui->settingsTabView->count(); ++i)
        identifiers.append(m_ui->settingsTabView->widget(i)->objectName());
    return identifiers;
}

// Returns the first tab whose object name matches, or nullptr for a removed or unknown identifier.
QWidget *HMAdvancedSettingsWindowController::tabViewItemWithIdentifier(const QString &identifier) const
{
    for (int i = 0; i < m_ui->settingsTabView->count(); ++i) {
        if (m_ui->settingsTabView->widget(i)->objectName() == identifier)
            return m_ui->settingsTabView->widget(i);
    }
    return nullptr;
}

void HMAdvancedSettingsWindowController::selectTabViewItemWithIdentifier(const QString &identifier)
{
    if (QWidget *page = tabViewItemWithIdentifier(identifier))
        m_ui->settingsTabView->setCurrentWidget(page);
}

// Acts only when the stored name is "two_way", and replaces it with a sentence. When
// isConfiguredForGoogle is also set, the second text overwrites the first.
void HMAdvancedSettingsWindowController::replaceTwoWayDeletionName()
{
    if (profile->syncDeletionsName() != u"two_way")
        return;
    if (isConfiguredForOutlook) {
        profile->setSyncDeletionsName(QStringLiteral(
            "Outlook is the primary database, records deleted on the device will be ignored"));
        if (isConfiguredForGoogle) {
            profile->setSyncDeletionsName(QStringLiteral(
                "Outlook is the primary database, records deleted in Google will be ignored"));
        }
    } else {
        profile->setSyncDeletionsName(QStringLiteral(
            "Mac is the primary database, records deleted in Quillpad will be ignored"));
    }
}

QString HMAdvancedSettingsWindowController::deviceName() const
{
    // A null type name falls back to "the device". isConfiguredForGoogle overrides whatever was
    // found. Two known type names then become display names, and any other name is shown as
    // stored.
    QString device = profile->deviceTypeName().isNull() ? QStringLiteral("the device") : profile->deviceTypeName();
    if (isConfiguredForGoogle)
        device = QStringLiteral("Google");
    if (device == u"quillnest_devicetype")
        device = QStringLiteral("Quillnest");
    else if (device == u"android")
        device = QStringLiteral("Android");
    return device;
}

void HMAdvancedSettingsWindowController::localizeXib()
{
    const QString device = deviceName();
    static const QMap<QString, QString> tabKeys = {{QStringLiteral("OverviewTabView"), QStringLiteral("overview")},
                                                   {QStringLiteral("CalendarTabView"), QStringLiteral("calendar")},
                                                   {QStringLiteral("TaskTabView"), QStringLiteral("tasks")},
                                                   {QStringLiteral("GeneralTabView"), QStringLiteral("General")}};
    QTabWidget &tabs = *m_ui->settingsTabView;
    for (int i = 0; i < tabs.count(); ++i) {
        // Tabs with no key in tabKeys keep their titles from the form.
        const QString key = tabKeys.value(tabs.widget(i)->objectName());
        if (!key.isEmpty())
            tabs.setTabText(i, titled(localized(key)));
    }
    localizeTaggedControls(device);
    m_ui->rereadAppleOnNextSyncCheckbox->setText(
        localized(isConfiguredForOutlook ? QStringLiteral("Reread Outlook records on next sync")
                                         : QStringLiteral("reread_apple_records")));
    m_ui->rereadDeviceOnNextSyncCheckbox->setText(localized(QStringLiteral("reread_%@_records")).replace(QStringLiteral("%@"), device));
}

void HMAdvancedSettingsWindowController::localizeTaggedControls(const QString &device)
{
    // Looks the tag up in the whole window. A view that is missing, or that is neither a label nor
    // a button, is left alone.
    const auto setText = [this](qint64 tag, const QString &text) {
        QWidget *const view = platform::viewWithTag(window(), tag);
        if (auto *label = qobject_cast<QLabel *>(view))
            label->setText(text);
        else if (auto *button = qobject_cast<QAbstractButton *>(view))
            button->setText(text);
    };
    setText(1001, localized(QStringLiteral("general_settings")));
    setText(1002, localized(QStringLiteral("wipe_%@_records")).replace(QStringLiteral("%@"), device));
    setText(1005, localized(QStringLiteral("data_types_to_sync")));
    setText(1014, localized(QStringLiteral("deletion_preferences")));
    const QStringList conduits = {QStringLiteral("contacts"), QStringLiteral("calendar"), QStringLiteral("tasks"),
                                  QStringLiteral("memos")};
    // Conduit i uses tag 1006+2i for its title and 1007+2i for its wipe text; i = 2, "tasks", uses
    // 1010 and 1011.
    for (qsizetype i = 0; i < conduits.size(); ++i) {
        const QString name = localized(conduits[i]);
        setText(1006 + 2 * i, titled(name));
        QString wipe = localized(QStringLiteral("wipe_%@_in_%@"));
        // The first "%@" gets the conduit name and every later one the device. A text "Wipe %@ in
        // %@", with "calendar" and "the device", becomes "Wipe calendar in the device".
        const qsizetype first = wipe.indexOf(QStringLiteral("%@"));
        if (first >= 0)
            wipe.replace(first, 2, name);
        setText(1007 + 2 * i, wipe.replace(QStringLiteral("%@"), device));
    }
}

void HMAdvancedSettingsWindowController::configureBlackoutPeriodView()
{
    Ui::HMAdvancedSettingsWindowController &ui = *m_ui;
    const bool between = profile->useBlackoutPeriod();
    ui.alwaysSynchronizeRadioButton->setChecked(!between);
    ui.onlySynchronizeBetweenTheseTimesRadioButton->setChecked(between);
    // Position 0, Manual, disables both radio buttons. The pickers are enabled only when the sync
    // is not manual and the between-times button is checked.
    const bool manual = ui.updateIntevalComboBox->currentIndex() == 0;
    ui.alwaysSynchronizeRadioButton->setEnabled(!manual);
    ui.onlySynchronizeBetweenTheseTimesRadioButton->setEnabled(!manual);
    const bool pickersEnabled = !manual && ui.onlySynchronizeBetweenTheseTimesRadioButton->isChecked();
    ui.startTimePicker->setEnabled(pickersEnabled);
    ui.endTimePicker->setEnabled(pickersEnabled);
    // The blockers keep the pickers from emitting dateTimeChanged while the profile's times are
    // loaded.
    const QSignalBlocker startBlocker(ui.startTimePicker);
    const QSignalBlocker endBlocker(ui.endTimePicker);
    // When the profile holds no minutes, the picker keeps the time it already shows.
    if (profile->syncBetweenTheseTimesStartMinutes().isValid())
        ui.startTimePicker->setDateTime(todaysDateWithMinutesFromMidnight(profile->syncBetweenTheseTimesStartMinutes().toLongLong()));
    if (profile->syncBetweenTheseTimesEndMinutes().isValid())
        ui.endTimePicker->setDateTime(todaysDateWithMinutesFromMidnight(profile->syncBetweenTheseTimesEndMinutes().toLongLong()));
}

// Local midnight today plus the minutes, so 90 gives 01:30. When midnight cannot be formed in the
// system zone, the result is an invalid QDateTime.
QDateTime HMAdvancedSettingsWindowController::todaysDateWithMinutesFromMidnight(qint64 minutes)
{
    const QDateTime midnight = QDate::currentDate().startOfDay(QTimeZone::systemTimeZone());
    if (!midnight.isValid())
        return {};
    return midnight.addSecs(minutes * 60);
}

bool HMAdvancedSettingsWindowController::stringIsNumber(const QString &text)
{
    // Accepts a decimal number with an optional sign, fraction and exponent once the text is
    // trimmed: "12", " -3.5 " and ".5e2" match, while "", "1e" and "abc" do not.
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
    return number.match(text.trimmed()).hasMatch();
}

// Judges the text by its leading integer. A negative value gives "90" and a value above 32768
// gives "32768"; anything else returns the text unchanged, so "12.5" stays "12.5".
QString HMAdvancedSettingsWindowController::returnValidString(const QString &text)
{
    const qint64 value = integerValue(text);
    if (value < 0)
        return QStringLiteral("90");
    if (value > 32768)
        return QStringLiteral("32768");
    return text;
}

void HMAdvancedSettingsWindowController::validateDateRange()
{
    const QString text = m_ui->dateRangeDaysField->text();
    // Text that is not a number is stored as "90".
    const QString value = stringIsNumber(text) ? returnValidString(text) : QStringLiteral("90");
    // Under isConfiguredForOutlook the profile gets the integer; otherwise the user defaults get
    // the string, and the result of synchronize is discarded.
    if (isConfiguredForOutlook) {
        profile->setDateRangeCalendarDaysBack(integerValue(value));
        return;
    }
    platform::UserDefaults &defaults = userDefaults();
    defaults.setObject(value, kDateRangeDaysBackKey);
    static_cast<void>(defaults.synchronize());
}

void HMAdvancedSettingsWindowController::tabViewDidSelectTabViewItem(QWidget *tabViewItem)
{
    if (tabViewItem == nullptr)
        return;
    // Access is asked for only when the contact manager is Apple, the tab is the calendar or task
    // tab, and the status is still NotDetermined. In every other case the completion runs at once.
    const bool isApple = profile->contactManager() == HMContactManager::Apple;
    const QString identifier = tabViewItem->objectName();
    const bool calendar = isApple && identifier == u"CalendarTabView"
        && platform::EKEventStore::authorizationStatusForEntityType(platform::EKEntityType::Event) == platform::EKAuthorizationStatus::NotDetermined;
    const bool reminders = isApple && identifier == u"TaskTabView"
        && platform::EKEventStore::authorizationStatusForEntityType(platform::EKEntityType::Reminder) == platform::EKAuthorizationStatus::NotDetermined;
    // The guarded pointers make the callback open nothing when the sheet or the page is gone
    // before the asynchronous answer arrives.
    QPointer<HMAdvancedSettingsWindowController> weakThis(this);
    QPointer<QWidget> weakItem(tabViewItem);
    requestCalendarPermission(calendar, reminders, [weakThis, weakItem] {
        if (weakThis && weakItem)
            weakThis->openTabViewItem(weakItem);
    });
}

// Asks for calendar access, then reminders access, one after the other; every continuation runs on
// the main queue, whatever the answers.
void HMAdvancedSettingsWindowController::requestCalendarPermission(bool calendarPermission, bool remindersPermission,
                                                                   std::function<void()> completion)
{
    // Nothing is left to ask for, so the chain ends by running the completion.
    if (!calendarPermission && !remindersPermission) {
        if (completion)
            completion();
        return;
    }
    // Calendar access is asked for first. With both flags set, the recursion asks for reminders
    // next and then completes. The answer and the error are ignored.
    const platform::EKEntityType type = calendarPermission ? platform::EKEntityType::Event : platform::EKEntityType::Reminder;
    const std::shared_ptr<platform::EKEventStore> store = platform::EKEventStore::create(
        calendarPermission ? platform::EKEntityMaskEvent : platform::EKEntityMaskReminder);
    QPointer<HMAdvancedSettingsWindowController> weakThis(this);
    // The store is captured so it stays alive until its own callback has run.
    store->requestAccessToEntityType(type, [weakThis, calendarPermission, remindersPermission, completion,
                                            store](bool, std::optional<platform::Error>) {
        platform::DispatchQueue::main()->async([weakThis, calendarPermission, remindersPermission, completion] {
            // Asks for reminders only when this call was the calendar request and both were
            // wanted. Tracing (false, true): reminders are requested, then (false, false) runs the
            // completion.
            if (weakThis)
                weakThis->requestCalendarPermission(false, calendarPermission && remindersPermission, completion);
        });
    });
}

void HMAdvancedSettingsWindowController::openTabViewItem(QWidget *tabViewItem)
{
    const QString identifier = tabViewItem->objectName();
    if (identifier == u"CalendarTabView") {
        openCalendarTab();
    } else if (identifier == u"TaskTabView") {
        openTaskTab();
    } else if (identifier == u"AdvancedTabView") {
        // For an Outlook profile whose contact-manager name lacks "15", the control tagged 5012 is
        // removed when the Advanced tab opens.
        if (isConfiguredForOutlook && !profile->contactManagerName().contains(u"15"))
            removeTagged({5012});
    } else if (identifier == u"OutlookFoldersTabView") {
        openOutlookFoldersTab();
        return; // the folders tab erases its overlay when its queries are done
    }
    // Every tab except the folders tab erases the overlay as soon as it has opened.
    eraseLoadingFoldersView();
}

bool HMAdvancedSettingsWindowController::checkReminderList()
{
    const platform::OperatingSystemVersion version = platform::ProcessInfo::operatingSystemVersion();
    // True from 10.8 on: 11.0 passes on its major version, and 10.7 fails on its minor version.
    const bool isEventKitSystem = version.majorVersion > 10 || (version.majorVersion == 10 && version.minorVersion >= 8);
    // Returning true lets the close go on. The check applies only without the Outlook flag, on
    // such a system, when the chosen task calendar is still kPleaseSelectAValidCalendar.
    if (isConfiguredForOutlook || !isEventKitSystem
        || profile->taskCalendarIdentifierToWriteTo() != QLatin1String(kPleaseSelectAValidCalendar)) {
        return true;
    }
    // With task calendars counted, the close is refused until one is chosen. With none counted,
    // the message is shown but the sheet still closes.
    if (m_numberOfTaskCalendars > 0) {
        presentError(kInvalidReminderListMessage);
        return false;
    }
    presentError(kNoReminderListsMessage);
    return true;
}

bool HMAdvancedSettingsWindowController::closePanel()
{
    if (m_isClosed)
        return true;
    // Runs before the reminder check, so a refused close has still stored the days back.
    validateDateRange();
    if (!checkReminderList())
        return false;
    saveAutosyncState();
    // Autosyncing is set up again only when m_backgroundSyncWasChanged is set.
    if (m_backgroundSyncWasChanged)
        reconfigureAutosyncing();
    saveFolderSelections();
    HMAppDelegate *const delegate = HMAppDelegate::sharedDelegate();
    if (delegate != nullptr && delegate->profileManager())
        delegate->profileManager()->saveProfile(*profile);
    else
        DDLogError(QStringLiteral("No profile manager: the profile '%1' was not saved").arg(profile->name()));
    // The flag and m_isClosed are set before the queries are cancelled and the sheet ends;
    // didEndSheet then hides the window.
    GlobalVariables::setAdvancedSettingsIsOpen(false);
    m_isClosed = true;
    cancelOutlookQueries();
    endSheet(platform::NSModalResponseOK);
    return true;
}

void HMAdvancedSettingsWindowController::saveAutosyncState()
{
    // With no selection (-1) or a position past the names, the profile is left as it is.
    const int position = m_ui->updateIntevalComboBox->currentIndex();
    if (position < 0 || position >= m_updateIntervalArray.size())
        return;
    const QString name = m_updateIntervalArray.at(position);
    // The first row, in table order, whose name the chosen text contains wins; "One Hour" stores
    // enabled true and code 60.
    for (const IntervalChoice &choice : kIntervals) {
        if (name.contains(QLatin1String(choice.name))) {
            profile->setBackgroundSyncEnabled(choice.enabled);
            profile->setBackgroundSyncInterval(choice.code);
            return;
        }
    }
}

void HMAdvancedSettingsWindowController::reconfigureAutosyncing()
{
    HMAppDelegate *const delegate = HMAppDelegate::sharedDelegate();
    if (delegate == nullptr)
        return;
    // Under the Outlook flag, autosync is on whenever the chosen position is past Manual.
    if (!isConfiguredForOutlook)
        delegate->configureBackgroundSyncing();
    else
        delegate->configureOutlookAutosync(m_ui->updateIntevalComboBox->currentIndex() >= 1);
}

void HMAdvancedSettingsWindowController::saveFolderSelections()
{
    // A combo box position is read as the position of a key in folders.keys().
    // comboBoxObjectValueForItemAtIndex lists items in the same key order, so the two agree.
    const auto save = [](QComboBox *comboBox, const HMFolderMap &folders, const std::function<void(const QString &)> &set) {
        // A missing box or an empty folder map leaves that selection unchanged.
        if (comboBox == nullptr || folders.isEmpty())
            return;
        const qsizetype position = platform::indexOfSelectedItem(*comboBox);
        if (position >= 0 && position < folders.size())
            set(folders.keys().at(position));
    };
    HMProfile &edited = *profile;
    save(contactsComboBox, contactFoldersDictionary, [&edited](const QString &key) { edited.setOutlookContactFolderSelection(key); });
    save(calendarComboBox, calendarFoldersDictionary, [&edited](const QString &key) { edited.setOutlookCalendarFolderSelection(key); });
    save(tasksComboBox, taskFoldersDictionary, [&edited](const QString &key) { edited.setOutlookTaskFolderSelection(key); });
    save(memosComboBox, memoFoldersDictionary, [&edited](const QString &key) { edited.setOutlookMemoFolderSelection(key); });
}

void HMAdvancedSettingsWindowController::didEndSheet(int)
{
    // The window is hidden before didClose runs, when didClose is set.
    window()->hide();
    if (didClose)
        didClose();
}

// The application's error presentation: an alert whose message is the error's description.
void HMAdvancedSettingsWindowController::presentError(const QString &message)
{
    platform::Alert alert;
    alert.setMessageText(message);
    alert.addButtonWithTitle(QStringLiteral("OK"));
    alert.runModal();
}

qsizetype HMAdvancedSettingsWindowController::numberOfItemsInComboBox(QComboBox &comboBox)
{
    // The box's tag chooses the folder map; an unknown tag gives 0 items.
    const HMFolderMap *const folders = folderMapForTag(platform::tag(comboBox));
    return folders != nullptr ? folders->size() : 0;
}

QVariant HMAdvancedSettingsWindowController::comboBoxObjectValueForItemAtIndex(QComboBox &comboBox, qsizetype index)
{
    const HMFolderMap *const folders = folderMapForTag(platform::tag(comboBox));
    // An out-of-range index or an unknown tag gives an invalid QVariant. Otherwise the value is
    // taken in keys() order, the same order saveFolderSelections reads.
    if (folders == nullptr || index < 0 || index >= folders->size())
        return {};
    return folders->value(folders->keys().at(index));
}
