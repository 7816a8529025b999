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

// The latest change time that counts as unchanged whatever the record's file tells: the end of the
// second before the one the sync began in.
inline qint64 lastMsBeforeSecondOfSync(const QDateTime &syncDate)
{
    const qint64 syncMs = syncDate.toMSecsSinceEpoch();
    return syncMs - ((syncMs % 1000) + 1000) % 1000 - 1;
}

// Whether a change is dated in the second the sync began in, where only a finer time (when the
// record's file was written, isWrittenSinceSync) tells whether it came before the sync. A sync may
// begin right on a whole second: a change stamped with that second may still have come after it.
inline bool isInSecondOfSync(const QDateTime &changed, const QDateTime &syncDate)
{
    const qint64 changedMs = changed.isValid() ? changed.toMSecsSinceEpoch() : 0;
    return changed.isValid() && changedMs > lastMsBeforeSecondOfSync(syncDate) &&
           changedMs < lastMsBeforeSecondOfSync(syncDate) + 1001;
}

// Whether a record changed in the second the sync began in (isInSecondOfSync) changed after the sync
// began, told by when its file was written (nullopt: not known to the millisecond, which counts as
// after). For a sync begun right on a whole second, whose date is also what a date kept in whole
// seconds looks like, only a file written within that second tells of such a change.
inline bool isWrittenSinceSync(const std::optional<QDateTime> &written, const QDateTime &syncDate)
{
    if (!written)
        return true;
    const qint64 syncMs = syncDate.toMSecsSinceEpoch();
    const qint64 writtenMs = written->toMSecsSinceEpoch();
    return writtenMs >= syncMs && (syncMs % 1000 != 0 || writtenMs < syncMs + 1000);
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
