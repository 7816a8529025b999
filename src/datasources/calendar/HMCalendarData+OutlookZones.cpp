// Outlook's modified occurrences and zones: the ids of occurrences as Google names them, the series
// of an occurrence and its start, the zone names Outlook takes and gives, the daylight-saving test of
// a VTIMEZONE's rules, and counted rules rewritten with an end date.

#include "datasources/calendar/HMCalendarData.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMOutlookRRuleHelper.h"
#include "foundation/Lumberjack/DDLog.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "outlook/HMOutlookSQLiteHelper.h"
#include "platform/applescript/NSAppleScript.h"

#include <QTimeZone>

#include <algorithm>

using platform::NSAppleEventDescriptor;

namespace {

// Google's instance stamp is always in UTC with literal T and Z, so a start of 09:30 UTC ends in
// "T093000Z".
const QString kGoogleInstanceFormat = QStringLiteral("yyyyMMdd'T'HHmmss'Z'");

// Runs one query about an event; nullopt when the id is no Outlook id or the script failed.
std::optional<NSAppleEventDescriptor> askAboutEvent(const QString &form, const QString &outlookId)
{
    // An id that is not a decimal Outlook id is refused before any script runs. A script error is
    // only logged, at info level, and becomes nullopt, so callers cannot tell a refused id from a
    // failed query.
    if (!HMOutlookSQLiteHelper::isDecimalId(outlookId))
        return std::nullopt;
    const QString script = QStringLiteral("tell application \"%1\"\n%2 calendar event id %3\nend tell")
                               .arg(HMOutlookSQLiteHelper::outlookApplicationReference(), form, outlookId);
    std::optional<platform::NSAppleScriptError> error;
    NSAppleEventDescriptor result = platform::NSAppleScript(script).executeAndReturnError(&error);
    if (error) {
        DDLogInfo(QStringLiteral("Outlook could not answer \"%1\" for event %2: %3").arg(form, outlookId, error->message));
        return std::nullopt;
    }
    return result;
}

// A missing answer stays nullopt; otherwise the answer is whatever dateFromEventDescriptor makes
// of the descriptor.
std::optional<QDateTime> dateOf(const std::optional<NSAppleEventDescriptor> &descriptor)
{
    return descriptor ? HMCalendarData::dateFromEventDescriptor(*descriptor) : std::nullopt;
}

// Cut right behind the first "00Z" when more follows it.
QString cutBehindZoneMark(const QString &id)
{
    // Only an id whose time ends in whole seconds holds "00Z". For example, "S_dT093000Z@host" is
    // cut to "S_dT093000Z". An id ending in "00Z", or holding none, comes back unchanged.
    const qsizetype at = id.indexOf(QStringLiteral("00Z"));
    return at >= 0 && at + 3 < id.size() ? id.left(at + 3) : id;
}

QString gmtInstance(const QDateTime &date)
{
    return date.toUTC().toString(kGoogleInstanceFormat);
}

// The day part and month of one VTIMEZONE rule; nullopt when it has no day part.
struct TransitionRule
{
    QString dayPart;
    int month = 0;
};

// Spaces are removed first, so "BYDAY = -1SU" still matches. For example,
// "FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3" keeps "-1SU;BYMONTH=3", which gives day part "-1SU" and month
// 3. BYMONTH is looked for only in the text after BYDAY=, and a rule without it keeps month 0. A
// daylight rule whose day part ends at a trailing ';' gives nullopt.
std::optional<TransitionRule> transitionRuleOf(QString rule, bool isDaylight)
{
    rule.remove(u' ');
    const qsizetype at = rule.indexOf(QStringLiteral("BYDAY="));
    if (at < 0)
        return std::nullopt;
    const QString kept = rule.mid(at + 6);
    const qsizetype semicolon = kept.indexOf(u';');
    if (semicolon < 0 || (isDaylight && semicolon + 1 >= kept.size()))
        return std::nullopt;
    TransitionRule found;
    found.dayPart = kept.left(semicolon);
    const qsizetype month = kept.indexOf(QStringLiteral("BYMONTH="));
    if (month >= 0) {
        QString digits;
        for (qsizetype i = month + 8; i < kept.size() && kept.at(i).isDigit(); ++i)
            digits.append(kept.at(i));
        found.month = digits.toInt();
    }
    return found;
}

// Local midnight of the rule's weekday in its month of the year.
QDateTime transitionDate(const TransitionRule &rule, int year)
{
    // Any "-1" makes the rule the month's last weekday. Otherwise a leading digit is the ordinal,
    // at least 1, so "2SU" is the second Sunday. With no digit the rule means the first weekday.
    int ordinal = 1;
    if (rule.dayPart.contains(QStringLiteral("-1")))
        ordinal = -1;
    else if (!rule.dayPart.isEmpty() && rule.dayPart.at(0).isDigit())
        ordinal = std::max(1, rule.dayPart.at(0).digitValue());
    static const char *const codes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    int weekday = 1;
    // The weekday codes are tried in order from SU, and the first one found wins. A day part with
    // no code counts as Sunday.
    for (int i = 0; i < 7; ++i) {
        if (rule.dayPart.contains(QLatin1String(codes[i]), Qt::CaseInsensitive)) {
            weekday = i + 1;
            break;
        }
    }
    const QDate firstOfMonth = QDate(year, 1, 1).addMonths(rule.month - 1);
    // The rule counts Sunday as 1, while Qt counts Monday as 1 and Sunday as 7, so the rule's 1
    // becomes 7 and every other day drops by one.
    const int qtWeekday = weekday == 1 ? 7 : weekday - 1;
    QDate day;
    if (ordinal < 0) {
        day = firstOfMonth.addMonths(1).addDays(-1);
        // This steps back from the month's last day to the wanted weekday. For example, a last day
        // on Wednesday (3) with Sunday (7) wanted gives (3-7+7)%7 = 3 days back.
        day = day.addDays(-((day.dayOfWeek() - qtWeekday + 7) % 7));
    } else {
        // This steps forward to the first wanted weekday, then adds whole weeks. For example, a
        // month starting on Friday (5) with Sunday (7) wanted gives (7-5+7)%7 = 2, so the 3rd;
        // ordinal 2 adds 7 more days.
        day = firstOfMonth.addDays((qtWeekday - firstOfMonth.dayOfWeek() + 7) % 7).addDays(7 * (ordinal - 1));
    }
    // The transition is taken at local midnight in the desktop's zone, not at the rule's own hour.
    return QDateTime(day, QTime(0, 0), QTimeZone::systemTimeZone());
}

// The table maps a system zone id to the name Outlook is given. Ids in the first list map to
// themselves; the others map to a neighbour that Outlook knows. It is built once, on first call.
const QHash<QString, QString> &outlookZoneNames()
{
    static const QHash<QString, QString> names = [] {
        QHash<QString, QString> table;
        for (const char *same : {"Europe/London", "Europe/Amsterdam", "Europe/Moscow", "Europe/Istanbul", "Asia/Tokyo",
                                 "Asia/Singapore", "Asia/Seoul", "America/Sao_Paulo", "America/Santiago",
                                 "Australia/Canberra", "Australia/Brisbane", "Australia/Darwin", "Australia/Perth",
                                 "Australia/Hobart", "Pacific/Auckland", "Pacific/Honolulu", "America/Anchorage",
                                 "US/Pacific", "America/Phoenix", "America/Mexico_City"})
            table.insert(QLatin1String(same), QLatin1String(same));
        const std::pair<const char *, const char *> others[] = {
            {"Europe/Paris", "Europe/Brussels"}, {"Europe/Berlin", "Europe/Amsterdam"}, {"Europe/Warsaw", "Europe/Sarajevo"},
            {"Asia/Kolkata", "Asia/Calcutta"}, {"America/Argentina/Buenos_Aires", "America/Buenos_Aires"},
            {"Australia/Sydney", "Australia/Canberra"}, {"Australia/Melbourne", "Australia/Canberra"},
            {"America/Los_Angeles", "US/Pacific"}, {"Canada/Pacific", "US/Pacific"}, {"America/Vancouver", "US/Pacific"},
            {"America/Denver", "US/Mountain"}, {"America/Edmonton", "US/Mountain"}, {"America/Regina", "US/Mountain"},
            {"America/Chicago", "US/Central"}, {"America/Detroit", "US/Central"}, {"America/Winnipeg", "US/Central"},
            {"America/Indiana/Indianapolis", "America/Indianapolis"}, {"America/New_York", "US/Eastern"},
            {"America/Thunder_Bay", "US/Eastern"}, {"America/Toronto", "US/Eastern"}, {"America/Montreal", "US/Eastern"},
            {"America/Halifax", "Canada/Atlantic"}};
        for (const auto &[identifier, name] : others)
            table.insert(QLatin1String(identifier), QLatin1String(name));
        return table;
    }();
    return names;
}

// A zone the system knows by a region's name ("Europe/Berlin"), not by a country's ("US/Pacific").
bool isRegionZoneName(const QString &name)
{
    static const QStringList regions{QStringLiteral("Africa/"),    QStringLiteral("America/"), QStringLiteral("Asia/"),
                                     QStringLiteral("Atlantic/"),  QStringLiteral("Australia/"),
                                     QStringLiteral("Europe/"),    QStringLiteral("Indian/"),  QStringLiteral("Pacific/")};
    // A name needs both a region prefix and a zone that Qt's database knows, so "US/Pacific" fails
    // and so does an unknown "Europe/Nowhere".
    const bool hasRegion = std::any_of(regions.cbegin(), regions.cend(),
                                       [&name](const QString &region) { return name.startsWith(region); });
    return hasRegion && QTimeZone::isTimeZoneIdAvailable(name.toUtf8());
}

} // namespace

QString HMCalendarData::hmTimeZoneFromOutlookTimeZone(const QString &outlookZoneName)
{
    // The table maps Outlook names back to system ids. Because the region test below comes first,
    // its region-named entries apply only to names the system's zone database lacks.
    static const QHash<QString, QString> zones = [] {
        QHash<QString, QString> table;
        const std::pair<const char *, const char *> pairs[] = {
            {"Europe/Brussels", "Europe/Paris"}, {"Europe/Amsterdam", "Europe/Paris"}, {"Europe/Berlin", "Europe/Paris"},
            {"Europe/Sarajevo", "Europe/Athens"}, {"Asia/Singapore", "Asia/Kuching"}, {"Asia/Santiago", "America/Santiago"},
            {"Asia/Buenos_Aires", "America/Argentina/Buenos_Aires"}, {"Australia/Canberra", "Australia/Sydney"},
            {"Australia/Hobart", "Australia/Canberra"}, {"US/Pacific", "America/Los_Angeles"},
            {"US/Mountain", "America/Denver"}, {"US/Central", "America/Chicago"}, {"US/Eastern", "America/New_York"}};
        for (const auto &[name, identifier] : pairs)
            table.insert(QLatin1String(name), QLatin1String(identifier));
        return table;
    }();
    // The desktop's own zone, under its own name or the Outlook name it is written with, goes out as
    // the desktop names it, and a zone named by its region (an IANA name) keeps that name: mapped to a
    // neighbour of the same offsets, an event made in Berlin would reach the other side as one made
    // in Paris.
    const QString ownZone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    // For example, on a desktop in Europe/Berlin, outlookZoneNames gives "Europe/Amsterdam", so an
    // event that Outlook marks "Europe/Amsterdam" returns as "Europe/Berlin".
    if (outlookZoneName == ownZone || outlookZoneName == outlookZoneNames().value(ownZone))
        return ownZone;
    if (isRegionZoneName(outlookZoneName))
        return outlookZoneName;
    // A name in none of the cases, such as "US/Pacific" off the desktop's zone, goes through the
    // table, here to "America/Los_Angeles". Anything unknown is returned as given.
    return zones.value(outlookZoneName, outlookZoneName);
}

QString HMCalendarData::outlookTimezoneNameFromSysemTimezoneName()
{
    // This gives an empty string when the desktop's zone is not in the table.
    return outlookZoneNames().value(QString::fromUtf8(QTimeZone::systemTimeZoneId()));
}

QString HMCalendarData::outlookTimezoneNameFromTimeZoneString(const QVariant &identifier)
{
    // A non-string variant gives an empty name.
    if (identifier.typeId() != QMetaType::QString)
        return QString();
    const QString name = identifier.toString();
    static const QHash<QString, QString> extra{{QStringLiteral("Europe/Athens"), QStringLiteral("Europe/Sarajevo")},
                                               {QStringLiteral("Asia/Istanbul"), QStringLiteral("Europe/Istanbul")},
                                               {QStringLiteral("Asia/Calcutta"), QStringLiteral("Asia/Calcutta")},
                                               {QStringLiteral("Asia/Kuching"), QStringLiteral("Asia/Singapore")}};
    // The shared table wins over the extra entries, and a name in neither gives an empty string.
    // For example, "Europe/Athens" becomes "Europe/Sarajevo".
    return outlookZoneNames().value(name, extra.value(name));
}

bool HMCalendarData::isDstFromStartDate(const QDateTime &date, const QStringList &rules)
{
    // The daylight rule is expected first and the standard rule second; with fewer than two rules,
    // or an invalid date, the answer is no daylight saving.
    if (rules.size() < 2 || !date.isValid())
        return false;
    const std::optional<TransitionRule> daylight = transitionRuleOf(rules.at(0), true);
    const std::optional<TransitionRule> standard = transitionRuleOf(rules.at(1), false);
    // Both transitions are computed in the year the date has in the desktop's zone.
    const int year = date.toTimeZone(QTimeZone::systemTimeZone()).date().year();
    const QDateTime start = transitionDate(daylight.value_or(TransitionRule{}), year);
    const QDateTime end = transitionDate(standard.value_or(TransitionRule{}), year);
    // When standard time begins before daylight time in the year, as in the southern hemisphere,
    // daylight saving lies outside the interval. Both comparisons are strict, so the transition's
    // midnight itself is never counted as daylight saving.
    if (end < start)
        return date < end || date > start;
    return date > start && date < end;
}

QString HMCalendarData::fixOutlookRRule(const QString &rule, const QDateTime &start)
{
    qint64 type = 0;
    const char *const frequencies[] = {"FREQ=DAILY", "FREQ=WEEKLY", "FREQ=MONTHLY", "FREQ=YEARLY"};
    // The first frequency found, in the order daily, weekly, monthly, yearly, gives type 1 to 4. A
    // rule naming none keeps type 0.
    for (qint64 i = 0; i < 4 && type == 0; ++i) {
        if (rule.contains(QLatin1String(frequencies[i])))
            type = i + 1;
    }
    const qsizetype countAt = rule.indexOf(QStringLiteral("COUNT="));
    // A rule with no count is left as it is, and the stored number of instances is reset to 0.
    if (countAt < 0) {
        m_numberOfInstancesForOutlookRecurringEvent = 0;
        return rule;
    }
    const qsizetype semicolon = rule.indexOf(u';', countAt);
    // A COUNT that is the rule's last part (no ';' after it) leaves the rule as it is, and the
    // stored number of instances keeps its previous value.
    if (semicolon < 0 || semicolon + 1 >= rule.size())
        return rule;
    const QString countPart = rule.mid(countAt, semicolon - countAt);
    // For example, "FREQ=WEEKLY;COUNT=10;BYDAY=MO" gives countPart "COUNT=10" and count 10.
    const qint64 count = countPart.mid(6).toLongLong();
    m_numberOfInstancesForOutlookRecurringEvent = count;
    const std::optional<QDateTime> last = nthDateOfOutlookRule(rule, start, type, count);
    if (!last) {
        // No n-th date (a limit of the expansion cut it): the count stays as it is.
        return rule;
    }
    // For Google direct sync, UNTIL is the last occurrence's exact UTC instant. Otherwise it is
    // the end of that occurrence's local day, as "yyyyMMddT235959" with no zone mark.
    const QString until = m_isWritingToGoogleDirect
        ? QStringLiteral("UNTIL=%1").arg(last->toUTC().toString(kGoogleInstanceFormat))
        : QStringLiteral("UNTIL=%1T235959").arg(last->toTimeZone(QTimeZone::systemTimeZone()).toString(QStringLiteral("yyyyMMdd")));
    QString fixed = rule;
    // Every copy of the count text is replaced, so "COUNT=10" becomes the UNTIL part.
    return fixed.replace(countPart, until);
}

std::optional<QDateTime> HMCalendarData::getStartDateForExceptionRecordWithOutlookId(const QString &outlookId)
{
    // This asks Outlook for the event's recurrence id and reads the answer as a date; nullopt when
    // Outlook cannot answer.
    return dateOf(askAboutEvent(QStringLiteral("return the recurrence id of"), outlookId));
}

QString HMCalendarData::getGoogleIdForMasterRecordFromExceptonRecordId(const QString &outlookId)
{
    // The series id comes from a cache or from a script (seriesOutlookIdOfOccurrence).
    const QString seriesOutlookId = seriesOutlookIdOfOccurrence(outlookId);
    if (seriesOutlookId.isEmpty())
        return QString();
    // While the listing builds its records, its calendar map is used; otherwise the dat file is
    // asked. After that come the insert mappings, the listing's own or the process-wide one.
    QString deviceId = m_mappedDeviceIds ? m_mappedDeviceIds->value(seriesOutlookId)
                                         : outlookDatFileHelper().getDeviceEventIdForOutlookEventId(seriesOutlookId);
    if (deviceId.isEmpty())
        deviceId = (m_insertIdMapping ? *m_insertIdMapping : GlobalVariables::getIdMappingForInsertRecords())
                       .value(seriesOutlookId)
                       .toString();
    if (deviceId.isEmpty())
        return QString();
    // Everything from the first '@' is dropped and then the hyphens, so "ab-cd@host" gives "abcd".
    deviceId = deviceId.left(deviceId.indexOf(u'@') < 0 ? deviceId.size() : deviceId.indexOf(u'@'));
    return deviceId.remove(u'-');
}

QString HMCalendarData::seriesOutlookIdOfOccurrence(const QString &outlookId)
{
    // Only non-empty answers are cached, so a failed query is asked again next time.
    if (const auto known = m_seriesOfOccurrence.constFind(outlookId); known != m_seriesOfOccurrence.constEnd())
        return known.value();
    const std::optional<NSAppleEventDescriptor> answer = askAboutEvent(QStringLiteral("return the id of the master of"), outlookId);
    const QString seriesId = answer ? answer->stringValue() : QString();
    if (!seriesId.isEmpty())
        m_seriesOfOccurrence.insert(outlookId, seriesId);
    return seriesId;
}

double HMCalendarData::timezoneOffsetFromEventDescriptor(const NSAppleEventDescriptor &descriptor)
{
    const NSAppleEventDescriptor offset = descriptor.descriptorForKeyword(platform::fourCharCode("pOff"));
    return offset.isNil() ? 0.0 : offset.stringValue().toDouble();
}

std::optional<QDateTime> HMCalendarData::getStartDateForMasterRecordFromExceptonRecordId(const QString &outlookId)
{
    const std::optional<NSAppleEventDescriptor> properties =
        askAboutEvent(QStringLiteral("return the properties of the master of"), outlookId);
    const std::optional<QDateTime> start =
        properties ? dateFromEventDescriptor(properties->descriptorForKeyword(platform::fourCharCode("offs"))) : std::nullopt;
    if (!start)
        return std::nullopt;
    const std::optional<NSAppleEventDescriptor> seriesZone =
        askAboutEvent(QStringLiteral("return the timezone of the master of"), outlookId);
    const std::optional<NSAppleEventDescriptor> occurrenceZone = askAboutEvent(QStringLiteral("return the timezone of"), outlookId);
    // The offsets are subtracted as seconds, and a zone that Outlook cannot give counts as 0. For
    // example, 3600 for the series and 0 for the occurrence moves the start an hour later. Any
    // fraction of a second is dropped by the cast.
    const double difference = (seriesZone ? timezoneOffsetFromEventDescriptor(*seriesZone) : 0.0)
        - (occurrenceZone ? timezoneOffsetFromEventDescriptor(*occurrenceZone) : 0.0);
    return start->addSecs(qint64(difference));
}

std::optional<QDateTime> HMCalendarData::getStartDateForMasterRecordFromMasterRecordId(const QString &outlookId)
{
    // This is the event's own start time, used when the id names the series itself.
    return dateOf(askAboutEvent(QStringLiteral("return the start time of"), outlookId));
}

// The id Google gives the occurrence; null when a part cannot be had (the record is then dropped).
QString HMCalendarData::exceptionIdFromDictionary(const QVariantMap &record, const QString &outlookId)
{
    // Both Outlook queries run before the parent id is checked.
    const QString seriesId = record.value(QStringLiteral("PARENTID")).toString();
    const std::optional<QDateTime> seriesStart = getStartDateForMasterRecordFromExceptonRecordId(outlookId);
    const std::optional<QDateTime> scheduled = getStartDateForExceptionRecordWithOutlookId(outlookId);
    if (seriesId.isEmpty() || !seriesStart || !scheduled)
        return QString();
    // The time of day is the series' start in GMT (for example "T093000Z"), and the day is the
    // occurrence's scheduled start in GMT. The two are joined as "<parent>_yyyyMMddTHHmmssZ".
    const QString timePart = gmtInstance(*seriesStart).mid(gmtInstance(*seriesStart).indexOf(u'T'));
    const QString datePart = gmtInstance(*scheduled).left(8);
    return cutBehindZoneMark(QStringLiteral("%1_%2").arg(seriesId, datePart + timePart));
}

QString HMCalendarData::deleteExceptionIdFromDictionary(const QVariantMap &record, const QString &outlookId)
{
    QString seriesId = record.value(QStringLiteral("PARENTID")).toString();
    QString suffix;
    // An "@..." suffix is taken off the parent id and put back after the occurrence's stamp.
    if (const qsizetype at = seriesId.indexOf(u'@'); at >= 0) {
        suffix = seriesId.mid(at);
        seriesId = seriesId.left(at);
    }
    const std::optional<QDateTime> seriesStart = getStartDateForMasterRecordFromMasterRecordId(outlookId);
    if (!seriesStart)
        return QString();
    const QString instant = gmtInstance(*seriesStart);
    const QString timePart = instant.mid(instant.indexOf(u'T'));
    // Only the part of DATESTRING before any 'T' is kept as the removed day.
    QString day = record.value(QStringLiteral("DATESTRING")).toString();
    if (const qsizetype t = day.indexOf(u'T'); t >= 0)
        day = day.left(t);
    // Google names an occurrence by its scheduled start in GMT: the series' local time of day on the
    // removed day, which after a daylight-saving change (or across GMT's midnight) is not the series'
    // first start in GMT on that day; an all-day occurrence by its day alone.
    const QDate removedDay = QDate::fromString(QString(day).remove(u'_').remove(u'-').left(8), QStringLiteral("yyyyMMdd"));
    if (removedDay.isValid()) {
        const QTimeZone local = QTimeZone::systemTimeZone();
        // An all-day occurrence is named by "yyyyMMdd" alone. Any other occurrence takes the
        // series' local time of day on the removed day, converted to GMT.
        day = record.value(QStringLiteral("TYPENUMBER")).toBool()
            ? removedDay.toString(QStringLiteral("yyyyMMdd"))
            : gmtInstance(QDateTime(removedDay, seriesStart->toTimeZone(local).time(), local));
        return cutBehindZoneMark(QStringLiteral("%1_%2%3").arg(seriesId, day, suffix));
    }
    // When the day does not parse, the raw day text gets the series' first GMT time of day. A
    // doubled '_' that a day text starting with '_' leaves behind is collapsed.
    QString id = QStringLiteral("%1_%2%3").arg(seriesId, day + timePart, suffix);
    id.replace(QStringLiteral("__"), QStringLiteral("_"));
    return cutBehindZoneMark(id);
}
