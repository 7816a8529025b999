/*
 * Feeds listed text to the listing's readers. A series text goes through the full series reader,
 * its skim and its look, and an event text through the UTF-8 reader, its look and the event
 * builder. The results are dropped, except that the starts each series item yields are walked a
 * bounded distance. The calls are made only to run the readers.
 */
#include "ListedTextReaders.h"

#include "platform/eventkit/EKEvent.h"
#include "platform/eventkit/ICalendarListedEvent.h"
#include "platform/eventkit/ICalendarListedSeries.h"

#include <cstdlib>

using namespace platform;

namespace {

// A walk is read no further than a listing of a few windows reads it.
constexpr int kMaxStartsVisited = 256;

void visitSomeStarts(const icallisted::ListedStarts &starts)
{
    int visited = 0;
    // The callback returns false once 256 starts have been visited, so an unending recurrence
    // still stops.
    starts.visitFrom(starts.first(), [&visited](qint64) { return ++visited < kMaxStartsVisited; });
    static_cast<void>(starts.contains(starts.first()));
}

void readSeries(QByteArrayView listed, const QByteArray &zoneField)
{
    if (const auto series = icallisted::readListedSeries(listed, zoneField)) {
        for (const icallisted::ListedSeriesItem &item : series->items)
            visitSomeStarts(item.starts);
    }
    if (const auto skim = icallisted::skimListedSeries(listed, zoneField))
        visitSomeStarts(skim->starts);
    // Scratch space that lookOfListedSeries works in.
    icallisted::ListedSeriesScratch room;
    if (const auto look = icallisted::lookOfListedSeries(listed, zoneField, room))
        static_cast<void>(look->title);
}

void readEvent(QByteArrayView listed, QByteArrayView uid, const QByteArray &zoneField)
{
    if (const auto reading = icallisted::readListedUtf8(listed, uid, zoneField)) {
        // lookOf runs only on a reading that readListedUtf8 produced for the same listed text.
        QByteArray scratch;
        static_cast<void>(icallisted::lookOf(listed, *reading, scratch));
    }
    if (const std::shared_ptr<EKEvent> event = icallisted::eventFromListed(listed, zoneField))
        static_cast<void>(event->title());
}

} // namespace

namespace fuzzsupport {

void readListedText(QByteArrayView listed, QByteArrayView uid, const QByteArray &zoneField)
{
    // Empty text reaches no reader at all.
    if (listed.isEmpty())
        return;
    // isListedSeries decides which group of readers runs; a text never goes through both.
    if (icallisted::isListedSeries(listed))
        readSeries(listed, zoneField);
    else
        readEvent(listed, uid, zoneField);
}

} // namespace fuzzsupport
