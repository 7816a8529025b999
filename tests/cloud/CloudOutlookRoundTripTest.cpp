// An Outlook profile's records with every field the cloud carries filled (a contact with children and a
// picture, events, a task, a memo), sent to a cloud that lists the client's own writes and back, five
// times: each trip the cloud's user edits one field of every record, which reaches Outlook as that one
// field; then Outlook's user puts the field back, which reaches the cloud as the record it first had.
// Nothing else moves in Outlook or in the cloud: the picture neither, on either side, but once, when
// the cloud's user gives the contact a new one, which Outlook keeps as a JPEG of its own from then on.

#include "CloudDriverSupport.h"
#include "OutlookPeerProcess.h"

#include <QImage>
#include <QJsonArray>
#include <QTimeZone>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// The one zone used by the seeded times, by the Outlook peer's options and by the driver's TZ, so
// a local wall time means the same UTC instant on every side.
const char kZone[] = "Europe/Berlin";

// Converts a wall-clock time in kZone to a UTC ISO string: a Tuesday 09:00 in Berlin becomes
// 08:00Z in winter (UTC+1) and 07:00Z in summer (UTC+2).
QString localInstant(const QDate &day, int hour, int minute = 0)
{
    return QDateTime(day, QTime(hour, minute), QTimeZone(kZone)).toUTC().toString(Qt::ISODate);
}

// Starts two weeks ahead and steps forward to the first Tuesday (dayOfWeek 2), so the result is 14
// to 20 days away. If today plus 14 is a Thursday, five more days are added. The six-week series
// therefore starts in the future on every run.
QDate comingTuesday()
{
    QDate day = QDate::currentDate().addDays(14);
    while (day.dayOfWeek() != 2)
        day = day.addDays(1);
    return day;
}

// The only contact, id 100 in folder 1. Its strings mix quotes, backslashes, semicolons, commas,
// newlines and non-ASCII letters. m_cloudPicture decodes this record's "picture" field, so the
// cloud's expected picture starts from the bytes Outlook is seeded with.
QJsonObject outlookContact()
{
    return {{"id", 100}, {"folder", 1}, {"firstName", "Zo\u00eb"}, {"lastName", "L\u00fcdenscheidt"},
            {"middleName", "Anne"}, {"prefix", "Dr."}, {"suffix", "III"}, {"jobTitle", "Head of \\Quotes\\"},
            {"department", "Research"}, {"nickname", "Zo \"the quill\""},
            {"phones", QJsonArray{QJsonObject{{"kind", "cell"}, {"number", "+49 170 1234567"}},
                                  QJsonObject{{"kind", "work"}, {"number", "+49 30 7654321"}}}},
            {"emails", QJsonArray{QJsonObject{{"kind", "work"}, {"address", "zoe@work.example"}}}},
            {"homeAddress", QJsonObject{{"street", "12 Rue de l'\u00c9glise"}, {"city", "Paris"}, {"zip", "75001"},
                                        {"country", "France"}}},
            {"webPageHome", "https://zoe.example.org/a"}, {"spouse", "Kai"}, {"birthday", "1985-12-10"},
            {"children", QJsonArray{"Ann \"Nan\" \u00fc", "Bob; Jr. \\ the 2nd", "Zo\u00eb-Lu"}},
            {"picture", QString::fromLatin1(jpegPicture(24, 16, Qt::darkCyan).toBase64())},
            {"note", "First line\nSecond line with ; semicolon, comma and back\\slash \"quoted\" \u00fc"},
            {"categories", QJsonArray{1}}, {"created", "2026-01-01T00:00:00Z"}, {"modified", "2026-01-02T00:00:00Z"}};
}

// Builds the whole Outlook seed: folders 1 to 4, which the records' "folder" values point at,
// category 1, which every record except the all-day event lists, and the five records. Each record
// copies the two stamps and then has its own fields inserted.
QJsonObject outlookSeed()
{
    const auto folder = [](int id, const char *kind, const char *name) {
        return QJsonObject{{"id", id}, {"kind", QLatin1String(kind)}, {"name", QLatin1String(name)}};
    };
    const QJsonObject stamps{{"created", "2026-01-01T00:00:00Z"}, {"modified", "2026-01-02T00:00:00Z"}};
    const QDate tuesday = comingTuesday();
    QJsonObject series = stamps;
    // A weekly series on Tuesdays from 09:00 to 10:30 with COUNT=6. The occurrence one week later
    // is excluded through exdates at the same 09:00 wall time.
    for (const auto &[key, value] : std::initializer_list<std::pair<const char *, QJsonValue>>{
             {"id", 200}, {"folder", 2}, {"subject", "Board \"Q1\"; budget, plans \\ r\u00e9sum\u00e9"},
             {"location", "Room 4, north wing"}, {"note", "Agenda:\n1. Figures\n2. Caf\u00e9"},
             {"start", localInstant(tuesday, 9)}, {"end", localInstant(tuesday, 10, 30)}, {"zone", kZone},
             {"alarm", 15}, {"busy", "busy"}, {"rrule", "FREQ=WEEKLY;COUNT=6;BYDAY=TU"},
             {"exdates", QJsonArray{localInstant(tuesday.addDays(7), 9)}}, {"categories", QJsonArray{1}}})
        series.insert(QLatin1String(key), value);
    // An all-day event on the Friday after the series starts (tuesday + 3). It runs from that
    // day's local midnight to the next day's local midnight, both stored in UTC.
    QJsonObject allDay = stamps;
    const QDate friday = tuesday.addDays(3);
    for (const auto &[key, value] : std::initializer_list<std::pair<const char *, QJsonValue>>{
             {"id", 201}, {"folder", 2}, {"subject", "Fair day \u2013 all day"}, {"location", "Hall 2"},
             {"note", "Stand 12\nbring badges"}, {"allDay", true}, {"zone", kZone},
             {"start", QDateTime(friday, QTime(0, 0), QTimeZone(kZone)).toUTC().toString(Qt::ISODate)},
             {"end", QDateTime(friday.addDays(1), QTime(0, 0), QTimeZone(kZone)).toUTC().toString(Qt::ISODate)}})
        allDay.insert(QLatin1String(key), value);
    // The task is due at local midnight three days after that Friday.
    QJsonObject task = stamps;
    for (const auto &[key, value] : std::initializer_list<std::pair<const char *, QJsonValue>>{
             {"id", 300}, {"folder", 3}, {"name", "File taxes, \"early\" \u00e0 temps"},
             {"content", "Receipts\nin the blue; folder"}, {"priority", "high"},
             {"dueDate", QDateTime(friday.addDays(3), QTime(0, 0), QTimeZone(kZone)).toUTC().toString(Qt::ISODate)},
             {"categories", QJsonArray{1}}})
        task.insert(QLatin1String(key), value);
    QJsonObject memo = stamps;
    for (const auto &[key, value] : std::initializer_list<std::pair<const char *, QJsonValue>>{
             {"id", 400}, {"folder", 4}, {"name", "Shopping \"list\"; caf\u00e9, \\ cr\u00e8me"},
             {"content", "milk, eggs\nsecond; line \\ \"quoted\" \u00fc\nthird"}, {"categories", QJsonArray{1}}})
        memo.insert(QLatin1String(key), value);
    // The top-level keys here match Kind::state, which outlookRecords and the test read back from
    // Outlook's dump.
    return {{"folders", QJsonArray{folder(1, "address book", "Address Book"), folder(2, "calendar", "Calendar"),
                                   folder(3, "task folder", "Tasks"), folder(4, "note folder", "Notes")}},
            {"categories", QJsonArray{QJsonObject{{"id", 1}, {"name", "B\u00fcro"}, {"color", QJsonArray{65535, 32768, 0}}}}},
            {"contacts", QJsonArray{outlookContact()}},
            {"events", QJsonArray{series, allDay}},
            {"tasks", QJsonArray{task}},
            {"notes", QJsonArray{memo}}};
}

// Per kind: Outlook's list, the control's kind, the field each trip edits and the cloud's table and member.
struct Kind
{
    // Key of this kind's list in Outlook's dump.
    const char *state;
    // Word used as the "kind" of an edit control and as the prefix of record keys, such as "event
    // 201".
    const char *kind;
    // Outlook field that every trip edits.
    const char *field;
    // Peer table that holds this kind.
    const char *table;
    // Cloud member that corresponds to field.
    const char *member;
};

// Four kinds give five records: one contact, two events, one task and one memo, which is the count
// the first test asserts. Tasks and notes both edit "name"/"Subject", so three field names cover
// all four kinds.
const Kind kKinds[] = {{"contacts", "contact", "spouse", "Contacts", "Spouse"},
                       {"events", "event", "location", "Calendar", "Location"},
                       {"tasks", "task", "name", "Tasks", "Subject"},
                       {"notes", "note", "name", "Notes", "Subject"}};

class CloudOutlookRoundTrip : public ::testing::Test
{
protected:
    // Order matters here: the peer is started in the temporary folder with the client's own writes
    // listed, Outlook is seeded, and only then is m_first taken as the full baseline. Its keys
    // have the form "contact 100".
    void SetUp() override
    {
        m_peer = std::make_unique<PeerProcess>(m_folder.path(), OwnWrites::Listed);
        ASSERT_GT(m_peer->httpsPort, 0);
        ASSERT_TRUE(m_outlook.isReady());
        m_outlook.seed(outlookSeed());
        m_first = outlookRecords({});
    }

    // Static because m_outlook's in-class initializer calls it before any constructor body or
    // SetUp runs.
    static OutlookPeerProcess::Options outlookOptions()
    {
        OutlookPeerProcess::Options options;
        options.timeZone = QLatin1String(kZone);
        return options;
    }

    // Runs the driver once with Outlook as both contacts and calendar store and all four cloud
    // conduits. HOME and XDG_RUNTIME_DIR point at the Outlook peer's directories. An ASSERT
    // failure here returns only from this helper, so callers carry on and the failure shows
    // through HasFailure.
    void syncOnce(const char *what)
    {
        const QStringList arguments{QStringLiteral("--contacts-store"), QStringLiteral("outlook"),
                                    QStringLiteral("--calendar-store"), QStringLiteral("outlook"),
                                    QStringLiteral("--cloud-conduits"), QStringLiteral("contacts,calendar,tasks,memos")};
        const QStringList environment{QStringLiteral("HOME=") + m_outlook.home(),
                                      QStringLiteral("XDG_RUNTIME_DIR=") + m_outlook.runtimeDir(),
                                      QStringLiteral("TZ=") + QLatin1String(kZone)};
        const DriverRun run = runDriver(m_desktop, *m_peer, arguments, std::nullopt, environment);
        m_lastOutput = run.output;
        ASSERT_EQ(run.exitCode, 0) << what << ": " << run.output.toStdString();
        ASSERT_TRUE(run.output.contains(QStringLiteral("Sync Complete"))) << what << ": " << run.output.toStdString();
    }

    // Outlook's records by kind and id as compact JSON, without the change stamp and the fields named.
    QMap<QString, QString> outlookRecords(const QStringList &leftOut) const
    {
        // Values are compact JSON and QJsonObject keeps its keys sorted, so two records compare
        // equal exactly when their strings match.
        QMap<QString, QString> records;
        const QJsonObject state = m_outlook.dump();
        for (const Kind &kind : kKinds) {
            for (const QJsonValue &value : state.value(QLatin1String(kind.state)).toArray()) {
                QJsonObject record = comparableOutlookRecord(value.toObject());
                for (const QString &field : leftOut)
                    record.remove(field);
                // Key is the kind word and the integer id, for example "task 300".
                records.insert(QStringLiteral("%1 %2").arg(QLatin1String(kind.kind)).arg(record.value("id").toInteger()),
                               QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
            }
        }
        return records;
    }

    // Keys are the table name and the cloud Id. Beyond the members in edited, all-day records also
    // drop their four time members and every Tasks record drops Note, and each record is reduced
    // with cloudForm.
    QMap<QString, QString> cloudRecords(const QStringList &edited = {}) const
    {
        QMap<QString, QString> records;
        for (const Kind &kind : kKinds) {
            for (const QJsonObject &record : m_peer->records(QLatin1String(kind.table))) {
                // FIXME: left out for the two Outlook faults named at comparableOutlookRecord().
                QStringList leftOut = edited;
                if (record.value("Allday").toBool())
                    leftOut << "StartTime" << "EndTime" << "StartTimeUTC" << "EndTimeUTC";
                if (QLatin1String(kind.table) == QLatin1String("Tasks"))
                    leftOut << "Note";
                records.insert(QLatin1String(kind.table) + u' ' + record.value("Id").toString(), cloudForm(record, leftOut));
            }
        }
        return records;
    }

    // Compares Outlook with m_first, leaving out the fields in leftOut; defined below the class.
    void expectOutlookAsFirst(const QStringList &leftOut, const char *when) const;
    // Outlook keeps a series of a count of occurrences as one that ends on the day of its last: the
    // rule Outlook holds once it was written is the one every later trip must keep.
    void takeWrittenRules()
    {
        // Only records whose baseline has an rrule are touched. The written rule's text before
        // ";UNTIL=" must equal the seeded rule's first section. For example,
        // "FREQ=WEEKLY;COUNT=6;BYDAY=TU" gives "FREQ=WEEKLY", so the written rule must start with
        // "FREQ=WEEKLY;UNTIL=" or be exactly "FREQ=WEEKLY". The written rule then replaces the
        // baseline's.
        const QMap<QString, QString> now = outlookRecords({});
        for (auto it = m_first.begin(); it != m_first.end(); ++it) {
            QJsonObject first = QJsonDocument::fromJson(it.value().toUtf8()).object();
            const QJsonObject written = QJsonDocument::fromJson(now.value(it.key()).toUtf8()).object();
            if (!first.contains(QStringLiteral("rrule")))
                continue;
            const QString rule = written.value(QStringLiteral("rrule")).toString();
            EXPECT_EQ(rule.section(QStringLiteral(";UNTIL="), 0, 0), first.value("rrule").toString().section(u';', 0, 0))
                << rule.toStdString();
            first.insert(QStringLiteral("rrule"), rule);
            *it = QString::fromUtf8(QJsonDocument(first).toJson(QJsonDocument::Compact));
        }
    }
    // Compares the cloud with m_firstCloud, leaving out the members in edited; defined below the
    // class.
    void expectCloudAsFirst(const QStringList &edited, const char *when) const;
    // The cloud keeps the contact's picture as it should, byte for byte: Outlook's first, or the one the
    // cloud's user put there until Outlook sends its own again.
    void expectCloudPictureAsFirst(const char *when) const
    {
        // The peer must hold exactly one photo, and its bytes must equal m_cloudPicture.
        const QMap<QString, QByteArray> photos = m_peer->photos();
        ASSERT_EQ(photos.size(), 1) << when;
        EXPECT_TRUE(photos.first() == m_cloudPicture) << when << ": the cloud's picture has " << photos.first().size()
                                                      << " bytes, where " << m_cloudPicture.size() << " were due";
    }
    // The children go as one text joined by ", "; the memo's name and text apart.
    void expectChildrenAndMemoInCloud() const
    {
        // Every cloud contact and every cloud memo is checked, so an extra record of either kind
        // must match as well.
        for (const QJsonObject &contact : m_peer->records(QStringLiteral("Contacts")))
            EXPECT_EQ(contact.value("Children").toString().toStdString(),
                      "Ann \"Nan\" \u00fc, Bob; Jr. \\ the 2nd, Zo\u00eb-Lu");
        for (const QJsonObject &memo : m_peer->records(QStringLiteral("Notes"))) {
            EXPECT_EQ(memo.value("Subject").toString().toStdString(), "Shopping \"list\"; caf\u00e9, \\ cr\u00e8me");
            EXPECT_EQ(memo.value("Note").toString().toStdString(), "milk, eggs\nsecond; line \\ \"quoted\" \u00fc\nthird");
        }
    }
    // The cloud's user gives the contact another picture.
    void putCloudPicture(const QByteArray &picture)
    {
        // The photo is sent through the peer's control endpoint, keyed by the single cloud
        // contact's Id. m_cloudPicture is updated at once, because the cloud holds this picture
        // until Outlook sends its own.
        const QList<QJsonObject> contacts = m_peer->records(QStringLiteral("Contacts"));
        ASSERT_EQ(contacts.size(), 1);
        m_peer->control("/peer/photo", QJsonObject{{"Username", "u@x.com"}, {"Id", contacts.first().value("Id")},
                                                    {"Photo", QString::fromLatin1(picture.toBase64())}});
        m_cloudPicture = picture;
    }
    // Outlook keeps a picture from the cloud as a JPEG of its own: that picture is the one every later
    // trip must keep, in Outlook and, once Outlook sends it, in the cloud.
    QByteArray takeOutlookPicture(const QSize &size)
    {
        // Reads the picture Outlook now holds for the first contact and checks that it decodes as
        // a JPEG of the given size. It then writes that picture into the baseline for "contact
        // 100", so later Outlook checks expect it. The raw bytes are returned; the caller makes
        // them the cloud's expected picture only after the next Outlook-to-cloud sync.
        const QString key = QStringLiteral("contact 100");
        QJsonObject first = QJsonDocument::fromJson(m_first.value(key).toUtf8()).object();
        const QString picture =
            m_outlook.dump().value(QStringLiteral("contacts")).toArray().at(0).toObject().value("picture").toString();
        EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(picture.toLatin1()), "JPEG").size(), size);
        first.insert(QStringLiteral("picture"), picture);
        m_first.insert(key, QString::fromUtf8(QJsonDocument(first).toJson(QJsonDocument::Compact)));
        return QByteArray::fromBase64(picture.toLatin1());
    }

    // Declared before m_peer, so it is destroyed after the peer that works inside it.
    QTemporaryDir m_folder;
    std::unique_ptr<PeerProcess> m_peer;
    OutlookPeerProcess m_outlook{outlookOptions()};
    Desktop m_desktop{true};
    // Outlook baseline by record key. It changes only through takeWrittenRules and
    // takeOutlookPicture.
    QMap<QString, QString> m_first;
    // Bytes the cloud's single photo must have at each check.
    QByteArray m_cloudPicture = QByteArray::fromBase64(outlookContact().value("picture").toString().toLatin1());
    // Cloud baseline of cloudForm texts, taken after the first sync.
    QMap<QString, QString> m_firstCloud;
    // Output of the latest driver run, printed when a trip fails.
    QString m_lastOutput;
};

// The baseline goes through comparableOutlookRecord again and loses the leftOut fields before
// comparison. Key lists are compared first, so a missing or extra record shows up there. Values
// are then compared for each baseline key.
void CloudOutlookRoundTrip::expectOutlookAsFirst(const QStringList &leftOut, const char *when) const
{
    QMap<QString, QString> first;
    for (auto it = m_first.constBegin(); it != m_first.constEnd(); ++it) {
        QJsonObject record = comparableOutlookRecord(QJsonDocument::fromJson(it.value().toUtf8()).object());
        for (const QString &field : leftOut)
            record.remove(field);
        first.insert(it.key(), QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
    }
    const QMap<QString, QString> now = outlookRecords(leftOut);
    EXPECT_EQ(lines(now.keys()), lines(first.keys())) << when;
    for (auto it = first.constBegin(); it != first.constEnd(); ++it)
        EXPECT_EQ(now.value(it.key()).toStdString(), it.value().toStdString()) << when << ": " << it.key().toStdString();
}

// The baseline texts are parsed back and run through cloudForm again with the edited members
// removed. The live side already had those members removed in cloudRecords.
void CloudOutlookRoundTrip::expectCloudAsFirst(const QStringList &edited, const char *when) const
{
    const QMap<QString, QString> now = cloudRecords(edited);
    EXPECT_EQ(lines(now.keys()), lines(m_firstCloud.keys())) << when;
    for (auto it = m_firstCloud.constBegin(); it != m_firstCloud.constEnd(); ++it) {
        const QString first = cloudForm(QJsonDocument::fromJson(it.value().toUtf8()).object(), edited);
        EXPECT_EQ(now.value(it.key()).toStdString(), first.toStdString()) << when << ": " << it.key().toStdString();
    }
}

} // namespace

// The first sync fills the cloud from Outlook, and its five records become the cloud baseline.
TEST_F(CloudOutlookRoundTrip, EveryRecordIsAsItFirstWasAfterFiveTrips)
{
    syncOnce("the first sync");
    m_firstCloud = cloudRecords();
    ASSERT_EQ(m_firstCloud.size(), 5) << lines(m_firstCloud.values());
    expectOutlookAsFirst({}, "after the first sync");
    expectCloudPictureAsFirst("after the first sync");
    expectChildrenAndMemoInCloud();
    // Outlook's names for the edited fields, left out of the Outlook checks because they hold a
    // trip's edit.
    const QStringList fields{QStringLiteral("spouse"), QStringLiteral("location"), QStringLiteral("name")};
    for (int trip = 1; trip <= 5; ++trip) {
        SCOPED_TRACE(trip);
        // The edit text is new on every trip and carries quotes and a comma, for example Trip 2
        // edit, "web".
        const QString edit = QStringLiteral("Trip %1 edit, \"web\"").arg(trip);
        for (const Kind &kind : kKinds) {
            QList<QJsonObject> edited;
            // Records are copied, so the peer changes only when putRecords sends the whole edited
            // list.
            for (QJsonObject record : m_peer->records(QLatin1String(kind.table))) {
                record.insert(QLatin1String(kind.member), edit);
                edited << record;
            }
            m_peer->putRecords(QLatin1String(kind.table), edited);
        }
        // One trip brings a new picture from the cloud as well.
        if (trip == 3)
            putCloudPicture(jpegPicture(12, 12, Qt::blue));
        syncOnce("the sync of the cloud's edit");
        // The written rule is adopted once, after the first sync of the cloud's edit.
        if (trip == 1)
            takeWrittenRules();
        // Only trip 3 has a new Outlook picture to adopt. On other trips the empty array is never
        // used.
        const QByteArray outlookPicture = trip == 3 ? takeOutlookPicture(QSize(12, 12)) : QByteArray();
        expectOutlookAsFirst(fields, "after the cloud's edit");
        expectCloudPictureAsFirst("after the cloud's edit");
        // Every record's edited field must now hold exactly this trip's cloud text.
        for (const Kind &kind : kKinds) {
            for (const QJsonValue &record : m_outlook.dump().value(QLatin1String(kind.state)).toArray())
                EXPECT_EQ(record.toObject().value(QLatin1String(kind.field)).toString().toStdString(), edit.toStdString())
                    << kind.kind;
        }
        awaitNextSecond();
        const QString outlookEdit = QStringLiteral("Trip %1 in Outlook; \"desk\"").arg(trip);
        // Edits every baseline record in Outlook. The Kind is found by key prefix, and the id is
        // the key's second word, so "task 300" gives 300.
        for (auto it = m_first.constBegin(); it != m_first.constEnd(); ++it) {
            const Kind &kind = *std::find_if(std::begin(kKinds), std::end(kKinds), [&it](const Kind &candidate) {
                return it.key().startsWith(QLatin1String(candidate.kind) + u' ');
            });
            m_outlook.control({{"op", "edit"}, {"kind", kind.kind}, {"id", it.key().section(u' ', 1).toLongLong()},
                               {"fields", QJsonObject{{kind.field, outlookEdit}}}});
        }
        syncOnce("the sync of Outlook's edit");
        // The cloud is expected to hold Outlook's JPEG only now that Outlook has sent it back.
        if (trip == 3)
            m_cloudPicture = outlookPicture;
        // Cloud names for the edited members, left out of the cloud comparison.
        const QStringList members{QStringLiteral("Spouse"), QStringLiteral("Location"), QStringLiteral("Subject")};
        expectCloudAsFirst(members, "after Outlook's edit");
        for (const Kind &kind : kKinds) {
            for (const QJsonObject &record : m_peer->records(QLatin1String(kind.table)))
                EXPECT_EQ(record.value(QLatin1String(kind.member)).toString().toStdString(), outlookEdit.toStdString())
                    << kind.table;
        }
        expectOutlookAsFirst(fields, "after Outlook's edit");
        expectCloudPictureAsFirst("after Outlook's edit");
        // On failure, prints the tail of the driver's output and Outlook's categories, then stops
        // so later trips add no follow-on failures.
        if (HasFailure()) {
            std::printf("%s\n%s\n", qPrintable(m_lastOutput.right(3000)),
                        QJsonDocument(m_outlook.dump().value("categories").toArray()).toJson().constData());
            return;
        }
    }
}

// The job title goes to the cloud as "Profession" and the nickname as "Nickname": an edit of either on
// one side lands on the other, and a sync with nothing changed moves neither.
TEST_F(CloudOutlookRoundTrip, JobTitleAndNicknameEditsLandOnEitherSide)
{
    syncOnce("the first sync");
    // Returns an empty object unless there is exactly one contact, so the lookups below yield
    // empty strings and fail the checks instead of reading a missing record.
    const auto cloudContact = [this] {
        const QList<QJsonObject> contacts = m_peer->records(QStringLiteral("Contacts"));
        return contacts.size() == 1 ? contacts.constFirst() : QJsonObject();
    };
    const auto outlookContact = [this] {
        return m_outlook.dump().value(QStringLiteral("contacts")).toArray().at(0).toObject();
    };
    EXPECT_EQ(cloudContact().value("Profession").toString().toStdString(), "Head of \\Quotes\\");
    EXPECT_EQ(cloudContact().value("Nickname").toString().toStdString(), "Zo \"the quill\"");
    // Puts back the whole cloud record with only Profession and Nickname changed.
    QJsonObject edited = cloudContact();
    edited.insert(QStringLiteral("Profession"), QStringLiteral("Chief of \"Ink\"; quills, nibs \u00e9"));
    edited.insert(QStringLiteral("Nickname"), QStringLiteral("Quill, the second"));
    m_peer->putRecords(QStringLiteral("Contacts"), {edited});
    syncOnce("the sync of the cloud's edit");
    EXPECT_EQ(outlookContact().value("jobTitle").toString().toStdString(), "Chief of \"Ink\"; quills, nibs \u00e9");
    EXPECT_EQ(outlookContact().value("nickname").toString().toStdString(), "Quill, the second");

    awaitNextSecond();
    // Edits both fields on the Outlook side, keyed by the contact's Outlook id.
    m_outlook.control({{"op", "edit"}, {"kind", "contact"}, {"id", outlookContact().value("id").toInteger()},
                       {"fields", QJsonObject{{"jobTitle", "Desk \\ title"}, {"nickname", "Zo; at the desk"}}}});
    syncOnce("the sync of Outlook's edit");
    const QJsonObject afterOutlookEdit = cloudContact();
    EXPECT_EQ(afterOutlookEdit.value("Profession").toString().toStdString(), "Desk \\ title");
    EXPECT_EQ(afterOutlookEdit.value("Nickname").toString().toStdString(), "Zo; at the desk");
    // Snapshot of Outlook after the edit, to compare after a sync that has nothing to move.
    const QJsonObject outlookAfterEdit = comparableOutlookRecord(outlookContact());

    // Both sides must come out of this sync unchanged: the cloud in cloudForm with nothing left
    // out, and Outlook in its comparable form.
    syncOnce("a sync with nothing changed");
    EXPECT_EQ(cloudForm(cloudContact(), {}).toStdString(), cloudForm(afterOutlookEdit, {}).toStdString());
    EXPECT_EQ(QJsonDocument(comparableOutlookRecord(outlookContact())).toJson().toStdString(),
              QJsonDocument(outlookAfterEdit).toJson().toStdString());
}
