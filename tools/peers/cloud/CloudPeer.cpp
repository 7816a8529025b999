#include "CloudPeer.h"

#include "StateJournal.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QVariant>
#include <QTimeZone>

#include <chrono>
#include <thread>

namespace cloudpeer {

namespace {

const char kJsonType[] = "application/json";
// A failing picture sent whole: one byte past the 16 MiB a client takes.
constexpr qint64 kFailingPhotoBytes = 16LL * 1024 * 1024 + 1;

// A server stops only once its accept loop runs: a stop before then would leave its thread listening.
void waitUntilListening(const httplib::Server &server)
{
    // Yields in a loop on the listener's flag with no timeout, so if listening never starts the
    // caller blocks here.
    while (!server.is_running())
        std::this_thread::yield();
}

QString randomSession()
{
    // 16 bytes from the system generator become a 32-character lowercase hex session, since
    // QByteArray::toHex writes lowercase.
    QByteArray bytes(16, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

QString digestOf(const QString &password)
{
    // Upper-case hex of the MD5 of the UTF-8 password. Login compares the sent Password to this
    // without regard to case, so a client sends this digest rather than the password.
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
}

std::string jsonText(const QJsonObject &object)
{
    // Compact JSON with no whitespace, the form every JSON reply here carries.
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

QString tableOfConduit(QChar letter)
{
    // Conduit letters name tables. Any letter other than A, D and T, 'M' among them, gives Notes.
    switch (letter.unicode()) {
    case 'A':
        return QStringLiteral("Contacts");
    case 'D':
        return QStringLiteral("Calendar");
    case 'T':
        return QStringLiteral("Tasks");
    default:
        return QStringLiteral("Notes");
    }
}

QJsonObject recordToJson(const StoredRecord &record)
{
    // The journal's form of a record. The photo goes as Base64 text so its bytes survive JSON, and
    // recordFromJson reverses it.
    return QJsonObject{{QStringLiteral("fields"), record.fields},
                       {QStringLiteral("modified"), record.modified},
                       {QStringLiteral("writer"), record.writer},
                       {QStringLiteral("sequence"), record.sequence},
                       {QStringLiteral("deleted"), record.deleted},
                       {QStringLiteral("photo"), QString::fromLatin1(record.photo.toBase64())}};
}

StoredRecord recordFromJson(const QJsonObject &stored)
{
    // Missing keys come back as empty strings, 0, false and an empty photo, so a partial object
    // still yields a record. A sequence of 0 read here would make store() number the record anew.
    return StoredRecord{stored.value(QStringLiteral("fields")).toObject(),
                        stored.value(QStringLiteral("modified")).toString(),
                        stored.value(QStringLiteral("writer")).toString(),
                        stored.value(QStringLiteral("sequence")).toInteger(),
                        stored.value(QStringLiteral("deleted")).toBool(),
                        QByteArray::fromBase64(stored.value(QStringLiteral("photo")).toString().toLatin1())};
}

QJsonObject recordsToJson(const QMap<QString, StoredRecord> &records)
{
    QJsonObject list;
    // Keyed by record id. QJsonObject keeps its keys sorted, so a table in the file is ordered by
    // id, not by sequence.
    for (auto it = records.constBegin(); it != records.constEnd(); ++it)
        list.insert(it.key(), recordToJson(*it));
    return list;
}

QMap<QString, StoredRecord> recordsFromJson(const QJsonObject &list)
{
    QMap<QString, StoredRecord> records;
    for (auto it = list.constBegin(); it != list.constEnd(); ++it)
        records.insert(it.key(), recordFromJson(it.value().toObject()));
    return records;
}

} // namespace

QString gmtText(const QDateTime &date)
{
    // Fixed-width "yyyy-MM-dd HH:mm:ss" in UTC, used for the login's change dates. The fixed width
    // lets plain string comparison order these by time.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString pacificText(const QDateTime &date)
{
    // The same format on the Los Angeles wall clock, used for record stamps. getData compares
    // these as text against the client's Modified value.
    return date.toTimeZone(QTimeZone("America/Los_Angeles")).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

std::optional<SwitchKind> switchKindFromName(const QString &name)
{
    // The names accepted by /peer/switch and /peer/failing-photo. An unknown name yields nullopt,
    // which /peer/switch answers with status 400.
    static const QMap<QString, SwitchKind> kinds{
        {QStringLiteral("cut-before"), SwitchKind::CutBefore},   {QStringLiteral("cut-after"), SwitchKind::CutAfter},
        {QStringLiteral("stall"), SwitchKind::Stall},            {QStringLiteral("garbage"), SwitchKind::Garbage},
        {QStringLiteral("html-500"), SwitchKind::Html500},       {QStringLiteral("oversize"), SwitchKind::Oversize},
        {QStringLiteral("endless"), SwitchKind::Endless},        {QStringLiteral("result-1"), SwitchKind::Result1},
        {QStringLiteral("result-2"), SwitchKind::Result2},       {QStringLiteral("logout-refused"), SwitchKind::LogoutRefused},
        {QStringLiteral("session-expired"), SwitchKind::SessionExpired},
        {QStringLiteral("refuse-insert"), SwitchKind::RefuseInsert},   {QStringLiteral("bad-update"), SwitchKind::BadUpdate},
        {QStringLiteral("omit-records"), SwitchKind::OmitRecords},     {QStringLiteral("no-list"), SwitchKind::NoList},
        {QStringLiteral("extra-rows"), SwitchKind::ExtraRows}};
    const auto found = kinds.constFind(name);
    return found == kinds.constEnd() ? std::nullopt : std::optional<SwitchKind>(*found);
}

CloudPeer::CloudPeer(Options options) : m_options(std::move(options))
{
    // Without a state file there is no journal, and loadState and saveState return at once, so
    // state lives only in memory.
    if (!m_options.stateFile.isEmpty())
        m_journal = std::make_unique<StateJournal>(m_options.stateFile);
}

CloudPeer::~CloudPeer()
{
    // Stopping here joins both listener threads before the servers they run are destroyed.
    stop();
}

bool CloudPeer::start(QString &error)
{
    // State is replayed before any listener exists, so no request sees a half-loaded peer.
    if (!loadState(error))
        return false;
    m_http = std::make_unique<httplib::Server>();
    // Routes go on before binding. This listener passes isSecure false, which handle() records
    // with each request.
    route(*m_http, false);
    // A positive port either binds or fails with -1, so a taken port makes start() fail. A port of
    // 0 or less asks httplib for any free port, and the number it returns becomes m_httpPort.
    m_httpPort = m_options.httpPort > 0 && m_http->bind_to_port("127.0.0.1", m_options.httpPort)
                     ? m_options.httpPort
                     : (m_options.httpPort > 0 ? -1 : m_http->bind_to_any_port("127.0.0.1"));
    if (m_httpPort <= 0) {
        error = QStringLiteral("cannot bind the HTTP port");
        return false;
    }
    // listen_after_bind blocks in this thread until stop(). The thread reaches the server through
    // this, so m_http must outlive it, and stop() joins it.
    m_httpThread = std::thread([this] { m_http->listen_after_bind(); });
    waitUntilListening(*m_http);
    // HTTPS comes up last. If it fails, the HTTP listener keeps running while start() returns
    // false with error set.
    return listenHttps(error);
}

bool CloudPeer::listenHttps(QString &error)
{
    // A fresh server is built on each call, including each time setRefusing(false) brings HTTPS
    // back.
    auto server = std::make_unique<httplib::SSLServer>(m_options.certFile.toLocal8Bit().constData(),
                                                       m_options.keyFile.toLocal8Bit().constData());
    if (!server->is_valid()) {
        error = QStringLiteral("cannot use the certificate %1").arg(m_options.certFile);
        return false;
    }
    route(*server, true);
    // Once a port is known it is reused, so a listener dropped by setRefusing(true) comes back on
    // the port the client already uses. Only the first call takes the option or a free port.
    const int wanted = m_httpsPort > 0 ? m_httpsPort : m_options.httpsPort;
    const int port = wanted > 0 ? (server->bind_to_port("127.0.0.1", wanted) ? wanted : -1)
                                : server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        error = QStringLiteral("cannot bind the HTTPS port");
        return false;
    }
    m_httpsPort = port;
    m_https = std::move(server);
    // The thread holds the raw server pointer. m_https owns that server until setRefusing(true)
    // joins the thread and resets it.
    m_httpsThread = std::thread([server = m_https.get()] { server->listen_after_bind(); });
    waitUntilListening(*m_https);
    return true;
}

bool CloudPeer::setRefusing(bool refusing)
{
    // Nothing is done when the peer is already in the asked state: refusing with no HTTPS server,
    // or accepting with one.
    if (refusing == !m_https)
        return true;
    if (refusing) {
        // Stop, then join, then reset. Destroying the server while its thread still runs listen
        // would free what that thread uses.
        m_https->stop();
        m_httpsThread.join();
        m_https.reset();
        return true;
    }
    QString error;
    // Rebinding can fail, and the error text is dropped here. Only false reaches the /peer/refuse
    // caller, as its ok value.
    return listenHttps(error);
}

void CloudPeer::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        // The flag is set under the mutex so that a waiter in stall() cannot test its predicate
        // between the change and the notify and so miss it.
        m_isStopping = true;
    }
    // Waking the stalled handlers lets their threads finish. The stream providers read
    // m_isStopping on each write.
    m_wake.notify_all();
    // Both servers are stopped before either thread is joined. A null pointer is a listener never
    // started or currently refused.
    for (auto *server : {m_https.get(), m_http.get()}) {
        if (server != nullptr)
            server->stop();
    }
    // joinable() keeps a second stop(), as from the destructor after an explicit call, from
    // joining a thread twice.
    if (m_httpsThread.joinable())
        m_httpsThread.join();
    if (m_httpThread.joinable())
        m_httpThread.join();
}

void CloudPeer::route(httplib::Server &server, bool isSecure)
{
    // Every route except the photo upload goes to handle(), tagged with whether it came in on the
    // TLS server.
    const auto handler = [this, isSecure](const httplib::Request &request, httplib::Response &response) {
        handle(request, response, isSecure);
    };
    // The photo upload's parts are taken as they come: the parser ends in error on a form with nothing
    // after its closing delimiter, which is how the client ends it, after every part has come.
    server.Post(R"(/v1/update_photo\.php)", [this, isSecure](const httplib::Request &request, httplib::Response &response,
                                                            const httplib::ContentReader &reader) {
        // Maps each part name to its bytes. current names the part whose data is arriving.
        QMap<QString, QByteArray> parts;
        QString current;
        qint64 total = 0;
        reader(
            [&parts, &current](const httplib::MultipartFormData &file) {
                current = QString::fromStdString(file.name);
                // A repeated part name starts over empty, so the last part of that name wins.
                parts.insert(current, QByteArray());
                return true;
            },
            [&parts, &current, &total](const char *data, size_t length) {
                total += qint64(length);
                parts[current].append(data, qsizetype(length));
                // Returning false once more than 8 MiB of part data has come stops the reading.
                // updatePhoto still runs on what was gathered.
                return total <= 8 * 1024 * 1024;
            });
        // Runs even when the reading ended early or in error. updatePhoto's own checks decide the
        // answer.
        updatePhoto(request, parts, response, isSecure);
    });
    // The catch-all POST comes after the photo route because httplib tries handlers in the order
    // they were added. Any other POST path, known or not, goes to handle().
    server.Post(R"(/.*)", handler);
    // By GET only /peer/ control calls are reachable, and handle() answers those before anything
    // else.
    server.Get(R"(/peer/.*)", handler);
    // httplib refuses bodies above 8 MiB before any handler runs.
    server.set_payload_max_length(8 * 1024 * 1024);
    // With keepsConnections off, each connection carries a single request. A kept connection
    // closes after 5 idle seconds.
    server.set_keep_alive_max_count(m_options.keepsConnections ? 1000 : 1);
    server.set_keep_alive_timeout(5);
    // A reply's head and body go in separate writes: on a kept connection Nagle's algorithm would
    // hold the body until the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
}

void CloudPeer::handle(const httplib::Request &request, httplib::Response &response, bool isSecure)
{
    // Control calls are answered here. They are never recorded and never bent by switches.
    if (handleControl(request, response))
        return;
    const QString path = QString::fromStdString(request.path);
    const QByteArray bodyBytes = QByteArray::fromStdString(request.body);
    {
        const std::lock_guard lock(m_mutex);
        // Every service request is kept with its raw body and transport for /peer/requests, even
        // one that a switch then cuts.
        m_requests.append({path, bodyBytes, isSecure});
    }
    // A body that is not a JSON object parses to an empty object, so later lookups give empty
    // strings rather than failing.
    const QJsonObject body = QJsonDocument::fromJson(bodyBytes).object();
    // At most one switch is taken per request. If it returns false (a stall, or a kind that alters
    // work's answer), normal handling goes on and the switch is still passed to work().
    const std::optional<Switch> change = takeSwitch(path);
    if (change && answerThroughSwitch(*change, path, body, response))
        return;
    // Photos go out as raw JPEG bytes rather than JSON, so this path leaves before work().
    if (path == QLatin1String("/v1/get_photo.php")) {
        // A picture set to fail fails every time it is asked for, whatever the other switches say.
        if (const std::optional<SwitchKind> failing = failingPhoto(body.value(QStringLiteral("Id")).toString()))
            answerThroughSwitch(Switch{*failing, path, 0, 0, kFailingPhotoBytes, 1}, path, body, response);
        else
            getPhoto(request, response);
        return;
    }

    // The account page goes out as the text account() built, without being parsed again.
    if (path == QLatin1String("/v1/account.php")) {
        response.set_content(account(body).toStdString(), kJsonType);
        return;
    }
    // Everything else is answered with work()'s object. The taken switch goes along so that
    // result-changing kinds can act.
    response.set_content(jsonText(work(path, body, change)), kJsonType);
}

std::optional<Switch> CloudPeer::takeSwitch(const QString &path)
{
    const std::lock_guard lock(m_mutex);
    // Takes the first listed switch whose path is empty (any path) or equals this one. Kinds from
    // RefuseInsert on in SwitchKind's order are skipped and stay listed; everyOf and hits read
    // those.
    for (qsizetype at = 0; at < m_switches.size(); ++at) {
        Switch &change = m_switches[at];
        if ((!change.path.isEmpty() && change.path != path) || change.kind >= SwitchKind::RefuseInsert)
            continue;
        // The switch is copied before any removal, so the returned value stays valid.
        const Switch taken = change;
        // A times of 0 is never decremented, so that switch lasts until cleared. A times of 2
        // drops to 1, then to 0 on the next take, when the switch is removed.
        if (change.times > 0 && --change.times == 0)
            m_switches.removeAt(at);
        return taken;
    }
    return std::nullopt;
}

std::optional<SwitchKind> CloudPeer::failingPhoto(const QString &id) const
{
    // Holds the ids set through /peer/failing-photo. Only Html500 and Oversize are stored there.
    const std::lock_guard lock(m_mutex);
    const auto found = m_failingPhotos.constFind(id);
    return found == m_failingPhotos.constEnd() ? std::nullopt : std::optional<SwitchKind>(*found);
}

bool CloudPeer::answerThroughSwitch(const Switch &change, const QString &path, const QJsonObject &body,
                                    httplib::Response &response)
{
    // The header goes out announcing a 64-byte body. The provider then returns false without
    // writing, so httplib drops the connection mid-reply.
    const auto hangUp = [&response] {
        response.set_content_provider(
            64, "application/json", [](size_t, size_t, httplib::DataSink &) { return false; });
    };
    switch (change.kind) {
    case SwitchKind::CutBefore:
        hangUp();
        return true;
    case SwitchKind::CutAfter:
        (void)work(path, body, std::nullopt);
        hangUp();
        return true;
    case SwitchKind::Stall:
        // After the wait the request is handled normally, so a stall delays the answer rather than
        // replacing it.
        stall(change);
        return false;
    case SwitchKind::Garbage:
        // Text that starts like JSON but ends mid-object, sent under a non-JSON type.
        response.set_content("<<<not json>>> {\"Result\":", "text/plain");
        return true;
    case SwitchKind::Html500:
        // A 500 status whose body is HTML, so a client reading JSON from it cannot parse it.
        response.status = 500;
        response.set_content("<html><body><h1>500 Internal Server Error</h1></body></html>", "text/html");
        return true;
    case SwitchKind::Oversize:
    case SwitchKind::Endless:
        // Both kinds take over the body: Oversize sends a large announced length, and Endless
        // sends a chunked stream with no end.
        stream(change, response);
        return true;
    default:
        return false; // the rest change what the work answers
    }
}

// Holds the answer for stallMs, or (0) until the switch is cleared; the peer's stop ends either.
void CloudPeer::stall(const Switch &change)
{
    // wait releases m_mutex while waiting, so other requests go on meanwhile.
    std::unique_lock lock(m_mutex);
    if (change.stallMs > 0) {
        // A stallMs of 1500 holds this answer one and a half seconds, unless stop() sets
        // m_isStopping first.
        m_wake.wait_for(lock, std::chrono::milliseconds(change.stallMs), [this] { return m_isStopping.load(); });
        return;
    }
    // With no time given, waits until no Stall switch of any path is listed or the peer stops. The
    // predicate is rechecked on each notify of m_wake.
    m_wake.wait(lock, [this] {
        return m_isStopping.load() || std::none_of(m_switches.begin(), m_switches.end(),
                                            [](const Switch &s) { return s.kind == SwitchKind::Stall; });
    });
}

// A body of blanks: oversizeBytes announced and sent, or chunks without end; either ends when the
// client hangs up or the peer stops.
void CloudPeer::stream(const Switch &change, httplib::Response &response)
{
    // One static 64 KiB block of spaces, written again and again.
    static const std::string block(64 * 1024, ' ');
    if (change.kind == SwitchKind::Oversize) {
        // Announces oversizeBytes as the length: 100 MiB for switches added by control, and 16 MiB
        // plus one for failing photos. Each requested range is filled from the block, at most 64
        // KiB per call.
        response.set_content_provider(size_t(change.oversizeBytes), "application/json",
                                      [this](size_t, size_t length, httplib::DataSink &sink) {
                                          // A failed write means the client went away, and
                                          // returning false then ends the reply.
                                          return !m_isStopping && sink.write(block.data(), std::min(length, block.size()));
                                      });
        return;
    }
    // A chunked body with no length never ends by itself. Each call sends another 64 KiB.
    response.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink &sink) {
        return !m_isStopping && sink.write(block.data(), block.size());
    });
}

QJsonObject CloudPeer::work(const QString &path, const QJsonObject &body, const std::optional<Switch> &change)
{
    // Login and account are matched before the session-expired check, so that switch never changes
    // their answers.
    if (path == QLatin1String("/v1/login.php"))
        return login(body, change);
    if (path == QLatin1String("/v1/account.php"))
        return QJsonDocument::fromJson(account(body)).object();
    const QString session = body.value(QStringLiteral("Session")).toString();
    // Drops the sent session from every account and journals the change, so a later call with that
    // session also finds no session.
    if (change && change->kind == SwitchKind::SessionExpired) {
        const std::lock_guard lock(m_mutex);
        for (Account &account : m_accounts)
            account.sessions.removeAll(session);
        saveState();
        return QJsonObject{{QStringLiteral("Result"), 3}, {QStringLiteral("Message"), QStringLiteral("Session expired")}};
    }
    if (path == QLatin1String("/v1/logout.php"))
        return logout(body, change);
    if (path == QLatin1String("/v1/purge.php"))
        return purge(body);
    if (path == QLatin1String("/v1/getdata.php"))
        return getData(body);
    if (path == QLatin1String("/v1/update.php"))
        return update(body);
    // Result 9 goes to any other path, after the session-expired switch has had its chance.
    return QJsonObject{{QStringLiteral("Result"), 9}, {QStringLiteral("Message"), QStringLiteral("Unknown page")}};
}

QJsonObject CloudPeer::login(const QJsonObject &body, const std::optional<Switch> &change)
{
    // The Result1 and Result2 switches answer before the account is even looked up, and give no
    // session.
    if (change && (change->kind == SwitchKind::Result1 || change->kind == SwitchKind::Result2))
        return QJsonObject{{QStringLiteral("Result"), change->kind == SwitchKind::Result1 ? 1 : 2}};
    const std::lock_guard lock(m_mutex);
    // An unknown user, or a digest that differs apart from case, gets Result 1 with no message.
    const auto found = m_accounts.find(body.value(QStringLiteral("Username")).toString());
    if (found == m_accounts.end() ||
        found->passwordDigest.compare(body.value(QStringLiteral("Password")).toString(), Qt::CaseInsensitive) != 0)
        return QJsonObject{{QStringLiteral("Result"), 1}};
    // Each login adds a new session and remembers the device that opened it. getData uses that
    // device to leave out the login's own writes.
    const QString session = randomSession();
    found->sessions.append(session);
    found->sessionDevices.insert(session, body.value(QStringLiteral("DeviceId")).toString());
    saveState();
    // Uses the /peer/clock time when it is set, else the real time. The same choice stamps records
    // and change dates.
    const QDateTime now = m_clock.isValid() ? m_clock : QDateTime::currentDateTimeUtc();
    // Servertime is UTC text with a fixed "+0000" suffix rather than Qt's offset form.
    QJsonObject reply{{QStringLiteral("Result"), 0},
                      {QStringLiteral("Session"), session},
                      {QStringLiteral("Servertime"), now.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QStringLiteral("+0000")}};
    // Only conduits with a stored change date appear, as ModifiedA, ModifiedD, ModifiedT and
    // ModifiedM.
    for (const QChar letter : {u'A', u'D', u'T', u'M'}) {
        const QJsonValue date = found->changeDates.value(QString(letter));
        if (!date.isUndefined())
            reply.insert(QStringLiteral("Modified") + letter, date);
    }
    return reply;
}

QJsonObject CloudPeer::logout(const QJsonObject &body, const std::optional<Switch> &change)
{
    // A refused logout answers Result 1 before the session is even looked up, so the session
    // survives.
    if (change && change->kind == SwitchKind::LogoutRefused)
        return QJsonObject{{QStringLiteral("Result"), 1}, {QStringLiteral("Message"), QStringLiteral("Logout refused")}};
    const QString session = body.value(QStringLiteral("Session")).toString();
    const std::lock_guard lock(m_mutex);
    // Logging out a session that is gone (or "0") changes nothing and succeeds; the session-expired
    // switch answers the other reading.
    const QString username = accountOfSession(session);
    if (username.isEmpty())
        return QJsonObject{{QStringLiteral("Result"), 0}};
    // Only this session is removed; its entry in sessionDevices stays.
    m_accounts[username].sessions.removeAll(session);
    saveState();
    return QJsonObject{{QStringLiteral("Result"), 0}};
}

QJsonObject CloudPeer::purge(const QJsonObject &body)
{
    const std::lock_guard lock(m_mutex);
    const QString username = accountOfSession(body.value(QStringLiteral("Session")).toString());
    if (username.isEmpty())
        return QJsonObject{{QStringLiteral("Result"), 3}, {QStringLiteral("Message"), QStringLiteral("No such session")}};
    // Each listed table is noted in purged (read back by purgedTables), emptied, queued in
    // droppedTables for the next journal line, and its conduit's change date moves. A purge naming
    // no tables still succeeds and writes a journal line.
    for (const QJsonValue &table : body.value(QStringLiteral("Tables")).toArray()) {
        const QString name = table.toObject().value(QStringLiteral("Table")).toString();
        m_accounts[username].purged.append(name);
        m_accounts[username].tables.remove(name);
        m_accounts[username].droppedTables.append(name);
        noteTableChanged(m_accounts[username], name);
    }
    saveState();
    return QJsonObject{{QStringLiteral("Result"), 0}};
}

// A page over the table's stable order (the order records were first stored). With "Modified" it
// holds the records changed at or after that time (the service's wall clock) by anyone but the
// listing login's device (by anyone at all when the peer lists own writes); without it, every record,
// deleted ones included.
QJsonObject CloudPeer::getData(const QJsonObject &body)
{
    const std::lock_guard lock(m_mutex);
    const QString session = body.value(QStringLiteral("Session")).toString();
    const QString username = accountOfSession(session);
    if (username.isEmpty())
        return QJsonObject{{QStringLiteral("Result"), 3}, {QStringLiteral("Message"), QStringLiteral("No such session")}};
    // Without a Table key, the Contacts table is listed.
    const QString table = body.value(QStringLiteral("Table")).toString(tableOfConduit(u'A'));
    const Account &account = m_accounts[username];
    const QString device = account.sessionDevices.value(session);
    // since is compared as text with the Pacific "yyyy-MM-dd HH:mm:ss" stamps, so it must use that
    // form for the order to hold.
    const QString since = body.value(QStringLiteral("Modified")).toString();
    QList<std::pair<qint64, QString>> order;
    const QMap<QString, StoredRecord> &stored = account.tables.value(table);
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        // Records written by this login's device are left out only when a since is given and
        // listsOwnWrites is off.
        if (!since.isEmpty() && (it->modified < since || (it->writer == device && !m_options.listsOwnWrites)))
            continue;
        order.append({it->sequence, it.key()});
    }
    // Pairs sort by sequence first, and the id only breaks ties. A sequence is given once, at
    // first store, so later edits do not move a record.
    std::sort(order.begin(), order.end());
    // Offset and Limit arrive as strings. Missing or non-numeric text gives 0, and negatives
    // become 0. For example, with five records, Offset "2" and Limit "2" list positions 2 and 3,
    // and no Limit lists nothing.
    const qint64 offset = std::max<qint64>(0, body.value(QStringLiteral("Offset")).toString().toLongLong());
    qint64 limit = std::max<qint64>(0, body.value(QStringLiteral("Limit")).toString().toLongLong());
    // ExtraRows lifts the limit to the whole list, so the page runs from the offset to the end.
    if (everyOf(SwitchKind::ExtraRows) > 0)
        limit = order.size();
    QJsonArray page;
    for (qint64 at = offset; at < order.size() && at < offset + limit; ++at) {
        const QString &id = order.at(at).second;
        page.append(listedForm(id, stored.value(id), table == QLatin1String("Contacts")));
    }
    // NoList answers success with no key for the table at all.
    if (everyOf(SwitchKind::NoList) > 0)
        return QJsonObject{{QStringLiteral("Result"), 0}};
    // The page goes under the table's own name, such as "Contacts".
    return QJsonObject{{QStringLiteral("Result"), 0}, {table, page}};
}

QJsonObject CloudPeer::listedForm(const QString &id, const StoredRecord &record, bool isContact)
{
    // Starts from the stored fields, then adds Id, Modified and Deleted. store() stripped those
    // three, so these values win. Contacts also get Photo 1 or 0 for whether photo bytes exist.
    QJsonObject listed = record.fields;
    listed.insert(QStringLiteral("Id"), id);
    listed.insert(QStringLiteral("Modified"), record.modified);
    listed.insert(QStringLiteral("Deleted"), record.deleted ? QStringLiteral("1") : QStringLiteral("0"));
    if (isContact)
        listed.insert(QStringLiteral("Photo"), record.photo.isEmpty() ? 0 : 1);
    return listed;
}

// Inserts, updates and deletes, each answered per record. An insert of an id the table knows is the
// same record (a client that never heard the answer sends it again); an update of an unknown id
// stores it; a delete of an unknown id succeeds.
QJsonObject CloudPeer::update(const QJsonObject &body)
{
    const std::lock_guard lock(m_mutex);
    const QString session = body.value(QStringLiteral("Session")).toString();
    const QString username = accountOfSession(session);
    if (username.isEmpty())
        return QJsonObject{{QStringLiteral("Result"), 3}, {QStringLiteral("Message"), QStringLiteral("No such session")}};
    // Indexing creates the account entry only in name; accountOfSession has already proven that it
    // exists.
    Account &account = m_accounts[username];
    const QString table = body.value(QStringLiteral("Table")).toString(tableOfConduit(u'A'));
    const QString device = account.sessionDevices.value(session);
    QJsonArray inserts;
    QJsonObject updates;
    QJsonArray deletes;
    // All three kinds run in this order under one lock, so within one call an insert can be
    // updated and then deleted. The single saveState after them writes one journal line.
    applyInserts(account, table, body.value(QStringLiteral("Inserts")).toArray(), device, inserts);
    applyUpdates(account, table, body.value(QStringLiteral("Updates")).toArray(), device, updates);
    applyDeletes(account, table, body.value(QStringLiteral("Deletes")).toArray(), device, deletes);
    saveState();
    return QJsonObject{{QStringLiteral("Inserts"), inserts}, {QStringLiteral("Updates"), updates},
                       {QStringLiteral("Deletes"), deletes}};
}

void CloudPeer::applyInserts(Account &account, const QString &table, const QJsonArray &inserts,
                                    const QString &device, QJsonArray &answers)
{
    for (const QJsonValue &value : inserts) {
        const QJsonObject record = value.toObject();
        const QString id = record.value(QStringLiteral("Id")).toString();
        // An empty id is refused without advancing the RefuseInsert count, since || stops first.
        // With every 3, the third, sixth and later non-empty inserts are refused. A refused insert
        // answers Result 0, a stored one Result 1.
        const bool refused = id.isEmpty() || hits(SwitchKind::RefuseInsert);
        // store() overwrites a known id, so a repeated insert lands on the same record.
        if (!refused)
            store(account, table, id, record, device);
        // OmitRecords keeps one count across the inserts, updates and deletes of every call. With
        // every 2, the second and fourth answers overall are left out, though their records were
        // applied.
        if (!hits(SwitchKind::OmitRecords))
            answers.append(QJsonObject{{QStringLiteral("Id"), id}, {QStringLiteral("Result"), refused ? 0 : 1}});
    }
}

void CloudPeer::applyUpdates(Account &account, const QString &table, const QJsonArray &updates, const QString &device,
                             QJsonObject &answers)
{
    for (const QJsonValue &value : updates) {
        const QJsonObject record = value.toObject();
        const QString id = record.value(QStringLiteral("Id")).toString();
        // A BadUpdate hit leaves the record untouched.
        const bool refused = id.isEmpty() || hits(SwitchKind::BadUpdate);
        if (!refused)
            store(account, table, id, record, device);
        // Answers form an object keyed by id, holding "OK" or "bad". A second update of the same
        // id in one call overwrites the first answer.
        if (!hits(SwitchKind::OmitRecords))
            answers.insert(id, refused ? QStringLiteral("bad") : QStringLiteral("OK"));
    }
}

void CloudPeer::applyDeletes(Account &account, const QString &table, const QJsonArray &deletes, const QString &device,
                             QJsonArray &answers)
{
    // One stamp serves the whole batch, taken before the loop.
    const QString now = pacificText(m_clock.isValid() ? m_clock : QDateTime::currentDateTimeUtc());
    for (const QJsonValue &value : deletes) {
        const QString id = value.toObject().value(QStringLiteral("Id")).toString();
        // Indexing tables[table] creates an empty table for an unknown name, so that name then
        // appears in the snapshot.
        auto found = account.tables[table].find(id);
        // A delete only flags the record, which stays listed with Deleted "1". An unknown or
        // already deleted id changes nothing, not even its stamp.
        if (found != account.tables[table].end() && !found->deleted) {
            found->deleted = true;
            noteRecordChanged(account, table, id);
            found->modified = now;
            found->writer = device;
            noteTableChanged(account, table);
        }
        // Result is 1 for any non-empty id, found or not, and 0 only for an empty one.
        if (!hits(SwitchKind::OmitRecords))
            answers.append(QJsonObject{{QStringLiteral("Id"), id}, {QStringLiteral("Result"), id.isEmpty() ? 0 : 1}});
    }
}

// Called with m_mutex held.
void CloudPeer::store(Account &account, const QString &table, const QString &id, const QJsonObject &fields,
                      const QString &device)
{
    // Indexing creates the record when it is new. A new record has sequence 0 and takes the
    // account's next number, which only grows, so the first store fixes its place in listings.
    StoredRecord &record = account.tables[table][id];
    noteRecordChanged(account, table, id);
    if (record.sequence == 0)
        record.sequence = account.nextSequence++;
    // Fields are replaced whole, not merged: a field left out of an update is gone.
    record.fields = fields;
    for (const char *key : {"Id", "Modified", "Deleted"})
        record.fields.remove(QLatin1String(key));
    // Storing clears the deleted flag, so an insert or update of a deleted id brings the record
    // back.
    record.deleted = false;
    record.writer = device;
    record.modified = pacificText(m_clock.isValid() ? m_clock : QDateTime::currentDateTimeUtc());
    noteTableChanged(account, table);
}

// The login's change date of the table's conduit moves with every change.
void CloudPeer::noteTableChanged(Account &account, const QString &table)
{
    // Change dates are UTC text while record stamps are Pacific. A table named after no conduit
    // moves no date.
    for (const QChar letter : {u'A', u'D', u'T', u'M'}) {
        if (tableOfConduit(letter) == table)
            account.changeDates.insert(QString(letter), gmtText(m_clock.isValid() ? m_clock : QDateTime::currentDateTimeUtc()));
    }
}

// Called with m_mutex held.
int CloudPeer::everyOf(SwitchKind kind) const
{
    // Only the first switch of the kind counts, and an every below 1 reads as 1. A result of 0
    // means no such switch is listed.
    for (const Switch &change : m_switches) {
        if (change.kind == kind)
            return std::max(1, change.every);
    }
    return 0;
}

bool CloudPeer::hits(SwitchKind kind)
{
    const int every = everyOf(kind);
    if (every == 0)
        return false;
    // Counts calls per kind in m_switchCounts while such a switch is listed. With every 1, each
    // call hits. This method never resets the count.
    return ++m_switchCounts[int(kind)] % every == 0;
}

void CloudPeer::getPhoto(const httplib::Request &request, httplib::Response &response)
{
    // Parses the body itself, since it receives the request rather than the parsed object.
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    const std::lock_guard lock(m_mutex);
    const QString username = accountOfSession(body.value(QStringLiteral("Session")).toString());
    // Lookups by value give empty defaults for a missing user, table or id, so nothing is created.
    // An empty photo then gets 404.
    const StoredRecord record =
        m_accounts.value(username).tables.value(QStringLiteral("Contacts")).value(body.value(QStringLiteral("Id")).toString());
    if (username.isEmpty() || record.photo.isEmpty()) {
        response.status = 404;
        return;
    }
    response.set_content(record.photo.toStdString(), "image/jpeg");
}

// The multipart form of a photo: the "json" part names the session and the contact, the "photo" part
// holds the picture.
void CloudPeer::updatePhoto(const httplib::Request &request, const QMap<QString, QByteArray> &parts,
                            httplib::Response &response, bool isSecure)
{
    const QString path = QString::fromStdString(request.path);
    // A form with no photo part gives empty bytes, which the check below refuses.
    const QByteArray photo = parts.value(QStringLiteral("photo"));
    {
        // Kept as the "json" part: the raw form is not at hand.
        const std::lock_guard lock(m_mutex);
        // The body kept for /peer/requests is the json part.
        m_requests.append({path, parts.value(QStringLiteral("json")), isSecure});
    }
    // Switches apply to uploads too, with an empty body. CutAfter runs work() on this path, which
    // work() does not know, so nothing is stored before the hang-up.
    if (const std::optional<Switch> change = takeSwitch(path); change && answerThroughSwitch(*change, path, {}, response))
        return;
    const QJsonObject json = QJsonDocument::fromJson(parts.value(QStringLiteral("json"))).object();
    // The upload is taken only with a Content-Length header and this exact multipart boundary in
    // Content-Type. A chunked upload, or any other boundary, gets 400.
    const bool lengthAgrees = request.has_header("Content-Length") &&
                              request.get_header_value("Content-Type").find("boundary=---------------------------7d81b516112482") !=
                                  std::string::npos;
    const std::lock_guard lock(m_mutex);
    const QString username = accountOfSession(json.value(QStringLiteral("Session")).toString());
    const QString id = json.value(QStringLiteral("Id")).toString();
    // Indexing by username here creates the account and its Contacts table when they are absent,
    // even when the checks below then refuse.
    auto &contacts = m_accounts[username].tables[QStringLiteral("Contacts")];
    // Any failing check gets 400 with Result 1: no session, an empty photo, an unknown contact id,
    // or the form test above.
    if (username.isEmpty() || photo.isEmpty() || !contacts.contains(id) || !lengthAgrees) {
        response.status = 400;
        response.set_content(jsonText(QJsonObject{{QStringLiteral("Result"), 1}}), kJsonType);
        return;
    }
    // Only the photo and the stamp change; the writer and the fields stay as they were.
    contacts[id].photo = photo;
    noteRecordChanged(m_accounts[username], QStringLiteral("Contacts"), id);
    contacts[id].modified = pacificText(m_clock.isValid() ? m_clock : QDateTime::currentDateTimeUtc());
    noteTableChanged(m_accounts[username], QStringLiteral("Contacts"));
    saveState();
    // The form parser marked the reply 400 on the form's bare closing delimiter: the upload was taken.
    response.status = 200;
    response.set_content(jsonText(QJsonObject{{QStringLiteral("Result"), 0}}), kJsonType);
}

QString CloudPeer::accountOfSession(const QString &session) const
{
    // Scans every account in key order, and an empty session never matches. Every caller here
    // holds m_mutex.
    for (auto it = m_accounts.constBegin(); it != m_accounts.constEnd(); ++it) {
        if (!session.isEmpty() && it->sessions.contains(session))
            return it.key();
    }
    return QString();
}

// Control and state ------------------------------------------------------------------------------------

bool CloudPeer::handleControl(const httplib::Request &request, httplib::Response &response)
{
    const QString path = QString::fromStdString(request.path);
    // Anything outside /peer/ is left to the service routes.
    if (!path.startsWith(QLatin1String("/peer/")))
        return false;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    // ok starts true. Unknown switch names and unknown control paths set it to false.
    QJsonObject reply{{QStringLiteral("ok"), true}};
    if (path == QLatin1String("/peer/account")) {
        // Re-adding a user keeps that user's sessions and records.
        addAccount(body.value(QStringLiteral("Username")).toString(), body.value(QStringLiteral("Password")).toString());
    } else if (path == QLatin1String("/peer/switch")) {
        const std::optional<SwitchKind> kind = switchKindFromName(body.value(QStringLiteral("kind")).toString());
        if (!kind) {
            response.status = 400;
            reply.insert(QStringLiteral("ok"), false);
        } else {
            // A missing times (0) keeps the switch until cleared, and every defaults to 1. A
            // stallMs of 0 waits until the switch is cleared. oversizeBytes is fixed at 100 MiB.
            addSwitch(Switch{*kind, body.value(QStringLiteral("path")).toString(), body.value(QStringLiteral("times")).toInt(),
                             body.value(QStringLiteral("stallMs")).toInt(), 100LL * 1024 * 1024,
                             body.value(QStringLiteral("every")).toInt(1)});
        }
    } else if (path == QLatin1String("/peer/clear-switches")) {
        clearSwitches();
    } else if (path == QLatin1String("/peer/clear-requests")) {
        clearRequests();
    } else if (path == QLatin1String("/peer/refuse")) {
        // ok reports whether the HTTPS listener reached the asked state.
        reply.insert(QStringLiteral("ok"), setRefusing(body.value(QStringLiteral("refuse")).toBool()));
    } else if (path == QLatin1String("/peer/clock")) {
        // An absent or unparsable now gives an invalid date. The methods here use the current time
        // whenever m_clock is invalid.
        setClock(QDateTime::fromString(body.value(QStringLiteral("now")).toString(), Qt::ISODate));
    } else if (path == QLatin1String("/peer/records")) {
        reply.insert(QStringLiteral("records"), recordsReply(body));
    } else if (path == QLatin1String("/peer/put-record")) {
        putRecord(body.value(QStringLiteral("Username")).toString(), body.value(QStringLiteral("Table")).toString(),
                  body.value(QStringLiteral("Id")).toString(), body.value(QStringLiteral("Record")).toObject());
    } else if (path == QLatin1String("/peer/put-records")) {
        QList<std::pair<QString, QJsonObject>> list;
        // Each item is both the source of the id and the stored fields; store() strips Id from the
        // fields.
        for (const QJsonValue &item : body.value(QStringLiteral("Records")).toArray())
            list.append({item.toObject().value(QStringLiteral("Id")).toString(), item.toObject()});
        putRecords(body.value(QStringLiteral("Username")).toString(), body.value(QStringLiteral("Table")).toString(), list);
    } else if (path == QLatin1String("/peer/delete-record")) {
        deleteRecord(body.value(QStringLiteral("Username")).toString(), body.value(QStringLiteral("Table")).toString(),
                     body.value(QStringLiteral("Id")).toString());
    } else if (path == QLatin1String("/peer/failing-photo")) {
        // An empty kind clears the id's failure. Only html-500 and oversize can be set, and other
        // names get status 400.
        const QString kind = body.value(QStringLiteral("kind")).toString();
        const std::optional<SwitchKind> failing = switchKindFromName(kind);
        const std::lock_guard lock(m_mutex);
        if (kind.isEmpty())
            m_failingPhotos.remove(body.value(QStringLiteral("Id")).toString());
        else if (failing == SwitchKind::Html500 || failing == SwitchKind::Oversize)
            m_failingPhotos.insert(body.value(QStringLiteral("Id")).toString(), *failing);
        else
            response.status = 400;
    } else if (path == QLatin1String("/peer/photo")) {
        // The photo arrives as Base64 text and is stored as raw bytes.
        setPhoto(body.value(QStringLiteral("Username")).toString(), body.value(QStringLiteral("Id")).toString(),
                 QByteArray::fromBase64(body.value(QStringLiteral("Photo")).toString().toLatin1()));
    } else if (path == QLatin1String("/peer/connectors")) {
        reply.insert(QStringLiteral("connectors"), connectorsControl(body).value(QStringLiteral("connectors")));
    } else if (path == QLatin1String("/peer/requests")) {
        QJsonArray list;
        // Bodies go out as UTF-8 text. For a photo upload the body is its json part.
        for (const ReceivedRequest &received : requests())
            list.append(QJsonObject{{QStringLiteral("path"), received.path},
                                    {QStringLiteral("body"), QString::fromUtf8(received.body)},
                                    {QStringLiteral("secure"), received.isSecure}});
        reply.insert(QStringLiteral("requests"), list);
    } else {
        response.status = 404;
        reply.insert(QStringLiteral("ok"), false);
    }
    response.set_content(jsonText(reply), kJsonType);
    return true;
}

// The records of {"Username", "Table"} in their listed form, deleted ones included.
QJsonArray CloudPeer::recordsReply(const QJsonObject &body) const
{
    // Reads a copy through records(), which takes m_mutex itself, so the list is built without
    // holding the lock.
    const QString table = body.value(QStringLiteral("Table")).toString();
    const QMap<QString, StoredRecord> stored = records(body.value(QStringLiteral("Username")).toString(), table);
    const bool withPhotos = body.value(QStringLiteral("WithPhotos")).toBool();
    QJsonArray list;
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        QJsonObject listed = listedForm(it.key(), *it, table == QLatin1String("Contacts"));
        // PhotoBytes appears only when asked for and present. The list follows QMap's id order,
        // not sequence order.
        if (withPhotos && !it->photo.isEmpty())
            listed.insert(QStringLiteral("PhotoBytes"), QString::fromLatin1(it->photo.toBase64()));
        list.append(listed);
    }
    return list;
}

QMap<QString, StoredRecord> CloudPeer::records(const QString &username, const QString &table) const
{
    const std::lock_guard lock(m_mutex);
    // Returns a copy. A missing user or table gives an empty map without creating either.
    return m_accounts.value(username).tables.value(table);
}

void CloudPeer::putRecord(const QString &username, const QString &table, const QString &id, const QJsonObject &fields,
                          const QString &writer)
{
    const std::lock_guard lock(m_mutex);
    // Takes the same path as a client write: sequence, stamp and change date move, and a deleted
    // record comes back. writer stands where a device would, so a writer equal to a login's device
    // hides the record from that login's since-listings.
    store(m_accounts[username], table, id, fields, writer);
    saveState();
}

void CloudPeer::putRecords(const QString &username, const QString &table,
                           const QList<std::pair<QString, QJsonObject>> &records, const QString &writer)
{
    const std::lock_guard lock(m_mutex);
    // One lock and one journal line cover the whole list.
    for (const auto &[id, fields] : records)
        store(m_accounts[username], table, id, fields, writer);
    saveState();
}

void CloudPeer::deleteRecord(const QString &username, const QString &table, const QString &id, const QString &writer)
{
    const std::lock_guard lock(m_mutex);
    QJsonArray ignored;
    // Goes through applyDeletes so the flag-and-stamp rules match a client delete. The per-record
    // answers are dropped.
    applyDeletes(m_accounts[username], table, QJsonArray{QJsonObject{{QStringLiteral("Id"), id}}}, writer, ignored);
    saveState();
}

void CloudPeer::setPhoto(const QString &username, const QString &id, const QByteArray &photo)
{
    const std::lock_guard lock(m_mutex);
    // Creates the contact if absent, numbered as store() does but with no fields. The writer "web"
    // hides the change only from a login whose DeviceId is "web".
    StoredRecord &record = m_accounts[username].tables[QStringLiteral("Contacts")][id];
    noteRecordChanged(m_accounts[username], QStringLiteral("Contacts"), id);
    if (record.sequence == 0)
        record.sequence = m_accounts[username].nextSequence++;
    record.photo = photo;
    record.writer = QStringLiteral("web");
    noteTableChanged(m_accounts[username], QStringLiteral("Contacts"));
    record.modified = pacificText(m_clock.isValid() ? m_clock : QDateTime::currentDateTimeUtc());
    saveState();
}

void CloudPeer::addAccount(const QString &username, const QString &password)
{
    const std::lock_guard lock(m_mutex);
    // Re-adding a user replaces only the digest; sessions and records stay.
    m_accounts[username].passwordDigest = digestOf(password);
    saveState();
}

void CloudPeer::setChangeDate(const QString &username, QChar conduit, const QDateTime &date)
{
    const std::lock_guard lock(m_mutex);
    // Sets what a login reports as that conduit's Modified date, in the same UTC text.
    m_accounts[username].changeDates.insert(QString(conduit), gmtText(date));
    saveState();
}

QStringList CloudPeer::sessions(const QString &username) const
{
    const std::lock_guard lock(m_mutex);
    // A copy; an unknown user gives an empty list.
    return m_accounts.value(username).sessions;
}

QStringList CloudPeer::purgedTables(const QString &username) const
{
    const std::lock_guard lock(m_mutex);
    return m_accounts.value(username).purged;
}

// The snapshot, then the journal's changes in order; the result is kept as a new snapshot at once,
// so that a line a kill cut short is gone before anything is appended after it.
bool CloudPeer::loadState(QString &error)
{
    // Without a journal, the peer starts empty.
    if (!m_journal)
        return true;
    QJsonObject snapshot;
    QList<QJsonObject> changes;
    if (!m_journal->load(snapshot, changes, error))
        return false;
    const std::lock_guard lock(m_mutex);
    // The snapshot goes first, then each line in order. Each line's settings replace the
    // account's, and its records apply over the tables.
    applyChange(snapshot);
    for (const QJsonObject &change : changes)
        applyChange(change);
    // Cleared so that the first line after the load holds only changes made after it.
    for (Account &account : m_accounts) {
        account.droppedTables.clear();
        account.changedRecords.clear();
    }
    m_journal->writeSnapshot(wholeState());
    return true;
}

// A snapshot or a journal line: per account its settings and sessions, the tables a purge emptied,
// then its records, whole ("tables") or one by one ("records", null for a record gone).
void CloudPeer::applyChange(const QJsonObject &change)
{
    const QJsonObject accounts = change.value(QStringLiteral("accounts")).toObject();
    for (auto it = accounts.constBegin(); it != accounts.constEnd(); ++it) {
        const QJsonObject stored = it.value().toObject();
        Account &account = m_accounts[it.key()];
        // Settings are replaced, not merged; each line carries the whole set, as accountSettings
        // writes them.
        account.passwordDigest = stored.value(QStringLiteral("passwordDigest")).toString();
        account.changeDates = stored.value(QStringLiteral("changeDates")).toObject();
        account.sessions = stored.value(QStringLiteral("sessions")).toVariant().toStringList();
        account.purged = stored.value(QStringLiteral("purged")).toVariant().toStringList();
        account.sessionDevices.clear();
        const QJsonObject devices = stored.value(QStringLiteral("sessionDevices")).toObject();
        for (auto device = devices.constBegin(); device != devices.constEnd(); ++device)
            account.sessionDevices.insert(device.key(), device.value().toString());
        // A missing nextSequence reads as 1, the first number store() gives.
        account.nextSequence = stored.value(QStringLiteral("nextSequence")).toInteger(1);
        // Dropped tables are handled before tables and records, so a table purged and refilled
        // within one line ends with its new records.
        for (const QJsonValue &table : stored.value(QStringLiteral("droppedTables")).toArray())
            account.tables.remove(table.toString());
        const QJsonObject tables = stored.value(QStringLiteral("tables")).toObject();
        // A snapshot's table replaces the table whole.
        for (auto table = tables.constBegin(); table != tables.constEnd(); ++table)
            account.tables.insert(table.key(), recordsFromJson(table.value().toObject()));
        const QJsonObject records = stored.value(QStringLiteral("records")).toObject();
        for (auto table = records.constBegin(); table != records.constEnd(); ++table) {
            const QJsonObject byId = table.value().toObject();
            for (auto record = byId.constBegin(); record != byId.constEnd(); ++record) {
                // Null, or any other non-object value, removes the id; an object replaces the
                // record.
                if (record.value().isObject())
                    account.tables[table.key()].insert(record.key(), recordFromJson(record.value().toObject()));
                else
                    account.tables[table.key()].remove(record.key());
            }
        }
    }
}

namespace {

// An account's settings, sessions and change dates: small, and written with every change.
QJsonObject accountSettings(const QString &passwordDigest, const QJsonObject &changeDates, const QStringList &sessions,
                            const QStringList &purged, const QMap<QString, QString> &sessionDevices, qint64 nextSequence)
{
    // Copies the QMap into a JSON object, key for key.
    QJsonObject devices;
    for (auto device = sessionDevices.constBegin(); device != sessionDevices.constEnd(); ++device)
        devices.insert(device.key(), device.value());
    return QJsonObject{{QStringLiteral("passwordDigest"), passwordDigest},
                       {QStringLiteral("changeDates"), changeDates},
                       {QStringLiteral("sessions"), QJsonArray::fromStringList(sessions)},
                       {QStringLiteral("purged"), QJsonArray::fromStringList(purged)},
                       {QStringLiteral("sessionDevices"), devices},
                       {QStringLiteral("nextSequence"), nextSequence}};
}

} // namespace

QJsonObject CloudPeer::wholeState() const
{
    QJsonObject accounts;
    for (auto it = m_accounts.constBegin(); it != m_accounts.constEnd(); ++it) {
        // A snapshot has no droppedTables or records keys, so replaying it only sets settings and
        // whole tables.
        QJsonObject stored = accountSettings(it->passwordDigest, it->changeDates, it->sessions, it->purged,
                                             it->sessionDevices, it->nextSequence);
        QJsonObject tables;
        for (auto table = it->tables.constBegin(); table != it->tables.constEnd(); ++table)
            tables.insert(table.key(), recordsToJson(table.value()));
        stored.insert(QStringLiteral("tables"), tables);
        accounts.insert(it.key(), stored);
    }
    return QJsonObject{{QStringLiteral("accounts"), accounts}};
}

// Every account's settings, and of each the tables emptied and the records changed since the last
// line (as they stand now; null for one gone), which it forgets.
QJsonObject CloudPeer::changesSinceSaved()
{
    QJsonObject accounts;
    for (auto it = m_accounts.begin(); it != m_accounts.end(); ++it) {
        QJsonObject stored = accountSettings(it->passwordDigest, it->changeDates, it->sessions, it->purged,
                                             it->sessionDevices, it->nextSequence);
        QJsonObject records;
        // Each changed pair is read as the record stands now, so a record changed twice since the
        // last line appears once, with its latest value. A flagged delete is still an object; null
        // comes only for a record no longer in its table.
        for (const auto &[table, id] : it->changedRecords) {
            // byId is copied out, extended and put back, because a QJsonObject's nested values are
            // not edited in place.
            QJsonObject byId = records.value(table).toObject();
            const auto found = it->tables.value(table).constFind(id);
            byId.insert(id, found == it->tables.value(table).constEnd() ? QJsonValue() : QJsonValue(recordToJson(*found)));
            records.insert(table, byId);
        }
        stored.insert(QStringLiteral("droppedTables"), QJsonArray::fromStringList(it->droppedTables));
        stored.insert(QStringLiteral("records"), records);
        accounts.insert(it.key(), stored);
        // Cleared once written, so the caller must append this object; otherwise these changes
        // never reach the journal.
        it->droppedTables.clear();
        it->changedRecords.clear();
    }
    return QJsonObject{{QStringLiteral("accounts"), accounts}};
}

// Called with m_mutex held: the change reaches the kernel before the answer leaves, so a peer killed
// after answering still holds what it answered.
void CloudPeer::saveState()
{
    if (!m_journal)
        return;
    // Each call appends one line even when no record changed, since the settings always go.
    m_journal->append(changesSinceSaved());
    // The journal decides when a full snapshot is due. wholeState then holds everything, including
    // the line just appended.
    if (m_journal->wantsSnapshot())
        m_journal->writeSnapshot(wholeState());
}

// Called with m_mutex held.
void CloudPeer::noteRecordChanged(Account &account, const QString &table, const QString &id)
{
    // Callers note a record before its fields change, or even before it exists. The pair is read
    // at save time, so where the call falls inside a locked change does not matter.
    account.changedRecords.insert({table, id});
}

} // namespace cloudpeer
