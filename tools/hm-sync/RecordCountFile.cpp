#include "RecordCountFile.h"

#include "platform/foundation/Crc32.h"
#include "platform/foundation/FileIO.h"

#include <QByteArray>
#include <QList>

namespace hmsync {

namespace {

// A few lines of a few dozen bytes each; anything longer is not ours.
constexpr qint64 kMaxFileBytes = 1024;
constexpr quint64 kMaxConduit = 16;
constexpr qint64 kMaxCount = qint64(1) << 40;
const QByteArray kFileTag = QByteArrayLiteral("HMRecordCounts 1");

// A line: the conduit, the state in hexadecimal, the count, then the checksum of what comes before it,
// so that a line cut short or changed by hand matches nothing.
QByteArray lineOf(quint64 conduit, quint64 state, qsizetype count)
{
    const QByteArray body =
        QByteArray::number(conduit) + ' ' + QByteArray::number(state, 16) + ' ' + QByteArray::number(qint64(count));
    return body + ' ' + QByteArray::number(platform::crc32Continued(0, body), 16) + '\n';
}

struct CountLine
{
    quint64 conduit = 0;
    quint64 state = 0;
    qsizetype count = 0;
};

std::optional<CountLine> parseLine(const QByteArray &line)
{
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 4)
        return std::nullopt;
    bool isConduit = false, isState = false, isCount = false;
    const CountLine parsed{parts[0].toULongLong(&isConduit), parts[1].toULongLong(&isState, 16),
                           qsizetype(parts[2].toLongLong(&isCount))};
    if (!isConduit || !isState || !isCount || parsed.conduit == 0 || parsed.conduit > kMaxConduit || parsed.count < 0 ||
        parsed.count > kMaxCount || lineOf(parsed.conduit, parsed.state, parsed.count) != line + '\n')
        return std::nullopt;
    return parsed;
}

} // namespace

RecordCountFile::RecordCountFile(QString path) : m_path(std::move(path))
{
    const platform::Result<QByteArray> text = platform::readWholeFileWithoutFollowing(m_path, kMaxFileBytes);
    if (!text)
        return;
    const QList<QByteArray> lines = text->split('\n');
    if (lines.value(0) != kFileTag)
        return;
    for (qsizetype index = 1; index < lines.size(); ++index) {
        if (const std::optional<CountLine> line = parseLine(lines[index]))
            m_counts.insert(line->conduit, {line->state, line->count});
    }
}

qsizetype RecordCountFile::countUnderState(quint64 conduit, std::optional<quint64> state,
                                           const std::function<qsizetype()> &count)
{
    const auto kept = m_counts.constFind(conduit);
    if (state && kept != m_counts.cend() && kept->first == *state)
        return kept->second;
    const qsizetype counted = count();
    // A count taken under no known state (the folders changed too lately to be trusted) replaces
    // nothing: the kept count still holds for its own state, which only a folder left exactly as it
    // was gives again, so the next run that finds the folders settled that way need not count.
    if (!state)
        return counted;
    if (counted < 0) {
        m_isChanged = m_counts.remove(conduit) > 0 || m_isChanged;
        return counted;
    }
    m_counts.insert(conduit, {*state, counted});
    m_isChanged = true;
    return counted;
}

void RecordCountFile::save() const
{
    if (!m_isChanged)
        return;
    QByteArray text = kFileTag + '\n';
    for (auto kept = m_counts.cbegin(); kept != m_counts.cend(); ++kept)
        text += lineOf(kept.key(), kept->first, kept->second);
    // Only spares counting: a count not kept is counted again by the next run.
    (void)platform::writeFileAtomically(m_path, text, platform::FilePermissions::OwnerOnly);
}

} // namespace hmsync
