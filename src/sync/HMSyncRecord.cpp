#include "sync/HMSyncRecord.h"

#include <QDataStream>
#include <QHash>
#include <QIODevice>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

// The packed form, made and read only in memory by the same program: for each entry in key order, the
// key's place in the process's key table (or kInlineKey and the key's text), then a tag and the value.
// Texts (inline keys, and values that are texts) are their UTF-16 units as they lie in memory after a
// length; other values go through QDataStream after a length. A null text has the length kNullText.
namespace {

constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_4;
constexpr quint32 kNullText = 0xFFFFFFFFu;
constexpr quint32 kInlineKey = 0xFFFFFFFFu;
constexpr quint32 kNotPacked = 0xFFFFFFFEu; // in pack() only: the entry stays in the map
constexpr char kTextTag = 'T';
constexpr char kStreamedTag = 'S';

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

void appendLength(QByteArray &bytes, quint32 length)
{
    bytes.append(reinterpret_cast<const char *>(&length), sizeof length);
}

void appendText(QByteArray &bytes, const QString &text)
{
    appendLength(bytes, text.isNull() ? kNullText : quint32(text.size()));
    bytes.append(reinterpret_cast<const char *>(text.constData()), text.size() * qsizetype(sizeof(QChar)));
}

void appendValue(QByteArray &bytes, const QVariant &value)
{
    if (value.typeId() == QMetaType::QString) {
        bytes.append(kTextTag);
        appendText(bytes, value.toString());
        return;
    }
    QByteArray streamed;
    QDataStream out(&streamed, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    out << value;
    bytes.append(kStreamedTag);
    appendLength(bytes, quint32(streamed.size()));
    bytes.append(streamed);
}

// Reads back what the appenders above wrote; the bytes are the record's own, so they are whole.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : m_at(bytes.constData()), m_end(m_at + bytes.size()) {}

    bool atEnd() const { return m_at >= m_end; }

    QString key(const KeyTable &keys)
    {
        const quint32 place = length();
        return place == kInlineKey ? text() : keys.keyAt(place);
    }

    QString text()
    {
        const quint32 length = this->length();
        if (length == kNullText)
            return QString();
        QString text(reinterpret_cast<const QChar *>(m_at), qsizetype(length));
        m_at += qsizetype(length) * qsizetype(sizeof(QChar));
        return text;
    }

    QVariant value()
    {
        if (*m_at++ == kTextTag)
            return text();
        const quint32 length = this->length();
        QDataStream in(QByteArray::fromRawData(m_at, qsizetype(length)));
        in.setVersion(kStreamVersion);
        QVariant value;
        in >> value;
        m_at += length;
        return value;
    }

private:
    quint32 length()
    {
        quint32 length = 0;
        std::memcpy(&length, m_at, sizeof length);
        m_at += sizeof length;
        return length;
    }

    const char *m_at;
    const char *m_end;
};

} // namespace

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

QVariantMap &HMSyncRecord::dictionary()
{
    if (!m_packed.isEmpty()) {
        m_dictionary = std::as_const(*this).dictionary();
        m_packed.clear();
    }
    return m_dictionary;
}

void HMSyncRecord::setDictionary(const QVariantMap &dictionary)
{
    m_dictionary = dictionary;
    m_packed.clear();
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
    QByteArray bytes;
    QVariantMap kept;
    qsizetype index = 0;
    for (auto entry = m_dictionary.cbegin(); entry != m_dictionary.cend(); ++entry) {
        const quint32 place = places[index++];
        if (place == kNotPacked) {
            kept.insert(entry.key(), entry.value());
            continue;
        }
        appendLength(bytes, place);
        if (place == kInlineKey)
            appendText(bytes, entry.key());
        appendValue(bytes, entry.value());
    }
    if (bytes.isEmpty())
        return;
    bytes.squeeze();
    m_packed = std::move(bytes);
    m_dictionary = std::move(kept);
}
