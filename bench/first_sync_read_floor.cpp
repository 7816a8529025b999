// The floor of a first sync's reading: reads every desktop file a manifest names and parses it with the
// readers the client uses (libical for calendar files, our vCard reader for cards), and nothing else: no
// records made, nothing sent, nothing written. bench/first_sync_floor.py times it beside the floor of
// creating the files a first sync leaves and beside the first sync itself, in the same run.
//
// Usage: first_sync_read_floor MANIFEST
//   MANIFEST  the manifest of first_sync_floor: its "read <path>" lines are read here (links not
//             followed, regular files only, each capped); the lines of files to write are passed over.
// A ".vcf" file is parsed as one card, a ".ics" file as one calendar; other files are read only. It
// prints how many files of each kind it parsed and how many did not parse, and fails when any did not.

#include "platform/addressbook/VCard.h"
#include "platform/foundation/FileIO.h"

#include <libical/ical.h>

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace {

constexpr qint64 kMaxManifestBytes = 256 * 1024 * 1024;
// The caps the client's stores read with: a card as the vCard reader takes it, a calendar file as the
// calendar folder does.
constexpr qint64 kMaxCalendarFileBytes = 4 * 1024 * 1024;

struct Counts
{
    qint64 cards = 0;
    qint64 calendars = 0;
    qint64 others = 0;
    qint64 failures = 0;
    qint64 bytes = 0;
};

bool parsesAsCalendar(const QByteArray &bytes)
{
    icalcomponent *root = icalparser_parse_string(bytes.constData());
    const bool isCalendar = root && icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT;
    if (root)
        icalcomponent_free(root);
    return isCalendar;
}

// Reads and parses one file as the stores would; counts it under its kind, or as a failure.
void readOne(const QString &path, Counts &counts)
{
    const bool isCard = path.endsWith(QLatin1String(".vcf"));
    const bool isCalendar = path.endsWith(QLatin1String(".ics"));
    const qint64 cap = isCard ? platform::VCard::kMaxCardBytes : kMaxCalendarFileBytes;
    const platform::Result<QByteArray> bytes = platform::readWholeFileWithoutFollowing(path, cap);
    if (!bytes) {
        ++counts.failures;
        return;
    }
    counts.bytes += bytes->size();
    if (isCard) {
        const bool isParsed = bool(platform::VCard::parse(*bytes));
        ++(isParsed ? counts.cards : counts.failures);
    } else if (isCalendar) {
        ++(parsesAsCalendar(*bytes) ? counts.calendars : counts.failures);
    } else {
        ++counts.others;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: first_sync_read_floor MANIFEST\n");
        return 2;
    }
    const platform::Result<QByteArray> manifest =
        platform::readWholeFileWithoutFollowing(QString::fromLocal8Bit(argv[1]), kMaxManifestBytes);
    if (!manifest) {
        std::fprintf(stderr, "first_sync_read_floor: %s\n", qPrintable(manifest.error().message()));
        return 1;
    }
    Counts counts;
    for (const QByteArray &line : manifest->split('\n')) {
        if (line.startsWith("read "))
            readOne(QString::fromLocal8Bit(line.mid(5)), counts);
    }
    std::printf("%lld cards, %lld calendar files, %lld other files parsed (%lld bytes); %lld failed\n",
                static_cast<long long>(counts.cards), static_cast<long long>(counts.calendars),
                static_cast<long long>(counts.others), static_cast<long long>(counts.bytes),
                static_cast<long long>(counts.failures));
    return counts.failures == 0 ? 0 : 1;
}
