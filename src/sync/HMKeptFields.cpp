/*
 * Keeps per-record field values in memory, seeded from the owner's JSON file and then from the
 * journal lines that follow it. Listing records updates the kept values and collects the changed
 * ids. Sending records merges the kept values back in. save() turns the collected ids into one
 * line and either appends it to the journal or rewrites the file whole. m_fileBytes,
 * m_journalBytes and m_isJournalLineEnded track what stands on disk, so that save can choose
 * between the two.
 */
#include "sync/HMKeptFields.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileIO.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

bool isEmptyValue(const QJsonValue &value)
{
    // Only absent, null, empty text, empty array or empty object counts as empty, so a number 0 or
    // false is still kept.
    return value.isNull() || value.isUndefined() || (value.isString() && value.toString().isEmpty()) ||
           (value.isArray() && value.toArray().isEmpty()) || (value.isObject() && value.toObject().isEmpty());
}

// A share done of 100, as a number or a text.
bool isDoneShare(const QVariant &share)
{
    // An int 100, a double 100.0 or the text " 100 " all count as done; an unset value reads as ""
    // and so as 0, not done.
    return share.toString().trimmed().toDouble() == 100;
}

} // namespace

// Named by the owner too, so that profiles of two accounts or phones keep their records apart.
QString HMKeptFields::pathFor(const QString &folder, const QString &name, const QString &owner)
{
    // The first 16 hex digits (8 bytes) of the owner's SHA-1 name the file, so the owner's text
    // itself never appears in the path.
    const QByteArray digest = QCryptographicHash::hash(owner.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return QDir(folder).filePath(QStringLiteral("%1-%2.json").arg(name, QString::fromLatin1(digest)));
}

HMKeptFields::HMKeptFields(QString path, QString owner, QStringList keys)
    : m_path(std::move(path)), m_owner(std::move(owner)), m_keys(std::move(keys))
{
    // With no keys nothing is read, noteListed takes nothing and save finds nothing changed.
    if (isActive())
        load();
}

void HMKeptFields::load()
{
    // A missing file is the normal first run and is not logged; any other failure is logged and
    // the object starts empty.
    const platform::Result<QByteArray> bytes = platform::readWholeFile(m_path, kMaxFileBytes);
    if (!bytes) {
        if (bytes.error().code() != platform::ErrorCode::IoNotFound)
            DDLogError(QStringLiteral("Cannot read %1: %2").arg(m_path, bytes.error().message()));
        return;
    }
    const QJsonObject saved = QJsonDocument::fromJson(*bytes).object();
    // Another owner's file is treated as missing: m_fileBytes stays 0 and its journal is not read,
    // so the first save writes the file whole and replaces it.
    if (saved.value(QStringLiteral("Owner")).toString() != m_owner)
        return;
    m_fileBytes = bytes->size();
    const QJsonObject records = saved.value(QStringLiteral("Records")).toObject();
    for (auto it = records.constBegin(); it != records.constEnd() && m_records.size() < kMaxRecords; ++it) {
        if (it.value().isObject())
            m_records.insert(it.key(), it.value().toObject());
    }
    // The journal is replayed after the file, so its lines override the file's values in the order
    // they were written.
    loadJournal();
}

// The journal counts only beside the owner's file it follows.
void HMKeptFields::loadJournal()
{
    const platform::Result<QByteArray> bytes = platform::readWholeFile(journalPath(), kMaxFileBytes);
    if (!bytes) {
        if (bytes.error().code() != platform::ErrorCode::IoNotFound)
            DDLogError(QStringLiteral("Cannot read %1: %2").arg(journalPath(), bytes.error().message()));
        return;
    }
    m_journalBytes = bytes->size();
    // When the journal does not end a line, the next save starts its line with '\n', so a cut line
    // stays apart from it.
    m_isJournalLineEnded = bytes->isEmpty() || bytes->endsWith('\n');
    // The empty piece after a final '\n' and a cut last line that fails to parse are both passed
    // over by applyJournalLine.
    for (const QByteArray &line : bytes->split('\n'))
        applyJournalLine(line);
}

void HMKeptFields::applyJournalLine(const QByteArray &line)
{
    if (line.isEmpty())
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject changes = document.object();
    // An object replaces the record, still bounded by kMaxRecords; null removes it. Replay marks
    // nothing changed, because this state already stands on disk.
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        if (it.value().isObject())
            keep(it.key(), it.value().toObject());
        else
            m_records.remove(it.key());
    }
}

void HMKeptFields::noteListed(const QString &id, const QVariantMap &record, bool isDeleted)
{
    if (!isActive() || id.isEmpty())
        return;
    // For a deleted record whose id is not kept, the empty object equals what value() gives for a
    // missing id, so nothing changes.
    const QJsonObject kept = isDeleted ? QJsonObject() : keptValuesOf(record);
    if (kept == m_records.value(id))
        return;
    if (kept.isEmpty()) {
        drop(id);
        return;
    }
    // Past the cap only new ids are refused; records already kept may still change.
    if (!m_records.contains(id) && m_records.size() >= kMaxRecords) {
        DDLogError(QStringLiteral("Not keeping the fields the desktop cannot hold of '%1': %2 records are kept already")
                       .arg(id.left(80))
                       .arg(kMaxRecords));
        return;
    }
    keep(id, kept);
    // The id waits here for the next save's line.
    m_changedIds.insert(id);
    m_isChanged = true;
}

// A key the record lacks, lists empty or lists as every update names it anyway has nothing to keep.
QJsonObject HMKeptFields::keptValuesOf(const QVariantMap &record) const
{
    QJsonObject kept;
    for (const QString &key : m_keys) {
        const auto found = record.constFind(key);
        if (found == record.constEnd())
            continue;
        const QJsonValue value = QJsonValue::fromVariant(*found);
        const auto sentAnyway = m_valuesSentAnyway.constFind(key);
        const bool isSentAnyway =
            sentAnyway != m_valuesSentAnyway.constEnd() && value.toVariant().toString() == sentAnyway->toString();
        if (!isEmptyValue(value) && !isSentAnyway)
            kept.insert(key, value);
    }
    return kept;
}

void HMKeptFields::keep(const QString &id, const QJsonObject &kept)
{
    // A kept record is always replaced; a new one is taken only below the cap.
    if (m_records.contains(id) || m_records.size() < kMaxRecords)
        m_records.insert(id, kept);
}

void HMKeptFields::drop(const QString &id)
{
    if (m_records.contains(id)) {
        m_records.remove(id);
        m_changedIds.insert(id);
        m_isChanged = true;
    }
}

void HMKeptFields::setProgressKeys(QString percentKey, QStringList followingKeys)
{
    m_percentKey = std::move(percentKey);
    m_followingKeys = std::move(followingKeys);
}

bool HMKeptFields::isProgressChanged(const QJsonObject &kept, const QVariantMap &record,
                                     const QVariantMap &renamed) const
{
    if (m_percentKey.isEmpty())
        return false;
    // The sent record names the share as `renamed` gives it, or under the key itself when it gives
    // no name.
    const QVariant sentShare = record.value(renamed.value(m_percentKey, m_percentKey).toString());
    // With a kept share of 40 and a sent share of 100, one is done and the other not, so the kept
    // share is stale. With 40 kept and none sent, neither is done, and the 40 is added.
    return isDoneShare(sentShare) != isDoneShare(kept.value(m_percentKey).toVariant());
}

void HMKeptFields::addTo(const QString &id, QVariantMap &record, const QVariantMap &renamed) const
{
    const QJsonObject kept = m_records.value(id);
    const bool isProgressStale = isProgressChanged(kept, record, renamed);
    for (auto it = kept.constBegin(); it != kept.constEnd(); ++it) {
        const bool isStale = isProgressStale && (it.key() == m_percentKey || m_followingKeys.contains(it.key()));
        // A key no longer among m_keys is not sent. A kept value overwrites whatever the record
        // held under that name.
        if (m_keys.contains(it.key()) && !isStale)
            record.insert(renamed.value(it.key(), it.key()).toString(), it.value().toVariant());
    }
}

// The records named, null for one no longer kept. Added in key order, the order a QJsonObject keeps,
// each lands at its end rather than moving all those after it.
template <typename Ids> QJsonObject HMKeptFields::inKeyOrder(const Ids &ids) const
{
    QStringList sorted(ids.cbegin(), ids.cend());
    std::sort(sorted.begin(), sorted.end());
    QJsonObject object;
    for (const QString &id : std::as_const(sorted)) {
        const auto found = m_records.constFind(id);
        // A null here is what applyJournalLine reads as a removal.
        object.insert(id, found == m_records.constEnd() ? QJsonValue(QJsonValue::Null) : QJsonValue(*found));
    }
    return object;
}

bool HMKeptFields::save()
{
    if (!m_isChanged)
        return true;
    QByteArray line = QJsonDocument(inKeyOrder(m_changedIds)).toJson(QJsonDocument::Compact);
    if (!m_isJournalLineEnded)
        line.prepend('\n');
    line.append('\n');
    // Under 256 KiB the file is always written whole. With a 300 KiB file and a 250 KiB journal, a
    // 60 KiB line makes 310 KiB, more than the file, so the file is written whole.
    const bool isJournaled = m_fileBytes >= kJournalFromBytes && m_journalBytes + line.size() <= m_fileBytes;
    // On failure the changed ids are kept, so the next save writes them again along with later
    // changes.
    if (!(isJournaled ? appendToJournal(line) : writeWhole(line)))
        return false;
    m_changedIds.clear();
    m_isChanged = false;
    return true;
}

bool HMKeptFields::appendToJournal(const QByteArray &line)
{
    auto handle =
        platform::FileHandle::openForAppending(journalPath(), platform::FileHandle::WhenMissing::CreateOwnerOnly);
    platform::Status written = handle ? (*handle)->write(line) : platform::Status(handle.error());
    // The journal is flushed only after the write succeeds.
    if (written)
        written = (*handle)->synchronize();
    if (!written) {
        DDLogError(QStringLiteral("Cannot keep the fields the desktop cannot hold in %1: %2")
                       .arg(journalPath(), written.error().message()));
        // A line written in part is cut back; what the journal ends with is no longer known.
        m_isJournalLineEnded = false;
        return false;
    }
    // The new size feeds the next save's choice between the journal and a whole write.
    m_journalBytes += line.size();
    m_isJournalLineEnded = true;
    return true;
}

// A journal there may be is completed first: left behind by a kill after the file is written, it
// then sets only the values the file holds.
bool HMKeptFields::writeWhole(const QByteArray &journalLine)
{
    if (m_journalBytes > 0 && !appendToJournal(journalLine))
        return false;
    // Every record is written, in sorted id order.
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("Owner"), m_owner},
                                                       {QStringLiteral("Records"), inKeyOrder(m_records.keys())}})
                                 .toJson(QJsonDocument::Compact);
    const platform::Status written =
        platform::writeFileAtomically(m_path, bytes, platform::FilePermissions::OwnerOnly, platform::FileFlush::Always);
    if (!written) {
        DDLogError(QStringLiteral("Cannot keep the fields the desktop cannot hold in %1: %2")
                       .arg(m_path, written.error().message()));
        return false;
    }
    m_fileBytes = bytes.size();
    // The journal is removed only once the new file stands; a journal that is already missing is
    // fine.
    if (::unlink(QFile::encodeName(journalPath()).constData()) != 0 && errno != ENOENT) {
        DDLogError(
            QStringLiteral("Cannot remove %1: %2").arg(journalPath(), QString::fromLocal8Bit(std::strerror(errno))));
        // The file is written, so save succeeds. m_journalBytes keeps the old journal's size, so
        // the next save first appends to that journal too.
        return true;
    }
    m_journalBytes = 0;
    m_isJournalLineEnded = true;
    return true;
}
