// Other programs' calendar files (the shared corpus, moved by whole weeks into the sync range) synced
// to an empty phone, every event and task renamed and then given a note on the phone, synced back:
// every file differs from what it was in its edited titles, notes and stamps only, and no file is
// added or removed, in several time zones; and, when asked (it takes minutes), khal lists the same
// occurrences over two years before and after.
#include "CalendarSyncSupport.h"
#include "WiFiSyncTestSupport.h"

#include "platform/eventkit/ICalendarFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <span>
#include <string>
#include <tuple>

using phonepeer::Conduit;

namespace {

const QString kCorpusFolder = QStringLiteral(HM_INTEROP_CORPUS "/calendar");
const QString kEdited = QStringLiteral(" (edited)");
const QString kNote = QStringLiteral("Edited on the phone");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// The phone lists the desktop's own writes among its changes, as real phones do.
void listOwnWrites(CalendarSyncRun &run)
{
    phonepeer::ListReadings readings;
    readings.listsOwnWrites = true;
    run.peer().setListReadings(readings);
}

QList<QByteArray> unfoldedLines(const QByteArray &text)
{
    QByteArray joined = text;
    joined.replace("\r\n ", "").replace("\r\n\t", "").replace("\n ", "").replace("\n\t", "").replace("\r\n", "\n");
    return joined.split('\n');
}

QByteArray nameOf(const QByteArray &line)
{
    qsizetype end = 0;
    while (end < line.size() && line[end] != ';' && line[end] != ':')
        ++end;
    return line.left(end).trimmed().toUpper();
}

bool isMovedTime(const QByteArray &name)
{
    static const QSet<QByteArray> names{"DTSTART", "DTEND", "DUE", "RECURRENCE-ID", "EXDATE", "RDATE", "RRULE",
                                        "EXRULE", "TRIGGER"};
    return names.contains(name);
}

// The value of a line: what follows its first colon outside quotes.
qsizetype valueStart(const QByteArray &line)
{
    bool isQuoted = false;
    for (qsizetype at = 0; at < line.size(); ++at) {
        isQuoted = line[at] == '"' ? !isQuoted : isQuoted;
        if (line[at] == ':' && !isQuoted)
            return at + 1;
    }
    return line.size();
}

QByteArray movedBy(const QByteArray &value, int days)
{
    static const QRegularExpression date(QStringLiteral("(\\d{8})(T\\d{6}Z?)?"));
    QString text = QString::fromLatin1(value);
    QString result;
    qsizetype last = 0;
    for (auto it = date.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QDate day = QDate::fromString(match.captured(1), QStringLiteral("yyyyMMdd"));
        result += text.mid(last, match.capturedStart() - last);
        result += day.isValid() ? day.addDays(days).toString(QStringLiteral("yyyyMMdd")) : match.captured(1);
        result += match.captured(2);
        last = match.capturedEnd();
    }
    return (result + text.mid(last)).toLatin1();
}

// The first start of an event or a to-do of the text, outside its zones.
QDate firstStart(const QList<QByteArray> &lines)
{
    QDate first;
    int zoneDepth = 0;
    for (const QByteArray &line : lines) {
        const QByteArray name = nameOf(line);
        if (line.toUpper().startsWith("BEGIN:VTIMEZONE"))
            ++zoneDepth;
        else if (line.toUpper().startsWith("END:VTIMEZONE"))
            --zoneDepth;
        if (zoneDepth > 0 || (name != "DTSTART" && name != "DUE"))
            continue;
        const QDate day = QDate::fromString(QString::fromLatin1(line.mid(valueStart(line), 8)), QStringLiteral("yyyyMMdd"));
        if (day.isValid() && (!first.isValid() || day < first))
            first = day;
    }
    return first;
}

// The logical lines of the text as the file holds them: folded continuations and line ends included.
QList<QByteArray> foldedLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = text.indexOf('\n', at);
        end = end < 0 ? text.size() : end + 1;
        while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
            const qsizetype next = text.indexOf('\n', end);
            end = next < 0 ? text.size() : next + 1;
        }
        lines.append(text.mid(at, end - at));
        at = end;
    }
    return lines;
}

// The text with its times (outside its zones) moved by whole weeks so that its first start lies a week
// from now; a moved line is written unfolded, every other line stays as the file has it.
QByteArray movedIntoRange(const QByteArray &text)
{
    const QDate first = firstStart(unfoldedLines(text));
    const int days = first.isValid() ? int(first.daysTo(QDate::currentDate().addDays(7)) / 7 * 7) : 0;
    QByteArray moved;
    int zoneDepth = 0;
    for (const QByteArray &raw : foldedLines(text)) {
        const QByteArray line = unfoldedLines(raw).value(0);
        zoneDepth += line.toUpper().startsWith("BEGIN:VTIMEZONE") ? 1 : 0;
        zoneDepth -= line.toUpper().startsWith("END:VTIMEZONE") ? 1 : 0;
        if (zoneDepth > 0 || !isMovedTime(nameOf(line))) {
            moved += raw;
            continue;
        }
        const qsizetype value = valueStart(line);
        const QByteArray lineEnd = raw.endsWith("\r\n") ? "\r\n" : raw.endsWith('\n') ? "\n" : "";
        moved += line.left(value) + movedBy(line.mid(value).trimmed(), days) + lineEnd;
    }
    return moved;
}

// The lines of the text as the file holds them (folded continuations included, line ends as they are),
// where only the stamps may differ and, of the edited properties, only the values: a line of an edited
// property stands as its name and parameters alone (one without parameters is left out, as a note the
// phone added is), a stamp is left out, and every other line is kept byte for byte.
QList<QByteArray> linesBeyondTheEdit(const QByteArray &text, const QSet<QByteArray> &edited)
{
    static const QSet<QByteArray> stamps{"DTSTAMP", "LAST-MODIFIED", "SEQUENCE"};
    QList<QByteArray> kept;
    for (const QByteArray &line : foldedLines(text)) {
        const QByteArray unfolded = unfoldedLines(line).value(0);
        const QByteArray name = nameOf(unfolded);
        if (stamps.contains(name))
            continue;
        if (!edited.contains(name)) {
            kept.append(line);
            continue;
        }
        const QByteArray prefix = unfolded.left(valueStart(unfolded));
        if (prefix.contains(';'))
            kept.append(prefix);
    }
    return kept;
}

void editEveryRecord(phonepeer::PhonePeer &peer, const QString &key, const std::function<QString(QString)> &edit)
{
    for (const Conduit conduit : {Conduit::Calendar, Conduit::Tasks}) {
        for (const phonepeer::PhoneRecord &record : peer.records(conduit)) {
            QMap<QString, QString> fields = record.fields;
            fields.insert(key, edit(fields.value(key)));
            ASSERT_TRUE(peer.updatePhoneRecord(conduit, record.uid, fields));
        }
    }
}

// Every record on the phone changed in one field, then synced.
void editEverythingAndSync(CalendarSyncRun &run, const QString &key, const std::function<QString(QString)> &edit)
{
    editEveryRecord(run.peer(), key, edit);
    const hmsync::SyncOutcome outcome = run.sync();
    ASSERT_TRUE(outcome.isSuccess) << describe(outcome).toStdString();
}

// Every record on the phone renamed, synced, then given a note, synced.
void renameThenNoteEverything(CalendarSyncRun &run)
{
    editEverythingAndSync(run, QStringLiteral("SUBJECT"), [](const QString &title) { return title + kEdited; });
    if (!::testing::Test::HasFatalFailure())
        editEverythingAndSync(run, QStringLiteral("NOTE"), [](const QString &) { return kNote; });
}

// What the files of a folder store are after an edit on the phone, against what they were.
struct EditOutcome
{
    QStringList changedBeyond; // a line beyond the edited properties' values and the stamps differs
    QStringList unwritten;     // the edit is not in the file
    QStringList added;         // files that were not there
};

// A file expected to hold the edit holds its text.
EditOutcome outcomeOfEdit(const CalendarSyncRun &run, const QMap<QString, QByteArray> &written,
                          const QSet<QByteArray> &edited, const QByteArray &editText,
                          const QMap<QString, QByteArray> &expected)
{
    EditOutcome outcome;
    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        const QByteArray now = readFile(it.key());
        if (!unfoldedLines(now).join('\n').contains(editText) && expected.contains(it.key()))
            outcome.unwritten.append(QFileInfo(it.key()).fileName());
        if (linesBeyondTheEdit(now, edited) != linesBeyondTheEdit(it.value(), edited)) {
            outcome.changedBeyond.append(QFileInfo(it.key()).fileName());
            std::cout << "--- before\n" << it.value().toStdString() << "\n--- after\n" << now.toStdString() << "\n";
        }
    }
    for (const char *folder : {"work", "todo"}) {
        const QString path = run.calendarFolder(QLatin1String(folder));
        for (const QString &name : QDir(path).entryList({QStringLiteral("*.ics")}, QDir::Files)) {
            if (!written.contains(path + QLatin1Char('/') + name)) {
                outcome.added.append(name);
                std::cout << "--- added\n" << readFile(path + QLatin1Char('/') + name).toStdString() << "\n";
            }
        }
    }
    return outcome;
}

// The titles of the phone's events and tasks that no SUMMARY of the files says: edits not written.
QStringList titlesNotInFiles(CalendarSyncRun &run, const QMap<QString, QByteArray> &written)
{
    QSet<QString> titles;
    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        for (const QByteArray &line : unfoldedLines(readFile(it.key()))) {
            if (nameOf(line) != "SUMMARY")
                continue;
            QString title = QString::fromUtf8(line.mid(valueStart(line)));
            static const QRegularExpression escape(QStringLiteral("\\\\([\\\\;,nN])"));
            title.replace(escape, QStringLiteral("\\1"));
            titles.insert(title.trimmed());
        }
    }
    QStringList missing;
    for (const Conduit conduit : {Conduit::Calendar, Conduit::Tasks}) {
        for (const phonepeer::PhoneRecord &record : run.peer().records(conduit)) {
            const QString title = record.fields.value(QStringLiteral("SUBJECT"));
            if (!titles.contains(title.trimmed()))
                missing.append(title);
        }
    }
    return missing;
}

void expectOnlyTheEdit(const EditOutcome &outcome, const char *edit)
{
    SCOPED_TRACE(edit);
    EXPECT_EQ(outcome.changedBeyond.join(u' ').toStdString(), "") << "changed beyond the edit";
    EXPECT_EQ(outcome.unwritten.join(u' ').toStdString(), "") << "the edit not written";
    EXPECT_EQ(outcome.added.join(u' ').toStdString(), "") << "files added";
}

// What a first sync of the files, a rename of every phone record, a note given to each and a quiet sync
// did to them: each edit step checked against the files before it.
struct EditRun
{
    EditOutcome renamed;
    EditOutcome noted;
    QMap<QString, QByteArray> onPhone; // the files the phone renamed, as the rename left them
};

QMap<QString, QByteArray> filesNow(const QMap<QString, QByteArray> &written)
{
    QMap<QString, QByteArray> now;
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        now.insert(it.key(), readFile(it.key()));
    return now;
}

// The titles of the phone's events and tasks, sorted, without the rename.
QStringList phoneTitles(CalendarSyncRun &run)
{
    QStringList titles;
    for (const Conduit conduit : {Conduit::Calendar, Conduit::Tasks}) {
        for (const phonepeer::PhoneRecord &record : run.peer().records(conduit))
            titles.append(record.fields.value(QStringLiteral("SUBJECT")).remove(kEdited));
    }
    titles.sort();
    return titles;
}

void syncAndEditTitlesThenNotes(CalendarSyncRun &run, const QMap<QString, QByteArray> &written, EditRun &edits)
{
    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    // A moved occurrence listed before its series is known goes to the phone from the next sync on.
    const hmsync::SyncOutcome second = run.sync();
    ASSERT_TRUE(second.isSuccess) << describe(second).toStdString();
    EXPECT_EQ(filesNow(written), written) << "changed by the first syncs";
    const QStringList records = phoneTitles(run);
    editEverythingAndSync(run, QStringLiteral("SUBJECT"), [](const QString &title) { return title + kEdited; });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Which file each phone record came from is the sync's own business: that every edit was written is
    // told from the phone's side, by each new title being in a file.
    edits.renamed = outcomeOfEdit(run, written, {"SUMMARY"}, kEdited.toUtf8(), {});
    expectOnlyTheEdit(edits.renamed, "renamed on the phone");
    EXPECT_EQ(titlesNotInFiles(run, written).join(u'|').toStdString(), "") << "phone titles in no file";
    // Files that do not reach the phone (no event or to-do in the sync range) are not edited there.
    const QMap<QString, QByteArray> afterRename = filesNow(written);
    for (auto it = afterRename.cbegin(); it != afterRename.cend(); ++it) {
        if (unfoldedLines(it.value()).join('\n').contains(kEdited.toUtf8()))
            edits.onPhone.insert(it.key(), it.value());
    }
    editEverythingAndSync(run, QStringLiteral("NOTE"), [](const QString &) { return kNote; });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    edits.noted = outcomeOfEdit(run, afterRename, {"DESCRIPTION"}, kNote.toUtf8(), edits.onPhone);
    expectOnlyTheEdit(edits.noted, "given a note on the phone");
    // The phone lists the desktop's writes back: a sync with nothing new changes no file, and no sync
    // added or removed a record on the phone.
    const QMap<QString, QByteArray> afterNote = filesNow(written);
    const hmsync::SyncOutcome quiet = run.sync();
    ASSERT_TRUE(quiet.isSuccess) << describe(quiet).toStdString();
    EXPECT_EQ(filesNow(written), afterNote) << "changed by a quiet sync";
    EXPECT_EQ(phoneTitles(run).join(u'|').toStdString(), records.join(u'|').toStdString()) << "phone records";
}

EditRun syncAndEditTitlesThenNotes(CalendarSyncRun &run, const QMap<QString, QByteArray> &written)
{
    EditRun edits;
    syncAndEditTitlesThenNotes(run, written, edits);
    return edits;
}

// The occurrences of a khal listing, one a line, sorted, blanks around and within titles made one: the
// phone keeps no blank at either end of a title, so a renamed title loses them.
QStringList khalOccurrences(const QString &listing)
{
    QStringList lines;
    for (const QString &line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines.append(line.simplified());
    lines.sort();
    return lines;
}

// A zone and which half of the corpus (the files in name order, every other one): a half is a test of
// its own, so that a loaded machine runs each well inside the per-test time limit.
class InteropCorpusSync : public ::testing::TestWithParam<std::tuple<const char *, int>>
{
protected:
    static const char *zone() { return std::get<0>(GetParam()); }
    static int half() { return std::get<1>(GetParam()); }
};

TEST_P(InteropCorpusSync, PhoneEditsChangeNothingButTheEditedPropertiesAndStamps)
{
    if (!QDir(kCorpusFolder).exists())
        GTEST_SKIP() << "the interop corpus is not at " << kCorpusFolder.toStdString();
    CalendarSyncRun run(zone());
    listOwnWrites(run);
    QMap<QString, QByteArray> written; // by path
    QStringList skipped;
    // The files whose names hold HM_CORPUS_FILTER alone, when it is set: one file looked into.
    const QString filter = qEnvironmentVariable("HM_CORPUS_FILTER");
    const QStringList names = QDir(kCorpusFolder).entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name);
    for (qsizetype index = half(); index < names.size(); index += 2) {
        const QString &name = names.at(index);
        if (!name.contains(filter))
            continue;
        const QByteArray text = movedIntoRange(readFile(kCorpusFolder + QLatin1Char('/') + name));
        const auto calendar = platform::ICalendarFolder::parseCalendarText(text, QStringLiteral("corpus"));
        if (!calendar) {
            skipped.append(name + QStringLiteral(": ") + platform::ICalendarFolder::reasonNotParsed(text));
            continue;
        }
        for (const char *folder : {"work", "todo"}) {
            const bool holds = text.contains(folder == QByteArray("work") ? "BEGIN:VEVENT" : "BEGIN:VTODO");
            const QString path = run.calendarFolder(QLatin1String(folder)) + QLatin1Char('/') + name;
            if (holds)
                writeFile(path, text);
            if (holds)
                written.insert(path, text);
        }
    }

    // khal takes about a minute to index the corpus for one listing: what it lists over two years is
    // compared before and after the edits when HM_CORPUS_KHAL is set.
    const bool comparesKhal = qEnvironmentVariableIsSet("HM_CORPUS_KHAL");
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    const QString before = comparesKhal ? run.khalList(today, QStringLiteral("730d")) : QString();
    const EditRun edits = syncAndEditTitlesThenNotes(run, written);
    ASSERT_FALSE(HasFatalFailure());
    const EditOutcome &renamed = edits.renamed;
    const EditOutcome &noted = edits.noted;
    const QMap<QString, QByteArray> &onPhone = edits.onPhone;
    std::cout << "corpus half " << half() << " in " << zone() << ": files " << written.size() + skipped.size()
              << ", reaching the phone " << onPhone.size() << ", skipped " << skipped.size()
              << ", changed beyond the rename " << renamed.changedBeyond.size() << ", rename not written "
              << renamed.unwritten.size() << ", changed beyond the note " << noted.changedBeyond.size()
              << ", note not written " << noted.unwritten.size() << "\n";
    for (const QString &line : std::as_const(skipped))
        std::cout << "  skipped " << line.toStdString() << "\n";
    if (comparesKhal) {
        const QStringList occurrences = khalOccurrences(before);
        EXPECT_EQ(khalOccurrences(QString(run.khalList(today, QStringLiteral("730d"))).remove(kEdited)), occurrences);
        std::cout << "khal lists " << occurrences.size() << " occurrences over two years\n";
    }
}

// Files of the kinds other programs write that the corpus holds few of, as those programs write them
// ("@DAY@" is a day a week from now, "@NEXT@" the day after, "@THIRD@" two days after, "@NEXTWEEK@" a week
// after, "@LATER@" four weeks after, "@PAST@" a day a week ago): after the
// phone renamed everything and gave it a note, each differs in those values and the stamps alone.
struct ForeignKind
{
    const char *name;
    const char *text;
};

const ForeignKind kForeignKinds[] = {
    {"summary-language-altrep.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:kind-1\nDTSTAMP:20240101T000000Z\n"
     "DTSTART:@DAY@T090000Z\nDTEND:@DAY@T100000Z\nSUMMARY;language=de-DE;ALTREP=\"cid:part1.0001@example.org\":B\n"
     " esprechung\nSUMMARY;LANGUAGE=en:Meeting\nEND:VEVENT\nEND:VCALENDAR\n"},
    {"description-folded-with-parameters.ics",
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:kind-2\r\nDTSTAMP:20240101T000000Z\r\n"
     "DTSTART;TZID=Europe/Berlin:@DAY@T090000\r\nDURATION:PT1H\r\nSUMMARY:Planning\r\n"
     "DESCRIPTION;LANGUAGE=en;ALTREP=\"http://example.org/agenda.html\":Agenda\\n1. Budget\\, costs\\; plan\\n2\r\n"
     "\t. A line long enough to be folded by the program that wrote it\\, twice over to\r\n"
     "  be sure\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
    {"description-twice.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:kind-3\nDTSTAMP:20240101T000000Z\n"
     "DTSTART;VALUE=DATE:@DAY@\nSUMMARY:Trip\nDESCRIPTION:First\nDESCRIPTION;LANGUAGE=fr:Premier\nEND:VEVENT\n"
     "END:VCALENDAR\n"},
    {"task-without-status-or-stamp.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-4\nCREATED:20240101T000000Z\n"
     "SUMMARY:Call back\nDUE;VALUE=DATE:@DAY@\nEND:VTODO\nEND:VCALENDAR\n"},
    {"task-without-status.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-5\nDTSTAMP:20240101T000000Z\n"
     "SUMMARY:Water plants\nDESCRIPTION:Kitchen\nDUE:@DAY@T170000Z\nEND:VTODO\nEND:VCALENDAR\n"},
    {"task-completed-in-zone.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-6\nDTSTAMP:20240101T000000Z\n"
     "SUMMARY:Pay rent\nDUE;VALUE=DATE:@DAY@\nSTATUS:COMPLETED\nCOMPLETED;TZID=Europe/Berlin:@PAST@T101500\n"
     "PERCENT-COMPLETE:100\nEND:VTODO\nEND:VCALENDAR\n"},
    {"task-completed-floating.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-7\nDTSTAMP:20240101T000000Z\n"
     "SUMMARY:Renew pass\nDUE:@DAY@T120000Z\nCOMPLETED:@PAST@T101500\nEND:VTODO\nEND:VCALENDAR\n"},
    {"task-completed-without-date.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-8\nDTSTAMP:20240101T000000Z\n"
     "SUMMARY:Send card\nDUE;VALUE=DATE:@DAY@\nSTATUS:COMPLETED\nEND:VTODO\nEND:VCALENDAR\n"},
    {"task-in-process.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-9\nDTSTAMP:20240101T000000Z\n"
     "SUMMARY:Write report\nDUE;VALUE=DATE:@DAY@\nSTATUS:IN-PROCESS\nPERCENT-COMPLETE:40\nEND:VTODO\nEND:VCALENDAR\n"},
    {"series-with-overrides.ics",
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:kind-10\r\nDTSTAMP:20240101T000000Z\r\n"
     "DTSTART:@DAY@T080000Z\r\nDTEND:@DAY@T083000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\nEXDATE:@NEXT@T080000Z\r\n"
     "SUMMARY:Stand-up\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:kind-10\r\nDTSTAMP:20240101T000000Z\r\n"
     "RECURRENCE-ID:@DAY@T080000Z\r\nDTSTART:@DAY@T090000Z\r\nDTEND:@DAY@T093000Z\r\nSUMMARY:Stand-up (late)\r\n"
     "END:VEVENT\r\nEND:VCALENDAR\r\n"},
    {"task-completed-on-a-day.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-12\nDTSTAMP:20240101T000000Z\n"
     "SUMMARY:Book flight\nDTSTART;TZID=Europe/Berlin:@PAST@T090000\nDURATION:P1D\nCOMPLETED;VALUE=DATE:@PAST@\n"
     "END:VTODO\nEND:VCALENDAR\n"},
    {"task-due-in-zone-with-alarm.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-13\nDTSTAMP:20240101T000000Z\n"
     "SUMMARY:Take out bins\nDUE;TZID=America/New_York:@DAY@T070000\nSTATUS:NEEDS-ACTION\nBEGIN:VALARM\n"
     "ACTION:DISPLAY\nDESCRIPTION:Bins!\nTRIGGER:-PT30M\nEND:VALARM\nEND:VTODO\nEND:VCALENDAR\n"},
    {"named-otherwise-than-its-uid.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:kind/14@example.org\n"
     "DTSTAMP:20240101T000000Z\nDTSTART:@DAY@T120000\nDTEND:@DAY@T130000\nSUMMARY:Lunch\nLOCATION:Caf\u00e9\\, corner\n"
     "BEGIN:VALARM\nACTION:AUDIO\nTRIGGER;RELATED=END:-PT5M\nEND:VALARM\nEND:VEVENT\nEND:VCALENDAR\n"},
    {"series-in-zone-with-moved-occurrence.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:kind-15\nDTSTAMP:20240101T000000Z\n"
     "DTSTART;TZID=Europe/Berlin:@DAY@T180000\nDTEND;TZID=Europe/Berlin:@DAY@T190000\n"
     "RRULE:FREQ=WEEKLY;COUNT=4\nSUMMARY:Choir\nDESCRIPTION:Bring \"scores\"\nEND:VEVENT\nBEGIN:VEVENT\n"
     "UID:kind-15\nDTSTAMP:20240101T000000Z\nRECURRENCE-ID;TZID=Europe/Berlin:@NEXTWEEK@T180000\n"
     "DTSTART;TZID=Europe/Berlin:@NEXTWEEK@T200000\nDTEND;TZID=Europe/Berlin:@NEXTWEEK@T210000\n"
     "SUMMARY:Choir (hall B)\nEND:VEVENT\nEND:VCALENDAR\n"},
    {"task-completed-in-zone-without-stamp.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VTODO\nUID:kind-16\nCREATED:20240101T000000Z\n"
     "SUMMARY:File taxes\nDUE;VALUE=DATE:@DAY@\nCOMPLETED;TZID=Europe/Berlin:@PAST@T101500\nEND:VTODO\n"
     "END:VCALENDAR\n"},
    {"all-day-series-first-day-removed.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:kind-17\nDTSTAMP:20240101T000000Z\n"
     "DTSTART;VALUE=DATE:@DAY@\nDTEND;VALUE=DATE:@NEXT@\nRRULE:FREQ=WEEKLY;UNTIL=@LATER@\nEXDATE;VALUE=DATE:@DAY@\n"
     "SUMMARY:Bin day\nEND:VEVENT\nEND:VCALENDAR\n"},
    {"series-start-off-its-rule.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:kind-18\nDTSTAMP:20240101T000000Z\n"
     "DTSTART:@DAY@T160000Z\nDTEND:@DAY@T170000Z\nRRULE:FREQ=MONTHLY;BYDAY=2TH;COUNT=3\nSUMMARY:Book club\n"
     "END:VEVENT\nEND:VCALENDAR\n"},
    {"series-with-dates-added.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:kind-19\nDTSTAMP:20240101T000000Z\n"
     "DTSTART;TZID=Europe/Berlin:@DAY@T070000\nDTEND;TZID=Europe/Berlin:@DAY@T073000\nRRULE:FREQ=DAILY;INTERVAL=2;COUNT=4\n"
     "RDATE;TZID=Europe/Berlin:@NEXT@T070000\nSUMMARY:Run\nEND:VEVENT\nEND:VCALENDAR\n"},
    {"override-without-series.ics",
     "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Other//EN\nBEGIN:VEVENT\nUID:kind-11\nDTSTAMP:20240101T000000Z\n"
     "RECURRENCE-ID:@DAY@T140000Z\nDTSTART:@DAY@T150000Z\nDTEND:@DAY@T160000Z\nSUMMARY:Moved talk\nEND:VEVENT\n"
     "END:VCALENDAR\n"},
};

QByteArray withDays(const char *text)
{
    const QDate day = QDate::currentDate().addDays(7);
    QByteArray bytes(text);
    bytes.replace("@DAY@", day.toString(QStringLiteral("yyyyMMdd")).toLatin1());
    bytes.replace("@NEXT@", day.addDays(1).toString(QStringLiteral("yyyyMMdd")).toLatin1());
    bytes.replace("@NEXTWEEK@", day.addDays(7).toString(QStringLiteral("yyyyMMdd")).toLatin1());
    bytes.replace("@THIRD@", day.addDays(2).toString(QStringLiteral("yyyyMMdd")).toLatin1());
    bytes.replace("@LATER@", day.addDays(28).toString(QStringLiteral("yyyyMMdd")).toLatin1());
    return bytes.replace("@PAST@", day.addDays(-14).toString(QStringLiteral("yyyyMMdd")).toLatin1());
}

class ForeignKindsSync : public ::testing::TestWithParam<const char *>
{
};

// The files of the kinds in the run's folders, events in "work", to-dos in "todo"; their texts by path.
QMap<QString, QByteArray> writeKinds(CalendarSyncRun &run, std::span<const ForeignKind> kinds)
{
    QMap<QString, QByteArray> written;
    for (const ForeignKind &kind : kinds) {
        const QByteArray text = withDays(kind.text);
        const QString folder = text.contains("BEGIN:VTODO") ? QStringLiteral("todo") : QStringLiteral("work");
        const QString path = run.calendarFolder(folder) + QLatin1Char('/') + QLatin1String(kind.name);
        writeFile(path, text);
        written.insert(path, text);
    }
    return written;
}

TEST_P(ForeignKindsSync, PhoneEditsChangeNothingButTheEditedValuesAndStamps)
{
    CalendarSyncRun run(GetParam());
    listOwnWrites(run);
    const QMap<QString, QByteArray> written = writeKinds(run, kForeignKinds);
    const EditRun edits = syncAndEditTitlesThenNotes(run, written);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(edits.onPhone.size(), written.size());
}

// The fields of every record on the phone but its title and the phone's stamp, by the phone's id.
QMap<QString, QMap<QString, QString>> phoneFieldsButTitles(CalendarSyncRun &run)
{
    QMap<QString, QMap<QString, QString>> fields;
    for (const Conduit conduit : {Conduit::Calendar, Conduit::Tasks}) {
        for (const phonepeer::PhoneRecord &record : run.peer().records(conduit)) {
            QMap<QString, QString> kept = record.fields;
            kept.remove(QStringLiteral("SUBJECT"));
            kept.remove(QStringLiteral("LASTMODIFIED")); // the phone stamps its own edits
            fields.insert(record.uid, kept);
        }
    }
    return fields;
}

const ForeignKind kEveryField[] = {
    {"timed.ics",
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:trip-1\r\nDTSTAMP:20240101T000000Z\r\n"
     "DTSTART;TZID=Europe/Berlin:@DAY@T123000\r\nDTEND;TZID=Europe/Berlin:@DAY@T140000\r\n"
     "SUMMARY:Lunch\\; \"Bistro\"\\, Caf\u00e9 \\\\ \u00dcbung\r\n"
     "DESCRIPTION:Line one\\nLine two\\; with \"quotes\"\\, commas \\\\ and \u65e5\u672c\\nLast\r\n"
     "LOCATION:Rue de l'\u00c9glise 3\\, Paris\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Lunch\r\n"
     "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
    {"all-day.ics",
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:trip-2\r\nDTSTAMP:20240101T000000Z\r\n"
     "DTSTART;VALUE=DATE:@DAY@\r\nDTEND;VALUE=DATE:@NEXT@\r\nSUMMARY:Holiday \u2600\r\nDESCRIPTION:Out of office\r\n"
     "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Holiday\r\nTRIGGER:-P1D\r\nEND:VALARM\r\nEND:VEVENT\r\n"
     "END:VCALENDAR\r\n"},
    {"series.ics",
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:trip-3\r\nDTSTAMP:20240101T000000Z\r\n"
     "DTSTART;TZID=Europe/Berlin:@DAY@T090000\r\nDTEND;TZID=Europe/Berlin:@DAY@T093000\r\n"
     "RRULE:FREQ=DAILY;COUNT=6\r\nEXDATE;TZID=Europe/Berlin:@NEXT@T090000\r\nSUMMARY:Stand-up\\, daily\r\n"
     "DESCRIPTION:Room 4\\nBring notes\r\nLOCATION:Room 4\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:trip-3\r\n"
     "DTSTAMP:20240101T000000Z\r\nRECURRENCE-ID;TZID=Europe/Berlin:@THIRD@T090000\r\n"
     "DTSTART;TZID=Europe/Berlin:@THIRD@T110000\r\nDTEND;TZID=Europe/Berlin:@THIRD@T113000\r\n"
     "SUMMARY:Stand-up (moved)\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
    {"task-open.ics",
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:trip-4\r\nDTSTAMP:20240101T000000Z\r\n"
     "SUMMARY:Call \"Bj\u00f6rn\"\\; re: offer\\, v2\r\nDESCRIPTION:Ask about\\n- price\\n- date \\\\ time\r\n"
     "DUE;TZID=Europe/Berlin:@DAY@T170000\r\nPRIORITY:1\r\nSTATUS:NEEDS-ACTION\r\nBEGIN:VALARM\r\n"
     "ACTION:DISPLAY\r\nDESCRIPTION:Call\r\nTRIGGER;VALUE=DATE-TIME:@DAY@T150000Z\r\nEND:VALARM\r\nEND:VTODO\r\n"
     "END:VCALENDAR\r\n"},
    {"task-done.ics",
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:trip-5\r\nDTSTAMP:20240101T000000Z\r\n"
     "SUMMARY:Paid invoice\r\nDUE;VALUE=DATE:@DAY@\r\nPRIORITY:5\r\nSTATUS:COMPLETED\r\nCOMPLETED:@PAST@T101500Z\r\n"
     "END:VTODO\r\nEND:VCALENDAR\r\n"},
};

// Records of every kind the folder stores keep, every field filled (texts with line breaks, ";", ",",
// "\", quotes and non-ASCII; timed and all-day events; a series with a removed and a moved occurrence;
// reminders; to-dos open and done), go to a phone that lists the desktop's writes and come back five
// times, renamed on the phone in between: after every trip each file is its first form but for its
// titles and stamps, and each phone record its first form but for its title. In Europe/Berlin: all-day
// events east of UTC+12 are a matter of their own.
TEST(FolderRoundTrip, RecordsOfEveryKindComeBackAsTheyWentFiveTimes)
{
    CalendarSyncRun run("Europe/Berlin");
    listOwnWrites(run);
    const QMap<QString, QByteArray> written = writeKinds(run, kEveryField);
    for (int sync = 0; sync < 2; ++sync) {
        const hmsync::SyncOutcome outcome = run.sync();
        ASSERT_TRUE(outcome.isSuccess) << describe(outcome).toStdString();
    }
    const QMap<QString, QMap<QString, QString>> firstOnPhone = phoneFieldsButTitles(run);
    ASSERT_EQ(firstOnPhone.size(), 6); // the series and its moved occurrence are two
    static const QRegularExpression tripMark(QStringLiteral(" \\(trip \\d\\)$"));
    for (int trip = 1; trip <= 5; ++trip) {
        SCOPED_TRACE(trip);
        const QString mark = QStringLiteral(" (trip %1)").arg(trip);
        editEverythingAndSync(run, QStringLiteral("SUBJECT"),
                              [&mark](QString title) { return title.remove(tripMark) + mark; });
        ASSERT_FALSE(HasFatalFailure());
        expectOnlyTheEdit(outcomeOfEdit(run, written, {"SUMMARY"}, mark.toUtf8(), written), "renamed on the phone");
        EXPECT_EQ(titlesNotInFiles(run, written).join(u'|').toStdString(), "") << "phone titles in no file";
        const QMap<QString, QByteArray> afterTrip = filesNow(written);
        const hmsync::SyncOutcome quiet = run.sync();
        ASSERT_TRUE(quiet.isSuccess) << describe(quiet).toStdString();
        EXPECT_EQ(filesNow(written), afterTrip) << "changed by a quiet sync";
        EXPECT_EQ(phoneFieldsButTitles(run), firstOnPhone);
    }
}

class KhalMadeFolderSync : public ::testing::TestWithParam<const char *>
{
};

// A folder made with khal's own commands (a weekly series over the change to summer time, whose
// VTIMEZONE holds only the transitions near its start, an all-day event, a timed one) and a to-do of
// todoman due at 09:00: after the phone renamed everything and gave it a note, the files differ in
// those and the stamps only, and khal and todoman list the same as before.
TEST_P(KhalMadeFolderSync, PhoneEditsKeepWhatKhalAndTodomanWrote)
{
    CalendarSyncRun run(GetParam());
    run.khal({QStringLiteral("new"), QStringLiteral("-a"), QStringLiteral("work"), QStringLiteral("-r"),
              QStringLiteral("weekly"), QStringLiteral("2027-01-11 09:00"), QStringLiteral("10:00"),
              QStringLiteral("Weekly sync")});
    run.khal({QStringLiteral("new"), QStringLiteral("-a"), QStringLiteral("work"), QStringLiteral("2027-01-13"),
              QStringLiteral("Holiday")});
    run.khal({QStringLiteral("new"), QStringLiteral("-a"), QStringLiteral("work"), QStringLiteral("2027-01-14 15:00"),
              QStringLiteral("16:30"), QStringLiteral("Dentist")});
    run.todoman({QStringLiteral("new"), QStringLiteral("-l"), QStringLiteral("Tasks"), QStringLiteral("--due"), QStringLiteral("2027-01-15 09:00"),
                 QStringLiteral("Pay bills")});
    QMap<QString, QByteArray> written;
    for (const char *folder : {"work", "todo"}) {
        const QString path = run.calendarFolder(QLatin1String(folder));
        for (const QString &name : QDir(path).entryList({QStringLiteral("*.ics")}, QDir::Files))
            written.insert(path + QLatin1Char('/') + name, readFile(path + QLatin1Char('/') + name));
    }
    ASSERT_EQ(written.size(), 4);
    const QString before = run.khalList(QStringLiteral("2027-01-01"), QStringLiteral("730d"));
    const QByteArray tasksBefore = run.todomanList();

    const hmsync::SyncOutcome first = run.sync();
    ASSERT_TRUE(first.isSuccess) << describe(first).toStdString();
    EXPECT_EQ(run.peer().records(Conduit::Calendar).size(), 3);
    EXPECT_EQ(run.peer().records(Conduit::Tasks).size(), 1);
    renameThenNoteEverything(run);
    if (HasFatalFailure())
        return;

    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        const QByteArray now = readFile(it.key());
        EXPECT_TRUE(now.contains(kEdited.toUtf8()) && now.contains(kNote.toUtf8())) << it.key().toStdString();
        EXPECT_EQ(linesBeyondTheEdit(now, {"SUMMARY", "DESCRIPTION"}), linesBeyondTheEdit(it.value(), {"SUMMARY", "DESCRIPTION"}))
            << it.key().toStdString();
    }
    EXPECT_EQ(QString(run.khalList(QStringLiteral("2027-01-01"), QStringLiteral("730d"))).remove(kEdited), before);
    const QJsonObject task = QJsonDocument::fromJson(run.todomanList()).array().first().toObject();
    const QJsonObject taskBefore = QJsonDocument::fromJson(tasksBefore).array().first().toObject();
    EXPECT_EQ(task.value(QStringLiteral("summary")).toString(), QStringLiteral("Pay bills") + kEdited);
    EXPECT_EQ(task.value(QStringLiteral("description")).toString(), kNote);
    EXPECT_EQ(task.value(QStringLiteral("due")), taskBefore.value(QStringLiteral("due")));
    EXPECT_EQ(task.value(QStringLiteral("due")).toInteger(), eventkittest::at("2027-01-15 09:00", GetParam()).toSecsSinceEpoch());
}

// East and west of the zones the files name.
INSTANTIATE_TEST_SUITE_P(Zones, ForeignKindsSync, ::testing::Values("Asia/Tokyo", "America/Los_Angeles"));

INSTANTIATE_TEST_SUITE_P(Zones, KhalMadeFolderSync,
                         ::testing::Values("UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York", "Asia/Kolkata"));

INSTANTIATE_TEST_SUITE_P(Zones, InteropCorpusSync,
                         ::testing::Combine(::testing::Values("UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York",
                                                              "Asia/Kolkata"),
                                            ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, int>> &info) {
                             std::string name = std::get<0>(info.param);
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name + "_half" + std::to_string(std::get<1>(info.param));
                         });

} // namespace
