#pragma once

#include "outlook/HMAppendedLinesFile.h"
#include "outlook/HMOutlookDatFileHelper.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <utility>

// The Google contacts this program wrote, each with the "updated" text of Google's answer, kept in a
// file beside the contact map ("<map>.google-written", 0600, one "id TAB updated" line per answer,
// appended as answers arrive). The next listing passes over an entry still carrying that text: it is
// our own write coming back, not a change made on Google. An update is noted before it goes by the mark
// of its content (the conduit's contentMark), which its answer's line then replaces. The list is emptied
// once a listing has read past it.
class GoogleWrittenEntries final
{
public:
    explicit GoogleWrittenEntries(QString path) : m_file(std::move(path)) {}
    // The entries beside a conduit's map, made into the slot on first use.
    static GoogleWrittenEntries &ofConduit(std::shared_ptr<GoogleWrittenEntries> &slot,
                                           HMOutlookDatFileHelper::Conduit conduit);
    // The entries a listing read that Outlook took ("<map>.google-read"), each noted once written and
    // paired: a run killed before it moved its list date lists them again, and an entry Outlook holds
    // paired that still carries the "updated" read is no change (the user may have edited its Outlook
    // copy since). Emptied with the written entries.
    static GoogleWrittenEntries readOfConduit(HMOutlookDatFileHelper::Conduit conduit);

    const QString &path() const { return m_file.path(); }
    // The kept answers (the last one of an id wins); empty when there is no readable file.
    QHash<QString, QString> load() const;
    // Every whole "id TAB text" line, in the order written; none when there is no readable file.
    QList<std::pair<QString, QString>> lines() const;
    bool append(const QString &googleId, const QString &updated);
    // Several entries in one write.
    bool append(const QList<std::pair<QString, QString>> &entries);
    // Rewrites the file with one line per id (the last one) when it holds more than twice as many
    // lines; false when it could not be rewritten.
    bool compact();
    bool clear();

private:
    QByteArray bytes() const;
    static QHash<QString, QString> entriesOf(const QByteArray &bytes);
    static QList<std::pair<QString, QString>> linesOf(const QByteArray &bytes);

    // Kept open between answers.
    HMAppendedLinesFile m_file;
};

// A Google list date to the millisecond, in a file beside the conduit's map ("<map>.google-list-date"):
// the map keeps whole seconds, and an entry updated later within the same second must still count as
// changed while our own last-read entry must not.
namespace googlelistdate {

using Conduit = HMOutlookDatFileHelper::Conduit;
QString path(Conduit conduit = Conduit::Contacts);
bool write(const QDateTime &date, Conduit conduit = Conduit::Contacts);
// The precise date when it lies within the second the map holds; else the map's date.
QDateTime refine(const QDateTime &mapDate, Conduit conduit = Conduit::Contacts);
// The date a listing stored for the events or tasks: their map keeps it plus one second, in whole
// seconds, refined by the file beside it. Invalid when no listing stored one: the map's Outlook date
// says nothing of what was read from Google.
QDateTime storedByListing(Conduit conduit);

} // namespace googlelistdate

// The send times of the inserts a send-only run made, in a file beside the conduit's map
// ("<map>.google-sent", one "Outlook id TAB time" line each, written before the first insert goes).
// A later run looks for Google's copies of those never answered among what Google changed since the
// earliest of them.
namespace googlesenttimes {

using Conduit = HMOutlookDatFileHelper::Conduit;
GoogleWrittenEntries file(Conduit conduit);
// One write; ids that cannot stand on a line are left out (their copies are still looked for from
// the earliest time kept, or through every record when none is).
bool keep(Conduit conduit, const QStringList &outlookIds, const QDateTime &now);
// The earliest time kept, less a day: Google's "updated" is Google's clock and the time ours, and a
// clock ahead of Google's by less than that loses no copy. Invalid when none is readable (every
// record is then looked through).
QDateTime listingBound(Conduit conduit);

} // namespace googlesenttimes

// The contact or task inserts of a batch that went on the wire, in a file beside the conduit's map
// ("<map>.google-posted", one "temporary id TAB time sent" line each, appended before the request
// goes; started empty before the batch). Inserts go one at a time: a run that ends early leaves later
// inserts of its list unsent, and a copy Google lists later, edited by its user, must not take one of
// those for a candidate, or it resembles two records and neither is paired.
namespace googlepostedinserts {

using Conduit = HMOutlookDatFileHelper::Conduit;
GoogleWrittenEntries file(Conduit conduit);
// An empty note, before the list of records about to be sent is written. False when the disk did not
// take it.
bool start(Conduit conduit);
// One line, before the insert goes, into a started note. False when there is none or the disk did
// not take the line.
bool keep(Conduit conduit, const QString &temporaryId);
// The temporary ids noted; nullopt when there is no note or it cannot be read (every record listed
// counts as sent then, as before notes were kept).
std::optional<QSet<QString>> load(Conduit conduit);

} // namespace googlepostedinserts

// The Google records a run is about to write into Outlook as new, whole, by their ids, in a file beside
// the conduit's map ("<map>.google-imports", one "id TAB record" line each, appended before a page's
// writes). A run killed after Outlook took such a record and before its pair was kept leaves an Outlook
// record the map does not know; the next listing lists the record again, and the apply's duplicate
// search finds that Outlook record only by what was written. So a record listed again changed or
// deleted is first applied as it was noted, which pairs the record the killed run wrote, and then as it
// is now. Emptied when the list date moves past the records.
namespace googleimports {

using Conduit = HMOutlookDatFileHelper::Conduit;
// The map's conduit of a run's conduit number (1 contacts, 2 events, 3 tasks).
Conduit datConduit(int conduit);
GoogleWrittenEntries file(Conduit conduit);
// One append; records without an id are left out. False when the disk did not take it.
bool keep(Conduit conduit, const QList<QVariantMap> &records);
// After a page's writes: the records noted that Outlook did not take (refused, or left out by the data
// source), so that no later run looks for a copy of them. False when the disk did not take it.
bool keepUnwritten(Conduit conduit, const QStringList &ids);
// The records noted, by id; a line that does not read back whole (a kill mid-append) is left out.
QHash<QString, QVariantMap> load(Conduit conduit);
// A record noted, and whether its write was noted as not taken since.
struct Noted
{
    QVariantMap record;
    bool isUnwritten = false;
};
// The records noted in the order noted (which is the order of their writes), an id once for each line.
QList<Noted> loadInOrder(Conduit conduit);

} // namespace googleimports
