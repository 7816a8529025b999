/*
 * Implements RKRequest: its configuration lives under a config mutex, its state moves Unsent →
 * Waiting → Loading → Loaded, Failed or Cancelled, and it drives one HttpExchange per send. send()
 * puts the request in its queue, and the queue calls start() on the framework thread. start()
 * builds the wire request and connects the exchange's signals to delegate deliveries. finishReply
 * turns the exchange's result into endWith, which reports to the delegate and the blocks, wakes a
 * synchronous sender, and only then tells the queue the request ended. Cancels from other threads
 * go through the send mutex and through aborts posted to the framework thread, so they run after
 * any start already queued.
 */
#include "platform/restkit/RKRequest.h"

#include "platform/foundation/LockedField.h"
#include "platform/restkit/HttpExchange.h"
#include "platform/restkit/RKErrors.h"
#include "platform/restkit/RKNetworkThread.h"
#include "platform/restkit/RKRequestDelegate.h"
#include "platform/restkit/RKRequestQueue.h"

#include <condition_variable>
#include <limits>
#include <utility>

namespace platform {

namespace {

// Booleans become "1"/"0" rather than QVariant's "true"/"false"; every other value uses QVariant's
// string conversion, encoded as UTF-8.
QByteArray formValueText(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? "1" : "0";
    return value.toString().toUtf8();
}

// Pairs come out in QVariantMap's sorted key order, with both sides percent-encoded: {b: true, a:
// "x y"} gives "a=x%20y&b=1". An empty map gives an empty body.
QByteArray formEncode(const QVariantMap &params)
{
    QByteArray body;
    for (auto it = params.begin(); it != params.end(); ++it) {
        // Puts '&' only between pairs, never before the first one.
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(it.key()) + '=' +
                QUrl::toPercentEncoding(QString::fromUtf8(formValueText(it.value())));
    }
    return body;
}

// The request's URL text, parsed. A run's requests mostly go to one URL, so the one parsed last is
// kept (per thread): parsing the same text again cost each request more than its own work here.
QUrl parsedUrl(const QString &text)
{
    thread_local QString t_text;
    thread_local QUrl t_url;
    // The isNull test makes the first call on each thread parse its text, even when that text
    // compares equal to the cache's default-constructed string.
    if (text != t_text || t_text.isNull()) {
        t_url = QUrl(text, QUrl::StrictMode);
        t_text = text;
    }
    // Returned by value, so a later call that replaces the cache leaves the caller's URL
    // unchanged.
    return t_url;
}

// A value outside the four enumerators falls through to GET.
QByteArray verbOf(RKRequestMethod method)
{
    switch (method) {
    case RKRequestMethod::GET:
        return "GET";
    case RKRequestMethod::POST:
        return "POST";
    case RKRequestMethod::PUT:
        return "PUT";
    case RKRequestMethod::DELETE:
        return "DELETE";
    }
    return "GET";
}

} // namespace

// Shared by sendSynchronously, which waits on it, and endWith, which fills it. The shared_ptr
// keeps it alive for whichever side finishes last, and the outcome is set under the mutex before
// notify_all.
struct RKRequest::SyncWaiter
{
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<RKRequestOutcome> outcome;
};

RKRequestOutcome RKRequestOutcome::loaded(RKResponse response)
{
    RKRequestOutcome outcome;
    outcome.m_kind = Kind::Loaded;
    outcome.m_response = std::move(response);
    return outcome;
}

RKRequestOutcome RKRequestOutcome::failed(PlatformError error)
{
    RKRequestOutcome outcome;
    outcome.m_kind = Kind::Failed;
    outcome.m_error = std::move(error);
    return outcome;
}

// A default-constructed outcome already has Kind::Cancelled.
RKRequestOutcome RKRequestOutcome::cancelled()
{
    return RKRequestOutcome();
}

RKRequest::RKRequest(std::shared_ptr<RKRequestQueue> queue, QString resourcePath, QString urlString,
                     QList<RKResponse::Header> clientHeaders, QString caFile)
    : m_queue(std::move(queue)), m_resourcePath(std::move(resourcePath)), m_urlString(std::move(urlString)),
      m_clientHeaders(std::move(clientHeaders)), m_caFile(std::move(caFile))
{
}

RKRequest::~RKRequest() = default;

void RKRequest::setMethod(RKRequestMethod method)
{
    lockedAssign(m_configMutex, m_method, method);
}

RKRequestMethod RKRequest::method() const
{
    return lockedCopy(m_configMutex, m_method);
}

void RKRequest::setTimeoutInterval(double seconds)
{
    lockedAssign(m_configMutex, m_timeoutSeconds, seconds);
}

double RKRequest::timeoutInterval() const
{
    return lockedCopy(m_configMutex, m_timeoutSeconds);
}

void RKRequest::setCachePolicy(RKRequestCachePolicy policy)
{
    lockedAssign(m_configMutex, m_cachePolicy, policy);
}

RKRequestCachePolicy RKRequest::cachePolicy() const
{
    return lockedCopy(m_configMutex, m_cachePolicy);
}

// Encodes the body now, so later changes to the caller's map do not affect it. The map itself is
// kept because wireRequest moves it into the query for a GET.
void RKRequest::setParams(const QVariantMap &params)
{
    const std::lock_guard lock(m_configMutex);
    m_params = params;
    m_body = formEncode(params);
    m_contentType = QByteArray(RKMIMETypeFormURLEncoded) + "; charset=utf-8";
}

// Clears the form parameters, so a GET built after an earlier form gets no query from it and
// params() reports an empty map.
void RKRequest::setParams(const RKRequestSerialization &body)
{
    const std::lock_guard lock(m_configMutex);
    m_params.clear();
    m_body = body.data();
    m_contentType = body.MIMEType().toLatin1();
}

QVariantMap RKRequest::params() const
{
    return lockedCopy(m_configMutex, m_params);
}

void RKRequest::setHTTPBody(const QByteArray &body, const QString &contentType)
{
    const std::lock_guard lock(m_configMutex);
    m_params.clear();
    m_body = body;
    // An empty content type falls back to the form type without a charset, unlike the form
    // setParams.
    m_contentType = contentType.isEmpty() ? QByteArray(RKMIMETypeFormURLEncoded) : contentType.toLatin1();
}

void RKRequest::setHTTPBodyString(const QString &body)
{
    setHTTPBody(body.toUtf8());
}

QByteArray RKRequest::HTTPBody() const
{
    return lockedCopy(m_configMutex, m_body);
}

QString RKRequest::HTTPBodyString() const
{
    return QString::fromUtf8(HTTPBody());
}

void RKRequest::setMaxResponseBytes(qint64 bytes)
{
    lockedAssign(m_configMutex, m_maxResponseBytes, bytes);
}

qint64 RKRequest::maxResponseBytes() const
{
    return lockedCopy(m_configMutex, m_maxResponseBytes);
}

// Takes the value first and the field second. The config lock is needed because wireRequest reads
// these headers on the framework thread.
void RKRequest::setValueForHTTPHeaderField(const QByteArray &value, const QByteArray &field)
{
    const std::lock_guard lock(m_configMutex);
    setHeaderValue(m_headers, field, value);
}

QList<RKResponse::Header> RKRequest::additionalHTTPHeaders() const
{
    return lockedCopy(m_configMutex, m_headers);
}

void RKRequest::setDelegate(RKRequestDelegate *delegate)
{
    lockedAssign(m_callbackMutex, m_delegate, delegate);
}

RKRequestDelegate *RKRequest::delegate() const
{
    return lockedCopy(m_callbackMutex, m_delegate);
}

void RKRequest::setUserData(const QVariant &userData)
{
    lockedAssign(m_configMutex, m_userData, userData);
}

QVariant RKRequest::userData() const
{
    return lockedCopy(m_configMutex, m_userData);
}

void RKRequest::setOnDidLoadResponse(LoadBlock block)
{
    lockedAssign(m_callbackMutex, m_onDidLoadResponse, std::move(block));
}

void RKRequest::setOnDidFailLoadWithError(FailBlock block)
{
    lockedAssign(m_callbackMutex, m_onDidFailLoadWithError, std::move(block));
}

// Clearing under the callback mutex waits for any delivery running on another thread, because
// deliver holds the mutex for the whole call.
void RKRequest::clearCallbacks()
{
    const std::lock_guard lock(m_callbackMutex);
    m_delegate = nullptr;
    m_onDidLoadResponse = {};
    m_onDidFailLoadWithError = {};
}

void RKRequest::send()
{
    bool isCancelledUnsent = false;
    {
        // Held until the request is in its queue, so that a cancel from another thread finds it
        // either unsent or waiting there.
        const std::lock_guard sending(m_sendMutex);
        // This compare-exchange loop moves an unsent or ended request to Waiting. It returns early
        // if another send already made it waiting or loading, and it rechecks after a spurious or
        // contended failure.
        State expected = m_state.load();
        do {
            if (expected == State::Waiting || expected == State::Loading)
                return;
        } while (!m_state.compare_exchange_weak(expected, State::Waiting));
        {
            const std::lock_guard lock(m_callbackMutex);
            // Resets the flag so a request abandoned earlier reports again when it is resent.
            m_abandoned = false;
        }
        // Consumes any cancel that arrived while the request was unsent, so it applies only to
        // this send.
        isCancelledUnsent = std::exchange(m_isCancelledUnsent, false);
        // When the queue declines the request, control falls through to the failure path below.
        if (!isCancelledUnsent && m_queue->addRequest(shared_from_this()))
            return;
    }
    // Cancelled before it was sent: it ends at once and nothing goes on the wire.
    if (isCancelledUnsent) {
        // Runs outside the send mutex: a callback that calls send() or cancel() locks that
        // non-recursive mutex again.
        endWith(State::Cancelled, std::nullopt, std::nullopt, false);
        return;
    }
    // Without an application object there is no framework thread to report on; the failure is
    // recorded for a synchronous sender and logged for everyone else.
    qWarning("RKRequest: %s cannot be sent: no application object runs the network thread", qPrintable(m_urlString));
    endWith(State::Failed, std::nullopt,
            PlatformError::withDescription(QString::fromLatin1(RKErrorDomain), RKRequestUnusableError,
                                           QStringLiteral("No application object runs the network thread.")),
            false);
}

RKRequestOutcome RKRequest::sendSynchronously()
{
    // Blocking here would stop the very thread that has to run the request, so it would never end.
    if (RKNetworkThread::isCurrentThread()) {
        return RKRequestOutcome::failed(PlatformError::withDescription(
            QString::fromLatin1(RKErrorDomain), RKRequestUnusableError,
            QStringLiteral("A synchronous request cannot be sent on the network thread.")));
    }
    if (isWaiting() || isLoading()) {
        return RKRequestOutcome::failed(PlatformError::withDescription(QString::fromLatin1(RKErrorDomain),
                                                                       RKRequestUnusableError,
                                                                       QStringLiteral("The request is already sent.")));
    }
    auto waiter = std::make_shared<SyncWaiter>();
    {
        const std::lock_guard lock(m_configMutex);
        // Installed before send(), so an endWith that runs inside send() on this thread still
        // finds it. A cancelled-unsent request or a missing application object ends that way, and
        // the wait below then returns at once.
        m_syncWaiter = waiter;
    }
    send();
    std::unique_lock lock(waiter->mutex);
    // The predicate covers spurious wakeups and an outcome that was set before the wait began.
    waiter->ended.wait(lock, [&waiter] { return waiter->outcome.has_value(); });
    return *waiter->outcome;
}

void RKRequest::cancel()
{
    State state = State::Unsent;
    {
        const std::lock_guard sending(m_sendMutex);
        state = m_state.load();
        // A request cancelled before its first send (the cancel came from another thread as it was
        // being made ready) ends cancelled when it is sent, instead of loading to its time limit.
        if (state == State::Unsent) {
            // The next send() consumes this flag and ends the request without queueing it.
            m_isCancelledUnsent = true;
            return;
        }
    }
    // A successful removal means the queue will not start the request. Its end is posted so
    // callbacks still arrive on the framework thread, or it ends here if nothing can be posted. If
    // removal fails, the queue is already starting the request, and the code falls through to the
    // abort.
    if (state == State::Waiting && m_queue->removeWaitingRequest(this)) {
        const bool posted = RKNetworkThread::post([self = shared_from_this()] { self->endCancelledWhileWaiting(); });
        if (!posted)
            endWith(State::Cancelled, std::nullopt, std::nullopt, false);
        return;
    }
    // Unsent was handled above, and requests that have ended are left as they are.
    if (state != State::Waiting && state != State::Loading)
        return;
    // The request is loading, or is being started on the framework's thread right now; the abort
    // runs after that start.
    postAbort();
}

void RKRequest::postAbort()
{
    RKNetworkThread::post([self = shared_from_this()] {
        // No exchange exists yet if the URL check failed or no start has run, so there is nothing
        // to abort.
        if (!self->m_exchange || self->m_exchange->isFinished())
            return;
        // Set before abort(), whose finished() may reach finishReply at once, so that the end is
        // reported as a cancel rather than as the abort's error.
        self->m_cancelRequested = true;
        self->m_exchange->abort();
    });
}

void RKRequest::endCancelledWhileWaiting()
{
    endWith(State::Cancelled, std::nullopt, std::nullopt, false);
}

void RKRequest::abandon(Abandon where)
{
    {
        const std::lock_guard lock(m_callbackMutex);
        // Set first so that deliver and endWith skip every callback of this end.
        m_abandoned = true;
    }
    if (where == Abandon::Waiting) {
        // A waiting request was already taken out of the queue's list by the caller, so it ends
        // here on the calling thread.
        endWith(State::Cancelled, std::nullopt, std::nullopt, false);
        return;
    }
    postAbort();
}

void RKRequest::start()
{
    // Per-send counters are reset so the progress deltas of a resend start again from zero.
    m_state.store(State::Loading);
    m_cancelRequested = false;
    m_reportedResponse = false;
    m_bytesSent = 0;
    m_bytesReceived = 0;
    // A cancel from inside this callback is posted and aborts the reply made just below.
    deliver([this](RKRequestDelegate *delegate) { delegate->requestDidStartLoad(*this); });
    startReply();
}

std::optional<PlatformError> RKRequest::checkURL(const QUrl &url) const
{
    if (!url.isValid() || url.scheme().isEmpty())
        return urlLoadingError(NSURLErrorBadURL, m_urlString);
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return urlLoadingError(NSURLErrorUnsupportedURL, m_urlString);
    if (url.host().isEmpty())
        return urlLoadingError(NSURLErrorBadURL, m_urlString);
    return std::nullopt;
}

// The request as it goes on the wire: a GET carries its form parameters in the query instead of a
// body; the request's headers win over the client's.
HttpExchange::Request RKRequest::wireRequest(QUrl url) const
{
    const std::lock_guard lock(m_configMutex);
    // An invalid URL gets no query appended; checkURL rejects it afterwards.
    if (m_method == RKRequestMethod::GET && !m_params.isEmpty() && url.isValid()) {
        const QByteArray query = formEncode(m_params);
        // Appends to an existing query: ".../items?page=2" with {q: "a b"} becomes
        // "page=2&q=a%20b".
        url.setQuery(url.hasQuery() ? url.query(QUrl::FullyEncoded) + u'&' + QString::fromLatin1(query)
                                    : QString::fromLatin1(query),
                     QUrl::StrictMode);
    }
    HttpExchange::Request wire;
    wire.url = url;
    wire.verb = verbOf(m_method);
    wire.maxResponseBytes = m_maxResponseBytes;
    // Converts seconds to milliseconds, capped at INT_MAX and at least 1, so 0.0001 s becomes 1 ms
    // instead of 0, which would mean no limit. Zero or negative seconds leave the exchange
    // unlimited.
    if (m_timeoutSeconds > 0)
        wire.timeoutMs = qMax(1, int(qMin(m_timeoutSeconds * 1000.0, double(std::numeric_limits<int>::max()))));
    wire.caFile = m_caFile;
    // Client headers go first and the request's own headers then replace any with the same name.
    QList<RKResponse::Header> headers = m_clientHeaders;
    for (const RKResponse::Header &header : m_headers)
        setHeaderValue(headers, header.first, header.second);
    // Only non-GET requests carry a body. A Content-Type is added only when neither header set
    // already names one, compared case-insensitively.
    if (m_method != RKRequestMethod::GET) {
        wire.body = m_body;
        bool hasType = false;
        for (const RKResponse::Header &header : headers)
            hasType = hasType || header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
        if (!hasType && !m_contentType.isEmpty())
            headers.append({QByteArrayLiteral("Content-Type"), m_contentType});
    }
    wire.headers = headers;
    return wire;
}

void RKRequest::startReply()
{
    const HttpExchange::Request wire = wireRequest(parsedUrl(m_urlString));
    if (const std::optional<PlatformError> problem = checkURL(wire.url)) {
        // An unusable URL fails before any exchange is made.
        endWith(State::Failed, std::nullopt, problem, false);
        return;
    }
    // Parented to the thread's context, whose children the engine deletes at shutdown.
    auto *exchange = new HttpExchange(wire, &RKNetworkThread::context());
    m_exchange = exchange;
    // Each lambda holds the request alive while the exchange lives. Using the exchange as the
    // connection context drops the connections with it.
    const std::shared_ptr<RKRequest> self = shared_from_this();
    QObject::connect(exchange, &HttpExchange::uploadProgress, exchange, [self](qint64 sent, qint64 total) {
        // Reports deltas only while the count grows and the total is known: sent values of 4096
        // then 10000 give chunks of 4096 and 5904.
        if (sent <= self->m_bytesSent || total <= 0)
            return;
        const qint64 chunk = sent - self->m_bytesSent;
        self->m_bytesSent = sent;
        self->deliver(
            [&](RKRequestDelegate *delegate) { delegate->requestDidSendBodyData(*self, chunk, sent, total); });
    });
    QObject::connect(exchange, &HttpExchange::headersReceived, exchange, [self, exchange] {
        const RKResponse head(exchange->statusCode(), exchange->headers(), {}, self);
        self->deliver([&](RKRequestDelegate *delegate) { delegate->requestDidReceiveResponse(*self, head); });
    });
    // Unlike upload progress, this is reported even when the total is not known.
    QObject::connect(exchange, &HttpExchange::downloadProgress, exchange, [self](qint64 received, qint64 total) {
        if (received <= self->m_bytesReceived)
            return;
        const qint64 chunk = received - self->m_bytesReceived;
        self->m_bytesReceived = received;
        self->deliver(
            [&](RKRequestDelegate *delegate) { delegate->requestDidReceiveData(*self, chunk, received, total); });
    });
    QObject::connect(exchange, &HttpExchange::finished, exchange, [self, exchange] { self->finishReply(exchange); });
    exchange->start();
}

void RKRequest::finishReply(HttpExchange *exchange)
{
    // The exchange is only freed after this report returns, so its results can still be read
    // below.
    exchange->release();
    // Cleared so that a later postAbort finds no exchange to abort.
    m_exchange = nullptr;
    // A cancel wins over a time-out, and a time-out wins over any other error code.
    if (m_cancelRequested) {
        endWith(State::Cancelled, std::nullopt, std::nullopt, false);
        return;
    }
    if (exchange->hasTimedOut()) {
        endWith(State::Failed, std::nullopt, requestTimeoutError(m_urlString), true);
        return;
    }
    if (exchange->errorCode() != 0) {
        endWith(State::Failed, std::nullopt, urlLoadingError(exchange->errorCode(), m_urlString), false);
        return;
    }
    // Any status code counts as loaded; statuses are not judged here.
    endWith(State::Loaded, RKResponse(exchange->statusCode(), exchange->headers(), exchange->body(), weak_from_this()),
            std::nullopt, false);
}

void RKRequest::endWith(State state, const std::optional<RKResponse> &response,
                        const std::optional<PlatformError> &error, bool timedOut)
{
    // Stored before the callbacks, so a callback sees the request as ended.
    m_state.store(state);
    if (state == State::Loaded) {
        deliver([&](RKRequestDelegate *delegate) { delegate->requestDidLoadResponse(*this, *response); });
        const std::lock_guard lock(m_callbackMutex);
        if (!m_abandoned && m_onDidLoadResponse)
            m_onDidLoadResponse(*response);
    } else if (state == State::Failed) {
        // The time-out callback comes before the failure callback.
        if (timedOut)
            deliver([&](RKRequestDelegate *delegate) { delegate->requestDidTimeout(*this); });
        deliver([&](RKRequestDelegate *delegate) { delegate->requestDidFailLoadWithError(*this, *error); });
        const std::lock_guard lock(m_callbackMutex);
        if (!m_abandoned && m_onDidFailLoadWithError)
            m_onDidFailLoadWithError(*error);
    } else {
        deliver([&](RKRequestDelegate *delegate) { delegate->requestDidCancelLoad(*this); });
    }

    std::shared_ptr<SyncWaiter> waiter;
    {
        const std::lock_guard lock(m_configMutex);
        // Swapped out under the config mutex, so only one end fills a given waiter.
        waiter.swap(m_syncWaiter);
    }
    if (waiter) {
        const std::lock_guard lock(waiter->mutex);
        if (state == State::Loaded)
            waiter->outcome = RKRequestOutcome::loaded(*response);
        else if (state == State::Failed)
            waiter->outcome = RKRequestOutcome::failed(*error);
        else
            waiter->outcome = RKRequestOutcome::cancelled();
        waiter->ended.notify_all();
    }
    // Only now may the next request of the queue start, after every callback of this one.
    m_queue->requestEnded(this);
}

void RKRequest::deliver(const std::function<void(RKRequestDelegate *)> &call)
{
    const std::lock_guard lock(m_callbackMutex);
    // The recursive mutex stays held through the call, so a callback on this thread may call
    // setDelegate or the block setters without deadlocking.
    if (!m_abandoned && m_delegate != nullptr)
        call(m_delegate);
}

} // namespace platform
