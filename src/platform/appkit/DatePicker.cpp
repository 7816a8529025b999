/*
 * Sets a date-time editor to the default locale's short date and time format in local time; the
 * time picker then swaps in the short time format.
 */
#include "platform/appkit/DatePicker.h"

#include <QDateTimeEdit>
#include <QLocale>


namespace platform {

void configureDatePicker(QDateTimeEdit &picker)
{
    const QLocale locale;
    picker.setLocale(locale);
    picker.setTimeSpec(Qt::LocalTime);
    picker.setDisplayFormat(locale.dateTimeFormat(QLocale::ShortFormat));
}

void configureTimePicker(QDateTimeEdit &picker)
{
    configureDatePicker(picker);
    // Replaces the format set by configureDatePicker.
    picker.setDisplayFormat(QLocale().timeFormat(QLocale::ShortFormat));
}

} // namespace platform
