// Reads arbitrary bytes as an answer of the calendar or tasks service. Every reader must end cleanly
// (sanitizers watch memory), and the fast readers must agree with the whole parse they stand in for:
// the one-pass reader of a write answer's "updated" gives the top-level member the parsed object holds,
// and a page's items read as parsed give the records, counts and dates the page read as one map gives.
#include "GoogleEventPageReadings.h"
#include "google/GoogleEventList.h"
#include "google/GoogleTaskList.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toTimeZone(QTimeZone::utc());
}

void checkUpdatedOfAnswer(const QByteArray &input, const QJsonDocument &document)
{
    const std::optional<QString> updated = googleeventlist::topLevelText(input, "updated");
    if (!updated || !document.isObject())
        return;
    const QJsonValue member = document.object().value(QLatin1String("updated"));
    require(member.isString() && member.toString() == *updated);
}

googleeventlist::PageContext eventContext(bool withListDate)
{
    googleeventlist::PageContext context;
    if (withListDate)
        context.listDate = utc("2021-03-02T00:00:00Z");
    context.outlookEmailAccounts = {QStringLiteral("me@example.org")};
    context.now = utc("2021-03-04T13:00:00Z");
    context.ownWrites.insert(QStringLiteral("mine@cal1"), QStringLiteral("2021-03-04T12:00:00.000Z"));
    return context;
}

void checkEventPage(const QJsonObject &page)
{
    for (const bool withListDate : {true, false}) {
        auto [fromMap, fromItems] = readEventPageBothWays(page, eventContext(withListDate));
        require(fromItems.changedUids == fromMap.changedUids && fromItems.mostRecent == fromMap.mostRecent &&
                fromItems.recordCounter == fromMap.recordCounter &&
                fromItems.returnedAtLeastOneEvent == fromMap.returnedAtLeastOneEvent);
        require(googleeventlist::finishListing(fromItems) == googleeventlist::finishListing(fromMap));
    }
}

void readTaskReply(const QVariantMap &reply)
{
    static_cast<void>(googletasklist::taskListsOfReply(reply));
    googletasklist::PageContext context;
    context.comparisonDate = utc("2021-03-02T00:00:00Z");
    context.listTitle = QStringLiteral("Tasks");
    context.now = utc("2021-03-04T13:00:00Z");
    googletasklist::Reading reading;
    googletasklist::readPage(reply, context, reading);
    context.rereads = true;
    context.allowDeletesFromGoogle = false;
    googletasklist::readPage(reply, context, reading);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonDocument document = QJsonDocument::fromJson(input);
    checkUpdatedOfAnswer(input, document);
    if (!document.isObject())
        return 0;
    checkEventPage(document.object());
    readTaskReply(document.object().toVariantMap());
    return 0;
}
