#include "sync/HMSentStoreState.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/Crc32.h"
#include "platform/foundation/FileIO.h"

#include <QFile>

namespace {

constexpr qint64 kMaxStateFileBytes = 256;
const QByteArray kStateFileTag = QByteArrayLiteral("HMSentStoreState 1");

// The tag, the fingerprint, the graph's date in milliseconds and whether deletions were read, then
// the checksum of everything before it: a file cut short or changed by hand matches nothing.
QByteArray stateText(quint64 fingerprint, qint64 dateMs, bool includesDeletes)
{
    const QByteArray body = kStateFileTag + ' ' + QByteArray::number(fingerprint, 16) + ' ' +
                            QByteArray::number(dateMs) + ' ' + (includesDeletes ? '1' : '0');
    return body + ' ' + QByteArray::number(platform::crc32Continued(0, body), 16) + '\n';
}

std::function<void(HMSentStoreState::KeepStep)> &keepHook()
{
    static std::function<void(HMSentStoreState::KeepStep)> hook;
    return hook;
}

} // namespace

void HMSentStoreState::setKeepHook(std::function<void(KeepStep)> hook)
{
    keepHook() = std::move(hook);
}

QString HMSentStoreState::pathBeside(const QString &graphPath)
{
    return graphPath + QStringLiteral(".sentstate");
}

void HMSentStoreState::noteTaken(std::optional<quint64> fingerprint, const QDateTime &after, bool includesDeletes)
{
    m_sent.reset();
    m_taken.reset();
    if (fingerprint)
        m_taken = Taken{*fingerprint, after, includesDeletes};
}

bool HMSentStoreState::matchesKept(const QString &graphPath)
{
    if (graphPath.isEmpty())
        return false;
    const QString path = pathBeside(graphPath);
    const platform::Result<QByteArray> stored = platform::readWholeFileWithoutFollowing(path, kMaxStateFileBytes);
    // The graph keeps its date in whole milliseconds at best; the file holds the same number.
    const bool matches = m_taken && m_taken->after.isValid() && stored &&
                         *stored == stateText(m_taken->fingerprint, m_taken->after.toMSecsSinceEpoch(),
                                              m_taken->includesDeletes);
    if (!matches && stored)
        QFile::remove(path);
    return matches;
}

void HMSentStoreState::noteSent()
{
    m_sent = m_taken;
}

void HMSentStoreState::keep(const QString &graphPath, const QDateTime &syncDate)
{
    if (graphPath.isEmpty())
        return;
    const QString path = pathBeside(graphPath);
    if (!m_sent || !syncDate.isValid()) {
        QFile::remove(path);
        return;
    }
    const QByteArray text = stateText(m_sent->fingerprint, syncDate.toMSecsSinceEpoch(), m_sent->includesDeletes);
    if (keepHook())
        keepHook()(KeepStep::Writing);
    // Not kept, the next run reads the store whole: nothing is lost.
    if (const platform::Status written = platform::writeFileAtomically(path, text, platform::FilePermissions::OwnerOnly);
        !written)
        DDLogWarn(QStringLiteral("The state of the store sent could not be kept: %1").arg(written.error().message()));
    else if (keepHook())
        keepHook()(KeepStep::Written);
    m_sent.reset();
}
