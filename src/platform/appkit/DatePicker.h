#pragma once

class QDateTimeEdit;

namespace platform {

// Makes the editor a date picker as the platform shows one: its text is the date and time in the
// user's locale's short style (such as "12/9/26, 9:30 PM" or "09.12.26, 21:30"), in the system's time
// zone. Main thread only.
void configureDatePicker(QDateTimeEdit &picker);
// The same for a picker of a time of day: its text is the time alone, in the locale's short style
// (such as "9:30 PM" or "21:30"); its date is kept but not shown.
void configureTimePicker(QDateTimeEdit &picker);

} // namespace platform
