#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <optional>

// A record's change date against the date a sync began. Change dates are often whole seconds (REV,
// LAST-MODIFIED), sync dates milliseconds: a change in the very second a sync began may have come
// after it, so it counts as later; otherwise it would never be sent.
namespace hmchangedates {

// The latest change time, in milliseconds since 1970, that is not later than the sync date.
inline qint64 lastUnchangedMs(const QDateTime &syncDate)
{
    const qint64 syncMs = syncDate.toMSecsSinceEpoch();
    const qint64 partOfSecond = ((syncMs % 1000) + 1000) % 1000;
    return partOfSecond == 0 ? syncMs : syncMs - partOfSecond - 1;
}

inline bool isChangedAfter(const QDateTime &changed, const QDateTime &syncDate)
{
    return changed.isValid() && changed.toMSecsSinceEpoch() > lastUnchangedMs(syncDate);
}

// Whether a change counted as later by isChangedAfter is dated in the second the sync began in, where
// only a finer time (when the record's file was written) tells whether it came before the sync.
inline bool isInSecondOfSync(const QDateTime &changed, const QDateTime &syncDate)
{
    const qint64 syncMs = syncDate.toMSecsSinceEpoch();
    const qint64 partOfSecond = ((syncMs % 1000) + 1000) % 1000;
    return partOfSecond != 0 && isChangedAfter(changed, syncDate) &&
           changed.toMSecsSinceEpoch() < syncMs - partOfSecond + 1000;
}

// The text a record's entry keeps of the status of the file the sync's own save left: "-" where the
// save's file is not known (staged, or gone), which no later look ever matches.
inline QString fileStampText(std::optional<quint64> stamp)
{
    return stamp ? QString::number(*stamp) : QStringLiteral("-");
}

// Whether the record's file is as the sync's own save left it, its date being that save's. Another
// program's write within the second of the save, or one that keeps the record's date, leaves the date
// as the save gave it, but not the file's status. An entry kept before file statuses were has none:
// its date alone tells, as it did. currentStamp gives the file's status now (a stat, never a read).
template <typename CurrentStamp> bool isFileAsWritten(const QVariant &kept, CurrentStamp &&currentStamp)
{
    if (!kept.isValid())
        return true;
    const std::optional<quint64> stamp = currentStamp();
    return stamp && kept.toString() == QString::number(*stamp);
}

} // namespace hmchangedates
