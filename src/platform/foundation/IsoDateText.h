#pragma once

#include <QDateTime>
#include <QString>

namespace platform {

// The text QDateTime::toString(Qt::ISODate) gives of the moment, byte for byte: "yyyy-MM-ddTHH:mm:ss",
// then "Z" in UTC, nothing in local time, "+hh:mm" or "-hh:mm" (whole minutes of the offset) in a
// zone or at an offset; an empty text for an invalid moment or a year outside 1 to 9999. Qt's own
// formatter costs about twelve thousand instructions a moment, which a log line listing every
// occurrence of many series paid thousands of times. Thread-safe.
QString isoDateText(const QDateTime &moment);

} // namespace platform
