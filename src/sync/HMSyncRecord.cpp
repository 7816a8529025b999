#include "sync/HMSyncRecord.h"

#include "platform/foundation/Varint.h"

#include <QDataStream>
#include <QHash>
#include <QIODevice>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

// The packed form, made and read only in memory by the same program, as small as a record's usual
// values let it be (a first sync holds every record it lists packed): for each entry in key order,
// the key, then a tag and the value. The key is its place in the process's key table plus one, or 0
// and the key as a text value. Numbers (places, lengths, integers) take seven bits a byte, low bits
// first, so that most take one byte; signed ones are zigzagged first, so that small negative ones do
// too. A text whose every unit fits in a byte (most of a record's, and its many empty ones) is kept a
// byte a unit; another as its UTF-16 units; a null text is its tag alone, as are booleans. Integers
// are their tag and number, as is a valid UTC date by its milliseconds since the epoch (what the
// stream would give back of it). A list of texts or of values is its tag, its count and each item as
// above. Other values go through QDataStream after their length.
namespace {

constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_4;
constexpr quint32 kInlineKey = 0xFFFFFFFFu;
constexpr quint32 kNotPacked = 0xFFFFFFFEu; // in pack() only: the entry stays in the map
constexpr char kNullTextTag = 'N';
constexpr char kLatin1TextTag = 'L';
constexpr char kUtf16TextTag = 'T';
constexpr char kFalseTag = 'f';
constexpr char kTrueTag = 't';
constexpr char kIntTag = 'i';
constexpr char kLongLongTag = 'l';
constexpr char kStreamedTag = 'S';
constexpr char kUtcDateTimeTag = 'u';
constexpr char kTextListTag = 'a';
constexpr char kValueListTag = 'v';

// The keys are field names, the same few hundred in every record: each is kept once for the process,
// and an unpacked dictionary shares it rather than holding a copy of its own. A table grown to kMaxKeys
// takes no more: later keys go inline, as empty ones do. Its room is made once, so a key never moves:
// reading one back needs no lock, and unpacking (which decodes values too) holds none.
class KeyTable
{
public:
    static constexpr qsizetype kMaxKeys = 4096;

    KeyTable() { m_keys.reserve(kMaxKeys); }

    static KeyTable &shared()
    {
        static KeyTable table;
        return table;
    }

    std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

    // With the lock held.
    quint32 placeOf(const QString &key)
    {
        if (const auto found = m_places.constFind(key); found != m_places.constEnd())
            return *found;
        if (m_keys.size() >= kMaxKeys || key.isEmpty())
            return kInlineKey;
        // A copy of its own: the key given may borrow text that does not outlive its dictionary.
        const QString kept(key.constData(), key.size());
        m_keys.append(kept);
        m_places.insert(kept, quint32(m_keys.size() - 1));
        return quint32(m_keys.size() - 1);
    }

    // With the lock held: the key's place, or kInlineKey for a key the table does not hold.
    quint32 placeIfKnown(const QString &key) const { return m_places.value(key, kInlineKey); }

    // Any thread, no lock: the place came from placeOf, which set its key before giving it out, in a
    // record the reader was handed after it was packed.
    const QString &keyAt(quint32 place) const { return m_keys.constData()[place]; }

private:
    std::mutex m_mutex;
    QList<QString> m_keys;
    QHash<QString, quint32> m_places;
};

// Types the stream writes and reads back as they were, null texts and time zones included; lists and
// maps of them too.
constexpr std::array kPlainTypes{QMetaType::UnknownType, QMetaType::Bool,      QMetaType::Int,
                                 QMetaType::UInt,        QMetaType::LongLong,  QMetaType::ULongLong,
                                 QMetaType::Double,      QMetaType::QString,   QMetaType::QByteArray,
                                 QMetaType::QStringList, QMetaType::QDate,     QMetaType::QTime,
                                 QMetaType::QDateTime};

bool isPackable(const QVariant &value)
{
    const int type = value.typeId();
    if (type == QMetaType::QVariantList) {
        const QVariantList items = value.toList();
        return std::all_of(items.cbegin(), items.cend(), isPackable);
    }
    if (type == QMetaType::QVariantMap) {
        const QVariantMap entries = value.toMap();
        return std::all_of(entries.cbegin(), entries.cend(), isPackable);
    }
    return std::find(kPlainTypes.cbegin(), kPlainTypes.cend(), type) != kPlainTypes.cend();
}

// A record is packed into this room first, a byte or a varint at a time, and copied out whole once:
// appending to a QByteArray piece by piece cost more than the encoding.
using PackBuffer = QVarLengthArray<char, 2048>;

void appendVarint(PackBuffer &bytes, quint64 value)
{
    char room[platform::kMaxVarintBytes];
    bytes.append(room, qsizetype(platform::encodeVarint(room, value)));
}

void appendText(PackBuffer &bytes, const QString &text)
{
    if (text.isNull()) {
        bytes.append(kNullTextTag);
        return;
    }
    const bool isLatin1 = QtPrivate::isLatin1(QStringView(text));
    bytes.append(isLatin1 ? kLatin1TextTag : kUtf16TextTag);
    appendVarint(bytes, quint64(text.size()));
    if (!isLatin1) {
        bytes.append(reinterpret_cast<const char *>(text.constData()), text.size() * qsizetype(sizeof(QChar)));
        return;
    }
    const qsizetype at = bytes.size();
    bytes.resize(at + text.size());
    std::transform(text.cbegin(), text.cend(), bytes.data() + at, [](QChar unit) { return char(unit.unicode()); });
}

void appendValue(PackBuffer &bytes, const QVariant &value);

// A record's lists (categories, exceptions) item by item: a stream apiece cost more than their texts.
template <typename Items, typename AppendItem>
void appendList(PackBuffer &bytes, char tag, const Items &items, AppendItem appendItem)
{
    bytes.append(tag);
    appendVarint(bytes, quint64(items.size()));
    for (const auto &item : items)
        appendItem(bytes, item);
}

void appendValue(PackBuffer &bytes, const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QStringList:
        appendList(bytes, kTextListTag, value.toStringList(), appendText);
        return;
    case QMetaType::QVariantList:
        appendList(bytes, kValueListTag, value.toList(), appendValue);
        return;
    case QMetaType::QString:
        appendText(bytes, value.toString());
        return;
    case QMetaType::Bool:
        bytes.append(value.toBool() ? kTrueTag : kFalseTag);
        return;
    case QMetaType::Int:
        bytes.append(kIntTag);
        appendVarint(bytes, platform::zigzag(value.toInt()));
        return;
    case QMetaType::LongLong:
        bytes.append(kLongLongTag);
        appendVarint(bytes, platform::zigzag(value.toLongLong()));
        return;
    case QMetaType::QDateTime:
        // Most dates of a record are UTC: a stream for each cost more than the rest of its packing.
        if (const QDateTime date = value.toDateTime(); date.isValid() && date.timeSpec() == Qt::UTC) {
            bytes.append(kUtcDateTimeTag);
            appendVarint(bytes, platform::zigzag(date.toMSecsSinceEpoch()));
            return;
        }
        break;
    default:
        break;
    }
    QByteArray streamed;
    QDataStream out(&streamed, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    out << value;
    bytes.append(kStreamedTag);
    appendVarint(bytes, quint64(streamed.size()));
    bytes.append(streamed.constData(), streamed.size());
}

// Reads back what the appenders above wrote; the bytes are the record's own, so they are whole.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : m_at(bytes.constData()), m_end(m_at + bytes.size()) {}

    bool atEnd() const { return m_at >= m_end; }

    QString key(const KeyTable &keys)
    {
        const quint64 place = number();
        return place == 0 ? value().toString() : keys.keyAt(quint32(place - 1));
    }

    QVariant value()
    {
        switch (*m_at++) {
        case kNullTextTag:
            return QString();
        case kLatin1TextTag: {
            const auto length = qsizetype(number());
            return QString::fromLatin1(std::exchange(m_at, m_at + length), length);
        }
        case kUtf16TextTag: {
            const auto length = qsizetype(number());
            const char *units = std::exchange(m_at, m_at + length * qsizetype(sizeof(QChar)));
            return QString(reinterpret_cast<const QChar *>(units), length);
        }
        case kFalseTag:
            return false;
        case kTrueTag:
            return true;
        case kIntTag:
            return int(platform::unzigzag(number()));
        case kLongLongTag:
            return qlonglong(platform::unzigzag(number()));
        case kUtcDateTimeTag:
            return QDateTime::fromMSecsSinceEpoch(platform::unzigzag(number()), Qt::UTC);
        case kTextListTag:
            return listValue<QStringList>([this] { return value().toString(); });
        case kValueListTag:
            return listValue<QVariantList>([this] { return value(); });
        default:
            return streamedValue();
        }
    }

    // Passes over a value as value() would read it.
    void skipValue()
    {
        switch (*m_at++) {
        case kLatin1TextTag:
            skip(qsizetype(number()));
            return;
        case kUtf16TextTag:
            skip(qsizetype(number()) * qsizetype(sizeof(QChar)));
            return;
        case kIntTag:
        case kLongLongTag:
        case kUtcDateTimeTag:
            number();
            return;
        case kStreamedTag:
            skip(qsizetype(number()));
            return;
        case kTextListTag:
        case kValueListTag:
            for (quint64 count = number(); count > 0 && !atEnd(); --count)
                skipValue();
            return;
        default:
            return;
        }
    }

    // The key's place, as key() reads it: 0 for a key kept inline, which is then read too.
    quint64 keyPlace(QString &inlineKey)
    {
        const quint64 place = number();
        if (place == 0)
            inlineKey = value().toString();
        return place;
    }

private:
    // The count is the record's own, so it is whole; the room is not reserved from it all the same.
    template <typename List, typename ReadItem>
    QVariant listValue(const ReadItem &readItem)
    {
        List items;
        for (quint64 count = number(); count > 0 && !atEnd(); --count)
            items.append(readItem());
        return items;
    }

    void skip(qsizetype length) { m_at = length <= m_end - m_at ? m_at + length : m_end; }

    QVariant streamedValue()
    {
        const auto length = qsizetype(number());
        QDataStream in(QByteArray::fromRawData(std::exchange(m_at, m_at + length), length));
        in.setVersion(kStreamVersion);
        QVariant value;
        in >> value;
        return value;
    }

    // The bytes were packed by this process: a number that does not end before them ends the reading.
    quint64 number()
    {
        quint64 number = 0;
        const char *next = platform::decodeVarint(m_at, m_end, number);
        m_at = next != nullptr ? next : m_end;
        return number;
    }

    const char *m_at;
    const char *m_end;
};

// The innermost finishing scope of this thread; null when none lives.
thread_local const HMSyncRecord::FinishingScope *t_finishingScope = nullptr;

} // namespace

HMSyncRecord::FinishingScope::FinishingScope(std::function<void(QVariantMap &)> finish)
    : m_finish(std::move(finish)), m_outer(t_finishingScope)
{
    t_finishingScope = this;
}

HMSyncRecord::FinishingScope::~FinishingScope()
{
    t_finishingScope = m_outer;
}

QVariantMap HMSyncRecord::dictionary() const
{
    if (m_packed.isEmpty())
        return m_dictionary;
    QVariantMap unpacked = m_dictionary;
    const KeyTable &keys = KeyTable::shared();
    // The packed keys come in order: each goes in after the one before, with no search.
    Reader reader(m_packed);
    while (!reader.atEnd()) {
        QString key = reader.key(keys);
        unpacked.insert(unpacked.constEnd(), std::move(key), reader.value());
    }
    return unpacked;
}

// The places of the keys asked for are looked up once; every other entry is passed over unread.
QVariantMap HMSyncRecord::entriesOf(const QStringList &keys) const
{
    QVariantMap entries;
    for (const QString &key : keys) {
        if (const auto kept = m_dictionary.constFind(key); kept != m_dictionary.constEnd())
            entries.insert(key, *kept);
    }
    if (m_packed.isEmpty() || entries.size() == keys.size())
        return entries;
    KeyTable &table = KeyTable::shared();
    QVarLengthArray<quint64, 8> places;
    {
        const std::unique_lock lock = table.lock();
        for (const QString &key : keys)
            places.append(quint64(table.placeIfKnown(key)) + 1);
    }
    Reader reader(m_packed);
    while (!reader.atEnd()) {
        QString inlineKey;
        const quint64 place = reader.keyPlace(inlineKey);
        const bool isAsked = place == 0 ? keys.contains(inlineKey) : places.contains(place);
        if (!isAsked) {
            reader.skipValue();
            continue;
        }
        entries.insert(place == 0 ? inlineKey : table.keyAt(quint32(place - 1)), reader.value());
    }
    return entries;
}

QVariantMap &HMSyncRecord::dictionary()
{
    if (!m_packed.isEmpty()) {
        m_dictionary = std::as_const(*this).dictionary();
        m_packed.clear();
    }
    return m_dictionary;
}

void HMSyncRecord::setDictionary(QVariantMap dictionary)
{
    m_dictionary = std::move(dictionary);
    m_packed.clear();
    m_isFinished = t_finishingScope != nullptr;
    if (m_isFinished)
        t_finishingScope->m_finish(m_dictionary);
    pack();
}

// The packable entries go into the block; the map keeps the rest. The keys' places are taken under the
// table's lock once; the values are encoded after it is let go.
void HMSyncRecord::pack()
{
    if (!m_packed.isEmpty() || m_dictionary.isEmpty())
        return;
    QVarLengthArray<quint32, 64> places;
    {
        KeyTable &keys = KeyTable::shared();
        const std::unique_lock lock = keys.lock();
        for (auto entry = m_dictionary.cbegin(); entry != m_dictionary.cend(); ++entry)
            places.append(isPackable(entry.value()) ? keys.placeOf(entry.key()) : kNotPacked);
    }
    PackBuffer bytes;
    QVariantMap kept;
    qsizetype index = 0;
    for (auto entry = m_dictionary.cbegin(); entry != m_dictionary.cend(); ++entry) {
        const quint32 place = places[index++];
        if (place == kNotPacked) {
            kept.insert(entry.key(), entry.value());
            continue;
        }
        appendVarint(bytes, place == kInlineKey ? 0 : quint64(place) + 1);
        if (place == kInlineKey)
            appendText(bytes, entry.key());
        appendValue(bytes, entry.value());
    }
    if (bytes.isEmpty())
        return;
    m_packed = QByteArray(bytes.constData(), bytes.size());
    m_dictionary = std::move(kept);
}
