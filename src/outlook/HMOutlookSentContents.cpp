#include "outlook/HMOutlookSentContents.h"

#include "foundation/Lumberjack/DDLog.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// An id or hash that cannot stand in a line is never kept: its record is applied as before.
bool fitsOnALine(const QString &text)
{
    return !text.isEmpty() && !text.contains(u'\n') && !text.contains(u'\r') && !text.contains(u'\t');
}

QByteArray lineOf(const QString &id, const QString &content)
{
    return id.toUtf8() + '\t' + content.toUtf8() + '\n';
}

} // namespace

void HMOutlookSentContents::load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    const QFileInfo info(path());
    QFile file(info.filePath());
    if (!info.exists() || info.isSymLink() || !info.isFile() || info.size() > kMaxBytes ||
        !file.open(QIODevice::ReadOnly))
        return;
    // A last line a killed run left partial has no line end and is left out.
    const QList<QByteArray> lines = file.read(kMaxBytes).split('\n');
    for (qsizetype index = 0; index + 1 < lines.size(); ++index) {
        const QList<QByteArray> fields = lines.at(index).split('\t');
        if (fields.size() != 2 || fields.at(0).isEmpty() || fields.at(1).isEmpty())
            continue;
        m_contents.insert(QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1)));
        ++m_lineCount;
    }
    compact();
}

void HMOutlookSentContents::compact()
{
    if (m_lineCount <= 2 * m_contents.size() + 1000)
        return;
    QByteArray text;
    for (auto it = m_contents.constBegin(); it != m_contents.constEnd(); ++it)
        text += lineOf(it.key(), it.value());
    m_file.close();
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly)) {
        DDLogError(QStringLiteral("%1 could not be rewritten").arg(path()));
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(text) == text.size() && file.commit())
        m_lineCount = m_contents.size();
}

bool HMOutlookSentContents::keep(const QMap<QString, QString> &contentById)
{
    load();
    QByteArray lines;
    for (auto it = contentById.constBegin(); it != contentById.constEnd(); ++it) {
        if (fitsOnALine(it.key()) && fitsOnALine(it.value()) && m_contents.value(it.key()) != it.value())
            lines += lineOf(it.key(), it.value());
    }
    if (!m_file.append(lines))
        return false;
    for (auto it = contentById.constBegin(); it != contentById.constEnd(); ++it) {
        if (fitsOnALine(it.key()) && fitsOnALine(it.value()) && m_contents.value(it.key()) != it.value()) {
            m_contents.insert(it.key(), it.value());
            ++m_lineCount;
        }
    }
    return true;
}

bool HMOutlookSentContents::carry(const QString &temporaryId, const QString &permanentId)
{
    const QString content = contentOf(temporaryId);
    if (content.isEmpty() || temporaryId == permanentId)
        return true;
    return keep({{permanentId, content}});
}

QString HMOutlookSentContents::contentOf(const QString &id)
{
    load();
    return m_contents.value(id);
}
