// The option handlers of the advanced settings sheet, each driven through its control: the tri-state
// wipe box, the Outlook options, the picker texts of two locales, logging and launch at login.

#include "AdvancedSettingsTestSupport.h"

#include "support/TestSupport.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/HMProfile.h"
#include "ui_HMAdvancedSettingsWindowController.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QLocale>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

namespace {

// Name passed to launchWithProfile by every test here.
const QString kOutlook15 = QStringLiteral("ContactManagerOutlook15");

// The default locale for the test's length.
class LocaleOverride final
{
public:
    // m_saved is initialised before this body runs, so it captures the default in force before the
    // override, and the destructor puts it back.
    explicit LocaleOverride(const QLocale &locale) { QLocale::setDefault(locale); }
    ~LocaleOverride() { QLocale::setDefault(m_saved); }

private:
    // A default-constructed QLocale, that is, the process default at construction time.
    QLocale m_saved;
};

} // namespace

TEST_F(AdvancedSettingsTest, PickerTextsBecomeMinutesInBothLocales)
{
    using Sheet = HMAdvancedSettingsWindowController;
    // 9:30 PM is 21×60+30 = 1290 minutes. 12:15 PM keeps hour 12, giving 735, and 12:15 AM maps
    // hour 12 to 0, giving 15.
    EXPECT_EQ(Sheet::timeMinutesFromDatePickerString(QStringLiteral("12/9/26, 9:30 PM")), 1290);
    EXPECT_EQ(Sheet::timeMinutesFromDatePickerString(QStringLiteral("12/9/26, 12:15 PM")), 735);
    EXPECT_EQ(Sheet::timeMinutesFromDatePickerString(QStringLiteral("12/9/26, 12:15 AM")), 15);
    // The 24-hour form parses too: 21×60+5 = 1265.
    EXPECT_EQ(Sheet::timeMinutesFromDatePickerString(QStringLiteral("09.12.26, 21:05")), 1265);
    // Text without the date-and-comma part, or with no time at all, yields 0.
    EXPECT_EQ(Sheet::timeMinutesFromDatePickerString(QStringLiteral("9:30")), 0);
    EXPECT_EQ(Sheet::timeMinutesFromDatePickerString(QStringLiteral("no time")), 0);

    launchWithProfile(kOutlook15);
    // The same minutes must come out whether the picker renders in US 12-hour or German 24-hour
    // form.
    for (const QLocale &locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        // Holds the locale for this iteration only, so the next iteration and later tests see the
        // earlier default.
        const LocaleOverride override(locale);
        // Each pass opens a new sheet, so the picker is built under the locale just set.
        QDateTimeEdit &picker = *openSheet().ui().endTimePicker;
        for (const auto &[time, minutes] : {std::pair{QTime(21, 30), 1290}, {QTime(12, 15), 735}, {QTime(0, 15), 15},
                                            {QTime(21, 5), 1265}}) {
            // Setting the picker writes the end of the quiet hours into the profile as minutes
            // since midnight.
            picker.setDateTime(QDateTime(QDate::currentDate(), time));
            EXPECT_EQ(m_profile->syncBetweenTheseTimesEndMinutes().toLongLong(), minutes)
                << locale.name().toStdString() << " " << picker.text().toStdString();
        }
        // A quiet-hours picker shows the time of day alone.
        EXPECT_EQ(picker.text(), QLocale().toString(picker.time(), QLocale::ShortFormat));
        clickClose();
    }
}

TEST_F(AdvancedSettingsTest, WipeAllBoxMarksOnlyEnabledConduits)
{
    // Memos start disabled and unmarked, to show that the wipe-all box leaves a disabled conduit
    // alone.
    launchWithProfile(kOutlook15, [](HMProfile &profile) {
        profile.setMemoSyncEnabled(false);
        profile.setPurgeMemosOnNextSync(false);
    });
    Ui::HMAdvancedSettingsWindowController &ui = openSheet().ui();
    EXPECT_EQ(ui.wipeAllCheckbox->checkState(), Qt::Unchecked);
    // A click from off lands on mixed, which becomes on.
    click(ui.wipeAllCheckbox);
    EXPECT_EQ(ui.wipeAllCheckbox->checkState(), Qt::Checked);
    EXPECT_EQ(m_profile->purgeAppleRecordsCheckboxState(), 1);
    EXPECT_TRUE(m_profile->purgeContactsOnNextSync());
    EXPECT_TRUE(m_profile->purgeCalendarOnNextSync());
    EXPECT_TRUE(m_profile->purgeTasksOnNextSync());
    EXPECT_FALSE(m_profile->purgeMemosOnNextSync()) << "a disabled conduit keeps its mark";
    EXPECT_TRUE(ui.contactWipeCheckbox->isChecked());

    // Unticking one conduit makes the box mixed; a click then clears every enabled conduit.
    click(ui.calendarWipeCheckbox);
    EXPECT_EQ(ui.wipeAllCheckbox->checkState(), Qt::PartiallyChecked);
    // From mixed, one click marks every enabled conduit again, and the next click clears them all.
    click(ui.wipeAllCheckbox);
    EXPECT_EQ(ui.wipeAllCheckbox->checkState(), Qt::Checked);
    click(ui.wipeAllCheckbox);
    EXPECT_EQ(ui.wipeAllCheckbox->checkState(), Qt::Unchecked);
    EXPECT_FALSE(m_profile->purgeContactsOnNextSync());
    EXPECT_FALSE(m_profile->purgeCalendarOnNextSync());
    clickClose();
    // The saved profile, read after Close, holds state 0 for the cleared box.
    EXPECT_EQ(savedProfile()->purgeAppleRecordsCheckboxState(), 0);
}

TEST_F(AdvancedSettingsTest, OutlookOptionsAndDeletionChoices)
{
    // An empty organizer-meetings value stands for a missing one.
    launchWithProfile(kOutlook15, [](HMProfile &profile) { profile.setShouldSyncOrganizerMeetings(QString()); });
    Ui::HMAdvancedSettingsWindowController &ui = openSheet().ui();
    EXPECT_TRUE(ui.syncAttendeesCheckbox->isChecked()) << "missing counts as on";
    EXPECT_FALSE(ui.syncOrganizerMeetingsButton->isChecked()) << "missing counts as off";
    // Completed tasks start on, so one click stores "no". Organizer meetings start off, so one
    // click stores "yes".
    click(ui.syncCompletedTasksButton);
    click(ui.syncOrganizerMeetingsButton);
    EXPECT_EQ(m_profile->shouldSyncCompletedTasks(), QStringLiteral("no"));
    EXPECT_EQ(m_profile->shouldSyncOrganizerMeetings(), QStringLiteral("yes"));
    // The photos box toggles the profile's value: missing becomes "no", then "yes".
    m_profile->setShouldSyncPhotos(QString());
    // The handler is called directly. It flips the stored value and then sets the box to match.
    m_sheet->didSelectShouldSyncPhotosCheckbox();
    EXPECT_EQ(m_profile->shouldSyncPhotos(), QStringLiteral("no"));
    EXPECT_FALSE(ui.shouldSyncPhotosCheckbox->isChecked());
    m_sheet->didSelectShouldSyncPhotosCheckbox();
    EXPECT_EQ(m_profile->shouldSyncPhotos(), QStringLiteral("yes"));
    EXPECT_TRUE(ui.shouldSyncPhotosCheckbox->isChecked());
    // The one deletion choice is stored under three names: the general, contact and memo deletion
    // settings.
    pick(*ui.syncDeletionsPopUp, ui.syncDeletionsPopUp->findData(QStringLiteral("device_to_mac")));
    clickClose();
    const std::shared_ptr<HMProfile> saved = savedProfile();
    EXPECT_EQ(saved->syncDeletionsName(), QStringLiteral("device_to_mac"));
    EXPECT_EQ(saved->contactSyncDeletionsName(), QStringLiteral("device_to_mac"));
    EXPECT_EQ(saved->memoSyncDeletionsName(), QStringLiteral("device_to_mac"));
    EXPECT_EQ(saved->shouldSyncPhotos(), QStringLiteral("yes"));
    EXPECT_EQ(saved->shouldSyncOrganizerMeetings(), QStringLiteral("yes"));
}

TEST_F(AdvancedSettingsTest, LoggingSwitchesAndTheLogFolder)
{
    launchWithProfile(kOutlook15);
    // A fixed clock makes the logging expiry below exact.
    const QDateTime now = QDateTime(QDate(2026, 12, 9), QTime(6, 0), QTimeZone::utc());
    platform::Clock::setSource([now] { return now; });
    // The stored level (7) and the live level (0) differ, so opening the sheet must copy the
    // stored level into the live one.
    m_defaults->setInteger(7, QStringLiteral("LogLevel"));
    ddLogLevel.store(0);
    Ui::HMAdvancedSettingsWindowController &ui = openSheet().ui();
    EXPECT_EQ(ddLogLevel.load(), 7) << "opening restores the stored level";
    EXPECT_TRUE(ui.loggingEnabledCheckbox->isChecked());
    // The segment of the live level shows as selected, and only that one.
    const auto selectedSegments = [&ui] {
        QStringList selected;
        for (const QToolButton *segment : {ui.logLevelSegment0, ui.logLevelSegment1, ui.logLevelSegment2,
                                           ui.logLevelSegment3, ui.logLevelSegment4}) {
            if (segment->isChecked())
                selected.append(segment->text());
        }
        return selected;
    };
    // Live level 7 shows as "Info".
    EXPECT_EQ(selectedSegments(), QStringList{QStringLiteral("Info")});
    // Segment 2 sets the live level to 3 ("Warnings") but leaves the stored 7.
    click(ui.logLevelSegment2);
    EXPECT_EQ(ddLogLevel.load(), 3);
    EXPECT_EQ(selectedSegments(), QStringList{QStringLiteral("Warnings")});
    EXPECT_EQ(m_defaults->integerForKey(QStringLiteral("LogLevel")), 7) << "the segments set the live level only";
    click(ui.logLevelSegment4);
    EXPECT_EQ(ddLogLevel.load(), 15);

    // Turning logging off drops the live level to 0, shown as the "Off" segment.
    click(ui.loggingEnabledCheckbox); // off
    EXPECT_EQ(ddLogLevel.load(), 0);
    EXPECT_EQ(selectedSegments(), QStringList{QStringLiteral("Off")});
    // Turning logging back on writes the live level 15 to the defaults file. It also stores an
    // expiry of now plus 172800 seconds, which is 48 hours.
    click(ui.loggingEnabledCheckbox); // on
    platform::UserDefaults onDisk(m_home->path() + QStringLiteral("/defaults.plist"));
    EXPECT_EQ(onDisk.integerForKey(QStringLiteral("LogLevel")), 15);
    EXPECT_EQ(onDisk.objectForKey(QStringLiteral("LoggingExpiration")).toDateTime(), now.addSecs(172800));

    EXPECT_TRUE(ui.logFolderField->isHidden());
    // View Log Files asks the workspace to open the log folder and also reveals the path in the
    // sheet.
    click(ui.viewLogFilesButton);
    ASSERT_FALSE(m_workspaceRequests.isEmpty());
    EXPECT_EQ(QDir::cleanPath(m_workspaceRequests.last().second.toLocalFile()),
              QDir::cleanPath(m_home->logFolder()));
    // The path shows in the sheet too, selected for copying, where no file manager opens.
    EXPECT_FALSE(ui.logFolderField->isHidden());
    EXPECT_EQ(QDir::cleanPath(ui.logFolderField->text()), QDir::cleanPath(m_home->logFolder()));
    // The whole path is selected and read-only, ready to copy.
    EXPECT_EQ(ui.logFolderField->selectedText(), ui.logFolderField->text());
    EXPECT_TRUE(ui.logFolderField->isReadOnly());
    clickClose();
}

TEST_F(AdvancedSettingsTest, AutosyncAlsoSwitchesRunAtLoginOn)
{
    launchWithProfile(kOutlook15);
    Ui::HMAdvancedSettingsWindowController &ui = openSheet().ui();
    // Run at login starts off, and appStoreRunAtLoginButton stays hidden.
    EXPECT_FALSE(ui.runAtLoginButton->isChecked());
    EXPECT_TRUE(ui.appStoreRunAtLoginButton->isHidden());
    // Turning autosync on marks background sync as changed and also turns run at login on. It
    // stores kHMMLaunchAtLogin and creates exactly one .desktop entry in the autostart folder.
    click(ui.autoSyncCheckbox);
    EXPECT_TRUE(m_sheet->backgroundSyncWasChanged());
    EXPECT_TRUE(ui.runAtLoginButton->isChecked());
    EXPECT_TRUE(platform::UserDefaults(m_home->path() + QStringLiteral("/defaults.plist"))
                    .boolForKey(QStringLiteral("kHMMLaunchAtLogin")));
    const QStringList entries = QDir(m_home->autostartFolder()).entryList({QStringLiteral("*.desktop")});
    EXPECT_EQ(entries.size(), 1) << entries.join(u',').toStdString();
    // Switching autosync off leaves run at login alone; the run-at-login box removes the entry.
    click(ui.autoSyncCheckbox);
    EXPECT_TRUE(ui.runAtLoginButton->isChecked());
    click(ui.runAtLoginButton);
    EXPECT_TRUE(QDir(m_home->autostartFolder()).entryList({QStringLiteral("*.desktop")}).isEmpty());
    EXPECT_FALSE(platform::UserDefaults(m_home->path() + QStringLiteral("/defaults.plist"))
                     .boolForKey(QStringLiteral("kHMMLaunchAtLogin")));
    clickClose();
}
