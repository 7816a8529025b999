/*
 * Signs in to Google through the browser with an authorization code and a PKCE verifier. start
 * listens on a free loopback port, makes a random verifier and state, and opens the browser at the
 * authorization URL. The browser's redirect arrives as one HTTP GET, which readRequest parses and
 * answerRedirect checks against the state. A valid code is exchanged for tokens on a worker queue,
 * and the result returns on the main queue as finished. start and cancel both bump m_run, so a
 * result that belongs to an earlier run is dropped.
 */
#include "ui/accounts/GoogleBrowserSignIn.h"

#include "foundation/Lumberjack/DDLog.h"
#include "google/GoogleHosts.h"
#include "platform/appkit/Workspace.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKRequest.h"
#include "platform/restkit/RKResponse.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Joined with blanks into the scope parameter; the set decides what access the account is asked
// for.
const char *const kScopes[] = {"https://www.google.com/m8/feeds/", "https://www.google.com/calendar/feeds/",
                               "https://www.googleapis.com/auth/tasks", "https://www.googleapis.com/auth/calendar",
                               "https://www.googleapis.com/auth/userinfo.email",
                               "https://www.googleapis.com/auth/userinfo.profile"};

// Random bytes as base64url without padding: 32 bytes make a 43-character verifier.
QString randomText(int bytes)
{
    // Uninitialized is enough because generate overwrites every byte.
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(data.begin(), data.end());
    // Base64url without padding holds only letters, digits, "-" and "_", so 16 bytes give a
    // 22-character state.
    return QString::fromLatin1(data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// ":" as %3A, "/" as %2F and blanks as %20, as the authorization query writes its values.
QByteArray queryValue(const QString &text)
{
    return QUrl::toPercentEncoding(text);
}

QString pageFor(const QString &message)
{
    // The message is HTML-escaped before insertion, so any <, > or & in it shows as text.
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Harrowmere</title></head>"
                          "<body style=\"font-family:sans-serif;margin:3em\"><h2>%1</h2>"
                          "<p>You may close this page and return to Harrowmere.</p></body></html>")
        .arg(message.toHtmlEscaped());
}

} // namespace

GoogleBrowserSignIn::GoogleBrowserSignIn(QObject *parent) : QObject(parent) {}

GoogleBrowserSignIn::~GoogleBrowserSignIn()
{
    // Closes the listener and its sockets with the object; bumping m_run also drops the result of
    // any exchange still running.
    cancel();
}

QString GoogleBrowserSignIn::challengeOf(const QString &verifier)
{
    // The S256 challenge: the SHA-256 of the verifier's bytes as base64url without padding, so the
    // 32-byte digest gives 43 characters. The verifier is base64url text, so toLatin1 loses
    // nothing.
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString GoogleBrowserSignIn::redirectUri() const
{
    // Built from the port the listener got. The token request must send the same text, and m_port
    // outlives the listener, so exchange can rebuild it.
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port);
}

QUrl GoogleBrowserSignIn::authorizationUrlFor(const QString &redirectUri, const QString &state, const QString &challenge)
{
    QStringList scopes;
    for (const char *scope : kScopes)
        scopes << QLatin1String(scope);
    // access_type=offline together with prompt=consent asks Google for a refresh token, which
    // tokensOfReply requires. The query is assembled as encoded bytes so each value's escaping is
    // fixed here.
    const QByteArray query = "response_type=code&client_id=" + queryValue(QLatin1String(googlehosts::kClientId)) +
                             "&redirect_uri=" + queryValue(redirectUri) + "&scope=" + queryValue(scopes.join(u' ')) +
                             "&state=" + queryValue(state) + "&access_type=offline&code_challenge=" +
                             queryValue(challenge) + "&code_challenge_method=S256&prompt=select_account%20consent";
    // StrictMode parses the already-encoded text as it stands instead of re-encoding it.
    return QUrl::fromEncoded(googlehosts::accountsHost().toLatin1() + "o/oauth2/auth?" + query, QUrl::StrictMode);
}

QByteArray GoogleBrowserSignIn::tokenRequestBody(const QString &code, const QString &redirectUri, const QString &verifier)
{
    // A code of Google's alphabet goes as it is; anything else could break the form and is encoded.
    const QByteArray codeValue = QUrl::toPercentEncoding(code, "/._-");
    // The verifier is base64url text and goes unencoded; the client values and the redirect URI
    // are appended as they stand.
    return "code=" + codeValue + "&client_id=" + googlehosts::kClientId + "&client_secret=" + googlehosts::kClientSecret +
           "&redirect_uri=" + redirectUri.toUtf8() + "&grant_type=authorization_code&code_verifier=" + verifier.toUtf8();
}

std::optional<GoogleBrowserSignIn::Tokens> GoogleBrowserSignIn::tokensOfReply(const QByteArray &reply)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    // Any parse error or a non-object reply gives none.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Tokens tokens{object.value(QStringLiteral("access_token")).toString(),
                  object.value(QStringLiteral("refresh_token")).toString()};
    // A missing key reads as an empty string and then goes through the same text checks as a
    // present one.
    if (!googlehosts::isAccessTokenText(tokens.accessToken) || !googlehosts::isTokenText(tokens.refreshToken))
        return std::nullopt;
    return tokens;
}

bool GoogleBrowserSignIn::start()
{
    // Ends any earlier run first, so at most one listener and one state exist at a time.
    cancel();
    ++m_run;
    auto server = std::make_unique<QTcpServer>();
    // A flood of connections waits in the queue instead of having its handshakes dropped.
    server->setListenBacklogSize(1024);
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        DDLogError(QStringLiteral("Google sign-in: no loopback port: %1").arg(server->errorString()));
        return false;
    }
    // Kept only once listening succeeds, so a failure leaves m_server empty.
    m_server = std::move(server);
    m_port = m_server->serverPort();
    connect(m_server.get(), &QTcpServer::newConnection, this, &GoogleBrowserSignIn::acceptConnections);
    // The URL carries only the challenge; the verifier leaves this object only in the token
    // request.
    m_verifier = randomText(32);
    m_state = randomText(16);
    m_authorizationUrl = authorizationUrlFor(redirectUri(), m_state, challengeOf(m_verifier));
    DDLogInfo(QStringLiteral("Google sign-in: waiting for the browser on port %1").arg(m_port));
    // A browser that fails to open still returns true; the URL stays in m_authorizationUrl and
    // m_browserOpened records the failure.
    m_browserOpened = platform::Workspace::sharedWorkspace().openURL(m_authorizationUrl);
    if (!m_browserOpened)
        DDLogError(QStringLiteral("Google sign-in: no browser could be opened"));
    return true;
}

void GoogleBrowserSignIn::cancel()
{
    // Any pending exchange compares against this count on the main queue, and a mismatch
    // suppresses its result.
    ++m_run;
    closeListener();
    m_verifier.clear();
    m_state.clear();
}

void GoogleBrowserSignIn::closeListener()
{
    if (m_server)
        m_server->close();
    m_server.reset();
    // Entries may be null once a socket has deleted itself; only live sockets are aborted.
    for (const QPointer<QTcpSocket> &socket : std::as_const(m_connections)) {
        if (socket)
            socket->abort();
    }
    m_connections.clear();
}

void GoogleBrowserSignIn::acceptConnections()
{
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        // Pending sockets are children of the server; detaching them lets a reply finish after
        // answerRedirect resets m_server.
        socket->setParent(nullptr);
        socket->setReadBufferSize(kMaxRequestBytes);
        // Prunes sockets that have deleted themselves, so the list does not grow across
        // connections.
        m_connections.removeAll(nullptr);
        m_connections.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // A connection that says nothing useful in time is dropped.
        QTimer::singleShot(kConnectionTimeoutMs, socket, [socket] { socket->abort(); socket->deleteLater(); });
    }
}

void GoogleBrowserSignIn::readRequest(QTcpSocket *socket)
{
    // Bytes accumulate in a property across readyRead calls until the blank line. Each read is
    // capped, so the buffer never exceeds kMaxRequestBytes.
    QByteArray received = socket->property("hm.received").toByteArray();
    received += socket->read(kMaxRequestBytes - received.size());
    socket->setProperty("hm.received", received);
    const qsizetype headerEnd = received.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // A full buffer with no header end gets 431; a shorter one waits for more data.
        if (received.size() >= kMaxRequestBytes)
            reply(socket, 431, "Request Header Fields Too Large", QStringLiteral("The request is too large."));
        return;
    }
    // Stops later data on this socket from being parsed again; the disconnected-to-deleteLater
    // connection stays because its receiver is the socket.
    socket->disconnect(this);
    // "GET /?state=s&code=c HTTP/1.1" splits into exactly three parts and passes; "POST /
    // HTTP/1.1" gets 405.
    const QList<QByteArray> requestLine = received.left(received.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3 || requestLine.at(0) != "GET" || !requestLine.at(2).startsWith("HTTP/1.")) {
        reply(socket, 405, "Method Not Allowed", QStringLiteral("Harrowmere expected its sign-in."));
        return;
    }
    answerRedirect(socket, requestLine.at(1));
}

void GoogleBrowserSignIn::answerRedirect(QTcpSocket *socket, const QByteArray &target)
{
    const QUrl url = QUrl::fromEncoded("http://127.0.0.1" + target);
    // A request such as "/favicon.ico" gets 404 without ending the run, so it does not use up the
    // single redirect.
    if (!target.startsWith('/') || url.path() != QLatin1String("/")) {
        reply(socket, 404, "Not Found", QStringLiteral("Nothing here."));
        return;
    }
    const QUrlQuery query(url);
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    // After cancel or a used redirect m_state is empty, so every later redirect is refused.
    if (m_state.isEmpty() || state != m_state) {
        DDLogError(QStringLiteral("Google sign-in: a redirect with another state was refused"));
        reply(socket, 400, "Bad Request", QStringLiteral("This sign-in is not the one Harrowmere is waiting for."));
        return;
    }
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const QString error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    // A redirect with neither value gets 400 and leaves the run waiting.
    if (code.isEmpty() && error.isEmpty()) {
        reply(socket, 400, "Bad Request", QStringLiteral("The sign-in answer holds no authorization."));
        return;
    }
    // The run's one GET: the port closes whatever it brought.
    m_server.reset();
    // A second redirect that repeats this state now gets 400.
    m_state.clear();
    // A refusal emits accessDenied only, never finished.
    if (!error.isEmpty()) {
        DDLogInfo(QStringLiteral("Google sign-in: the browser came back with \"%1\"").arg(error.left(64)));
        reply(socket, 200, "OK", QStringLiteral("Harrowmere was not given access to your Google account."));
        emit accessDenied();
        return;
    }
    // Checked after the state is spent, so an overlong code ends the run with finished(false).
    if (code.size() > kMaxCodeLength) {
        reply(socket, 400, "Bad Request", QStringLiteral("The authorization code is too long."));
        emit finished(false, QStringLiteral("Google sent an authorization code Harrowmere cannot use."), {});
        return;
    }
    // The page is answered before the exchange, so the browser shows it while the tokens are still
    // being fetched.
    reply(socket, 200, "OK", QStringLiteral("Harrowmere received the authorization."));
    DDLogInfo(QStringLiteral("Google sign-in: authorization received"));
    emit authorizationReceived();
    exchange(code);
}

void GoogleBrowserSignIn::reply(QTcpSocket *socket, int status, const QByteArray &reason, const QString &message)
{
    // Encoded to UTF-8 first, so Content-Length counts bytes rather than characters.
    const QByteArray page = pageFor(message).toUtf8();
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                  "Content-Length: " +
                  QByteArray::number(page.size()) + "\r\n\r\n" + page);
    // An answered connection ends on its own once the answer is out, even when the run ends first.
    m_connections.removeAll(socket);
    // Closes once pending writes are sent; the disconnected signal then deletes the socket.
    socket->disconnectFromHost();
}

void GoogleBrowserSignIn::exchange(const QString &code)
{
    const QByteArray body = tokenRequestBody(code, redirectUri(), m_verifier);
    // The body captured below already holds the verifier, so the member copy is no longer needed.
    m_verifier.clear();
    const QPointer<GoogleBrowserSignIn> self(this);
    // The main-queue callback checks both self and this count, so a destroyed object or a newer
    // run receives nothing.
    const quint64 run = m_run;
    // The exchange waits for Google on a worker; the window keeps answering.
    platform::DispatchQueue::global()->async([self, run, body] {
        const std::shared_ptr<platform::RKClient> client =
            platform::RKClient::clientWithBaseURL(googlehosts::accountsHost() + QStringLiteral("o/oauth2/token?"));
        client->setCachePolicy(platform::RKRequestCachePolicy::None);
        const std::shared_ptr<platform::RKRequest> request = client->requestWithResourcePath(QString());
        request->setMethod(platform::RKRequestMethod::POST);
        request->setTimeoutInterval(30.0);
        request->setMaxResponseBytes(kMaxTokenReplyBytes);
        request->setHTTPBody(body, QStringLiteral("application/x-www-form-urlencoded"));
        const platform::RKRequestOutcome outcome = request->sendSynchronously();
        std::optional<Tokens> tokens;
        QString cause;
        // A transport failure reports its error. A loaded reply without valid tokens is a refusal
        // when the status is 400 or above (for example "HTTP 400"), and otherwise a reply that
        // held no tokens.
        if (!outcome.isLoaded()) {
            cause = QStringLiteral("Google could not be reached: %1").arg(outcome.error().localizedDescription());
        } else if (!(tokens = tokensOfReply(outcome.response().body()))) {
            cause = outcome.response().statusCode() >= 400
                        ? QStringLiteral("Google refused the authorization (HTTP %1).").arg(outcome.response().statusCode())
                        : QStringLiteral("Google's answer held no access and refresh token.");
        }
        // Returns to the main queue before touching members or emitting.
        platform::DispatchQueue::main()->async([self, run, tokens, cause] {
            if (!self || self->m_run != run)
                return;
            if (!tokens)
                DDLogError(QStringLiteral("Google sign-in: %1").arg(cause));
            // On failure the tokens are empty; on success the cause is empty.
            emit self->finished(tokens.has_value(), cause, tokens.value_or(Tokens{}));
        });
    });
}
