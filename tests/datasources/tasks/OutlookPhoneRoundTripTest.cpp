// Records of every kind, every field filled, sent from the simulated Outlook to the phone peer and
// handed back by the phone five times, through the sync driver, with both sides listing the client's
// own writes. Each trip the phone edits every record's title (a mark added, then taken off again),
// so every record comes back through every conversion; one trip also carries other phone edits (a
// memo's first line, a category made on the phone with its colour, a private flag as text). After
// every trip each record on either side is its first form (with the mark, and, from the edits on,
// with the edits), except what the road narrows once and then keeps (narrowedSeries). Run in a zone
// east of UTC and one west of it, for the all-day events.
#include "OutlookDriverRun.h"
#include "OutlookPeerProcess.h"
#include "PhonePeerProcess.h"
#include "WiFiSyncTestSupport.h"

#include "foundation/GlobalVariables.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

using phonepeer::Conduit;

namespace {

const char *const kStateLists[] = {"contacts", "events", "tasks", "notes", "categories"};
const Conduit kConduits[] = {Conduit::Contacts, Conduit::Calendar, Conduit::Tasks, Conduit::Memos};

// Text that has tripped conversions: line breaks, the separators of vCard and iCalendar values,
// backslashes, quotes and non-ASCII.
// The mark a phone edit puts at the end of a record's title line.
const QString kMark = QStringLiteral(" (edited on the phone)");

const QString kTricky = QStringLiteral("a; b, c \\ \"d\" \u00FC\u00DF \u2014 e");

QString isoAt(const QDate &day, int hour, const QTimeZone &zone)
{
    return QDateTime(day, QTime(hour, 0), zone).toUTC().toString(Qt::ISODate);
}

// The phone road carries no pictures: Outlook's stays as it was through the phone's edits.
QByteArray contactPicture()
{
    return QByteArray::fromHex("ffd8ffe000104a46494600010101006400640000ffdb") + QByteArray(64, '\x7f') +
           QByteArray::fromHex("ffd9");
}

QJsonObject contactSeed()
{
    return {{"id", 101}, {"folder", 1}, {"firstName", QStringLiteral("Zo\u00EB")}, {"lastName", "O'Brien"},
            {"middleName", "Quinn"}, {"prefix", "Dr."}, {"suffix", "Jr."}, {"jobTitle", QStringLiteral("Head of \"Ops\"")},
            {"company", QStringLiteral("Acme; S\u00F6hne \\ Co, Ltd")},
            {"phones", QJsonArray{QJsonObject{{"kind", "work"}, {"number", "+49 30 1234"}},
                                  QJsonObject{{"kind", "home"}, {"number", "+49 30 5678"}},
                                  QJsonObject{{"kind", "cell"}, {"number", "+49 170 999"}}}},
            {"emails", QJsonArray{QJsonObject{{"kind", "work"}, {"address", "zoe@work.example"}},
                                  QJsonObject{{"kind", "home"}, {"address", "zoe@home.example"}}}},
            {"workAddress", QJsonObject{{"street", "1 Main St\nSuite 5"}, {"city", QStringLiteral("K\u00F6ln")},
                                        {"state", "NRW"}, {"zip", "50667"}, {"country", "Germany"}}},
            {"homeAddress", QJsonObject{{"street", "2 Side Rd"}, {"city", "Bonn"}, {"state", "NRW"}, {"zip", "53111"},
                                        {"country", "Germany"}}},
            {"spouse", "Ana"}, {"children", QJsonArray{QStringLiteral("Ann \"Nan\" \u00FC"), "Bob; Jr. \\ the 2nd"}},
            {"birthday", "1980-03-14"}, {"picture", QString::fromLatin1(contactPicture().toBase64())},
            {"anniversary", "2005-06-01"}, {"note", QStringLiteral("line one\n") + kTricky}, {"categories", QJsonArray{50}}};
}

QJsonArray eventSeeds(const QTimeZone &zone)
{
    const QString zoneName = QString::fromUtf8(zone.id());
    const QDate day(2027, 5, 3);
    const QJsonObject timed{{"id", 201}, {"folder", 2}, {"subject", QStringLiteral("Review ") + kTricky},
                            {"location", "Room 1, Floor 2"}, {"note", QStringLiteral("Agenda:\n") + kTricky},
                            {"start", isoAt(day, 9, zone)}, {"end", isoAt(day, 10, zone)}, {"zone", zoneName},
                            {"private", true}, {"alarm", 15}, {"busy", "busy"}, {"categories", QJsonArray{50}}};
    const QJsonObject allDay{{"id", 202}, {"folder", 2}, {"subject", "Holiday"}, {"allDay", true},
                             {"start", isoAt(day.addDays(2), 0, zone)}, {"end", isoAt(day.addDays(4), 0, zone)},
                             {"zone", zoneName}, {"busy", "free"}};
    const QJsonObject series{{"id", 203}, {"folder", 2}, {"subject", "Weekly"}, {"note", "every week"},
                             {"start", isoAt(day, 14, zone)}, {"end", isoAt(day, 15, zone)}, {"zone", zoneName},
                             {"busy", "busy"}, {"guid", "5D0B3F6A-2C41-4E7B-9A51-7F3C2E8B1D20"},
                             {"rrule", "FREQ=WEEKLY;INTERVAL=1;COUNT=6;BYDAY=MO"}, {"exdates", QJsonArray{isoAt(day.addDays(7), 14, zone)}}};
    const QJsonObject moved{{"id", 204}, {"folder", 2}, {"master", 203}, {"subject", "Weekly, moved"},
                            {"recurrenceId", isoAt(day.addDays(14), 14, zone)}, {"start", isoAt(day.addDays(14), 16, zone)},
                            {"end", isoAt(day.addDays(14), 17, zone)}, {"zone", zoneName}};
    return {timed, allDay, series, moved};
}

QJsonObject seed(const QTimeZone &zone)
{
    const QJsonObject task{{"id", 301}, {"folder", 3}, {"name", QStringLiteral("Call ") + kTricky},
                           {"content", QStringLiteral("first step\nthen ") + kTricky},
                           {"startDate", isoAt(QDate(2027, 5, 10), 0, zone)}, {"dueDate", isoAt(QDate(2027, 5, 12), 0, zone)},
                           {"priority", "high"}, {"categories", QJsonArray{50}}};
    const QJsonObject note{{"id", 401}, {"folder", 4}, {"name", QStringLiteral("Shopping \u00FC")},
                           {"content", QStringLiteral("milk\n") + kTricky}, {"categories", QJsonArray{50}}};
    QJsonObject state{{"folders", outlookDefaultFolders()},
                      {"categories", QJsonArray{QJsonObject{{"id", 50}, {"name", QStringLiteral("B\u00FCro")},
                                                            {"color", QJsonArray{65535, 32896, 0}}}}},
                      {"contacts", QJsonArray{contactSeed()}}, {"events", eventSeeds(zone)},
                      {"tasks", QJsonArray{task}}, {"notes", QJsonArray{note}}};
    for (const char *list : {"contacts", "events", "tasks", "notes"}) {
        QJsonArray records;
        for (const QJsonValue &value : state.value(QLatin1String(list)).toArray()) {
            QJsonObject record = value.toObject();
            record.insert("created", "2026-01-01T00:00:00Z");
            record.insert("modified", "2026-01-02T00:00:00Z");
            records.append(record);
        }
        state.insert(QLatin1String(list), records);
    }
    return state;
}

// A value as compared: an instant in one ISO form (Outlook keeps some with milliseconds).
QJsonValue comparable(const QJsonValue &value)
{
    if (value.isArray()) {
        QJsonArray items;
        for (const QJsonValue &item : value.toArray())
            items.append(comparable(item));
        return items;
    }
    const QDateTime instant = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (value.isString() && value.toString().contains(u'T') && instant.isValid())
        return instant.toUTC().toString(Qt::ISODate);
    return value;
}

// Outlook's records, one line per field ("events/201 subject = ..."), without the stamps every write
// changes; a flag that is false, or a list that is empty, is the field left out.
QStringList outlookForm(const QJsonObject &dump)
{
    QStringList lines;
    for (const char *list : kStateLists) {
        for (const QJsonValue &value : dump.value(QLatin1String(list)).toArray()) {
            const QJsonObject record = value.toObject();
            const QString name = QStringLiteral("%1/%2").arg(QLatin1String(list)).arg(record.value("id").toInteger());
            for (auto it = record.begin(); it != record.end(); ++it) {
                if (it.key() == u"modified" || it.value() == QJsonValue(false) || it.value() == QJsonValue(QJsonArray()))
                    continue;
                // Outlook keeps a zone the client names by Outlook's name under that name: the same zone.
                const QJsonValue shown = it.key() == u"zone" && it.value() == QJsonValue(QStringLiteral("US/Pacific"))
                    ? QJsonValue(QStringLiteral("America/Los_Angeles"))
                    : comparable(it.value());
                const QString text = shown.isString() ? shown.toString()
                                                      : QString::fromUtf8(QJsonDocument(QJsonArray{shown}).toJson(QJsonDocument::Compact));
                lines.append(QStringLiteral("%1 %2 = %3").arg(name, it.key(), text));
            }
        }
    }
    return lines;
}

// The phone's records, one line per field, without the stamps.
QStringList phoneForm(const PhonePeerProcess &phone)
{
    QStringList lines;
    for (const Conduit conduit : kConduits) {
        for (const phonepeer::PhoneRecord &record : phone.records(conduit)) {
            for (auto it = record.fields.constBegin(); it != record.fields.constEnd(); ++it) {
                if (it.key() != u"LASTMODIFIED")
                    lines.append(QStringLiteral("%1 %2 = %3").arg(record.uid, it.key(), it.value()));
            }
        }
    }
    return lines;
}

// The fields that differ: each line of either form that the other lacks.
QStringList differences(const QStringList &first, const QStringList &now)
{
    QStringList changes;
    for (const QString &line : first) {
        if (!now.contains(line))
            changes.append(QStringLiteral("was: ") + line);
    }
    for (const QString &line : now) {
        if (!first.contains(line))
            changes.append(QStringLiteral("now: ") + line);
    }
    return changes;
}

void expectSameForm(const QStringList &first, const QStringList &now, const char *side)
{
    const QStringList changes = differences(first, now);
    EXPECT_TRUE(changes.isEmpty()) << side << ":\n" << changes.join(u'\n').toStdString();
}

struct RoundTripRun
{
    explicit RoundTripRun(const QTimeZone &zone)
    {
        preparePhoneLinkTests();
        OutlookPeerProcess::Options options;
        options.folder = root.path();
        options.timeZone = QString::fromUtf8(zone.id());
        options.arguments = {QStringLiteral("--date-pattern"), GlobalVariables::getSystemDateFormat()};
        outlook = std::make_unique<OutlookPeerProcess>(options);
        EXPECT_TRUE(outlook->isReady());
        outlook->seed(seed(zone));
        outlook->control({{"op", "switches"}, {"listsOwnWrites", true}});
        phone = std::make_unique<PhonePeerProcess>(QString(), QStringList{QStringLiteral("--list-own-writes")});
        EXPECT_TRUE(phone->isReady());
        // A contact made on the phone reaches Outlook as a vCard import, not as properties.
        phone->editRecord(Conduit::Contacts, QStringLiteral("add"), {},
                          {{"NEWFNAME", "Phone"}, {"NEWLNAME", QStringLiteral("Made \"here\"")},
                           {"COMPANY", QStringLiteral("Bolt; Nut \\ Co, Ltd")}, {"ADDRESS1", QStringLiteral("3 Quay\nUnit 7")},
                           {"CITY", QStringLiteral("Z\u00FCrich")}, {"CHILDREN", QStringLiteral("Ann, Bob")},
                           {"NOTE", QStringLiteral("note\n") + kTricky}});
        environment = {{QStringLiteral("XDG_RUNTIME_DIR"), outlook->runtimeDir()},
                       {QStringLiteral("TZ"), options.timeZone},
                       {QStringLiteral("HM_OUTLOOK_NO_PAUSE"), QStringLiteral("1")}};
    }
    ~RoundTripRun() { phone->stop(); }

    bool sync() const { return syncOutlookToTheEnd(outlook->home(), outlookProfileArguments(*phone), environment); }
    // The phone hands every record back through an edit of its title (a contact's first name, an
    // event's or task's subject, a memo's first line): the mark added, or taken off again.
    void markOnThePhone(bool isMarked) const
    {
        for (const Conduit conduit : kConduits) {
            for (const phonepeer::PhoneRecord &record : phone->records(conduit)) {
                QMap<QString, QString> fields = record.fields;
                fields.remove(QStringLiteral("LASTMODIFIED"));
                for (const char *key : {"NEWFNAME", "SUBJECT", "NOTE"}) {
                    if (!fields.contains(QLatin1String(key)))
                        continue;
                    QString text = fields.value(QLatin1String(key));
                    const qsizetype lineEnd = text.indexOf(u'\n') < 0 ? text.size() : text.indexOf(u'\n');
                    if (isMarked)
                        text.insert(lineEnd, kMark);
                    else if (text.left(lineEnd).endsWith(kMark))
                        text.remove(lineEnd - kMark.size(), kMark.size());
                    fields.insert(QLatin1String(key), text);
                    break;
                }
                phone->editRecord(conduit, QStringLiteral("update"), record.uid, fields);
            }
        }
    }
    // Edits on the phone: the memo's first line, a category made on the phone with its colour on the
    // task, and the all-day event made private with the flag as text.
    void editOnThePhone() const
    {
        const auto edit = [this](Conduit conduit, const std::function<void(QMap<QString, QString> &)> &change) {
            const QList<phonepeer::PhoneRecord> records = phone->records(conduit);
            for (const phonepeer::PhoneRecord &record : records) {
                QMap<QString, QString> fields = record.fields;
                fields.remove(QStringLiteral("LASTMODIFIED"));
                change(fields);
                phone->editRecord(conduit, QStringLiteral("update"), record.uid, fields);
            }
        };
        edit(Conduit::Memos, [](QMap<QString, QString> &fields) {
            fields.insert("NOTE", QStringLiteral("Groceries \u00E9") + fields.value("NOTE").mid(fields.value("NOTE").indexOf(u'\n')));
        });
        edit(Conduit::Tasks, [](QMap<QString, QString> &fields) {
            fields.insert("CATEGORY", fields.value("CATEGORY") + QStringLiteral(",Neu"));
            fields.insert("COLORINDEX", QStringLiteral("-1,-1"));
            fields.insert("CATEGORYCOLOR", fields.value("CATEGORYCOLOR") + QStringLiteral(",1E90C8"));
        });
        edit(Conduit::Calendar, [](QMap<QString, QString> &fields) {
            if (fields.value("SUBJECT") == u"Holiday")
                fields.insert("PRIVATE", QStringLiteral("1"));
        });
    }

    QTemporaryDir root;
    std::unique_ptr<OutlookPeerProcess> outlook;
    std::unique_ptr<PhonePeerProcess> phone;
    QMap<QString, QString> environment;
};

// The lines of a form that hold the phone's mark.
qsizetype markedLines(const QStringList &form)
{
    return std::count_if(form.cbegin(), form.cend(), [](const QString &line) { return line.contains(kMark); });
}

// A form with the phone's mark taken out of every line.
QStringList unmarked(QStringList form)
{
    for (QString &line : form)
        line.remove(kMark);
    return form;
}

void replaceLine(QStringList &form, const QString &from, const QString &to)
{
    const qsizetype at = form.indexOf(from);
    EXPECT_GE(at, 0) << "no line " << from.toStdString();
    if (at >= 0)
        form[at] = to;
}

// The uid of the phone's record whose field has the value.
QString phoneUid(const QStringList &form, const QString &field, const QString &value)
{
    for (const QString &line : form) {
        if (line.endsWith(QStringLiteral(" %1 = %2").arg(field, value)))
            return line.section(u' ', 0, 0);
    }
    ADD_FAILURE() << "the phone holds no " << field.toStdString() << " " << value.toStdString();
    return {};
}

// Outlook's series as the road narrows it once: its counted rule written with the end date of its last
// occurrence (23:59:59 local time of that day), and the day of its moved occurrence among its removed
// days, as the phone carries the series (the moved occurrence keeps its own record in Outlook).
QStringList narrowedSeries(QStringList form, const QTimeZone &zone)
{
    const QDate day(2027, 5, 3);
    const QString until = QDateTime(day.addDays(35), QTime(23, 59, 59), zone).toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    replaceLine(form, QStringLiteral("events/203 rrule = FREQ=WEEKLY;INTERVAL=1;COUNT=6;BYDAY=MO"),
                QStringLiteral("events/203 rrule = FREQ=WEEKLY;INTERVAL=1;UNTIL=%1;BYDAY=MO").arg(until));
    replaceLine(form, QStringLiteral("events/203 exdates = [[\"%1\"]]").arg(isoAt(day.addDays(7), 14, zone)),
                QStringLiteral("events/203 exdates = [[\"%1\",\"%2\"]]").arg(isoAt(day.addDays(7), 14, zone), isoAt(day.addDays(14), 14, zone)));
    return form;
}

// The contact the phone made, in Outlook: its street of two lines, a company holding ";", ",", "\\", its
// children one by one.
void expectPhoneContactInOutlook(const QStringList &form)
{
    const qsizetype at = form.indexOf(QRegularExpression(QStringLiteral("^contacts/\\d+ firstName = Phone$")));
    ASSERT_GE(at, 0) << form.join(u'\n').toStdString();
    const QString contact = form.at(at).section(u' ', 0, 0);
    for (const QString &line : {QStringLiteral("company = Bolt; Nut \\ Co, Ltd"), QStringLiteral("lastName = Made \"here\""),
                                QStringLiteral("children = [[\"Ann\",\"Bob\"]]"), QStringLiteral("note = note\n") + kTricky,
                                QStringLiteral("workAddress = [{\"city\":\"Z\u00FCrich\",\"street\":\"3 Quay\\nUnit 7\"}]")})
        EXPECT_TRUE(form.contains(contact + u' ' + line)) << line.toStdString() << "\n" << form.join(u'\n').toStdString();
}

// Both sides after the phone's edits: the memo renamed by its first line, the task in a category the
// phone made (with the colour the phone gave it), the all-day event private.
void expectEditsArrived(const RoundTripRun &run, QStringList outlookBefore, QStringList phoneBefore)
{
    const QStringList outlookNow = outlookForm(run.outlook->dump());
    const qsizetype made = outlookNow.indexOf(QRegularExpression(QStringLiteral("^categories/\\d+ name = Neu$")));
    ASSERT_GE(made, 0) << outlookNow.join(u'\n').toStdString();
    const QString category = outlookNow.at(made).section(u' ', 0, 0);
    replaceLine(outlookBefore, QStringLiteral("tasks/301 categories = [[50]]"),
                QStringLiteral("tasks/301 categories = [[50,%1]]").arg(category.section(u'/', 1)));
    replaceLine(outlookBefore, QStringLiteral("notes/401 name = Shopping \u00FC"), QStringLiteral("notes/401 name = Groceries \u00E9"));
    outlookBefore << QStringLiteral("events/202 private = [true]") << category + QStringLiteral(" color = [[7710,37008,51400]]")
                  << category + QStringLiteral(" id = [%1]").arg(category.section(u'/', 1)) << category + QStringLiteral(" name = Neu");
    expectSameForm(outlookBefore, outlookNow, "Outlook after the phone's edits");

    const QString holiday = phoneUid(phoneBefore, QStringLiteral("SUBJECT"), QStringLiteral("Holiday"));
    const QString task = phoneUid(phoneBefore, QStringLiteral("PRIORITYSTRING"), QStringLiteral("High"));
    replaceLine(phoneBefore, holiday + QStringLiteral(" PRIVATE = 0"), holiday + QStringLiteral(" PRIVATE = 1"));
    replaceLine(phoneBefore, task + QStringLiteral(" CATEGORY = B\u00FCro"), task + QStringLiteral(" CATEGORY = B\u00FCro,Neu"));
    replaceLine(phoneBefore, task + QStringLiteral(" CATEGORYCOLOR = FF8000"), task + QStringLiteral(" CATEGORYCOLOR = FF8000,1E90C8"));
    replaceLine(phoneBefore, task + QStringLiteral(" COLORINDEX = -1"), task + QStringLiteral(" COLORINDEX = -1,-1"));
    for (QString &line : phoneBefore)
        line.replace(QStringLiteral(" NOTE = Shopping \u00FC\n"), QStringLiteral(" NOTE = Groceries \u00E9\n"));
    expectSameForm(phoneBefore, phoneForm(*run.phone), "the phone after its edits");
}

// Trips (five, or fewer where one zone's all-day days are all that differs), each handing every record back through a phone edit of its title: marked on the odd
// trips, unmarked on the even ones; the other edits go with the second. After every trip both sides
// hold their first forms, with the mark on each record after a marked trip, and, from the edits on,
// with the edits.
void runTrips(const QTimeZone &zone, int trips)
{
    RoundTripRun run(zone);
    const QStringList outlookSeed = outlookForm(run.outlook->dump());
    ASSERT_TRUE(run.sync());
    QStringList outlookFirst = outlookForm(run.outlook->dump());
    expectPhoneContactInOutlook(outlookFirst);
    for (const QString &line : outlookSeed)
        EXPECT_TRUE(outlookFirst.contains(line)) << "the first sync changed Outlook's " << line.toStdString();
    QStringList phoneFirst = phoneForm(*run.phone);
    // The all-day event is on the phone on its own local days, the 5th and the 6th.
    const QString holiday = phoneUid(phoneFirst, QStringLiteral("SUBJECT"), QStringLiteral("Holiday"));
    EXPECT_TRUE(phoneFirst.contains(holiday + QStringLiteral(" GMTSTARTDATE = 20270505"))) << phoneFirst.join(u'\n').toStdString();
    EXPECT_TRUE(phoneFirst.contains(holiday + QStringLiteral(" GMTENDDATE = 20270506"))) << phoneFirst.join(u'\n').toStdString();
    // The children go to the phone as one text, joined by ", ", each name as Outlook holds it.
    EXPECT_FALSE(phoneUid(phoneFirst, QStringLiteral("CHILDREN"), QStringLiteral("Ann \"Nan\" \u00FC, Bob; Jr. \\ the 2nd"))
                     .isEmpty());
    outlookFirst = narrowedSeries(outlookFirst, zone);
    // One title each: two contacts, three events (the moved occurrence is Outlook's alone), a task, a
    // memo.
    constexpr qsizetype kTitles = 7;
    for (int trip = 1; trip <= trips; ++trip) {
        SCOPED_TRACE("trip " + std::to_string(trip));
        const bool isMarked = trip % 2 == 1;
        run.markOnThePhone(isMarked);
        if (trip == 2)
            run.editOnThePhone();
        ASSERT_TRUE(run.sync());
        const QStringList outlookNow = outlookForm(run.outlook->dump());
        const QStringList phoneNow = phoneForm(*run.phone);
        EXPECT_EQ(markedLines(outlookNow), isMarked ? kTitles : 0) << outlookNow.join(u'\n').toStdString();
        EXPECT_EQ(markedLines(phoneNow), isMarked ? kTitles : 0) << phoneNow.join(u'\n').toStdString();
        if (trip == 2) {
            expectEditsArrived(run, outlookFirst, phoneFirst);
            outlookFirst = outlookNow;
            phoneFirst = phoneNow;
            continue;
        }
        expectSameForm(outlookFirst, unmarked(outlookNow), "Outlook");
        expectSameForm(phoneFirst, unmarked(phoneNow), "the phone");
    }
}

} // namespace

TEST(OutlookPhoneRoundTrip, EveryRecordIsItsFirstFormAfterFiveTripsEastOfUtc)
{
    runTrips(QTimeZone("Asia/Tokyo"), 5);
}

// West of UTC the trips that matter are the first of each kind: a marked one and one with the edits.
TEST(OutlookPhoneRoundTrip, EveryRecordIsItsFirstFormAfterTwoTripsWestOfUtc)
{
    runTrips(QTimeZone("America/Los_Angeles"), 2);
}
