/*
 * Keeps two maps from record id to content hash, one for sent hashes and one for held ones, both
 * backed by a single append-only line file. load reads the file once, on first use: a later line
 * for the same id and kind overwrites an earlier one, and every accepted line is counted. compact
 * then rewrites the file when superseded lines make up most of it. keepLines appends only the
 * entries that changed, and it updates the maps only after the append succeeds, so memory never
 * holds a hash the file lacks.
 */
#include "outlook/HMOutlookSentContents.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/FileIO.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// The third field of a held line; a line whose third field is anything else is skipped on load.
constexpr char kHeldMark[] = "held";

// An id or hash that cannot stand in a line is never kept: its record is applied and sent as before.
bool fitsOnALine(const QString &text)
{
    // A tab or line end would split the record's line into extra fields or lines, so such text is
    // refused.
    return !text.isEmpty() && !text.contains(u'\n') && !text.contains(u'\r') && !text.contains(u'\t');
}

QByteArray lineOf(const QString &id, const QString &content, bool isHeld)
{
    return id.toUtf8() + '\t' + content.toUtf8() + (isHeld ? QByteArray("\t") + kHeldMark : QByteArray()) + '\n';
}

} // namespace

void HMOutlookSentContents::load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    // Nothing when no regular file stands at the name (a link is not followed) or it is over the cap.
    const platform::Result<QByteArray> text = platform::readWholeFileWithoutFollowing(path(), kMaxBytes);
    if (!text)
        return;
    // A last line a killed run left partial has no line end and is left out.
    const QList<QByteArray> lines = text->split('\n');
    // Stopping one short of the end drops the last piece: after a final line end it is empty, and
    // without one it is a partial line. For example, "a\tx\nb\ty" gives two pieces, and only
    // "a\tx" is read.
    for (qsizetype index = 0; index + 1 < lines.size(); ++index) {
        const QList<QByteArray> fields = lines.at(index).split('\t');
        const bool isHeld = fields.size() == 3 && fields.at(2) == kHeldMark;
        // Two fields make a sent line and three with the mark make a held line; any other shape,
        // or an empty id or hash, is skipped.
        if ((fields.size() != 2 && !isHeld) || fields.at(0).isEmpty() || fields.at(1).isEmpty())
            continue;
        contents(isHeld ? Kind::Held : Kind::Sent).insert(QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1)));
        // The count includes lines that later lines override, and that is the stale share compact
        // measures.
        ++m_lineCount;
    }
    compact();
}

void HMOutlookSentContents::compact()
{
    // A rewrite happens only past twice the distinct entries plus 1000 lines. With 300 entries,
    // for example, it happens beyond 1600 lines.
    if (m_lineCount <= 2 * (m_contents.size() + m_held.size()) + 1000)
        return;
    QByteArray text;
    for (auto it = m_contents.constBegin(); it != m_contents.constEnd(); ++it)
        text += lineOf(it.key(), it.value(), false);
    for (auto it = m_held.constBegin(); it != m_held.constEnd(); ++it)
        text += lineOf(it.key(), it.value(), true);
    // The appending file is closed before the file at the path is replaced.
    m_file.close();
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly)) {
        DDLogError(QStringLiteral("%1 could not be rewritten").arg(path()));
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // If the write or the commit fails, the old file stays in place and the count is left as it
    // was.
    if (file.write(text) == text.size() && file.commit())
        m_lineCount = m_contents.size() + m_held.size();
}

bool HMOutlookSentContents::keepLines(const QMap<QString, QString> &contentById, Kind kind)
{
    load();
    QHash<QString, QString> &kept = contents(kind);
    QMap<QString, QString> changed;
    for (auto it = contentById.constBegin(); it != contentById.constEnd(); ++it) {
        // Only hashes that differ from the one already kept are written. An id or hash that cannot
        // stand on a line is dropped without an error.
        if (fitsOnALine(it.key()) && fitsOnALine(it.value()) && kept.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    }
    QByteArray lines;
    for (auto it = changed.constBegin(); it != changed.constEnd(); ++it)
        lines += lineOf(it.key(), it.value(), kind == Kind::Held);
    // On a failed append the maps and the count stay unchanged and the caller gets false.
    if (!m_file.append(lines))
        return false;
    for (auto it = changed.constBegin(); it != changed.constEnd(); ++it)
        kept.insert(it.key(), it.value());
    m_lineCount += changed.size();
    return true;
}

bool HMOutlookSentContents::keep(const QMap<QString, QString> &contentById)
{
    return keepLines(contentById, Kind::Sent);
}

bool HMOutlookSentContents::keepHeld(const QMap<QString, QString> &contentById)
{
    return keepLines(contentById, Kind::Held);
}

bool HMOutlookSentContents::carry(const QString &temporaryId, const QString &permanentId)
{
    const QString content = contentOf(temporaryId);
    // When the temporary id has no sent hash, or both ids are the same, there is nothing to carry,
    // and this counts as success.
    if (content.isEmpty() || temporaryId == permanentId)
        return true;
    return keep({{permanentId, content}});
}

QString HMOutlookSentContents::contentOf(const QString &id)
{
    load();
    // This reads only sent hashes; held ones come from heldContentOf.
    return m_contents.value(id);
}

QString HMOutlookSentContents::heldContentOf(const QString &id)
{
    load();
    return m_held.value(id);
}
