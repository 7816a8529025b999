// A page of the Google Contacts feed read into contact records.
#include "google/GoogleContactFeed.h"

#include "foundation/Lumberjack/DDLog.h"
#include "google/XMLDictionaryParser.h"
#include "google/XMLNamespaceNames.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>
#include <QTimeZone>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace googlecontactfeed {

namespace {

// One entry's elements as read, the entry first, each after its parent. Lookups answer as the XML
// dictionary form would: an element without attributes or children but with text is that text (its
// attributes and children are none), any other element a node whose own text counts only when it is
// one piece (pieces broken by children make a list, which has no text); a name repeated among the
// children is a list, whose elements have no attributes and no text as one value.
class EntryTree final
{
public:
    // Negative on purpose: a found child's index is never below zero, so a test of ">= 0" means
    // exactly one was found. isNode and attribute take either value and answer false or null.
    static constexpr int kAbsent = -1;
    static constexpr int kMany = -2;

    // One element of the entry. parent is -1 only for the entry itself; hasChildren is set by add
    // as soon as a child is added under it.
    struct Element
    {
        std::string name;
        int parent = -1;
        bool hasChildren = false;
        std::vector<std::pair<std::string, QString>> attributes;
        QStringList texts; // the trimmed pieces that are not empty
    };

    // Called before each entry is gathered, so every entry starts again at index 0 and kEntry
    // stays valid.
    void clear() { m_elements.clear(); }
    // Appends the element, so a child always has a higher index than its parent, which lookup and
    // listOf rely on. parent must be -1 or an index already added. Returns the new index.
    int add(const char *name, int parent, const char *const *attributes);
    // The reference lasts only until the next add, since push_back may move the storage.
    Element &at(int index) { return m_elements[size_t(index)]; }
    bool isEmpty() const { return m_elements.empty(); }

    // The only child of that name; kAbsent or kMany.
    int lookup(int parent, std::string_view name) const;
    // Every child of that name, in document order, however many there are.
    std::vector<int> listOf(int parent, std::string_view name) const;
    bool contains(int parent, std::string_view name) const { return lookup(parent, name) != kAbsent; }
    // True only with no attributes, no children and at least one text piece: the dictionary form's
    // plain string.
    bool isText(int index) const;
    bool isNode(int index) const { return index >= 0 && !isText(index); }
    // The text only when there is exactly one piece. Text split by a child (e.g. "a<b/>c") gives
    // two pieces and a null result.
    QString textOf(int index) const;
    // The text of the only child of that name; null when there is none or many.
    QString childText(int parent, std::string_view name) const;
    // An attribute of a node; null of a text, a list or nothing.
    QString attribute(int index, std::string_view name) const;

private:
    std::vector<Element> m_elements;
};

// attributes holds name and value pairs and ends with a null name. It must not itself be null,
// because the loop reads pair[0] first.
int EntryTree::add(const char *name, int parent, const char *const *attributes)
{
    Element element;
    element.name = name;
    element.parent = parent;
    for (const char *const *pair = attributes; pair[0] != nullptr; pair += 2) {
        // A repeated attribute is no well-formed XML; the last one stands, as in the dictionary.
        const std::string key = pair[0];
        const QString value = xmldictionary::attributeText(pair[1]);
        auto found = std::find_if(element.attributes.begin(), element.attributes.end(),
                                  [&key](const auto &attribute) { return attribute.first == key; });
        if (found != element.attributes.end())
            found->second = value;
        else
            element.attributes.emplace_back(key, value);
    }
    // Marking the parent here is what makes isText false for any element that has a child.
    if (parent >= 0)
        m_elements[size_t(parent)].hasChildren = true;
    m_elements.push_back(std::move(element));
    return int(m_elements.size()) - 1;
}

// Scans only past the parent, since children always follow it. It returns as soon as a second
// match shows up. Example: two gd:email children give kMany, so contains is still true but
// childText is null.
int EntryTree::lookup(int parent, std::string_view name) const
{
    int found = kAbsent;
    // Walks the whole rest of the entry, grandchildren included; the parent test keeps only direct
    // children.
    for (size_t index = size_t(parent) + 1; index < m_elements.size(); ++index) {
        if (m_elements[index].parent != parent || m_elements[index].name != name)
            continue;
        // A second match ends the scan early; no third match can change the answer.
        if (found != kAbsent)
            return kMany;
        found = int(index);
    }
    return found;
}

std::vector<int> EntryTree::listOf(int parent, std::string_view name) const
{
    std::vector<int> found;
    // Same scan as lookup, but it never stops early.
    for (size_t index = size_t(parent) + 1; index < m_elements.size(); ++index) {
        if (m_elements[index].parent == parent && m_elements[index].name == name)
            found.push_back(int(index));
    }
    return found;
}

bool EntryTree::isText(int index) const
{
    const Element &element = m_elements[size_t(index)];
    // Whitespace-only pieces were already dropped in finishText, so an element holding only
    // indentation is not text.
    return element.attributes.empty() && !element.hasChildren && !element.texts.isEmpty();
}

QString EntryTree::textOf(int index) const
{
    const QStringList &texts = m_elements[size_t(index)].texts;
    // Also used on nodes that have attributes: their one text piece counts, as the class comment
    // states.
    return texts.size() == 1 ? texts.first() : QString();
}

QString EntryTree::childText(int parent, std::string_view name) const
{
    const int child = lookup(parent, name);
    // kAbsent and kMany are both negative, so absent and repeated names both give null.
    return child >= 0 ? textOf(child) : QString();
}

QString EntryTree::attribute(int index, std::string_view name) const
{
    // Text elements, lists and absent children have no attributes in the dictionary form, so they
    // give null here.
    if (!isNode(index))
        return {};
    // add already merged duplicate keys, so the first match is the only one.
    for (const auto &[key, value] : m_elements[size_t(index)].attributes) {
        if (key == name)
            return value;
    }
    return {};
}

// A date with no time, at midnight in the system time zone. Empty, null or malformed text gives an
// invalid QDateTime, which callers test before inserting.
QDateTime dateOnly(const QString &text)
{
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    return date.isValid() ? QDateTime(date, QTime(0, 0), QTimeZone::systemTimeZone()) : QDateTime();
}

// The entry is element 0 of the tree in every reader below.
constexpr int kEntry = 0;

void readNames(const EntryTree &tree, QVariantMap &record)
{
    static const char *const keys[][2] = {{"gd:givenName", "NEWFNAME"},     {"gd:familyName", "NEWLNAME"},
                                          {"gd:additionalName", "MIDNAME"}, {"gd:namePrefix", "SALUTATION"},
                                          {"gd:nameSuffix", "SUFFIX"}};
    // isNode rejects an absent gd:name, a repeated one and one that is only text; in all three
    // cases no name keys are set.
    if (const int name = tree.lookup(kEntry, "gd:name"); tree.isNode(name)) {
        for (const auto &key : keys) {
            // A part that is present but repeated still inserts its key, with a null value from
            // childText.
            if (tree.contains(name, key[0]))
                record.insert(QLatin1String(key[1]), tree.childText(name, key[0]));
        }
    }
    // Only one organization is read; with two, lookup gives kMany and nothing is inserted.
    if (const int organization = tree.lookup(kEntry, "gd:organization"); tree.isNode(organization)) {
        if (tree.contains(organization, "gd:orgName"))
            record.insert(QStringLiteral("COMPANY"), tree.childText(organization, "gd:orgName"));
        if (tree.contains(organization, "gd:orgTitle"))
            record.insert(QStringLiteral("TITLE"), tree.childText(organization, "gd:orgTitle"));
    }
}

// The first address of each kind, unless a later one of that kind is the primary one.
void readEmails(const EntryTree &tree, QVariantMap &record)
{
    // Matched as substrings of rel, so a rel ending in "#work" maps to EMAIL.
    static const char *const kinds[][2] = {{"#work", "EMAIL"}, {"#home", "EMAIL2"}, {"#other", "EMAIL3"}};
    // Text-only emails cannot carry rel or address, so they are only logged.
    for (const int email : tree.listOf(kEntry, "gd:email")) {
        if (tree.isText(email)) {
            DDLogInfo(QStringLiteral("NOT A DICTIONARY: %1").arg(tree.textOf(email)));
            continue;
        }
        const QString rel = tree.attribute(email, "rel");
        const QString address = tree.attribute(email, "address");
        // Both attributes are required; an email without either is dropped.
        if (rel.isEmpty() || address.isEmpty())
            continue;
        for (const auto &kind : kinds) {
            const QString key = QLatin1String(kind[1]);
            // The first kind that matches wins. An earlier address is replaced only by a later one
            // marked primary. Example: home A, then home B with primary="true", then home C:
            // EMAIL2 ends as B.
            if (rel.contains(QLatin1String(kind[0])) &&
                (!record.contains(key) || tree.attribute(email, "primary") == QLatin1String("true"))) {
                record.insert(key, address);
                break;
            }
        }
    }
}

void readRelations(const EntryTree &tree, QVariantMap &record)
{
    // Children gather here, while spouse and assistant simply take the last one seen.
    QStringList children;
    for (const int relation : tree.listOf(kEntry, "gContact:relation")) {
        const QString rel = tree.attribute(relation, "rel");
        const QString text = tree.textOf(relation);
        if (rel == QLatin1String("spouse"))
            record.insert(QStringLiteral("SPOUSE"), text);
        else if (rel == QLatin1String("assistant"))
            record.insert(QStringLiteral("ASSISTANT"), text);
        else if (rel == QLatin1String("child"))
            children << text;
    }
    // Example: two child relations "Ann" and "Bo" give CHILDREN "Ann, Bo".
    if (!children.isEmpty())
        record.insert(QStringLiteral("CHILDREN"), children.join(QStringLiteral(", ")));
}

// The first number of each kind (a lone one whatever came before).
void readPhones(const EntryTree &tree, QVariantMap &record)
{
    // The fax kinds come first because "#work_fax" also contains "#work": in the other order a
    // work fax would fill WORKPHONE.
    static const char *const kinds[][2] = {{"#work_fax", "WORKFAX"}, {"#home_fax", "HOMEFAX"}, {"#work", "WORKPHONE"},
                                           {"#home", "HOMEPHONE"},   {"#other", "OTHERPHONE"}, {"#mobile", "CELLPHONE"},
                                           {"#pager", "PAGER"},      {"#main", "MAINPHONE"}};
    const std::vector<int> phones = tree.listOf(kEntry, "gd:phoneNumber");
    // True only for a single phone element that is a node; then that number is written whatever
    // the record already holds.
    const bool isLone = phones.size() == 1 && tree.isNode(phones.front());
    for (const int phone : phones) {
        const QString rel = tree.attribute(phone, "rel");
        // Without rel a number has no kind and is skipped; this also covers plain-text and
        // repeated phones, whose attribute is null.
        if (rel.isEmpty())
            continue;
        for (const auto &kind : kinds) {
            const QString key = QLatin1String(kind[1]);
            if (rel.contains(QLatin1String(kind[0])) && (isLone || !record.contains(key))) {
                // The number is the element's single text piece; if the text is split by a child,
                // a null is stored.
                record.insert(key, tree.textOf(phone));
                break;
            }
        }
    }
}

// keys: the three street lines, city, region, postcode, country. A text address has no fields.
void readOneAddress(const EntryTree &tree, int address, const char *const keys[7], QVariantMap &record)
{
    // Text, absent and repeated addresses fill no keys.
    if (!tree.isNode(address))
        return;
    QStringList lines = tree.childText(address, "gd:street").split(u'\n');
    lines.removeAll(QString());
    // A missing street gives one empty line, which removeAll drops, so no street key is set.
    for (int line = 0; line < 3 && line < lines.size(); ++line)
        record.insert(QLatin1String(keys[line]), lines.at(line));
    static const char *const parts[] = {"gd:city", "gd:region", "gd:postcode"};
    for (int part = 0; part < 3; ++part) {
        if (tree.contains(address, parts[part]))
            record.insert(QLatin1String(keys[3 + part]), tree.childText(address, parts[part]));
    }
    // The country only in its attributed form (Google writes it with a code).
    if (const int country = tree.lookup(address, "gd:country"); tree.isNode(country))
        record.insert(QLatin1String(keys[6]), tree.textOf(country));
}

// The first address of each kind; the "#other" one fills the work fields when there is no work one.
void readAddresses(const EntryTree &tree, QVariantMap &record)
{
    static const char *const work[7] = {"ADDRESS1", "ADDRESS2", "ADDRESS3", "CITY", "STATE", "ZIP", "COUNTRY"};
    static const char *const home[7] = {"HOMEADDR1", "HOMEADDR2", "HOMEADDR3", "HOMECITY",
                                        "HOMESTATE", "HOMEZIP",   "HOMECNTRY"};
    static const char *const other[7] = {"OTHERADDR1", "OTHERADDR2", "OTHERADDR3", "OTHERCITY",
                                         "OTHERSTATE", "OTHERZIP",   "OTHERCNTRY"};
    const std::vector<int> addresses = tree.listOf(kEntry, "gd:structuredPostalAddress");
    // Found in a first pass so that an "#other" address written before the work one still goes to
    // the OTHER keys and does not fill the work fields.
    bool hasWork = false;
    for (const int address : addresses)
        hasWork = hasWork || tree.attribute(address, "rel").contains(QLatin1String("#work"));
    bool workDone = false, homeDone = false, otherDone = false;
    for (const int address : addresses) {
        const QString rel = tree.attribute(address, "rel");
        // Each kind is read once; later addresses of that kind are ignored.
        if (rel.contains(QLatin1String("#work")) && !workDone) {
            readOneAddress(tree, address, work, record);
            workDone = true;
        } else if (rel.contains(QLatin1String("#home")) && !homeDone) {
            readOneAddress(tree, address, home, record);
            homeDone = true;
        } else if (rel.contains(QLatin1String("#other")) && !otherDone) {
            // Without any work address, "#other" fills the work keys.
            readOneAddress(tree, address, hasWork ? other : work, record);
            otherDone = true;
        }
    }
}

void readDatesAndWeb(const EntryTree &tree, QVariantMap &record)
{
    // A missing, repeated or text-only birthday gives a null "when", so dateOnly is invalid and
    // nothing is stored.
    const int birthday = tree.lookup(kEntry, "gContact:birthday");
    if (const QDateTime date = dateOnly(tree.attribute(birthday, "when")); date.isValid())
        record.insert(QStringLiteral("NSDATEBIRTHDAY"), date);
    // Only a single event is read, and only when it is an anniversary; its date comes from the one
    // gd:when child's startTime.
    const int event = tree.lookup(kEntry, "gContact:event");
    if (tree.isNode(event) && tree.attribute(event, "rel") == QLatin1String("anniversary")) {
        const int when = tree.lookup(event, "gd:when");
        if (const QDateTime date = dateOnly(tree.attribute(when, "startTime")); date.isValid())
            record.insert(QStringLiteral("NSDATEANNIVERSARY"), date);
    }
    // The nickname only as plain text.
    if (const int nickname = tree.lookup(kEntry, "gContact:nickname"); nickname >= 0 && tree.isText(nickname))
        record.insert(QStringLiteral("NICKNAME"), tree.textOf(nickname));
    // Only a single website whose rel is exactly "home-page" gives WEBURL.
    const int website = tree.lookup(kEntry, "gContact:website");
    if (tree.isNode(website) && tree.attribute(website, "rel") == QLatin1String("home-page"))
        record.insert(QStringLiteral("WEBURL"), tree.attribute(website, "href"));
}

// The titles of the entry's known groups but My Contacts, tab-joined.
QString categoryOf(const EntryTree &tree, const std::vector<int> &memberships, const QMap<QString, QString> &groups)
{
    // Each membership kept needs an href, deleted set exactly to "false", a title in groups, and
    // an href that does not end with "base/6".
    QStringList titles;
    for (const int membership : memberships) {
        const QString href = tree.attribute(membership, "href");
        if (href.isEmpty() || tree.attribute(membership, "deleted") != QLatin1String("false") ||
            !groups.contains(href) || href.endsWith(QLatin1String("base/6")))
            continue;
        titles << groups.value(href);
    }
    // Tab-joined; an entry with no matching group gives an empty string, which is still stored as
    // CATEGORY.
    return titles.join(u'\t');
}

// Whether the first typed link is a picture carrying an etag (a contact without one has none).
bool hasPhoto(const EntryTree &tree)
{
    // Links without a type are skipped. A typed link that is not an image ends the search with
    // false. An image link without an etag lets the search go on to the next typed link.
    for (const int link : tree.listOf(kEntry, "link")) {
        const QString type = tree.attribute(link, "type");
        if (type.isEmpty())
            continue;
        if (!type.startsWith(QLatin1String("image/")))
            return false;
        if (!tree.attribute(link, "gd:etag").isEmpty())
            return true;
    }
    return false;
}

// The record of one entry (the field table), without the deletion and date tests.
QVariantMap recordOfEntry(const EntryTree &tree, const std::vector<int> &memberships,
                          const QMap<QString, QString> &groups)
{
    // Every key is inserted only when its element is present, except CATEGORY, which is always
    // set.
    QVariantMap record;
    if (tree.contains(kEntry, "id"))
        record.insert(QStringLiteral("UID"), tree.childText(kEntry, "id"));
    if (tree.contains(kEntry, "updated"))
        record.insert(QStringLiteral("LASTMODIFIED"), tree.childText(kEntry, "updated"));
    readNames(tree, record);
    readEmails(tree, record);
    readRelations(tree, record);
    readPhones(tree, record);
    readAddresses(tree, record);
    if (tree.contains(kEntry, "content"))
        record.insert(QStringLiteral("NOTE"), tree.childText(kEntry, "content"));
    readDatesAndWeb(tree, record);
    record.insert(QStringLiteral("CATEGORY"), categoryOf(tree, memberships, groups));
    return record;
}

// Removed from My Contacts (the membership ending "/6" marked deleted), or a deleted entry as a
// server may also mark it (a "gd:deleted" element).
bool isDeletedEntry(const EntryTree &tree, const std::vector<int> &memberships)
{
    // A gd:deleted element decides at once, before the memberships are looked at.
    if (tree.contains(kEntry, "gd:deleted"))
        return true;
    for (const int membership : memberships) {
        if (tree.attribute(membership, "deleted") == QLatin1String("true") &&
            tree.attribute(membership, "href").endsWith(u"/6"))
            return true;
    }
    return false;
}

// Whether the entry is the write this program noted for it: the "updated" of Google's answer, or the
// content mark of what it sent.
bool isOwnWrite(const EntryTree &tree, const std::vector<int> &memberships, const QString &id, const QString &updated,
                const Context &context)
{
    // ownWrites maps an id to either the "updated" stamp Google returned or a content mark
    // beginning with "#".
    const QString noted = context.ownWrites.value(id);
    if (id.isEmpty() || noted.isEmpty())
        return false;
    // The record is rebuilt only for a "#" mark; a stamp is compared as text, which costs less.
    return noted == updated ||
           (noted.startsWith(u'#') && noted == contentMark(recordOfEntry(tree, memberships, context.groups)));
}

void readEntry(const EntryTree &tree, const QString &id, const Context &context, Page &page)
{
    // An entry with no memberships and no gd:deleted is an "other" contact: it is counted and
    // tracked, but it gets no record.
    const std::vector<int> memberships = tree.listOf(kEntry, "gContact:groupMembershipInfo");
    const bool isOther = memberships.empty() && !tree.contains(kEntry, "gd:deleted");
    if (isOther)
        DDLogVerbose(QStringLiteral("This is an other contact:"));
    // Deletions are noted before the "updated" test, so a deleted entry without a stamp is still
    // listed.
    const bool isDeleted = isDeletedEntry(tree, memberships);
    if (isDeleted && !id.isEmpty() && context.allowDeletesFromGoogle)
        page.deletions << id;
    if (!tree.contains(kEntry, "updated")) {
        DDLogVerbose(QStringLiteral("Contact is NOT modified!"));
        return;
    }
    const QString updated = tree.childText(kEntry, "updated");
    // An unreadable stamp counts as defaultDate, so the entry is usually treated as old.
    QDateTime date = dateOfUpdated(updated);
    if (!date.isValid())
        date = defaultDate();
    // mostRecent also follows deleted and unchanged entries: it is the newest stamp on the page.
    if (date > page.mostRecent)
        page.mostRecent = date;
    // The test is "<=", so an entry stamped exactly at comparisonDate counts as unchanged.
    if (isDeleted || date <= context.comparisonDate) {
        DDLogVerbose(QStringLiteral("Contact is NOT modified!"));
        return;
    }
    // A change this program made itself is reported in ownWritesSeen and not as a change.
    if (isOwnWrite(tree, memberships, id, updated, context)) {
        page.ownWritesSeen << id;
        return;
    }
    page.changedIds << id;
    if (hasPhoto(tree))
        page.photoIds << id;
    // Other contacts still get into changedIds and photoIds, but not into records.
    if (!isOther)
        page.records << recordOfEntry(tree, memberships, context.groups);
}

// The parse's events: the feed's own elements are passed over, each "entry" child of the root is
// gathered into the tree and read when it ends, then forgotten.
class FeedReader final : public xmldictionary::XMLEvents
{
public:
    // Holds references only: context and page must outlive the parse.
    FeedReader(const Context &context, Page &page) : m_context(context), m_page(page) {}

    void startElement(const char *name, const char *const *attributes) override;
    void endElement() override;
    void characters(const char *bytes, int length) override;

    bool isFeed() const { return m_isFeed; }
    bool hasEnded() const { return m_hasEnded; }
    // A lone entry with text only is no entry (the dictionary form makes it the feed's text).
    void finish();

private:
    void finishText();
    void finishEntry();
    // A child of the feed other than an entry: its next-page link and its count of results.
    void readFeedChild(const char *name, const char *const *attributes);

    const Context &m_context;
    Page &m_page;
    // 1 while inside the root, 2 for the root's children.
    int m_depth = 0;
    bool m_readsTotal = false; // inside the feed's openSearch:totalResults
    QByteArray m_totalText;
    bool m_isFeed = false;
    bool m_hasEnded = false;
    // Whether the last finished entry was text only; finish uses it.
    bool m_lastEntryIsText = false;
    EntryTree m_entry;
    // Empty whenever no entry is being gathered; this is how the other callbacks tell the two
    // states apart.
    std::vector<int> m_open; // the entry's open elements, innermost last
    // Raw UTF-8 of the piece of text now being read. finishText turns it into text at each start
    // or end tag.
    QByteArray m_text;
};

// The depth is counted for every element, including those inside entries.
void FeedReader::startElement(const char *name, const char *const *attributes)
{
    ++m_depth;
    if (m_depth == 1) {
        // Only the root decides m_isFeed; a non-feed root makes every later element be ignored.
        m_isFeed = qstrcmp(name, "feed") == 0 || qstrcmp(name, "atom:feed") == 0;
        return;
    }
    // Once inside an entry, every element goes into the tree, even one named "entry". The pending
    // text is flushed first, so text before a child becomes its own piece.
    if (!m_open.empty()) {
        finishText();
        m_open.push_back(m_entry.add(name, m_open.back(), attributes));
    } else if (m_depth == 2 && m_isFeed && qstrcmp(name, "entry") == 0) {
        m_entry.clear();
        m_text.clear();
        m_open.push_back(m_entry.add(name, -1, attributes));
    } else if (m_depth == 2 && m_isFeed) {
        readFeedChild(name, attributes);
    }
}

void FeedReader::readFeedChild(const char *name, const char *const *attributes)
{
    if (qstrcmp(name, "openSearch:totalResults") == 0) {
        m_readsTotal = true;
        m_totalText.clear();
        return;
    }
    if (qstrcmp(name, "link") != 0)
        return;
    // Any feed link counts for hasFeedLinks, whatever its rel is.
    m_page.paging.hasFeedLinks = true;
    for (const char *const *pair = attributes; pair[0] != nullptr; pair += 2) {
        if (qstrcmp(pair[0], "rel") == 0 && xmldictionary::attributeText(pair[1]) == QLatin1String("next"))
            m_page.paging.hasNextLink = true;
    }
}

void FeedReader::endElement()
{
    --m_depth;
    // Depth 0 means the root has closed; readFeed refuses a parse that never gets here.
    if (m_depth == 0)
        m_hasEnded = true;
    // totalResults holds only text, so the next end tag is its own; exchange clears the flag
    // whatever the parse does.
    if (std::exchange(m_readsTotal, false)) {
        bool isNumber = false;
        const qint64 total = QString::fromUtf8(m_totalText).trimmed().toLongLong(&isNumber);
        // Example: " 42 " gives 42. Text that is not a number, or is negative, leaves totalResults
        // as it was.
        if (isNumber && total >= 0)
            m_page.paging.totalResults = total;
    }
    if (m_open.empty())
        return;
    // The last text is flushed into the element that is closing, before it is popped.
    finishText();
    m_open.pop_back();
    // The entry itself has closed: it is read now, and the tree is cleared at the next entry.
    if (m_open.empty())
        finishEntry();
}

void FeedReader::characters(const char *bytes, int length)
{
    // Text outside an entry is kept only for totalResults; appending stops once 64 bytes are held.
    if (!m_open.empty())
        m_text.append(bytes, length);
    else if (m_readsTotal && m_totalText.size() < 64)
        m_totalText.append(bytes, length);
}

void FeedReader::finishText()
{
    if (m_text.isEmpty())
        return;
    // Trimmed, so a piece of whitespace between children adds nothing.
    const QString text = QString::fromUtf8(m_text).trimmed();
    m_text.clear();
    if (!text.isEmpty())
        m_entry.at(m_open.back()).texts << text;
}

void FeedReader::finishEntry()
{
    // Every entry is counted, text-only ones too; finish may take back a lone one.
    ++m_page.entryCount;
    m_lastEntryIsText = m_entry.isText(kEntry);
    if (m_lastEntryIsText) {
        // A null id keeps entryIds in step with entryCount.
        m_page.entryIds << QString();
        return;
    }
    // An id that is missing or repeated gives a null id, which readEntry does not add to
    // deletions.
    const QString id = m_entry.childText(kEntry, "id");
    m_page.entryIds << id;
    readEntry(m_entry, id, m_context, m_page);
}

void FeedReader::finish()
{
    // Matches the dictionary form, where one text-only entry becomes the feed's text and not an
    // entry.
    if (m_page.entryCount == 1 && m_lastEntryIsText) {
        m_page.entryCount = 0;
        m_page.entryIds.clear();
    }
    // Deletions are only gathered when allowed, so this clearing adds nothing to what readEntry
    // does; the result is empty either way.
    if (!m_context.allowDeletesFromGoogle)
        m_page.deletions.clear();
}

} // namespace

// The same paging facts taken from the dictionary form, where a single link is a map, several form
// a list, and attributes carry a "_" prefix.
Paging pagingOf(const QVariantMap &feed)
{
    Paging paging;
    const QVariant links = feed.value(QStringLiteral("link"));
    const QVariantList linkList = links.typeId() == QMetaType::QVariantList ? links.toList() : QVariantList{links};
    for (const QVariant &link : linkList) {
        if (link.typeId() != QMetaType::QVariantMap)
            continue;
        paging.hasFeedLinks = true;
        paging.hasNextLink = paging.hasNextLink || link.toMap().value(QStringLiteral("_rel")) == QLatin1String("next");
    }
    bool isNumber = false;
    const qint64 total = nodeText(feed.value(QStringLiteral("openSearch:totalResults"))).trimmed().toLongLong(&isNumber);
    if (isNumber && total >= 0)
        paging.totalResults = total;
    return paging;
}

// The checks run in order. Example with totalResults 60: start 1 and 25 entries gives 25 < 60, so
// more pages; start 51 and 10 entries gives 60 < 60, so none.
bool hasMorePages(const Paging &paging, qint64 startIndex, qint64 entryCount, qint64 batchSize)
{
    // An empty page always ends the paging, whatever the links say.
    if (entryCount <= 0)
        return false;
    if (paging.hasNextLink)
        return true;
    // A server that links its pages says so on every page but the last.
    if (paging.hasFeedLinks)
        return false;
    if (paging.totalResults >= 0)
        return startIndex - 1 + entryCount < paging.totalResults;
    // Without links or a total, a full batch means more may follow. Example with batch 25: 25
    // entries gives true, 24 gives false.
    return batchSize > 0 && entryCount % batchSize == 0;
}

QString contentMark(const QVariantMap &record)
{
    // UID and LASTMODIFIED are removed, so the same content gives the same mark whatever its id or
    // time.
    QVariantMap content = record;
    content.remove(QStringLiteral("UID"));
    content.remove(QStringLiteral("LASTMODIFIED"));
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // A QVariantMap is written in key order, so equal records give equal bytes.
    out << content;
    // The "#" keeps marks apart from "updated" stamps in ownWrites, which is what isOwnWrite
    // tests.
    return u'#' + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString contentMarkOfWrittenEntry(const QByteArray &entry, const QMap<QString, QString> &groups)
{
    // A feed of that one entry, with the "updated" every listed entry has.
    QByteArray feed = entry.startsWith("<?xml") ? entry.mid(entry.indexOf("?>") + 2) : entry;
    // Only the closing "</atom:entry>" tag is looked for; an entry written without that prefix
    // gives null.
    const qsizetype end = feed.lastIndexOf("</atom:entry>");
    if (end < 0)
        return {};
    // readEntry returns before building a record when there is no "updated" element, so one is
    // added.
    feed.insert(end, "<atom:updated>2016-01-01T00:00:00.000Z</atom:updated>");
    feed = "<feed xmlns='http://www.w3.org/2005/Atom'>" + feed + "</feed>";
    Context context;
    context.groups = groups;
    const std::optional<Page> page = readFeed(feed, context);
    // Null unless exactly one record comes out; for example, an entry without group memberships is
    // an other contact and gives none.
    return page && page->records.size() == 1 ? contentMark(page->records.first()) : QString();
}

// 29 December 2015 00:00 UTC.
QDateTime defaultDate()
{
    // The floor for mostRecent, and the date of any entry whose stamp cannot be read.
    return QDateTime(QDate(2015, 12, 29), QTime(0, 0), Qt::UTC);
}

// The stamp as a UTC time. The form Google writes is read by hand (once per entry: Qt's parser of a
// format costs several times more), any other by Qt's parser.
QDateTime dateOfUpdated(const QString &text)
{
    // Each 'd' stands for a digit and every other character must match itself.
    // "2016-01-01T00:00:00.000Z" is 24 characters long.
    static constexpr char kForm[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    bool isPlain = text.size() == qsizetype(sizeof(kForm) - 1);
    for (qsizetype index = 0; isPlain && index < text.size(); ++index) {
        const char16_t found = text.at(index).unicode();
        isPlain = kForm[index] == 'd' ? found >= u'0' && found <= u'9' : found == char16_t(kForm[index]);
    }
    QDate date;
    QTime time;
    if (isPlain) {
        // The fixed slices are digits only, so toInt cannot fail; QDate and QTime still reject
        // values such as month 13.
        const auto number = [&text](qsizetype from, qsizetype count) { return QStringView(text).mid(from, count).toInt(); };
        date = QDate(number(0, 4), number(5, 2), number(8, 2));
        time = QTime(number(11, 2), number(14, 2), number(17, 2), number(20, 3));
    } else if (const qsizetype middle = text.indexOf(u'T'); middle > 0) {
        date = QDate::fromString(text.left(middle), QStringLiteral("yyyy-MM-dd"));
        time = QTime::fromString(text.mid(middle + 1), QStringLiteral("HH:mm:ss.zzz'Z'"));
    }
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

QString updatedText(const QDateTime &date)
{
    // Writes the form that dateOfUpdated reads by hand, so the two round-trip within a
    // millisecond.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

std::optional<Page> readFeed(const QByteArray &body, const Context &context)
{
    // Empty or oversized bodies are refused before any parse.
    if (body.isEmpty() || body.size() > XMLDictionaryParser::kDefaultMaxInputBytes)
        return std::nullopt;
    Page page;
    // mostRecent starts at the caller's value, or at defaultDate, and readEntry only raises it.
    page.mostRecent = context.mostRecent.isValid() ? context.mostRecent : defaultDate();
    FeedReader reader(context, page);
    QString error;
    const xmldictionary::XMLOutcome outcome =
        xmldictionary::parseUntrustedByNamespace(body, xmldictionary::googleFeedPrefixes(), reader, error);
    // Besides a refusal, a root that is not a feed or that never closed also makes the page
    // unreadable.
    if (outcome == xmldictionary::XMLOutcome::Refused || !reader.isFeed() || !reader.hasEnded()) {
        DDLogError(QStringLiteral("The contacts feed cannot be read: %1")
                       .arg(error.isEmpty() ? QStringLiteral("no feed") : error));
        return std::nullopt;
    }
    // Runs only after a complete parse, since it looks at the last entry.
    reader.finish();
    return page;
}

std::optional<QVariantMap> parseFeed(const QByteArray &body)
{
    XMLDictionaryParser parser = XMLDictionaryParser::sharedInstance();
    // A feed keeps empty nodes; parseReply below uses the parser's default setting.
    parser.setStripEmptyNodes(false);
    parser.setNamespacePrefixes(&xmldictionary::googleFeedPrefixes());
    return parser.dictionaryWithData(body);
}

std::optional<QVariantMap> parseReply(const QByteArray &body)
{
    XMLDictionaryParser parser = XMLDictionaryParser::sharedInstance();
    parser.setNamespacePrefixes(&xmldictionary::googleFeedPrefixes());
    return parser.dictionaryWithData(body);
}

bool isFeed(const QVariantMap &parsed)
{
    // The root element's name is stored under "__name".
    const QString root = parsed.value(QStringLiteral("__name")).toString();
    return root == QLatin1String("feed") || root == QLatin1String("atom:feed");
}

// The dictionary form gives one entry as a map and several as a list; either way the result is a
// list.
QVariantList entriesOf(const QVariantMap &feed)
{
    const QVariant entries = feed.value(QStringLiteral("entry"));
    if (entries.typeId() == QMetaType::QVariantList)
        return entries.toList();
    if (entries.typeId() == QMetaType::QVariantMap)
        return {entries};
    return {};
}

QString nodeText(const QVariant &value)
{
    // A node's text sits under "__text"; a list has no single text, so it gives null.
    if (value.typeId() == QMetaType::QVariantMap)
        return value.toMap().value(QStringLiteral("__text")).toString();
    if (value.typeId() == QMetaType::QVariantList)
        return {};
    return value.toString();
}

} // namespace googlecontactfeed
