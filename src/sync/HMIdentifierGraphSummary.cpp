#include "sync/HMIdentifierGraphSummary.h"

#include "platform/foundation/Crc32.h"
#include "sync/HMHashFinaliser.h"
#include "sync/HMIdentifierGraph.h"
#include "sync/HMIdentifierGraphJournal.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <bit>

namespace {

constexpr qint64 kMaxSummaryFileBytes = 512;
// 2: identifiers hashed four units at a step; a summary of 1 hashed them one at a time.
const QByteArray kSummaryTag = QByteArrayLiteral("HMIdentifierGraphSummary 2");
// The tag's two words, then the graph file's and the journal's status (five numbers, or "-" for no
// file), then these: the date, the count, the unconfirmed count, the confirmed count and digest, and
// the checksum.
constexpr qsizetype kTagFields = 2;
constexpr qsizetype kStampFields = 5;
constexpr qsizetype kTrailingFields = 1 + 3 + 2 + 1;

QByteArray stampText(const std::optional<platform::FileStamp> &file)
{
    if (!file)
        return QByteArrayLiteral("-");
    const platform::FileStamp &stamp = *file;
    return QByteArray::number(stamp.device) + ' ' + QByteArray::number(stamp.inode) + ' ' +
           QByteArray::number(stamp.size) + ' ' + QByteArray::number(stamp.modified) + ' ' +
           QByteArray::number(stamp.changed);
}

// Reads a file's status from the fields at `at` ("-" for none), moving past it; false when the
// fields hold no status.
bool readStamp(const QList<QByteArray> &fields, qsizetype &at, std::optional<platform::FileStamp> &file)
{
    if (at < fields.size() && fields.at(at) == "-") {
        ++at;
        file.reset();
        return true;
    }
    if (fields.size() - at < kStampFields + kTrailingFields)
        return false;
    bool isNumber[kStampFields] = {};
    platform::FileStamp stamp;
    stamp.device = fields.at(at).toULongLong(&isNumber[0]);
    stamp.inode = fields.at(at + 1).toULongLong(&isNumber[1]);
    stamp.size = fields.at(at + 2).toLongLong(&isNumber[2]);
    stamp.modified = fields.at(at + 3).toLongLong(&isNumber[3]);
    stamp.changed = fields.at(at + 4).toLongLong(&isNumber[4]);
    at += kStampFields;
    file = stamp;
    return std::find(std::begin(isNumber), std::end(isNumber), false) == std::end(isNumber);
}

QByteArray withChecksum(const QByteArray &body)
{
    return body + ' ' + QByteArray::number(platform::crc32Continued(0, body), 16) + '\n';
}

} // namespace

namespace {

// Two hashes of the code units, walked with different seeds and multipliers, each finalised: a
// deletion and an add that keep the count change both sums but for one chance in 2^128. The units
// are taken four at a time, each in 16 bits of one 64-bit word (the last word filled with zeros),
// so that a text and its ASCII bytes give one hash at a step per four units: every sync compares a
// device's whole list of identifiers with the graph's this way.
class UnitsHash
{
public:
    explicit UnitsHash(qsizetype units)
        : m_first(0x243F6A8885A308D3ULL ^ quint64(units)), m_second(0x13198A2E03707344ULL + quint64(units))
    {
    }
    void add(quint64 word)
    {
        m_first = (m_first ^ word) * 0x100000001B3ULL;
        m_second = (m_second + word) * 0x9E3779B97F4A7C15ULL;
        m_second ^= m_second >> 29;
    }
    HMIdentifierGraphSummary::IdentifierDigest::Hash finished() const
    {
        return {hmFinalisedHash(m_first), hmFinalisedHash(m_second ^ 0xA4093822299F31D0ULL)};
    }

private:
    quint64 m_first;
    quint64 m_second;
};

// Up to four UTF-16 units from at, each in 16 bits of the word, the first lowest.
quint64 wordOfUnits(const char16_t *at, qsizetype count)
{
    if (count == 4)
        return quint64(at[0]) | (quint64(at[1]) << 16) | (quint64(at[2]) << 32) | (quint64(at[3]) << 48);
    quint64 word = 0;
    for (qsizetype index = 0; index < count; ++index)
        word |= quint64(at[index]) << (16 * index);
    return word;
}

// The same of up to four bytes, each a unit of its own.
quint64 wordOfBytes(const char *at, qsizetype count)
{
    if (count == 4) {
        quint64 word = qFromLittleEndian<quint32>(at);
        word = (word | (word << 16)) & 0x0000FFFF0000FFFFULL;
        return (word | (word << 8)) & 0x00FF00FF00FF00FFULL;
    }
    quint64 word = 0;
    for (qsizetype index = 0; index < count; ++index)
        word |= quint64(quint8(at[index])) << (16 * index);
    return word;
}

template <typename Unit, typename WordOf>
HMIdentifierGraphSummary::IdentifierDigest::Hash unitsHash(const Unit *units, qsizetype size, const WordOf &wordOf)
{
    UnitsHash hash(size);
    for (qsizetype at = 0; at < size; at += 4)
        hash.add(wordOf(units + at, std::min<qsizetype>(4, size - at)));
    return hash.finished();
}

// Adds each distinct hash once. The digest is a sum, so no order is needed: a table of positions,
// open-addressed by the first hash (finalised, hence spread evenly) and at most half full, finds
// each hash seen before in a step or two, where a sort of every hash took n log n comparisons.
void addEachOnce(const std::vector<HMIdentifierGraphSummary::IdentifierDigest::Hash> &hashes,
                 HMIdentifierGraphSummary::IdentifierDigest &digest)
{
    // Each place holds one past a position in hashes; 0 is free.
    std::vector<quint32> places(std::bit_ceil(2 * hashes.size() + 2), 0);
    const size_t mask = places.size() - 1;
    for (size_t position = 0; position < hashes.size(); ++position) {
        size_t at = size_t(hashes[position].first) & mask;
        while (places[at] != 0 && hashes[places[at] - 1] != hashes[position])
            at = (at + 1) & mask;
        if (places[at] != 0)
            continue;
        places[at] = quint32(position + 1);
        digest.add(hashes[position]);
    }
}

bool isAscii(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return quint8(byte) < 0x80; });
}

} // namespace

HMIdentifierGraphSummary::IdentifierDigest::Hash
HMIdentifierGraphSummary::IdentifierDigest::hashOf(QStringView identifier)
{
    return unitsHash(identifier.utf16(), identifier.size(), wordOfUnits);
}

HMIdentifierGraphSummary::IdentifierDigest::Hash
HMIdentifierGraphSummary::IdentifierDigest::hashOfAscii(QByteArrayView identifier)
{
    return unitsHash(identifier.data(), identifier.size(), wordOfBytes);
}

void HMIdentifierGraphSummary::IdentifierDigest::add(const Hash &hash)
{
    ++count;
    low += hash.first;
    high += hash.second;
}

QString HMIdentifierGraphSummary::pathBeside(const QString &graphPath)
{
    return graphPath + QStringLiteral(".summary");
}

std::optional<platform::FileStamp> HMIdentifierGraphSummary::graphFileStamp(const QString &graphPath)
{
    return platform::fileStampOf(graphPath);
}

std::optional<platform::FileStamp> HMIdentifierGraphSummary::journalStamp(const QString &graphPath)
{
    return platform::fileStampOf(HMIdentifierGraphJournal::journalPath(graphPath));
}

std::optional<HMIdentifierGraphSummary> HMIdentifierGraphSummary::of(const HMIdentifierGraph &graph)
{
    const std::optional<HMIdentifierGraph::DurableState> &durable = graph.durableState();
    if (!durable || durable->path.isEmpty())
        return std::nullopt;
    HMIdentifierGraphSummary summary;
    summary.m_graphPath = durable->path;
    summary.m_graphFile = graphFileStamp(durable->path);
    summary.m_journal = journalStamp(durable->path);
    summary.m_lastSyncDate = graph.lastSyncDate();
    summary.m_count = graph.count();
    const bool mayHoldUnconfirmed = graph.hasUnconfirmedEntries();
    std::vector<IdentifierDigest::Hash> confirmed;
    confirmed.reserve(size_t(graph.entries().size()));
    for (const HMIdentifierGraphEntry &entry : graph.entries()) {
        if (mayHoldUnconfirmed && entry.isUnconfirmedAdd())
            ++summary.m_unconfirmedCount;
        else if (const std::optional<IdentifierDigest::Hash> hash = confirmedHashOf(entry))
            confirmed.push_back(*hash);
    }
    // As the device's list is compared with the graph (confirmedHmUidsMissingFrom): by text, each once.
    addEachOnce(confirmed, summary.m_confirmed);
    return summary;
}

// The hash of an entry's "hmUid" as a text; nullopt when it holds none. Most are ASCII kept as
// UTF-8, hashed without a text made.
std::optional<HMIdentifierGraphSummary::IdentifierDigest::Hash>
HMIdentifierGraphSummary::confirmedHashOf(const HMIdentifierGraphEntry &entry)
{
    using WellKnownKey = HMIdentifierGraphEntry::WellKnownKey;
    if (const std::optional<QByteArrayView> utf8 = entry.utf8TextOf(WellKnownKey::HmUid); utf8 && isAscii(*utf8))
        return IdentifierDigest::hashOfAscii(*utf8);
    const QVariant hmUid = entry.valueOf(WellKnownKey::HmUid);
    if (!hmUid.isValid() || hmUid.isNull())
        return std::nullopt;
    return IdentifierDigest::hashOf(hmUid.toString());
}

QByteArray HMIdentifierGraphSummary::text() const
{
    const QByteArray date =
        m_lastSyncDate.isValid() ? QByteArray::number(m_lastSyncDate.toMSecsSinceEpoch()) : QByteArrayLiteral("-");
    const QByteArray body = kSummaryTag + ' ' + stampText(m_graphFile) + ' ' + stampText(m_journal) + ' ' + date + ' ' +
                            QByteArray::number(m_count) + ' ' + QByteArray::number(m_unconfirmedCount) + ' ' +
                            QByteArray::number(m_confirmed.count) + ' ' + QByteArray::number(m_confirmed.low, 16) +
                            ' ' + QByteArray::number(m_confirmed.high, 16);
    return withChecksum(body);
}

// Only the exact text this class writes is taken: the fields read back must write the same bytes.
std::optional<HMIdentifierGraphSummary> HMIdentifierGraphSummary::parsed(const QString &graphPath,
                                                                         const QByteArray &text)
{
    if (!text.startsWith(kSummaryTag + ' ') || !text.endsWith('\n'))
        return std::nullopt;
    const QList<QByteArray> fields = text.chopped(1).split(' ');
    HMIdentifierGraphSummary summary;
    summary.m_graphPath = graphPath;
    qsizetype at = kTagFields;
    if (!readStamp(fields, at, summary.m_graphFile) || !readStamp(fields, at, summary.m_journal) ||
        fields.size() - at != kTrailingFields)
        return std::nullopt;
    bool isNumber[kTrailingFields - 1] = {};
    const QByteArray &date = fields.at(at);
    if (date != "-")
        summary.m_lastSyncDate = QDateTime::fromMSecsSinceEpoch(date.toLongLong(&isNumber[0]), Qt::UTC);
    else
        isNumber[0] = true;
    summary.m_count = fields.at(at + 1).toLongLong(&isNumber[1]);
    summary.m_unconfirmedCount = fields.at(at + 2).toLongLong(&isNumber[2]);
    summary.m_confirmed.count = fields.at(at + 3).toLongLong(&isNumber[3]);
    summary.m_confirmed.low = fields.at(at + 4).toULongLong(&isNumber[4], 16);
    summary.m_confirmed.high = fields.at(at + 5).toULongLong(&isNumber[5], 16);
    if (std::find(std::begin(isNumber), std::end(isNumber), false) != std::end(isNumber) || summary.text() != text)
        return std::nullopt;
    return summary;
}

std::optional<HMIdentifierGraphSummary> HMIdentifierGraphSummary::readMatching(const QString &graphPath)
{
    const platform::Result<QByteArray> stored =
        platform::readWholeFileWithoutFollowing(pathBeside(graphPath), kMaxSummaryFileBytes);
    if (!stored)
        return std::nullopt;
    std::optional<HMIdentifierGraphSummary> summary = parsed(graphPath, *stored);
    if (!summary || graphFileStamp(graphPath) != summary->m_graphFile || journalStamp(graphPath) != summary->m_journal)
        return std::nullopt;
    return summary;
}

void HMIdentifierGraphSummary::discardBeside(const QString &graphPath)
{
    QFile::remove(pathBeside(graphPath));
}

platform::Status HMIdentifierGraphSummary::write() const
{
    const QByteArray written = text();
    const platform::Result<QByteArray> stored =
        platform::readWholeFileWithoutFollowing(pathBeside(m_graphPath), kMaxSummaryFileBytes);
    if (stored && *stored == written)
        return platform::success();
    // Not flushed: one cut short by a power cut is not taken, and the graph is read.
    return platform::writeFileAtomically(pathBeside(m_graphPath), written, platform::FilePermissions::OwnerOnly,
                                         platform::FileFlush::Never);
}

bool HMIdentifierGraphSummary::isListedWhole(const HMDeviceIds &identifiers) const
{
    if (identifiers.size() != m_confirmed.count)
        return false;
    IdentifierDigest listed;
    for (qsizetype index = 0; index < identifiers.size(); ++index)
        listed.add(IdentifierDigest::hashOf(identifiers.at(index)));
    return listed == m_confirmed;
}
