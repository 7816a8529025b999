// The sheet's Cancel on the Google road, given while Google holds a read or answers a write slowly: the
// run ends as cancelled, nothing reaches Google after the Cancel, and the next sync leaves every record
// once on each side.
#include "GoogleWholeRoad.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Where the Cancel falls: the peer's switch on a request, and how long the run may take from the
// Cancel to the sheet's end.
struct CancelPoint
{
    const char *kind;
    const char *path;
    const char *method;
    int slowMs;
    qint64 leastEndMs;
    qint64 mostEndMs;
};

// Whether the peer has received a request of the method whose path begins with the prefix.
bool hasReceived(const GooglePeerProcess &google, const QString &method, const QString &prefix)
{
    for (const QJsonValue &value : google.requests()) {
        const QJsonObject request = value.toObject();
        if (request["method"].toString() == method && request["path"].toString().startsWith(prefix))
            return true;
    }
    return false;
}

// Reads what the driver prints until a line holds the text; everything read is added to `output`.
bool readUntil(QProcess &driver, QString &output, const QString &text, std::chrono::milliseconds deadline)
{
    QElapsedTimer timer;
    timer.start();
    while (!output.contains(text) && timer.elapsed() < deadline.count()) {
        driver.waitForReadyRead(50);
        output += QString::fromUtf8(driver.readAll());
    }
    return output.contains(text);
}

// Cancels a run once the peer has received the request the point names (held there by its switch), and
// checks the run's end; the switch is cleared after.
void cancelAt(TaskSync &sync, const CancelPoint &point)
{
    const QString prefix = QString::fromLatin1(point.path);
    const QString method = QString::fromLatin1(point.method);
    SCOPED_TRACE(QStringLiteral("%1 %2 under %3").arg(method, prefix, QString::fromLatin1(point.kind)).toStdString());
    sync.google().control("/peer/clear-requests");
    sync.google().control(
        "/peer/switch", {{"kind", point.kind}, {"path", prefix + u'*'}, {"method", method}, {"slowMs", point.slowMs}});
    // No wait for Outlook's whole second (see runAfterOutlooksSecond): a cancelled run moves no date.
    QProcess driver;
    sync.start(driver, {QStringLiteral("--cancel-on-input")});
    ASSERT_TRUE(testsupport::waitUntil([&] { return hasReceived(sync.google(), method, prefix); }, 60s))
        << "awaited the request the Cancel falls on";
    const qsizetype requestsAtCancel = sync.google().requests().size();
    QElapsedTimer sinceCancel;
    sinceCancel.start();
    driver.write("cancel\n");
    QString output;
    ASSERT_TRUE(readUntil(driver, output, QStringLiteral("sheet completed:"), 40s)) << output.toStdString();
    const qint64 endMs = sinceCancel.elapsed();
    EXPECT_GE(endMs, point.leastEndMs);
    EXPECT_LT(endMs, point.mostEndMs);
    const DriverRun cancelled = finishGoogleDriver(driver, sync.timeLimitSeconds);
    output += cancelled.output;
    EXPECT_EQ(cancelled.exitCode, 1) << output.toStdString();
    EXPECT_TRUE(output.contains("sheet completed: Synchronization Canceled")) << output.toStdString();
    EXPECT_FALSE(output.contains("Sync Complete")) << output.toStdString();
    EXPECT_EQ(sync.google().requests().size(), requestsAtCancel) << "requests reached Google after the Cancel";
    sync.google().control("/peer/clear-switches");
}

} // namespace

// A held listing ends at once; a write on the wire is let end (the peer answers it after 1.8 s) and the
// run ends after its answer. Neither leaves a record lost or doubled.
TEST(GoogleCancel, EndsAHeldReadAtOnceLetsAWriteEndAndTheNextSyncDoublesNothing)
{
    TaskSync sync;
    const QStringList expected = addRecordsOnEachSide(sync, 0);
    makeWholeRoadProfile(sync);
    cancelAt(sync, {"stall", "/m8/feeds/contacts/", "GET", 0, 0, 2000});
    cancelAt(sync, {"slow", "/m8/feeds/contacts/default/full", "POST", 1800, 1200, 6000});
    ASSERT_TRUE(endedCleanly(sync.sync()));
    expectEveryNameOnceOnEachSide(sync, expected);
}
