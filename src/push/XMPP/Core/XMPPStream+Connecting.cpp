// XMPPStream: connecting by SRV, host name or peer-to-peer, and disconnecting.

#include "platform/dispatch/DispatchTimer.h"
#include "platform/foundation/Assert.h"
#include "push/XMPP/Authentication/XMPPSASLAuthentication.h"
#include "push/XMPP/Core/XMPPParser.h"
#include "push/XMPP/Core/XMPPStream+Private.h"

using platform::PlatformError;

namespace {

// The limit, in seconds, for the SRV lookup. After it the resolver reports a timeout error, and
// the JID's domain itself is tried.
constexpr double kSRVTimeoutSeconds = 30.0;
// The port used when falling back to the JID's domain after SRV yields no working target.
constexpr quint16 kDefaultXMPPPort = 5222;
constexpr char kAlreadyConnecting[] = "Attempting to connect while already connected or connecting.";
constexpr char kNotP2POperation[] = "Non P2P streams must use the connect: method";

// Writes the error only when the caller asked for one.
void setError(PlatformError *errPtr, const PlatformError &error)
{
    if (errPtr != nullptr)
        *errPtr = error;
}

} // namespace

// ---- The callbacks of the socket and the resolver ----

void XMPPStream::Callbacks::socketDidConnectToHost(GCDAsyncSocket *sock, const QString &, quint16)
{
    // The callbacks hold only a weak reference to the stream, so socket or resolver reports that
    // arrive after the stream is gone are dropped.
    if (const auto stream = m_stream.lock())
        stream->socketDidConnectToHost(sock);
}

void XMPPStream::Callbacks::socketDidDisconnect(GCDAsyncSocket *sock, const PlatformError &err)
{
    if (const auto stream = m_stream.lock())
        stream->socketDidDisconnect(sock, err);
}

void XMPPStream::Callbacks::srvResolverDidResolveRecords(XMPPSRVResolver *sender,
                                                         const std::vector<XMPPSRVRecord> &records)
{
    if (const auto stream = m_stream.lock())
        stream->srvResolverDidResolveRecords(sender, records);
}

void XMPPStream::Callbacks::srvResolverDidNotResolveDueToError(XMPPSRVResolver *sender, const PlatformError &error)
{
    if (const auto stream = m_stream.lock())
        stream->srvResolverDidNotResolveDueToError(sender, error);
}

// ---- Client connects ----

bool XMPPStream::connect(PlatformError *errPtr)
{
    // Runs on the xmpp queue and returns its result to the calling thread.
    return resultOnXmppQueue([&] { return connectNow(errPtr); });
}

bool XMPPStream::oldSchoolSecureConnect(PlatformError *errPtr)
{
    bool result = false;
    // Sets the secure flag only when the connect started, so socketDidConnectToHost begins with
    // TLS.
    runOnXmppQueue([&] {
        result = connectNow(errPtr);
        // TLS then starts as soon as the socket connects.
        if (result)
            m_flags |= kIsSecure;
    });
    return result;
}

bool XMPPStream::connectNow(PlatformError *errPtr)
{
    // Only a disconnected stream may connect. Each failing check leaves the state unchanged.
    if (m_state != XMPPStreamStateDisconnected) {
        setError(errPtr, streamError(XMPPStreamInvalidState, kAlreadyConnecting));
        return false;
    }
    if ((m_config & kP2PMode) != 0) {
        setError(errPtr, streamError(XMPPStreamInvalidType, "P2P streams must use either connectTo:withAddress: or "
                                                            "connectP2PWithSocket:."));
        return false;
    }
    // Both the SRV name and the fallback host come from the JID's domain.
    if (!m_myJID_setByClient) {
        setError(errPtr, streamError(XMPPStreamInvalidProperty, "You must set myJID before calling connect."));
        return false;
    }
    notifyDelegates(XMPPStreamWillConnectOp, [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamWillConnect(s); });
    // With no host name set, the server is found by SRV. The lookup is asynchronous, so true means
    // only that it started.
    if (m_hostName.isEmpty()) {
        m_state = XMPPStreamStateResolvingSRV;
        startSRVResolve();
        return true;
    }
    m_state = XMPPStreamStateConnecting;
    if (connectToHost(m_hostName, m_hostPort, errPtr))
        return true;
    // If the socket refused the connect at once, the state goes back to disconnected so a later
    // connect is accepted.
    m_state = XMPPStreamStateDisconnected;
    return false;
}

bool XMPPStream::connectToHost(const QString &host, quint16 port, PlatformError *errPtr)
{
    assertOnXmppQueue();
    if (!m_asyncSocket->connectToHost(host, port, errPtr))
        return false;
    // The counts are reset only after the socket has accepted the connect.
    resetByteCountsIfAsked();
    return true;
}

void XMPPStream::resetByteCountsIfAsked()
{
    if ((m_config & kResetByteCountPerConnection) == 0)
        return;
    m_numberOfBytesSent = 0;
    m_numberOfBytesReceived = 0;
}

// ---- SRV ----

void XMPPStream::startSRVResolve()
{
    // Reports come back on the xmpp queue, with the callbacks object acting as the delegate.
    m_srvResolver = XMPPSRVResolver::initWithdDelegate(m_callbacks.get(), m_xmppQueue);
    if (!m_srvDNSServers.isEmpty())
        m_srvResolver->setDNSServers(m_srvDNSServers);
    // Earlier results are cleared, so a late socket report cannot step through a previous lookup's
    // targets.
    m_srvResults.clear();
    m_srvResultsIndex = 0;
    m_srvResolver->startWithSRVName(XMPPSRVResolver::srvNameFromXMPPDomain(m_myJID_setByClient->domain()),
                                    kSRVTimeoutSeconds);
}

void XMPPStream::srvResolverDidResolveRecords(XMPPSRVResolver *sender, const std::vector<XMPPSRVRecord> &records)
{
    // Reports from a resolver that was since replaced or dropped are ignored.
    if (sender != m_srvResolver.get())
        return;
    m_srvResults = records;
    m_srvResultsIndex = 0;
    m_state = XMPPStreamStateConnecting;
    tryNextSrvResult();
}

void XMPPStream::srvResolverDidNotResolveDueToError(XMPPSRVResolver *sender, const PlatformError &)
{
    if (sender != m_srvResolver.get())
        return;
    // A failed lookup is not reported to delegates. With no records, the loop below falls through
    // to the domain on port 5222.
    m_state = XMPPStreamStateConnecting;
    tryNextSrvResult();
}

void XMPPStream::tryNextSrvResult()
{
    assertOnXmppQueue();
    PlatformError error;
    // A true from connectToHost means only that the attempt started. Its later failure arrives
    // through socketDidDisconnect, which advances the index and comes back here.
    for (; m_srvResultsIndex < m_srvResults.size(); ++m_srvResultsIndex) {
        const XMPPSRVRecord &record = m_srvResults[std::size_t(m_srvResultsIndex)];
        if (connectToHost(record.target(), record.port(), &error))
            return;
    }
    // The address may have been taken away since the connect began.
    if (!m_myJID_setByClient)
        error = streamError(XMPPStreamInvalidProperty, "You must set myJID before calling connect.");
    else if (connectToHost(m_myJID_setByClient->domain(), kDefaultXMPPPort, &error))
        return;
    // Reached when the fallback also failed at once. Delegates receive the error from the last
    // attempt.
    m_state = XMPPStreamStateDisconnected;
    dropSRV();
    notifyDelegates(XMPPStreamDidDisconnectOp,
                    [error](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidDisconnect(s, error); });
}

void XMPPStream::dropSRV()
{
    // stop waits on the resolver's queue, so once it returns the resolver can queue no further
    // report.
    if (m_srvResolver) {
        m_srvResolver->stop();
        m_srvResolver.reset();
    }
    m_srvResults.clear();
}

// ---- Peer-to-peer connects ----

bool XMPPStream::connectTo(const XMPPJID::Ptr &jid, const QByteArray &remoteAddr, PlatformError *errPtr)
{
    return resultOnXmppQueue([&] { return connectToNewP2PSocket(jid, remoteAddr, errPtr); });
}

bool XMPPStream::connectToNewP2PSocket(const XMPPJID::Ptr &jid, const QByteArray &remoteAddr, PlatformError *errPtr)
{
    if (m_state != XMPPStreamStateDisconnected) {
        setError(errPtr, streamError(XMPPStreamInvalidState, kAlreadyConnecting));
        return false;
    }
    if ((m_config & kP2PMode) == 0) {
        setError(errPtr, streamError(XMPPStreamInvalidType, kNotP2POperation));
        return false;
    }
    HM_ASSERT(!m_asyncSocket, QStringLiteral("Forgot to release the previous asyncSocket instance."));
    // Marks this end as the side that dialed out. adoptP2PSocket clears the flag for accepted
    // sockets.
    m_flags |= kP2PInitiator;
    m_remoteJID = jid;
    notifyDelegates(XMPPStreamWillConnectOp, [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamWillConnect(s); });
    m_state = XMPPStreamStateConnecting;
    // Every outgoing P2P connect gets a new socket, which reports on the xmpp queue.
    m_asyncSocket = GCDAsyncSocket::create(m_callbacks.get(), m_xmppQueue);
    if (!m_asyncSocket->connectToAddress(remoteAddr, errPtr)) {
        m_state = XMPPStreamStateDisconnected;
        return false;
    }
    resetByteCountsIfAsked();
    return true;
}

bool XMPPStream::connectP2PWithSocket(const std::shared_ptr<GCDAsyncSocket> &acceptedSocket, PlatformError *errPtr)
{
    bool result = false;
    runOnXmppQueue([&] {
        if (m_state != XMPPStreamStateDisconnected)
            setError(errPtr, streamError(XMPPStreamInvalidState, kAlreadyConnecting));
        else if ((m_config & kP2PMode) == 0)
            setError(errPtr, streamError(XMPPStreamInvalidType, kNotP2POperation));
        else if (!acceptedSocket)
            setError(errPtr, streamError(XMPPStreamInvalidParameter, "Parameter acceptedSocket is nil."));
        else
            result = true;
        // The checks run in order, so only the first failing condition fills errPtr.
        if (result)
            adoptP2PSocket(acceptedSocket);
    });
    return result;
}

void XMPPStream::adoptP2PSocket(const std::shared_ptr<GCDAsyncSocket> &acceptedSocket)
{
    HM_ASSERT(!m_asyncSocket, QStringLiteral("Forgot to release the previous asyncSocket instance."));
    m_flags &= std::uint8_t(~kP2PInitiator);
    m_asyncSocket = acceptedSocket;
    // The socket's reports now go to this stream's callbacks on the xmpp queue.
    m_asyncSocket->synchronouslySetDelegate(m_callbacks.get(), m_xmppQueue);
    notifyDelegates(XMPPStreamSocketDidConnectOp, [socket = m_asyncSocket](XMPPStreamDelegate &d, XMPPStream *s) {
        d.xmppStreamSocketDidConnect(s, socket.get());
    });
    m_state = XMPPStreamStateConnecting;
    resetByteCountsIfAsked();
    // An accepted socket is already connected, so negotiation starts at once instead of waiting
    // for socketDidConnectToHost.
    startNegotiation();
}

// ---- The socket's reports ----

void XMPPStream::socketDidConnectToHost(GCDAsyncSocket *sock)
{
    // Reports from any socket other than the current one are ignored.
    if (sock != m_asyncSocket.get())
        return;
    notifyDelegates(XMPPStreamSocketDidConnectOp, [socket = m_asyncSocket](XMPPStreamDelegate &d, XMPPStream *s) {
        d.xmppStreamSocketDidConnect(s, socket.get());
    });
    // Once connected, the lookup and the remaining targets are no longer needed. Clearing them
    // also means a later disconnect ends the stream rather than trying another target.
    dropSRV();
    enableTcpKeepAlive();
    // An old-school secure connection speaks TLS from its first byte.
    if ((m_config & kP2PMode) == 0 && (m_flags & kIsSecure) != 0)
        startTLS();
    else
        startNegotiation();
}

void XMPPStream::socketDidDisconnect(GCDAsyncSocket *sock, const PlatformError &err)
{
    if (sock != m_asyncSocket.get())
        return;
    // While SRV targets remain, a failed socket moves on to the next target instead of ending the
    // stream. For example, with three targets at index 0, the first disconnect tries index 1.
    if (!m_srvResults.empty() && ++m_srvResultsIndex < m_srvResults.size()) {
        tryNextSrvResult();
        return;
    }
    m_state = XMPPStreamStateDisconnected;
    m_myJID_setByServer.reset();
    m_myPresence.reset();
    m_rootElement.reset();
    dropSRV();
    m_flags = 0;
    m_auth.reset();
    if (m_parser) {
        // The parser's delegate is cleared first, so events it has already queued stop reaching
        // the stream once the change takes effect.
        m_parser->setDelegate(nullptr, nullptr);
        m_parser.reset();
    }
    m_isReadPending = false;
    m_chunksAtParser = 0;
    platform::cancelAndRelease(m_keepAliveTimer);
    failPendingReceipts();
    PlatformError error = err;
    // A parser error recorded earlier replaces the socket's error and is then cleared for the next
    // connection.
    if (!m_parserError.isNull()) {
        error = m_parserError;
        m_parserError = PlatformError();
    }
    notifyDelegates(XMPPStreamDidDisconnectOp,
                    [error](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidDisconnect(s, error); });
}

// ---- Disconnecting ----

void XMPPStream::disconnect()
{
    // Runs on the xmpp queue and waits. The socket closes at once without sending anything more.
    runOnXmppQueue([this] {
        if (beginDisconnect())
            m_asyncSocket->disconnect();
    });
}

void XMPPStream::disconnectAfterSending()
{
    // Queued without waiting. The closing tag is written and counted, and the socket closes only
    // after that write finishes.
    postOnXmppQueue([](XMPPStream &stream) {
        if (!stream.beginDisconnect())
            return;
        const QByteArray closing = QByteArrayLiteral("</stream:stream>");
        stream.m_numberOfBytesSent += std::uint64_t(closing.size());
        stream.m_asyncSocket->writeData(closing, -1, TAG_XMPP_WRITE_STREAM);
        stream.m_asyncSocket->disconnectAfterWriting();
    });
}

// Answers whether the socket is to be closed: not in state 0, nor during the SRV lookup, which ends
// here with a disconnect report without an error.
bool XMPPStream::beginDisconnect()
{
    if (m_state == XMPPStreamStateDisconnected)
        return false;
    notifyDelegates(XMPPStreamWasToldToDisconnectOp,
                    [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamWasToldToDisconnect(s); });
    // During SRV there is no socket yet, so the disconnect report is made here with an empty
    // error.
    if (m_state == XMPPStreamStateResolvingSRV) {
        dropSRV();
        m_state = XMPPStreamStateDisconnected;
        notifyDelegates(XMPPStreamDidDisconnectOp,
                        [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidDisconnect(s, PlatformError()); });
        return false;
    }
    // A disconnect asked for while an SRV target is being tried ends the attempt: the socket's report
    // must not move on to the next target.
    m_srvResults.clear();
    // True means the caller must close the socket, whose disconnect report then ends the stream.
    return true;
}
