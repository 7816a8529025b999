#pragma once

#include "google/GoogleEventList.h"

#include <QJsonArray>
#include <QJsonObject>

// A page of the calendar service read both ways the listing may read it: whole, as one map, and as its
// parsed items beside the rest of the page (the road that passes over events known unchanged). The
// second must give what the first gives.
struct GoogleEventPageReadings
{
    googleeventlist::Listing fromMap;
    googleeventlist::Listing fromItems;
};

inline GoogleEventPageReadings readEventPageBothWays(const QJsonObject &page,
                                                     const googleeventlist::PageContext &context)
{
    GoogleEventPageReadings readings;
    QVariantMap whole = page.toVariantMap();
    whole.insert(QStringLiteral("googleCalendarId"), QStringLiteral("cal1"));
    googleeventlist::readPage(whole, context, readings.fromMap);
    QVariantMap rest = whole;
    rest.remove(QStringLiteral("items"));
    googleeventlist::readItems(page.value(QLatin1String("items")).toArray(), rest, context, readings.fromItems);
    return readings;
}
