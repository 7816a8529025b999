#pragma once

#include "PhoneText.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

namespace phonepeer {
class PhoneStore;
}

// Records for the kill trials of the phone road over the folder stores, made the ways users make
// them: all-day events of one day and of several, titles and notes with blanks at their ends, tasks
// whose notes end in spaces, on the phone and in the desktop's folders. And what each side shows of
// them, in one form for both, so a trial can tell every record's copies and content on each side.
namespace trialrecords {

// The conduits the folder road carries, in the order the trials count them: contacts, events, tasks.
constexpr int kConduitCount = 3;
phonepeer::Conduit phoneConduit(int conduit);

// What a person sees of a record on either side: its name (a contact's family name, the title of the
// others) and its note, each without the blanks at its ends (the calendar files' reader drops them);
// for an all-day event its first and last day ("20270105-20270107"), empty for the others.
struct Content
{
    QString name;
    QString note;
    QString days;
    bool operator==(const Content &other) const = default;
};

QString describe(const Content &content);

// The name of a side's ("Phone", "Desk") serial-th record of the conduit: events' and tasks' titles
// have blanks at their ends, one in four at both ends and one in four at the end.
QString recordName(const char *side, int conduit, int serial);

// The fields of the serial-th phone record of the conduit by that name: every third event all day
// (one to three days, in the coming weeks), the others timed; notes end in blanks, one in two on a
// second line.
QMap<QString, QString> phoneFields(int conduit, const QString &name, int serial);
// The text of the serial-th desktop item of the conduit (a vCard 3.0 or an iCalendar file holding one
// event or task) with that uid and name; every third event all day, notes ending in blanks.
QByteArray desktopItem(int conduit, const QString &uid, const QString &name, int serial);

// The phone's records, and the desktop's items in the profile's folders (the contacts' folder, and
// the calendar and the reminder list found under the calendars' folder), count of each a conduit;
// false when a file could not be written or a folder was not found.
void addPhoneRecords(phonepeer::PhoneStore &store, int count);
bool writeDesktopItems(const QString &contactsFolder, const QString &calendarsFolder, int count);

// The content of a phone record of the conduit, and of a desktop item's text (empty name: no item of
// the conduit).
Content phoneContent(int conduit, const QMap<QString, QString> &fields);
Content itemContent(int conduit, const QByteArray &text);

// Calls visit with the path and the text (its first MiB) of each item file (*.vcf, *.ics) under the
// folder, subfolders too.
void forEachItemFile(const QString &folder, const std::function<void(const QString &path, const QByteArray &text)> &visit);
// What a sync may change of each item file under the folder, by path: its modification time and a
// hash of its bytes.
QHash<QString, QByteArray> itemFileStates(const QString &folder);

// The contents of the conduit's items in the folder's files (subfolders too), and of the phone's records.
QList<Content> desktopContents(const QString &folder, int conduit);
QList<Content> phoneContents(const phonepeer::PhoneStore &store, int conduit);

// The faults of one side against what it should hold, by name: "lost on the <side>: <name>",
// "doubled on the <side>: <name>" (with the number of extra copies), "changed on the <side>: <name>
// (<found>, not <expected>)".
struct Faults
{
    QStringList lost;
    QStringList doubled;
    QStringList changed;
    bool isEmpty() const { return lost.isEmpty() && doubled.isEmpty() && changed.isEmpty(); }
    QString describe() const;
};
void compareContents(const QList<Content> &found, const QHash<QString, Content> &expected, const char *side,
                     Faults &faults);

} // namespace trialrecords
