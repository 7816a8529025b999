#pragma once

#include <QString>

// Keys that the sync core and every data source use alike in the identifier graph's dictionaries.
namespace hmidentifier {

// The record's id on the other side ("UID" of its records).
inline const QString kHmUidKey = QStringLiteral("hmUid");
// The record's id in the Mac store.
inline const QString kNativeIdKey = QStringLiteral("nativeId");
// The modification date a record got when the sync last saved it from the other side's record: a
// record still carrying it has not been changed on the desktop since.
inline const QString kWrittenModificationDateKey = QStringLiteral("WrittenModificationDate");
// Beside it, the digest of the status of the record's file as that save left it (its size, times and
// inode, as text): a record whose file another program wrote since, keeping the date, has changed.
inline const QString kWrittenFileStampKey = QStringLiteral("WrittenFileStamp");

} // namespace hmidentifier
