/*
 * Plays Google's OAuth sign-in and token endpoints and its user info, calendar, contacts and tasks
 * APIs for tests, over HTTPS on 127.0.0.1. Every request goes through handle: "/peer/" control
 * paths steer the peer; other requests are logged, may meet a switch that spoils, delays or cuts
 * them, and then go to token or to work, which checks the bearer token and dispatches to the
 * services. All state sits in one JSON object, m_state, guarded by m_mutex and saved through
 * saveState after each change. start must return before stop can end the server thread, and the
 * destructor calls stop.
 */
#include "GooglePeer.h"
#include "StateJournal.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>

namespace googlepeer {

namespace {

// The content type of every JSON reply, error and control answer below.
const char kJsonType[] = "application/json; charset=UTF-8";

// Compact JSON, with no blanks or line breaks, as error bodies, control answers and API replies
// built from a QJsonObject are sent.
std::string jsonText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A form body split into its fields, each percent-decoded ("+" is a blank).
QMap<QString, QString> formFields(const std::string &body)
{
    QMap<QString, QString> fields;
    for (const QByteArray &pair : QByteArray::fromStdString(body).split('&')) {
        // A pair without "=" becomes a key with an empty value: "a=1&b" gives a to "1" and b to
        // "". For a repeated key, QMap::insert keeps the last value.
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = equals < 0 ? pair : pair.left(equals);
        QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        // "+" becomes a blank before percent-decoding, so an encoded "%2B" stays a literal "+":
        // "a+b%2Bc" gives "a b+c".
        value.replace('+', ' ');
        fields.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return fields;
}

// Draws the given number of bytes from the system random source and writes them as URL-safe base64
// without padding: 24 bytes give 32 characters, 18 give 24. The text needs no escaping in a URL or
// a form body.
QString randomText(int bytes)
{
    // Left unfilled because the loop below overwrites every byte.
    QByteArray data(bytes, Qt::Uninitialized);
    for (char &byte : data)
        byte = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// Sets the status and the body {"error":{"code":status,"message":reason}}. The caller returns
// right after, so nothing else is written to the reply.
void sendError(httplib::Response &response, int status, const QString &reason)
{
    response.status = status;
    response.set_content(jsonText(QJsonObject{{QStringLiteral("error"),
                                               QJsonObject{{QStringLiteral("code"), status},
                                                           {QStringLiteral("message"), reason}}}}),
                         kJsonType);
}

namespace {

// The refresh endpoint answers as Google spaces its JSON; the sign-in endpoint with a blank on each
// side of the colon; switches choose another.
TokenStyle tokenStyle(const QString &path, const std::optional<Switch> &change, const QString &lasting)
{
    // A one-off switch outranks a lasting reading, and compact outranks Google spacing when both
    // are given. handle passes only the first reading that is set as the lasting one.
    if ((change && change->kind == SwitchKind::CompactToken) || lasting == QLatin1String("compact-token"))
        return TokenStyle::Compact;
    if ((change && change->kind == SwitchKind::GoogleSpacedToken) || lasting == QLatin1String("google-spaced-token"))
        return TokenStyle::GoogleSpaced;
    // With neither a switch nor a reading, "/o/oauth2/token" answers with a blank on both sides of
    // the colon and any other token path with Google's spacing.
    return path == QLatin1String("/o/oauth2/token") ? TokenStyle::SpacedBothSides : TokenStyle::GoogleSpaced;
}

// Thread-local, so each server thread sees only its own request. It is true only while work runs
// for a request that is neither a control nor a token request.
thread_local bool t_answersClientWrite = false;

// Marks the thread as answering a service request of the client for as long as it lives.
class ClientWriteScope final
{
public:
    // Set on construction and reset on destruction, so the flag is cleared whichever way work
    // returns.
    ClientWriteScope() { t_answersClientWrite = true; }
    ~ClientWriteScope() { t_answersClientWrite = false; }
    ClientWriteScope(const ClientWriteScope &) = delete;
    ClientWriteScope &operator=(const ClientWriteScope &) = delete;
};

} // namespace

// Reads the calling thread's flag. It is false on any thread outside a ClientWriteScope, including
// control and token requests and the work a CutAfter switch runs.
bool isAnsweringClientWrite()
{
    return t_answersClientWrite;
}

// Maps a control request's "kind" name to a switch kind. An unknown name gives nothing, and
// handleControl then answers 400. The table is built once, on the first call.
std::optional<SwitchKind> switchKindFromName(const QString &name)
{
    static const QMap<QString, SwitchKind> kinds{
        {QStringLiteral("401"), SwitchKind::Expired401},
        {QStringLiteral("403"), SwitchKind::Forbidden403},
        {QStringLiteral("429"), SwitchKind::RateLimited429},
        {QStringLiteral("500"), SwitchKind::Error500},
        {QStringLiteral("small-pages"), SwitchKind::SmallPages},
        {QStringLiteral("repeated-page-token"), SwitchKind::RepeatedPageToken},
        {QStringLiteral("slow"), SwitchKind::Slow},
        {QStringLiteral("stall"), SwitchKind::Stall},
        {QStringLiteral("cut-before"), SwitchKind::CutBefore},
        {QStringLiteral("cut-after"), SwitchKind::CutAfter},
        {QStringLiteral("garbage"), SwitchKind::Garbage},
        {QStringLiteral("oversize"), SwitchKind::Oversize},
        {QStringLiteral("compact-token"), SwitchKind::CompactToken},
        {QStringLiteral("invalid-grant"), SwitchKind::InvalidGrant},
        {QStringLiteral("deleted-element"), SwitchKind::DeletedElement},
        {QStringLiteral("prefixed-reply"), SwitchKind::PrefixedReply},
        {QStringLiteral("xml-bomb"), SwitchKind::XmlBomb},
        {QStringLiteral("google-spaced-token"), SwitchKind::GoogleSpacedToken},
        {QStringLiteral("no-refresh-token"), SwitchKind::NoRefreshToken},
        {QStringLiteral("bare-cancelled"), SwitchKind::BareCancelled}};
    const auto found = kinds.constFind(name);
    return found == kinds.constEnd() ? std::nullopt : std::optional<SwitchKind>(*found);
}

// The own-writes setting is copied into its own field so that "/peer/own-writes" can change it
// later without touching the options.
GooglePeer::GooglePeer(Options options) : m_options(std::move(options)), m_listsOwnWrites(m_options.listsOwnWrites) {}

// Stopping here joins the server thread, so no request handler is still running when the members
// go away.
GooglePeer::~GooglePeer()
{
    stop();
}

// The state is loaded first, so a bad state file fails before any port is bound. The server moves
// into m_server only once it is bound, so a failed start leaves m_server empty and the thread
// unstarted.
bool GooglePeer::start(QString &error)
{
    if (!loadState(error))
        return false;
    auto server = std::make_unique<httplib::SSLServer>(m_options.certFile.toLocal8Bit().constData(),
                                                       m_options.keyFile.toLocal8Bit().constData());
    if (!server->is_valid()) {
        error = QStringLiteral("cannot use the certificate %1").arg(m_options.certFile);
        return false;
    }
    route(*server);
    // A port that was asked for and cannot be bound becomes -1. Port 0 lets the library choose a
    // free one and return it. Either way, a failure ends at m_port <= 0.
    m_port = m_options.port > 0 ? (server->bind_to_port("127.0.0.1", m_options.port) ? m_options.port : -1)
                                : server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        error = QStringLiteral("cannot bind the HTTPS port");
        return false;
    }
    m_server = std::move(server);
    // The thread gets the raw pointer. m_server keeps the server alive until after stop has joined
    // the thread.
    m_thread = std::thread([server = m_server.get()] { server->listen_after_bind(); });
    // A stop works only once the accept loop runs: one before then would leave the thread listening
    // for good. Requests made meanwhile wait in the backlog.
    while (!m_server->is_running())
        std::this_thread::yield();
    return true;
}

// The flag is set under the mutex, so a Stall or Slow waiter cannot check it and then sleep past
// it. notify_all releases every waiter before the server is stopped and its accept loop joined. On
// a peer that never started, m_server is empty and the thread is not joinable, so only the flag
// changes.
void GooglePeer::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_isStopping = true;
    }
    // Waiters are woken before m_server->stop, so a request held in a Stall can finish and the
    // join below does not wait on it.
    m_wake.notify_all();
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// The base URL ends in "/", so a path can be appended to it, as userInfo does for the picture.
QString GooglePeer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1/").arg(m_port);
}

// Sets the account's refresh token and saves the state under the same lock, so the token endpoint
// never sees a half-written account.
void GooglePeer::addAccount(const QString &email, const QString &refreshToken)
{
    const std::lock_guard lock(m_mutex);
    QJsonObject account = accountOf(email);
    account.insert(QStringLiteral("refreshToken"), refreshToken);
    putAccount(email, account);
    saveState();
}

// The next grant hands out this access token instead of its numbered one. token clears it after
// one use.
void GooglePeer::setNextAccessToken(const QString &token)
{
    const std::lock_guard lock(m_mutex);
    m_nextAccessToken = token;
}

// Each calendar added gets an "updated" stamp: the peer's clock when one is set, otherwise the
// real UTC time, in ISO form with milliseconds. Calendars are appended, so adding the same id
// twice keeps both entries.
void GooglePeer::addCalendar(const QString &email, const QJsonObject &calendar)
{
    const std::lock_guard lock(m_mutex);
    QJsonObject account = accountOf(email);
    QJsonArray calendars = account.value(QStringLiteral("calendars")).toArray();
    QJsonObject entry = calendar;
    entry.insert(QStringLiteral("updated"), m_clock.isValid() ? m_clock.toUTC().toString(Qt::ISODateWithMs)
                                                               : QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    calendars.append(entry);
    account.insert(QStringLiteral("calendars"), calendars);
    putAccount(email, account);
    saveState();
}

// The stamp the Atom feeds carry: now() in UTC, with milliseconds and a literal "Z", in the form
// yyyy-MM-ddTHH:mm:ss.zzzZ.
QString GooglePeer::updatedStamp() const
{
    return now().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

// Returns a copy of the whole state, taken under the lock.
QJsonObject GooglePeer::dump() const
{
    const std::lock_guard lock(m_mutex);
    return m_state;
}

// Replaces the whole state. Only the presence of an "accounts" object is checked, before the lock
// is taken. Pending record changes are dropped and a full snapshot is written, so the journal
// starts again from this state instead of adding lines on top of the old one.
bool GooglePeer::seed(const QJsonObject &state, QString &error)
{
    if (!state.value(QStringLiteral("accounts")).isObject()) {
        error = QStringLiteral("a state needs an \"accounts\" object");
        return false;
    }
    const std::lock_guard lock(m_mutex);
    m_state = state;
    m_changedRecords.clear();
    if (m_journal)
        m_journal->writeSnapshot(m_state);
    return true;
}

// Every method on every path reaches handle, where control paths and API paths are told apart.
void GooglePeer::route(httplib::Server &server)
{
    const auto handler = [this](const httplib::Request &request, httplib::Response &response) {
        handle(request, response);
    };
    server.Get(R"(/.*)", handler);
    server.Post(R"(/.*)", handler);
    server.Put(R"(/.*)", handler);
    server.Delete(R"(/.*)", handler);
    // Bodies over 8 MiB are refused by the library before handle runs.
    server.set_payload_max_length(8 * 1024 * 1024);
    // close-connections gives one request per connection. Otherwise up to 1000 requests share a
    // connection, each idle for at most 5 s.
    server.set_keep_alive_max_count(m_options.keepsConnections ? 1000 : 1);
    server.set_keep_alive_timeout(5);
    // A reply's head and body go in separate writes: on a kept connection Nagle's algorithm would
    // hold the body until the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
}

// Control paths come first, so they are neither logged nor spoiled and a test can steer the peer
// while a switch is in force. Every other request is logged before a switch is taken, so a spoiled
// request still shows in "/peer/requests".
void GooglePeer::handle(const httplib::Request &request, httplib::Response &response)
{
    if (handleControl(request, response))
        return;
    const QString path = QString::fromStdString(request.path);
    {
        const std::lock_guard lock(m_mutex);
        // The header values are kept as the library hands them over, so tests can check
        // authorization, If-Match, content type and GData-Version for each request.
        m_requests.append({QString::fromStdString(request.method), path, QByteArray::fromStdString(request.body),
                           QByteArray::fromStdString(request.get_header_value("Authorization")),
                           QString::fromStdString(request.target),
                           QByteArray::fromStdString(request.get_header_value("If-Match")),
                           QByteArray::fromStdString(request.get_header_value("Content-Type")),
                           QByteArray::fromStdString(request.get_header_value("GData-Version"))});
    }
    // At most one switch is taken per request.
    const std::optional<Switch> change = takeSwitch(path, QString::fromStdString(request.method));
    // answerThroughSwitch returns false after a Slow or Stall wait and for switches that only
    // change the answer. Those requests go on below with the switch still in hand.
    if (change && answerThroughSwitch(*change, request, response))
        return;
    const bool isTokenPath = path == QLatin1String("/oauth2/v4/token") || path == QLatin1String("/o/oauth2/token");
    // invalid-grant answers only on token paths. On any other path the switch goes on to work with
    // the rest.
    if (change && change->kind == SwitchKind::InvalidGrant && isTokenPath) {
        response.status = 400;
        response.set_content("{\n  \"error\": \"invalid_grant\",\n  \"error_description\": \"Token has been expired "
                             "or revoked.\"\n}",
                             kJsonType);
        return;
    }
    if (isTokenPath) {
        // A lasting reading of the reply's spacing stands where no switch chooses one.
        QString lasting;
        // compact-token is checked first, so when both readings are set it wins, in the same order
        // tokenStyle uses.
        for (const QString &name : {QStringLiteral("compact-token"), QStringLiteral("google-spaced-token")}) {
            if (lasting.isEmpty() && !reading(name).isEmpty())
                lasting = name;
        }
        // A no-refresh-token switch keeps the refresh token out of a code grant's reply. token
        // still makes and stores one.
        token(request, response, tokenStyle(path, change, lasting),
              !(change && change->kind == SwitchKind::NoRefreshToken));
        return;
    }
    // The flag covers only work, and the scope's destructor resets it when work returns.
    const ClientWriteScope answering;
    work(request, response, change);
}

// Scans the switches in the order they were added and takes the first that matches the path and
// method and gets past its skip and chance. The switch is copied before its count drops, so the
// caller keeps it even when it is removed from the list.
std::optional<Switch> GooglePeer::takeSwitch(const QString &path, const QString &method)
{
    const bool isTokenPath = path == QLatin1String("/oauth2/v4/token") || path == QLatin1String("/o/oauth2/token");
    // An empty method matches any request. "write" matches every request that is not a GET, except
    // token requests: a "write" switch spoils a POST of an event but not a POST to
    // "/oauth2/v4/token".
    const auto methodMatches = [&method, isTokenPath](const Switch &change) {
        return change.method.isEmpty() || change.method == method ||
               (change.method == QLatin1String("write") && method != QLatin1String("GET") && !isTokenPath);
    };
    const std::lock_guard lock(m_mutex);
    for (qsizetype at = 0; at < m_switches.size(); ++at) {
        Switch &change = m_switches[at];
        // A path ending in "*" names every path that begins with the rest.
        const bool matches = change.path.isEmpty() || change.path == path ||
                             (change.path.endsWith(u'*') && path.startsWith(change.path.chopped(1)));
        if (!matches || !methodMatches(change))
            continue;
        // A skip lets matching requests through untouched: with skip 2, the next two pass and the
        // third is spoiled. A skipping switch also ends the scan, so later switches never see that
        // request.
        if (change.skip > 0) {
            --change.skip;
            return std::nullopt;
        }
        // A switch with a chance lets the request pass on to the next switch when its draw fails.
        if (change.chance > 0 && change.chance < 1 &&
            std::uniform_real_distribution<double>(0, 1)(m_chances) >= change.chance)
            continue;
        // Reached when the switch fires. A chance of 0, or of 1 and above, draws nothing and
        // always fires. With chance 0.25, a draw of 0.7 would instead have passed the request on.
        // Only requests that reach here count as spoiled in "/peer/stats".
        ++m_spoiled;
        const Switch taken = change;
        // times 0 keeps the switch until it is cleared. times 3 spoils three requests and removes
        // the switch on the third. The loop returns at once, so removing by index disturbs
        // nothing.
        if (change.times > 0 && --change.times == 0)
            m_switches.removeAt(at);
        return taken;
    }
    return std::nullopt;
}

// Returns true when the switch has written the whole answer. false sends the request on to the
// normal answer.
bool GooglePeer::answerThroughSwitch(const Switch &change, const httplib::Request &request,
                                     httplib::Response &response)
{
    // The provider fails on its first call. The library has already sent the status line and
    // headers announcing 64 bytes, so the connection drops with no body.
    const auto hangUp = [&response] {
        response.set_content_provider(64, kJsonType, [](size_t, size_t, httplib::DataSink &) { return false; });
    };
    // One 64 KiB block of blanks, built once and shared by every Oversize reply.
    static const std::string block(64 * 1024, ' ');
    switch (change.kind) {
    case SwitchKind::Expired401:
        sendError(response, 401, QStringLiteral("Request had invalid authentication credentials."));
        return true;
    case SwitchKind::Forbidden403:
        sendError(response, 403, QStringLiteral("The caller does not have permission"));
        return true;
    case SwitchKind::RateLimited429:
        // Retry-After of one second keeps a client's back-off short in tests.
        response.set_header("Retry-After", "1");
        sendError(response, 429, QStringLiteral("Rate Limit Exceeded"));
        return true;
    case SwitchKind::Error500:
        sendError(response, 500, QStringLiteral("Backend Error"));
        return true;
    case SwitchKind::Slow:
    // Both wait on m_wake, which releases m_mutex while waiting. A wait ends when the peer stops
    // or the switches are cleared, since clearing changes m_clearings. The count is read before
    // waiting, so a clear during the wait releases it. Slow also ends after slowMs. Then false
    // lets the request be answered normally, only late.
    case SwitchKind::Stall: {
        std::unique_lock lock(m_mutex);
        const quint64 clearing = m_clearings;
        const auto released = [this, clearing] { return m_isStopping.load() || m_clearings != clearing; };
        if (change.kind == SwitchKind::Stall)
            m_wake.wait(lock, released);
        else
            m_wake.wait_for(lock, std::chrono::milliseconds(change.slowMs), released);
        return false;
    }
    case SwitchKind::CutBefore:
        hangUp();
        return true;
    // The work is done in full and its answer thrown away, so the state changes and is saved as
    // for a normal request. Then the connection is cut, and the client cannot tell whether its
    // change landed. The work runs outside the ClientWriteScope, so isAnsweringClientWrite reads
    // false there.
    case SwitchKind::CutAfter: {
        httplib::Response discarded;
        if (request.path == "/oauth2/v4/token" || request.path == "/o/oauth2/token")
            token(request, discarded, TokenStyle::GoogleSpaced);
        else
            work(request, discarded, std::nullopt);
        hangUp();
        return true;
    }
    case SwitchKind::Garbage:
        // Begins like a token reply but breaks off, under an HTML content type, so neither the
        // type nor a JSON parse holds.
        response.set_content("<html>not json {\"access_token\": ", "text/html");
        return true;
    case SwitchKind::XmlBomb: {
        // Entity a0 is a short text, and each of a1 to a11 holds ten references to the one below.
        // Expanding &a11; in the entry's id would therefore give 10^11 copies of a0, while the
        // document itself stays near a kilobyte.
        std::string bomb = "<?xml version='1.0'?><!DOCTYPE feed [<!ENTITY a0 'lol'>";
        for (int level = 1; level < 12; ++level) {
            bomb += "<!ENTITY a" + std::to_string(level) + " '";
            for (int copy = 0; copy < 10; ++copy)
                bomb += "&a" + std::to_string(level - 1) + ";";
            bomb += "'>";
        }
        bomb += "]><feed><entry><id>&a11;</id></entry></feed>";
        response.set_content(bomb, "application/atom+xml");
        return true;
    }
    // The announced length is sent in blocks of at most 64 KiB. Each call writes min(length,
    // block) bytes, and the library keeps asking until oversizeBytes are out. A stop ends it early
    // by returning false. The control default is 100 MiB.
    case SwitchKind::Oversize:
        response.set_content_provider(size_t(change.oversizeBytes), kJsonType,
                                      [this](size_t, size_t length, httplib::DataSink &sink) {
                                          return !m_isStopping && sink.write(block.data(), std::min(length, block.size()));
                                      });
        return true;
    default:
        return false; // the rest change what the work answers
    }
}

// Paths under "/peer/" steer the peer during a test; any other path returns false to handle.
bool GooglePeer::handleControl(const httplib::Request &request, httplib::Response &response)
{
    const QString path = QString::fromStdString(request.path);
    if (!path.startsWith(QLatin1String("/peer/")))
        return false;
    // A body that is not a JSON object reads as empty, so every member takes its default.
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    QString error;
    if (path == QLatin1String("/peer/account")) {
        addAccount(body.value(QStringLiteral("email")).toString(), body.value(QStringLiteral("refreshToken")).toString());
    } else if (path == QLatin1String("/peer/access-token")) {
        setNextAccessToken(body.value(QStringLiteral("token")).toString());
    } else if (path == QLatin1String("/peer/calendar")) {
        addCalendar(body.value(QStringLiteral("email")).toString(), body.value(QStringLiteral("calendar")).toObject());
    } else if (path == QLatin1String("/peer/switch")) {
        const std::optional<SwitchKind> kind = switchKindFromName(body.value(QStringLiteral("kind")).toString());
        if (!kind) {
            response.status = 400;
            return true;
        }
        // The defaults are times 0 (until cleared), slowMs 2000, oversizeBytes 100 MiB, skip 0,
        // chance 0 (no draw) and an empty method (any). The values are given in the order of
        // Switch's fields, since this is aggregate initialisation.
        addSwitch(Switch{*kind, body.value(QStringLiteral("path")).toString(), body.value(QStringLiteral("times")).toInt(),
                         body.value(QStringLiteral("slowMs")).toInt(2000),
                         qint64(body.value(QStringLiteral("oversizeBytes")).toDouble(100.0 * 1024 * 1024)),
                         body.value(QStringLiteral("skip")).toInt(), body.value(QStringLiteral("chance")).toDouble(),
                         body.value(QStringLiteral("method")).toString()});
        // Seeding the generator makes a run of chance switches repeat the same draws.
        if (body.contains(QStringLiteral("seed"))) {
            const std::lock_guard lock(m_mutex);
            m_chances.seed(std::uint32_t(body.value(QStringLiteral("seed")).toInteger()));
        }
    } else if (path == QLatin1String("/peer/reading")) {
        // A reading name outside setReading's list is answered 400, and nothing is stored.
        if (!setReading(body.value(QStringLiteral("name")).toString(), body.value(QStringLiteral("value")).toString())) {
            response.status = 400;
            return true;
        }
    } else if (path == QLatin1String("/peer/own-writes")) {
        // A body without "listed" turns listing on.
        m_listsOwnWrites = body.value(QStringLiteral("listed")).toBool(true);
    } else if (path == QLatin1String("/peer/contact")) {
        // Contact changes made as a user on the service's side take their parameters from the
        // query and the raw body, not from JSON.
        const QString email = QString::fromStdString(request.get_param_value("email"));
        const QString id = QString::fromStdString(request.get_param_value("id"));
        const QString action = QString::fromStdString(request.get_param_value("action"));
        const QByteArray raw = QByteArray::fromStdString(request.body);
        QString answer;
        bool done = true;
        if (action == QLatin1String("add"))
            answer = userAddContact(email, raw);
        else if (action == QLatin1String("edit"))
            done = userEditContact(email, id, raw);
        else if (action == QLatin1String("delete"))
            done = userDeleteContact(email, id);
        else if (action == QLatin1String("photo"))
            done = userSetPhoto(email, id, raw);
        // 200 only when the action succeeded and, for add, returned a non-empty answer. An unknown
        // action leaves done true and the answer empty, so it also gets 200.
        response.status = done && (action != QLatin1String("add") || !answer.isEmpty()) ? 200 : 400;
        response.set_content(answer.toStdString(), "text/plain");
        return true;
    } else if (path == QLatin1String("/peer/event")) {
        const bool done = userPutEvent(body.value(QStringLiteral("email")).toString(),
                                       body.value(QStringLiteral("calendarId")).toString(),
                                       body.value(QStringLiteral("event")).toObject());
        response.status = done ? 200 : 400;
        response.set_content("{}", kJsonType);
        return true;
    } else if (path == QLatin1String("/peer/tasklist")) {
        // Answers the task list that addTaskList returns, as JSON, always with status 200.
        response.set_content(jsonText(addTaskList(body.value(QStringLiteral("email")).toString(),
                                                  body.value(QStringLiteral("title")).toString(),
                                                  body.value(QStringLiteral("id")).toString())),
                             kJsonType);
        return true;
    } else if (path == QLatin1String("/peer/task")) {
        // A task without "listId" goes into "@default". An empty id back means it was not stored,
        // and the answer is 400.
        const QString id = userPutTask(body.value(QStringLiteral("email")).toString(),
                                       body.value(QStringLiteral("listId")).toString(QStringLiteral("@default")),
                                       body.value(QStringLiteral("task")).toObject());
        response.status = id.isEmpty() ? 400 : 200;
        response.set_content(jsonText(QJsonObject{{QStringLiteral("id"), id}}), kJsonType);
        return true;
    } else if (path == QLatin1String("/peer/task-move")) {
        const bool done = userMoveTask(body.value(QStringLiteral("email")).toString(), body.value(QStringLiteral("id")).toString(),
                                       body.value(QStringLiteral("from")).toString(), body.value(QStringLiteral("to")).toString());
        response.status = done ? 200 : 400;
        response.set_content("{}", kJsonType);
        return true;
    } else if (path == QLatin1String("/peer/event-page-size")) {
        const std::lock_guard lock(m_mutex);
        // The page size is kept inside the state, so it is saved with it and read from there.
        m_state.insert(QStringLiteral("eventPageSize"), body.value(QStringLiteral("size")).toInt());
        saveState();
    } else if (path == QLatin1String("/peer/clear-requests")) {
        clearRequests();
    } else if (path == QLatin1String("/peer/clear-switches")) {
        clearSwitches();
    } else if (path == QLatin1String("/peer/clock")) {
        setClock(QDateTime::fromString(body.value(QStringLiteral("now")).toString(), Qt::ISODateWithMs));
    } else if (path == QLatin1String("/peer/seed")) {
        if (!seed(body, error)) {
            response.status = 400;
            response.set_content(error.toStdString(), "text/plain");
            return true;
        }
    } else if (path == QLatin1String("/peer/dump")) {
        response.set_content(jsonText(dump()), kJsonType);
        return true;
    } else if (path == QLatin1String("/peer/stats")) {
        const std::lock_guard lock(m_mutex);
        // "requests" counts every logged request; "spoiled" counts the switches that fired.
        response.set_content(jsonText(QJsonObject{{QStringLiteral("requests"), int(m_requests.size())},
                                                  {QStringLiteral("spoiled"), m_spoiled}}),
                             kJsonType);
        return true;
    } else if (path == QLatin1String("/peer/requests")) {
        QJsonArray list;
        for (const ReceivedRequest &received : requests())
            list.append(QJsonObject{{QStringLiteral("method"), received.method},
                                    {QStringLiteral("path"), received.path},
                                    {QStringLiteral("body"), QString::fromUtf8(received.body)},
                                    {QStringLiteral("target"), received.target},
                                    {QStringLiteral("authorization"), QString::fromUtf8(received.authorization)},
                                    {QStringLiteral("ifMatch"), QString::fromUtf8(received.ifMatch)},
                                    {QStringLiteral("contentType"), QString::fromUtf8(received.contentType)}});
        response.set_content(QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString(), kJsonType);
        return true;
    } else {
        response.status = 404;
        return true;
    }
    // Each control action that does not answer itself falls through to here: status 200 with "{}".
    response.set_content("{}", kJsonType);
    return true;
}

// The refresh grant and the code grant (with its PKCE verifier); state is committed before the answer.
void GooglePeer::token(const httplib::Request &request, httplib::Response &response, TokenStyle style,
                       bool withRefresh)
{
    // The whole grant runs under one lock: finding the account, using up the code, counting and
    // saving all happen before the answer is written. A reply cut after this point still leaves
    // the tokens issued.
    const QMap<QString, QString> fields = formFields(request.body);
    const std::lock_guard lock(m_mutex);
    const QJsonObject accounts = m_state.value(QStringLiteral("accounts")).toObject();
    QString email;
    const QString grant = fields.value(QStringLiteral("grant_type"));
    // For a refresh grant, the last account in key order that holds the token wins. An unknown
    // token leaves email empty.
    if (grant == QLatin1String("refresh_token")) {
        for (auto it = accounts.begin(); it != accounts.end(); ++it) {
            if (it.value().toObject().value(QStringLiteral("refreshToken")).toString() ==
                fields.value(QStringLiteral("refresh_token")))
                email = it.key();
        }
    } else if (grant == QLatin1String("authorization_code")) {
        QJsonObject codes = m_state.value(QStringLiteral("codes")).toObject();
        const QJsonObject code = codes.value(fields.value(QStringLiteral("code"))).toObject();
        // The PKCE check: the SHA-256 of the verifier, in URL-safe base64 without padding, must
        // equal the stored challenge, and the redirect must match the one given at authorization.
        const QByteArray challenge = QCryptographicHash::hash(fields.value(QStringLiteral("code_verifier")).toUtf8(),
                                                              QCryptographicHash::Sha256)
                                         .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        if (!code.isEmpty() && code.value(QStringLiteral("challenge")).toString() == QString::fromLatin1(challenge) &&
            code.value(QStringLiteral("redirect")).toString() == fields.value(QStringLiteral("redirect_uri")))
            email = code.value(QStringLiteral("email")).toString();
        // The code is removed whether it matched or not, so each code can be tried only once. The
        // removal is saved even when the grant fails.
        codes.remove(fields.value(QStringLiteral("code")));
        m_state.insert(QStringLiteral("codes"), codes);
    }
    if (email.isEmpty()) {
        saveState();
        response.status = 400;
        response.set_content("{\n  \"error\": \"invalid_grant\",\n  \"error_description\": \"Bad Request\"\n}", kJsonType);
        return;
    }
    // A counter in the state numbers the tokens: the first grant gives "ya29.peer1" and the next
    // "ya29.peer2". It is saved with the state, so numbering goes on across restarts.
    const int counter = m_state.value(QStringLiteral("counter")).toInt() + 1;
    m_state.insert(QStringLiteral("counter"), counter);
    // Under "slash-token" the tokens hold "/", "+" and "=" as Google's may; they are taken only as issued.
    const QString issued = m_readings.contains(QStringLiteral("slash-token"))
                               ? QStringLiteral("ya29.a/peer%1/b+c==").arg(counter)
                               : QStringLiteral("ya29.peer%1").arg(counter);
    // A token set through "/peer/access-token" is used once, then cleared.
    const QString access = m_nextAccessToken.isEmpty() ? issued : m_nextAccessToken;
    m_nextAccessToken.clear();
    QJsonObject account = accounts.value(email).toObject();
    // Access tokens accumulate: every token issued to the account stays valid for accountOfBearer.
    QJsonArray tokens = account.value(QStringLiteral("accessTokens")).toArray();
    tokens.append(access);
    account.insert(QStringLiteral("accessTokens"), tokens);
    QString refresh = account.value(QStringLiteral("refreshToken")).toString();
    // A code grant makes a refresh token only for an account that has none. A refresh grant never
    // changes it.
    if (grant == QLatin1String("authorization_code") && refresh.isEmpty()) {
        refresh = QStringLiteral("1//") + randomText(24);
        account.insert(QStringLiteral("refreshToken"), refresh);
    }
    putAccount(email, account);
    saveState();
    // The three colon spacings: "access_token":"…" for compact, "access_token": "…" for Google's
    // and "access_token" : "…" for both sides. The spaced styles also put each member on its own
    // line, indented by two blanks.
    const QString colon = style == TokenStyle::Compact ? QStringLiteral(":")
                          : style == TokenStyle::GoogleSpaced ? QStringLiteral(": ")
                                                              : QStringLiteral(" : ");
    const QString indent = style == TokenStyle::Compact ? QString() : QStringLiteral("\n  ");
    const auto member = [&](const char *key, const QString &value) {
        return indent + QLatin1Char('"') + QLatin1String(key) + QLatin1Char('"') + colon + value;
    };
    QStringList members{member("access_token", QLatin1Char('"') + access + QLatin1Char('"')),
                        member("expires_in", QStringLiteral("3599")),
                        member("token_type", QStringLiteral("\"Bearer\""))};
    // Only the spaced replies carry scope, placed third, after expires_in.
    if (style != TokenStyle::Compact)
        members.insert(2, member("scope", QStringLiteral("\"https://www.googleapis.com/auth/calendar\"")));
    // The refresh endpoint's compact reply never carried a refresh token; the sign-in endpoint's does.
    const bool sendsRefresh = withRefresh && grant == QLatin1String("authorization_code") &&
                              (style != TokenStyle::Compact || request.path == "/o/oauth2/token");
    // A code grant in compact style sends no refresh token on "/oauth2/v4/token" but does on
    // "/o/oauth2/token". A refresh grant never sends one.
    if (sendsRefresh)
        members << member("refresh_token", QLatin1Char('"') + refresh + QLatin1Char('"'));
    // The members are joined by commas. Spaced replies end with a line break before the brace, so
    // they read {\n  "access_token": …\n}.
    const QString text = QLatin1Char('{') + members.join(QLatin1Char(',')) +
                         (style == TokenStyle::Compact ? QString() : QStringLiteral("\n")) + QLatin1Char('}');
    response.set_content(text.toStdString(), kJsonType);
}

// The browser's sign-in: the account named by login_hint (or the only one) grants a code, sent to
// the loopback redirect with the state given.
void GooglePeer::authorize(const httplib::Request &request, httplib::Response &response)
{
    const QString redirect = QString::fromStdString(request.get_param_value("redirect_uri"));
    const QUrl redirectUrl(redirect);
    // Only loopback redirects are accepted, so a code is only ever sent to a listener on this
    // machine.
    if (redirectUrl.host() != QLatin1String("127.0.0.1") && redirectUrl.host() != QLatin1String("localhost")) {
        sendError(response, 400, QStringLiteral("redirect_uri_mismatch"));
        return;
    }
    const std::lock_guard lock(m_mutex);
    const QJsonObject accounts = m_state.value(QStringLiteral("accounts")).toObject();
    QString email = QString::fromStdString(request.get_param_value("login_hint"));
    // Without login_hint, the first account in key order signs in. With no accounts the code
    // carries an empty email, and token then answers it with invalid_grant.
    if (email.isEmpty() && !accounts.isEmpty())
        email = accounts.begin().key();
    // Each code is random. It is kept with its email, redirect and PKCE challenge until token uses
    // it up.
    const QString code = QStringLiteral("4/") + randomText(18);
    QJsonObject codes = m_state.value(QStringLiteral("codes")).toObject();
    codes.insert(code, QJsonObject{{QStringLiteral("email"), email},
                                   {QStringLiteral("redirect"), redirect},
                                   {QStringLiteral("challenge"), QString::fromStdString(request.get_param_value("code_challenge"))}});
    m_state.insert(QStringLiteral("codes"), codes);
    saveState();
    QUrl target = redirectUrl;
    QUrlQuery query(target);
    query.addQueryItem(QStringLiteral("code"), code);
    query.addQueryItem(QStringLiteral("state"), QString::fromStdString(request.get_param_value("state")));
    target.setQuery(query);
    // QUrlQuery adds code and state to any query the redirect already had. FullyEncoded escapes
    // them for the Location header.
    response.set_redirect(target.toString(QUrl::FullyEncoded).toStdString());
}

// The sign-in page: the query it was given goes on into its Allow and Deny links.
void GooglePeer::signInPage(const httplib::Request &request, httplib::Response &response)
{
    // Everything after the first "?" of the raw target is passed on. It is HTML-escaped because it
    // goes into href attributes, and the decision follows as one more parameter.
    const QString query = QString::fromStdString(request.target).section(u'?', 1);
    const QString page = QStringLiteral("<!DOCTYPE html><html><head><title>Request for Permission</title></head><body>"
                                        "<p>Harrowmere would like to manage your calendars and contacts.</p>"
                                        "<a id=\"submit_approve_access\" href=\"/o/oauth2/approval?%1&amp;decision=allow\">Allow</a> "
                                        "<a id=\"submit_deny_access\" href=\"/o/oauth2/approval?%1&amp;decision=deny\">Deny</a>"
                                        "</body></html>")
                             .arg(query.toHtmlEscaped());
    response.set_content(page.toStdString(), "text/html; charset=UTF-8");
}

// Allow grants a code as the direct authorization does; Deny sends the browser back with
// error=access_denied and the state.
void GooglePeer::approval(const httplib::Request &request, httplib::Response &response)
{
    // Allow reuses authorize on the same query, so the redirect check and the code are those of
    // the direct path.
    if (request.get_param_value("decision") == "allow") {
        authorize(request, response);
        return;
    }
    QUrl target(QString::fromStdString(request.get_param_value("redirect_uri")));
    if (target.host() != QLatin1String("127.0.0.1")) {
        sendError(response, 400, QStringLiteral("redirect_uri_mismatch"));
        return;
    }
    // A new query replaces any the redirect had, holding only error and state.
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
    query.addQueryItem(QStringLiteral("state"), QString::fromStdString(request.get_param_value("state")));
    target.setQuery(query);
    response.set_redirect(target.toString(QUrl::FullyEncoded).toStdString());
}

// The three sign-in paths and the picture need no bearer token. Every other path needs one of an
// account's issued access tokens, or it gets 401. The services are then tried in order, each
// telling whether it answered, and an unclaimed path gets 404.
void GooglePeer::work(const httplib::Request &request, httplib::Response &response,
                      const std::optional<Switch> &change)
{
    const QString path = QString::fromStdString(request.path);
    if (path == QLatin1String("/o/oauth2/v2/auth")) {
        authorize(request, response);
        return;
    }
    if (path == QLatin1String("/o/oauth2/auth")) {
        signInPage(request, response);
        return;
    }
    if (path == QLatin1String("/o/oauth2/approval")) {
        approval(request, response);
        return;
    }
    if (path == QLatin1String("/picture.png")) {
        // The sizeof-minus-one length drops only the array's closing zero and keeps the zero bytes
        // inside, which building from a C string would cut at.
        static const char png[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89";
        response.set_content(std::string(png, sizeof png - 1), "image/png");
        return;
    }
    const QString email = accountOfBearer(request.get_header_value("Authorization"));
    if (email.isEmpty()) {
        sendError(response, 401, QStringLiteral("Request had invalid authentication credentials."));
        return;
    }
    if (path == QLatin1String("/oauth2/v1/userinfo"))
        userInfo(email, response);
    else if (path == QLatin1String("/calendar/v3/users/me/calendarList"))
        calendarList(email, request, response, change);
    else if (path == QStringLiteral("/m8/feeds/groups/%1/full").arg(email) && request.method == "GET")
        contactGroups(email, response);
    else if (path == QLatin1String("/m8/feeds/groups/default/full") && request.method == "POST")
        createGroup(email, request, response);
    else if (contactsService(email, request, response, change))
        return;
    else if (eventsService(email, request, response, change))
        return;
    else if (tasksService(email, request, response, change))
        return;
    else
        sendError(response, 404, QStringLiteral("Not Found"));
}

// Only the listed names are accepted. An empty value removes the reading, and handle and token
// treat a reading as on while it holds any text.
bool GooglePeer::setReading(const QString &name, const QString &value)
{
    static const QStringList names{QStringLiteral("slash-token"),    QStringLiteral("compact-token"),
                                   QStringLiteral("google-spaced-token"), QStringLiteral("prefixed-feed"),
                                   QStringLiteral("page-size"),      QStringLiteral("still-list-dates")};
    if (!names.contains(name))
        return false;
    const std::lock_guard lock(m_mutex);
    if (value.isEmpty())
        m_readings.remove(name);
    else
        m_readings.insert(name, value);
    return true;
}

QString GooglePeer::reading(const QString &name) const
{
    const std::lock_guard lock(m_mutex);
    return m_readings.value(name);
}

// Accepts only "Bearer " followed by a token. It returns the account whose issued tokens include
// it, the first such account in key order, or an empty text.
QString GooglePeer::accountOfBearer(const std::string &header) const
{
    const QString text = QString::fromStdString(header);
    if (!text.startsWith(QLatin1String("Bearer ")))
        return {};
    // The client may write each "/" of its token as "%2F" (the server library hands header values on
    // decoded, so the bytes on the wire are checked by the client's own tests).
    const QString token = QString::fromUtf8(QByteArray::fromPercentEncoding(text.mid(7).toUtf8()));
    const std::lock_guard lock(m_mutex);
    const QJsonObject accounts = m_state.value(QStringLiteral("accounts")).toObject();
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        if (it.value().toObject().value(QStringLiteral("accessTokens")).toArray().contains(token))
            return it.key();
    }
    return {};
}

void GooglePeer::userInfo(const QString &email, httplib::Response &response)
{
    // The id is "10" followed by the email's qHash modulo 10^8, so it holds at most ten digits and
    // stays the same for an email within a run.
    const QJsonObject info{{QStringLiteral("id"), QStringLiteral("10%1").arg(qHash(email) % 100000000)},
                           {QStringLiteral("email"), email},
                           {QStringLiteral("verified_email"), true},
                           {QStringLiteral("picture"), baseUrl() + QStringLiteral("picture.png")}};
    response.set_content(jsonText(info), kJsonType);
}

// The account's calendars, then Google's weather and birthdays calendars; two per page under
// small-pages, with a page token.
void GooglePeer::calendarList(const QString &email, const httplib::Request &request, httplib::Response &response,
                              const std::optional<Switch> &change)
{
    QJsonArray items;
    {
        const std::lock_guard lock(m_mutex);
        items = accountOf(email).value(QStringLiteral("calendars")).toArray();
    }
    items.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("en.usa#holiday@group.v.calendar.google.com")},
                             {QStringLiteral("summary"), QStringLiteral("Holidays")},
                             {QStringLiteral("accessRole"), QStringLiteral("reader")}});
    items.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("p#weather@group.v.calendar.google.com")},
                             {QStringLiteral("summary"), QStringLiteral("Weather")},
                             {QStringLiteral("accessRole"), QStringLiteral("reader")}});
    items.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("#contacts@group.v.calendar.google.com")},
                             {QStringLiteral("summary"), QStringLiteral("Birthdays")},
                             {QStringLiteral("accessRole"), QStringLiteral("reader")}});
    QJsonObject reply{{QStringLiteral("kind"), QStringLiteral("calendar#calendarList")},
                      {QStringLiteral("etag"), QStringLiteral("\"p33c\"")}};
    // Only small-pages and repeated-page-token page the list. Any other switch, or none, sends
    // every item at once.
    const std::optional<Switch> &paging = change;
    if (paging && (paging->kind == SwitchKind::SmallPages || paging->kind == SwitchKind::RepeatedPageToken)) {
        // The page token is the index to start at, and no token reads as 0. With five items: no
        // token gives items 0 and 1 and next "2"; "2" gives 2 and 3 and next "4"; "4" gives item 4
        // and no next token. Under repeated-page-token the next token is always "0", so a client
        // following it gets the first page again.
        const int start = QString::fromStdString(request.get_param_value("pageToken")).toInt();
        QJsonArray page;
        for (int index = start; index < start + 2 && index < items.size(); ++index)
            page.append(items.at(index));
        if (start + 2 < items.size())
            reply.insert(QStringLiteral("nextPageToken"),
                         paging->kind == SwitchKind::RepeatedPageToken ? QStringLiteral("0") : QString::number(start + 2));
        items = page;
    }
    reply.insert(QStringLiteral("items"), items);
    response.set_content(jsonText(reply), kJsonType);
}

// The account's contact groups as a Contacts data feed (Atom, version 3.0): the system group "My
// Contacts" (its id ending in "/base/6") and the groups of the account's state.
void GooglePeer::contactGroups(const QString &email, httplib::Response &response)
{
    QJsonArray groups;
    {
        const std::lock_guard lock(m_mutex);
        groups = accountOf(email).value(QStringLiteral("groups")).toArray();
    }
    // A group's id is this base followed by its own id, so the system group's id ends in
    // "/base/6".
    const QString base = QStringLiteral("http://www.google.com/m8/feeds/groups/%1/base/").arg(email.toHtmlEscaped());
    QString text = QStringLiteral("<?xml version='1.0' encoding='UTF-8'?>"
                                  "<feed xmlns='http://www.w3.org/2005/Atom' xmlns:gContact='http://schemas.google.com/contact/2008' "
                                  "xmlns:gd='http://schemas.google.com/g/2005'>"
                                  "<id>%1</id><updated>%2</updated><title>%3's Contact Groups</title>")
                       .arg(email.toHtmlEscaped(), updatedStamp(), email.toHtmlEscaped());
    const auto entry = [&](const QString &id, const QString &title, bool system) {
        // Each entry takes updatedStamp at the moment it is written. The id, title and email are
        // HTML-escaped because they go straight into the XML text.
        text += QStringLiteral("<entry><id>%1%2</id><updated>%3</updated><title>%4</title>%5</entry>")
                    .arg(base, id.toHtmlEscaped(), updatedStamp(), title.toHtmlEscaped(),
                         system ? QStringLiteral("<gContact:systemGroup id='Contacts'/>") : QString());
    };
    entry(QStringLiteral("6"), QStringLiteral("System Group: My Contacts"), true);
    for (const QJsonValue &group : groups)
        entry(group[QStringLiteral("id")].toString(), group[QStringLiteral("title")].toString(), false);
    text += QStringLiteral("</feed>");
    const QByteArray document = text.toUtf8();
    // Under the prefixed-feed reading the same document goes through withOtherPrefixes, so a
    // client cannot rely on the namespace prefixes written here.
    response.set_content((reading(QStringLiteral("prefixed-feed")).isEmpty() ? document : withOtherPrefixes(document))
                             .toStdString(),
                         "application/atom+xml; charset=UTF-8");
}

} // namespace googlepeer
