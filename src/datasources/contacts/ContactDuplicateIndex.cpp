#include "datasources/contacts/ContactDuplicateIndex.h"

#include "platform/addressbook/ABAddressBook.h"
#include "platform/addressbook/ABConstants.h"
#include "platform/addressbook/ABPerson.h"

#include <QSet>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

constexpr quint64 kFnvOffset = 14695981039346656037ULL;
constexpr quint64 kFnvPrime = 1099511628211ULL;

// Orders persons of the listing by key (std::sort, merge and search alike).
constexpr auto kByKey = [](const auto &one, const auto &other) { return one.key < other.key; };

quint64 mixed(quint64 hash, char16_t unit)
{
    return (hash ^ quint64(unit)) * kFnvPrime;
}

// Mixes in an ASCII unit folded to its lower case, as folding a text does.
quint64 mixedFolded(quint64 hash, char16_t unit)
{
    return mixed(hash, unit >= u'A' && unit <= u'Z' ? char16_t(unit + (u'a' - u'A')) : unit);
}

// Ends a text: a separator no text holds keeps "ab"+"c" apart from "a"+"bc".
quint64 closed(quint64 hash)
{
    return (hash ^ 0x1FFFFULL) * kFnvPrime;
}

// The hash of the text's case folding, mixed into the hash given. Taken by value: a text that is the
// caller's own is folded in its own block rather than copied.
quint64 mixedCaseFolded(quint64 hash, QString text)
{
    for (const QChar character : std::move(text).toCaseFolded())
        hash = mixed(hash, character.unicode());
    return hash;
}

// Folds each text as QString::compare(..., Qt::CaseInsensitive) does, so that texts it finds equal
// have one key. ASCII folds to its lower case, read in place and in the same pass that finds it ASCII:
// nearly every name is ASCII, and a folded copy of each of a book's names cost more than the rest of
// its listing.
quint64 foldedHash(quint64 hash, QString text)
{
    quint64 folded = hash;
    for (qsizetype index = 0; index < text.size(); ++index) {
        const char16_t unit = text.at(index).unicode();
        if (unit >= 0x80)
            return closed(mixedCaseFolded(hash, std::move(text)));
        folded = mixedFolded(folded, unit);
    }
    return closed(folded);
}

// The same of a text given as its UTF-8, and whether the text is empty (decoding drops a byte order
// mark in front). ASCII bytes are the UTF-16 units of their text: hashed in place, they make no text,
// whose making cost most of a listing.
std::pair<quint64, bool> foldedHashOfUtf8(quint64 hash, QByteArrayView utf8)
{
    quint64 folded = hash;
    for (const char byte : utf8) {
        if (quint8(byte) >= 0x80) {
            QString text = QString::fromUtf8(utf8);
            const bool isEmpty = text.isEmpty();
            return {foldedHash(hash, std::move(text)), isEmpty};
        }
        folded = mixedFolded(folded, char16_t(byte));
    }
    return {closed(folded), utf8.isEmpty()};
}

} // namespace

std::optional<quint64> ContactDuplicateIndex::keyOf(const QString &firstName, const QString &lastName,
                                                   const QString &organization)
{
    if (firstName.isEmpty() && lastName.isEmpty())
        return std::nullopt;
    return foldedHash(foldedHash(foldedHash(kFnvOffset, firstName), lastName), organization);
}

std::optional<quint64> ContactDuplicateIndex::keyOf(const std::array<QByteArrayView, 3> &namesUtf8)
{
    quint64 hash = kFnvOffset;
    bool hasName = false;
    for (std::size_t index = 0; index < namesUtf8.size(); ++index) {
        const auto [folded, isEmpty] = foldedHashOfUtf8(hash, namesUtf8[index]);
        hash = folded;
        hasName = hasName || (index < 2 && !isEmpty);
    }
    if (!hasName)
        return std::nullopt;
    return hash;
}

std::optional<quint64> ContactDuplicateIndex::keyOf(platform::ABPerson &person)
{
    return keyOf(person.valueForProperty(platform::kABFirstNameProperty).toString(),
                 person.valueForProperty(platform::kABLastNameProperty).toString(),
                 person.valueForProperty(platform::kABOrganizationProperty).toString());
}

QStringList ContactDuplicateIndex::candidates(const std::shared_ptr<platform::ABAddressBook> &book, const QString &firstName,
                                              const QString &lastName, const QString &organization)
{
    const std::optional<quint64> key = keyOf(firstName, lastName, organization);
    if (!key)
        return {};
    ensureListed(book);
    QStringList found = m_noted.value(*key);
    const auto folded = m_folded.constFind(*key);
    for (const QString &uniqueId : folded != m_folded.cend() ? *folded : listedIdsOf(*key)) {
        if (!m_notedKeys.contains(uniqueId))
            found.append(uniqueId);
    }
    return found;
}

QStringList ContactDuplicateIndex::listedIdsOf(quint64 key) const
{
    QStringList uniqueIds;
    const auto byKey = [](const Listed &listed, quint64 wanted) { return listed.key < wanted; };
    for (auto it = std::lower_bound(m_listed.cbegin(), m_listed.cend(), key, byKey); it != m_listed.cend() && it->key == key;
         ++it) {
        uniqueIds.append(idOf(*it));
    }
    return uniqueIds;
}

void ContactDuplicateIndex::note(platform::ABPerson &person)
{
    const QString uniqueId = person.uniqueId();
    const std::optional<quint64> key = keyOf(person);
    const auto filed = m_notedKeys.constFind(uniqueId);
    if (filed != m_notedKeys.constEnd()) {
        if (filed.value() == key)
            return;
        if (filed.value()) {
            QStringList &others = m_noted[*filed.value()];
            others.removeOne(uniqueId);
            if (others.isEmpty())
                m_noted.remove(*filed.value());
        }
    }
    if (key)
        m_noted[*key].append(uniqueId);
    m_notedKeys.insert(uniqueId, key);
    // A person with a file was saved before, so the listing may hold it.
    m_mayListNoted = m_mayListNoted || m_hasListedUnsaved || !person.fileName().isEmpty();
}

void ContactDuplicateIndex::foldNoted(const platform::ABAddressBook &book)
{
    if (m_book.lock().get() != &book || m_showing != book.showingCount()) {
        *this = ContactDuplicateIndex(m_minFoldedBeforeMerge);
        return;
    }
    if (m_notedKeys.isEmpty())
        return;
    if (m_mayListNoted)
        dropListedNoted();
    foldKeys(book);
    m_noted.clear();
    m_notedKeys.clear();
    // Persons whose files a failed save did not write stay without one, and in the listing.
    m_hasListedUnsaved = m_hasListedUnsaved || book.hasUnsavedChanges();
    m_mayListNoted = false;
    // Merged once they make a quarter of the listing, the folded persons cost each fold what it
    // filed, and the merges together a few times the listing.
    if (m_foldedCount > std::max(m_minFoldedBeforeMerge, qsizetype(m_listed.size() / 4)))
        mergeFolded();
    if (m_unusedIdBytes > m_listedIds.size() / 4)
        compactIds();
}

void ContactDuplicateIndex::ensureListed(const std::shared_ptr<platform::ABAddressBook> &book)
{
    if (m_book.lock() == book && m_showing == book->showingCount())
        return;
    // A book shows its folder anew only without unsaved changes, and another book drops those of the
    // last one: what the listing holds now is what the persons are. The last listing goes first.
    *this = ContactDuplicateIndex(m_minFoldedBeforeMerge);
    m_book = book;
    m_showing = book->showingCount();
    reserveListing(*book);
    book->visitListedPersons([this, &book](const platform::ABAddressBook::ListedPerson &listed) {
        if (const std::optional<std::array<QByteArrayView, 3>> names = listed.namesUtf8()) {
            if (const auto key = keyOf(*names)) {
                const QByteArrayView asIndexed = listed.uniqueIdUtf8();
                addListed(*key, asIndexed.isEmpty() ? QByteArrayView(listed.stamp().uniqueId.toUtf8()) : asIndexed);
            }
            return;
        }
        // A person added and not yet saved is read from the book itself.
        m_hasListedUnsaved = true;
        const QString uniqueId = listed.stamp().uniqueId;
        const auto person = std::dynamic_pointer_cast<platform::ABPerson>(book->recordForUniqueId(uniqueId));
        if (const auto key = person ? keyOf(*person) : std::nullopt)
            addListed(*key, uniqueId.toUtf8());
    });
    std::stable_sort(m_listed.begin(), m_listed.end(),
                     kByKey);
    // Shrinking copies the block: worth it only where many persons had no name to be filed under.
    if (m_listed.size() < m_listed.capacity() - m_listed.capacity() / 4)
        m_listed.shrink_to_fit();
    if (m_listedIds.size() < m_listedIds.capacity() - m_listedIds.capacity() / 4)
        m_listedIds.squeeze();
}

// Room for every person and id at once: grown step by step, each block would be copied into one
// twice its size and the listing would briefly hold about twice what it keeps.
void ContactDuplicateIndex::reserveListing(const platform::ABAddressBook &book)
{
    size_t persons = 0;
    qsizetype idBytes = 0;
    book.visitListedPersons([&persons, &idBytes](const platform::ABAddressBook::ListedPerson &listed) {
        ++persons;
        idBytes += listed.uniqueIdUtf8().size();
    });
    m_listed.reserve(persons);
    m_listedIds.reserve(idBytes);
}

void ContactDuplicateIndex::addListed(quint64 key, QByteArrayView uniqueIdUtf8)
{
    m_listed.push_back(Listed{key, quint32(m_listedIds.size()), quint32(uniqueIdUtf8.size())});
    m_listedIds.append(uniqueIdUtf8);
}

QString ContactDuplicateIndex::idOf(const Listed &listed) const
{
    return QString::fromUtf8(QByteArrayView(m_listedIds).sliced(listed.idOffset, listed.idLength));
}

// The listing's ids are matched in their UTF-8, in place: making a text of each cost the whole listing
// at every fold. An id beyond ASCII is compared as the text it decodes to, as the look-ups compare it.
void ContactDuplicateIndex::dropListedNoted()
{
    QSet<QByteArray> notedUtf8;
    notedUtf8.reserve(m_notedKeys.size());
    for (auto noted = m_notedKeys.cbegin(); noted != m_notedKeys.cend(); ++noted)
        notedUtf8.insert(noted.key().toUtf8());
    std::erase_if(m_listed, [this, &notedUtf8](const Listed &listed) {
        const QByteArray idUtf8 = QByteArray::fromRawData(m_listedIds.constData() + listed.idOffset, listed.idLength);
        const bool isAscii = std::all_of(idUtf8.cbegin(), idUtf8.cend(), [](char byte) { return quint8(byte) < 0x80; });
        if (isAscii ? !notedUtf8.contains(idUtf8) : !m_notedKeys.contains(idOf(listed)))
            return false;
        m_unusedIdBytes += listed.idLength;
        return true;
    });
    for (QStringList &uniqueIds : m_folded)
        m_foldedCount -= uniqueIds.removeIf([this](const QString &uniqueId) { return m_notedKeys.contains(uniqueId); });
}

// A key's persons lie in the listing's order, which the run's saves change only where they added
// persons: those are put where a new listing would have them, among the others of their key.
void ContactDuplicateIndex::foldKeys(const platform::ABAddressBook &book)
{
    for (auto noted = m_noted.cbegin(); noted != m_noted.cend(); ++noted) {
        auto folded = m_folded.find(noted.key());
        if (folded == m_folded.end()) {
            folded = m_folded.insert(noted.key(), listedIdsOf(noted.key()));
            m_foldedCount += folded->size();
        }
        folded->append(noted.value());
        m_foldedCount += noted.value().size();
        if (folded->size() > 1)
            orderLikeTheBook(book, *folded);
    }
}

void ContactDuplicateIndex::orderLikeTheBook(const platform::ABAddressBook &book, QStringList &uniqueIds)
{
    std::vector<std::pair<qsizetype, QString>> placed;
    placed.reserve(size_t(uniqueIds.size()));
    for (const QString &uniqueId : std::as_const(uniqueIds)) {
        // A person the book no longer lists (removed since) goes last; the caller finds no record.
        const std::optional<qsizetype> position = book.listingPosition(uniqueId);
        placed.emplace_back(position.value_or(std::numeric_limits<qsizetype>::max()), uniqueId);
    }
    std::stable_sort(placed.begin(), placed.end(), [](const auto &one, const auto &other) { return one.first < other.first; });
    for (qsizetype index = 0; index < uniqueIds.size(); ++index)
        uniqueIds[index] = std::move(placed[size_t(index)].second);
}

// The listing's persons of the folded keys give way to the folded ones, added in key order and then
// merged in: each key's persons keep their folded order.
void ContactDuplicateIndex::mergeFolded()
{
    std::erase_if(m_listed, [this](const Listed &listed) {
        if (!m_folded.contains(listed.key))
            return false;
        m_unusedIdBytes += listed.idLength;
        return true;
    });
    std::vector<quint64> keys;
    keys.reserve(size_t(m_folded.size()));
    qsizetype idBytes = m_listedIds.size();
    for (auto it = m_folded.cbegin(); it != m_folded.cend(); ++it) {
        keys.push_back(it.key());
        for (const QString &uniqueId : it.value())
            idBytes += uniqueId.toUtf8().size();
    }
    std::sort(keys.begin(), keys.end());
    m_listed.reserve(m_listed.size() + size_t(m_foldedCount));
    m_listedIds.reserve(idBytes);
    const auto listedEnd = std::ptrdiff_t(m_listed.size());
    for (const quint64 key : keys) {
        for (const QString &uniqueId : m_folded.value(key))
            addListed(key, uniqueId.toUtf8());
    }
    std::inplace_merge(m_listed.begin(), m_listed.begin() + listedEnd, m_listed.end(), kByKey);
    m_folded.clear();
    m_foldedCount = 0;
}

void ContactDuplicateIndex::compactIds()
{
    QByteArray ids;
    ids.reserve(m_listedIds.size() - m_unusedIdBytes);
    for (Listed &listed : m_listed) {
        const auto offset = quint32(ids.size());
        ids.append(QByteArrayView(m_listedIds).sliced(listed.idOffset, listed.idLength));
        listed.idOffset = offset;
    }
    m_listedIds = std::move(ids);
    m_unusedIdBytes = 0;
}
