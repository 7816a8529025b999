// The Google peer's own behaviour: the browser sign-in with PKCE, the token replies and their switches,
// paged calendar lists, and its state kept across a restart.
#include "GooglePeer.h"
#include "TestCertificates.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

// Test fixture that holds a temporary folder, test certificates made in it and a GooglePeer whose
// state file lives in the same folder. After peer.reset(), start() brings the peer up again on the
// same state file and the same port.
struct Peer
{
    Peer()
    {
        QString error;
        // The constructor uses EXPECT because gtest's ASSERT macros only work in functions that
        // return void, which a constructor is not.
        EXPECT_TRUE(peertls::makeTestCertificates(folder.path(), {}, certificates, error)) << error.toStdString();
        start();
    }
    void start()
    {
        peer = std::make_unique<googlepeer::GooglePeer>(
            googlepeer::Options{folder.filePath("state.json"), certificates.certFile, certificates.keyFile, port});
        QString error;
        ASSERT_TRUE(peer->start(error)) << error.toStdString();
        // The port is remembered, so a restart binds the same port and clients keep using the same
        // address.
        port = peer->port();
    }
    std::unique_ptr<httplib::SSLClient> makeClient() const
    {
        auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        // Each client trusts only the test CA, so the TLS handshake is checked against the
        // certificates made in the folder.
        client->set_ca_cert_path(certificates.caFile.toLocal8Bit().constData());
        return client;
    }
    std::string token(const std::string &form) const
    {
        auto reply = makeClient()->Post("/oauth2/v4/token", form, "application/x-www-form-urlencoded");
        // The result is the status and body joined by a space, or "no reply", so callers can
        // compare prefixes such as "200 " or "400".
        return reply ? std::to_string(reply->status) + " " + reply->body : "no reply";
    }
    // The account me@example.com holding the access token, the clock set to the time.
    void addAccountAt(const QString &accessToken, const char *time)
    {
        peer->addAccount("me@example.com", "1//rt");
        peer->setClock(QDateTime::fromString(QLatin1String(time), Qt::ISODateWithMs));
        // The state goes through a dump and seed round trip: the access token is put into the
        // account's accessTokens, so bearer requests with it are accepted without a sign-in.
        QJsonObject state = peer->dump();
        QJsonObject accounts = state["accounts"].toObject();
        QJsonObject account = accounts["me@example.com"].toObject();
        account.insert("accessTokens", QJsonArray{accessToken});
        accounts.insert("me@example.com", account);
        state.insert("accounts", accounts);
        QString error;
        ASSERT_TRUE(peer->seed(state, error)) << error.toStdString();
    }
    // Declared before peer, so the folder is destroyed after it and the peer never outlives its
    // state file.
    QTemporaryDir folder;
    peertls::CertificateFiles certificates;
    std::unique_ptr<googlepeer::GooglePeer> peer;
    int port = 0;
};

} // namespace

TEST(GooglePeer, SignsInThroughTheBrowserWithPKCEAndKeepsItsStateAcrossARestart)
{
    Peer fixture;
    // The account starts with an empty refresh token; the sign-in below issues one.
    fixture.peer->addAccount("me@example.com", QString());
    const QByteArray verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    // The S256 challenge is the SHA-256 hash of the verifier in base64url without padding; the
    // token request must later present the verifier itself.
    const QByteArray challenge = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const std::string redirect = "http://127.0.0.1:4711/callback";
    auto authorized = fixture.makeClient()->Get(("/o/oauth2/v2/auth?response_type=code&redirect_uri=" + redirect +
                                            "&code_challenge_method=S256&state=st8&code_challenge=" +
                                            challenge.toStdString())
                                               .c_str());
    ASSERT_TRUE(authorized);
    ASSERT_EQ(authorized->status, 302);
    const QUrl target(QString::fromStdString(authorized->get_header_value("Location")));
    EXPECT_EQ(target.host(), "127.0.0.1");
    EXPECT_EQ(target.port(), 4711);
    const QUrlQuery query(target);
    EXPECT_EQ(query.queryItemValue("state"), "st8");
    // The code is percent-encoded because it is pasted raw into the form body of the token
    // request.
    const std::string code = QUrl::toPercentEncoding(query.queryItemValue("code", QUrl::FullyDecoded)).toStdString();

    // A wrong verifier is refused and spends the code.
    EXPECT_EQ(fixture.token("grant_type=authorization_code&code=" + code + "&redirect_uri=" + redirect +
                            "&code_verifier=wrong").substr(0, 3),
              "400");
    // A new code is needed because the failed exchange spent the first one. This request has no
    // response_type and no state, and the peer still issues a code.
    authorized = fixture.makeClient()->Get(("/o/oauth2/v2/auth?redirect_uri=" + redirect + "&code_challenge=" +
                                       challenge.toStdString()).c_str());
    const std::string second =
        QUrl::toPercentEncoding(QUrlQuery(QUrl(QString::fromStdString(authorized->get_header_value("Location"))))
                                    .queryItemValue("code", QUrl::FullyDecoded))
            .toStdString();
    const std::string granted = fixture.token("grant_type=authorization_code&code=" + second + "&redirect_uri=" +
                                              redirect + "&code_verifier=" + verifier.toStdString());
    ASSERT_EQ(granted.substr(0, 4), "200 ") << granted;
    const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(granted.substr(4))).object();
    const QString refresh = reply.value("refresh_token").toString();
    EXPECT_TRUE(refresh.startsWith("1//"));
    // The default token reply is JSON with spaces after the colons, unlike the compact body the
    // CompactToken switch produces below.
    EXPECT_TRUE(granted.find("\"access_token\": \"ya29.peer1\"") != std::string::npos) << granted;

    // The state survives a restart: the refresh token still works.
    fixture.peer.reset();
    // The peer restarts on the same state file and port.
    fixture.start();
    const std::string refreshed = fixture.token("grant_type=refresh_token&refresh_token=" + refresh.toStdString());
    EXPECT_EQ(refreshed.substr(0, 4), "200 ") << refreshed;
    // The token counter continued from 1 to 2 across the restart, so the counter was kept in the
    // state as well as the refresh token.
    EXPECT_TRUE(refreshed.find("ya29.peer2") != std::string::npos) << refreshed;
}

TEST(GooglePeer, TokenSwitchesAndPagedCalendarLists)
{
    Peer fixture;
    fixture.peer->addAccount("me@example.com", "1//rt");
    // A switch names a kind, a path and a count; with count 1 the compact reply is given to the
    // next token request only.
    fixture.peer->addSwitch({googlepeer::SwitchKind::CompactToken, "/oauth2/v4/token", 1});
    EXPECT_EQ(fixture.token("grant_type=refresh_token&refresh_token=1//rt"),
              "200 {\"access_token\":\"ya29.peer1\",\"expires_in\":3599,\"token_type\":\"Bearer\"}");
    fixture.peer->addSwitch({googlepeer::SwitchKind::InvalidGrant, "/oauth2/v4/token", 1});
    EXPECT_EQ(fixture.token("grant_type=refresh_token&refresh_token=1//rt").substr(0, 3), "400");
    // The InvalidGrant switch was spent by the request above, so this 400 comes from the unknown
    // refresh token itself.
    EXPECT_EQ(fixture.token("grant_type=refresh_token&refresh_token=1//other").substr(0, 3), "400");

    httplib::Headers headers{{"Authorization", "Bearer ya29.peer1"}};
    // With count 0, SmallPages stays on for every page of the loop below, spreading three
    // calendars over several pages.
    fixture.peer->addSwitch({googlepeer::SwitchKind::SmallPages, "/calendar/v3/users/me/calendarList", 0});
    QStringList ids;
    std::string page = "/calendar/v3/users/me/calendarList";
    // The loop stops at five pages, so a peer that kept handing out page tokens cannot keep it
    // running forever; an empty nextPageToken ends it.
    for (int pages = 0; pages < 5 && !page.empty(); ++pages) {
        const auto reply = fixture.makeClient()->Get(page.c_str(), headers);
        ASSERT_TRUE(reply);
        const QJsonObject list = QJsonDocument::fromJson(QByteArray::fromStdString(reply->body)).object();
        for (const QJsonValue &item : list.value("items").toArray())
            ids << item.toObject().value("id").toString();
        const QString next = list.value("nextPageToken").toString();
        page = next.isEmpty() ? std::string() : "/calendar/v3/users/me/calendarList?pageToken=" + next.toStdString();
    }
    // All three calendars arrive in order across the small pages.
    EXPECT_EQ(ids, QStringList({"en.usa#holiday@group.v.calendar.google.com", "p#weather@group.v.calendar.google.com",
                                "#contacts@group.v.calendar.google.com"}));
    // The SmallPages switch is removed, so only the Expired401 switch acts below.
    fixture.peer->clearSwitches();
    // With an empty path this switch still catches the userinfo request: the first request gets
    // 401 and the next one succeeds.
    fixture.peer->addSwitch({googlepeer::SwitchKind::Expired401, QString(), 1});
    EXPECT_EQ(fixture.makeClient()->Get("/oauth2/v1/userinfo", headers)->status, 401);
    EXPECT_EQ(fixture.makeClient()->Get("/oauth2/v1/userinfo", headers)->status, 200);
    // A bearer token the peer never issued is refused whatever the switches say.
    EXPECT_EQ(fixture.makeClient()->Get("/oauth2/v1/userinfo", httplib::Headers{{"Authorization", "Bearer nope"}})->status,
              401);
}

// Group deletions as the purge sends them: a user group goes once (then 404), Google's system group
// stays (403); a switch path ending in "*" spoils every path under it.
TEST(GooglePeer, DeletesContactGroupsButTheSystemGroupAndSwitchesMatchPathPrefixes)
{
    Peer fixture;
    fixture.peer->addAccount("me@example.com", "1//rt");
    // The refresh issues ya29.peer1, which the bearer in the headers below depends on.
    ASSERT_EQ(fixture.token("grant_type=refresh_token&refresh_token=1//rt").substr(0, 3), "200");
    const httplib::Headers headers{{"Authorization", "Bearer ya29.peer1"}, {"If-Match", "*"}};
    QJsonObject state = fixture.peer->dump();
    QJsonObject accounts = state["accounts"].toObject();
    QJsonObject account = accounts["me@example.com"].toObject();
    account.insert("groups", QJsonArray{QJsonObject{{"id", "fam"}, {"title", "Family"}}, QJsonObject{{"id", "wk"}, {"title", "Work"}}});
    accounts.insert("me@example.com", account);
    state.insert("accounts", accounts);
    QString error;
    // The seeded state gives the account two user groups, Family and Work.
    ASSERT_TRUE(fixture.peer->seed(state, error)) << error.toStdString();

    // The trailing "*" makes the switch match every path under the groups feed; count 1 spoils
    // only the first deletion.
    fixture.peer->addSwitch({googlepeer::SwitchKind::Error500, "/m8/feeds/groups/*", 1});
    EXPECT_EQ(fixture.makeClient()->Delete("/m8/feeds/groups/me@example.com/full/fam", headers)->status, 500);
    // The spoiled attempt deleted nothing, so the retry succeeds and the group is gone only after
    // this one.
    EXPECT_EQ(fixture.makeClient()->Delete("/m8/feeds/groups/me@example.com/full/fam", headers)->status, 200);
    EXPECT_EQ(fixture.makeClient()->Delete("/m8/feeds/groups/me@example.com/full/fam", headers)->status, 404);
    // The system group cannot be deleted and stays in the feed.
    EXPECT_EQ(fixture.makeClient()->Delete("/m8/feeds/groups/default/full/6", headers)->status, 403);
    const auto feed = fixture.makeClient()->Get("/m8/feeds/groups/me@example.com/full", headers);
    ASSERT_TRUE(feed);
    EXPECT_NE(feed->body.find("System Group: My Contacts"), std::string::npos);
    EXPECT_NE(feed->body.find("<title>Work</title>"), std::string::npos);
    EXPECT_EQ(feed->body.find("Family"), std::string::npos);
}

// Tasks v1: lists paged, tasks at most 100 a page whatever "maxResults" asks, "updatedMin" inclusive,
// deleted tasks only with showDeleted, a deletion 204 then 410, an unknown task 404, the list's
// "updated" moved by every task write, and everything kept across a restart.
TEST(GooglePeer, TasksArePagedDatedDeletedAndKept)
{
    Peer fixture;
    // The clock is set and the account gets ya29.tasks as a valid bearer.
    fixture.addAccountAt("ya29.tasks", "2026-12-08T10:00:00.000Z");
    const httplib::Headers bearer{{"Authorization", "Bearer ya29.tasks"}};
    // A second list with the fixed id TLwork, which is checked after the restart below.
    fixture.peer->addTaskList("me@example.com", "Work", "TLwork");
    for (int index = 0; index < 230; ++index)
        fixture.peer->userPutTask("me@example.com", "@default", {{"title", QStringLiteral("Task %1").arg(index)}});
    // X1 is given a due time of day; first keeps its id for the deletions below.
    const QString first = fixture.peer->userPutTask("me@example.com", "@default", {{"id", "X1"}, {"title", "Later"},
                                                                                  {"due", "2027-03-04T15:16:17.000Z"}});
    // Returns the status and the body as a JSON object, or 0 and an empty object when there is no
    // reply.
    const auto get = [&](const std::string &path) {
        auto reply = fixture.makeClient()->Get(path.c_str(), bearer);
        return reply ? std::make_pair(reply->status, QJsonDocument::fromJson(QByteArray::fromStdString(reply->body)).object())
                     : std::make_pair(0, QJsonObject());
    };
    const auto lists = get("/tasks/v1/users/@me/lists");
    ASSERT_EQ(lists.first, 200);
    ASSERT_EQ(lists.second["items"].toArray().size(), 2);
    const QString defaultList = lists.second["items"].toArray()[0].toObject()["id"].toString();
    // After 231 task writes the default list's updated stamp stands 232 ms past the clock.
    EXPECT_EQ(lists.second["items"].toArray()[0].toObject()["updated"].toString(), QString("2026-12-08T10:00:00.232Z"));
    const std::string tasksPath = "/tasks/v1/lists/" + defaultList.toStdString() + "/tasks";
    // maxResults asks for 100000, but the page still holds only 100.
    auto page = get(tasksPath + "?maxResults=100000");
    EXPECT_EQ(page.second["items"].toArray().size(), 100);
    int pages = 1;
    qsizetype total = page.second["items"].toArray().size();
    while (page.second.contains("nextPageToken")) {
        page = get(tasksPath + "?maxResults=100000&pageToken=" + page.second["nextPageToken"].toString().toStdString());
        total += page.second["items"].toArray().size();
        ++pages;
    }
    EXPECT_EQ(pages, 3);
    // 230 tasks plus X1 make 231, which pages as 100, 100 and 31, so there are three pages.
    EXPECT_EQ(total, 231);
    // The due time comes back as midnight of the same day, so only the date part of due is kept.
    EXPECT_EQ(get(tasksPath + "/X1").second["due"].toString(), "2027-03-04T00:00:00.000Z");

    auto client = fixture.makeClient();
    auto deleted = client->Delete((tasksPath + "/" + first.toStdString()).c_str(), bearer);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 204);
    // Deleting it again gives 410 because the task is kept as deleted, while a task never made
    // gives 404.
    EXPECT_EQ(fixture.makeClient()->Delete((tasksPath + "/" + first.toStdString()).c_str(), bearer)->status, 410);
    EXPECT_EQ(fixture.makeClient()->Delete((tasksPath + "/nothing").c_str(), bearer)->status, 404);
    // The deletion moved the stamps from .232 to .233, and updatedMin is inclusive, so only the
    // deletion falls at or after this bound.
    const std::string since = tasksPath + "?updatedMin=2026-12-08T10:00:00.233Z";
    // Without showDeleted the deleted task is left out, which leaves nothing to list.
    EXPECT_EQ(get(since).second["items"].toArray().size(), 0);
    const auto withDeleted = get(since + "&showDeleted=true");
    ASSERT_EQ(withDeleted.second["items"].toArray().size(), 1);
    EXPECT_TRUE(withDeleted.second["items"].toArray()[0].toObject()["deleted"].toBool());
    EXPECT_EQ(get("/tasks/v1/users/@me/lists").second["items"].toArray()[0].toObject()["updated"].toString(),
              QString("2026-12-08T10:00:00.233Z"));

    fixture.peer.reset();
    fixture.start();
    // After the restart X1 is still there, marked deleted, and the TLwork list still exists.
    EXPECT_EQ(get(tasksPath + "/X1").second["deleted"].toBool(), true);
    EXPECT_EQ(get("/tasks/v1/lists/TLwork/tasks").first, 200);
    EXPECT_EQ(get("/tasks/v1/lists/unknown/tasks").first, 404);
}

// The state file: each write costs one journal line of its own size however many records the state
// holds; a restart replays the lines over the snapshot, drops a line a kill cut short and keeps every
// contact, event, task, token and counter exactly as they stood.
TEST(GooglePeer, KeepsEveryWriteInAShortJournalLineAcrossARestart)
{
    Peer fixture;
    const QString email = QStringLiteral("me@example.com");
    fixture.peer->addAccount(email, "1//rt");
    QJsonObject state = fixture.peer->dump();
    QJsonObject account = state["accounts"].toObject()[email].toObject();
    QJsonObject contacts;
    // 3000 seeded contacts make the snapshot larger than 300000 bytes, so a journal line that
    // copied the whole state would show up in the size checks.
    for (int index = 0; index < 3000; ++index)
        contacts.insert(QStringLiteral("s%1").arg(index),
                        QJsonObject{{"body", QStringLiteral("<gd:name><gd:fullName>Seeded %1</gd:fullName></gd:name>").arg(index)},
                                    {"title", QStringLiteral("Seeded %1").arg(index)},
                                    {"updated", "2026-01-01T00:00:00.000Z"}, {"etag", 1}});
    account.insert("contacts", contacts);
    QJsonObject accounts{{email, account}};
    state.insert("accounts", accounts);
    QString error;
    ASSERT_TRUE(fixture.peer->seed(state, error)) << error.toStdString();
    const QString journalPath = fixture.folder.filePath("state.json.journal");
    const qint64 snapshotBytes = QFileInfo(fixture.folder.filePath("state.json")).size();
    ASSERT_GT(snapshotBytes, 300000);

    const QString added = fixture.peer->userAddContact(
        email, "<entry xmlns='http://www.w3.org/2005/Atom' xmlns:gd='http://schemas.google.com/g/2005'><gd:name>"
               "<gd:fullName>Ada Added</gd:fullName></gd:name></entry>");
    ASSERT_FALSE(added.isEmpty());
    EXPECT_TRUE(fixture.peer->userDeleteContact(email, "s17"));
    EXPECT_TRUE(fixture.peer->userSetPhoto(email, "s18", QByteArray("\xff\xd8picture", 9)));
    EXPECT_TRUE(fixture.peer->userPutEvent(email, "primary", {{"id", "ev1"}, {"summary", "Standup"}}));
    EXPECT_FALSE(fixture.peer->userPutTask(email, "@default", {{"title", "Pay the rent"}}).isEmpty());
    // The refresh token is sent percent-encoded, and the peer decodes it back to the token it
    // issued.
    EXPECT_EQ(fixture.token("grant_type=refresh_token&refresh_token=1%2F%2Frt&client_id=c").substr(0, 3), "200");
    const qint64 journalBytes = QFileInfo(journalPath).size();
    EXPECT_GT(journalBytes, 0);
    // Six writes stay under 32768 bytes of journal while the snapshot holds over 300000, so each
    // line carries only its own change.
    EXPECT_LT(journalBytes, 8 * 4096) << "six writes over a state of " << snapshotBytes << " bytes";
    // One task moved to another list and one dropped from its list: each is where the move left it
    // after a restart, not back in its old list as well.
    const QString work = fixture.peer->addTaskList(email, "Work", QString())["id"].toString();
    const QString moved = fixture.peer->userPutTask(email, "@default", {{"title", "Moved"}});
    const QString dropped = fixture.peer->userPutTask(email, "@default", {{"title", "Dropped"}});
    EXPECT_TRUE(fixture.peer->userMoveTask(email, moved, "@default", work));
    // Moving to an empty list drops the task from every list.
    EXPECT_TRUE(fixture.peer->userMoveTask(email, dropped, "@default", QString()));
    const QJsonObject before = fixture.peer->dump();

    // A kill while the next line was being written leaves it without its line end.
    QFile journal(journalPath);
    ASSERT_TRUE(journal.open(QIODevice::Append));
    // The text is a journal line cut in the middle, with no line end.
    journal.write(R"({"state":{"accounts":{}},"records":[{"path":["me@example.com","contacts","s1"],"value":{"tit)");
    journal.close();
    fixture.peer.reset();
    fixture.start();
    // The dumps match, so the cut line was dropped and every complete line was replayed over the
    // snapshot.
    EXPECT_EQ(QJsonDocument(fixture.peer->dump()).toJson(), QJsonDocument(before).toJson());
    // Started again, the journal is folded into the snapshot: nothing follows the cut line.
    EXPECT_EQ(QFileInfo(journalPath).size(), 0);
    // An edit made after the journal was folded must survive the next restart as well.
    EXPECT_TRUE(fixture.peer->userEditContact(
        email, "s1", "<entry xmlns='http://www.w3.org/2005/Atom' xmlns:gd='http://schemas.google.com/g/2005'><gd:name>"
                     "<gd:fullName>Edited</gd:fullName></gd:name></entry>"));
    fixture.peer.reset();
    fixture.start();
    const QJsonObject after = fixture.peer->dump()["accounts"].toObject()[email].toObject();
    EXPECT_EQ(after["contacts"].toObject()["s1"].toObject()["title"].toString(), QString("Edited"));
    EXPECT_TRUE(after["contacts"].toObject()["s17"].toObject()["deleted"].toBool());
    // 3000 seeded contacts plus the added one make 3001; s17 is still counted because a deleted
    // contact is kept with its deleted flag.
    EXPECT_EQ(after["contacts"].toObject().size(), 3001);
    QStringList tasksByList;
    const QJsonObject lists = after["tasks"].toObject();
    // The tasks are keyed by list id, and each task id is labelled by its list so the filters
    // below can see where it ended.
    for (auto list = lists.begin(); list != lists.end(); ++list) {
        for (const QString &id : list.value().toObject().keys())
            tasksByList << (list.key() == work ? "Work:" : "default:") + id;
    }
    tasksByList.sort();
    // The moved task sits only in Work and not also in its old list.
    EXPECT_EQ(tasksByList.filter(moved), QStringList{"Work:" + moved});
    // The dropped task appears in no list.
    EXPECT_TRUE(tasksByList.filter(dropped).isEmpty()) << tasksByList.join(u',').toStdString();
}

// Listings since a date bring the client's own writes of events, tasks and contacts, as Google's do; told
// to leave them out, the peer lists them only without a date, or once a user changed them since.
TEST(GooglePeer, ListsTheClientsOwnWritesSinceADateUnlessToldToLeaveThemOut)
{
    Peer fixture;
    fixture.addAccountAt("ya29.own", "2026-12-08T10:00:00.000Z");
    const httplib::Headers bearer{{"Authorization", "Bearer ya29.own"}};
    const auto post = [&](const char *path, const QByteArray &body, const char *type) {
        auto reply = fixture.makeClient()->Post(path, bearer, body.toStdString(), type);
        return reply ? reply->status : 0;
    };
    ASSERT_EQ(post("/calendar/v3/calendars/primary/events",
                   R"({"id":"mine00001","summary":"Mine","start":{"dateTime":"2027-01-05T09:00:00Z"},)"
                   R"("end":{"dateTime":"2027-01-05T10:00:00Z"}})",
                   "application/json"),
              200);
    ASSERT_EQ(post("/tasks/v1/lists/@default/tasks", R"({"title":"Mine"})", "application/json"), 200);
    ASSERT_EQ(post("/m8/feeds/contacts/default/full",
                   "<entry xmlns='http://www.w3.org/2005/Atom' xmlns:gd='http://schemas.google.com/g/2005'>"
                   "<gd:name><gd:familyName>Mine</gd:familyName></gd:name></entry>",
                   "application/atom+xml"),
              201);
    // What each listing since a date holds of the client's writes, as "events tasks contacts" counts.
    const auto listed = [&](bool sinceADate) {
        // The bound lies an hour before the clock, so all three of the client's writes fall after
        // it.
        const std::string since = sinceADate ? "2026-12-08T09:00:00.000Z" : "";
        const auto body = [&](const std::string &path) {
            auto reply = fixture.makeClient()->Get(path.c_str(), bearer);
            return reply ? QByteArray::fromStdString(reply->body) : QByteArray();
        };
        const auto items = [](const QByteArray &json) { return QJsonDocument::fromJson(json).object()["items"].toArray().size(); };
        const qsizetype events = items(body("/calendar/v3/calendars/primary/events" + (since.empty() ? "" : "?updatedMin=" + since)));
        const qsizetype tasks = items(body("/tasks/v1/lists/@default/tasks" + (since.empty() ? "" : "?updatedMin=" + since)));
        // The contacts feed is Atom XML, so the client's contact is counted by its family name
        // element instead of by items.
        const qsizetype contacts = body("/m8/feeds/contacts/me@example.com/full" + (since.empty() ? "" : "?updated-min=" + since))
                                       .count("<gd:familyName>Mine</gd:familyName>");
        return QStringLiteral("%1 %2 %3").arg(events).arg(tasks).arg(contacts);
    };
    EXPECT_EQ(listed(true), "1 1 1");
    // This peer endpoint hides the client's own writes from listings since a date.
    ASSERT_EQ(fixture.makeClient()->Post("/peer/own-writes", R"({"listed": false})", "application/json")->status, 200);
    EXPECT_EQ(listed(true), "0 0 0");
    // Without a date the listings still hold all three writes.
    EXPECT_EQ(listed(false), "1 1 1");
    EXPECT_TRUE(fixture.peer->userPutEvent("me@example.com", "primary",
                                           {{"id", "mine00001"}, {"summary", "Edited"},
                                            {"start", QJsonObject{{"dateTime", "2027-01-05T09:00:00Z"}}},
                                            {"end", QJsonObject{{"dateTime", "2027-01-05T10:00:00Z"}}}}));
    // A user edit to the event brings it back into the dated listing; the task and contact, which
    // no user changed, stay out.
    EXPECT_EQ(listed(true), "1 0 0");
    ASSERT_EQ(fixture.makeClient()->Post("/peer/own-writes", R"({"listed": true})", "application/json")->status, 200);
    EXPECT_EQ(listed(true), "1 1 1");
}
