#pragma once

#include "sync/HMIdentifierDictionaryKeys.h"
#include "sync/HMSyncFields.h"

#include <QLatin1StringView>
#include <QString>

// Keys of the calendar and tasks data sources' identifier dictionaries, shared by their source files.
namespace hmcalendar {

// The keys every data source shares (kHmUidKey, kNativeIdKey, kWrittenModificationDateKey).
using namespace hmidentifier;

inline const QString kCrcKey = QStringLiteral("crcValue");
inline const QString kIsNewRecordKey = QStringLiteral("isNewRecord");
inline const QString kInstancesKey = QStringLiteral("RecurringInstancesKey");
// A moved occurrence's original start (its RECURRENCE-ID, in UTC, ISO 8601 with milliseconds): which
// of the moved occurrences of one series at one start the entry stands for.
inline const QString kOccurrenceKey = QStringLiteral("occurrence");

// A sync field constant as the record key it names, shared by every record (see syncFieldKey).
inline QString key(QLatin1StringView name)
{
    return syncFieldKey(name);
}

} // namespace hmcalendar
