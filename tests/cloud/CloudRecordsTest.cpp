// The cloud transport's records against the cloud peer in-process: listing bodies and pages, the
// shrinking page, recovery listings, update batches and their per-record answers, and contact photos
// both ways, with the bodies compared byte for byte against texts written by hand.

#include "CloudDriverSupport.h"
#include "CloudTestSupport.h"

#include "foundation/GlobalVariables.h"
#include "outlook/HMOutlookDatFileHelper.h"
#include "push/Client/HMXMPPClient.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

const QString kDigestPart = QStringLiteral("\"Password\":\"5EF50BDFAEBA5BE9DABDC9804099A663\"");

// Collects the bodies of every request the peer recorded for one path, in the order
// `peer.requests()` returns them, decoded as UTF-8. Requests to other paths are skipped, so an
// unused path gives an empty list. The tests count these bodies to learn how many calls the
// transport made, then compare them text for text with hand-written bodies.
QStringList bodiesOf(const cloudpeer::CloudPeer &peer, const QString &path)
{
    QStringList bodies;
    for (const cloudpeer::ReceivedRequest &request : peer.requests()) {
        if (request.path == path)
            bodies << QString::fromUtf8(request.body);
    }
    return bodies;
}

// Stores `count` contacts for `kUser` under ids made of the prefix and the index, so three with
// prefix "Rec-" are Rec-0, Rec-1 and Rec-2. Each has First "Ann" and Last "Row <index>". A count
// of zero stores an empty list.
void putContacts(cloudpeer::CloudPeer &peer, int count, const QString &prefix = QStringLiteral("c"))
{
    QList<std::pair<QString, QJsonObject>> records;
    for (int index = 0; index < count; ++index)
        records.append({QStringLiteral("%1%2").arg(prefix).arg(index),
                        QJsonObject{{QStringLiteral("First"), QStringLiteral("Ann")},
                                    {QStringLiteral("Last"), QStringLiteral("Row %1").arg(index)}}});
    // The whole batch goes to the Contacts table in one call, so a test sets up hundreds of rows
    // with a single request to the peer.
    peer.putRecords(kUser, QStringLiteral("Contacts"), records);
}

// A picture of a known size lets the photo tests check, after the round trip, that the stored file
// decodes to the same width and height.
QByteArray jpegOf(int width, int height)
{
    return jpegPicture(width, height, Qt::darkCyan);
}

// Logs a fresh transport on against a fresh peer, then clears everything the logon produced. Each
// test therefore starts with no events and no recorded requests.
struct LoggedOn
{
    PeerFixture fixture;
    RecordingClientDelegate delegate;
    // Declared after `fixture` and `delegate`, so it is built after them and destroyed before
    // them, as members are destroyed in reverse order.
    std::unique_ptr<HMQuillnestSync> sync;

    LoggedOn()
    {
        sync = makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate);
        // `ADD_FAILURE` is non-fatal, so after a failed logon the test body still runs and fails
        // on its own checks.
        if (!sync->logon() || !delegate.waitFor(QStringLiteral("logon 1")))
            ADD_FAILURE() << "no logon";
        // Both clears come after the logon, so its event and its request never show in a test's
        // event list or body count.
        delegate.clearEvents();
        fixture.peer->clearRequests();
    }
    QString listBody(const QString &table, const QString &limit, const QString &offset,
                     const QString &modified = {}) const
    {
        return QStringLiteral("{\"Limit\":\"%1\",%2\"Offset\":\"%3\",%4,\"Session\":\"%5\",\"Table\":\"%6\","
                              "\"Username\":\"u@x.com\"}")
            .arg(limit, modified.isEmpty() ? QString() : QStringLiteral("\"Modified\":\"%1\",").arg(modified), offset,
                 kDigestPart, sync->sessionIdentifier(), table);
    }
};

// NOTE is always "n " followed by the subject, so "Memo 3" carries the note "n Memo 3". The batch
// test's expected texts rely on this. `isNew` and `isDelete` decide whether the record goes out as
// an insert, an update or a delete.
HMSyncRecord memoRecord(const QString &id, const QString &subject, bool isNew, bool isDelete)
{
    HMSyncRecord record;
    record.setHmxUid(id);
    record.setIsNew(isNew);
    record.setIsDelete(isDelete);
    record.setDictionary({{QStringLiteral("SUBJECT"), subject}, {QStringLiteral("NOTE"), QStringLiteral("n ") + subject}});
    return record;
}

} // namespace

TEST(CloudRecords, ListsPageByPageFromOffsetZeroWithBodiesAsWritten)
{
    LoggedOn run;
    // Exactly one full page of rows: a full page counts as possibly not the last, so the first
    // call reports "more 1".
    putContacts(*run.fixture.peer, 512);
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, QDateTime()));
    EXPECT_EQ(run.delegate.events(), QStringList({QStringLiteral("page 512"), QStringLiteral("more 1"),
                                                   QStringLiteral("pictures"), QStringLiteral("listed 1")}));
    EXPECT_TRUE(run.sync->isKeepAliveRunning());
    // Polls for up to about one second, 100 times 10 ms, because the push client's status may not
    // be set yet when the listing call returns.
    for (int wait = 0; wait < 100 && HMXMPPClient::currentStatus().isEmpty(); ++wait)
        QThread::msleep(10);
    EXPECT_EQ(HMXMPPClient::currentStatus(), QStringLiteral("Synchronizing"));
    // Exactly 512 records take a second call, which lists nothing and ends the conduit.
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, QDateTime()));
    EXPECT_EQ(run.delegate.events().mid(4), QStringList({QStringLiteral("page 0"), QStringLiteral("more 0"),
                                                          QStringLiteral("pictures"), QStringLiteral("listed 1")}));
    // The first page handed to the delegate. The record id arrives as UID and the peer's Last
    // field as NEWLNAME.
    const QList<QVariantMap> first = run.delegate.pages().value(0);
    ASSERT_EQ(first.size(), 512);
    EXPECT_EQ(first.at(0).value(QStringLiteral("UID")).toString(), QStringLiteral("c0"));
    EXPECT_EQ(first.at(0).value(QStringLiteral("NEWLNAME")).toString(), QStringLiteral("Row 0"));
    EXPECT_EQ(first.at(511).value(QStringLiteral("UID")).toString(), QStringLiteral("c511"));

    // Another conduit starts at offset 0, with its since-date in GMT.
    ASSERT_TRUE(run.sync->listRecordsForConduit(2, QDateTime(QDate(2024, 3, 5), QTime(10, 0, 7), QTimeZone::utc())));
    const QStringList bodies = bodiesOf(*run.fixture.peer, QStringLiteral("/v1/getdata.php"));
    // Two bodies come from conduit 1 and one from conduit 2. The UTC since-date shows only in the
    // third body, as a Modified field in "yyyy-MM-dd HH:mm:ss" form.
    ASSERT_EQ(bodies.size(), 3);
    EXPECT_EQ(bodies.at(0).toStdString(), run.listBody(QStringLiteral("Contacts"), QStringLiteral("512"), QStringLiteral("0")).toStdString());
    EXPECT_EQ(bodies.at(1).toStdString(), run.listBody(QStringLiteral("Contacts"), QStringLiteral("512"), QStringLiteral("512")).toStdString());
    EXPECT_EQ(bodies.at(2).toStdString(),
              run.listBody(QStringLiteral("Calendar"), QStringLiteral("512"), QStringLiteral("0"),
                           QStringLiteral("2024-03-05 10:00:07"))
                  .toStdString());
}

TEST(CloudRecords, AnUnreadablePageShrinksFourfoldAndEndsTheRunBelowTwo)
{
    LoggedOn run;
    // Forty rows fit in one page, so any shorter page seen here comes from shrinking, not from
    // running out of rows.
    putContacts(*run.fixture.peer, 40);
    // Two unreadable replies: the third try at 32 reads, and the next page starts at 32.
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::Garbage, QStringLiteral("/v1/getdata.php"), 2});
    // The limit falls by four each time a reply can't be read: 512 fails, 128 fails, 32 reads.
    // That page of 32 is full, hence "more 1".
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, QDateTime()));
    EXPECT_EQ(run.delegate.events(), QStringList({QStringLiteral("page 32"), QStringLiteral("more 1"),
                                                   QStringLiteral("pictures"), QStringLiteral("listed 1")}));
    // The next page goes back to the full limit of 512 and starts at offset 32, right after the
    // rows already taken. That makes four bodies in all.
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, QDateTime()));
    QStringList bodies = bodiesOf(*run.fixture.peer, QStringLiteral("/v1/getdata.php"));
    ASSERT_EQ(bodies.size(), 4);
    EXPECT_EQ(bodies.at(1).toStdString(), run.listBody(QStringLiteral("Contacts"), QStringLiteral("128"), QStringLiteral("0")).toStdString());
    EXPECT_EQ(bodies.at(3).toStdString(), run.listBody(QStringLiteral("Contacts"), QStringLiteral("512"), QStringLiteral("32")).toStdString());

    // Unreadable at every size: 512, 128, 32, 8 and 2, then code 6 with our text naming the service,
    // never the reply's bytes.
    run.delegate.clearEvents();
    run.fixture.peer->clearRequests();
    // With a count of 0 the switch spoils every reply, so the limit runs 512, 128, 32, 8, 2. A
    // quarter of 2 would be below two, so the run ends there with code 6 and no sixth request.
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::Garbage, QStringLiteral("/v1/getdata.php"), 0});
    ASSERT_TRUE(run.sync->listRecordsForConduit(3, QDateTime()));
    // The error text names the table of conduit 3, which is Tasks. Here "listed 0" comes before
    // "stop".
    EXPECT_EQ(run.delegate.events(),
              QStringList({QStringLiteral("error 6 Quillnest answered the list of tasks with something that is no list; "
                                          "the sync was stopped. Try it again later."),
                           QStringLiteral("listed 0"), QStringLiteral("stop")}));
    bodies = bodiesOf(*run.fixture.peer, QStringLiteral("/v1/getdata.php"));
    QStringList limits;
    for (const QString &body : bodies)
        limits << QJsonDocument::fromJson(body.toUtf8()).object().value(QStringLiteral("Limit")).toString();
    EXPECT_EQ(limits, QStringList({"512", "128", "32", "8", "2"}));
    // A failed listing leaves the keep-alive stopped, while a successful one leaves it running, as
    // the first test checks.
    EXPECT_FALSE(run.sync->isKeepAliveRunning());
}

TEST(CloudRecords, ListingFailuresEndTheCallAndBoundedPagesKeepTheirLimit)
{
    LoggedOn run;
    // A page past its limit keeps the first 512 rows, and memory stays bounded.
    QList<std::pair<QString, QJsonObject>> many;
    // Ten thousand Tasks rows, far more than one page, give the ExtraRows switch rows to send past
    // the limit asked for.
    for (int index = 0; index < 10000; ++index)
        many.append({QStringLiteral("t%1").arg(index), QJsonObject{{QStringLiteral("Subject"), QStringLiteral("Task %1").arg(index)}}});
    run.fixture.peer->putRecords(kUser, QStringLiteral("Tasks"), many);
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::ExtraRows, {}, 0});
    ASSERT_TRUE(run.sync->listRecordsForConduit(3, QDateTime()));
    EXPECT_EQ(run.delegate.events().mid(0, 2), QStringList({QStringLiteral("page 512"), QStringLiteral("more 1")}));
    // Only the first 512 rows are kept, so index 511 is "t511" even though the reply carried more.
    EXPECT_EQ(run.delegate.pages().value(0).value(511).value(QStringLiteral("UID")).toString(), QStringLiteral("t511"));
    run.fixture.peer->clearSwitches();

    // A reply without its list hands over an empty page and ends the conduit.
    run.delegate.clearEvents();
    // A reply that parses but carries no list counts as an empty last page, not as an error: "page
    // 0", "more 0", then "listed 1".
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::NoList, {}, 0});
    ASSERT_TRUE(run.sync->listRecordsForConduit(3, QDateTime()));
    EXPECT_EQ(run.delegate.events(), QStringList({QStringLiteral("page 0"), QStringLiteral("more 0"),
                                                   QStringLiteral("pictures"), QStringLiteral("listed 1")}));
    run.fixture.peer->clearSwitches();

    // An endless page and a cut connection each end the waiting call with an error.
    for (const cloudpeer::SwitchKind kind : {cloudpeer::SwitchKind::Endless, cloudpeer::SwitchKind::CutBefore}) {
        run.delegate.clearEvents();
        run.fixture.peer->addSwitch({kind, QStringLiteral("/v1/getdata.php"), 1});
        ASSERT_TRUE(run.sync->listRecordsForConduit(1, QDateTime()));
        const QStringList events = run.delegate.events();
        // Checked first so that `at(0)` and `mid(1)` below work on a list long enough. The joined
        // events are printed on failure.
        ASSERT_GE(events.size(), 3) << events.join(u'|').toStdString();
        EXPECT_TRUE(events.at(0).startsWith(QStringLiteral("error "))) << events.join(u'|').toStdString();
        EXPECT_EQ(events.mid(1), QStringList({QStringLiteral("stop"), QStringLiteral("listed 0")}));
    }
}

TEST(CloudRecords, RecoveryListsTheConduitWholeAndHandsOverOnlyTheLoggedIds)
{
    LoggedOn run;
    // Ids "Rec-0" to "Rec-2", while the error log names "rec-1" in lower case. The page still
    // holds Rec-1, so the ids are matched regardless of case.
    putContacts(*run.fixture.peer, 3, QStringLiteral("Rec-"));
    // These globals are process-wide, which is why the test resets them at its end.
    GlobalVariables::setErrorRecoverySyncConduits(QStringLiteral("AD"));
    GlobalVariables::setErrorLogContactIds({QStringLiteral("rec-1")});
    const QDateTime since(QDate(2024, 3, 5), QTime(10, 0), QTimeZone::utc());
    // The recovery listing ignores the since-date: its body has offset 0 and no Modified field. It
    // hands over only the logged record, yet reports "more 1" so that the conduit is listed again.
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, since));
    EXPECT_EQ(run.delegate.events(), QStringList({QStringLiteral("page 1"), QStringLiteral("more 1"),
                                                   QStringLiteral("pictures"), QStringLiteral("listed 1")}));
    EXPECT_EQ(run.delegate.pages().value(0).value(0).value(QStringLiteral("UID")).toString(), QStringLiteral("Rec-1"));
    // Listing conduit 1 in recovery removes its letter from the set, leaving "D" of "AD".
    EXPECT_EQ(GlobalVariables::getErrorRecoverySyncConduits(), QStringLiteral("D"));
    // The conduit is listed once more, normally, from the start.
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, since));
    const QStringList bodies = bodiesOf(*run.fixture.peer, QStringLiteral("/v1/getdata.php"));
    ASSERT_EQ(bodies.size(), 2);
    EXPECT_EQ(bodies.at(0).toStdString(), run.listBody(QStringLiteral("Contacts"), QStringLiteral("512"), QStringLiteral("0")).toStdString());
    EXPECT_EQ(bodies.at(1).toStdString(),
              run.listBody(QStringLiteral("Contacts"), QStringLiteral("512"), QStringLiteral("0"),
                           QStringLiteral("2024-03-05 10:00:00"))
                  .toStdString());
    // Cleared so that recovery mode and the logged ids don't reach later tests in the same
    // process.
    GlobalVariables::setErrorRecoverySyncConduits(QString());
    GlobalVariables::setErrorLogContactIds({});
}

TEST(CloudRecords, TwelveRecordsGoInBatchesOfFiveFiveAndTwoAnsweredPerRecord)
{
    LoggedOn run;
    QList<HMSyncRecord> records;
    for (int index = 0; index < 12; ++index) {
        // Records 0 to 4 are new, 5 to 8 are updates, and 9 to 11 are deletes. Record 11 is both
        // new and deleted, and goes out as a delete only, as the third body shows.
        const bool isNew = index < 5 || index == 11;
        const bool isDelete = index >= 9; // 11: new and deleted
        records << memoRecord(QStringLiteral("m%1").arg(index), QStringLiteral("Memo %1").arg(index), isNew, isDelete);
    }
    // Only m9 exists on the peer beforehand, so its delete has something to remove. The deletes of
    // m10 and m11 find nothing.
    run.fixture.peer->putRecord(kUser, QStringLiteral("Notes"), QStringLiteral("m9"), QJsonObject{{"Subject", "old"}});
    // Each call sends one batch of up to five records, taken in list order: m0 to m4, then m5 to
    // m9, then m10 and m11. Three calls cover all twelve.
    for (int call = 0; call < 3; ++call)
        ASSERT_TRUE(run.sync->updateConduit(4, records));
    const QStringList bodies = bodiesOf(*run.fixture.peer, QStringLiteral("/v1/update.php"));
    ASSERT_EQ(bodies.size(), 3);
    // Keys are alphabetical, as in the listing bodies. Each list is joined inside its brackets, so
    // an empty list prints as []. Deletes carry only the Id.
    const QString frame = QStringLiteral("{\"Deletes\":[%1],\"Inserts\":[%2],%3,\"Session\":\"%4\",\"Table\":\"Notes\","
                                         "\"Updates\":[%5],\"Username\":\"u@x.com\"}");
    // SUBJECT and NOTE go out as Subject and Note, next to an empty CategoryColors and the Id.
    const auto memo = [](int index) {
        return QStringLiteral("{\"CategoryColors\":\"\",\"Id\":\"m%1\",\"Note\":\"n Memo %1\",\"Subject\":\"Memo %1\"}").arg(index);
    };
    const QString session = run.sync->sessionIdentifier();
    EXPECT_EQ(bodies.at(0).toStdString(),
              frame.arg(QString(), QStringList({memo(0), memo(1), memo(2), memo(3), memo(4)}).join(u','), kDigestPart,
                        session, QString())
                  .toStdString());
    EXPECT_EQ(bodies.at(1).toStdString(),
              frame.arg(QStringLiteral("{\"Id\":\"m9\"}"), QString(), kDigestPart, session,
                        QStringList({memo(5), memo(6), memo(7), memo(8)}).join(u','))
                  .toStdString());
    EXPECT_EQ(bodies.at(2).toStdString(),
              frame.arg(QStringLiteral("{\"Id\":\"m10\"},{\"Id\":\"m11\"}"), QString(), kDigestPart, session, QString())
                  .toStdString());
    // "confirmed 5" follows only the batch of inserts. Each batch reports its detailed count, and
    // "remain-update" reads 1 until the last batch. After the last batch, "remain-update 0" comes
    // before the photo stage and the final "update 1".
    EXPECT_EQ(run.delegate.events(),
              QStringList({"confirmed 5", "detailed 5", "photos-stage 0", "remain-update 1", "detailed 5", "photos-stage 0",
                           "remain-update 1", "detailed 2", "remain-update 0", "photos-stage 0", "update 1"}));
    const QMap<QString, cloudpeer::StoredRecord> stored = run.fixture.peer->records(kUser, QStringLiteral("Notes"));
    // Five inserts, plus four updates that the peer stored although the records were new to it,
    // plus m9 kept with its deleted mark.
    EXPECT_EQ(stored.size(), 10); // m0 to m8 and m9, m9 deleted; m10 and m11 never existed there
    EXPECT_TRUE(stored.value(QStringLiteral("m9")).deleted);
    EXPECT_EQ(stored.value(QStringLiteral("m7")).fields.value(QStringLiteral("Subject")).toString(), QStringLiteral("Memo 7"));
}

TEST(CloudRecords, RefusedOrUnansweredRecordsFailTheConduitAfterItsLastBatch)
{
    LoggedOn run;
    QList<HMSyncRecord> records;
    for (int index = 0; index < 7; ++index)
        records << memoRecord(QStringLiteral("r%1").arg(index), QStringLiteral("R %1").arg(index), index < 4, false);
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::RefuseInsert, {}, 0, 0, 0, 2});
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::BadUpdate, {}, 0, 0, 0, 3});
    ASSERT_TRUE(run.sync->updateConduit(2, records));
    ASSERT_TRUE(run.sync->updateConduit(2, records));
    // Inserts r1 and r3 refused (not confirmed), update r6 answered "bad".
    EXPECT_EQ(run.delegate.confirmedIds(), QVariantMap({{"r0", "r0"}, {"r2", "r2"}}));
    const QStringList events = run.delegate.events();
    // The three unsettled records, r1, r3 and r6, are counted together across both batches. The
    // error is reported only after the last batch, whose final event is still "update 0".
    EXPECT_TRUE(events.contains(QStringLiteral("error 6 The cloud did not take 3 of the records sent; they go again at "
                                               "the next sync.")))
        << events.join(u'|').toStdString();
    EXPECT_EQ(events.last(), QStringLiteral("update 0"));
    run.fixture.peer->clearSwitches();

    // Records left out of the reply are as unsettled as refused ones.
    run.delegate.clearEvents();
    run.sync->resetSyncRecordListPartialCount();
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::OmitRecords, {}, 0, 0, 0, 4});
    // The four inserts fit one batch. The reply leaves one of them out, and that record is counted
    // as not taken.
    QList<HMSyncRecord> four = records.mid(0, 4);
    ASSERT_TRUE(run.sync->updateConduit(2, four));
    EXPECT_TRUE(run.delegate.events().contains(QStringLiteral(
        "error 6 The cloud did not take 1 of the records sent; they go again at the next sync.")));
    run.fixture.peer->clearSwitches();

    // A reply that is no JSON object fails the batch: nothing is taken as done.
    run.delegate.clearEvents();
    run.sync->resetSyncRecordListPartialCount();
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::Garbage, QStringLiteral("/v1/update.php"), 1});
    ASSERT_TRUE(run.sync->updateConduit(3, four));
    // An unreadable update reply gives no detailed or confirmed events: the error, "remain-update
    // 0" and "update 0", then "stop".
    EXPECT_EQ(run.delegate.events(),
              QStringList({"error 6 The cloud's answer to the update could not be read.", "remain-update 0", "update 0",
                           "stop"}));
}

TEST(CloudRecords, DetailedResultsOfAMixedReplyGoInsertsUpdatesDeletes)
{
    // The reply lists Deletes first, Updates as an object from id to message, and an Inserts list
    // with a plain string among its objects.
    const std::optional<QVariantMap> reply = HMQuillnestSync::dictionaryForJsonString(QStringLiteral(
        "{\"Deletes\":[{\"Id\":\"d1\",\"Result\":1},{\"Id\":\"d2\",\"Result\":4}],\"Updates\":{\"u1\":\"OK\","
        "\"u2\":\"Record locked\"},\"Inserts\":[{\"Id\":\"i1\",\"Result\":1},\"junk\",{\"Id\":\"i2\",\"Result\":0}]}"));
    ASSERT_TRUE(reply);
    QStringList lines;
    for (const QVariantMap &entry : HMQuillnestSync::detailedResultsForReply(*reply))
        lines << HMQuillnestSync::jsonStringFromDictionary(entry);
    // Results always come out as inserts, then updates, then deletes (ActionKey 0, 1, 2), whatever
    // the key order in the reply. The "junk" entry is dropped. A number Result of 1 or an update
    // message of "OK" gives ResultKey 0, anything else gives 1, and MessageKey keeps the number as
    // text or the message. For example, insert i2 with Result 0 gives ResultKey 1 and MessageKey
    // "0".
    EXPECT_EQ(lines.join(u'\n').toStdString(),
              "{\"ActionKey\":0,\"IdKey\":\"i1\",\"MessageKey\":\"1\",\"ResultKey\":0}\n"
              "{\"ActionKey\":0,\"IdKey\":\"i2\",\"MessageKey\":\"0\",\"ResultKey\":1}\n"
              "{\"ActionKey\":1,\"IdKey\":\"u1\",\"MessageKey\":\"OK\",\"ResultKey\":0}\n"
              "{\"ActionKey\":1,\"IdKey\":\"u2\",\"MessageKey\":\"Record locked\",\"ResultKey\":1}\n"
              "{\"ActionKey\":2,\"IdKey\":\"d1\",\"MessageKey\":\"1\",\"ResultKey\":0}\n"
              "{\"ActionKey\":2,\"IdKey\":\"d2\",\"MessageKey\":\"4\",\"ResultKey\":1}");
}

TEST(CloudRecords, PhotoUploadBodyAsWritten)
{
    static const char bytes[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\r\n--x\xFF\xD9";
    // `sizeof` counts the NUL the string literal adds at its end, so one is taken off to keep only
    // the listed bytes.
    const QByteArray jpeg(bytes, sizeof bytes - 1);
    // The json part has a space after its comma, unlike the other bodies, and the picture bytes go
    // in unchanged between the part headers and the closing boundary.
    const QByteArray expected =
        QByteArray("-----------------------------7d81b516112482\r\n"
                   "Content-Disposition: form-data; name=\"json\"\r\n"
                   "\r\n"
                   "{\"Session\":\"S1\", \"Id\":\"C42\"}\r\n"
                   "-----------------------------7d81b516112482\r\n"
                   "Content-Disposition: form-data; name=\"photo\"; filename=\"picture\"\r\n"
                   "Content-Type: image/jpeg\r\n"
                   "\r\n") +
        jpeg + QByteArray("\r\n-----------------------------7d81b516112482--");
    // Compared in hex, so a difference in any raw byte, NUL included, shows up readably in the
    // failure message.
    EXPECT_EQ(HMQuillnestSync::photoUploadBody(QStringLiteral("S1"), QStringLiteral("C42"), jpeg).toHex().toStdString(),
              expected.toHex().toStdString());
}

TEST(CloudRecords, FetchesListedPhotosAsJpegFilesAndSkipsWhatIsNoSafePicture)
{
    LoggedOn run;
    GlobalVariables::setShouldSyncContactPhotos(true);
    cloudpeer::CloudPeer &peer = *run.fixture.peer;
    putContacts(peer, 1, QStringLiteral("good"));
    peer.setPhoto(kUser, QStringLiteral("good0"), jpegOf(40, 30));
    // A reply body that does not decode as a picture.
    peer.setPhoto(kUser, QStringLiteral("text0"), QByteArray("this is no picture"));
    peer.setPhoto(kUser, QStringLiteral("../escape"), jpegOf(4, 4));
    peer.setPhoto(kUser, QStringLiteral("gone0"), jpegOf(4, 4));
    // gone0 has a photo but its record is deleted on the peer.
    peer.deleteRecord(kUser, QStringLiteral("Contacts"), QStringLiteral("gone0"));
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, QDateTime()));
    // The page holds four rows. Of these, only good0 and text0 have their photos requested: the id
    // with "../" and the deleted gone0 are never asked for.
    EXPECT_EQ(run.delegate.events(), QStringList({QStringLiteral("page 4"), QStringLiteral("more 0"),
                                                   QStringLiteral("pictures"), QStringLiteral("listed 1")}));
    QStringList asked;
    for (const QString &body : bodiesOf(peer, QStringLiteral("/v1/get_photo.php")))
        asked << QJsonDocument::fromJson(body.toUtf8()).object().value(QStringLiteral("Id")).toString();
    EXPECT_EQ(asked, QStringList({QStringLiteral("good0"), QStringLiteral("text0")}));
    EXPECT_EQ(bodiesOf(peer, QStringLiteral("/v1/get_photo.php")).value(0).toStdString(),
              QStringLiteral("{\"Id\":\"good0\",\"Session\":\"%1\"}").arg(run.sync->sessionIdentifier()).toStdString());
    const QString folder = QDir(HMOutlookDatFileHelper::dataFolderPath()).filePath(QStringLiteral("temp"));
    const QString path = QDir(folder).filePath(QStringLiteral("good0.jpeg"));
    // Only a photo that decodes is kept, as "<id>.jpeg" in the temp folder under the data folder.
    // text0 was fetched but left no file.
    EXPECT_EQ(run.sync->getContactPhotos(), QVariantMap({{QStringLiteral("good0"), path}}));
    QImage stored(path, "JPEG");
    EXPECT_EQ(stored.size(), QSize(40, 30));
    // The saved file grants no read or write rights to group or others.
    EXPECT_FALSE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                                  QFileDevice::WriteOther));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("text0.jpeg"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("../escape.jpeg"))));

    // A 100 MB photo is refused past the reply cap and skipped; the page still ends.
    run.delegate.clearEvents();
    // Emptied first, so an empty map afterwards shows that the oversize photo was not added.
    run.sync->clearContactPhotos();
    peer.addSwitch({cloudpeer::SwitchKind::Oversize, QStringLiteral("/v1/get_photo.php"), 0});
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, QDateTime()));
    // The first two events are the page and "more" entries, left unchecked here. The listing still
    // ends with "pictures" and "listed 1".
    EXPECT_EQ(run.delegate.events().mid(2), QStringList({QStringLiteral("pictures"), QStringLiteral("listed 1")}));
    EXPECT_TRUE(run.sync->getContactPhotos().isEmpty());
    peer.clearSwitches();

    // Photos switched off: no download, the controller is told at once.
    GlobalVariables::setShouldSyncContactPhotos(false);
    peer.clearRequests();
    // With photos switched off, the same listing makes no photo requests at all.
    ASSERT_TRUE(run.sync->listRecordsForConduit(1, QDateTime()));
    EXPECT_TRUE(bodiesOf(peer, QStringLiteral("/v1/get_photo.php")).isEmpty());
}

TEST(CloudRecords, UploadsPhotosInPassesOfFiveAndEndsTheStageWithUnreadablePictures)
{
    LoggedOn run;
    GlobalVariables::setShouldSyncContactPhotos(true);
    QVariantMap withPhotos;
    for (int index = 0; index < 12; ++index) {
        // Two-digit ids with a leading zero, so index 7 is "dev07" and index 11 is "dev11".
        run.fixture.peer->putRecord(kUser, QStringLiteral("Contacts"), QStringLiteral("dev%1").arg(index, 2, 10, QChar(u'0')),
                                    QJsonObject{{QStringLiteral("Last"), QStringLiteral("P%1").arg(index)}});
        withPhotos.insert(QStringLiteral("dev%1").arg(index, 2, 10, QChar(u'0')), QStringLiteral("olk%1").arg(index));
    }
    GlobalVariables::setContactIdsWithPhotos(withPhotos);
    const QByteArray jpeg = jpegOf(8, 8);
    // The reader gets the second id of each pair. An empty result for olk7 means that contact's
    // picture can't be read.
    run.sync->setPhotoReader([jpeg](const QString &outlookId) {
        return outlookId == QLatin1String("olk7") ? QByteArray() : jpeg;
    });
    run.sync->sendContactPhotos();
    // Uploads go in passes of five over later timer ticks, so the test waits, for up to 20 s, for
    // the stage to end.
    ASSERT_TRUE(run.delegate.waitFor(QStringLiteral("photos-stage 0"), 20s));
    // An unreadable picture is skipped without an error event, leaving 11 uploads for 12 contacts.
    EXPECT_EQ(run.delegate.events(), QStringList({QStringLiteral("remain-update 0"), QStringLiteral("photos-stage 0")}))
        << run.delegate.events().join(u'|').toStdString();
    EXPECT_EQ(bodiesOf(*run.fixture.peer, QStringLiteral("/v1/update_photo.php")).size(), 11);
    const QMap<QString, cloudpeer::StoredRecord> stored = run.fixture.peer->records(kUser, QStringLiteral("Contacts"));
    EXPECT_EQ(stored.value(QStringLiteral("dev00")).photo, jpeg);
    EXPECT_TRUE(stored.value(QStringLiteral("dev07")).photo.isEmpty());
    EXPECT_EQ(stored.value(QStringLiteral("dev11")).photo, jpeg);
    // Once the stage ends, no contact is left waiting for a photo, including dev07, whose picture
    // could not be read.
    EXPECT_TRUE(GlobalVariables::getContactIdsWithPhotos().isEmpty());

    // Switched off, the stage closes at once.
    run.delegate.clearEvents();
    GlobalVariables::setShouldSyncContactPhotos(false);
    // Switched off, the stage reports at once, so the events can be checked without waiting.
    run.sync->sendContactPhotos();
    EXPECT_EQ(run.delegate.events(), QStringList({QStringLiteral("remain-update 0"), QStringLiteral("photos-stage 0")}))
        << run.delegate.events().join(u'|').toStdString();
}

TEST(CloudRecords, APhotoTheCloudDidNotTakeEndsTheRunInErrorAndTheRestStillGo)
{
    LoggedOn run;
    GlobalVariables::setShouldSyncContactPhotos(true);
    QVariantMap withPhotos;
    for (int index = 0; index < 3; ++index) {
        const QString id = QStringLiteral("dev%1").arg(index);
        run.fixture.peer->putRecord(kUser, QStringLiteral("Contacts"), id, QJsonObject{{QStringLiteral("Last"), id}});
        withPhotos.insert(id, QStringLiteral("olk%1").arg(index));
    }
    // A contact the cloud does not know is answered 400 "Result" 1; a 500 page fails another.
    withPhotos.insert(QStringLiteral("unknown"), QStringLiteral("olk9"));
    GlobalVariables::setContactIdsWithPhotos(withPhotos);
    const QByteArray jpeg = jpegOf(8, 8);
    run.sync->setPhotoReader([jpeg](const QString &) { return jpeg; });
    // Only the first upload that reaches the peer gets the 500 page. Together with the unknown
    // contact, that makes two failures.
    run.fixture.peer->addSwitch({cloudpeer::SwitchKind::Html500, QStringLiteral("/v1/update_photo.php"), 1});
    run.sync->sendContactPhotos();
    ASSERT_TRUE(run.delegate.waitFor(QStringLiteral("photos-stage 0"), 20s));
    EXPECT_EQ(run.delegate.events(),
              QStringList({QStringLiteral("error 6 The cloud did not take the photos of 2 contacts; they go again at the "
                                          "next sync."),
                           QStringLiteral("stop"), QStringLiteral("remain-update 0"), QStringLiteral("photos-stage 0")}))
        << run.delegate.events().join(u'|').toStdString();
    // The three uploads go at once: whichever met the 500 page is the one without its photo.
    QVariantMap missing;
    const QMap<QString, cloudpeer::StoredRecord> stored = run.fixture.peer->records(kUser, QStringLiteral("Contacts"));
    // Uploads run at the same time, so the test finds the contact left without a photo instead of
    // naming it. The unknown contact has no stored record and is never in this loop.
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        if (it.value().photo.isEmpty())
            missing.insert(it.key(), withPhotos.value(it.key()));
        else
            EXPECT_EQ(it.value().photo, jpeg) << it.key().toStdString();
    }
    ASSERT_EQ(missing.size(), 1);

    // The next stage sends both again by itself: the refused one is taken, the unknown contact is
    // refused a second time and given up.
    run.delegate.clearEvents();
    // The failed ids are kept for the next stage, which sends them again without the test setting
    // them anew.
    run.sync->sendContactPhotos();
    ASSERT_TRUE(run.delegate.waitFor(QStringLiteral("photos-stage 0"), 20s));
    EXPECT_EQ(run.delegate.events(),
              QStringList({QStringLiteral("error 6 The cloud did not take the photos of 1 contacts; they go again at the "
                                          "next sync."),
                           QStringLiteral("stop"), QStringLiteral("remain-update 0"), QStringLiteral("photos-stage 0")}))
        << run.delegate.events().join(u'|').toStdString();
    // `missing` holds exactly one key, checked above, so `firstKey()` is the contact that met the
    // 500 page.
    EXPECT_EQ(run.fixture.peer->records(kUser, QStringLiteral("Contacts")).value(missing.firstKey()).photo, jpeg);

    // Nothing is left to send again: the stage after ends clean.
    run.delegate.clearEvents();
    // The unknown contact was refused a second time and dropped, so this third stage has nothing
    // to send and ends without an error.
    run.sync->sendContactPhotos();
    ASSERT_TRUE(run.delegate.waitFor(QStringLiteral("photos-stage 0"), 20s));
    EXPECT_EQ(run.delegate.events(), QStringList({QStringLiteral("remain-update 0"), QStringLiteral("photos-stage 0")}))
        << run.delegate.events().join(u'|').toStdString();
}

// A transport destroyed on another thread while a listing of its own waits at a cloud that never
// answers (the listing runs in the photo pass's timer tick, which the destructor waits for) cancels
// that listing and returns well before the listing's 30-second time limit. Later trials destroy it
// right as the listing begins, so that the going transport and the listing's request meet at every
// step: a request made as the transport goes is never sent and never waited for. (The photo pass is
// only the way to run a listing in a callback the destructor waits for.)
TEST(CloudRecords, ATransportDestroyedWhileAListingWaitsCancelsItAndDoesNotWaitForIt)
{
    // One peer serves all eight trials. The ids carry the trial number so that records from
    // earlier trials never clash.
    PeerFixture fixture;
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(trial);
        RecordingClientDelegate delegate;
        std::unique_ptr<HMQuillnestSync> transport =
            makeCloudSync(fixture.httpsHost(), fixture.certificates.caFile, delegate);
        ASSERT_TRUE(transport->logon() && delegate.waitFor(QStringLiteral("logon 1")));
        delegate.clearEvents();
        fixture.peer->clearRequests();
        GlobalVariables::setShouldSyncContactPhotos(true);
        QVariantMap withPhotos;
        for (int index = 0; index < 6; ++index) {
            const QString id = QStringLiteral("t%1dev%2").arg(trial).arg(index);
            fixture.peer->putRecord(kUser, QStringLiteral("Contacts"), id, QJsonObject{{QStringLiteral("Last"), id}});
            withPhotos.insert(id, QStringLiteral("olk%1").arg(index));
        }
        GlobalVariables::setContactIdsWithPhotos(withPhotos);
        // The stall leaves every listing request unanswered, so the listing started from the
        // reader waits until it is cancelled.
        fixture.peer->addSwitch({cloudpeer::SwitchKind::Stall, QStringLiteral("/v1/getdata.php")});

        // The first pass of five goes at once; the sixth photo is read in the next tick, where the
        // reader starts a listing the cloud never answers.
        std::mutex mutex;
        std::condition_variable changed;
        bool isListing = false;
        // A raw pointer is captured, because `transport` is reset on the other thread while the
        // reader may still be running.
        HMQuillnestSync *sync = transport.get();
        const QByteArray jpeg = jpegOf(8, 8);
        // For olk5 the reader first signals the destroyer, then starts a listing from inside the
        // photo callback, which blocks that tick. It returns an empty picture once the listing is
        // cancelled.
        transport->setPhotoReader([&, sync](const QString &outlookId) {
            if (outlookId != QLatin1String("olk5"))
                return jpeg;
            {
                // `isListing` is only changed under the mutex, so the destroyer's predicate can't
                // miss the update between its check and its wait.
                const std::lock_guard lock(mutex);
                isListing = true;
            }
            changed.notify_all();
            sync->listRecordsForConduit(1, QDateTime());
            return QByteArray();
        });
        transport->sendContactPhotos();

        // Atomic because the main thread reads it in its loop while the destroyer writes it.
        // `destroying` is read only after `join()`, which orders the write before the read.
        std::atomic<bool> isDestroyed = false;
        std::chrono::steady_clock::duration destroying{};
        std::thread destroyer([&] {
            {
                std::unique_lock lock(mutex);
                // The predicate covers a notify that comes before the wait begins, as well as
                // spurious wakeups.
                changed.wait(lock, [&] { return isListing; });
            }
            // The first trials wait until the listing's request is at the cloud; the later ones
            // destroy at once, a few microseconds later each time.
            if (trial < 2) {
                while (bodiesOf(*fixture.peer, QStringLiteral("/v1/getdata.php")).isEmpty())
                    std::this_thread::sleep_for(1ms);
            } else {
                // The spacing grows by 100 µs per trial: trial 2 destroys at once, trial 7 after
                // 500 µs. A spin loop keeps that spacing, which a sleep could overshoot.
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100 * (trial - 2));
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            const auto start = std::chrono::steady_clock::now();
            transport.reset();
            destroying = std::chrono::steady_clock::now() - start;
            isDestroyed = true;
        });
        // The main loop is spun here while the destroyer works, for up to 6000 turns of 10 ms,
        // about 60 s, and stops as soon as the destroyer reports.
        for (int turn = 0; turn < 6000 && !isDestroyed; ++turn)
            spinMainLoop(10ms);
        destroyer.join();
        // Ten seconds is well under the listing's 30-second limit, so passing shows the destructor
        // did not wait that limit out.
        EXPECT_LT(destroying, 10s);
        // The cancelled listing handed over no page.
        EXPECT_FALSE(delegate.events().join(u'|').contains(QStringLiteral("page")))
            << delegate.events().join(u'|').toStdString();
        // Cleared so that the next trial's logon and photo uploads are answered normally before
        // its own stall is added.
        fixture.peer->clearSwitches();
    }
}
