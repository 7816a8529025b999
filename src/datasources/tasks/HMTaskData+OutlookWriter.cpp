// The task data source over Outlook, the write side: the other side's tasks applied to Outlook (a
// mapped or matching task is updated, any other added, no conflict test), the duplicate test over every
// task read once per run, the properties record of a task, and recurring tasks written as a one-task
// iCalendar file that Outlook imports.
//
// Names and notes reach the script through the full escape of script strings, and the file's
// DESCRIPTION and SUMMARY are iCalendar TEXT: whatever a task holds, it stays one value.

#include "datasources/tasks/HMTaskData.h"

#include "datasources/calendar/HMCalendarData.h"
#include "datasources/calendar/HMCalendarDataOutlookWrites.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "outlook/HMAppleScriptText.h"
#include "outlook/HMOutlookCategoryHelper.h"
#include "outlook/HMOutlookSQLiteHelper.h"
#include "outlook/HMOutlookTempFile.h"
#include "platform/applescript/NSAppleScript.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"
#include "sync/HMProfile.h"

#include <QFile>
#include <QTimeZone>

using platform::NSAppleEventDescriptor;
using platform::NSAppleScript;

using calendaroutlook::application;
using calendaroutlook::isDate;
using calendaroutlook::textOf;

namespace {

// Both sides of the duplicate key use this instant for a missing date, and a due date at or before
// it counts as no due date when adding a task and building its properties.
const QDateTime kEpoch = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);

// The text before its first line feed, then before its first carriage return.
QString firstLine(const QString &text)
{
    // For example, "Buy milk\r\nmore" becomes "Buy milk\r" at the line feed, then "Buy milk" at
    // the carriage return, so either line-ending style yields the same first line.
    return text.section(u'\n', 0, 0).section(u'\r', 0, 0);
}

bool isRecurring(const QVariantMap &record)
{
    // A record with RRULE text is added and updated through the imported iCalendar file rather
    // than the properties script.
    return !textOf(record, "RRULE").isEmpty();
}

QString fileDateText(const QDateTime &date)
{
    // The file's dates are local wall-clock time with no zone suffix, in the same pattern the
    // reader parses DUE and DTSTART with.
    return date.toTimeZone(QTimeZone::systemTimeZone()).toString(QStringLiteral("yyyyMMdd'T'HHmmss"));
}

} // namespace

// ---- Applying one record ---------------------------------------------------------------------------

qint64 HMTaskData::outlookCommandAction(qint32, quint64, quint64, const QVariantMap &record, qint64)
{
    // Outlook went away earlier in this page: the rest waits for the other side to send it again.
    if (m_outlookGoneDuringApply)
        return 0;
    // This runs before any write, so a profile with no folder selection gets the default folder
    // before the first task is added.
    ensureOutlookTaskFolder();
    setIsGoogleDirect(GlobalVariables::getIsGoogleDirect());
    // The counter only feeds the progress message.
    ++m_recordCounter;
    GlobalVariables::showSyncUserMessage((isGoogleDirect() ? QStringLiteral("Reading Google Tasks %1") : QStringLiteral("Reading Quillpad Tasks %1"))
                     .arg(m_recordCounter));
    // The three lambdas capture the record by reference and are called only inside this call. The
    // duplicate test answers an Outlook id or empty text; the update lambda receives the Outlook
    // id of the task to overwrite.
    const bool applied = outlookTasks().applyByDeviceId(
        textOf(record, "UID"), QLatin1StringView("task"), [&] { return isOutlookDuplicate(record); },
        [&] { addNewOutlookTaskWithDictionary(record); },
        [&](const QString &outlookId) { updateOutlookTaskWithUniqueId(outlookId, record); });
    // If the conduit reports the record was not applied, the result is 1.
    if (!applied)
        return 1;
    // This is checked again because a script run inside the callbacks may have found Outlook gone.
    // The record then answers 0 like the rest of the page; otherwise it answers 2.
    return m_outlookGoneDuringApply ? 0 : 2;
}

// An error saying Outlook is gone ends the page; a refusal is the script's own.
NSAppleEventDescriptor HMTaskData::runOutlookTaskScript(const QString &script, bool writes, bool &failed)
{
    // The flag starts true, so the early return below reports failure and callers report a write
    // error for it.
    failed = true;
    if (m_outlookGoneDuringApply)
        return NSAppleEventDescriptor();
    std::optional<platform::NSAppleScriptError> error;
    const NSAppleEventDescriptor result = NSAppleScript(script).executeAndReturnError(&error);
    // Only writing scripts are counted by the conduit; a write counts as successful when no error
    // came back.
    if (writes)
        outlookTasks().noteWrite(!error);
    // After this, every later script call in the run returns an empty descriptor without running.
    if (error && error->isApplicationGone()) {
        m_outlookGoneDuringApply = true;
        outlookTasks().fail(
            QStringLiteral("Outlook did not answer while tasks were written (%1); the other side sends them again.").arg(error->number));
    }
    // Any error, including the script's own refusal, sets the flag; success clears it.
    failed = error.has_value();
    return result;
}

// ---- The duplicate test ----------------------------------------------------------------------------

void HMTaskData::buildOutlookTaskDupeCache()
{
    // The cache exists before the listing runs, so a failed listing leaves it empty and the next
    // duplicate test does not list again.
    m_outlookDuplicates.emplace();
    GlobalVariables::showSyncUserMessage(QStringLiteral("Building list of Outlook records (this may take a minute)"));
    const QString script =
        HMOutlookSQLiteHelper::propertiesListingScript(HMOutlookSQLiteHelper::Kind::Tasks, outlookTaskFolder());
    bool failed = false;
    const NSAppleEventDescriptor tasks = runOutlookTaskScript(script, false, failed);
    // A missing or unreadable date becomes the epoch, the same value isOutlookDuplicate uses for a
    // record without that date, so undated tasks and records can still match.
    const auto midnight = [this](const NSAppleEventDescriptor &descriptor) {
        const std::optional<QDateTime> date = HMCalendarData::dateFromEventDescriptor(descriptor);
        return date ? dateUtilities().dateAtMidnightForDate(*date) : kEpoch;
    };
    // Only tasks the conduit has not already paired enter the cache, each keyed on its name, note,
    // start day and due day.
    outlookTasks().forEachUnpairedItem(tasks, [this, &midnight](const QString &id, const NSAppleEventDescriptor &task) {
        m_outlookDuplicates->insert(id, {duplicateKey(task.descriptorForKeyword(platform::fourCharCode("pnam")).stringValue(),
                                                      task.descriptorForKeyword(platform::fourCharCode("PlTC")).stringValue(),
                                                      midnight(task.descriptorForKeyword(platform::fourCharCode("tStr"))),
                                                      midnight(task.descriptorForKeyword(platform::fourCharCode("tDue"))))});
    });
}

// What a task and its duplicate share: the name and the note's first line (either case), the start and
// due days.
QString HMTaskData::duplicateKey(const QString &name, const QString &note, const QDateTime &start, const QDateTime &due)
{
    // Only the note's first line takes part, so notes that differ after their first line still
    // match.
    return OutlookDuplicateIndex::keyOf(
        {name, firstLine(note), OutlookDuplicateIndex::dateValue(start), OutlookDuplicateIndex::dateValue(due)});
}

QString HMTaskData::isOutlookDuplicate(const QVariantMap &record)
{
    // The cache is built at the first test, after the task folder has been checked.
    if (!m_outlookDuplicates)
        buildOutlookTaskDupeCache();
    const QVariant start = record.value(QStringLiteral("NSDATESTARTDATE"));
    // A due value that is not a date falls back to the epoch, like a task read without one.
    const QDateTime due = isDate(record.value(QStringLiteral("DUEDATE"))) ? record.value(QStringLiteral("DUEDATE")).toDateTime() : kEpoch;
    // Matched once, the task is no longer a duplicate of a second record alike.
    const QString id = m_outlookDuplicates->take(
        duplicateKey(textOf(record, "SUBJECT"), textOf(record, "NOTE"), isDate(start) ? start.toDateTime() : kEpoch, due));
    // take removes the matched entry, so a second identical record does not land on the same task.
    if (!id.isEmpty())
        DDLogInfo(QStringLiteral("MATCH %1").arg(id));
    return id;
}

// ---- Adding and updating -----------------------------------------------------------------------------

void HMTaskData::addNewOutlookTaskWithDictionary(const QVariantMap &record)
{
    // Missing dates come back invalid here; they are used only in the log line.
    const QDateTime start = record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime();
    const QDateTime due = record.value(QStringLiteral("DUEDATE")).toDateTime();
    DDLogInfo(QStringLiteral("Updating Task: %1 (%2 - %3) %4")
                  .arg(escapedString(textOf(record, "SUBJECT")), dateUtilities().localDateTimeStringFromDate(start),
                       dateUtilities().localDateTimeStringFromDate(due),
                       isRecurring(record) ? QStringLiteral("(RECURRING)") : QStringLiteral("(NOT RECURRING)")));
    // This is the oldest due date still written. For example, 30 days back is 2,592,000 seconds
    // before now.
    const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-dateRangeDaysBack() * 86400);
    // A task due before the window is skipped without any pair being kept; a due date at or before
    // the epoch does not count.
    if (isDate(record.value(QStringLiteral("DUEDATE"))) && due > kEpoch && due < oldest)
        return;
    if (isRecurring(record)) {
        // A recurring task is created by import, and the import sets its pair and remaining
        // properties.
        makeIcsFileFromDictionary(record);
        return;
    }
    DDLogInfo(QStringLiteral("Getting task properties"));
    const QString script =
        HMOutlookSQLiteHelper::makeNewScript(HMOutlookSQLiteHelper::Kind::Tasks, QStringLiteral("newTask"),
                                             outlookTaskFolder(), propertiesStringFromTaskDictionary(record));
    bool failed = false;
    const NSAppleEventDescriptor result = runOutlookTaskScript(script, true, failed);
    // A failed script is reported, but the reply is still read for an id; with no id, no pair is
    // kept.
    if (failed)
        outlookTasks().reportWriteError(record);
    const QString outlookId = HMOutlookSQLiteHelper::getUniqueIdOfMostRecentlyAddedTask(result);
    // The pair is kept only when Outlook answered the new task's id, so the task map never holds
    // an empty id.
    if (!outlookId.isEmpty())
        outlookTasks().keepAppliedPair(outlookId, textOf(record, "UID"));
}

void HMTaskData::updateOutlookTaskWithUniqueId(const QString &outlookId, const QVariantMap &record)
{
    // A recurring update re-imports the whole file. makeIcsFileFromDictionary finds the existing
    // task through the device UID, not through outlookId.
    if (isRecurring(record)) {
        makeIcsFileFromDictionary(record);
        return;
    }
    bool failed = false;
    const QString folder = outlookTaskFolder();
    // The task is moved only when the device is reread and a specific folder is selected; "all
    // folders" gives an empty folder.
    if (isDeviceReread() && !folder.isEmpty())
        runOutlookTaskScript(QStringLiteral("tell application \"%1\"\nmove task id %2 to task folder id %3\nend tell")
                                 .arg(application(), outlookId, folder),
                             true, failed);
    // This call overwrites the flag, so only the properties write decides whether a write error is
    // reported.
    runOutlookTaskScript(QStringLiteral("tell application \"%1\"\nset the properties of task id \"%2\" to %3\nend tell")
                             .arg(application(), outlookId, propertiesStringFromTaskDictionary(record)),
                         true, failed);
    if (failed)
        outlookTasks().reportWriteError(record);
}

// ---- The recurring task file -------------------------------------------------------------------------

QString HMTaskData::icsTextFromTaskDictionary(const QVariantMap &record, const QString &icalUid)
{
    // The lines are joined with line feeds only.
    QStringList lines{QStringLiteral("BEGIN:VCALENDAR"), QStringLiteral("VERSION:2.0"), QStringLiteral("METHOD:PUBLISH"),
                      QStringLiteral("BEGIN:VTODO")};
    // A record with no NOTE key gets the text \n, which the reader takes back as an empty note.
    lines.append(QStringLiteral("DESCRIPTION:") + (record.contains(QStringLiteral("NOTE"))
                                                        ? HMCalendarData::icalTextValue(textOf(record, "NOTE"))
                                                        : QStringLiteral("\\n")));
    const QVariant due = record.value(QStringLiteral("DUEDATE"));
    const QVariant start = record.value(QStringLiteral("NSDATESTARTDATE"));
    if (isDate(due))
        lines.append(QStringLiteral("DUE:") + fileDateText(due.toDateTime()));
    if (isDate(start))
        lines.append(QStringLiteral("DTSTART:") + fileDateText(start.toDateTime()));
    const QVariant priority = record.value(QStringLiteral("PRIORITY"));
    const qint64 level = priority.isValid() ? priority.toLongLong() : 0;
    // Missing priority and level 2 give 5, level 1 gives 4, and any level above 2 gives 7. For
    // example, record priority 3 (Low) is written as 7, which the reader maps back to Low.
    lines.append(QStringLiteral("PRIORITY:") + (!priority.isValid() ? QStringLiteral("5") : level > 2 ? QStringLiteral("7")
                                                                           : level == 1             ? QStringLiteral("4")
                                                                                                    : QStringLiteral("5")));
    lines.append(QStringLiteral("SUMMARY:") + HMCalendarData::icalTextValue(textOf(record, "SUBJECT")));
    // The replace keeps a single prefix when the rule text already begins with "RRULE:".
    if (record.contains(QStringLiteral("RRULE")))
        lines.append(QString(QStringLiteral("RRULE:") + textOf(record, "RRULE")).replace(QStringLiteral("RRULE:RRULE:"), QStringLiteral("RRULE:")));
    // Only a task already mapped carries its existing iCalendar UID; a new task's file has none.
    if (!icalUid.isEmpty())
        lines.append(QStringLiteral("UID:") + icalUid);
    // The reminder at the start; its text is read back as universal time.
    if (isDate(start))
        lines << QStringLiteral("BEGIN:VALARM") << QStringLiteral("ACTION:DISPLAY") << QStringLiteral("DESCRIPTION:REMINDER")
              << QStringLiteral("TRIGGER;RELATED=DATE-TIME:") + start.toDateTime().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss"))
              << QStringLiteral("END:VALARM");
    // The file holds exactly one VTODO.
    lines << QStringLiteral("END:VTODO") << QStringLiteral("END:VCALENDAR");
    return lines.join(u'\n');
}

void HMTaskData::makeIcsFileFromDictionary(const QVariantMap &record)
{
    const QString uid = textOf(record, "UID");
    // An empty answer from the map means the task is new; a record without a UID is always treated
    // as new.
    const QString oldId = uid.isEmpty() ? QString() : outlookTasks().outlookIdForDeviceId(uid);
    const bool isNew = oldId.isEmpty();
    const QString icalUid = isNew ? QString() : getOutlookGuidForOutlookTaskId(oldId);
    const QString path = hmoutlook::tempFilePath(outlookTasks().map().getAppDataFolder(), QStringLiteral("event.ics"));
    // If the file cannot be written, nothing is imported and no pair changes.
    if (!hmoutlook::writeTempFile(path, icsTextFromTaskDictionary(record, icalUid).toUtf8())) {
        DDLogError(QStringLiteral("The task file %1 could not be written").arg(path));
        return;
    }
    const QString newId = importIcsFileIntoOutlook(path, isNew);
    // The temporary file is removed whether or not the import answered an id.
    QFile::remove(path);
    // Without an answered id or a device UID there is nothing to pair.
    if (newId.isEmpty() || uid.isEmpty())
        return;
    // The new pair is kept before the old task is removed, so a failed removal still leaves the
    // map naming the imported task.
    outlookTasks().keepAppliedPair(newId, uid);
    if (!isNew) {
        // An import that answers a new id made a second task: the old one goes, or the task doubles.
        if (newId != oldId && !outlookTasks().outlook().removeRecordFromConduit(QStringLiteral("Tasks"), oldId))
            DDLogError(QStringLiteral("The task %1 replaced by the import could not be deleted").arg(oldId));
        // An existing task gets everything from the file and is not updated further.
        return;
    }
    QVariantMap rest = record;
    for (const char *key : {"NSARRAYEXCEPTIONS", "RRULE", "NSDATESTARTDATE", "DUEDATE"})
        rest.remove(QLatin1String(key));
    // This sets name, note, priority, completion, reminder and categories on the newly imported
    // task.
    updateOutlookTaskWithUniqueId(newId, rest);
}

// The path goes through escapedString: a quote in the data folder's path would end the string.
QString HMTaskData::importIcsFileIntoOutlook(const QString &path, bool)
{
    bool failed = false;
    const NSAppleEventDescriptor result = runOutlookTaskScript(
        QStringLiteral("set theFile to a reference to POSIX file \"%1\"\ntell application \"%2\"\nimport ics theFile\nend tell")
            .arg(escapedString(path), application()),
        true, failed);
    DDLogInfo(QStringLiteral("Done executing import script"));
    // An empty reply yields an empty id, so makeIcsFileFromDictionary keeps no pair.
    if (result.numberOfItems() < 1)
        return QString();
    // The task's id is read from the first item of the reply.
    return result.descriptorAtIndex(1).descriptorForKeyword(platform::Keyword::KeyData).stringValue();
}

QString HMTaskData::getOutlookGuidForOutlookTaskId(const QString &outlookId)
{
    bool failed = false;
    // This lists the task's properties without counting as a write, and reads the iCalendar UID
    // from them.
    return calendaroutlook::icalUidOfProperties(runOutlookTaskScript(
        HMOutlookSQLiteHelper::propertiesOfRecordScript(HMOutlookSQLiteHelper::Kind::Tasks, outlookId), false, failed));
}

// ---- The properties text -------------------------------------------------------------------------------

// The category references of the record (the category helper makes the categories Outlook lacks),
// each ending in ", "; empty without categories.
QString HMTaskData::outlookTaskCategoryText(const QVariantMap &record)
{
    // The helper is created on first use and shared with the reader's category handling.
    if (!categoryHelper())
        setCategoryHelper(std::make_shared<HMOutlookCategoryHelper>());
    QStringList names = record.value(QStringLiteral("NSARRAYCATEGORIES")).toStringList();
    // The comma text is used only when the record has no category array and the text holds more
    // than commas. For example, "Work,Home" becomes two names.
    if (!record.contains(QStringLiteral("NSARRAYCATEGORIES")) && !QString(textOf(record, "CATEGORY")).remove(u',').isEmpty())
        names = textOf(record, "CATEGORY").split(u',');
    const QStringList indexes = record.value(QStringLiteral("NSARRAYCATEGORYCOLORINDEXES")).toStringList();
    QString indexText;
    if (!names.isEmpty() && indexes.size() == names.size()) {
        // The record's color indexes are used only when there is one per name; they are tab-joined
        // and the last one keeps its trailing tab.
        indexText = indexes.join(u'\t') + u'\t';
    } else if (const QString colorIndex = textOf(record, "COLORINDEX"); !QString(colorIndex).remove(u',').remove(u'\t').isEmpty()) {
        // Otherwise the COLORINDEX comma list becomes a tab list.
        indexText = QString(colorIndex).replace(u',', u'\t');
        const QStringList entries = indexText.split(u'\t');
        const QStringList colors = textOf(record, "CATEGORYCOLOR").split(u',');
        // The -1 entries take their color from CATEGORYCOLOR only when it is text with one color
        // per index.
        if (indexText.contains(QLatin1String("-1")) && record.value(QStringLiteral("CATEGORYCOLOR")).typeId() == QMetaType::QString
            && colors.size() == entries.size()) {
            indexText.clear();
            for (qsizetype i = 0; i < entries.size(); ++i)
                indexText += entries.at(i).startsWith(QLatin1String("-1")) ? QStringLiteral("-1:%1\t").arg(colors.at(i)) : entries.at(i) + u'\t';
            indexText.chop(1);
        }
    }
    QString categoryText;
    for (const QString &name : names)
        categoryText += name + u'\t';
    // A record without category names yields empty text, which the properties writer turns into an
    // empty category list.
    if (categoryText.isEmpty())
        return QString();
    // The commands are concatenated with no separator; propertiesStringFromTaskDictionary chops
    // the final ", " itself.
    return categoryHelper()->arrayOfCommandsForCategoryString(categoryText, indexText).join(QString());
}

QString HMTaskData::outlookDateText(const QDateTime &date)
{
    // The formatter is built once per object. The system date format is used if set, otherwise the
    // fallback; the fixed en_US_POSIX locale keeps month numbers and AM/PM in one spelling.
    if (!m_outlookDateFormatter) {
        const QString pattern = GlobalVariables::getSystemDateFormat();
        m_outlookDateFormatter.emplace(pattern.isEmpty() ? QStringLiteral("MM/dd/yyyy hh:mm a") : pattern,
                                       platform::Locale(QStringLiteral("en_US_POSIX")), platform::TimeZone::systemTimeZone());
    }
    return m_outlookDateFormatter->format(date);
}

QString HMTaskData::propertiesStringFromTaskDictionary(const QVariantMap &record)
{
    // Categories are worked out first because the helper may need to run before the properties
    // text is assembled.
    const QString categories = outlookTaskCategoryText(record);
    QString text = QStringLiteral("{");
    // An empty name is left out rather than written as an empty string.
    if (const QString name = escapedString(textOf(record, "SUBJECT")); !name.isEmpty())
        text += QStringLiteral("name:\"%1\", ").arg(name);
    if (isDate(record.value(QStringLiteral("NSDATESTARTDATE"))))
        text += QStringLiteral("start date:(date \"%1\"), ").arg(outlookDateText(record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime()));
    // Due dates at or before the epoch are left out, matching the add path's handling of no due
    // date.
    if (isDate(record.value(QStringLiteral("DUEDATE"))) && record.value(QStringLiteral("DUEDATE")).toDateTime() > kEpoch)
        text += QStringLiteral("due date:(date \"%1\"), ").arg(outlookDateText(record.value(QStringLiteral("DUEDATE")).toDateTime()));
    if (isDate(record.value(QStringLiteral("NSDATEALARMDATE"))))
        text += QStringLiteral("reminder date time:(date \"%1\"), ").arg(outlookDateText(record.value(QStringLiteral("NSDATEALARMDATE")).toDateTime()));
    if (record.contains(QStringLiteral("PERCENTCOMPLETE")))
        text += record.value(QStringLiteral("PERCENTCOMPLETE")).toLongLong() > 99 ? QStringLiteral("todo flag:completed, ")
                                                                                   : QStringLiteral("todo flag:not completed, ");
    if (record.contains(QStringLiteral("PRIORITY"))) {
        // Index 0 is never used: record priority 1 maps to high, 2 to normal and 3 to low.
        static const char *const priorities[] = {"", "priority high, ", "priority normal, ", "priority low, "};
        const qint64 priority = record.value(QStringLiteral("PRIORITY")).toLongLong();
        // Other priority values add nothing, so Outlook's priority stays as it was.
        if (priority >= 1 && priority <= 3)
            text += QStringLiteral("priority:") + QLatin1String(priorities[priority]);
    }
    if (const QString note = escapedString(textOf(record, "NOTE")); !note.isEmpty())
        text += QStringLiteral("plain text content:\"%1\", ").arg(note);
    // When the version starts with "14", no category property is written; otherwise an empty list
    // is written explicitly.
    if (!GlobalVariables::getOutlookVersionNumber().startsWith(QLatin1String("14")))
        text += categories.isEmpty() ? QStringLiteral("category:{}, ") : QStringLiteral("category:{%1}, ").arg(categories.chopped(2));
    // Each property ends in ", ", so the last one is chopped before closing the brace.
    if (text.endsWith(QLatin1String(", ")))
        text = text.chopped(2) + u'}';
    // A record that contributed nothing gives "{}".
    return text == u"{" ? QStringLiteral("{}") : text;
}
