#include "google/GoogleWrittenEntries.h"

#include "google/GoogleContactFeed.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileIO.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>

namespace {

// About 200 bytes a line: room for a million answers.
constexpr qint64 kMaxBytes = 256LL * 1024 * 1024;

} // namespace

GoogleWrittenEntries &GoogleWrittenEntries::ofConduit(std::shared_ptr<GoogleWrittenEntries> &slot,
                                                     HMOutlookDatFileHelper::Conduit conduit)
{
    if (!slot)
        slot = std::make_shared<GoogleWrittenEntries>(HMOutlookDatFileHelper().filePath(conduit) +
                                                      QStringLiteral(".google-written"));
    return *slot;
}

GoogleWrittenEntries GoogleWrittenEntries::readOfConduit(HMOutlookDatFileHelper::Conduit conduit)
{
    return GoogleWrittenEntries(HMOutlookDatFileHelper().filePath(conduit) + QStringLiteral(".google-read"));
}

// The file's bytes up to the cap, in a buffer the size of the file; none when no regular file stands at
// the name (a link is not followed) or it cannot be read.
QByteArray GoogleWrittenEntries::bytes() const
{
    return platform::readFileHeadWithoutFollowing(m_file.path(), kMaxBytes).valueOr(QByteArray());
}

QHash<QString, QString> GoogleWrittenEntries::load() const
{
    return entriesOf(bytes());
}

QHash<QString, QString> GoogleWrittenEntries::entriesOf(const QByteArray &bytes)
{
    QHash<QString, QString> entries;
    for (const auto &[id, text] : linesOf(bytes))
        entries.insert(id, text);
    return entries;
}

QList<std::pair<QString, QString>> GoogleWrittenEntries::lines() const
{
    return linesOf(bytes());
}

QList<std::pair<QString, QString>> GoogleWrittenEntries::linesOf(const QByteArray &bytes)
{
    QList<std::pair<QString, QString>> entries;
    for (const QByteArray &line : bytes.split('\n')) {
        const qsizetype tab = line.indexOf('\t');
        if (tab > 0)
            entries.append({QString::fromUtf8(line.left(tab)), QString::fromUtf8(line.mid(tab + 1))});
    }
    return entries;
}

// One write of the whole line with O_APPEND: a kill leaves the line whole or a last partial line,
// which load() reads as a different "updated" and so as a change (never as a lost one).
bool GoogleWrittenEntries::append(const QString &googleId, const QString &updated)
{
    return append(QList<std::pair<QString, QString>>{{googleId, updated}});
}

bool GoogleWrittenEntries::append(const QList<std::pair<QString, QString>> &entries)
{
    QByteArray line;
    for (const auto &[googleId, updated] : entries) {
        if (googleId.contains(u'\n') || googleId.contains(u'\t') || updated.contains(u'\n'))
            return false;
        line += googleId.toUtf8() + '\t' + updated.toUtf8() + '\n';
    }
    return m_file.append(line);
}

bool GoogleWrittenEntries::compact()
{
    const QByteArray read = bytes();
    const QHash<QString, QString> entries = entriesOf(read);
    if (read.count('\n') <= 2 * entries.size())
        return true;
    m_file.close();
    QByteArray kept;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        kept += it.key().toUtf8() + '\t' + it.value().toUtf8() + '\n';
    return bool(platform::writeFileAtomically(m_file.path(), kept, platform::FilePermissions::OwnerOnly));
}

bool GoogleWrittenEntries::clear()
{
    m_file.close();
    return !QFile::exists(m_file.path()) || QFile::remove(m_file.path());
}

namespace googlelistdate {

QString path(Conduit conduit)
{
    return HMOutlookDatFileHelper().filePath(conduit) + QStringLiteral(".google-list-date");
}

bool write(const QDateTime &date, Conduit conduit)
{
    return bool(platform::writeFileAtomically(path(conduit), googlecontactfeed::updatedText(date).toLatin1(),
                                              platform::FilePermissions::OwnerOnly));
}

QDateTime refine(const QDateTime &mapDate, Conduit conduit)
{
    if (!mapDate.isValid())
        return mapDate;
    const QFileInfo info(path(conduit));
    QFile file(path(conduit));
    if (!info.isFile() || info.isSymLink() || !file.open(QIODevice::ReadOnly))
        return mapDate;
    const QDateTime precise = googlecontactfeed::dateOfUpdated(QString::fromLatin1(file.read(64)).trimmed());
    if (precise.isValid() && precise >= mapDate && precise.toMSecsSinceEpoch() < mapDate.toMSecsSinceEpoch() + 1000)
        return precise;
    return mapDate;
}

QDateTime storedByListing(Conduit conduit)
{
    const std::optional<QVariantMap> map = HMOutlookDatFileHelper().dictionaryForDatFile(conduit);
    const QDateTime mapDate = map ? map->value(QStringLiteral("ListCommandDate")).toDateTime() : QDateTime();
    return mapDate.isValid() ? refine(mapDate.addSecs(-1), conduit) : QDateTime();
}

} // namespace googlelistdate

namespace googlesenttimes {

namespace {

constexpr qint64 kClockMarginSeconds = 24 * 60 * 60;

} // namespace

GoogleWrittenEntries file(Conduit conduit)
{
    return GoogleWrittenEntries(HMOutlookDatFileHelper().filePath(conduit) + QStringLiteral(".google-sent"));
}

bool keep(Conduit conduit, const QStringList &outlookIds, const QDateTime &now)
{
    const QString time = googlecontactfeed::updatedText(now);
    QList<std::pair<QString, QString>> lines;
    for (const QString &outlookId : outlookIds) {
        if (!outlookId.isEmpty() && !outlookId.contains(u'\t') && !outlookId.contains(u'\n'))
            lines.append({outlookId, time});
    }
    return file(conduit).append(lines);
}

QDateTime listingBound(Conduit conduit)
{
    QDateTime earliest;
    const QHash<QString, QString> kept = file(conduit).load();
    for (const QString &text : kept) {
        const QDateTime sent = googlecontactfeed::dateOfUpdated(text);
        if (sent.isValid() && (!earliest.isValid() || sent < earliest))
            earliest = sent;
    }
    return earliest.isValid() ? earliest.addSecs(-kClockMarginSeconds) : QDateTime();
}

} // namespace googlesenttimes

namespace googlepostedinserts {

GoogleWrittenEntries file(Conduit conduit)
{
    return GoogleWrittenEntries(HMOutlookDatFileHelper().filePath(conduit) + QStringLiteral(".google-posted"));
}

// An empty note replaces whatever is at the path, a link included, never writing through it.
bool start(Conduit conduit)
{
    return bool(platform::writeFileAtomically(file(conduit).path(), QByteArray(), platform::FilePermissions::OwnerOnly));
}

// Only into the note started before the batch: once a line could not be written the note goes, and
// no later line may make a note that leaves earlier inserts out.
bool keep(Conduit conduit, const QString &temporaryId)
{
    if (temporaryId.isEmpty() || temporaryId.contains(u'\t') || temporaryId.contains(u'\n'))
        return false;
    const auto opened = platform::FileHandle::openForAppending(file(conduit).path());
    const QString sent = googlecontactfeed::updatedText(QDateTime::currentDateTimeUtc());
    return opened && (*opened)->write(temporaryId.toUtf8() + '\t' + sent.toUtf8() + '\n');
}

std::optional<QSet<QString>> load(Conduit conduit)
{
    const GoogleWrittenEntries noted = file(conduit);
    const QFileInfo info(noted.path());
    if (!info.exists() || info.isSymLink() || !info.isFile() || !info.isReadable())
        return std::nullopt;
    QSet<QString> ids;
    for (const auto &[temporaryId, sent] : noted.lines())
        ids.insert(temporaryId);
    return ids;
}

} // namespace googlepostedinserts

namespace googleimports {

namespace {

// Stands where a record's text would: no base64 text reads as it.
const QString kUnwrittenMark = QStringLiteral("-");

} // namespace

Conduit datConduit(int conduit)
{
    return conduit == 1 ? Conduit::Contacts : conduit == 2 ? Conduit::Calendar : Conduit::Tasks;
}

GoogleWrittenEntries file(Conduit conduit)
{
    return GoogleWrittenEntries(HMOutlookDatFileHelper().filePath(conduit) + QStringLiteral(".google-imports"));
}

bool keep(Conduit conduit, const QList<QVariantMap> &records)
{
    QList<std::pair<QString, QString>> lines;
    for (const QVariantMap &record : records) {
        const QString id = record.value(QStringLiteral("UID")).toString();
        if (id.isEmpty() || id.contains(u'\t') || id.contains(u'\n'))
            continue;
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << record;
        lines.append({id, QString::fromLatin1(bytes.toBase64())});
    }
    return lines.isEmpty() || file(conduit).append(lines);
}

bool keepUnwritten(Conduit conduit, const QStringList &ids)
{
    QList<std::pair<QString, QString>> lines;
    for (const QString &id : ids) {
        if (!id.isEmpty() && !id.contains(u'\t') && !id.contains(u'\n'))
            lines.append({id, kUnwrittenMark});
    }
    return lines.isEmpty() || file(conduit).append(lines);
}

// Line by line: a last line a kill cut short reads as nothing, and the id's earlier line stands. A mark
// of a write not taken applies to the id's last record before it.
QList<Noted> loadInOrder(Conduit conduit)
{
    QList<Noted> records;
    QHash<QString, qsizetype> lastOfId;
    for (const auto &[id, text] : file(conduit).lines()) {
        if (text == kUnwrittenMark) {
            if (const auto last = lastOfId.constFind(id); last != lastOfId.constEnd())
                records[*last].isUnwritten = true;
            continue;
        }
        const auto bytes = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!bytes)
            continue;
        QDataStream in(*bytes);
        QVariantMap record;
        in >> record;
        if (in.status() == QDataStream::Ok && in.atEnd() && record.value(QStringLiteral("UID")).toString() == id) {
            lastOfId.insert(id, records.size());
            records.append({record, false});
        }
    }
    return records;
}

QHash<QString, QVariantMap> load(Conduit conduit)
{
    QHash<QString, QVariantMap> records;
    for (const Noted &noted : loadInOrder(conduit))
        records.insert(noted.record.value(QStringLiteral("UID")).toString(), noted.record);
    return records;
}

} // namespace googleimports
