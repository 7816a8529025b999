// The option handlers of the advanced settings sheet, the controls' wiring to them and to the profile
// fields they edit, and the calendar and reminder-list tabs.

#include "ui/settings/HMAdvancedSettingsWindowController.h"

#include "ui_HMAdvancedSettingsWindowController.h"

#include "app/HMAppDelegate.h"
#include "app/NSApplication+MXUtilities.h"
#include "datasources/calendar/HMCalendarData.h"
#include "datasources/tasks/HMTaskData.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDFileLogger.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/Lumberjack/DDLogFileManager.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Workspace.h"
#include "platform/eventkit/EKCalendar.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/HMProfile.h"

#include <QButtonGroup>
#include <QDateTimeEdit>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>

#include <algorithm>

namespace {

// The keys of the calendar and reminder-list dictionaries. markSelected and selectedIdentifiers
// write the selected flag, fillCalendarTable reads it for each row's tick, and the identifier is
// what the profile stores and what the new-record pop-ups carry as item data.
const QString kIdentifierKey = QStringLiteral("nativeCategoryIdentifier");
const QString kTitleKey = QStringLiteral("nativeCategoryTitle");
const QString kSelectedKey = QStringLiteral("nativeCategorySelected");

// Maps the profile's stored purge state onto the wipe-all box: 1 ticks it, -1 shows it partly
// ticked, and 0 or any other value leaves it unticked. wipeAllRecordsOnDeviceSelected does the
// reverse mapping.
Qt::CheckState checkStateOfPurge(qint64 state)
{
    return state == 1 ? Qt::Checked : state == -1 ? Qt::PartiallyChecked : Qt::Unchecked;
}

// Fills a pop-up with the choices of a name-to-text map and selects the current name; a current name
// that is not among the choices (a deletion sentence) is shown as it is.
void fillChoices(QComboBox &popUp, const QVariantMap &choices, const QString &current)
{
    // Blocks every signal of the pop-up while it is cleared and refilled, so the index changes
    // made here reach no connection. The handlers wired in connectControls listen to activated,
    // which follows user choices.
    const QSignalBlocker blocker(popUp);
    popUp.clear();
    // QVariantMap iterates in key order, so the items are ordered by name rather than by shown
    // text. Each item shows the value and carries the name as its data, which is what the pop-up
    // handlers hand to the profile.
    for (auto it = choices.begin(); it != choices.end(); ++it)
        popUp.addItem(it.value().toString(), it.key());
    // A current name absent from the choices is appended with the same string as text and data, so
    // it can still be selected. An empty current name is not appended; findData then gives -1
    // unless some choice has an empty name, and index -1 leaves the pop-up with nothing selected.
    if (!current.isEmpty() && popUp.findData(current) < 0)
        popUp.addItem(current, current);
    popUp.setCurrentIndex(popUp.findData(current));
}

// The table a calendar action came from; any other sender is logged and gives null.
QTableWidget *calendarTableOf(QObject *sender)
{
    // qobject_cast gives null both for a sender of another class and for a null sender. The
    // warning then names the sender's class, or nothing when there is no sender.
    auto *const table = qobject_cast<QTableWidget *>(sender);
    if (table == nullptr) {
        DDLogWarn(QStringLiteral("calendarCategorySelected sender is not NSTableView, but is '%1'")
                      .arg(sender != nullptr ? QString::fromLatin1(sender->metaObject()->className()) : QString()));
    }
    // Both category handlers test the result and change nothing on null.
    return table;
}

// The live log level each segment sets, in the segments' order.
constexpr int32_t kSegmentLevels[] = {LOG_LEVEL_OFF, LOG_LEVEL_ERROR, LOG_LEVEL_WARN, LOG_LEVEL_INFO, LOG_LEVEL_VERBOSE};

// Shows the segment of the live level as the selected one; none when the level is no segment's.
void showLogLevelSegment(QButtonGroup &segments)
{
    // The atomic live level is read once. When no entry matches, find returns the end and the
    // index becomes 5. button(5) is null because the segments carry ids 0 to 4, so every segment
    // gets unticked.
    const int32_t level = ddLogLevel.load();
    const auto found = std::find(std::begin(kSegmentLevels), std::end(kSegmentLevels), level);
    QAbstractButton *const selected = segments.button(int(found - std::begin(kSegmentLevels)));
    // An exclusive group does not let its ticked button be unticked, so exclusivity is lifted
    // while the states are set and restored afterwards. Without this, the old segment could not be
    // cleared when the level matches no segment.
    segments.setExclusive(false);
    for (QAbstractButton *const segment : segments.buttons())
        segment->setChecked(segment == selected);
    segments.setExclusive(true);
}

// Minutes after midnight of a time picker's time.
qint64 minutesOfPicker(const QDateTimeEdit &picker)
{
    // Whole minutes only, because the integer division drops the seconds: 21:30 is 77,400,000 ms,
    // giving 1290. Qt gives 0 ms for an invalid time, so such a picker reads as midnight.
    return picker.time().msecsSinceStartOfDay() / 60000;
}

} // namespace

// ---- Wiring ----

void HMAdvancedSettingsWindowController::loadConduitControls()
{
    // Requires a loaded interface and a profile, since both are dereferenced unchecked. setChecked
    // does not emit clicked, so the handlers bound in connectControls do not run and the profile
    // is only read here.
    Ui::HMAdvancedSettingsWindowController &ui = *m_ui;
    const HMProfile &p = *profile;
    const auto setChecked = [](QCheckBox *box, bool on) {
        if (box != nullptr)
            box->setChecked(on);
    };
    setChecked(ui.contactSyncCheckbox, p.contactSyncEnabled());
    setChecked(ui.calendarSyncCheckbox, p.calendarSyncEnabled());
    setChecked(ui.taskSyncCheckbox, p.taskSyncEnabled());
    setChecked(ui.memoSyncCheckbox, p.memoSyncEnabled());
    setChecked(ui.rereadAppleOnNextSyncCheckbox, p.rereadAppleOnNextSync());
    setChecked(ui.rereadDeviceOnNextSyncCheckbox, p.rereadDeviceOnNextSync());
    // The automatic sync box mirrors the profile's background sync flag. Its own clicks go to
    // autoSyncWasSelected rather than to a profile setter.
    setChecked(ui.autoSyncCheckbox, p.backgroundSyncEnabled());
    setChecked(ui.ignoreOutlookCachingCheckbox, p.ignoreOutlookAutosyncCaching());
    // The wipe boxes are set last, through the signal-blocking refresh, from the purge flags as
    // they now stand.
    refreshConduitControls();
}

// The wipe check boxes follow the profile's purge flags, which the wipe-all box and each conduit's
// own box change.
void HMAdvancedSettingsWindowController::refreshConduitControls()
{
    Ui::HMAdvancedSettingsWindowController &ui = *m_ui;
    const HMProfile &p = *profile;
    const auto setChecked = [](QCheckBox *box, bool on) {
        if (box != nullptr) {
            const QSignalBlocker blocker(box);
            box->setChecked(on);
        }
    };
    setChecked(ui.contactWipeCheckbox, p.purgeContactsOnNextSync());
    setChecked(ui.calendarWipeCheckbox, p.purgeCalendarOnNextSync());
    setChecked(ui.taskWipeCheckbox, p.purgeTasksOnNextSync());
    setChecked(ui.memoWipeCheckbox, p.purgeMemosOnNextSync());
    // The wipe-all box takes its tri-state value through checkStateOfPurge, so a stored -1 shows
    // as partly ticked.
    const QSignalBlocker blocker(ui.wipeAllCheckbox);
    ui.wipeAllCheckbox->setCheckState(checkStateOfPurge(p.purgeAppleRecordsCheckboxState()));
}

// The direction and deletion pop-ups list the profile's choices; the opener sets them again.
void HMAdvancedSettingsWindowController::loadChoicePopUps()
{
    // The argument order is deletions first, then directions.
    setSyncChoiceContents(profile->syncDeletionsDictionaryList(), profile->syncDirectionDictionaryList());
}

void HMAdvancedSettingsWindowController::setSyncChoiceContents(const QVariantMap &deletions, const QVariantMap &directions)
{
    Ui::HMAdvancedSettingsWindowController &ui = *m_ui;
    // All four direction pop-ups share one map of choices, but each selects its own conduit's
    // current name.
    fillChoices(*ui.contactSyncDirectionPopUp, directions, profile->contactSyncDirectionName());
    fillChoices(*ui.calendarSyncDirectionPopUp, directions, profile->calendarSyncDirectionName());
    fillChoices(*ui.taskSyncDirectionPopUp, directions, profile->taskSyncDirectionName());
    fillChoices(*ui.memoSyncDirectionPopUp, directions, profile->memoSyncDirectionName());
    fillChoices(*ui.syncDeletionsPopUp, deletions, profile->syncDeletionsName());
}

void HMAdvancedSettingsWindowController::connectControls()
{
    Ui::HMAdvancedSettingsWindowController &ui = *m_ui;
    // Captured by the reread and Outlook handlers below, which therefore write to the profile held
    // when the controls were connected. The other handlers look profile up at click time.
    HMProfile *const p = profile.get();
    // Used for both the sync and the wipe boxes. After the setter, the profile recomputes the
    // wipe-all state from the conduit flags, then the refresh redraws the wipe boxes and the
    // tri-state wipe-all box to match. A null box is skipped.
    const auto bindEnabled = [this](QCheckBox *box, void (HMProfile::*set)(bool)) {
        if (box == nullptr)
            return;
        connect(box, &QCheckBox::clicked, this, [this, set](bool on) {
            (profile.get()->*set)(on);
            profile->updatePurgeProfileCheckboxState();
            refreshConduitControls();
        });
    };
    bindEnabled(ui.contactSyncCheckbox, &HMProfile::setContactSyncEnabled);
    bindEnabled(ui.calendarSyncCheckbox, &HMProfile::setCalendarSyncEnabled);
    bindEnabled(ui.taskSyncCheckbox, &HMProfile::setTaskSyncEnabled);
    bindEnabled(ui.memoSyncCheckbox, &HMProfile::setMemoSyncEnabled);
    bindEnabled(ui.contactWipeCheckbox, &HMProfile::setPurgeContactsOnNextSync);
    bindEnabled(ui.calendarWipeCheckbox, &HMProfile::setPurgeCalendarOnNextSync);
    bindEnabled(ui.taskWipeCheckbox, &HMProfile::setPurgeTasksOnNextSync);
    bindEnabled(ui.memoWipeCheckbox, &HMProfile::setPurgeMemosOnNextSync);
    connect(ui.rereadAppleOnNextSyncCheckbox, &QCheckBox::clicked, this, [p](bool on) { p->setRereadAppleOnNextSync(on); });
    connect(ui.rereadDeviceOnNextSyncCheckbox, &QCheckBox::clicked, this, [p](bool on) { p->setRereadDeviceOnNextSync(on); });
    // The log call runs before the setter, so it records the profile's previous value beside the
    // box's new state.
    connect(ui.ignoreOutlookCachingCheckbox, &QCheckBox::clicked, this, [this, p](bool on) {
        ignoreOutlookCachingWasSelected();
        p->setIgnoreOutlookAutosyncCaching(on);
    });
    // The item data is the name that fillChoices stored, so the profile receives a name. activated
    // is emitted for user choices only, so the refill in setSyncChoiceContents writes nothing
    // back.
    const auto bindDirection = [this](QComboBox *popUp, void (HMProfile::*set)(const QString &)) {
        if (popUp != nullptr) {
            connect(popUp, &QComboBox::activated, this,
                    [this, popUp, set](int index) { (profile.get()->*set)(popUp->itemData(index).toString()); });
        }
    };
    bindDirection(ui.contactSyncDirectionPopUp, &HMProfile::setContactSyncDirectionName);
    bindDirection(ui.calendarSyncDirectionPopUp, &HMProfile::setCalendarSyncDirectionName);
    bindDirection(ui.taskSyncDirectionPopUp, &HMProfile::setTaskSyncDirectionName);
    bindDirection(ui.memoSyncDirectionPopUp, &HMProfile::setMemoSyncDirectionName);
    // Only the two one-way names pick their own setters. Any other name, including a current name
    // appended because it was not among the choices, falls through to two-way. For example,
    // choosing an item whose data is "mac_to_device" stores that name and updates the conduits'
    // delete settings.
    connect(ui.syncDeletionsPopUp, &QComboBox::activated, this, [this](int index) {
        const QString name = m_ui->syncDeletionsPopUp->itemData(index).toString();
        if (name == u"device_to_mac")
            setDeletionPrefsAndroidToMac();
        else if (name == u"mac_to_device")
            setDeletionPrefsMacToAndroid();
        else
            setDeletionPrefsTwoWay();
    });
    // The handler receives the page widget rather than the index. For index -1, which QTabWidget
    // reports once it has no pages, widget gives null.
    connect(ui.settingsTabView, &QTabWidget::currentChanged, this,
            [this](int index) { tabViewDidSelectTabViewItem(m_ui->settingsTabView->widget(index)); });
    connect(ui.outlookFoldersHelpButton, &QPushButton::clicked, this, [this] { outlookFoldersHelpClicked(); });
    connect(ui.closeButton, &QPushButton::clicked, this, [this] { closePanel(); });
}

void HMAdvancedSettingsWindowController::connectOptionHandlers()
{
    Ui::HMAdvancedSettingsWindowController &ui = *m_ui;
    connect(ui.wipeAllCheckbox, &QCheckBox::clicked, this, [this] { wipeAllRecordsOnDeviceSelected(); });
    connect(ui.loggingEnabledCheckbox, &QCheckBox::clicked, this, [this] { loggingEnabledCheckboxSelected(); });
    connect(ui.viewLogFilesButton, &QPushButton::clicked, this, [this] { viewLogFilesSelected(); });
    connect(ui.autoSyncCheckbox, &QCheckBox::clicked, this, [this] { autoSyncWasSelected(); });
    connect(ui.syncAttendeesCheckbox, &QCheckBox::clicked, this, [this] { syncAttendeesClicked(); });
    connect(ui.shouldSyncPhotosCheckbox, &QCheckBox::clicked, this, [this] { didSelectShouldSyncPhotosCheckbox(); });
    connect(ui.syncCompletedTasksButton, &QCheckBox::clicked, this, [this] { syncCompletedTasksClicked(); });
    connect(ui.syncOrganizerMeetingsButton, &QCheckBox::clicked, this, [this] { syncOrganizerMeetingsClicked(); });
    connect(ui.runAtLoginButton, &QCheckBox::clicked, this, [this] { runAtStartupCheckboxSelected(); });
    connect(ui.alwaysSynchronizeRadioButton, &QRadioButton::clicked, this, [this] { alwaysSynchronizeRadioButtonSelected(); });
    connect(ui.onlySynchronizeBetweenTheseTimesRadioButton, &QRadioButton::clicked, this,
            [this] { onlySynchronizeBEtweenTheseTimesRadioButtonSelected(); });
    connect(ui.updateIntevalComboBox, &QComboBox::activated, this, [this] { updateIntervalComboBoxSelected(); });
    connect(ui.startTimePicker, &QDateTimeEdit::dateTimeChanged, this, [this] { startTimePickerSelected(); });
    connect(ui.endTimePicker, &QDateTimeEdit::dateTimeChanged, this, [this] { endTimePickerSelected(); });
    // Parented to the segmented control so loggingEnabledCheckboxSelected can find it again with
    // findChild. Each segment's id is its index in kSegmentLevels, which idClicked passes on to
    // logLevelSegmentedControlChanged.
    auto *const segments = new QButtonGroup(ui.logLevelSegmentedControl);
    const QList<QToolButton *> buttons = {ui.logLevelSegment0, ui.logLevelSegment1, ui.logLevelSegment2,
                                          ui.logLevelSegment3, ui.logLevelSegment4};
    for (int i = 0; i < buttons.size(); ++i)
        segments->addButton(buttons[i], i);
    connect(segments, &QButtonGroup::idClicked, this, [this](int segment) { logLevelSegmentedControlChanged(segment); });
    // Shows the live level at wiring time; later clicks set the level directly.
    showLogLevelSegment(*segments);
    // itemChanged fires for any change of an item, ticks included. Only column 0, the one column
    // fillCalendarTable creates, triggers a handler, which gets the table as the sender it casts
    // back. Filling is signal-blocked, so loading a tab does not rewrite the profile's selection.
    const auto bindTable = [this](QTableWidget *table, bool isTasks) {
        connect(table, &QTableWidget::itemChanged, this, [this, table, isTasks](QTableWidgetItem *item) {
            if (item->column() != 0)
                return;
            if (isTasks)
                taskCalendarCategorySelected(table);
            else
                eventCalendarCategorySelected(table);
        });
    };
    bindTable(ui.eventCalendarsTable, false);
    bindTable(ui.taskCalendarsTable, true);
    // The item data is the calendar identifier stored by fillNewRecordsPopUp, and activated
    // follows user choices only.
    connect(ui.eventCalendarForNewRecordsPopUp, &QComboBox::activated, this, [this](int index) {
        profile->setEventCalendarIdentifierToWriteTo(m_ui->eventCalendarForNewRecordsPopUp->itemData(index).toString());
    });
    connect(ui.taskCalendarForNewRecordsPopUp, &QComboBox::activated, this, [this](int index) {
        profile->setTaskCalendarIdentifierToWriteTo(m_ui->taskCalendarForNewRecordsPopUp->itemData(index).toString());
    });
}

// ---- Calendar and reminder-list tabs ----

void HMAdvancedSettingsWindowController::openCalendarTab()
{
    // Records globally that event calendars, not reminder lists, are shown. It then removes tagged
    // views, with the first tag chosen by isGoogleDirect, before filling the table.
    GlobalVariables::setIsTaskTabView(false);
    removeTagged({isGoogleDirect ? 5010 : 5013});
    removeTagged({5010, 5011, 5012});
    HMCalendarData calendarData(1);
    // The marked list is kept in the table's row order, so selectedIdentifiers can map each row's
    // tick back to its dictionary and write the flag into it.
    m_eventCalendars = markSelected(calendarData.nativeCategoryDictionariesForCategorySetting(),
                                    profile->eventCalendarIdentifiersToSync());
    // The new-record pop-up has its own list, separate from the sync table's.
    m_eventCalendarsForNewRecords = calendarData.nativeCategoryDictionariesForNewRecordSetting();
    fillCalendarTable(*m_ui->eventCalendarsTable, m_eventCalendars);
    fillNewRecordsPopUp(*m_ui->eventCalendarForNewRecordsPopUp, m_eventCalendarsForNewRecords,
                        profile->eventCalendarIdentifierToWriteTo());
}

void HMAdvancedSettingsWindowController::openTaskTab()
{
    GlobalVariables::setIsTaskTabView(true);
    HMTaskData taskData;
    // A fresh reminder store is created on each opening, and its lists are searched for the
    // default reminder list. The loop goes through every list; with no lists at all, found stays
    // false.
    const QString defaultIdentifier = GlobalVariables::getDefaultReminderCalendarId();
    const std::shared_ptr<platform::EKEventStore> store = platform::EKEventStore::create(platform::EKEntityMaskReminder);
    bool found = false;
    for (const std::shared_ptr<platform::EKCalendar> &list : store->calendarsForEntityType(platform::EKEntityType::Reminder))
        found = found || list->calendarIdentifier() == defaultIdentifier;
    // When the default list is missing, the profile's write-to list is replaced by the placeholder
    // constant before the pop-up is filled. The pop-up then selects the item whose identifier
    // equals it, or none.
    if (!found)
        profile->setTaskCalendarIdentifierToWriteTo(QLatin1String(kPleaseSelectAValidCalendar));
    const QVariantList lists = taskData.nativeCategoryDictionariesForCategorySetting();
    // Counts every reminder list the data source offers, before any marking.
    m_numberOfTaskCalendars = lists.size();
    m_taskCalendars = markSelected(lists, profile->taskCalendarIdentifiersToSync());
    m_taskCalendarsForNewRecords = taskData.nativeCategoryDictionariesForNewRecordSetting();
    fillCalendarTable(*m_ui->taskCalendarsTable, m_taskCalendars);
    fillNewRecordsPopUp(*m_ui->taskCalendarForNewRecordsPopUp, m_taskCalendarsForNewRecords,
                        profile->taskCalendarIdentifierToWriteTo());
}

// The list arrives by value and the changed copy is returned. Only entries whose identifier is
// listed get the flag, set to true. The others keep whatever flag they carried, so an unlisted
// entry shows unticked only if it had no flag or had false.
QVariantList HMAdvancedSettingsWindowController::markSelected(QVariantList dictionaries, const QStringList &identifiers)
{
    for (QVariant &entry : dictionaries) {
        QVariantMap dictionary = entry.toMap();
        if (identifiers.contains(dictionary.value(kIdentifierKey).toString())) {
            dictionary.insert(kSelectedKey, true);
            entry = dictionary;
        }
    }
    return dictionaries;
}

// Without the blocker, setting each item's check state would emit itemChanged and run the
// selection handler against a half-filled table. clear removes the items, which the table owns.
// The row count then sizes the table to the list: one checkable row per dictionary, unticked when
// the flag is absent.
void HMAdvancedSettingsWindowController::fillCalendarTable(QTableWidget &table, const QVariantList &dictionaries)
{
    const QSignalBlocker blocker(table);
    table.clear();
    table.setColumnCount(1);
    table.setRowCount(int(dictionaries.size()));
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.horizontalHeader()->setStretchLastSection(true);
    for (int row = 0; row < dictionaries.size(); ++row) {
        const QVariantMap dictionary = dictionaries[row].toMap();
        auto *item = new QTableWidgetItem(dictionary.value(kTitleKey).toString());
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(dictionary.value(kSelectedKey).toBool() ? Qt::Checked : Qt::Unchecked);
        table.setItem(row, 0, item);
    }
}

// Each item carries the identifier as data. findData gives -1 when the profile's identifier
// matches none of them, and index -1 leaves nothing selected.
void HMAdvancedSettingsWindowController::fillNewRecordsPopUp(QComboBox &popUp, const QVariantList &dictionaries,
                                                             const QString &selectedIdentifier)
{
    const QSignalBlocker blocker(popUp);
    popUp.clear();
    for (const QVariant &entry : dictionaries) {
        const QVariantMap dictionary = entry.toMap();
        popUp.addItem(dictionary.value(kTitleKey).toString(), dictionary.value(kIdentifierKey));
    }
    popUp.setCurrentIndex(popUp.findData(selectedIdentifier));
}

// The identifiers of the ticked rows, in the table's order; the rows' ticks are written back into the
// dictionaries as "nativeCategorySelected".
QStringList HMAdvancedSettingsWindowController::selectedIdentifiers(const QTableWidget &table,
                                                                    QVariantList &dictionaries) const
{
    QStringList identifiers;
    // Bounded by both the list and the table, so extra rows or dictionaries are left alone. A row
    // without an item counts as unticked. For example, rows ticked, unticked, ticked give the
    // first and third identifiers and write true, false, true back.
    for (int row = 0; row < dictionaries.size() && row < table.rowCount(); ++row) {
        QVariantMap dictionary = dictionaries[row].toMap();
        const bool selected = table.item(row, 0) != nullptr && table.item(row, 0)->checkState() == Qt::Checked;
        dictionary.insert(kSelectedKey, selected);
        dictionaries[row] = dictionary;
        if (selected)
            identifiers.append(dictionary.value(kIdentifierKey).toString());
    }
    return identifiers;
}

// ---- Option handlers ----

void HMAdvancedSettingsWindowController::wipeAllRecordsOnDeviceSelected()
{
    // Stores 1 for ticked, -1 for partly ticked and 0 for unticked, then turns -1 into 1, so a
    // partly ticked box counts as ticked. updatePurgeFlags then runs on the stored state, and the
    // refresh redraws every wipe box from the profile, showing that box fully ticked.
    const Qt::CheckState state = m_ui->wipeAllCheckbox->checkState();
    profile->setPurgeAppleRecordsCheckboxState(state == Qt::Checked ? 1 : state == Qt::PartiallyChecked ? -1 : 0);
    if (profile->purgeAppleRecordsCheckboxState() == -1)
        profile->setPurgeAppleRecordsCheckboxState(1);
    profile->updatePurgeFlags();
    refreshConduitControls();
}

void HMAdvancedSettingsWindowController::deletePreferencesForProfileSelected()
{
    // Makes the same collapse of -1 into 1 before the conduits' delete settings are updated.
    if (profile->purgeAppleRecordsCheckboxState() == -1)
        profile->setPurgeAppleRecordsCheckboxState(1);
    profile->updateDeleteSettingForConduits();
}

void HMAdvancedSettingsWindowController::setDeletionPrefsAndroidToMac()
{
    // Each deletion setter stores its name and then has the profile apply it to the conduits. The
    // names match the ones the deletions pop-up handler tests.
    profile->setSyncDeletionsName(QStringLiteral("device_to_mac"));
    profile->updateDeleteSettingForConduits();
}

void HMAdvancedSettingsWindowController::setDeletionPrefsMacToAndroid()
{
    profile->setSyncDeletionsName(QStringLiteral("mac_to_device"));
    profile->updateDeleteSettingForConduits();
}

void HMAdvancedSettingsWindowController::setDeletionPrefsTwoWay()
{
    profile->setSyncDeletionsName(QStringLiteral("two_way"));
    profile->updateDeleteSettingForConduits();
}

void HMAdvancedSettingsWindowController::eventCalendarCategorySelected(QObject *sender)
{
    // Writes the ticks back into m_eventCalendars and replaces the profile's event identifiers
    // with the ticked ones. Nothing changes when the sender is not a table.
    if (QTableWidget *table = calendarTableOf(sender))
        profile->setEventCalendarIdentifiersToSync(selectedIdentifiers(*table, m_eventCalendars));
}

void HMAdvancedSettingsWindowController::taskCalendarCategorySelected(QObject *sender)
{
    if (QTableWidget *table = calendarTableOf(sender))
        profile->setTaskCalendarIdentifiersToSync(selectedIdentifiers(*table, m_taskCalendars));
}

void HMAdvancedSettingsWindowController::logLevelSegmentedControlChanged(int segment)
{
    // For example, segment 2 stores LOG_LEVEL_WARN; an id outside 0 to 4 turns logging off.
    ddLogLevel.store(segment >= 0 && segment < int(std::size(kSegmentLevels)) ? kSegmentLevels[segment] : LOG_LEVEL_OFF);
}

void HMAdvancedSettingsWindowController::loggingEnabledCheckboxSelected()
{
    HMAppDelegate *const delegate = HMAppDelegate::sharedDelegate();
    // Without an application delegate, the box's change has no effect here.
    if (delegate == nullptr)
        return;
    if (m_ui->loggingEnabledCheckbox->isChecked())
        delegate->turnOnVerboseLog();
    else
        delegate->turnOffVerboseLog();
    // Redraws the segments from the live level after the delegate's call, so they show whatever
    // level that call left. Nothing is redrawn before connectOptionHandlers has made the group.
    if (auto *const segments = m_ui->logLevelSegmentedControl->findChild<QButtonGroup *>())
        showLogLevelSegment(*segments);
}

void HMAdvancedSettingsWindowController::viewLogFilesSelected()
{
    HMAppDelegate *const delegate = HMAppDelegate::sharedDelegate();
    // Without a delegate or a file logger, the folder field stays as it was.
    if (delegate == nullptr || !delegate->fileLogger())
        return;
    const QString folder = delegate->fileLogger()->logFileManager()->logsDirectory();
    DDLogInfo(QStringLiteral("Logs located at '%1'").arg(folder));
    platform::Workspace::sharedWorkspace().selectFile(folder, QString());
    // Whether a file manager showed the folder cannot be known (xdg-open answers before it fails): the
    // path is shown too, selected, so that Ctrl+C copies it.
    QLineEdit &field = *m_ui->logFolderField;
    field.setText(QDir::toNativeSeparators(folder));
    field.setCursorPosition(0);
    field.show();
    field.setFocus();
    field.selectAll();
}

void HMAdvancedSettingsWindowController::autoSyncWasSelected()
{
    QCheckBox &autoSync = *m_ui->autoSyncCheckbox;
    // When the script must be installed first, the box is unticked at once. It is re-ticked only
    // if the install's callback reports success and the box still exists, which the QPointer
    // checks. setChecked does not emit clicked, so re-ticking does not run this handler again.
    if (autoSync.isChecked() && needsToInstallScriptFile()) {
        autoSync.setChecked(false);
        showScriptFolderMessage();
        QPointer<QCheckBox> weakBox(&autoSync);
        installScriptFile([weakBox](bool success) {
            DDLogInfo(success ? QStringLiteral("success") : QStringLiteral("NO!!!!"));
            if (success && weakBox)
                weakBox->setChecked(true);
        });
    }
    // Marked as changed whether the box ended up ticked or not.
    m_backgroundSyncWasChanged = true;
    // Auto sync forces run at login on, both in the box and through setRunAtLogin. After the
    // install path above, the box is unticked at this point unless the callback has already run
    // with success.
    if (autoSync.isChecked() && !m_ui->runAtLoginButton->isChecked()) {
        m_ui->runAtLoginButton->setChecked(true);
        setRunAtLogin(true);
    }
}

void HMAdvancedSettingsWindowController::ignoreOutlookCachingWasSelected()
{
    DDLogInfo(QStringLiteral("ignoreOutlookAutosyncCaching is %1, the check box is now %2")
                  .arg(profile->ignoreOutlookAutosyncCaching() ? QStringLiteral("YES") : QStringLiteral("NO"),
                       m_ui->ignoreOutlookCachingCheckbox->isChecked() ? QStringLiteral("on") : QStringLiteral("off")));
}

void HMAdvancedSettingsWindowController::syncAttendeesClicked()
{
    // The profile keeps these options as the strings "yes" and "no".
    profile->setShouldSyncAttendees(m_ui->syncAttendeesCheckbox->isChecked() ? QStringLiteral("yes") : QStringLiteral("no"));
}

void HMAdvancedSettingsWindowController::didSelectShouldSyncPhotosCheckbox()
{
    // Toggles from the profile's stored value, not from the box. "no" becomes "yes" and ticks the
    // box, while "yes", an empty value or any other string becomes "no" and unticks it, so the box
    // is set to match the profile.
    const bool on = profile->shouldSyncPhotos() == u"no";
    profile->setShouldSyncPhotos(on ? QStringLiteral("yes") : QStringLiteral("no"));
    m_ui->shouldSyncPhotosCheckbox->setChecked(on);
}

void HMAdvancedSettingsWindowController::syncCompletedTasksClicked()
{
    profile->setShouldSyncCompletedTasks(m_ui->syncCompletedTasksButton->isChecked() ? QStringLiteral("yes")
                                                                                     : QStringLiteral("no"));
}

void HMAdvancedSettingsWindowController::syncOrganizerMeetingsClicked()
{
    profile->setShouldSyncOrganizerMeetings(m_ui->syncOrganizerMeetingsButton->isChecked() ? QStringLiteral("yes")
                                                                                           : QStringLiteral("no"));
}

void HMAdvancedSettingsWindowController::runAtStartupCheckboxSelected()
{
    setRunAtLogin(m_ui->runAtLoginButton->isChecked());
}

// The user default, the login entry, then the defaults written to disk.
void HMAdvancedSettingsWindowController::setRunAtLogin(bool on)
{
    platform::UserDefaults &defaults = userDefaults();
    defaults.setBool(on, QLatin1String(kLaunchAtLoginKey));
    // With no shared application, only the user default changes. The result of synchronize is
    // discarded.
    if (platform::Application *const application = platform::Application::shared())
        setLaunchAtLogin(*application, on);
    static_cast<void>(defaults.synchronize());
}

void HMAdvancedSettingsWindowController::alwaysSynchronizeRadioButtonSelected()
{
    // Both buttons are set explicitly, so they agree even if they are not in an exclusive group.
    // The view is reconfigured after the profile flag changes.
    m_ui->alwaysSynchronizeRadioButton->setChecked(true);
    m_ui->onlySynchronizeBetweenTheseTimesRadioButton->setChecked(false);
    profile->setUseBlackoutPeriod(false);
    configureBlackoutPeriodView();
}

void HMAdvancedSettingsWindowController::onlySynchronizeBEtweenTheseTimesRadioButtonSelected()
{
    m_ui->alwaysSynchronizeRadioButton->setChecked(false);
    m_ui->onlySynchronizeBetweenTheseTimesRadioButton->setChecked(true);
    profile->setUseBlackoutPeriod(true);
    configureBlackoutPeriodView();
}

void HMAdvancedSettingsWindowController::updateIntervalComboBoxSelected()
{
    // Only the view is reconfigured and the background sync marked as changed; this method writes
    // nothing to the profile.
    configureBlackoutPeriodView();
    m_backgroundSyncWasChanged = true;
}

void HMAdvancedSettingsWindowController::startTimePickerSelected()
{
    // The pickers show a time only, which the text parser (made for a date before the time) cannot read.
    profile->setSyncBetweenTheseTimesStartMinutes(minutesOfPicker(*m_ui->startTimePicker));
}

void HMAdvancedSettingsWindowController::endTimePickerSelected()
{
    // Same conversion as the start picker, so 6:05 stores 365.
    profile->setSyncBetweenTheseTimesEndMinutes(minutesOfPicker(*m_ui->endTimePicker));
}

// Minutes after midnight of the time at the end of a picker's text ("12/9/26, 9:30 PM", "09.12.26,
// 21:30"); 0 when the text has no ":" after its first two characters.
qint64 HMAdvancedSettingsWindowController::timeMinutesFromDatePickerString(const QString &text)
{
    // Only the first colon counts. A colon among the first three characters, or none (-1), gives
    // 0, so a bare "9:30" or "12:05" reads as 0.
    const qsizetype colon = text.indexOf(u':');
    if (colon < 3)
        return 0;
    // Keeps the two characters before the colon. A one-digit hour brings in the preceding space,
    // which is dropped. For "12/9/26, 9:30 PM" the colon is at 10 and the rest becomes "9:30 PM".
    QString rest = text.mid(colon - 2);
    if (rest.startsWith(u' '))
        rest.remove(0, 1);
    // AM or PM is looked for anywhere in the rest, case-insensitively, before the text from the
    // first space on is cut off.
    const bool isAfternoon = rest.contains(QStringLiteral("PM"), Qt::CaseInsensitive);
    const bool isTwelveHour = isAfternoon || rest.contains(QStringLiteral("AM"), Qt::CaseInsensitive);
    const qsizetype space = rest.indexOf(u' ');
    if (space >= 0)
        rest.truncate(space);
    // "9:30" splits into 9 and 30; a piece that is not a number reads as 0.
    const QStringList pieces = rest.split(u':');
    qint64 hour = pieces.value(0).trimmed().toLongLong();
    // Converts 12-hour to 24-hour time. A PM hour other than 12 gains 12, so 9 PM gives 21, and 12
    // AM becomes 0. Thus "9:30 PM" and "21:30" both give 1290.
    if (isAfternoon && hour != 12)
        hour += 12;
    else if (isTwelveHour && !isAfternoon && hour == 12)
        hour = 0;
    qint64 minutes = hour * 60;
    if (pieces.size() > 1)
        minutes += pieces[1].trimmed().left(2).toLongLong();
    return minutes;
}
