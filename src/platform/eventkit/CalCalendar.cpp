/*
 * Wraps a shared EKCalendar and forwards identifier, title, edit permission and type to it,
 * turning the EKCalendarType enum into one of the class's type texts. calendar() makes a fresh
 * EKCalendar that takes both events and reminders.
 */
#include "platform/eventkit/CalCalendar.h"

#include "platform/eventkit/EKCalendar.h"

namespace platform {

std::shared_ptr<CalCalendar> CalCalendar::calendar()
{
    auto calendar = std::make_shared<EKCalendar>();
    // Both kinds are allowed, so a new calendar can hold either until it is saved.
    calendar->setAllowedEntityTypes(EKEntityMaskEvent | EKEntityMaskReminder);
    return std::make_shared<CalCalendar>(std::move(calendar));
}

CalCalendar::CalCalendar(std::shared_ptr<EKCalendar> calendar) : m_calendar(std::move(calendar)) {}

QString CalCalendar::uid() const
{
    return m_calendar->calendarIdentifier();
}

QString CalCalendar::title() const
{
    return m_calendar->title();
}

void CalCalendar::setTitle(const QString &title)
{
    m_calendar->setTitle(title);
}

QString CalCalendar::type() const
{
    return typeText(m_calendar->type());
}

QString CalCalendar::typeText(EKCalendarType type)
{
    switch (type) {
    case EKCalendarType::Local:
        return CalCalendarTypeLocal;
    case EKCalendarType::CalDAV:
        return CalCalendarTypeCalDAV;
    case EKCalendarType::Exchange:
        return CalCalendarTypeExchange;
    case EKCalendarType::Subscription:
        return CalCalendarTypeSubscription;
    case EKCalendarType::Birthday:
        return CalCalendarTypeBirthday;
    }
    // A type value outside the five named cases falls back to the Local text.
    return CalCalendarTypeLocal;
}

bool CalCalendar::isEditable() const
{
    return m_calendar->allowsContentModifications();
}

} // namespace platform
