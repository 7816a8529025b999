#include "sync/HMIdentifierGraphArchive.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/FileBytes.h"
#include "platform/foundation/KeyedArchiveFormat.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/PropertyListBinary.h"
#include "sync/HMIdentifierGraph.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <limits>
#include <span>
#include <vector>

using namespace platform::keyedarchive;
using Document = platform::binaryplist::Document;
using Shape = Document::Shape;
using platform::KeyedUnarchiver;
using PackedValue = HMIdentifierGraphEntry::PackedValue;
using EntryPlace = HMIdentifierGraphArchive::EntryPlace;
using EntryPlaces = HMIdentifierGraphArchive::EntryPlaces;

namespace {

const QString kGraphClassText = QStringLiteral("HMIdentifierGraph");
// The keys' texts kept, each made once; an archive names the same few keys over and over. Any
// others are made each time they are met.
constexpr size_t kMaxKeptKeys = 64;
static_assert(kMaxKeptKeys < 255, "a kept key's place is one byte");
// Entries read between two calls of a reader's releasePages: some hundred kilobytes of a file.
constexpr quint64 kEntriesPerRelease = 1024;
// The most pairs of a dictionary inside an entry packed in one append when they are all texts.
constexpr size_t kMaxQuickItems = 4;

// The classes the reader tells apart; any other is read by KeyedUnarchiver. Unreadable: the
// dictionary names no readable class entry. Unknown: the class entry was not read yet.
enum class ClassKind : quint8 { Unknown, Other, Graph, List, Dictionary, Date, Int32, Unreadable };

// Where a reference is wanted, what is no reference to an entry of the table. References and
// classes are answered as plain numbers: they are read several times for every entry, and a
// wrapped answer is stored and read back whole, which stalls when it was stored piece by piece.
constexpr quint64 kNoReference = std::numeric_limits<quint64>::max();

// What a key's text is to a scan of a graph's entries: one of the keys it reads of each entry, or
// another.
enum class WellKnownRole : quint8 { Unknown, HmUid, NativeId, UnconfirmedAdd, Other };

class LeftEntries;

using OwnKey = platform::ArchiveOwnKeys::Key;
using OwnFields = platform::ArchiveOwnKeys::Fields;

std::optional<quint64> fieldOf(const OwnFields &fields, OwnKey key)
{
    return fields[size_t(key)];
}

// Reads a graph's archive as KeyedUnarchiver and HMIdentifierGraph::initWithCoder read it, packing
// each entry's pairs as they are met, in the order the archive holds them, through the arena the
// unarchiver's visitor packs with: the entries are the same bytes. It accepts only what it is sure
// the unarchiver accepts: every check the unarchiver makes on the way is made here too, and at
// anything else (a failing check, a value it does not know, a shape it is not sure of) it gives up,
// and the caller reads the archive with the unarchiver, which accepts or refuses it.
// Each text of the table is read where it stands; a key's text is made once.
class GraphFileReader final
{
public:
    GraphFileReader(KeyedUnarchiver::Frame frame, const std::function<void()> &releasePages)
        : m_document(std::move(frame.document)), m_top(frame.top), m_entries(m_document.elementsOf(frame.objects)),
          m_remainingSteps(KeyedUnarchiver::stepBudgetFor(m_entries.size())), m_names(size_t(m_entries.size())),
          m_states(size_t(m_entries.size()), Unseen), m_releasePages(releasePages)
    {
    }

    // The graph, each entry read whole (no source) or, with a source, left in the file where it
    // can be (HMIdentifierGraphEntry::leftInFile): the reader then stays with the source, which reads
    // such entries with it when first needed.
    // With places (see graphLeftInFile), the entries are left in the file as they say, or the scan
    // fills them.
    std::optional<std::unique_ptr<HMIdentifierGraph>> read(const QString &rootKey,
                                                           const std::shared_ptr<LeftEntries> &source = {},
                                                           EntryPlaces *places = nullptr)
    {
        m_source = source;
        m_places = places;
        const quint64 graphIndex = rootKey.startsWith(QLatin1Char('$')) ? kNoReference : referenceUnder(m_top, rootKey);
        if (graphIndex == kNoReference || graphIndex == 0 || !consumeStep())
            return std::nullopt;
        const quint64 graphObject = m_entries.at(graphIndex);
        const std::optional<OwnFields> fields = ownFieldsOf(graphObject);
        if (!fields || classOf(*fields) != ClassKind::Graph)
            return std::nullopt;
        auto graph = std::make_unique<HMIdentifierGraph>();
        HMIdentifierGraph::Entries entries;
        if (!readEntries(graphObject, graphIndex, entries))
            return std::nullopt;
        m_source.reset();
        m_places = nullptr;
        const std::optional<QDateTime> date = lastSyncDate(graphObject, graphIndex);
        if (!date)
            return std::nullopt;
        graph->setEntries(entries, m_arena.mayHoldUnconfirmedAdd() ? HMIdentifierGraph::UnconfirmedAdds::Unknown
                                                                   : HMIdentifierGraph::UnconfirmedAdds::None);
        graph->setLastSyncDate(*date);
        return graph;
    }

private:
    // The entry a reference object names; kNoReference when it is no reference to an entry of the
    // table.
    quint64 referenceAt(quint64 object) const
    {
        const std::optional<quint64> uid = m_document.uidAt(object);
        return uid && *uid < m_entries.size() ? *uid : kNoReference;
    }

    // The entry under a key of a dictionary of the table; nil (0) when the key is missing.
    quint64 referenceUnder(quint64 dictionary, const QString &key) const
    {
        const std::optional<quint64> field = m_document.valueForKey(dictionary, key);
        return field ? referenceAt(*field) : 0;
    }

    // Lets go of the file's pages read so far after every kEntriesPerRelease entries of the list.
    void releasePagesAfter(quint64 position) const
    {
        if (m_releasePages && (position + 1) % kEntriesPerRelease == 0)
            m_releasePages();
    }

    bool consumeStep()
    {
        if (m_remainingSteps == 0)
            return false;
        --m_remainingSteps;
        return true;
    }

    std::optional<OwnFields> ownFieldsOf(quint64 dictionary) { return m_ownKeys.fieldsOf(m_document, dictionary); }
    // The same into the caller's fields, for the reads made for every entry.
    bool ownFieldsOf(quint64 dictionary, OwnFields &fields) { return m_ownKeys.fieldsOf(m_document, dictionary, fields); }

    // The class a dictionary's "$class" names, each class entry read once.
    ClassKind classOf(const OwnFields &fields)
    {
        const std::optional<quint64> classField = fieldOf(fields, OwnKey::Class);
        const quint64 index = classField ? referenceAt(*classField) : kNoReference;
        if (index == kNoReference)
            return ClassKind::Unreadable;
        Name &name = m_names[index];
        if (name.kind == ClassKind::Unknown)
            name.kind = classAt(index);
        return name.kind;
    }

    ClassKind classAt(quint64 index) const
    {
        const quint64 classEntry = m_entries.at(index);
        if (m_document.shapeOf(classEntry) != Shape::Dictionary)
            return ClassKind::Unreadable;
        const std::optional<quint64> field = m_document.valueForKey(classEntry, kClassNameKeyText);
        const platform::Result<QVariant> name =
            field && m_document.shapeOf(*field) == Shape::Leaf ? m_document.leafAt(*field) : platform::Result<QVariant>(QVariant());
        if (!name || name->typeId() != QMetaType::QString)
            return ClassKind::Unreadable;
        const QString &text = *static_cast<const QString *>(name->constData());
        if (text == kGraphClassText)
            return ClassKind::Graph;
        if (text == kArrayClass || text == kMutableArrayClass)
            return ClassKind::List;
        if (text == kDictionaryClass || text == kMutableDictionaryClass)
            return ClassKind::Dictionary;
        if (text == kInt32Class)
            return ClassKind::Int32;
        return text == kDateClass ? ClassKind::Date : ClassKind::Other;
    }

public:
    // The entry at the list's element, read whole for an entry left in the file; nullopt where the
    // reading gives up. Each reading starts with the full budgets, and what it read as nested values
    // is not remembered: entries are read one at a time, in any order, each as reading the whole
    // list reads it.
    std::optional<HMIdentifierGraphEntry> entryAt(quint64 element);

private:
    bool readEntries(quint64 graphObject, quint64 graphIndex, HMIdentifierGraph::Entries &entries);
    bool readEntry(quint64 element);
    bool readWholeEntry(quint64 element, HMIdentifierGraph::Entries &entries);
    bool leaveEntries(const Document::Elements &items, HMIdentifierGraph::Entries &entries);
    bool scanEntry(quint64 element, qsizetype position, HMIdentifierGraph::Entries &entries);
    bool placeEntry(quint64 element, qsizetype position, const EntryPlace &place, HMIdentifierGraph::Entries &entries);
    WellKnownRole keyRoleAt(quint64 keyElement);
    WellKnownRole roleOf(quint64 keyIndex);
    bool pairsOf(const OwnFields &fields, Document::Slots &pairs) const;
    bool readPair(quint64 keyElement, quint64 valueElement);
    bool packPairValue(const QString &key, quint64 index, quint64 &nodes);
    bool packValue(quint64 index, int depth, quint64 &nodes);
    bool packObjectAt(quint64 index, const OwnFields &fields, ClassKind kind, int depth, quint64 &nodes);
    bool packLeaf(quint64 object, int depth);
    bool packObject(const OwnFields &fields, ClassKind kind, int depth, quint64 &nodes);
    bool packList(const OwnFields &fields, int depth, quint64 &nodes);
    bool packDictionary(const OwnFields &fields, int depth, quint64 &nodes);
    bool packTextDictionary(const Document::Slots &pairs, quint64 &nodes);
    bool packInt32(const OwnFields &fields);
    const QString *keyAt(quint64 index);
    std::optional<qint64> dateMsecsIn(const OwnFields &fields);
    std::optional<QDateTime> lastSyncDate(quint64 graphObject, quint64 graphIndex);

    Document m_document;
    quint64 m_top = 0;
    Document::Elements m_entries;
    quint64 m_remainingSteps = 0;
    quint64 m_expandedValues = 1;
    platform::ArchiveOwnKeys m_ownKeys;
    // By entry, what reading it as a class or as a key found: looked up at once for the many
    // dictionaries naming the same few classes and keys.
    struct Name
    {
        ClassKind kind = ClassKind::Unknown;
        // One past the key's place in m_keys; 0 when it is not kept.
        quint8 key = 0;
        // What the key's text is to a scan of the entries.
        WellKnownRole role = WellKnownRole::Unknown;
    };
    std::vector<Name> m_names;
    std::vector<QString> m_keys;
    QString m_unkeptKey;
    // By entry: whether it is being read (a list or dictionary that names it again contains
    // itself), or was read as a nested value (one named twice is left to the unarchiver, which
    // shares it).
    enum State : quint8 { Unseen, InProgress, ReadAsValue };
    std::vector<State> m_states;
    HMIdentifierGraphEntry::Arena m_arena;
    // Called every kEntriesPerRelease entries; may be empty.
    const std::function<void()> &m_releasePages;
    // While the list is read, the source of entries left in the file; null when each is read whole.
    std::shared_ptr<LeftEntries> m_source;
    // While the list is read with places: the places to take, or (empty) to fill; null without.
    EntryPlaces *m_places = nullptr;
    // While an entry left in the file is read (m_isForgettingValues), the nested values it read, to
    // forget after; kept from one such entry to the next.
    std::vector<quint64> m_readValues;
    bool m_isForgettingValues = false;
    // The value being packed.
    QByteArray m_packing;
};

// The entries of a graph file left in it: the file's bytes, the reader that scanned them, which reads
// each entry when first needed, and what the scan found of each. Entries left in the file share
// ownership of it. Reading is serialised: copies of one entry may be read on any thread.
class LeftEntries final : public HMIdentifierGraphEntry::FileSource, public std::enable_shared_from_this<LeftEntries>
{
public:
    using LeftInFile = HMIdentifierGraphEntry::LeftInFile;

    LeftEntries(std::shared_ptr<const platform::FileBytes> file, QString rootKey)
        : m_file(std::move(file)), m_rootKey(std::move(rootKey)),
          m_releasePages([file = m_file.get()] { file->releaseResidentPages(); })
    {
    }

    const QByteArray &bytes() const { return m_file->bytes(); }
    // Lets go of the pages of a mapped file read so far; they are read again from the file when
    // needed. The reader kept here calls it as its scan goes.
    const std::function<void()> &releasePages() const { return m_releasePages; }
    // Whether an entry of the element and list position can be left in the file: a left entry keeps
    // both in 32 bits, which every graph file within its cap needs.
    static bool canLeave(quint64 element, qsizetype position)
    {
        return element <= std::numeric_limits<quint32>::max() && quint64(position) <= std::numeric_limits<quint32>::max();
    }
    // The entry at the list's position, the next one, left in the file with the identifiers the place
    // names (which fits the file, and is not to be read whole); canLeave must hold.
    HMIdentifierGraphEntry leave(qsizetype position, quint64 element, const EntryPlace &place)
    {
        LeftInFile &left = nextLeft();
        left.source = this;
        left.text = bytes().constData();
        left.element = quint32(element);
        left.position = quint32(position);
        left.hmUid = {place.hmUidAt, place.hmUidLength};
        left.nativeId = {place.nativeIdAt, place.nativeIdLength};
        return HMIdentifierGraphEntry::leftInFile(std::shared_ptr<const LeftInFile>(shared_from_this(), &left));
    }
    void keepReader(std::unique_ptr<GraphFileReader> reader) { m_reader = std::move(reader); }
    // An entry's place from the identifiers the scan found in the file's bytes.
    EntryPlace placeOf(std::optional<QByteArrayView> hmUid, std::optional<QByteArrayView> nativeId) const
    {
        const QByteArrayView file(bytes());
        const auto isInFile = [&file](std::optional<QByteArrayView> text) {
            return !text || (text->data() >= file.data() && text->data() + text->size() <= file.data() + file.size() &&
                             text->data() - file.data() < qsizetype(EntryPlace::kReadWhole));
        };
        // Texts found anywhere else are not named by a place: the entry is read whole instead.
        if (!isInFile(hmUid) || !isInFile(nativeId))
            return {EntryPlace::kReadWhole};
        const auto at = [&file](std::optional<QByteArrayView> text) {
            return text ? quint32(text->data() - file.data()) : EntryPlace::kAbsent;
        };
        return {at(hmUid), hmUid ? quint32(hmUid->size()) : 0, at(nativeId), nativeId ? quint32(nativeId->size()) : 0};
    }
    // Whether every text the places name lies within the file.
    bool fits(const EntryPlaces &places) const
    {
        const auto fitsText = [size = quint64(bytes().size())](quint32 at, quint32 length) {
            return at == EntryPlace::kAbsent || quint64(at) + length <= size;
        };
        return std::all_of(places.begin(), places.end(), [&fitsText](const EntryPlace &place) {
            return place.hmUidAt == EntryPlace::kReadWhole ||
                   (fitsText(place.hmUidAt, place.hmUidLength) && fitsText(place.nativeIdAt, place.nativeIdLength));
        });
    }
    HMIdentifierGraphEntry entryAt(const LeftInFile &place) const override;

private:
    static_assert(EntryPlace::kAbsent == LeftInFile::TextPlace::kAbsent);
    // Left entries are made in blocks that never move, so that the entries handed out stay where
    // they are, with one allocation for many of them.
    static constexpr qsizetype kLeftPerBlock = 1024;

    LeftInFile &nextLeft()
    {
        if (m_leftCount % kLeftPerBlock == 0)
            m_leftBlocks.push_back(std::make_unique<LeftInFile[]>(kLeftPerBlock));
        return m_leftBlocks.back()[m_leftCount++ % kLeftPerBlock];
    }
    HMIdentifierGraphEntry unarchivedEntryAt(const LeftInFile &place) const;

    std::shared_ptr<const platform::FileBytes> m_file;
    QString m_rootKey;
    // Before the reader, which refers to it: it outlives the reader.
    std::function<void()> m_releasePages;
    std::vector<std::unique_ptr<LeftInFile[]>> m_leftBlocks;
    qsizetype m_leftCount = 0;
    mutable std::mutex m_mutex;
    mutable std::unique_ptr<GraphFileReader> m_reader;
    // The file's entries as KeyedUnarchiver reads them, for an entry the reader is not sure of.
    mutable std::optional<HMIdentifierGraph::Entries> m_unarchived;
};

HMIdentifierGraphEntry LeftEntries::entryAt(const LeftInFile &place) const
{
    const std::lock_guard lock(m_mutex);
    if (std::optional<HMIdentifierGraphEntry> entry = m_reader->entryAt(place.element))
        return std::move(*entry);
    return unarchivedEntryAt(place);
}

// An entry holding what the reader is not sure of (a value of a kind it does not know, a value named
// from two entries) is the one KeyedUnarchiver reads of the whole file, as a whole reading would
// have given it. A file that reader refuses too was damaged after the scan found it whole: the
// entry keeps the identifiers the scan found, and the error is logged.
HMIdentifierGraphEntry LeftEntries::unarchivedEntryAt(const LeftInFile &place) const
{
    if (!m_unarchived) {
        const platform::Result<std::unique_ptr<HMIdentifierGraph>> graph =
            KeyedUnarchiver::unarchiveObject<HMIdentifierGraph>(bytes(), m_rootKey);
        m_unarchived = graph && *graph ? (*graph)->entries() : HMIdentifierGraph::Entries();
    }
    if (place.position < m_unarchived->size())
        return m_unarchived->at(place.position);
    DDLogError(QStringLiteral("An identifier graph entry can no longer be read from its file; its identifiers are kept"));
    QVariantMap identifiers;
    if (const std::optional<QByteArrayView> hmUid = place.hmUidText())
        identifiers.insert(QStringLiteral("hmUid"), QString::fromLatin1(*hmUid));
    if (const std::optional<QByteArrayView> nativeId = place.nativeIdText())
        identifiers.insert(QStringLiteral("nativeId"), QString::fromLatin1(*nativeId));
    return HMIdentifierGraphEntry(identifiers);
}

// The list under "identifierDictionaries", each of its dictionaries packed as an entry. A missing
// or nil list is an empty one.
bool GraphFileReader::readEntries(quint64 graphObject, quint64 graphIndex, HMIdentifierGraph::Entries &entries)
{
    const std::optional<quint64> field = m_document.valueForKey(graphObject, HMIdentifierGraph::kIdentifierDictionariesKey);
    const quint64 listIndex = field ? referenceAt(*field) : 0;
    if (listIndex == kNoReference)
        return false;
    if (listIndex == 0)
        return true;
    const quint64 list = m_entries.at(listIndex);
    const std::optional<OwnFields> fields = ownFieldsOf(list);
    const std::optional<quint64> objects = fields ? fieldOf(*fields, OwnKey::Objects) : std::nullopt;
    const std::optional<Document::Elements> items = objects ? m_document.arrayElementsOf(*objects) : std::nullopt;
    if (!items || classOf(*fields) != ClassKind::List || listIndex == graphIndex || !consumeStep())
        return false;
    m_states[graphIndex] = InProgress;
    m_states[listIndex] = InProgress;
    // Room for as many entries as the archive has objects at most: a list naming entries over and
    // over is read item by item, not given room for its length first.
    entries.reserve(qsizetype(std::min<quint64>(items->size(), m_entries.size())));
    if (m_source)
        return leaveEntries(*items, entries);
    for (quint64 position = 0; position < items->size(); ++position) {
        if (!readEntry(items->at(position)))
            return false;
        entries.append(m_arena.end());
        releasePagesAfter(position);
    }
    return true;
}

// Packs the dictionary a list's element names into the arena, between its begin and end.
bool GraphFileReader::readEntry(quint64 element)
{
    const quint64 index = referenceAt(element);
    OwnFields fields;
    if (index == kNoReference || index == 0 || !ownFieldsOf(m_entries.at(index), fields) ||
        classOf(fields) != ClassKind::Dictionary) {
        return false;
    }
    Document::Slots pairs;
    if (!pairsOf(fields, pairs) || m_states[index] == InProgress || !consumeStep())
        return false;
    const State before = m_states[index];
    m_states[index] = InProgress;
    m_arena.begin();
    for (quint64 position = 0; position < pairs.keys.size(); ++position) {
        if (!readPair(pairs.keys.at(position), pairs.values.at(position)))
            return false;
    }
    m_states[index] = before;
    return true;
}

bool GraphFileReader::readWholeEntry(quint64 element, HMIdentifierGraph::Entries &entries)
{
    if (!readEntry(element))
        return false;
    entries.append(m_arena.end());
    return true;
}

// Each entry of the list left in the file or read whole: as the places taken say, or as the scan
// finds, noting what it finds where places are to be filled. Places that do not fit the list or the
// file are not taken but emptied, and the list is scanned.
bool GraphFileReader::leaveEntries(const Document::Elements &items, HMIdentifierGraph::Entries &entries)
{
    const bool isPlaced = m_places && !m_places->empty();
    if (isPlaced && (m_places->size() != items.size() || !m_source->fits(*m_places))) {
        m_places->clear();
        m_places = nullptr;
    }
    for (quint64 position = 0; position < items.size(); ++position) {
        const bool isLeft = isPlaced && m_places
                                ? placeEntry(items.at(position), qsizetype(position), m_places->at(position), entries)
                                : scanEntry(items.at(position), qsizetype(position), entries);
        if (!isLeft)
            return false;
        releasePagesAfter(position);
    }
    return true;
}

// The entry as its place says: read whole, or left in the file with the identifiers it names.
bool GraphFileReader::placeEntry(quint64 element, qsizetype position, const EntryPlace &place,
                                 HMIdentifierGraph::Entries &entries)
{
    if (place.hmUidAt == EntryPlace::kReadWhole || !LeftEntries::canLeave(element, position))
        return readWholeEntry(element, entries);
    entries.append(m_source->leave(position, element, place));
    return true;
}

// Checks the dictionary the element names as readEntry does, and each pair's key and reference, and
// finds its "hmUid" and "nativeId" where each is an ASCII text. An entry holding either in another
// form, or holding "isUnconfirmedAdd", is read whole now; any other is left in the file.
bool GraphFileReader::scanEntry(quint64 element, qsizetype position, HMIdentifierGraph::Entries &entries)
{
    const quint64 index = referenceAt(element);
    OwnFields fields;
    Document::Slots pairs;
    if (index == kNoReference || index == 0 || !ownFieldsOf(m_entries.at(index), fields) ||
        classOf(fields) != ClassKind::Dictionary || !pairsOf(fields, pairs) || m_states[index] == InProgress) {
        return false;
    }
    std::optional<QByteArrayView> hmUid;
    std::optional<QByteArrayView> nativeId;
    bool isReadWhole = false;
    for (quint64 slot = 0; slot < pairs.keys.size(); ++slot) {
        const WellKnownRole role = keyRoleAt(pairs.keys.at(slot));
        if (role == WellKnownRole::Other)
            continue;
        const quint64 valueIndex = role != WellKnownRole::Unknown ? referenceAt(pairs.values.at(slot)) : kNoReference;
        if (valueIndex == kNoReference)
            return false;
        const bool isIdentifier = role != WellKnownRole::UnconfirmedAdd && valueIndex != 0;
        const std::optional<QByteArrayView> text =
            isIdentifier ? m_document.asciiTextAt(m_entries.at(valueIndex)) : std::nullopt;
        isReadWhole = isReadWhole || !text;
        (role == WellKnownRole::HmUid ? hmUid : nativeId) = text;
    }
    const EntryPlace place = isReadWhole ? EntryPlace{EntryPlace::kReadWhole} : m_source->placeOf(hmUid, nativeId);
    if (m_places)
        m_places->push_back(place);
    return placeEntry(element, position, place, entries);
}

// The role of the key a dictionary's key reference names; Unknown for a reference to no text.
WellKnownRole GraphFileReader::keyRoleAt(quint64 keyElement)
{
    const quint64 keyIndex = referenceAt(keyElement);
    if (keyIndex == kNoReference)
        return WellKnownRole::Unknown;
    const WellKnownRole known = m_names[keyIndex].role;
    return known != WellKnownRole::Unknown || !keyAt(keyIndex) ? known : roleOf(keyIndex);
}

// The role of a key's text, found once per entry of the table.
WellKnownRole GraphFileReader::roleOf(quint64 keyIndex)
{
    Name &name = m_names[keyIndex];
    if (name.role == WellKnownRole::Unknown) {
        const QString &key = *keyAt(keyIndex);
        name.role = key == QLatin1StringView("hmUid")              ? WellKnownRole::HmUid
                    : key == QLatin1StringView("nativeId")         ? WellKnownRole::NativeId
                    : key == QLatin1StringView("isUnconfirmedAdd") ? WellKnownRole::UnconfirmedAdd
                                                                   : WellKnownRole::Other;
    }
    return name.role;
}

std::optional<HMIdentifierGraphEntry> GraphFileReader::entryAt(quint64 element)
{
    const quint64 index = referenceAt(element);
    if (index == kNoReference || index == 0)
        return std::nullopt;
    m_readValues.clear();
    m_isForgettingValues = true;
    m_remainingSteps = KeyedUnarchiver::stepBudgetFor(m_entries.size());
    m_expandedValues = 1;
    const State before = m_states[index];
    const bool isRead = readEntry(element);
    m_isForgettingValues = false;
    m_states[index] = before;
    for (const quint64 value : m_readValues)
        m_states[value] = Unseen;
    return isRead ? std::optional(m_arena.end()) : std::nullopt;
}

// A dictionary's lists of keys and values; false when it lacks either or they differ in length.
bool GraphFileReader::pairsOf(const OwnFields &fields, Document::Slots &pairs) const
{
    const std::optional<quint64> keysField = fieldOf(fields, OwnKey::Keys);
    const std::optional<quint64> valuesField = fieldOf(fields, OwnKey::Objects);
    const auto keys = keysField ? m_document.arrayElementsOf(*keysField) : std::nullopt;
    const auto values = valuesField ? m_document.arrayElementsOf(*valuesField) : std::nullopt;
    if (!keys || !values || keys->size() != values->size())
        return false;
    pairs = Document::Slots{*keys, *values};
    return true;
}

// One pair, its value packed as the unarchiver's visitor packs it.
bool GraphFileReader::readPair(quint64 keyElement, quint64 valueElement)
{
    const quint64 keyIndex = referenceAt(keyElement);
    const quint64 valueIndex = keyIndex != kNoReference ? referenceAt(valueElement) : kNoReference;
    const QString *key = valueIndex != kNoReference ? keyAt(keyIndex) : nullptr;
    if (!key)
        return false;
    quint64 nodes = 0;
    if (!packPairValue(*key, valueIndex, nodes))
        return false;
    m_expandedValues += nodes;
    return m_expandedValues <= KeyedUnarchiver::kMaxExpandedValues;
}

// Adds a pair to the entry: a text as it stands in the file, a date as its moment, any other value
// packed as a value inside a list. nodes counts what the value expands to.
bool GraphFileReader::packPairValue(const QString &key, quint64 index, quint64 &nodes)
{
    const quint64 object = m_entries.at(index);
    if (const std::optional<QByteArrayView> ascii = index == 0 ? std::nullopt : m_document.asciiTextAt(object)) {
        m_arena.addText(key, *ascii);
        nodes += 1;
        return true;
    }
    OwnFields fields;
    const bool isObject = index != 0 && ownFieldsOf(object, fields);
    // The class is read once: packObjectAt is given it.
    const ClassKind kind = isObject ? classOf(fields) : ClassKind::Unreadable;
    if (kind == ClassKind::Date) {
        const std::optional<qint64> msecs = dateMsecsIn(fields);
        if (msecs)
            m_arena.addUtcDate(key, *msecs);
        nodes += 1;
        return msecs.has_value();
    }
    // The fields just read are not read again.
    m_packing.resize(0);
    if (!isObject)
        return packValue(index, 0, nodes) && m_arena.addPacked(key, m_packing);
    nodes += 1;
    return packObjectAt(index, fields, kind, 0, nodes) && m_arena.addPacked(key, m_packing);
}

// A value named by its entry, as the unarchiver decodes it and an entry packs what it decoded.
bool GraphFileReader::packValue(quint64 index, int depth, quint64 &nodes)
{
    nodes += 1;
    if (index == 0) {
        PackedValue::appendValue(m_packing, QVariant(), depth);
        return true;
    }
    const quint64 object = m_entries.at(index);
    const Shape shape = m_document.shapeOf(object);
    if (shape == Shape::Leaf)
        return packLeaf(object, depth);
    OwnFields fields;
    return shape == Shape::Dictionary && ownFieldsOf(object, fields) &&
           packObjectAt(index, fields, classOf(fields), depth, nodes);
}

// A dictionary of the table whose own fields and class were read, as packValue packs it.
bool GraphFileReader::packObjectAt(quint64 index, const OwnFields &fields, ClassKind kind, int depth, quint64 &nodes)
{
    if (m_states[index] != Unseen || !consumeStep())
        return false;
    m_states[index] = InProgress;
    const bool isPacked = packObject(fields, kind, depth, nodes);
    m_states[index] = ReadAsValue;
    if (m_isForgettingValues)
        m_readValues.push_back(index);
    return isPacked;
}

bool GraphFileReader::packLeaf(quint64 object, int depth)
{
    return HMIdentifierGraphArchive::packLeaf(m_document, object, depth, m_packing);
}

// A value the archive keeps as a small object of its own.
bool GraphFileReader::packObject(const OwnFields &fields, ClassKind kind, int depth, quint64 &nodes)
{
    switch (kind) {
    case ClassKind::Date: {
        const std::optional<qint64> msecs = dateMsecsIn(fields);
        if (msecs)
            PackedValue::appendUtcDate(m_packing, *msecs);
        return msecs.has_value();
    }
    case ClassKind::Int32:
        return packInt32(fields);
    case ClassKind::List:
        return depth < PackedValue::kMaxNesting && packList(fields, depth, nodes);
    case ClassKind::Dictionary:
        return depth < PackedValue::kMaxNesting && packDictionary(fields, depth, nodes);
    default:
        return false;
    }
}

bool GraphFileReader::packList(const OwnFields &fields, int depth, quint64 &nodes)
{
    const std::optional<quint64> objects = fieldOf(fields, OwnKey::Objects);
    const std::optional<Document::Elements> items = objects ? m_document.arrayElementsOf(*objects) : std::nullopt;
    if (!items)
        return false;
    const qsizetype mark = PackedValue::appendListStart(m_packing, items->size());
    for (quint64 position = 0; position < items->size(); ++position) {
        const quint64 item = referenceAt(items->at(position));
        if (item == kNoReference || !packValue(item, depth + 1, nodes))
            return false;
    }
    PackedValue::appendContainerEnd(m_packing, mark);
    return true;
}

// A dictionary whose keys are ASCII texts in key order, each once, as the archiver writes them;
// any other is left to the unarchiver.
bool GraphFileReader::packDictionary(const OwnFields &fields, int depth, quint64 &nodes)
{
    Document::Slots pairs;
    if (!pairsOf(fields, pairs))
        return false;
    if (packTextDictionary(pairs, nodes))
        return true;
    const qsizetype mark = PackedValue::appendDictionaryStart(m_packing, pairs.keys.size());
    QByteArrayView lastKey;
    for (quint64 position = 0; position < pairs.keys.size(); ++position) {
        const quint64 keyIndex = referenceAt(pairs.keys.at(position));
        const quint64 valueIndex = keyIndex != kNoReference ? referenceAt(pairs.values.at(position)) : kNoReference;
        const std::optional<QByteArrayView> key = valueIndex != kNoReference && keyIndex != 0
                                                      ? m_document.asciiTextAt(m_entries.at(keyIndex))
                                                      : std::nullopt;
        if (!key || (position > 0 && !(lastKey < *key)))
            return false;
        lastKey = *key;
        PackedValue::appendItemKey(m_packing, *key);
        if (!packValue(valueIndex, depth + 1, nodes))
            return false;
    }
    PackedValue::appendContainerEnd(m_packing, mark);
    return true;
}

// A dictionary of a few ASCII texts under ASCII texts, as nearly every dictionary inside an entry
// is, packed in one append as packDictionary packs it item by item; false, having appended and
// counted nothing, for any other, which packDictionary then packs item by item.
bool GraphFileReader::packTextDictionary(const Document::Slots &pairs, quint64 &nodes)
{
    std::array<PackedValue::TextItem, kMaxQuickItems> items;
    if (pairs.keys.size() > items.size())
        return false;
    for (quint64 position = 0; position < pairs.keys.size(); ++position) {
        const quint64 keyIndex = referenceAt(pairs.keys.at(position));
        const quint64 valueIndex = keyIndex != kNoReference ? referenceAt(pairs.values.at(position)) : kNoReference;
        const bool areTexts = keyIndex != 0 && valueIndex != 0 && valueIndex != kNoReference;
        const std::optional<QByteArrayView> key = areTexts ? m_document.asciiTextAt(m_entries.at(keyIndex)) : std::nullopt;
        const std::optional<QByteArrayView> text = key ? m_document.asciiTextAt(m_entries.at(valueIndex)) : std::nullopt;
        if (!text || (position > 0 && !(items[position - 1].key < *key)))
            return false;
        items[position] = PackedValue::TextItem{*key, *text};
    }
    PackedValue::appendTextDictionary(m_packing, std::span(items.data(), size_t(pairs.keys.size())));
    nodes += pairs.keys.size();
    return true;
}

bool GraphFileReader::packInt32(const OwnFields &fields)
{
    const std::optional<quint64> field = fieldOf(fields, OwnKey::IntValue);
    const platform::Result<QVariant> number =
        field && m_document.shapeOf(*field) == Shape::Leaf ? m_document.leafAt(*field) : platform::Result<QVariant>(QVariant());
    const qint64 value = number ? number->toLongLong() : 0;
    if (!number || number->typeId() != QMetaType::LongLong || value < std::numeric_limits<qint32>::min() ||
        value > std::numeric_limits<qint32>::max()) {
        return false;
    }
    PackedValue::appendValue(m_packing, QVariant(qint32(value)), 0);
    return true;
}

// The text of a dictionary's key, made once per entry of the table; nullptr when it is no text.
const QString *GraphFileReader::keyAt(quint64 index)
{
    const quint8 kept = m_names[index].key;
    if (kept != 0)
        return &m_keys[kept - 1];
    const quint64 object = m_entries.at(index);
    if (index == 0 || m_document.shapeOf(object) != Shape::Leaf)
        return nullptr;
    const platform::Result<QVariant> text = m_document.leafAt(object);
    if (!text || text->typeId() != QMetaType::QString)
        return nullptr;
    if (m_keys.size() >= kMaxKeptKeys) {
        m_unkeptKey = text->toString();
        return &m_unkeptKey;
    }
    m_names[index].key = quint8(m_keys.size() + 1);
    return &m_keys.emplace_back(text->toString());
}

// The moment of a date object, as the unarchiver reads it, by its fields; nullopt when it holds none.
std::optional<qint64> GraphFileReader::dateMsecsIn(const OwnFields &fields)
{
    const std::optional<quint64> time = fieldOf(fields, OwnKey::Time);
    if (!time || m_document.shapeOf(*time) != Shape::Leaf)
        return std::nullopt;
    // Times are reals, which are read without a value made.
    if (double real = 0; m_document.readReal(*time, real))
        return KeyedUnarchiver::msecsOfArchivedSeconds(real);
    const platform::Result<QVariant> seconds = m_document.leafAt(*time);
    return seconds ? KeyedUnarchiver::msecsOfArchivedTime(*seconds) : std::nullopt;
}

// The graph's "lastSyncDate": a date object, a date in place, or none; nullopt for anything else.
std::optional<QDateTime> GraphFileReader::lastSyncDate(quint64 graphObject, quint64 graphIndex)
{
    const std::optional<quint64> field = m_document.valueForKey(graphObject, HMIdentifierGraph::kLastSyncDateKey);
    if (!field)
        return QDateTime();
    std::optional<quint64> leaf = field;
    if (m_document.shapeOf(*field) == Shape::Uid) {
        const quint64 index = referenceAt(*field);
        if (index == kNoReference || index == graphIndex)
            return std::nullopt;
        if (index == 0)
            return QDateTime();
        leaf = m_entries.at(index);
        if (m_document.shapeOf(*leaf) == Shape::Dictionary) {
            const std::optional<OwnFields> fields = ownFieldsOf(*leaf);
            const bool isDate = fields && m_states[index] == Unseen && classOf(*fields) == ClassKind::Date;
            const std::optional<qint64> msecs = isDate && consumeStep() ? dateMsecsIn(*fields) : std::nullopt;
            return msecs ? std::optional(QDateTime::fromMSecsSinceEpoch(*msecs, Qt::UTC)) : std::nullopt;
        }
    }
    const platform::Result<QVariant> date =
        m_document.shapeOf(*leaf) == Shape::Leaf ? m_document.leafAt(*leaf) : platform::Result<QVariant>(QVariant());
    if (!date || date->typeId() != QMetaType::QDateTime)
        return std::nullopt;
    return date->toDateTime();
}

} // namespace

std::optional<std::unique_ptr<HMIdentifierGraph>>
HMIdentifierGraphArchive::streamedGraph(const QByteArray &bytes, const QString &rootKey,
                                        const std::function<void()> &releasePages)
{
    platform::Result<KeyedUnarchiver::Frame> frame = KeyedUnarchiver::openFrame(bytes);
    if (!frame)
        return std::nullopt;
    return GraphFileReader(std::move(frame).value(), releasePages).read(rootKey);
}

std::optional<std::unique_ptr<HMIdentifierGraph>>
HMIdentifierGraphArchive::graphLeftInFile(std::shared_ptr<const platform::FileBytes> file, const QString &rootKey,
                                          EntryPlaces *places)
{
    auto source = std::make_shared<LeftEntries>(std::move(file), rootKey);
    platform::Result<KeyedUnarchiver::Frame> frame = KeyedUnarchiver::openFrame(source->bytes());
    if (!frame)
        return std::nullopt;
    auto reader = std::make_unique<GraphFileReader>(std::move(frame).value(), source->releasePages());
    std::optional<std::unique_ptr<HMIdentifierGraph>> graph = reader->read(rootKey, source, places);
    if (graph)
        source->keepReader(std::move(reader));
    else if (places)
        places->clear();
    return graph;
}

platform::Result<std::unique_ptr<HMIdentifierGraph>>
HMIdentifierGraphArchive::unarchivedGraph(QByteArray bytes, const QString &rootKey,
                                          const std::function<void()> &releasePages)
{
    std::optional<std::unique_ptr<HMIdentifierGraph>> streamed = streamedGraph(bytes, rootKey, releasePages);
    if (streamed)
        return std::move(*streamed);
    return KeyedUnarchiver::unarchiveObject<HMIdentifierGraph>(bytes, rootKey);
}

bool HMIdentifierGraphArchive::packLeaf(const Document &document, quint64 object, int depth, QByteArray &packing)
{
    if (const std::optional<QByteArrayView> ascii = document.asciiTextAt(object)) {
        PackedValue::appendText(packing, *ascii);
        return true;
    }
    const platform::Result<QVariant> value = document.leafAt(object);
    if (value)
        PackedValue::appendValue(packing, *value, depth);
    return value.ok();
}
