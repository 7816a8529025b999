// Reads arbitrary bytes as one item file of a calendar folder: the folder's parse of it (or its
// reason for refusing it), what a listing keeps of its event or series and reads back, and the patch
// of the file's own text that a change of one item's title writes. A text made for a series reads
// back; a patched text of a file that parsed parses again, with the new title, and every line but the
// title's lines is kept byte for byte.
#include "ListedTextReaders.h"

#include "platform/eventkit/ICalendarFolder.h"
#include "platform/eventkit/ICalendarListedEvent.h"
#include "platform/eventkit/ICalendarListedSeries.h"
#include "platform/eventkit/ICalendarPatch.h"

#include <QByteArrayList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <libical/ical.h>

using namespace platform;

namespace {

const QString kUidForItemsWithout = QStringLiteral("fuzz-without-uid");
constexpr char kNewTitle[] = "A title written anew";

icalcomponent *firstItemOf(icalcomponent *calendar)
{
    for (icalcomponent *item = icalcomponent_get_first_component(calendar, ICAL_ANY_COMPONENT); item;
         item = icalcomponent_get_next_component(calendar, ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind kind = icalcomponent_isa(item);
        if ((kind == ICAL_VEVENT_COMPONENT || kind == ICAL_VTODO_COMPONENT) && icalcomponent_get_uid(item))
            return item;
    }
    return nullptr;
}

void readAsListing(icalcomponent *calendar)
{
    const QByteArray zoneField = icallisted::systemZoneField();
    icalcomponent *item = firstItemOf(calendar);
    const QByteArrayView uid(item ? icalcomponent_get_uid(item) : "");
    fuzzsupport::readListedText(icallisted::listedEventOf(calendar), uid, zoneField);
    const QByteArray series = icallisted::listedSeriesOf(calendar, icallisted::listedSeriesHorizon());
    if (series.isEmpty())
        return;
    if (!icallisted::readListedSeries(series, zoneField))
        std::abort();
    fuzzsupport::readListedText(series, uid, zoneField);
}

// The name a logical line starts with, its folds undone as libical undoes them.
QByteArray unfoldedNameOf(const QByteArray &line)
{
    QByteArray unfolded = line;
    unfolded.replace("\r\n ", "").replace("\r\n\t", "").replace("\n ", "").replace("\n\t", "");
    qsizetype nameEnd = 0;
    while (nameEnd < unfolded.size() && !QByteArrayView(";:\r\n").contains(unfolded[nameEnd]))
        ++nameEnd;
    return unfolded.first(nameEnd).trimmed().toUpper();
}

// The logical lines of the text (a line with the lines folded onto it) but those whose name is
// SUMMARY.
QByteArrayList linesButTitles(const QByteArray &text)
{
    QByteArrayList lines;
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype newline = text.indexOf('\n', at);
        const qsizetype end = newline < 0 ? text.size() : newline + 1;
        const QByteArray line = text.sliced(at, end - at);
        at = end;
        if (!lines.isEmpty() && (line.startsWith(' ') || line.startsWith('\t')))
            lines.last() += line;
        else
            lines.append(line);
    }
    lines.removeIf([](const QByteArray &line) { return unfoldedNameOf(line) == "SUMMARY"; });
    return lines;
}

void patchTitle(const QByteArray &text, icalcomponent *calendar)
{
    const std::unique_ptr<icalcomponent, decltype(&icalcomponent_free)> changed(icalcomponent_new_clone(calendar),
                                                                                icalcomponent_free);
    icalcomponent *item = firstItemOf(changed.get());
    if (!item)
        return;
    icalcomponent_set_summary(item, kNewTitle);
    const std::optional<QByteArray> patched = icalpatch::patchedText(text, calendar, changed.get());
    if (!patched)
        return;
    const std::shared_ptr<icalcomponent_impl> reparsed =
        ICalendarFolder::parseCalendarText(*patched, kUidForItemsWithout);
    if (!reparsed || QByteArrayView(icalcomponent_get_summary(firstItemOf(reparsed.get()))) != kNewTitle)
        std::abort();
    if (linesButTitles(*patched) != linesButTitles(text))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::shared_ptr<icalcomponent_impl> calendar = ICalendarFolder::parseCalendarText(text, kUidForItemsWithout);
    if (!calendar) {
        static_cast<void>(ICalendarFolder::reasonNotParsed(text));
        return 0;
    }
    readAsListing(calendar.get());
    patchTitle(text, calendar.get());
    return 0;
}
