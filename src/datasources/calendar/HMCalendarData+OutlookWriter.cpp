// The other side's events written to Outlook: a record the calendar map pairs with an Outlook event
// (or one equal to an unpaired Outlook event) updates that event; any other becomes a new event, made
// by one create script followed by its zone and attendee scripts, or, for a series with exceptions,
// imported from an iCalendar file (+OutlookIcs). The incoming record always wins.
//
// The map is read once per data source. Each new pair is appended to the confirmed-pairs file beside
// the map the moment Outlook answers, and joins the map with one write when the page is saved, or at
// the next run after a kill. An event Outlook made whose pair was lost is found again by the duplicate
// test at the next sync and merged, never added twice.

#include "datasources/calendar/HMCalendarData.h"
#include "datasources/calendar/HMCalendarDataOutlookWrites.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMProfilesController.h"
#include "foundation/HMSyncProgressReporting.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSDictionary+HMExtras.h"
#include "foundation/NSString+stripHtml.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "outlook/HMOutlookIdBookkeeping.h"
#include "outlook/HMOutlookSQLiteHelper.h"
#include "platform/applescript/NSAppleScript.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/HMProfile.h"

#include <QTimeZone>

#include <algorithm>
#include <tuple>

using platform::NSAppleEventDescriptor;
using platform::NSAppleScript;
using platform::NSAppleScriptError;

using calendaroutlook::application;
using calendaroutlook::isDate;

namespace {

// True only when the stored SyncMethodSetting is exactly "wifi" or "adb". A missing key or any
// other value counts as not a phone method, and allDayBounds then adds the extra day to all-day
// ends.
bool isPhoneMethod()
{
    const QString method = platform::UserDefaults::standardUserDefaults().stringForKey(QStringLiteral("SyncMethodSetting"));
    return method == u"wifi" || method == u"adb";
}

// When no progress controller is current, the text is dropped and the write carries on as usual.
void showProgress(const QString &text)
{
    if (const auto sheet = GlobalVariables::getCurrentSyncProgressController())
        sheet->setUserMessageDirectly(text);
}

// Log form of a script result: "number message" when the script failed, the literal "(null)" when
// it ran without error.
QString errorText(const std::optional<NSAppleScriptError> &error)
{
    return error ? QStringLiteral("%1 %2").arg(error->number).arg(error->message) : QStringLiteral("(null)");
}

// The last second of the series' last day in the event's zone, in UTC. The record's end date is that
// day at local midnight, which as UNTIL would leave the last day's occurrence out; the whole day
// counts, as it does for the folder store, and a reader that keeps the start's offset across a
// daylight-saving change still reaches the last occurrence.
QDateTime endOfLastDay(const QVariantMap &record)
{
    // Returns an invalid moment when the record has no repeat end or its start is not a date.
    // withLastDayKept reads an invalid moment as "leave the rule alone".
    const QDateTime repeatEnd = record.value(QStringLiteral("NSDATEREPEATEND")).toDateTime();
    if (!repeatEnd.isValid() || !isDate(record.value(QStringLiteral("NSDATESTARTDATE"))))
        return QDateTime();
    // An empty or unknown EVENTTZ name gives an invalid zone, so the device's zone is used in its
    // place.
    QTimeZone zone(record.value(QStringLiteral("EVENTTZ")).toString().toUtf8());
    if (!zone.isValid())
        zone = QTimeZone::systemTimeZone();
    // The day is read in the device's zone because the stored end is that day's local midnight.
    // The result is the next midnight in the event's zone, minus one second. Example: in a zone
    // two hours ahead of UTC, midnight after day D is 22:00 UTC on D, which gives 21:59:59 UTC.
    const QDate lastDay = repeatEnd.toTimeZone(QTimeZone::systemTimeZone()).date();
    return QDateTime(lastDay.addDays(1), QTime(0, 0), zone).addSecs(-1).toUTC();
}

// The record with its rule's UNTIL moved to the end of the series' last day when it lies before it.
// Google's rules carry their own exact end and are left as they are.
QVariantMap withLastDayKept(const QVariantMap &record)
{
    // The rule stays as it is when there is no UNTIL, no usable last day, or the sync is Google
    // direct.
    const QString rule = record.value(QStringLiteral("RRULE")).toString();
    const qsizetype at = rule.indexOf(QLatin1String("UNTIL="));
    const QDateTime last = endOfLastDay(record);
    if (at < 0 || !last.isValid() || GlobalVariables::getIsGoogleDirect())
        return record;
    // length covers "UNTIL=" plus its value, up to the next ';' or the end of the rule. Example:
    // with "UNTIL=" at 11 and ';' at 33, length is 22, and the value is the 16 characters after
    // "UNTIL=".
    const qsizetype semicolon = rule.indexOf(u';', at);
    const qsizetype length = (semicolon < 0 ? rule.size() : semicolon) - at;
    const QString value = rule.mid(at + 6, length - 6);
    // Only the basic UTC form with a literal trailing Z parses. A date-only UNTIL gives an invalid
    // value, fails the test below, and is replaced by the last second.
    QDateTime until = QDateTime::fromString(value, QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // The parsed wall-clock digits are read as UTC rather than shifted, matching what the Z says.
    until.setTimeZone(QTimeZone::utc());
    // An UNTIL at or after the last second is kept, so an end is only ever moved later, never
    // earlier.
    if (until.isValid() && until >= last)
        return record;
    QVariantMap kept = record;
    // Only the UNTIL part is rewritten. The other parts and their ';' separators stay as they
    // were.
    kept.insert(QStringLiteral("RRULE"),
                QString(rule).replace(at, length, QStringLiteral("UNTIL=") + last.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))));
    return kept;
}

// An all-day event's start at the midnight of its day, and its end whole days later (a day more
// outside the phone methods, whose end names the last day itself).
std::pair<QDateTime, QDateTime> allDayBounds(HMDateUtilities &utilities, const QVariantMap &record)
{
    // The start snaps to the midnight of its day, so the span below is counted from that midnight.
    const QDateTime start = utilities.dateAtMidnightForDate(record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime());
    // Whole days, truncated. Example: an end 47 hours after the snapped start gives 1 day. The end
    // is then start + 1 day on the phone methods, or start + 2 days otherwise.
    const qint64 days = qint32(start.secsTo(record.value(QStringLiteral("NSDATEENDDATE")).toDateTime())) / 86400;
    return {start, start.addSecs(days * 86400 + (isPhoneMethod() ? 0 : 86400))};
}

// The starts and ends an event Outlook made from the record can have: the record's own; an all-day
// event's whole days; and a zoned event's times as the create script alone leaves them, its wall-clock
// times in the event's zone read in the device's, when the sync ended before the zone script ran.
QList<std::pair<QDateTime, QDateTime>> outlookMadeBounds(HMDateUtilities &utilities, const QVariantMap &record)
{
    const QDateTime start = record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime();
    const QDateTime end = record.value(QStringLiteral("NSDATEENDDATE")).toDateTime();
    // The record's own dates are always the first candidate, so an exact match wins before any
    // derived pair is tried.
    QList<std::pair<QDateTime, QDateTime>> bounds{{start, end}};
    // All-day records try only their whole-day bounds; the zoned candidate is never built for
    // them.
    if (boolForKey(record, QStringLiteral("TYPENUMBER"))) {
        bounds.append(allDayBounds(utilities, record));
        return bounds;
    }
    // The stored zone text goes through the Outlook name mapping before QTimeZone reads it. An
    // unusable name leaves only the record's own bounds.
    const QTimeZone zone(HMCalendarData::outlookTimezoneNameFromTimeZoneString(record.value(QStringLiteral("EVENTTZ"))).toUtf8());
    if (!zone.isValid())
        return bounds;
    // Takes the wall clock in the event's zone and reads those same digits in the device's zone.
    // Example: a 09:00 start in a zone three hours ahead of the device happens at 06:00 device
    // time, but this candidate is 09:00 device time, three hours later.
    const auto asWritten = [&zone](const QDateTime &moment) {
        const QDateTime wallClock = moment.toTimeZone(zone);
        return QDateTime(wallClock.date(), wallClock.time(), QTimeZone::systemTimeZone());
    };
    bounds.append({asWritten(start), asWritten(end)});
    return bounds;
}

} // namespace

// ---- Applying one record ---------------------------------------------------------------------------

qint64 HMCalendarData::outlookCommandAction(qint32, quint64, quint64, const QVariantMap &given, qint64)
{
    // The UNTIL adjustment comes first, so the recurrence in the create script and every later
    // step see the moved end.
    const QVariantMap record = withLastDayKept(given);
    // Outlook went away earlier in this page: the rest waits for the other side to send it again.
    if (m_outlookGoneDuringApply)
        return 0;
    // The bookkeeping helper is built on first use; every path that touches m_outlookEvents calls
    // this first.
    ensureOutlookHelpers();
    // A record whose start or end is not a date returns 1 without any Outlook script running.
    if (!isDate(record.value(QStringLiteral("NSDATESTARTDATE"))) || !isDate(record.value(QStringLiteral("NSDATEENDDATE"))))
        return 1;
    // With no folder chosen, the default calendar folder is set again for each record.
    // chosenOutlookCalendar then returns empty, and scripts name no calendar.
    if (m_profile && m_profile->outlookCalendarFolderSelection().isEmpty())
        m_outlookEvents->outlook().setDefaultOutlookCalendarFolder();
    // The counter feeds only the progress text.
    ++m_recordCounter;
    showProgress((GlobalVariables::getIsGoogleDirect() ? QStringLiteral("Reading Google Events %1")
                                                       : QStringLiteral("Reading Quillpad Events %1"))
                     .arg(m_recordCounter));
    const QString uid = record.value(QStringLiteral("UID")).toString();
    if (uid.isEmpty()) {
        DDLogError(QStringLiteral("ERROR: Unique ID field not found. Aborting AddUpdateContact"));
        return 1;
    }
    // The duplicate test is handed over as a callable; outlookIdToApply decides whether it runs.
    // An empty answer means the record becomes a new event.
    const QString outlookId = m_outlookEvents->outlookIdToApply(uid, QLatin1StringView("event"),
        [&] { return isOutlookDuplicate(record); });
    if (!outlookId.isEmpty())
        updateOutlookEventWithUniqueId(outlookId, record);
    else
        addNewOutlookEventWithDictionary(record);
    // Losing Outlook during this record's scripts returns 0, the same as the early exit above. 2
    // marks a record that went through.
    return m_outlookGoneDuringApply ? 0 : 2;
}

QString HMCalendarData::outlookIdForDeviceId(const QString &deviceId)
{
    // Id lookups go through the bookkeeping helper, which is created here if it is not there yet.
    ensureOutlookHelpers();
    return m_outlookEvents->outlookIdForDeviceId(deviceId);
}

QString HMCalendarData::deviceIdForGoogleEventId(const QString &googleEventId)
{
    ensureOutlookHelpers();
    return m_outlookEvents->deviceIdForGoogleEventId(googleEventId);
}

// The pair is on disk (the confirmed-pairs file) before the next record is applied.
void HMCalendarData::keepOutlookEventPair(const QString &outlookId, const QString &deviceId)
{
    ensureOutlookHelpers();
    m_outlookEvents->keepAppliedPair(outlookId, deviceId);
}

void HMCalendarData::failOutlookApply(const QString &reason)
{
    ensureOutlookHelpers();
    m_outlookEvents->fail(reason);
}

// An error that says Outlook is gone ends the page; a refusal is the script's own.
bool HMCalendarData::noteOutlookGone(const std::optional<NSAppleScriptError> &error)
{
    // Only errors that report the application gone count. A null error, or any other failure,
    // returns false and leaves the page running.
    if (!error || !error->isApplicationGone())
        return false;
    // The page failure is reported once; later gone errors only keep the flag set.
    if (!m_outlookGoneDuringApply)
        failOutlookApply(QStringLiteral("Outlook did not answer while events were written (%1); the other side sends them again.")
                             .arg(error->number));
    m_outlookGoneDuringApply = true;
    return true;
}

NSAppleEventDescriptor HMCalendarData::runOutlookScript(const QString &script, std::optional<NSAppleScriptError> &error,
                                                        bool writes)
{
    // Cleared first, so a caller that reuses one optional across several scripts sees only this
    // run's error.
    error.reset();
    // Once Outlook is gone, no script runs. The made-up -609 error sends each caller down its own
    // error path, so loops and follow-up scripts do nothing.
    if (m_outlookGoneDuringApply) {
        error = NSAppleScriptError{-609, QStringLiteral("Outlook is gone."), QString(), QString()};
        return NSAppleEventDescriptor();
    }
    const NSAppleEventDescriptor result = NSAppleScript(script).executeAndReturnError(&error);
    // Only writing scripts are reported to noteWrite, with their success. Listings and attendee
    // reads pass false.
    if (writes) {
        ensureOutlookHelpers();
        m_outlookEvents->noteWrite(!error);
    }
    // Every error is checked here, so any script, read or write, can end the page.
    noteOutlookGone(error);
    return result;
}

platform::Status HMCalendarData::syncAppliedChangesToDisk()
{
    if (!GlobalVariables::getIsOutlookSync()) {
        // Outside Outlook sync the base class writes the files. Stamps are taken only when that
        // write succeeded.
        const platform::Status synced = HMBaseCalendarData::syncAppliedChangesToDisk();
        // The files are written whole now: what each holds is what the records written into it keep.
        if (synced)
            rememberWrittenFileStamps();
        return synced;
    }
    ensureOutlookHelpers();
    // Outlook sync commits the pairs collected during the page in one write.
    return m_outlookEvents->commitAppliedPairs();
}

QString HMCalendarData::chosenOutlookCalendar() const
{
    const QString selection = m_profile ? m_profile->outlookCalendarFolderSelection() : QString();
    // Only a decimal id counts as a choice. Empty, "allFolders" or anything else gives empty, and
    // the id is placed unquoted after "calendar id" in scripts.
    if (selection.isEmpty() || selection == u"allFolders" || !HMOutlookSQLiteHelper::isDecimalId(selection))
        return QString();
    return selection;
}

QString HMCalendarData::outlookDateText(const QDateTime &date)
{
    // The text follows whatever zone the shared formatter holds at the moment, so each caller sets
    // that zone before formatting. An invalid date puts the literal "(null)" into the script.
    return date.isValid() ? appleScriptDateFormatter().format(date) : QStringLiteral("(null)");
}

void HMCalendarData::reportOutlookWriteError(const QVariantMap &record)
{
    ensureOutlookHelpers();
    m_outlookEvents->reportWriteError(record);
}

// ---- The duplicate test ----------------------------------------------------------------------------

void HMCalendarData::buildOutlookDupeCache()
{
    ensureOutlookHelpers();
    // Set before the listing, so the listing runs at most once per data object even if it fails.
    m_outlookDupeCacheBuilt = true;
    showProgress(QStringLiteral("Building list of Outlook records (this may take a minute)"));
    const QString script =
        HMOutlookSQLiteHelper::propertiesListingScript(HMOutlookSQLiteHelper::Kind::Events, chosenOutlookCalendar());
    std::optional<NSAppleScriptError> error;
    const NSAppleEventDescriptor result = runOutlookScript(script, error, false);
    // Events whose start or end cannot be read all get this single moment, taken once for the
    // whole listing.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Each item is stored twice: by id with its subject and dates, and in the multi-hash keyed by
    // start and end milliseconds, which points back at the id.
    m_outlookEvents->forEachUnpairedItem(result, [this, &now](const QString &id, const NSAppleEventDescriptor &item) {
        const QDateTime start =
            dateFromEventDescriptor(item.descriptorForKeyword(platform::fourCharCode("offs"))).value_or(now);
        const QDateTime end = dateFromEventDescriptor(item.descriptorForKeyword(platform::fourCharCode("endT"))).value_or(now);
        const QString subject = item.descriptorForKeyword(platform::fourCharCode("subj")).stringValue();
        m_outlookDupeCheckDictionary.insert(id, QVariantList{subject, start, end});
        m_outlookDupeIndex.insert({start.toMSecsSinceEpoch(), end.toMSecsSinceEpoch()}, id);
    });
}

// The cache is indexed by start and end, so each test costs the same whatever Outlook holds; the
// first match in listing order is the answer. Ids the deletions removed are no longer matches, nor is
// an event once it matched: two records alike in title and dates (repeated titles differing in place)
// would otherwise both be merged into one event, and one of them lost.
QString HMCalendarData::isOutlookDuplicate(const QVariantMap &record)
{
    // The cache is built lazily by the first test.
    if (!m_outlookDupeCacheBuilt)
        buildOutlookDupeCache();
    const QVariant start = record.value(QStringLiteral("NSDATESTARTDATE"));
    const QVariant end = record.value(QStringLiteral("NSDATEENDDATE"));
    // A record without date values is never a duplicate.
    if (!isDate(start) || !isDate(end))
        return QString();
    const QString subject = stringForKey(QStringLiteral("SUBJECT"), record);
    // Candidates are tried in order: the record's own bounds, then the whole-day or zoned ones.
    for (const auto &[from, to] : outlookMadeBounds(dateUtilities(), record)) {
        // Keys must match to the millisecond; times a second apart never match.
        QList<QString> ids = m_outlookDupeIndex.values({from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch()});
        // QMultiHash returns the most recently inserted value first, so reversing restores the
        // listing order.
        std::reverse(ids.begin(), ids.end());
        for (const QString &id : std::as_const(ids)) {
            const QVariantList entry = m_outlookDupeCheckDictionary.value(id).toList();
            // The subject is compared without regard to case. An id already taken, or removed from
            // the dictionary, yields an empty entry and is skipped even though the index still
            // holds it.
            if (entry.size() == 3 && entry.at(0).toString().compare(subject, Qt::CaseInsensitive) == 0) {
                // Removed from the dictionary only; the size check above then passes over this id
                // in later tests.
                m_outlookDupeCheckDictionary.remove(id);
                return id;
            }
        }
    }
    return QString();
}

// ---- Adding an event -------------------------------------------------------------------------------

HMCalendarData::OutlookNewEvent HMCalendarData::planNewOutlookEvent(const QVariantMap &record)
{
    OutlookNewEvent plan;
    DDLogInfo(QStringLiteral("allCategories %1").arg(record.value(QStringLiteral("NSARRAYCATEGORIES")).toStringList().join(u',')));
    // Category fragments are worked out before the date check, so they are computed even for a
    // plan that returns early.
    const QStringList fragments = outlookCategoryFragments(record, true);
    const QString zoneName = outlookTimezoneNameFromTimeZoneString(record.value(QStringLiteral("EVENTTZ")));
    const auto zone = platform::TimeZone::named(zoneName);
    // The shared formatter is set to the event's zone when EVENTTZ is present and known, otherwise
    // to the device's. The create script and the first all-day zone script format their dates with
    // it.
    appleScriptDateFormatter().setTimeZone(record.contains(QStringLiteral("EVENTTZ")) && zone ? *zone
                                                                                               : platform::TimeZone::systemTimeZone());
    // A start that is not a date returns the plan with its default road and no script.
    if (!isDate(record.value(QStringLiteral("NSDATESTARTDATE"))))
        return plan;
    plan.start = record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime();
    plan.end = record.value(QStringLiteral("NSDATEENDDATE")).toDateTime();
    plan.allDay = boolForKey(record, QStringLiteral("TYPENUMBER"));
    // All-day records use whole-day bounds, and the recurrence below is anchored on that adjusted
    // start.
    if (plan.allDay)
        std::tie(plan.start, plan.end) = allDayBounds(dateUtilities(), record);
    const bool repeats = record.value(QStringLiteral("REPEAT")).toLongLong() != 0;
    // The recurrence is built only when REPEAT is non-zero and an RRULE exists. Otherwise it stays
    // a null string.
    const QString recurrence = repeats && record.contains(QStringLiteral("RRULE"))
        ? outlookRecurrencePropertiesStringFromRRule(record.value(QStringLiteral("RRULE")).toString(), plan.start)
        : QString();
    // A series is outside only by its UNTIL, which must be followed by ';'. A single event is
    // outside only when it has a valid end before the window start.
    const bool outside = repeats ? isRuleEndBeforeWindow(record.value(QStringLiteral("RRULE")).toString())
                                 : (plan.end.isValid() && plan.end < dateRangeStartingDate());
    const QString subject = stringForKey(QStringLiteral("SUBJECT"), record);
    const QString line = QStringLiteral("%1 (%2 - %3) %4")
                             .arg(subject, dateUtilities().localDateTimeStringFromDate(plan.start),
                                  dateUtilities().localDateTimeStringFromDate(plan.end),
                                  repeats ? QStringLiteral("(RECURRING)") : QStringLiteral("(NOT RECURRING)"));
    if (outside) {
        DDLogInfo(QStringLiteral("Device event is outside date range: ") + line);
        plan.road = OutlookNewEvent::Road::Outside;
        return plan;
    }
    DDLogInfo(QStringLiteral("Updating Outlook Event: ") + line);
    // Exceptions cannot go through the create script, so the caller hands the record to the
    // iCalendar import instead.
    if (repeats && record.contains(QStringLiteral("NSARRAYEXCEPTIONS"))) {
        DDLogInfo(QStringLiteral("Event has exceptions"));
        plan.road = OutlookNewEvent::Road::Import;
        return plan;
    }
    plan.script = outlookCreateScript(plan, record, repeats ? recurrence : QString(), fragments);
    plan.road = OutlookNewEvent::Road::Script;
    return plan;
}

// The create script: the date lines, the properties record (in the chosen calendar when there is one).
QString HMCalendarData::outlookCreateScript(const OutlookNewEvent &plan, const QVariantMap &record, const QString &recurrence,
                                            const QStringList &fragments)
{
    // Reminder values are worked out from the record against the plan's start, which may already
    // be the whole-day start.
    const auto [hasReminder, reminderTime] = outlookReminderTexts(record, plan.start);
    const QString folder = chosenOutlookCalendar();
    // The dates go into AppleScript variables before the tell block. %4 is empty or " in calendar
    // id N". Subject, note and location are escaped. The properties record is left open so the
    // recurrence and categories can be appended.
    QString script =
        QStringLiteral("set startTime to (date\"%1\")\nset endTime to (date \"%2\")\ntell application \"%3\"\nset newEvent to "
                       "make new calendar event%4 with properties {subject:\"%5\", start time:startTime, end time:endTime, "
                       "has reminder:\"%6\", reminder time:\"%7\", all day flag:%8, plain text content:\"%9\", location:\"%10\", "
                       "free busy status:%11, is private:%12")
            .arg(outlookDateText(plan.start), outlookDateText(plan.end), application(),
                 folder.isEmpty() ? QString() : QStringLiteral(" in calendar id ") + folder,
                 escapedString(stringForKey(QStringLiteral("SUBJECT"), record)), hasReminder, reminderTime,
                 plan.allDay ? QStringLiteral("true") : QStringLiteral("false"), escapedString(stringForKey(QStringLiteral("NOTE"), record)),
                 escapedString(stringForKey(QStringLiteral("LOCATION"), record)), outlookBusyWord(record, plan.allDay),
                 outlookPrivateText(record));
    // isNull, not isEmpty: a non-repeating event passes a null string and gets no recurrence
    // clause.
    if (!recurrence.isNull())
        script += QStringLiteral(", ") + recurrence;
    script += categoryPropertyText(script, fragments);
    return script + QStringLiteral("}\nend tell");
}

// The category property of the create script, closing the record but for its last brace.
QString HMCalendarData::categoryPropertyText(const QString &script, const QStringList &fragments)
{
    // When the script already ends in ", ", the category property starts without its own
    // separator, avoiding a doubled comma.
    const bool endsWithComma = script.endsWith(QLatin1String(", "));
    QString text = endsWithComma ? QStringLiteral("category:{") : QStringLiteral(", category:{");
    for (const QString &fragment : fragments) {
        // Empty and single-space fragments are dropped; others are appended as given. Example:
        // {"\"A\", ", " ", "\"B\", "} gives category:{"A", "B"} once the last ", " is chopped.
        if (!fragment.isEmpty() && fragment != u" ")
            text += fragment;
    }
    if (text.endsWith(QLatin1String(", ")))
        text.chop(2);
    // With no usable fragments, the result is ", category:{}", an empty category list.
    text += QStringLiteral("}");
    return text;
}

// An UNTIL with a ";" after it ending before the window start puts a series outside the window.
bool HMCalendarData::isRuleEndBeforeWindow(const QString &rule)
{
    const qsizetype at = rule.indexOf(QLatin1String("UNTIL="));
    // "UNTIL=" at the very end, with no value, is not outside the window.
    if (at < 0 || at + 6 >= rule.size())
        return false;
    const QString rest = rule.mid(at + 6);
    const qsizetype semicolon = rest.indexOf(u';');
    if (semicolon < 0)
        return false;
    // The Z is removed and the value is read in the device's zone, so a UTC UNTIL is compared as
    // device-local time.
    const platform::DateFormatter formatter(QStringLiteral("yyyyMMdd'T'HHmmss"), platform::Locale(QStringLiteral("en_US_POSIX")),
                                            platform::TimeZone::systemTimeZone());
    // A date-only UNTIL does not fit the format, and the series counts as inside.
    const auto until = formatter.parse(rest.left(semicolon).remove(u'Z'));
    return until && until->isValid() && *until < dateRangeStartingDate();
}

void HMCalendarData::addNewOutlookEventWithDictionary(const QVariantMap &record)
{
    const OutlookNewEvent plan = planNewOutlookEvent(record);
    if (plan.road == OutlookNewEvent::Road::Import) {
        makeIcsFileFromDictionary(record);
        return;
    }
    // Outside, or any road other than Script, writes nothing and keeps no pair.
    if (plan.road != OutlookNewEvent::Road::Script)
        return;
    DDLogInfo(QStringLiteral("startDate %1").arg(plan.start.toString(Qt::ISODate)));
    DDLogInfo(QStringLiteral("endDate %1").arg(plan.end.toString(Qt::ISODate)));
    std::optional<NSAppleScriptError> error;
    const NSAppleEventDescriptor result = runOutlookScript(plan.script, error, true);
    // The id is read even when the script failed, so an event Outlook made before failing can be
    // deleted below.
    const QString newId = m_outlookEvents->outlook().getUniqueIdOfMostRecentlyAddedEvent(result);
    DDLogInfo(QStringLiteral("errorInfo %1").arg(errorText(error)));
    if (error)
        DDLogInfo(QStringLiteral("Update event command: %1").arg(plan.script));
    DDLogInfo(QStringLiteral("success??? %1").arg(error ? 0 : 1));
    if (error) {
        DDLogInfo(QStringLiteral("createEventString %1").arg(plan.script));
        reportOutlookWriteError(record);
        // A failed create that still returned a decimal id is deleted, so a half-made event is not
        // left behind. A failed deletion is only not logged.
        if (HMOutlookSQLiteHelper::isDecimalId(newId)) {
            std::optional<NSAppleScriptError> removal;
            const NSAppleEventDescriptor removed = runOutlookScript(
                QStringLiteral("tell application \"%1\"\ndelete calendar event id \"%2\"\nend tell").arg(application(), newId), removal, true);
            if (!removal)
                DDLogInfo(QStringLiteral("Removing bogus event!"));
        }
        return;
    }
    DDLogInfo(QStringLiteral("uid: %1 qnsId: %2").arg(newId, record.value(QStringLiteral("UID")).toString()));
    // Without an id, nothing is paired and no follow-up script runs.
    if (newId.isEmpty())
        return;
    // The pair is kept before the zone and attendee scripts, so an interruption in them still
    // leaves it recorded.
    keepOutlookEventPair(newId, record.value(QStringLiteral("UID")).toString());
    ++m_eventsAddedToOutlookOnThisSync;
    // Only a decimal id goes into a script: the reply is Outlook's, not ours.
    if (HMOutlookSQLiteHelper::isDecimalId(newId))
        runCreatedEventScripts(newId, plan, record);
}

void HMCalendarData::runCreatedEventScripts(const QString &newId, const OutlookNewEvent &plan, const QVariantMap &record)
{
    // The zone comes first, then attendees. Attendees are written unless a profile exists and says
    // "no"; with no profile, they are written.
    setNewEventTimeZone(newId, plan, record);
    if (m_profile && m_profile->shouldSyncAttendees() == u"no")
        return;
    DDLogInfo(QStringLiteral("handle attendees"));
    addOutlookAttendees(newId, record);
}

void HMCalendarData::setNewEventTimeZone(const QString &newId, const OutlookNewEvent &plan, const QVariantMap &record)
{
    std::optional<NSAppleScriptError> error;
    const platform::TimeZone system = platform::TimeZone::systemTimeZone();
    // An all-day event gets two writes. The first sets the device's zone together with times
    // formatted in the zone planNewOutlookEvent chose. The second writes the same instants
    // formatted in the device's zone.
    if (plan.allDay) {
        // With no Outlook name for the device's zone, the create script's times stand.
        const QString name = outlookTimezoneNameFromSysemTimezoneName();
        if (name.isEmpty())
            return;
        // The offset is the device zone's current seconds from GMT.
        const QString zone = QStringLiteral("timezone:{name:\"%1\", offset:%2}").arg(escapedString(name)).arg(system.secondsFromGmt());
        const QString first = QStringLiteral("set startTime to (date\"%1\")\nset endTime to (date \"%2\")\ntell application \"%3\"\nset "
                                             "the properties of calendar event id \"%4\" to {%5, start time:startTime, end time:endTime}\nend tell")
                                  .arg(outlookDateText(plan.start), outlookDateText(plan.end), application(), newId, zone);
        DDLogInfo(QStringLiteral("modifyEventString[1] %1").arg(first));
        // A failure here is only logged, and the second script still runs. runOutlookScript clears
        // the error, and returns -609 without running once Outlook is gone.
        runOutlookScript(first, error, true);
        DDLogInfo(QStringLiteral("errorInfo %1").arg(errorText(error)));
        appleScriptDateFormatter().setTimeZone(system);
        const QString second = QStringLiteral("set startTime to (date \"%1\")\nset endTime to (date \"%2\")\ntell application \"%3\"\nset "
                                              "the properties of calendar event id \"%4\" to {start time:startTime, end time:endTime}\nend tell")
                                   .arg(outlookDateText(plan.start), outlookDateText(plan.end), application(), newId);
        DDLogInfo(QStringLiteral("modifyEventString[2] %1").arg(second));
        runOutlookScript(second, error, true);
        DDLogInfo(QStringLiteral("errorInfo %1").arg(errorText(error)));
        return;
    }
    // A timed event with no EVENTTZ keeps the create script's times as they are.
    if (!record.contains(QStringLiteral("EVENTTZ")))
        return;
    const QString name = outlookTimezoneNameFromTimeZoneString(record.value(QStringLiteral("EVENTTZ")));
    const auto zone = platform::TimeZone::named(name);
    if (!zone)
        return;
    const QString zoneText = QStringLiteral("timezone:{name:\"%1\", offset:%2}").arg(escapedString(name)).arg(zone->secondsFromGmt());
    DDLogInfo(QStringLiteral("timeZoneString: %1").arg(zoneText));
    // When the event's current offset equals the device's, no zone script is sent.
    if (zone->secondsFromGmt() == system.secondsFromGmt())
        return;
    const QString script = QStringLiteral("tell application \"%1\"\nset the properties of calendar event id %2 to {%3}\nend tell")
                               .arg(application(), newId, zoneText);
    DDLogInfo(QStringLiteral("modifyTimeZoneString %1").arg(script));
    runOutlookScript(script, error, true);
    DDLogInfo(QStringLiteral("errorInfo %1").arg(errorText(error)));
}

// Names and addresses are escaped: a quote in a name broke the script, and a crafted name ran as code.
QString HMCalendarData::makeAttendeeString(const QString &name, const QString &email, const QString &outlookId)
{
    // Each attendee is made as a required attendee with an unresolved address. The address is
    // empty when there are fewer addresses than names.
    return QStringLiteral("tell application \"%1\"\nmake new required attendee at calendar event id %2 with properties "
                          "{type:required attendee type, address type:contact attendee, class:resource attendee, email "
                          "address:{type:unresolved address, name:\"%3\", address:\"%4\"}}\nend tell")
        .arg(application(), outlookId, escapedString(name), escapedString(email));
}

void HMCalendarData::addOutlookAttendees(const QString &outlookId, const QVariantMap &record)
{
    const QVariant attendees = record.value(QStringLiteral("ATTENDEES"));
    // Attendees must be a string holding something besides tabs; a value of any other type is
    // ignored.
    const bool hasAttendees = attendees.typeId() == QMetaType::QString && !QString(attendees.toString()).remove(u'\t').isEmpty();
    DDLogInfo(QStringLiteral("hasAttendees %1").arg(hasAttendees ? 1 : 0));
    if (!hasAttendees)
        return;
    // Names and addresses pair up by position. addresses.value returns an empty string past the
    // end of the list.
    const QStringList names = attendees.toString().split(u'\t');
    const QVariant emails = record.value(QStringLiteral("EMAILS"));
    const QStringList addresses = emails.typeId() == QMetaType::QString ? emails.toString().split(u'\t') : QStringList();
    // The loop stops as soon as Outlook is gone, so no further attendee scripts are tried.
    for (qsizetype index = 0; index < names.size() && !m_outlookGoneDuringApply; ++index) {
        const QString script = makeAttendeeString(names.at(index), addresses.value(index), outlookId);
        DDLogInfo(QStringLiteral("modifyEventString[4] %1").arg(script));
        std::optional<NSAppleScriptError> error;
        runOutlookScript(script, error, true);
        DDLogInfo(QStringLiteral("errorInfo %1").arg(errorText(error)));
    }
}

// ---- Updating an event -----------------------------------------------------------------------------

// A series whose UNTIL lies before the window, or a single event that ended before it, is left alone;
// a series with exceptions goes to the iCalendar import (true, with nothing more to do here).
bool HMCalendarData::isOutlookUpdateSkipped(const QVariantMap &record, bool &recurring)
{
    // Copied, because in Google direct mode the rule may be rewritten before the window test.
    QString rule = record.value(QStringLiteral("RRULE")).toString();
    const QVariant start = record.value(QStringLiteral("NSDATESTARTDATE"));
    const QVariant end = record.value(QStringLiteral("NSDATEENDDATE"));
    if (!rule.isEmpty()) {
        // A COUNT rule in Google direct mode is passed through fixOutlookRRule, with ";;"
        // appended, and the window test reads the result.
        if (GlobalVariables::getIsGoogleDirect() && rule.contains(QLatin1String("COUNT=")))
            rule = fixOutlookRRule(rule + QStringLiteral(";;"), start.toDateTime());
        if (isRuleEndBeforeWindow(rule))
            return true;
        // A series with exceptions is imported from an iCalendar file. true tells the caller to
        // send no update script.
        if (record.contains(QStringLiteral("NSARRAYEXCEPTIONS"))) {
            DDLogInfo(QStringLiteral("New event update has exceptions"));
            makeIcsFileFromDictionary(record);
            return true;
        }
        // recurring is set only here; the caller starts it at false.
        recurring = true;
        return false;
    }
    // A single event is skipped only when its end is a date before the window start.
    return (start.isValid() || end.isValid()) && isDate(end) && end.toDateTime() < dateRangeStartingDate();
}

bool HMCalendarData::outlookNoteChanged(const QString &outlookNote, const QVariantMap &record)
{
    // An unread Outlook note, or a record without NOTE, counts as changed.
    if (outlookNote.isNull() || !record.contains(QStringLiteral("NOTE")))
        return true;
    // Both sides lose their CRs and leading and trailing newlines, and Outlook's side also loses
    // "<br>". Example: "\nHi" and "Hi<br>\r\n" both become "Hi" before stripHtml.
    const auto cleaned = [](QString text, bool dropBreaks) {
        text.remove(u'\r');
        if (dropBreaks)
            text.remove(QStringLiteral("<br>"));
        while (text.startsWith(u'\n'))
            text.remove(0, 1);
        while (text.endsWith(u'\n'))
            text.chop(1);
        return stripHtml(text);
    };
    return cleaned(record.value(QStringLiteral("NOTE")).toString(), false) != cleaned(outlookNote, true);
}

QString HMCalendarData::outlookUpdateScript(const QString &outlookId, const QVariantMap &record, bool updateNote)
{
    QString properties = propertiesStringFromEventDictionary(record, updateNote);
    const bool hasDates = record.contains(QStringLiteral("NSDATESTARTDATE")) || record.contains(QStringLiteral("NSDATEENDDATE"));
    // The date properties are inserted before the closing brace, and only when the record carries
    // a date.
    if (properties.endsWith(u'}')) {
        properties.chop(1);
        properties += hasDates ? QStringLiteral(", start time:startTime, end time:endTime}") : QStringLiteral("}");
    }
    // With no dates, the script sets no startTime or endTime variables.
    if (!hasDates)
        return QStringLiteral("tell application \"%1\"\nset the properties of calendar event id \"%2\" to %3\nend tell")
            .arg(application(), outlookId, properties);
    // The dates are formatted in the formatter's current zone, which
    // updateOutlookEventWithUniqueId sets to the device's.
    return QStringLiteral("set startTime to (date\"%1\")\nset endTime to (date \"%2\")\ntell application \"%3\"\nset the "
                          "properties of calendar event id \"%4\" to %5\nend tell")
        .arg(outlookDateText(record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime()),
             outlookDateText(record.value(QStringLiteral("NSDATEENDDATE")).toDateTime()), application(), outlookId, properties);
}

void HMCalendarData::updateOutlookEventWithUniqueId(const QString &outlookId, const QVariantMap &given)
{
    // Only a decimal id is placed in a script; any other id sends nothing and reports no error.
    if (!HMOutlookSQLiteHelper::isDecimalId(outlookId)) {
        DDLogInfo(QStringLiteral("Not an Outlook event id, nothing sent: %1").arg(outlookId));
        return;
    }
    bool recurring = false;
    if (isOutlookUpdateSkipped(given, recurring))
        return;
    QVariantMap record = given;
    const bool allDay = boolForKey(record, QStringLiteral("TYPENUMBER"));
    const bool hasDates = record.contains(QStringLiteral("NSDATESTARTDATE")) || record.contains(QStringLiteral("NSDATEENDDATE"));
    // Whole-day bounds replace the dates in the local copy, so the update, zone and attendee steps
    // all use them.
    if (allDay && hasDates) {
        const auto [start, end] = allDayBounds(dateUtilities(), record);
        record.insert(QStringLiteral("NSDATESTARTDATE"), start);
        record.insert(QStringLiteral("NSDATEENDDATE"), end);
    }
    appleScriptDateFormatter().setTimeZone(platform::TimeZone::systemTimeZone());
    // Outlook's current state is read before any write; the note check and the recurrence step
    // compare against it.
    const OutlookEventNow now = readOutlookEventNow(outlookId);
    const bool noteChanged = outlookNoteChanged(now.note, record);
    // The event moves to the chosen calendar only on a device reread with a folder chosen. A move
    // failure counts only if it means Outlook is gone.
    if (const QString folder = chosenOutlookCalendar(); isDeviceReread() && !folder.isEmpty()) {
        std::optional<NSAppleScriptError> moveError;
        runOutlookScript(QStringLiteral("tell application \"%1\"\nmove calendar event id %2 to calendar id %3\nend tell")
                             .arg(application(), outlookId, folder),
                         moveError, true);
    }
    const QString script = outlookUpdateScript(outlookId, record, noteChanged);
    DDLogInfo(QStringLiteral("modifyEventString %1").arg(script));
    std::optional<NSAppleScriptError> error;
    runOutlookScript(script, error, true);
    // When Outlook is gone, the page has already failed, so no per-record error is reported.
    if (error && !m_outlookGoneDuringApply)
        reportOutlookWriteError(record);
    // All-day events get the zone follow-up using the adjusted whole-day dates.
    if (allDay)
        updateAllDayZone(outlookId, record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime(),
                         record.value(QStringLiteral("NSDATEENDDATE")).toDateTime(), record);
    if (!(m_profile && m_profile->shouldSyncAttendees() == u"no"))
        updateOutlookAttendees(outlookId, record);
    // The recurrence step runs last and gets the state read before the writes, along with the flag
    // from the skip test.
    updateOutlookRecurrence(outlookId, record, now, recurring);
}

void HMCalendarData::updateAllDayZone(const QString &outlookId, const QDateTime &start, const QDateTime &end,
                                      const QVariantMap &record)
{
    const QString name = outlookTimezoneNameFromSysemTimezoneName();
    const auto zone = platform::TimeZone::named(name);
    // With no name for the device's zone, or an unknown one, the event keeps what the update
    // script wrote.
    if (name.isEmpty() || !zone)
        return;
    const QString zoneText = QStringLiteral("timezone:{name:\"%1\", offset:%2}").arg(escapedString(name)).arg(zone->secondsFromGmt());
    DDLogInfo(QStringLiteral("timeZoneString %1").arg(zoneText));
    appleScriptDateFormatter().setTimeZone(platform::TimeZone::systemTimeZone());
    std::optional<NSAppleScriptError> error;
    // The zone is set first, then the times are sent again in the device's zone. error is reused,
    // so only the times script's failure is reported.
    runOutlookScript(QStringLiteral("tell application \"%1\"\nset the properties of calendar event id \"%2\" to {%3}\nend tell")
                         .arg(application(), outlookId, zoneText),
                     error, true);
    const QString times = QStringLiteral("set startTime to (date \"%1\")\nset endTime to (date \"%2\")\ntell application \"%3\"\nset the "
                                         "properties of calendar event id \"%4\" to {start time:startTime, end time:endTime}\nend tell")
                              .arg(outlookDateText(start), outlookDateText(end), application(), outlookId);
    DDLogInfo(QStringLiteral("modifyEventString[3] %1").arg(times));
    runOutlookScript(times, error, true);
    if (error && !m_outlookGoneDuringApply)
        reportOutlookWriteError(record);
}

void HMCalendarData::updateOutlookAttendees(const QString &outlookId, const QVariantMap &record)
{
    const QVariant attendees = record.value(QStringLiteral("ATTENDEES"));
    // Without attendee names nothing is read, added or deleted, and existing attendees stay.
    if (attendees.typeId() != QMetaType::QString || QString(attendees.toString()).remove(u'\t').isEmpty())
        return;
    std::optional<NSAppleScriptError> error;
    const NSAppleEventDescriptor answer = runOutlookScript(
        QStringLiteral("tell application \"%1\"\nset theAttendees to the properties of every attendee of calendar event id %2\nreturn "
                       "theAttendees\nend tell")
            .arg(application(), outlookId),
        error, false);
    // Stops when Outlook's attendee list can't be read.
    if (error)
        return; // what Outlook holds is unknown: nothing is deleted or doubled
    QStringList present;
    // AppleEvent lists are 1-based. The answer is walked two levels deep, collecting every
    // non-empty value under the radd keyword.
    for (qsizetype i = 1; i <= answer.numberOfItems(); ++i) {
        const NSAppleEventDescriptor attendee = answer.descriptorAtIndex(i);
        for (qsizetype j = 1; j <= attendee.numberOfItems(); ++j) {
            const QString address = attendee.descriptorAtIndex(j).descriptorForKeyword(platform::fourCharCode("radd")).stringValue();
            if (!address.isEmpty())
                present.append(address);
        }
    }
    const QStringList names = attendees.toString().split(u'\t');
    const QVariant emailValue = record.value(QStringLiteral("EMAILS"));
    const QStringList emails = emailValue.typeId() == QMetaType::QString ? emailValue.toString().split(u'\t') : QStringList();
    QString deletions;
    // Positions run from last to first, so deleting one does not shift the positions still to
    // delete. Example: present [a, b, c] with emails [b] deletes 3, then 1.
    for (qsizetype position = present.size(); position >= 1; --position) {
        // Addresses are compared exactly and case-sensitively.
        if (!emails.contains(present.at(position - 1)))
            deletions += QStringLiteral("delete required attendee %1 of calendar event id %2\n").arg(position).arg(outlookId);
    }
    // All deletions go in one script.
    if (!deletions.isEmpty())
        runOutlookScript(QStringLiteral("tell application \"%1\"\n").arg(application()) + deletions + QStringLiteral("end tell"), error, true);
    // Each address not already present is added with the name at the same position. names.value
    // gives an empty name past the end, and the loop stops once Outlook is gone.
    for (qsizetype index = 0; index < emails.size() && !m_outlookGoneDuringApply; ++index) {
        if (present.contains(emails.at(index)))
            continue;
        DDLogInfo(QStringLiteral("Adding attendees"));
        const QString script = makeAttendeeString(names.value(index), emails.at(index), outlookId);
        runOutlookScript(script, error, true);
        // The error is reused across additions, and runOutlookScript clears it on each run, so
        // only this addition's failure is logged.
        if (error)
            DDLogInfo(QStringLiteral("modifyEventString[5] %1").arg(script));
    }
}
