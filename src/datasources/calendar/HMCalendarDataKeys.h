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

// A sync field constant as the record key it names, shared by every record (see syncFieldKey).
inline QString key(QLatin1StringView name)
{
    return syncFieldKey(name);
}

} // namespace hmcalendar
