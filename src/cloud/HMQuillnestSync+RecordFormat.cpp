// The cloud's record format: the key maps between record keys and cloud member names, and the value
// conversions on the way out (before the keys are mapped) and on the way in (after).
#include "cloud/HMQuillnestSync.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMDateUtilities.h"
#include "foundation/Lumberjack/DDLog.h"

#include <QTimeZone>

namespace {

using KeyPairs = QList<std::pair<const char *, const char *>>;

// Builds a record-key-to-cloud-name map from literal pairs. QVariantMap keeps one entry per key,
// so when a record key appears twice the later pair replaces the earlier. The result is in key
// order, whatever the order of the pairs.
QVariantMap mapOf(const KeyPairs &pairs)
{
    QVariantMap map;
    for (const auto &[recordKey, cloudName] : pairs)
        map.insert(QString::fromLatin1(recordKey), QString::fromLatin1(cloudName));
    return map;
}

// These eight pairs are the base of the calendar and task maps, and are used alone as the last of
// the five maps that prepareKeyMappingDictionaries builds.
const KeyPairs kSharedKeys{{"UID", "Id"},
                           {"DELETED", "Deleted"},
                           {"LASTMODIFIED", "Modified"},
                           {"NSARRAYCATEGORIES", "Category"},
                           {"NSARRAYCATEGORYCOLORS", "CategoryColors"},
                           {"NSNUMBERPRIVATE", "Private"},
                           {"NOTE", "Note"},
                           {"SUBJECT", "Subject"}};

// The keys every record but a contact has, with a record type's own (which win over the shared).
QVariantMap sharedKeysWith(const KeyPairs &own)
{
    // Appending puts the record type's pairs after the shared ones, so mapOf's insert lets them
    // replace a shared pair with the same record key.
    return mapOf(kSharedKeys + own);
}

// The contact's numbered fields: ten phones with their labels, nine user fields with theirs.
void insertNumberedContactKeys(QVariantMap &map)
{
    // Index 3, for example, adds "PHONE3" to "Phone3" and "PHONELABEL3" to "PhoneLabel3". The two
    // loops add 38 keys in all, and the contact's own list holds none of them.
    for (int index = 1; index <= 10; ++index) {
        map.insert(QStringLiteral("PHONE%1").arg(index), QStringLiteral("Phone%1").arg(index));
        map.insert(QStringLiteral("PHONELABEL%1").arg(index), QStringLiteral("PhoneLabel%1").arg(index));
    }
    for (int index = 1; index <= 9; ++index) {
        map.insert(QStringLiteral("USER%1").arg(index), QStringLiteral("User%1").arg(index));
        map.insert(QStringLiteral("LABEL%1").arg(index), QStringLiteral("Label%1").arg(index));
    }
}

// Built without kSharedKeys, so there is no "SUBJECT", and the categories come from "CATEGORY"
// rather than "NSARRAYCATEGORIES". That is why prepareListsForEngine counts a contact's categories
// from "CATEGORY".
QVariantMap contactMap()
{
    QVariantMap map = mapOf({{"UID", "Id"},
                             {"LASTMODIFIED", "Modified"},
                             {"DELETED", "Deleted"},
                             {"CATEGORY", "Category"},
                             {"NSARRAYCATEGORYCOLORS", "CategoryColors"},
                             {"NSNUMBERPRIVATE", "Private"},
                             {"NOTE", "Note"},
                             {"SALUTATION", "Prefix"},
                             {"NEWFNAME", "First"},
                             {"MIDNAME", "Middle"},
                             {"NEWLNAME", "Last"},
                             {"SUFFIX", "Suffix"},
                             {"NICKNAME", "Nickname"},
                             {"FILEAS", "FileAs"},
                             {"EMAIL", "Email1"},
                             {"EMAIL2", "Email2"},
                             {"EMAIL3", "Email3"},
                             {"COMPANY", "Company"},
                             {"TITLE", "Title"},
                             {"DEPARTMENT", "Department"},
                             {"PROFESSION", "Profession"},
                             {"MANAGER", "Manager"},
                             {"ASSISTANT", "Assistant"},
                             {"NSDATEBIRTHDAY", "Birthday"},
                             {"NSDATEANNIVERSARY", "Anniversary"},
                             {"SPOUSE", "Spouse"},
                             {"CHILDREN", "Children"},
                             {"ADDRESS1", "Address1"},
                             {"CITY", "City1"},
                             {"STATE", "State1"},
                             {"ZIP", "Zip1"},
                             {"COUNTRY", "Country1"},
                             {"HOMEADDR1", "Address2"},
                             {"HOMECITY", "City2"},
                             {"HOMESTATE", "State2"},
                             {"HOMEZIP", "Zip2"},
                             {"HOMECNTRY", "Country2"},
                             {"OTHERADDR1", "Address3"},
                             {"OTHERCITY", "City3"},
                             {"OTHERSTATE", "State3"},
                             {"OTHERZIP", "Zip3"},
                             {"OTHERCNTRY", "Country3"},
                             {"WEBURL", "Url1"},
                             {"WEBURLH", "Url2"},
                             {"WEBURLW", "Url3"},
                             {"IMADDRESS1", "IM1"},
                             {"IMADDRESS2", "IM2"},
                             {"IMLABEL1", "IMLabel1"},
                             {"IMLABEL2", "IMLabel2"},
                             {"PHOTO", "Photo"}});
    insertNumberedContactKeys(map);
    return map;
}

// "StartTime" and "EndTime" keep their names and carry the texts that prepareCalendarForQuillnest
// writes. "ATTENDEES" and "NSARRAYLINKEDCONTACTS" both go to "Contacts".
QVariantMap calendarMap()
{
    return sharedKeysWith({{"LOCATION", "Location"},
                           {"NSDATESTARTDATE", "StartTimeUTC"},
                           {"NSDATEENDDATE", "EndTimeUTC"},
                           {"StartTime", "StartTime"},
                           {"EndTime", "EndTime"},
                           {"TYPENUMBER", "Allday"},
                           {"NSNUMBERALARMTIME", "AlarmMins"},
                           {"EVENTTZ", "TimeZone"},
                           {"TZ_DATA", "TimeZoneInfo"},
                           {"RRULE", "RRule"},
                           {"ATTENDEES", "Contacts"},
                           {"EMAILS", "Emails"},
                           {"NSARRAYCUSTOMDATES", "RDate"},
                           {"NSDATEREPEATEND", "RecurrenceEnd"},
                           {"NSARRAYEXCEPTIONS", "Exdate"},
                           {"PARENTID", "ParentId"},
                           {"NSARRAYLINKEDCONTACTS", "Contacts"},
                           {"BUSYSTATUS", "BusyStatus"},
                           {"COMPLETED", "Completed"}});
}

// Unlike the calendar, a task's "NSDATESTARTDATE" goes as "StartDate", and its alarm is a date
// ("NSDATEALARMDATE") rather than a number of minutes.
QVariantMap taskMap()
{
    return sharedKeysWith({{"LOCATION", "Location"},
                           {"NSDATESTARTDATE", "StartDate"},
                           {"DUEDATE", "DueDate"},
                           {"NSDATEALARMDATE", "AlarmTime"},
                           {"PRIORITY", "Priority"},
                           {"MAXPRIORITY", "MaxPriority"},
                           {"PRIORITYSTRING", "PriorityString"},
                           {"PERCENTCOMPLETE", "PercentComplete"},
                           {"STATUS", "Status"},
                           {"RRULE", "RRule"},
                           {"NSARRAYLINKEDCONTACTS", "Contacts"},
                           {"PROJECT", "Project"}});
}

// Swapped keys and values. Where two record keys share a cloud name (the calendar's "Contacts"), the
// later in key order wins, "NSARRAYLINKEDCONTACTS", as it does on the way out.
QVariantMap swapped(const QVariantMap &map)
{
    QVariantMap result;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        result.insert(it.value().toString(), it.key());
    return result;
}

QString joinedList(const QVariant &value, const QString &separator)
{
    return value.toStringList().join(separator);
}

// The day at the given whole hour in UTC. prepareCalendarForQuillnest calls it with hour 0 for the
// "StartTime" and "EndTime" texts and with hour 12 for the date fields.
QDateTime utcMidnight(const QDate &day, int hour)
{
    return QDateTime(day, QTime(hour, 0), QTimeZone::utc());
}

// Only a variant that holds one of the two list types counts. A string that could be converted to
// a list does not, so categoryColourText and the exceptions step pass over it.
bool isList(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
}

// The category colours as "index:colour" pairs joined by TAB; the empty text unless the indexes and
// colours are lists of the same, non-zero length.
QString categoryColourText(const QVariantMap &record)
{
    const QVariant indexes = record.value(QStringLiteral("NSARRAYCATEGORYCOLORINDEXES"));
    const QVariant colours = record.value(QStringLiteral("NSARRAYCATEGORYCOLORS"));
    const QVariantList indexList = indexes.toList();
    const QVariantList colourList = colours.toList();
    // Example: indexes [1, 4] with colours ["red", "blue"] give "1:red", a TAB, then "4:blue".
    // Indexes [1] with colours ["red", "blue"] give the empty text.
    if (!isList(indexes) || !isList(colours) || indexList.isEmpty() || indexList.size() != colourList.size())
        return QString();
    QStringList pairs;
    for (qsizetype at = 0; at < indexList.size(); ++at)
        pairs << indexList.at(at).toString() + u':' + colourList.at(at).toString();
    return pairs.join(u'\t');
}

} // namespace

// Five maps in this order: first a minimal one with id, modified date, categories and deleted
// flag. Then come the contact, calendar and task maps at positions 1, 2 and 3, which are the
// numbers the conduit checks below use for those records. Last come the shared keys alone.
void HMQuillnestSync::prepareKeyMappingDictionaries()
{
    DDLogVerbose(QStringLiteral("In prepareKeyMappingDictionaries method"));
    m_toCloudMaps = {mapOf({{"UID", "Id"}, {"LASTMODIFIED", "Modified"}, {"NSARRAYCATEGORIES", "Category"},
                            {"DELETED", "Deleted"}}),
                     contactMap(), calendarMap(), taskMap(), mapOf(kSharedKeys)};
    // The engine maps are built in the same order, so position n in both lists is the same record
    // type. Clearing first keeps a second call from appending five more.
    m_toEngineMaps.clear();
    for (const QVariantMap &map : m_toCloudMaps)
        m_toEngineMaps.append(swapped(map));
}

// Only keys the map names are carried over, under the map's cloud names. Record keys the map lacks
// are dropped, and map keys the record lacks are not added. Example: {"UID": "7", "X": 1} with the
// contact map gives {"Id": "7"}. Where two map keys share a value, the one later in key order
// overwrites.
QVariantMap HMQuillnestSync::dictionaryWithKeysRenamed(const QVariantMap &record, const QVariantMap &map)
{
    QVariantMap renamed;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const auto found = record.constFind(it.key());
        if (found != record.constEnd())
            renamed.insert(it.value().toString(), found.value());
    }
    return renamed;
}

// Outgoing ---------------------------------------------------------------------------------------------

void HMQuillnestSync::prepareForQuillnestDictionary(QVariantMap &record, quint64 conduit)
{
    // Works in place on the engine's keys: lists become texts first, then the conduit's dates are
    // turned into texts.
    const QString tab = QStringLiteral("\t");
    if (record.contains(QStringLiteral("NSARRAYCATEGORIES")))
        record.insert(QStringLiteral("NSARRAYCATEGORIES"), joinedList(record.value(QStringLiteral("NSARRAYCATEGORIES")), tab));
    // The text is built from both lists before this insert replaces them. It is inserted whatever
    // the record held, so colours that do not match their indexes, or no colours at all, leave the
    // empty text under the key.
    record.insert(QStringLiteral("NSARRAYCATEGORYCOLORS"), categoryColourText(record));
    if (record.contains(QStringLiteral("NSARRAYLINKEDCONTACTS")))
        record.insert(QStringLiteral("NSARRAYLINKEDCONTACTS"),
                      joinedList(record.value(QStringLiteral("NSARRAYLINKEDCONTACTS")), tab));
    // Exceptions are converted when held as either list type and keep their text items. Custom
    // dates are converted only when held as a QVariantList, and their texts are dropped.
    if (isList(record.value(QStringLiteral("NSARRAYEXCEPTIONS")))) {
        DDLogVerbose(QStringLiteral("Reading exception dates"));
        record.insert(QStringLiteral("NSARRAYEXCEPTIONS"), syncDateList(record.value(QStringLiteral("NSARRAYEXCEPTIONS")), true));
    }
    if (record.value(QStringLiteral("NSARRAYCUSTOMDATES")).typeId() == QMetaType::QVariantList) {
        DDLogVerbose(QStringLiteral("Reading custom dates"));
        record.insert(QStringLiteral("NSARRAYCUSTOMDATES"), syncDateList(record.value(QStringLiteral("NSARRAYCUSTOMDATES")), false));
    }
    DDLogVerbose(QStringLiteral("End normalization"));
    prepareDatesForQuillnest(record, conduit);
}

// Dates as "yyyyMMdd" joined by ","; texts kept as they are when keepsTexts, other items dropped.
QString HMQuillnestSync::syncDateList(const QVariant &list, bool keepsTexts)
{
    // Example: a date, a text and a number give the date's text and the text joined by a comma
    // when keepsTexts is set, and only the date's text otherwise. The number is dropped either
    // way, and an empty list gives the empty text.
    QStringList items;
    for (const QVariant &item : list.toList()) {
        if (item.typeId() == QMetaType::QDateTime)
            items << m_dateUtilities->dateStringFromDateFormattedForSync(item.toDateTime());
        else if (keepsTexts && item.typeId() == QMetaType::QString)
            items << item.toString();
    }
    return items.join(u',');
}

void HMQuillnestSync::prepareDatesForQuillnest(QVariantMap &record, quint64 conduit)
{
    HMDateUtilities &dates = *m_dateUtilities;
    // Sets the key even when the record lacks it. An absent or unreadable date becomes the empty
    // text, so birthdays, anniversaries and task alarms always go out as texts.
    const auto localTextOrEmpty = [&record, &dates](const QString &key) {
        const QDateTime date = record.value(key).toDateTime();
        record.insert(key, date.isValid() ? dates.localDateTimeStringFromDate(date) : QString());
    };
    // Conduit 3 takes the task date keys, 2 the calendar's and 1 the contact's. Any other number
    // leaves the dates as they are.
    if (conduit == 3) {
        // Start and due dates are converted only when they hold a QDateTime. Anything else, an
        // empty text included, goes as it stands.
        for (const QString &key : {QStringLiteral("NSDATESTARTDATE"), QStringLiteral("DUEDATE")}) {
            if (record.value(key).typeId() == QMetaType::QDateTime)
                record.insert(key, dates.localDateTimeStringFromDate(record.value(key).toDateTime()));
        }
        localTextOrEmpty(QStringLiteral("NSDATEALARMDATE"));
    } else if (conduit == 2) {
        prepareCalendarForQuillnest(record);
    } else if (conduit == 1) {
        localTextOrEmpty(QStringLiteral("NSDATEBIRTHDAY"));
        localTextOrEmpty(QStringLiteral("NSDATEANNIVERSARY"));
    }
}

void HMQuillnestSync::prepareCalendarForQuillnest(QVariantMap &record)
{
    HMDateUtilities &dates = *m_dateUtilities;
    const QDateTime start = record.value(QStringLiteral("NSDATESTARTDATE")).toDateTime();
    const QDateTime end = record.value(QStringLiteral("NSDATEENDDATE")).toDateTime();
    // All-day events take their days in UTC. "StartTime" and "EndTime" are set at 00:00 UTC of the
    // first and last day, and the date fields at 12:00 UTC of those days. Example: a start of
    // 23:30 UTC on day D gives D at 00:00 and D at 12:00, and with no end the last day is D too.
    if (record.value(QStringLiteral("TYPENUMBER")).toBool()) {
        if (!start.isValid()) {
            DDLogVerbose(QStringLiteral("recordDictionary - allDay - missingStartDate %1")
                             .arg(record.value(QStringLiteral("UID")).toString()));
        } else {
            const QDate startDay = start.toUTC().date();
            const QDate endDay = end.isValid() ? end.toUTC().date() : startDay;
            record.insert(QStringLiteral("StartTime"), dates.gmtDateTimeStringFromDate(utcMidnight(startDay, 0)));
            record.insert(QStringLiteral("EndTime"), dates.gmtDateTimeStringFromDate(utcMidnight(endDay, 0)));
            record.insert(QStringLiteral("NSDATESTARTDATE"), dates.gmtDateTimeStringFromDate(utcMidnight(startDay, 12)));
            record.insert(QStringLiteral("NSDATEENDDATE"), dates.gmtDateTimeStringFromDate(utcMidnight(endDay, 12)));
        }
        // The zone texts are emptied for every all-day event, whether it has a start or not.
        record.insert(QStringLiteral("EVENTTZ"), QString());
        record.insert(QStringLiteral("TZ_DATA"), QString());
    } else if (start.isValid()) {
        DDLogVerbose(QStringLiteral("start %1").arg(dates.localDateTimeStringFromDate(start)));
        // A missing end takes the start, so a timed event without one goes out with zero length.
        const QDateTime endOrStart = end.isValid() ? end : start;
        record.insert(QStringLiteral("StartTime"), dates.localDateTimeStringFromDate(start));
        record.insert(QStringLiteral("EndTime"), dates.localDateTimeStringFromDate(endOrStart));
        record.insert(QStringLiteral("NSDATESTARTDATE"), dates.gmtDateTimeStringFromDate(start));
        record.insert(QStringLiteral("NSDATEENDDATE"), dates.gmtDateTimeStringFromDate(endOrStart));
    } else {
        DDLogVerbose(QStringLiteral("recordDictionary - missingStartDate %1")
                         .arg(record.value(QStringLiteral("UID")).toString()));
    }
    const QDateTime repeatEnd = record.value(QStringLiteral("NSDATEREPEATEND")).toDateTime();
    // Always set: the date-only text, or the empty text when there is no valid repeat end.
    record.insert(QStringLiteral("NSDATEREPEATEND"),
                  repeatEnd.isValid() ? dates.dateOnlyFormatter().format(repeatEnd) : QString());
    // -1 stands for no alarm. prepareCalendarForEngine removes a -1 on the way in, so an event
    // without an alarm comes back without the key.
    if (!record.contains(QStringLiteral("NSNUMBERALARMTIME")))
        record.insert(QStringLiteral("NSNUMBERALARMTIME"), -1);
}

// Incoming ---------------------------------------------------------------------------------------------

void HMQuillnestSync::prepareForEngineDictionary(QVariantMap &record, quint64 conduit)
{
    const bool isDeleted = record.value(QStringLiteral("DELETED")).toBool();
    DDLogVerbose(QStringLiteral("Received QNS response: %1: %2 %3\t%4")
                     .arg(isDeleted ? QStringLiteral("Delete") : QStringLiteral("Add/update"),
                          record.value(QStringLiteral("NEWFNAME")).toString(),
                          record.value(QStringLiteral("NEWLNAME")).toString(),
                          record.value(QStringLiteral("UID")).toString()));
    // Lists are turned back for every conduit before the conduit's own steps, which then see
    // categories and date lists as lists.
    prepareListsForEngine(record);
    if (conduit == 3)
        prepareTaskForEngine(record);
    else if (conduit == 2)
        prepareCalendarForEngine(record);
    else if (conduit == 1)
        prepareContactForEngine(record);
}

// A day as the cloud writes it ("yyyy-MM-dd"), or with a time, in the Mac's zone.
QDateTime HMQuillnestSync::localDay(const QString &text)
{
    // A day-only text parses as local midnight once the time is appended. When that gives no valid
    // date, the text is parsed as it stands.
    const QDateTime date = m_dateUtilities->dateFromLocalDateTimeString(text + QStringLiteral(" 00:00:00"));
    return date.isValid() ? date : m_dateUtilities->dateFromLocalDateTimeString(text);
}

void HMQuillnestSync::prepareTaskForEngine(QVariantMap &record)
{
    for (const QString &key : {QStringLiteral("NSDATESTARTDATE"), QStringLiteral("DUEDATE")}) {
        // The date is parsed before the presence check, but only a present key that parses is
        // replaced. An unreadable start or due date stays the text it came as.
        const QDateTime date = localDay(record.value(key).toString());
        if (record.contains(key) && date.isValid())
            record.insert(key, date);
    }
    const QString alarmKey = QStringLiteral("NSDATEALARMDATE");
    const QDateTime alarm = m_dateUtilities->dateFromLocalDateTimeString(record.value(alarmKey).toString());
    // Unlike start and due dates, an alarm that is absent or cannot be read is removed rather than
    // left as text.
    if (alarm.isValid())
        record.insert(alarmKey, alarm);
    else
        record.remove(alarmKey);
    for (const QString &key : {QStringLiteral("PERCENTCOMPLETE"), QStringLiteral("PRIORITY")}) {
        if (record.contains(key))
            record.insert(key, qint64(record.value(key).toString().toLongLong()));
    }
}

void HMQuillnestSync::prepareContactForEngine(QVariantMap &record)
{
    for (const QString &key : {QStringLiteral("NSDATEBIRTHDAY"), QStringLiteral("NSDATEANNIVERSARY")}) {
        // Birthdays and anniversaries that cannot be read are removed rather than left as text,
        // and absent ones stay absent.
        if (!record.contains(key))
            continue;
        const QDateTime date = localDay(record.value(key).toString());
        if (date.isValid())
            record.insert(key, date);
        else
            record.remove(key);
    }
    // An Outlook profile sends the job title as "PROFESSION" and its writer takes it from "TITLE": the
    // cloud's "Profession", which this profile wrote, is the job title it gets back, edits included.
    // An empty one leaves the "Title" another desktop may have given.
    const QString profession = record.value(QStringLiteral("PROFESSION")).toString();
    if (GlobalVariables::getIsOutlookSync() && !profession.isEmpty())
        record.insert(QStringLiteral("TITLE"), profession);
    // A phone whose label reads 0 (missing, empty or no number) is no phone.
    for (int index = 1; index <= 10; ++index) {
        if (record.value(QStringLiteral("PHONELABEL%1").arg(index)).toString().toInt() == 0) {
            record.remove(QStringLiteral("PHONE%1").arg(index));
            record.remove(QStringLiteral("PHONELABEL%1").arg(index));
        }
    }
}

void HMQuillnestSync::prepareListsForEngine(QVariantMap &record)
{
    const QString tab = QStringLiteral("\t");
    // An empty text is no category, not one without a name: the desktop would make a nameless one.
    if (record.contains(QStringLiteral("NSARRAYCATEGORIES")))
        record.insert(QStringLiteral("NSARRAYCATEGORIES"),
                      record.value(QStringLiteral("NSARRAYCATEGORIES")).toString().split(tab, Qt::SkipEmptyParts));
    if (record.contains(QStringLiteral("NSARRAYCATEGORYCOLORS"))) {
        // Taken out of the record, so when the counts do not match no colours key is left at all.
        const QStringList parts = record.take(QStringLiteral("NSARRAYCATEGORYCOLORS")).toString().split(tab);
        // A contact's categories are its group names in "CATEGORY", each followed by a TAB.
        const qsizetype categoryCount =
            record.contains(QStringLiteral("NSARRAYCATEGORIES"))
                ? record.value(QStringLiteral("NSARRAYCATEGORIES")).toStringList().size()
                : record.value(QStringLiteral("CATEGORY")).toString().split(tab, Qt::SkipEmptyParts).size();
        // The count comes from the categories as split above. An empty colours text still splits
        // into one empty part, so it matches only a record with one category, which then gets
        // index "-1" and an empty colour. Example: "2:red", a TAB, then "5:blue" against two
        // categories gives indexes ["2", "5"] and colours ["red", "blue"].
        if (parts.size() == categoryCount) {
            QStringList indexes;
            QStringList colours;
            for (const QString &part : parts) {
                const QStringList pieces = part.split(u':');
                // A part that does not split into exactly two pieces at its colons gives index
                // "-1" and an empty colour.
                indexes << (pieces.size() == 2 ? pieces.at(0) : QStringLiteral("-1"));
                colours << (pieces.size() == 2 ? pieces.at(1) : QString());
            }
            record.insert(QStringLiteral("NSARRAYCATEGORYCOLORINDEXES"), indexes);
            record.insert(QStringLiteral("NSARRAYCATEGORYCOLORS"), colours);
        }
    }
    // Split keeping empty parts, so an empty text gives a list of one empty string.
    if (record.contains(QStringLiteral("NSARRAYLINKEDCONTACTS")))
        record.insert(QStringLiteral("NSARRAYLINKEDCONTACTS"),
                      record.value(QStringLiteral("NSARRAYLINKEDCONTACTS")).toString().split(tab));
    // Items that do not parse as dates are dropped, so a text with no readable date gives an empty
    // list.
    const auto datesOf = [this](const QString &text) {
        QVariantList list;
        for (const QString &item : text.split(u',')) {
            const QDateTime date = m_dateUtilities->dateFromDateString(item, QVariant());
            if (date.isValid())
                list << date;
        }
        return list;
    };
    // On an Outlook sync the exceptions stay the comma-joined text as received.
    if (!GlobalVariables::getIsOutlookSync() && record.contains(QStringLiteral("NSARRAYEXCEPTIONS")))
        record.insert(QStringLiteral("NSARRAYEXCEPTIONS"), datesOf(record.value(QStringLiteral("NSARRAYEXCEPTIONS")).toString()));
    if (record.contains(QStringLiteral("NSARRAYCUSTOMDATES")))
        record.insert(QStringLiteral("NSARRAYCUSTOMDATES"), datesOf(record.value(QStringLiteral("NSARRAYCUSTOMDATES")).toString()));
}

void HMQuillnestSync::prepareCalendarForEngine(QVariantMap &record)
{
    HMDateUtilities &dates = *m_dateUtilities;
    if (record.contains(QStringLiteral("TYPENUMBER")))
        record.insert(QStringLiteral("TYPENUMBER"), record.value(QStringLiteral("TYPENUMBER")).toBool());
    for (const QString &key : {QStringLiteral("NSDATESTARTDATE"), QStringLiteral("NSDATEENDDATE")}) {
        // Start and end are read as GMT texts. A present value that does not parse stays a text,
        // unlike the repeat end below, which is removed.
        const QDateTime date = dates.dateFromGmtDateTimeString(record.value(key).toString());
        if (record.contains(key) && date.isValid())
            record.insert(key, date);
    }
    const QString repeatKey = QStringLiteral("NSDATEREPEATEND");
    if (record.contains(repeatKey)) {
        const QDateTime date = localDay(record.value(repeatKey).toString());
        if (date.isValid())
            record.insert(repeatKey, date);
        else
            record.remove(repeatKey);
    }
    const QString alarmKey = QStringLiteral("NSNUMBERALARMTIME");
    if (record.contains(alarmKey)) {
        // A text that is no number reads as 0 and is kept as a zero-minute alarm. Only -1 removes
        // the key.
        const qint64 minutes = record.value(alarmKey).toLongLong();
        if (minutes == -1)
            record.remove(alarmKey);
        else
            record.insert(alarmKey, minutes);
    }
}
