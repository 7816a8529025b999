#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The readers a listing uses on an event's listed text (a single event's or a series'), run the way
// the listing runs them, for the calendar fuzz targets. Aborts where two readers that promise to read
// a text alike do not.
namespace fuzzsupport {

// Reads the listed text as the listing of a file of that UID (its UTF-8) would.
void readListedText(QByteArrayView listed, QByteArrayView uid, const QByteArray &zoneField);

} // namespace fuzzsupport
