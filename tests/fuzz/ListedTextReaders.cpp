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
    starts.visitFrom(starts.first(), [&visited](qint64) { return ++visited < kMaxStartsVisited; });
    static_cast<void>(starts.contains(starts.first()));
}

bool isSameSkim(const std::optional<icallisted::ListedSeriesSkim> &left,
                const std::optional<icallisted::ListedSeriesSkim> &right)
{
    if (!left || !right)
        return left.has_value() == right.has_value();
    return left->starts == right->starts && left->lengthSeconds == right->lengthSeconds &&
           left->horizon == right->horizon;
}

bool isSameLook(const std::optional<icallisted::ListedSeriesLook> &left,
                const std::optional<icallisted::ListedSeriesLook> &right)
{
    if (!left || !right)
        return left.has_value() == right.has_value();
    return left->start == right->start && left->end == right->end && left->lastModified == right->lastModified &&
           left->title == right->title && left->notes == right->notes && left->revision == right->revision;
}

// The plain text decoded once and read from its bytes must read as the text itself does.
void readDecodedSeries(QByteArrayView listed, const QByteArray &zoneField)
{
    QByteArray decoded("kept");
    if (!icallisted::appendDecodedSeries(listed, decoded))
        return;
    if (decoded.size() - 4 != icallisted::decodedSizeOfSeries(listed))
        std::abort();
    const QByteArrayView bytes = QByteArrayView(decoded).sliced(4);
    if (!isSameSkim(icallisted::skimListedSeries(listed, zoneField), icallisted::skimDecodedSeries(bytes, zoneField)))
        std::abort();
    icallisted::ListedSeriesScratch fromText;
    icallisted::ListedSeriesScratch fromBytes;
    if (!isSameLook(icallisted::lookOfListedSeries(listed, zoneField, fromText),
                    icallisted::lookOfDecodedSeries(bytes, zoneField, fromBytes)))
        std::abort();
}

void readSeries(QByteArrayView listed, const QByteArray &zoneField)
{
    if (const auto series = icallisted::readListedSeries(listed, zoneField)) {
        for (const icallisted::ListedSeriesItem &item : series->items)
            visitSomeStarts(item.starts);
    }
    if (const auto skim = icallisted::skimListedSeries(listed, zoneField))
        visitSomeStarts(skim->starts);
    readDecodedSeries(listed, zoneField);
}

void readEvent(QByteArrayView listed, QByteArrayView uid, const QByteArray &zoneField)
{
    if (const auto reading = icallisted::readListedUtf8(listed, uid, zoneField)) {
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
    if (listed.isEmpty())
        return;
    if (icallisted::isListedSeries(listed))
        readSeries(listed, zoneField);
    else
        readEvent(listed, uid, zoneField);
}

} // namespace fuzzsupport
