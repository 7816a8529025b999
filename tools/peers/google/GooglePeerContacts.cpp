// The Contacts data feed (version 3.0, Atom) of the Google peer: contacts listed by start index with
// "updated-min" and "showdeleted", written one entry at a time, their photos, and new groups.
#include "GooglePeer.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <utility>

namespace googlepeer {

namespace {

// The content type of every Atom answer here: feeds, written entries, new groups and the empty
// answers to deletions.
const char kAtomType[] = "application/atom+xml; charset=UTF-8";
const QString kAtom = QStringLiteral("http://www.w3.org/2005/Atom");
const QString kGd = QStringLiteral("http://schemas.google.com/g/2005");
const QString kContact = QStringLiteral("http://schemas.google.com/contact/2008");

// Escapes '&' first, so the '&' of the "&lt;" and "&gt;" added after it is not escaped a second
// time; quotes are left as they are, so this suits element text only.
QString escapeText(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'&', QStringLiteral("&amp;")).replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));
    return escaped;
}

// Attributes are written in single quotes by googleForm and feedLinks, so both quote characters
// are escaped on top of the text escapes.
QString escapeAttribute(const QString &text)
{
    return escapeText(text).replace(u'\'', QStringLiteral("&apos;")).replace(u'"', QStringLiteral("&quot;"));
}

// Google's prefix of a namespace; empty for Atom, a null text for one it does not keep.
QString prefixOf(QStringView uri)
{
    // An empty but non-null text keeps the element or attribute unprefixed; callers tell it from
    // the null answer with isNull(), not isEmpty().
    if (uri == kAtom)
        return QStringLiteral("");
    if (uri == kGd)
        return QStringLiteral("gd:");
    if (uri == kContact)
        return QStringLiteral("gContact:");
    return {};
}

// One element of a client's entry (the reader on its start) written in Google's form, with its
// attributes in single quotes; the full name is picked up on the way.
QString googleForm(QXmlStreamReader &reader, QString &fullName)
{
    // The prefix may be null for a foreign namespace; the element is still read through to its end
    // below, so the reader stays in step, and only then is it dropped.
    const QString prefix = prefixOf(reader.namespaceUri());
    const QString name = prefix + reader.name().toString();
    QString text = QStringLiteral("<") + name;
    for (const QXmlStreamAttribute &attribute : reader.attributes()) {
        // Attributes without a namespace are kept unprefixed; one in any other namespace than the
        // three known, such as xml:lang, gets a null prefix and is left out.
        const QString attributePrefix =
            attribute.namespaceUri().isEmpty() ? QStringLiteral("") : prefixOf(attribute.namespaceUri());
        if (!attributePrefix.isNull())
            text += QStringLiteral(" %1%2='%3'").arg(attributePrefix, attribute.name().toString(), escapeAttribute(attribute.value().toString()));
    }
    QString inner;
    // Each child's subtree is taken by the recursive call, so the first EndElement seen at this
    // level is this element's own end tag.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndElement)
            break;
        if (token == QXmlStreamReader::Characters) {
            // The reader hands back unescaped text, so it is escaped again before it goes back
            // into markup.
            inner += escapeText(reader.text().toString());
            // Text under every gd:fullName met is appended to the same string, so two such
            // elements give their names run together; writeContact trims the result and makes it
            // the title.
            if (name == QLatin1String("gd:fullName"))
                fullName += reader.text().toString();
        } else if (token == QXmlStreamReader::StartElement) {
            // Whether the child is kept is decided on its start tag; the recursion runs either way
            // so that a dropped child's subtree is consumed too.
            const bool kept = !prefixOf(reader.namespaceUri()).isNull();
            const QString child = googleForm(reader, fullName);
            if (kept)
                inner += child;
        }
    }
    if (prefix.isNull())
        return {};
    return inner.isEmpty() ? text + QStringLiteral("/>") : text + u'>' + inner + QStringLiteral("</") + name + u'>';
}

// The children of the client's entry in Google's form, without those Google makes itself.
bool entryBody(const QByteArray &entry, QString &body, QString &fullName)
{
    // Skips the prolog, comments and anything else up to the first start tag, which must be the
    // root.
    QXmlStreamReader reader(entry);
    while (!reader.atEnd() && reader.readNext() != QXmlStreamReader::StartElement) {
    }
    // Anything but an Atom entry as root gives false, which writeContact answers with 400.
    if (reader.name() != QLatin1String("entry") || reader.namespaceUri() != kAtom)
        return false;
    // Atom children that entryText writes itself from the stored record; keeping the client's
    // copies would put them twice in each entry.
    static const QStringList made{QStringLiteral("id"), QStringLiteral("updated"), QStringLiteral("category"),
                                  QStringLiteral("link"), QStringLiteral("title"), QStringLiteral("edited")};
    // Only the entry's direct children are seen here, since googleForm consumes each one's
    // subtree; the entry's own end tag falls through the continue.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token != QXmlStreamReader::StartElement)
            continue;
        const bool skipped = reader.namespaceUri() == kAtom && made.contains(reader.name().toString());
        // Skipped elements still pass through googleForm so their subtree is read past.
        const QString element = googleForm(reader, fullName);
        if (!skipped)
            body += element;
    }
    // A parse error anywhere in the entry rejects the whole of it, even when some body was built.
    return !reader.hasError();
}

QString encodedEmail(const QString &email)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(email));
}

// Opens the feed and writes its head only: the caller appends links, entries and the closing tag.
// Placeholders: %1 the Contacts namespace, %2 Google Data, %3 the escaped e-mail (id and title),
// %4 the feed's time, then total, start index and page size.
QString feedHead(const QString &email, const QString &updated, qsizetype total, qsizetype start, qsizetype perPage)
{
    return QStringLiteral("<?xml version='1.0' encoding='UTF-8'?><feed xmlns='http://www.w3.org/2005/Atom' "
                          "xmlns:openSearch='http://a9.com/-/spec/opensearch/1.1/' xmlns:gContact='%1' "
                          "xmlns:batch='http://schemas.google.com/gdata/batch' xmlns:gd='%2'><id>%3</id><updated>%4</updated>"
                          "<category scheme='%2#kind' term='%1#contact'/><title>%3's Contacts</title>"
                          "<openSearch:totalResults>%5</openSearch:totalResults><openSearch:startIndex>%6</openSearch:startIndex>"
                          "<openSearch:itemsPerPage>%7</openSearch:itemsPerPage>")
        .arg(kContact, kGd, escapeText(email), updated, QString::number(total), QString::number(start),
             QString::number(perPage));
}

} // namespace

QByteArray withOtherPrefixes(const QByteArray &document)
{
    // The four namespaces and the prefixes they take; they are declared once, on the root.
    static const std::pair<QString, QString> prefixes[] = {
        {kAtom, QStringLiteral("a")}, {kGd, QStringLiteral("g")}, {kContact, QStringLiteral("c")},
        {QStringLiteral("http://a9.com/-/spec/opensearch/1.1/"), QStringLiteral("o")}};
    QXmlStreamReader reader(document);
    QByteArray written;
    QXmlStreamWriter writer(&written);
    // Only start and end tags, attributes and character data are carried over; comments and
    // processing instructions in the input are not written.
    writer.writeStartDocument();
    bool isRoot = true;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            // The writer looks up the prefix declared for this namespace, so an element in Atom
            // comes out as "a:entry" and so on.
            writer.writeStartElement(reader.namespaceUri().toString(), reader.name().toString());
            for (const auto &[space, prefix] : prefixes) {
                // Declarations go on the root only; every later element reuses them through the
                // writer's namespace scope.
                if (isRoot)
                    writer.writeNamespace(space, prefix);
            }
            isRoot = false;
            for (const QXmlStreamAttribute &attribute : reader.attributes())
                writer.writeAttribute(attribute.namespaceUri().toString(), attribute.name().toString(),
                                      attribute.value().toString());
        } else if (reader.isEndElement()) {
            writer.writeEndElement();
        } else if (reader.isCharacters()) {
            writer.writeCharacters(reader.text().toString());
        }
    }
    writer.writeEndDocument();
    // Whatever was written is discarded on a parse error.
    return reader.hasError() ? document : written;
}

// Builds the self link and, when hasNext, a next link to the page after; e.g. start 26 and 25 per
// page give a next link with start-index=51.
QString GooglePeer::feedLinks(const QString &email, qsizetype start, qsizetype perPage, bool hasNext) const
{
    // Only %1 and %2 are filled here; %3 and %4 stay for the start index and page size filled per
    // link below. The '&' is written as "&amp;" because the URL sits in an XML attribute.
    const QString page = QStringLiteral("%1m8/feeds/contacts/%2/full?start-index=%3&amp;max-results=%4")
                             .arg(baseUrl(), QString::fromLatin1(QUrl::toPercentEncoding(email, "@")));
    QString links = QStringLiteral("<link rel='self' type='application/atom+xml' href='%1'/>")
                        .arg(page.arg(start).arg(perPage));
    if (hasNext)
        links += QStringLiteral("<link rel='next' type='application/atom+xml' href='%1'/>")
                     .arg(page.arg(start + perPage).arg(perPage));
    return links;
}

// Called with the lock held.
QJsonObject GooglePeer::contactsOf(const QString &email) const
{
    // An empty object for an unknown account or one without contacts, so callers need no check of
    // their own.
    return accountOf(email).value(QStringLiteral("contacts")).toObject();
}

// Called with the lock held; the change is kept before the answer.
void GooglePeer::storeContact(const QString &email, const QString &id, const QJsonObject &contact)
{
    // The nested objects are copies, so the contact set and the account are written back one level
    // at a time.
    QJsonObject account = accountOf(email);
    QJsonObject contacts = account.value(QStringLiteral("contacts")).toObject();
    contacts.insert(id, contact);
    account.insert(QStringLiteral("contacts"), contacts);
    putAccount(email, account);
    // The record is noted before saveState so that it goes into the journal line that save writes.
    noteRecordChanged({email, QStringLiteral("contacts"), id});
    saveState();
}

// Builds one entry as Google lists it: the number in "etag" becomes the quoted etag (3 gives
// gd:etag='"3"'), and the stored body of Google-form elements follows the links verbatim. The gd
// and gContact prefixes are left to the enclosing feed, or to writeContact, to declare.
QString GooglePeer::entryText(const QString &email, const QString &id, const QJsonObject &contact, bool deletedElement,
                              bool prefixed) const
{
    const QString base = QStringLiteral("http://www.google.com/m8/feeds/contacts/%1/base/%2").arg(encodedEmail(email), id);
    const QString updated = contact.value(QStringLiteral("updated")).toString();
    QString text = QStringLiteral("<entry gd:etag='&quot;%1&quot;'><id>%2</id><updated>%3</updated>")
                       .arg(QString::number(contact.value(QStringLiteral("etag")).toInt()), base, updated);
    text += QStringLiteral("<app:edited xmlns:app='http://www.w3.org/2007/app'>%1</app:edited>"
                           "<category scheme='%2#kind' term='%3#contact'/>")
                .arg(updated, kGd, kContact);
    // A deleted contact carries only its id, times, kind and the deletion marker: either a
    // gd:deleted element or a deleted membership in group 6, the group deleteGroup refuses as a
    // system group.
    if (contact.value(QStringLiteral("deleted")).toBool()) {
        text += QStringLiteral("<title></title>");
        text += deletedElement ? QStringLiteral("<gd:deleted/>")
                               : QStringLiteral("<gContact:groupMembershipInfo deleted='true' "
                                                "href='http://www.google.com/m8/feeds/groups/%1/base/6'/>")
                                     .arg(encodedEmail(email));
        return text + QStringLiteral("</entry>");
    }
    // The photo link carries an etag only once a photo has been set through userSetPhoto.
    const QString photoEtag = contact.value(QStringLiteral("photoEtag")).toString();
    text += QStringLiteral("<title>%1</title><link rel='http://schemas.google.com/contacts/2008/rel#photo' type='image/*' "
                           "href='https://www.google.com/m8/feeds/photos/media/%2/%3'%4/>"
                           "<link rel='self' type='application/atom+xml' href='https://www.google.com/m8/feeds/contacts/%2/full/%3'/>"
                           "<link rel='edit' type='application/atom+xml' href='https://www.google.com/m8/feeds/contacts/%2/full/%3'/>")
                .arg(escapeText(contact.value(QStringLiteral("title")).toString()), encodedEmail(email), id,
                     photoEtag.isEmpty() ? QString() : QStringLiteral(" gd:etag='&quot;%1&quot;'").arg(photoEtag));
    text += contact.value(QStringLiteral("body")).toString() + QStringLiteral("</entry>");
    // Only the id and updated tags get the atom prefix; writeContact declares that prefix on the
    // root it wraps the entry in.
    if (prefixed) {
        for (const char *tag : {"id", "updated"})
            text.replace(QStringLiteral("<%1>").arg(QLatin1String(tag)), QStringLiteral("<atom:%1>").arg(QLatin1String(tag)))
                .replace(QStringLiteral("</%1>").arg(QLatin1String(tag)), QStringLiteral("</atom:%1>").arg(QLatin1String(tag)));
    }
    return text;
}

// Routes the Contacts paths; false for a path that is none of them.
bool GooglePeer::contactsService(const QString &email, const httplib::Request &request, httplib::Response &response,
                                 const std::optional<Switch> &change)
{
    // The shortest Contacts path has five segments, e.g. m8/feeds/contacts/<account>/full; photo
    // paths are m8/feeds/photos/media/<account>/<id>.
    const QStringList parts = QString::fromStdString(request.path).split(u'/', Qt::SkipEmptyParts);
    if (parts.size() < 5 || parts[0] != QLatin1String("m8") || parts[1] != QLatin1String("feeds"))
        return false;
    // The account is the segment after "contacts", or after "photos/media".
    const bool isPhoto = parts[2] == QLatin1String("photos") && parts[3] == QLatin1String("media");
    const QString account = isPhoto ? parts[4] : parts[3];
    // "default" stands for the account of the request's token; any other address is left
    // unanswered here and false is returned, as for a path that is not this service's.
    if (account != email && account != QLatin1String("default"))
        return false;
    if (parts[2] == QLatin1String("contacts") && parts[4] == QLatin1String("full")) {
        // On the feed itself GET lists and POST creates; on one contact PUT replaces and DELETE
        // removes; any other method gives false.
        if (parts.size() == 5 && request.method == "GET")
            contactFeed(email, request, response, change);
        else if (parts.size() == 5 && request.method == "POST")
            writeContact(email, QString(), request, response, change);
        else if (parts.size() == 6 && request.method == "PUT")
            writeContact(email, parts[5], request, response, change);
        else if (parts.size() == 6 && request.method == "DELETE")
            deleteContact(email, parts[5], response);
        else
            return false;
        return true;
    }
    // Any method but PUT on a photo path reads the stored photo.
    if (isPhoto && parts.size() == 6) {
        contactPhoto(email, parts[5], request, response);
        return true;
    }
    if (parts[2] == QLatin1String("groups") && parts[4] == QLatin1String("full") && parts.size() == 6 &&
        request.method == "DELETE") {
        deleteGroup(email, parts[5], response);
        return true;
    }
    return false;
}

void GooglePeer::contactFeed(const QString &email, const httplib::Request &request, httplib::Response &response,
                             const std::optional<Switch> &change)
{
    // An absent or unreadable "updated-min" gives an invalid time, which makes this a full
    // listing.
    const QString minText = QString::fromStdString(request.get_param_value("updated-min"));
    const QDateTime updatedMin = QDateTime::fromString(minText, Qt::ISODateWithMs);
    // Deleted contacts are shown only on an incremental listing, so a full listing never carries
    // deletions even when "showdeleted" is asked for.
    const bool showDeleted = request.get_param_value("showdeleted") == "true" && updatedMin.isValid();
    // Under repeated-page-token the start index is ignored: every page is the first (an endless feed).
    const bool repeats = change && change->kind == SwitchKind::RepeatedPageToken;
    // Start indexes count from 1; a missing, zero or negative value reads as 1.
    const qsizetype start = repeats ? 1 : std::max(1, QString::fromStdString(request.get_param_value("start-index")).toInt());
    const QString maxText = QString::fromStdString(request.get_param_value("max-results"));
    // Under "page-size" the server pages by its own size, whatever the client asks for.
    const int ownSize = reading(QStringLiteral("page-size")).toInt();
    // E.g. a "page-size" reading of 10 gives 10 per page whatever the client asks; without it a
    // missing max-results gives 25, and "0" gives 1.
    const qsizetype perPage = ownSize > 0 ? ownSize : maxText.isEmpty() ? 25 : std::max(1, maxText.toInt());
    QList<std::pair<QString, QJsonObject>> listed;
    {
        // The matching contacts are gathered under the lock; sorting and writing the page happen
        // after it is let go.
        const std::lock_guard lock(m_mutex);
        const QJsonObject contacts = contactsOf(email);
        for (auto it = contacts.begin(); it != contacts.end(); ++it) {
            const QJsonObject contact = it.value().toObject();
            const QDateTime updated = QDateTime::fromString(contact.value(QStringLiteral("updated")).toString(), Qt::ISODateWithMs);
            if (contact.value(QStringLiteral("deleted")).toBool() && !showDeleted)
                continue;
            // A contact changed before updated-min is left out; hidesOwnWrite can further leave
            // out a client's own write, only when the listing is incremental.
            if ((updatedMin.isValid() && updated < updatedMin) ||
                hidesOwnWrite({email, QStringLiteral("contacts"), it.key()}, updatedMin.isValid()))
                continue;
            listed.append({it.key(), contact});
        }
    }
    // Stamps written by this peer share one fixed width, so text order is time order; ties go by
    // id, keeping the order the same from page to page.
    std::sort(listed.begin(), listed.end(), [](const auto &a, const auto &b) {
        const QString left = a.second.value(QStringLiteral("updated")).toString();
        const QString right = b.second.value(QStringLiteral("updated")).toString();
        return left != right ? left < right : a.first < b.first;
    });
    const bool deletedElement = change && change->kind == SwitchKind::DeletedElement;
    // totalResults counts every listed contact, not just this page's.
    QString text = feedHead(email, updatedStamp(), listed.size(), start, perPage);
    // Links as Google writes them: under "page-size", and under repeated-page-token, whose every page
    // names a next one.
    if (ownSize > 0 || repeats)
        text += feedLinks(email, start, perPage, repeats || start - 1 + perPage < listed.size());
    // Turns the 1-based start into a list index: start 26 with 25 per page writes entries 25 to
    // 49, fewer when the list ends first.
    for (qsizetype at = start - 1; at < listed.size() && at < start - 1 + perPage; ++at)
        text += entryText(email, listed.at(at).first, listed.at(at).second, deletedElement, false);
    text += QStringLiteral("</feed>");
    const QByteArray document = text.toUtf8();
    // The "prefixed-feed" reading sends the whole feed again with other prefixes for the same
    // namespaces.
    response.set_content((reading(QStringLiteral("prefixed-feed")).isEmpty() ? document : withOtherPrefixes(document))
                             .toStdString(),
                         kAtomType);
}

void GooglePeer::writeContact(const QString &email, const QString &id, const httplib::Request &request,
                              httplib::Response &response, const std::optional<Switch> &change)
{
    QString body, fullName;
    // The entry is parsed before the lock is taken; a malformed one changes nothing.
    if (!entryBody(QByteArray::fromStdString(request.body), body, fullName)) {
        sendError(response, 400, QStringLiteral("Invalid entry"));
        return;
    }
    const std::lock_guard lock(m_mutex);
    QJsonObject contacts = contactsOf(email);
    QString key = id;
    if (key.isEmpty()) {
        // New ids come from the state's "counter", shared with createGroup, in eight hex digits: a
        // counter of 26 gives "c0000001a".
        const int counter = m_state.value(QStringLiteral("counter")).toInt() + 1;
        m_state.insert(QStringLiteral("counter"), counter);
        key = QStringLiteral("c%1").arg(QString::number(counter, 16).rightJustified(8, u'0'));
    } else if (!contacts.contains(key) || contacts.value(key).toObject().value(QStringLiteral("deleted")).toBool()) {
        sendError(response, 404, QStringLiteral("Contact not found."));
        return;
    }
    // Empty for a new contact, so its etag starts at 0 + 1 = 1; an existing contact keeps its
    // photo and photo etag.
    QJsonObject contact = contacts.value(key).toObject();
    contact.insert(QStringLiteral("body"), body);
    contact.insert(QStringLiteral("title"), fullName.trimmed());
    // The peer's set clock wins over the real time; the fixed format with milliseconds keeps the
    // stamps in order as text for contactFeed's sort.
    contact.insert(QStringLiteral("updated"), m_clock.isValid() ? m_clock.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"))
                                                                : QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'")));
    contact.insert(QStringLiteral("etag"), contact.value(QStringLiteral("etag")).toInt() + 1);
    // The contact is stored and saved before the answer is built.
    storeContact(email, key, contact);
    const bool prefixed = change && change->kind == SwitchKind::PrefixedReply;
    QString text = entryText(email, key, contact, false, prefixed);
    const QString namespaces = QStringLiteral(" xmlns='%1' xmlns:gContact='%2' xmlns:gd='%3'").arg(kAtom, kContact, kGd);
    // The entry's start tag ends at the first '>', since its etag quotes are written as "&quot;";
    // the eight characters cut from the end are "</entry>".
    const qsizetype innerStart = text.indexOf(u'>') + 1;
    const QString inner = text.mid(innerStart, text.size() - innerStart - 8);
    text = prefixed ? QStringLiteral("<atom:entry xmlns:atom='%1'%2>%3</atom:entry>").arg(kAtom, namespaces, inner)
                    : QStringLiteral("<entry") + namespaces + text.mid(6);
    // userAddContact tells success by this 201 and userEditContact by 200.
    response.status = id.isEmpty() ? 201 : 200;
    response.set_content(QStringLiteral("<?xml version='1.0' encoding='UTF-8'?>").toStdString() + text.toStdString(), kAtomType);
}

void GooglePeer::deleteContact(const QString &email, const QString &id, httplib::Response &response)
{
    // Goes through the same steps as a user's deletion: 404 for an unknown or already deleted
    // contact, otherwise an empty Atom body.
    if (!userDeleteContact(email, id)) {
        sendError(response, 404, QStringLiteral("Contact not found."));
        return;
    }
    response.set_content("", kAtomType);
}

// A group goes from the account's groups (its contacts keep their memberships, as Google leaves them);
// Google's system groups cannot be deleted (403), an unknown group answers 404.
void GooglePeer::deleteGroup(const QString &email, const QString &id, httplib::Response &response)
{
    // Only the group with id "6" is refused; every other id is looked up in the account's groups.
    if (id == QLatin1String("6")) {
        sendError(response, 403, QStringLiteral("Cannot delete a system group."));
        return;
    }
    const std::lock_guard lock(m_mutex);
    QJsonObject account = accountOf(email);
    QJsonArray groups = account.value(QStringLiteral("groups")).toArray();
    // The first group with that id is removed and the state saved; no contact is touched.
    for (qsizetype at = 0; at < groups.size(); ++at) {
        if (groups.at(at)[QStringLiteral("id")].toString() != id)
            continue;
        groups.removeAt(at);
        account.insert(QStringLiteral("groups"), groups);
        putAccount(email, account);
        saveState();
        response.set_content("", kAtomType);
        return;
    }
    sendError(response, 404, QStringLiteral("Group not found."));
}

void GooglePeer::contactPhoto(const QString &email, const QString &id, const httplib::Request &request,
                              httplib::Response &response)
{
    if (request.method == "PUT") {
        // A PUT stores the photo and, on success, answers with an empty body.
        if (!userSetPhoto(email, id, QByteArray::fromStdString(request.body)))
            sendError(response, 404, QStringLiteral("Contact not found."));
        return;
    }
    QByteArray photo;
    {
        const std::lock_guard lock(m_mutex);
        const QJsonObject contact = contactsOf(email).value(id).toObject();
        // Photos are kept as base64 in the state; an unknown contact or one without a photo
        // decodes to nothing and answers 404.
        photo = QByteArray::fromBase64(contact.value(QStringLiteral("photo")).toString().toLatin1());
    }
    if (photo.isEmpty()) {
        sendError(response, 404, QStringLiteral("Photo not found."));
        return;
    }
    // Served as JPEG whatever bytes were stored.
    response.set_content(photo.toStdString(), "image/jpeg");
}

void GooglePeer::createGroup(const QString &email, const httplib::Request &request, httplib::Response &response)
{
    QXmlStreamReader reader(QByteArray::fromStdString(request.body));
    QString title;
    // Takes the text of the last Atom title anywhere in the document, not only directly under the
    // root.
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("title") &&
            reader.namespaceUri() == kAtom)
            title = reader.readElementText();
    }
    if (reader.hasError() || title.isEmpty()) {
        sendError(response, 400, QStringLiteral("Invalid group entry"));
        return;
    }
    const std::lock_guard lock(m_mutex);
    QJsonObject account = accountOf(email);
    QJsonArray groups = account.value(QStringLiteral("groups")).toArray();
    // The same counter as contact ids, written in unpadded hex: a counter of 26 gives "g1a", while
    // contacts get "c0000001a".
    const int counter = m_state.value(QStringLiteral("counter")).toInt() + 1;
    m_state.insert(QStringLiteral("counter"), counter);
    const QString id = QStringLiteral("g%1").arg(counter, 0, 16);
    groups.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("title"), title}});
    account.insert(QStringLiteral("groups"), groups);
    putAccount(email, account);
    saveState();
    response.status = 201;
    // The new group's time is the real time, not the peer's set clock.
    response.set_content(QStringLiteral("<?xml version='1.0' encoding='UTF-8'?><entry xmlns='%1' xmlns:gd='%2'>"
                                        "<id>http://www.google.com/m8/feeds/groups/%3/base/%4</id><updated>%5</updated>"
                                        "<title>%6</title></entry>")
                             .arg(kAtom, kGd, escapeText(email), id, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                                  escapeText(title))
                             .toStdString(),
                         kAtomType);
}

QString GooglePeer::userAddContact(const QString &email, const QByteArray &entry)
{
    // Sends the entry through writeContact as a POST would, without a switch, so it is parsed,
    // stored and saved the same way.
    httplib::Request request;
    request.body = entry.toStdString();
    httplib::Response response;
    writeContact(email, QString(), request, response, std::nullopt);
    if (response.status != 201)
        return {};
    const QString text = QString::fromStdString(response.body);
    // The first "/base/" in the answer is in the entry's id, e.g. ".../base/c0000001a</id>" yields
    // "c0000001a".
    const qsizetype start = text.indexOf(QStringLiteral("/base/")) + 6;
    return text.mid(start, text.indexOf(u'<', start) - start);
}

bool GooglePeer::userEditContact(const QString &email, const QString &id, const QByteArray &entry)
{
    httplib::Request request;
    request.body = entry.toStdString();
    httplib::Response response;
    writeContact(email, id, request, response, std::nullopt);
    // True only for a well-formed entry over an existing, undeleted contact.
    return response.status == 200;
}

bool GooglePeer::userDeleteContact(const QString &email, const QString &id)
{
    const std::lock_guard lock(m_mutex);
    QJsonObject contacts = contactsOf(email);
    QJsonObject contact = contacts.value(id).toObject();
    // An empty object stands for an unknown id; a second deletion is refused as well.
    if (contact.isEmpty() || contact.value(QStringLiteral("deleted")).toBool())
        return false;
    // The record becomes a tombstone of three fields, dropping body, title and photo; e.g. etag 3
    // becomes 4, and "updated" follows the set clock when there is one.
    contact = QJsonObject{{QStringLiteral("deleted"), true},
                          {QStringLiteral("etag"), contact.value(QStringLiteral("etag")).toInt() + 1},
                          {QStringLiteral("updated"), (m_clock.isValid() ? m_clock.toUTC() : QDateTime::currentDateTimeUtc())
                                                          .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"))}};
    storeContact(email, id, contact);
    return true;
}

// A photo changes the contact's photo link (its etag), not its "updated".
bool GooglePeer::userSetPhoto(const QString &email, const QString &id, const QByteArray &photo)
{
    const std::lock_guard lock(m_mutex);
    QJsonObject contacts = contactsOf(email);
    QJsonObject contact = contacts.value(id).toObject();
    if (contact.isEmpty() || contact.value(QStringLiteral("deleted")).toBool())
        return false;
    // The photo etag is derived from the bytes' hash, so each new photo changes the link's etag.
    contact.insert(QStringLiteral("photo"), QString::fromLatin1(photo.toBase64()));
    contact.insert(QStringLiteral("photoEtag"), QString::fromLatin1(QByteArray::number(qHash(photo), 16)));
    storeContact(email, id, contact);
    return true;
}

} // namespace googlepeer
