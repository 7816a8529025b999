// Reads arbitrary bytes as the payload of one change line of an identifier graph's journal. The line
// is given the check its writer would give it, so every input reaches the payload's readers rather
// than stopping at the check. A line the journal reads must read to what its dictionary read whole
// gives: the same date, and the same entries, byte for byte, under the same keys. Its changes must fit
// the list they were read against and apply to it. Inputs that start with "J\n" are instead the lines
// of a journal after its header: torn, damaged and oversized lines must stop the reading, not the
// program.
#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/PropertyList.h"
#include "sync/HMIdentifierGraph.h"
#include "sync/HMIdentifierGraphEntry.h"
#include "sync/HMIdentifierGraphJournal.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using Journal = HMIdentifierGraphJournal;
using Entries = HMIdentifierGraph::Entries;

const QByteArray kDigest = QByteArrayLiteral("none");

void require(bool holds)
{
    if (!holds)
        std::abort();
}

QByteArray lineOf(const QByteArray &payload)
{
    const QByteArray check = QCryptographicHash::hash(payload, QCryptographicHash::Sha1).toHex().left(16);
    return check + ' ' + payload.toBase64() + '\n';
}

Entries smallList()
{
    Entries entries;
    for (int index = 0; index < 3; ++index) {
        const QString id = QString::number(index);
        entries.append(HMIdentifierGraphEntry(QVariantMap{{QStringLiteral("macRecordId"), id + QStringLiteral("-mac")},
                                                          {QStringLiteral("hmUid"), id}}));
    }
    return entries;
}

// The entries the dictionary read whole holds under the key; nullopt when they are not dictionaries.
std::optional<Entries> wholeEntriesUnder(const QVariantMap &payload, const QString &key)
{
    Entries entries;
    for (const QVariant &item : payload.value(key).toList()) {
        if (item.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        entries.append(HMIdentifierGraphEntry(item.toMap()));
    }
    return entries;
}

void requireSameEntries(const std::vector<std::pair<qsizetype, HMIdentifierGraphEntry>> &read, const Entries &whole)
{
    require(qsizetype(read.size()) == whole.size());
    for (qsizetype index = 0; index < whole.size(); ++index)
        require(read[size_t(index)].second.packed() == whole.at(index).packed());
}

// A line read in place agrees with its dictionary read whole.
void checkLineAgreesWithWholeReading(const QByteArray &payload)
{
    const Journal::Reading reading = Journal::read(Journal::headerLine(kDigest) + lineOf(payload), kDigest, qsizetype(1) << 40);
    if (!reading.replay.isIntact)
        return;
    const platform::Result<QVariant> whole = platform::parsePropertyList(payload);
    require(whole && whole->typeId() == QMetaType::QVariantMap);
    const QVariantMap map = whole->toMap();
    const QVariant date = map.value(Journal::kLastSyncDateKey);
    require(reading.lastSyncDate.value_or(QDateTime()) == date.toDateTime());
    if (reading.changes.empty())
        return;
    const std::optional<Entries> replacements = wholeEntriesUnder(map, Journal::kReplacementsKey);
    const std::optional<Entries> appended = wholeEntriesUnder(map, Journal::kAppendedKey);
    require(replacements && appended);
    requireSameEntries(reading.changes.front().replaced, *replacements);
    require(reading.changes.front().appended.size() == appended->size());
    for (qsizetype index = 0; index < appended->size(); ++index)
        require(reading.changes.front().appended.at(index).packed() == appended->at(index).packed());
}

// Lines read against a short list apply to it.
void checkJournalAppliesToItsList(const QByteArray &lines)
{
    Entries entries = smallList();
    const qsizetype before = entries.size();
    QDateTime date;
    const Journal::Replay replay = Journal::replay(Journal::headerLine(kDigest) + lines, kDigest, entries, date);
    require(replay.belongsToGraph && replay.appliedLines >= 0);
    require(replay.holdsEntries || entries.size() == before);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ddLogLevel.store(LOG_LEVEL_OFF);
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    if (input.startsWith("J\n")) {
        checkJournalAppliesToItsList(input.mid(2));
        return 0;
    }
    checkLineAgreesWithWholeReading(input);
    checkJournalAppliesToItsList(lineOf(input));
    return 0;
}
