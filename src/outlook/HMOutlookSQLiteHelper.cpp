/*
 * Builds AppleScript sources that list, read, create and delete Outlook records of each Kind, runs
 * them, and turns the replies into ids and dates. kWords is indexed by Kind's value, so its rows
 * must stay in the order Contacts, Events, Tasks, Memos. The selected profile is cached, and its
 * folder selection decides whether a script covers one folder or the whole application. Folder and
 * record ids must be 1 to 18 decimal digits before they are spliced into a script.
 * getListOfIdsModifiedAfter pairs two listings by position and, for events, rebuilds the table of
 * occurrence records.
 */
#include "outlook/HMOutlookSQLiteHelper.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMProfilesController.h"
#include "foundation/HMSyncProgressReporting.h"
#include "foundation/Lumberjack/DDLog.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "platform/applescript/LongDateTime.h"
#include "platform/applescript/NSAppleScript.h"
#include "sync/HMProfile.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

using platform::NSAppleEventDescriptor;
using platform::NSAppleScript;
using platform::NSAppleScriptError;
using Kind = HMOutlookSQLiteHelper::Kind;

namespace {

struct Words
{
    const char *variable;   // theContacts
    const char *className;  // contact
    const char *folderForm; // the folder form of the changed-id lists
};

const Words kWords[] = {
    {"theContacts", "contact", "folder id"},
    {"theEvents", "calendar event", "calendar id"},
    {"theTasks", "task", "task folder id"},
    {"theMemos", "note", "note folder id"},
};

// "tell application "A"\nset <var> to the <property> of every <class> <scope>\nreturn <var>\nend tell"
QString listingScript(Kind kind, const QString &property, const QString &scope)
{
    const Words &words = kWords[int(kind)];
    return QStringLiteral("tell application \"%1\"\nset %2 to the %3 of every %4 %5\nreturn %2\nend tell")
        .arg(HMOutlookSQLiteHelper::outlookApplicationReference(), QLatin1String(words.variable), property,
             QLatin1String(words.className), scope);
}

QString applicationScope(const QString &filter = QString())
{
    // The filter is appended right after the closing quote, so it must start with a space, as the
    // completed-task filter does.
    return QStringLiteral("of application \"%1\"").arg(HMOutlookSQLiteHelper::outlookApplicationReference()) + filter;
}

// "in <folder form> <id>": the scope of one folder's records.
QString folderScope(Kind kind, const QString &folderId)
{
    return QStringLiteral("in %1 %2").arg(QLatin1String(kWords[int(kind)].folderForm), folderId);
}

QString errorText(const NSAppleScriptError &error)
{
    // Gives the message followed by the error number in parentheses.
    return QStringLiteral("%1 (%2)").arg(error.message).arg(error.number);
}

} // namespace

// Runs a script; nullopt when it failed.
std::optional<NSAppleEventDescriptor> HMOutlookSQLiteHelper::runScript(const QString &source, std::chrono::seconds timeout)
{
    NSAppleScript script(source);
    script.setTimeout(timeout);
    std::optional<NSAppleScriptError> error;
    NSAppleEventDescriptor result = script.executeAndReturnError(&error);
    // Failure is judged by the error out-parameter alone, so a successful script with an empty
    // reply still returns a descriptor.
    if (error) {
        DDLogInfo(QStringLiteral("Outlook script failed: %1").arg(errorText(*error)));
        return std::nullopt;
    }
    return result;
}

namespace {

// Shorthand for runScript with its default timeout.
std::optional<NSAppleEventDescriptor> run(const QString &source)
{
    return HMOutlookSQLiteHelper::runScript(source);
}

bool isCompletedTaskFilterOn(const std::shared_ptr<HMProfile> &profile)
{
    // Only the exact text "no" turns the filter on; with no profile it stays off.
    return profile && profile->shouldSyncCompletedTasks() == u"no";
}

// Pairs dates and ids by position: the ids of records modified after the date (every record with
// a date when none is given); events the calendar map does not know are listed in any case, and
// counted in `unmapped`.
QStringList pairModified(Kind kind, const NSAppleEventDescriptor &dates, const NSAppleEventDescriptor &ids,
                         const QDateTime &date, const QSet<QString> &listedAlways, qsizetype &unmapped)
{
    QSet<QString> known;
    // Only events consult the calendar map, which is read once per call, so the set of known ids
    // stays fixed for the whole loop.
    if (kind == Kind::Events) {
        const QStringList mapped = HMOutlookDatFileHelper().getAllOutlookEventIdsInDatFile();
        known = QSet<QString>(mapped.begin(), mapped.end());
    }
    unmapped = 0;
    QStringList listed;
    // Lists of unequal length are paired only up to the shorter one, and the extra entries are
    // dropped.
    const qint64 count = std::min(dates.numberOfItems(), ids.numberOfItems());
    for (qint64 i = 1; i <= count; ++i) {
        const QString id = ids.descriptorAtIndex(i).stringValue();
        const std::optional<QDateTime> modified = HMOutlookSQLiteHelper::dateFromEventDescriptor(dates.descriptorAtIndex(i));
        // A record whose date cannot be read is never later, but it is still listed when it is
        // kept always or is unmapped.
        const bool isLater = modified && (!date.isValid() || *modified > date);
        // Empty ids are skipped before counting, so they never add to unmapped.
        if (id.isEmpty())
            continue;
        const bool isUnmapped = kind == Kind::Events && !known.contains(id);
        unmapped += isUnmapped ? 1 : 0;
        // Example: with date 10:00, a record modified at 09:00 that is known to the map and not
        // kept always is skipped; with an invalid date, every record that has a readable date is
        // listed.
        if (isLater || listedAlways.contains(id) || isUnmapped)
            listed.append(id);
        else if (kind == Kind::Memos)
            DDLogInfo(QStringLiteral("Ignoring modified record: %1").arg(id));
    }
    return listed;
}

} // namespace

QString HMOutlookSQLiteHelper::outlookApplicationReference()
{
    const QString reference = GlobalVariables::getOutlookApplicationReference();
    // A configured reference wins; an empty one falls back to the default application name.
    return reference.isEmpty() ? QStringLiteral("Microsoft Outlook") : reference;
}

QString HMOutlookSQLiteHelper::propertiesListingScript(Kind kind, const QString &folderId)
{
    // An empty folder id lists every record of the application; otherwise only that folder's
    // records are listed.
    return listingScript(kind, QStringLiteral("properties"),
                         folderId.isEmpty() ? applicationScope() : folderScope(kind, folderId));
}

QString HMOutlookSQLiteHelper::propertiesOfRecordScript(Kind kind, const QString &outlookId)
{
    const Words &words = kWords[int(kind)];
    // %1 fills both the tell target and the of-application clause, and the record id is put in
    // quotes.
    return QStringLiteral("tell application \"%1\"\nset %2 to the properties of %3 id \"%4\" of application \"%1\"\n"
                          "return %2\nend tell")
        .arg(outlookApplicationReference(), QLatin1String(words.variable), QLatin1String(words.className), outlookId);
}

QString HMOutlookSQLiteHelper::makeNewScript(Kind kind, const QString &variable, const QString &folderId,
                                             const QString &properties)
{
    // The space comes only with a folder, so without one the class name runs straight into "with
    // properties" and Outlook chooses the place.
    const QString place = folderId.isEmpty() ? QString() : u' ' + folderScope(kind, folderId);
    return QStringLiteral("tell application \"%1\"\nset %2 to make new %3%4 with properties %5\nend tell")
        .arg(outlookApplicationReference(), variable, QLatin1String(kWords[int(kind)].className), place, properties);
}

bool HMOutlookSQLiteHelper::isDecimalId(const QString &id)
{
    // \A and \z anchor the whole string: "007" passes, while "", "12a", " 12" and any 19-digit id
    // fail.
    static const QRegularExpression decimal(QStringLiteral("\\A[0-9]{1,18}\\z"));
    return decimal.match(id).hasMatch();
}

std::shared_ptr<HMProfile> HMOutlookSQLiteHelper::profile()
{
    // Cached after the first successful lookup; while it is still null, each call looks the
    // profile up again.
    if (m_profile)
        return m_profile;
    if (const auto controller = GlobalVariables::getCurrentProfileController()) {
        const auto profiles = controller->arrangedObjects();
        const qsizetype index = controller->selectionIndex();
        // A negative or out-of-range index leaves the profile null.
        if (index >= 0 && index < qsizetype(profiles.size()))
            m_profile = profiles[size_t(index)];
    }
    return m_profile;
}

QString HMOutlookSQLiteHelper::folderSelection(Kind kind)
{
    const std::shared_ptr<HMProfile> chosen = profile();
    // Without a profile, every kind reads as no selection, which scopeFolder treats as all
    // folders.
    if (!chosen)
        return QString();
    switch (kind) {
    case Kind::Contacts: return chosen->outlookContactFolderSelection();
    case Kind::Events: return chosen->outlookCalendarFolderSelection();
    case Kind::Tasks: return chosen->outlookTaskFolderSelection();
    case Kind::Memos: return chosen->outlookMemoFolderSelection();
    }
    return QString();
}

std::optional<QString> HMOutlookSQLiteHelper::scopeFolder(Kind kind)
{
    const QString selection = folderSelection(kind);
    // An empty string means the whole application; nullopt means no script may be run.
    if (selection.isEmpty() || selection == u"allFolders")
        return QString();
    // A selection that is not a plain decimal id is never put into a script, and callers then fail
    // the whole listing.
    if (!isDecimalId(selection)) {
        DDLogInfo(QStringLiteral("Not an Outlook folder id, nothing sent: %1").arg(selection));
        return std::nullopt;
    }
    return selection;
}

std::optional<QStringList> HMOutlookSQLiteHelper::idsOf(const QString &script)
{
    // nullopt only when the script failed; empty entries are dropped, so a successful empty reply
    // gives an empty list.
    const std::optional<NSAppleEventDescriptor> result = run(script);
    if (!result)
        return std::nullopt;
    QStringList ids;
    for (qint64 i = 1; i <= result->numberOfItems(); ++i) {
        const QString text = result->descriptorAtIndex(i).stringValue();
        if (!text.isEmpty())
            ids.append(text);
    }
    return ids;
}

std::optional<QDateTime> HMOutlookSQLiteHelper::dateFromEventDescriptor(const NSAppleEventDescriptor &descriptor)
{
    // Only long date-time descriptors are read; any other type, such as a missing value, is logged
    // and gives nullopt.
    if (descriptor.descriptorType() != platform::DescriptorType::LongDateTime) {
        DDLogInfo(QStringLiteral("Error: descriptorType is not typeLongDateTime"));
        return std::nullopt;
    }
    const std::optional<QDateTime> date = descriptor.dateValue();
    if (!date)
        DDLogInfo(QStringLiteral("status error"));
    return date;
}

std::optional<QStringList> HMOutlookSQLiteHelper::getListOfIdsModifiedAfter(Kind kind, const QDateTime &date)
{
    const std::optional<QString> folder = scopeFolder(kind);
    if (!folder)
        return std::nullopt;
    QString scope;
    // A folder scope takes precedence, so the completed-task filter applies only when tasks are
    // listed across the whole application.
    if (!folder->isEmpty())
        scope = folderScope(kind, *folder);
    else
        scope = applicationScope(kind == Kind::Tasks && isCompletedTaskFilterOn(profile())
                                           ? QStringLiteral(" where todo flag is not completed") : QString());
    if (kind == Kind::Contacts)
        GlobalVariables::showSyncUserMessage(QStringLiteral("Loading Outlook contacts ..."));
    // Dates and ids come from two separate scripts over the same scope, and pairModified matches
    // them by position.
    const std::optional<NSAppleEventDescriptor> dates = run(listingScript(kind, QStringLiteral("modification date"), scope));
    if (!dates)
        return std::nullopt;
    if (kind == Kind::Contacts)
        GlobalVariables::showSyncUserMessage(QStringLiteral("Getting modified records ..."));
    const std::optional<NSAppleEventDescriptor> ids = run(listingScript(kind, QStringLiteral("id"), scope));
    if (!ids)
        return std::nullopt;
    // Also resets m_unmappedEventsListed and fills it with this listing's count of unmapped
    // events.
    const QStringList listed = pairModified(kind, *dates, *ids, date, m_idsListedAlways, m_unmappedEventsListed);
    // The occurrence table is rebuilt on every event listing; if that fails, the whole listing
    // fails even though ids were found.
    if (kind == Kind::Events && !buildDictionaryOfExceptionRecords())
        return std::nullopt;
    return listed;
}

std::optional<QStringList> HMOutlookSQLiteHelper::getListOfAllIds(Kind kind)
{
    const std::optional<QString> folder = scopeFolder(kind);
    if (!folder)
        return std::nullopt;
    // A folder scope here uses the words "folder id" for every kind, not the kind's own folder
    // form that folderScope uses.
    const QString scope = folder->isEmpty() ? applicationScope() : QStringLiteral("in folder id %1").arg(*folder);
    if (kind == Kind::Contacts)
        GlobalVariables::showSyncUserMessage(QStringLiteral("Looking for deleted records ..."));
    std::optional<QStringList> ids = idsOf(listingScript(kind, QStringLiteral("id"), scope));
    if (ids && kind == Kind::Contacts) {
        // One progress message per contact, numbered from 1, is shown only after the whole list
        // has come back.
        for (qsizetype i = 1; i <= ids->size(); ++i)
            GlobalVariables::showSyncUserMessage(QStringLiteral("Scanning Outlook contact %1").arg(i));
    }
    return ids;
}

bool HMOutlookSQLiteHelper::buildDictionaryOfExceptionRecords()
{
    // Each build starts afresh: appending to the last build's arrays would repeat every date.
    m_exceptionRecords.clear();
    // Both tables are cleared before the folder check, so a failed build leaves them empty rather
    // than stale.
    m_exceptionRecordIds.clear();
    const std::optional<QString> folder = scopeFolder(Kind::Events);
    if (!folder)
        return false;
    // The leading space is built in here because the clause follows "calendar event" directly.
    const QString scope = folder->isEmpty() ? QString() : QStringLiteral(" in calendar id %1").arg(*folder);
    const std::optional<NSAppleEventDescriptor> result =
        run(QStringLiteral("tell application \"%1\"\nset theEvents to the properties of every calendar event%2 where "
                           "is occurrence is true\nreturn theEvents\nend tell")
                .arg(outlookApplicationReference(), scope));
    if (!result)
        return false;
    for (qint64 i = 1; i <= result->numberOfItems(); ++i) {
        const NSAppleEventDescriptor properties = result->descriptorAtIndex(i);
        const NSAppleEventDescriptor start = properties.descriptorForKeyword(platform::fourCharCode("offs"));
        // An occurrence with a nil start, or a start that is not a date, is skipped.
        const std::optional<QDateTime> date = start.isNil() ? std::nullopt : dateFromEventDescriptor(start);
        // The master id is the data field of the descriptor found under "pMid"; an occurrence
        // without one is skipped.
        const QString master = properties.descriptorForKeyword(platform::fourCharCode("pMid"))
                                   .descriptorForKeyword(platform::Keyword::KeyData).stringValue();
        if (date && !master.isEmpty()) {
            // A master's dates and ids are appended together, so index i of both lists describes
            // the same occurrence.
            m_exceptionRecords[master].append(*date);
            m_exceptionRecordIds[master].append(properties.descriptorForKeyword(platform::fourCharCode("ID  ")).stringValue());
        }
    }
    return true;
}

QString HMOutlookSQLiteHelper::getUniqueIdOfMostRecentlyAdded(const NSAppleEventDescriptor &descriptor)
{
    // Reads the data field of the given descriptor as text.
    return descriptor.descriptorForKeyword(platform::Keyword::KeyData).stringValue();
}

bool HMOutlookSQLiteHelper::removeRecordFromConduit(const QString &conduitName, const QString &outlookRecordId)
{
    // A null id counts as already removed and returns success with nothing sent; an empty but
    // non-null id goes on and fails the decimal check.
    if (outlookRecordId.isNull())
        return true;
    static const char *const names[][2] = {
        {"Contacts", "contact"}, {"Calendar", "calendar event"}, {"Tasks", "task"}, {"Memos", "note"}};
    const char *className = nullptr;
    // Conduit names must match exactly, case included, and an unknown name returns false.
    for (const auto &name : names) {
        if (conduitName == QLatin1String(name[0]))
            className = name[1];
    }
    if (!className)
        return false;
    if (!isDecimalId(outlookRecordId)) {
        DDLogInfo(QStringLiteral("Not an Outlook record id, nothing sent: %1").arg(outlookRecordId));
        return false;
    }
    DDLogInfo(QStringLiteral("Removing record %1 from conduit").arg(outlookRecordId));
    std::optional<NSAppleScriptError> error;
    // Runs NSAppleScript directly rather than through runScript, so no timeout is set here.
    NSAppleScript(QStringLiteral("tell application \"%1\"\ndelete %2 id \"%3\"\nend tell")
                      .arg(outlookApplicationReference(), QLatin1String(className), outlookRecordId))
        .executeAndReturnError(&error);
    if (error) {
        DDLogInfo(QStringLiteral("Outlook error removing record: %1").arg(errorText(*error)));
        return false;
    }
    DDLogInfo(QStringLiteral("Deleted the record successfully"));
    return true;
}

QString HMOutlookSQLiteHelper::stringByURLDecode(const QString &text)
{
    QString spaced = text;
    // Plus becomes a space before percent-decoding, so "a+b%2B" becomes "a b+".
    spaced.replace(u'+', u' ');
    const QByteArray decoded = QByteArray::fromPercentEncoding(spaced.toUtf8());
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString result = utf8.decode(decoded);
    // Bytes that are not valid UTF-8 give a null string rather than a partly decoded one.
    return utf8.hasError() ? QString() : result;
}
