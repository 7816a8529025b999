// The ISO texts made without Qt's formatter against Qt's own, byte for byte: moments in UTC, local
// time, fixed offsets of odd seconds and zones with half-hour, negative and historic offsets, the
// first and last years it formats, and what it leaves empty.
#include "platform/foundation/IsoDateText.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <random>

using namespace platform;

namespace {

// Zones with DST (Berlin, Sao Paulo), half-hour and negative offsets (Kolkata, St Johns), a local mean
// time of odd seconds before 1893 (Berlin), +14 (Kiritimati) and -11 (Pago Pago).
const char *const kZones[] = {"Europe/Berlin",    "America/Sao_Paulo", "Asia/Kolkata",    "America/St_Johns",
                              "Pacific/Kiritimati", "Pacific/Pago_Pago", "Australia/Lord_Howe"};

} // namespace

TEST(IsoDateText, EdgeMomentsReadAsQtWritesThem)
{
    const QTimeZone berlin("Europe/Berlin");
    struct Row
    {
        const char *name;
        QDateTime moment;
    };
    const Row rows[] = {
        {"utc", QDateTime(QDate(2026, 3, 29), QTime(1, 30, 15, 123), Qt::UTC)},
        {"local", QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime)},
        {"zone in summer", QDateTime(QDate(2026, 7, 1), QTime(12, 0), berlin)},
        {"zone before its standard time", QDateTime(QDate(1850, 1, 1), QTime(0, 0), berlin)},
        {"negative half hour", QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone("America/St_Johns"))},
        {"offset of seconds", QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::OffsetFromUTC, 37)},
        {"negative offset of seconds", QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::OffsetFromUTC, -3208)},
        {"first year", QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC)},
        {"last year", QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC)},
        {"past the last year", QDateTime(QDate(12000, 1, 1), QTime(0, 0), Qt::UTC)},
        {"before the first year", QDateTime(QDate(-5, 1, 1), QTime(0, 0), Qt::UTC)},
        {"invalid", QDateTime()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isoDateText(row.moment), row.moment.toString(Qt::ISODate));
    }
}

TEST(IsoDateText, RandomMomentsInEveryKindOfZoneReadAsQtWritesThem)
{
    std::mt19937_64 random(20261215);
    std::uniform_int_distribution<qint64> seconds(-5'000'000'000LL, 8'000'000'000LL);
    std::uniform_int_distribution<int> offsets(-14 * 3600, 14 * 3600);
    for (const char *name : kZones) {
        const QTimeZone zone(name);
        ASSERT_TRUE(zone.isValid()) << name;
        for (int index = 0; index < 600; ++index) {
            const qint64 at = seconds(random);
            const QDateTime moments[] = {QDateTime::fromSecsSinceEpoch(at, zone),
                                         QDateTime::fromSecsSinceEpoch(at, Qt::UTC),
                                         QDateTime::fromSecsSinceEpoch(at, Qt::LocalTime),
                                         QDateTime::fromSecsSinceEpoch(at, Qt::OffsetFromUTC, offsets(random))};
            for (const QDateTime &moment : moments)
                ASSERT_EQ(isoDateText(moment), moment.toString(Qt::ISODate)) << name << " " << at;
        }
    }
}
