#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// One page of the Google Contacts feed read entry by entry straight into contact records, deletions
// and the bookkeeping of the listing. A pure function of the reply and the context.
namespace googlecontactfeed {

struct Context
{
    QMap<QString, QString> groups;       // group id to title
    QDateTime comparisonDate;            // entries not later than this are not changes
    QDateTime mostRecent;                // the latest "updated" seen so far
    bool allowDeletesFromGoogle = true;
    // Ids and "updated" texts of entries this program wrote, or content marks of writes whose answers
    // may not have come: an entry still carrying that text or mark is our own write coming back, not a
    // change.
    QHash<QString, QString> ownWrites;
};

// What a feed page says of the pages after it.
struct Paging
{
    bool hasNextLink = false;   // a feed link with rel "next"
    bool hasFeedLinks = false;  // any link of the feed itself
    qint64 totalResults = -1;   // openSearch:totalResults; -1 when not given
};

struct Page
{
    QList<QVariantMap> records;
    QStringList deletions;
    QStringList changedIds;   // read as changed (left out of the Outlook-to-Google step)
    QStringList photoIds;     // changed and carrying a photo
    QStringList ownWritesSeen; // ids of entries passed over as our own writes
    QStringList entryIds;     // the id of every entry, in order (empty when unreadable)
    QDateTime mostRecent;
    qsizetype entryCount = 0;
    Paging paging;
};

// Whether a listing goes on after a page of entryCount entries asked for at startIndex (1-based): a
// page without entries ends it; a next-page link continues it; a feed that links its pages but not to
// a next one ends it; without links, the count of results says whether more follow; a feed that says
// neither continues after a page of a whole multiple of the batch size. So a server that pages by
// fewer entries than asked for is read to its end.
bool hasMorePages(const Paging &paging, qint64 startIndex, qint64 entryCount, qint64 batchSize);
// The paging of a feed read as the XML dictionary form.
Paging pagingOf(const QVariantMap &feed);

// "yyyy-MM-ddTHH:mm:ss.zzzZ" in UTC; invalid when unreadable.
QDateTime dateOfUpdated(const QString &text);
QString updatedText(const QDateTime &date);

// The reply read as a feed page without building its tree. Names are read by namespace, under the
// prefixes Google writes (a feed whose elements carry other prefixes is the same feed), and read by the rules of the XML dictionary form (empty elements kept): an element with
// only text is that text, a repeated one a list. Nothing when it is no feed: empty, larger than the
// parser takes, refused (a document type declaration, an entity, too deep), another root, or cut
// before the root element ends (a page read in part would end the listing early).
std::optional<Page> readFeed(const QByteArray &body, const Context &context);

// What the road carries of a contact as one mark: the record a listing reads from its entry, less its
// id and "updated", hashed; it begins with "#" as no "updated" text does. An entry listed with the mark
// of the entry this program last sent for it is that write coming back, whether Google's answer to it
// came or not.
QString contentMark(const QVariantMap &record);
// The mark of an entry this program writes, read as a listing reads an entry; empty when it reads as
// no contact.
QString contentMarkOfWrittenEntry(const QByteArray &entry, const QMap<QString, QString> &groups);

// The first date of a listing, and that of an "updated" that cannot be read.
QDateTime defaultDate();

// A reply read as the XML dictionary form, names by namespace, empty elements kept (a deleted entry may be marked by an
// empty "gd:deleted"); nothing when it is no XML.
std::optional<QVariantMap> parseFeed(const QByteArray &body);
// Any other reply of the contacts host (the group feed, a written entry) read as the XML dictionary
// form, names by namespace, empty elements left out; nothing when it is no XML.
std::optional<QVariantMap> parseReply(const QByteArray &body);
// Whether the parsed reply is a feed ("feed" or "atom:feed"): anything else holds no entries to trust.
bool isFeed(const QVariantMap &parsed);
// The feed's "entry" as a list: a list unchanged, a lone entry as one, text or nothing as none.
QVariantList entriesOf(const QVariantMap &feed);
// An element's text: its "__text" when it carries attributes, else its plain value.
QString nodeText(const QVariant &value);

} // namespace googlecontactfeed
