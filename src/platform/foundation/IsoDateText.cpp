/*
 * Formats a QDateTime as ISO 8601 text to the second by writing digits straight into a fixed
 * buffer. An invalid moment gives empty text, and a year outside 1 to 9999 falls back to Qt's own
 * ISO form. UTC ends in Z, local time gets no suffix, and any other spec gets a signed
 * hours:minutes offset.
 */
#include "platform/foundation/IsoDateText.h"

#include <cstdlib>

namespace platform {

namespace {

constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;

// Writes the number in exactly `width` ASCII digits at `out`, and answers the position after them.
char16_t *putDigits(char16_t *out, int number, int width)
{
    // Fills from the right, so 7 at width 2 gives "07", and a number too wide keeps only its low
    // digits.
    for (int at = width - 1; at >= 0; --at) {
        out[at] = char16_t(u'0' + number % 10);
        number /= 10;
    }
    return out + width;
}

} // namespace

QString isoDateText(const QDateTime &moment)
{
    if (!moment.isValid())
        return QString();
    const QDate date = moment.date();
    if (date.year() < kFirstYear || date.year() > kLastYear)
        return moment.toString(Qt::ISODate);
    const QTime time = moment.time();
    // "yyyy-MM-ddTHH:mm:ss" and at most "+hh:mm".
    char16_t text[25];
    char16_t *out = putDigits(text, date.year(), 4);
    *out++ = u'-';
    out = putDigits(out, date.month(), 2);
    *out++ = u'-';
    out = putDigits(out, date.day(), 2);
    *out++ = u'T';
    out = putDigits(out, time.hour(), 2);
    *out++ = u':';
    out = putDigits(out, time.minute(), 2);
    *out++ = u':';
    out = putDigits(out, time.second(), 2);
    const Qt::TimeSpec clock = moment.timeSpec();
    if (clock == Qt::UTC) {
        *out++ = u'Z';
    } else if (clock != Qt::LocalTime) {
        const int offset = moment.offsetFromUtc();
        // Any leftover seconds are dropped, so -19800 seconds becomes 330 minutes and is written
        // as "-05:30".
        const int minutes = std::abs(offset) / 60;
        *out++ = offset < 0 ? u'-' : u'+';
        out = putDigits(out, minutes / 60, 2);
        *out++ = u':';
        out = putDigits(out, minutes % 60, 2);
    }
    return QString(reinterpret_cast<const QChar *>(text), out - text);
}

} // namespace platform
