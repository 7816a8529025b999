/*
 * Builds the records the trials place on each side and reads back what each side shows, in one
 * form. Phone records come from phoneFields through addPhoneRecords into a PhoneStore. Desktop
 * items are vCard or iCalendar texts from desktopItem, which writeDesktopItems saves into the
 * profile's folders. On the reading side, forEachItemFile walks the item files, and itemContent
 * turns each text into a Content through propertiesOf and unescaped; phoneContent maps phone
 * fields to the same form. compareContents then matches found contents against expected ones by
 * name and fills a Faults. The serial picks each record's variations: its note, whether it is all
 * day, its hour and the blanks in its name.
 */
#include "TrialRecords.h"

#include "PhoneStore.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace trialrecords {

namespace {

// Cap on how much of each item file forEachItemFile reads: 1 << 20 bytes, one MiB.
constexpr qint64 kMaxItemBytes = 1 << 20;
// The phone picks a note by serial % 3 and the desktop by (serial + 1) % 3, so the two sides'
// records of one serial carry different notes.
const char *const kNotes[] = {"Bring skis ", "Ask for the receipt  ", "First line\nsecond line "};
// Indexed by conduit; itemContent drops the six characters of "BEGIN:" to get the component's
// name.
const char *const kComponents[] = {"BEGIN:VCARD", "BEGIN:VEVENT", "BEGIN:VTODO"};
const char *const kKinds[] = {"contact", "event", "task"};
// When the desktop's items were made and last changed, as the programs that made them stamped them.
const QByteArray kMadeStamp = QByteArrayLiteral("20261201T100000Z");

// The records' days: from the first Monday of 2027 on, within every sync's reach.
QDate dayOf(int serial)
{
    // Days repeat every 60 serials: serial 5 gives 2027-01-09, and serial 65 gives the same day.
    return QDate(2027, 1, 4).addDays(serial % 60);
}

QString dayText(const QDate &day)
{
    return day.toString(QStringLiteral("yyyyMMdd"));
}

bool isAllDay(int serial)
{
    // Serials 3, 6, 9 and so on are all day.
    return serial % 3 == 0;
}

QByteArray escaped(const QString &text)
{
    QString result = text;
    // Backslashes are doubled first, so the ones added before commas and semicolons are not
    // doubled again: "a,b" becomes "a\,b".
    result.replace(u'\\', QLatin1String("\\\\")).replace(u',', QLatin1String("\\,")).replace(u';', QLatin1String("\\;"));
    return result.replace(u'\n', QLatin1String("\\n")).toUtf8();
}

QString unescaped(const QByteArray &value)
{
    QString result;
    const QString text = QString::fromUtf8(value);
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar character = text.at(index);
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (character != u'\\' || index + 1 == text.size()) {
            result.append(character);
            continue;
        }
        const QChar next = text.at(++index);
        // "\n" and "\N" become a line break; any other escaped character stands for itself, so
        // "\;" gives ";".
        result.append(next == u'n' || next == u'N' ? QChar(u'\n') : next);
    }
    return result;
}

// A text as both sides show it: without the blanks at its ends, line breaks as LF.
QString shown(QString text)
{
    // CRLF is replaced before any lone CR, so one CRLF becomes one LF, not two.
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n').trimmed();
}

QByteArray eventLines(const QString &name, int serial)
{
    const QDate day = dayOf(serial);
    QByteArray times;
    if (isAllDay(serial)) {
        // All-day serials have serial % 3 == 0, so DTEND, which is exclusive, is the next day:
        // serial 6 gives DTSTART 20270110 and DTEND 20270111.
        times = "DTSTART;VALUE=DATE:" + dayText(day).toLatin1() + "\r\nDTEND;VALUE=DATE:" +
                dayText(day.addDays(1 + serial % 3)).toLatin1() + "\r\n";
    } else {
        // Hours run from 8 to 16, padded to two digits: serial 1 gives "09" and serial 5 gives
        // "13".
        const QByteArray hour = QByteArray::number(8 + serial % 9).rightJustified(2, '0');
        times = "DTSTART:" + dayText(day).toLatin1() + "T" + hour + "0000Z\r\nDURATION:PT1H\r\n";
    }
    return times + "SUMMARY:" + escaped(name) + "\r\n";
}

// The lines of a text, unfolded, each split into its name with its parameters, and its value.
QList<std::pair<QByteArray, QByteArray>> propertiesOf(const QByteArray &text)
{
    QList<std::pair<QByteArray, QByteArray>> properties;
    // Folded lines are joined before the remaining CRLFs become LF; in the other order the
    // continuation markers would be lost and folded lines would split.
    const QByteArray unfolded = QByteArray(text).replace("\r\n ", "").replace("\r\n\t", "").replace("\r\n", "\n");
    for (const QByteArray &line : unfolded.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or one at position 0, are dropped. The split is at the first colon,
        // so a value keeps any later colons and the head keeps its parameters, as in
        // "DTSTART;VALUE=DATE".
        if (colon > 0)
            properties.append({line.left(colon), line.mid(colon + 1)});
    }
    return properties;
}

// "first-last" of an item's DTSTART and DTEND when they are dates; empty for a timed item.
QString itemDays(const QByteArray &start, const QByteArray &end)
{
    const QDate first = QDate::fromString(QString::fromLatin1(start), QStringLiteral("yyyyMMdd"));
    // Only an eight-character date counts; a timed value such as "20270109T130000Z" gives an empty
    // result.
    if (start.size() != 8 || !first.isValid())
        return {};
    const QDate after = QDate::fromString(QString::fromLatin1(end), QStringLiteral("yyyyMMdd"));
    // DTEND is exclusive, so the last day is the one before it. A missing end, or one not after
    // the start, means a single day: 20270110 with 20270111 gives "20270110-20270110".
    const QDate last = after.isValid() && after > first ? after.addDays(-1) : first;
    return dayText(first) + u'-' + dayText(last);
}

} // namespace

phonepeer::Conduit phoneConduit(int conduit)
{
    static const phonepeer::Conduit conduits[] = {phonepeer::Conduit::Contacts, phonepeer::Conduit::Calendar,
                                                   phonepeer::Conduit::Tasks};
    // conduit must be 0, 1 or 2; the index is not checked.
    return conduits[conduit];
}

QString recordName(const char *side, int conduit, int serial)
{
    const QString name = QStringLiteral("%1 %2 %3").arg(QLatin1String(side), QLatin1String(kKinds[conduit])).arg(serial);
    // Contacts, and serials with serial % 4 of 2 or 3, keep the plain name. Otherwise 1 puts a
    // blank at both ends (" Phone event 5 ") and 0 puts two blanks at the end.
    if (conduit == 0 || serial % 4 > 1)
        return name;
    return serial % 4 == 1 ? QStringLiteral(" %1 ").arg(name) : name + QStringLiteral("  ");
}

void addPhoneRecords(phonepeer::PhoneStore &store, int count)
{
    for (int serial = 1; serial <= count; ++serial) {
        for (int conduit = 0; conduit < kConduitCount; ++conduit)
            store.addRecord(phoneConduit(conduit), phoneFields(conduit, recordName("Phone", conduit, serial), serial));
    }
}

// The items go into the calendar and the reminder list the driver made for the profile (the list's
// folder is named for reminders).
bool writeDesktopItems(const QString &contactsFolder, const QString &calendarsFolder, int count)
{
    // Only the contacts' folder is set here. The others stay empty unless found below, and an
    // empty folder makes the function return false.
    QString folders[kConduitCount] = {contactsFolder};
    QDirIterator made(calendarsFolder, QDir::Dirs | QDir::NoDotAndDotDot);
    while (made.hasNext()) {
        const QString folder = made.next();
        QFile name(folder + QStringLiteral("/displayname"));
        // A subfolder whose displayname holds "eminder" is taken as the reminder list and any
        // other as the calendar. A later match replaces an earlier one.
        const bool isTasks = name.open(QIODevice::ReadOnly) && name.readAll().contains("eminder");
        folders[isTasks ? 2 : 1] = folder;
    }
    for (int serial = 1; serial <= count; ++serial) {
        for (int conduit = 0; conduit < kConduitCount; ++conduit) {
            const QString uid = QStringLiteral("desk-%1-%2").arg(QLatin1String(kKinds[conduit])).arg(serial);
            QFile file(folders[conduit] + u'/' + uid + (conduit == 0 ? QStringLiteral(".vcf") : QStringLiteral(".ics")));
            // The emptiness test comes first, so no path built from an empty folder is opened. The
            // first failure returns false and leaves the files already written in place.
            if (folders[conduit].isEmpty() || !file.open(QIODevice::WriteOnly) ||
                file.write(desktopItem(conduit, uid, recordName("Desk", conduit, serial), serial)) < 0)
                return false;
        }
    }
    return true;
}

QString describe(const Content &content)
{
    // The note is copied so that escaping its line breaks does not change the content.
    QString note = content.note;
    return QStringLiteral("\"%1\", note \"%2\"%3")
        .arg(content.name, note.replace(u'\n', QLatin1String("\\n")),
             content.days.isEmpty() ? QString() : QStringLiteral(", all day %1").arg(content.days));
}

QMap<QString, QString> phoneFields(int conduit, const QString &name, int serial)
{
    const QString note = QString::fromLatin1(kNotes[serial % 3]);
    if (conduit == 0) {
        return {{QStringLiteral("NEWFNAME"), QStringLiteral("Pho")},
                {QStringLiteral("NEWLNAME"), name},
                {QStringLiteral("NOTE"), note}};
    }
    if (conduit == 2)
        return {{QStringLiteral("SUBJECT"), name}, {QStringLiteral("NOTE"), note}};
    const QDate day = dayOf(serial);
    const bool allDay = isAllDay(serial);
    const QString hour = QStringLiteral("%1").arg(8 + serial % 9, 2, 10, QLatin1Char('0'));
    // All-day events end on day + serial % 3, which is the start day because serial % 3 is 0, and
    // are marked with TYPE "1", which phoneContent reads back. Timed ones run from the hour to a
    // quarter to the next hour.
    return {{QStringLiteral("SUBJECT"), name},
            {QStringLiteral("NOTE"), note},
            {QStringLiteral("GMTSTARTDATE"), dayText(day)},
            {QStringLiteral("GMTSTARTTIME"), allDay ? QStringLiteral("00:00:00") : hour + QStringLiteral(":00:00")},
            {QStringLiteral("GMTENDDATE"), dayText(allDay ? day.addDays(serial % 3) : day)},
            {QStringLiteral("GMTENDTIME"), allDay ? QStringLiteral("00:00:00") : hour + QStringLiteral(":45:00")},
            {QStringLiteral("TYPE"), allDay ? QStringLiteral("1") : QStringLiteral("0")}};
}

QByteArray desktopItem(int conduit, const QString &uid, const QString &name, int serial)
{
    const QByteArray note = escaped(QString::fromLatin1(kNotes[(serial + 1) % 3]));
    if (conduit == 0) {
        // The name goes into N's first component, which itemContent reads back as the name.
        return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid.toUtf8() + "\r\nFN:Desk " + escaped(name) +
               "\r\nN:" + escaped(name) + ";Desk;;;\r\nNOTE:" + note + "\r\nREV:" + kMadeStamp + "\r\nEND:VCARD\r\n";
    }
    const QByteArray component = conduit == 1 ? "VEVENT" : "VTODO";
    // Tasks carry only a summary and no dates.
    const QByteArray body = conduit == 1 ? eventLines(name, serial) : "SUMMARY:" + escaped(name) + "\r\n";
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Trials//EN\r\nBEGIN:" + component + "\r\nUID:" +
           uid.toUtf8() + "\r\nDTSTAMP:" + kMadeStamp + "\r\nLAST-MODIFIED:" + kMadeStamp + "\r\n" + body + "DESCRIPTION:" + note + "\r\nEND:" + component +
           "\r\nEND:VCALENDAR\r\n";
}

Content phoneContent(int conduit, const QMap<QString, QString> &fields)
{
    Content content;
    // A contact's name is its NEWLNAME, matching the first component of N on the desktop.
    content.name = shown(fields.value(conduit == 0 ? QStringLiteral("NEWLNAME") : QStringLiteral("SUBJECT")));
    content.note = shown(fields.value(QStringLiteral("NOTE")));
    // Only TYPE "1" events get days, taken straight from the fields, for example
    // "20270110-20270110".
    if (conduit == 1 && fields.value(QStringLiteral("TYPE")) == QLatin1String("1"))
        content.days = fields.value(QStringLiteral("GMTSTARTDATE")) + u'-' + fields.value(QStringLiteral("GMTENDDATE"));
    return content;
}

Content itemContent(int conduit, const QByteArray &text)
{
    Content content;
    // A text without the conduit's component gives an empty Content, with an empty name.
    if (!text.contains(kComponents[conduit]))
        return content;
    QByteArray start;
    QByteArray end;
    const QByteArray component = QByteArray(kComponents[conduit]).mid(6);
    // The first event, task or card of the file (a series' detached occurrences follow it), without
    // what its alarms hold.
    enum class Place { Before, Inside, Nested, After } place = Place::Before;
    // The state machine moves from Before to Inside at the first BEGIN of the component. Inside,
    // another BEGIN (an alarm, say) leads to Nested and its END leads back, while the component's
    // own END leads to After, so later components are ignored.
    for (const auto &[head, value] : propertiesOf(text)) {
        // The property name without its parameters, uppercased, so "dtstart;VALUE=DATE" compares
        // as "DTSTART".
        const QByteArray property = head.split(';').value(0).toUpper();
        const bool isBegin = property == "BEGIN";
        const bool isEnd = property == "END";
        if (place == Place::Before && isBegin && value == component)
            place = Place::Inside;
        else if (place == Place::Inside && (isBegin || isEnd))
            place = isBegin ? Place::Nested : Place::After;
        else if (place == Place::Nested && isEnd)
            place = Place::Inside;
        // Only properties directly inside the component are read; BEGIN and END lines themselves
        // are skipped.
        if (place != Place::Inside || isBegin || isEnd)
            continue;
        // N is split on its raw semicolons before unescaping, so an escaped semicolon stays inside
        // the family name.
        if (property == (conduit == 0 ? "N" : "SUMMARY"))
            content.name = shown(unescaped(conduit == 0 ? value.split(';').value(0) : value));
        else if (property == (conduit == 0 ? "NOTE" : "DESCRIPTION"))
            content.note = shown(unescaped(value));
        else if (property == "DTSTART")
            start = value.trimmed();
        else if (property == "DTEND")
            end = value.trimmed();
    }
    if (conduit == 1)
        content.days = itemDays(start, end);
    return content;
}

void forEachItemFile(const QString &folder, const std::function<void(const QString &path, const QByteArray &text)> &visit)
{
    QDirIterator files(folder, {QStringLiteral("*.vcf"), QStringLiteral("*.ics")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // Files that cannot be opened are skipped without notice.
        if (file.open(QIODevice::ReadOnly))
            visit(file.fileName(), file.read(kMaxItemBytes));
    }
}

QHash<QString, QByteArray> itemFileStates(const QString &folder)
{
    QHash<QString, QByteArray> states;
    forEachItemFile(folder, [&states](const QString &path, const QByteArray &text) {
        // Each state reads "<mtime ms> <sha1 hex>", so a change of either the time or the bytes
        // changes the state.
        states.insert(path, QByteArray::number(QFileInfo(path).lastModified().toMSecsSinceEpoch()) + ' ' +
                                QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
    });
    return states;
}

QList<Content> desktopContents(const QString &folder, int conduit)
{
    QList<Content> contents;
    forEachItemFile(folder, [&contents, conduit](const QString &, const QByteArray &text) {
        // A group card names no person.
        if (text.contains(kComponents[conduit]) && !(conduit == 0 && text.contains("KIND:group")))
            contents.append(itemContent(conduit, text));
    });
    return contents;
}

QList<Content> phoneContents(const phonepeer::PhoneStore &store, int conduit)
{
    QList<Content> contents;
    for (const phonepeer::PhoneRecord &record : store.records(phoneConduit(conduit)))
        contents.append(phoneContent(conduit, record.fields));
    return contents;
}

QString Faults::describe() const
{
    return (lost + doubled + changed).join(QLatin1String("; "));
}

void compareContents(const QList<Content> &found, const QHash<QString, Content> &expected, const char *side,
                     Faults &faults)
{
    // Contents are grouped by name, so names must tell the records apart.
    QHash<QString, QList<Content>> byName;
    for (const Content &content : found)
        byName[content.name].append(content);
    const QString onSide = QLatin1String(side);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // A name counts as unchanged if any of its copies equals the expected content; otherwise
        // the first copy is reported.
        const QList<Content> copies = byName.value(it.key());
        if (copies.isEmpty())
            faults.lost.append(QStringLiteral("lost on the %1: %2").arg(onSide, it.key()));
        else if (!copies.contains(it.value()))
            faults.changed.append(QStringLiteral("changed on the %1: %2 (%3, not %4)")
                                      .arg(onSide, it.key(), trialrecords::describe(copies.first()),
                                           trialrecords::describe(it.value())));
    }
    for (auto it = byName.cbegin(); it != byName.cend(); ++it) {
        // An expected name may have one copy; an unexpected one may have none. Three copies of an
        // expected name give "x2", and one copy of an unexpected name gives "x1".
        const qsizetype extra = it.value().size() - (expected.contains(it.key()) ? 1 : 0);
        if (extra > 0)
            faults.doubled.append(QStringLiteral("doubled on the %1: %2 x%3").arg(onSide, it.key()).arg(extra));
    }
}

} // namespace trialrecords
