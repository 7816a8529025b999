// XMPPStream: the opening, the feature list, STARTTLS, registration, authentication, binding and the
// session.

#include "foundation/Lumberjack/DDLog.h"
#include "platform/foundation/Assert.h"
#include "push/XMPP/Authentication/XMPPSASLAuthentication.h"
#include "push/XMPP/Core/XMPPIQ.h"
#include "push/XMPP/Core/XMPPParser.h"
#include "push/XMPP/Core/XMPPStream+Private.h"
#include "push/XMPP/Utilities/NSXMLElement+XMPP.h"
#include "sync/HMSyncController.h"

using platform::DispatchQueue;
using platform::NSXMLElement;
using platform::PlatformError;

namespace {

// Limit, passed to readChunk, on the read that waits for the server's opening; the reads issued
// later in this file pass -1 instead.
constexpr double kOpeningReadTimeout = 10.0;
constexpr char kWaitUntilConnected[] = "Please wait until the stream is connected.";

// A null errPtr means the caller wants no error, so the error is dropped.
void setError(PlatformError *errPtr, const PlatformError &error)
{
    if (errPtr != nullptr)
        *errPtr = error;
}

} // namespace

// Every iq carries an id (servers refuse requests without one).
XMPPIQ negotiationIQ(const QString &type, const std::shared_ptr<NSXMLElement> &child)
{
    // The iq's id comes from generateUUID, so each request built here gets a new id.
    return XMPPIQ::iqWithType(type, XMPPStream::generateUUID(), child);
}

// ---- The parsers' reports ----

void XMPPStream::Callbacks::xmppParserDidReadRoot(XMPPParser *sender, const std::shared_ptr<NSXMLElement> &root)
{
    // Each parser report goes to the stream method of the same name; the stream methods drop
    // reports whose sender is not the current m_parser.
    withStream([&](XMPPStream &stream) { stream.parserDidReadRoot(sender, root); });
}

void XMPPStream::Callbacks::xmppParserDidReadElement(XMPPParser *sender, const std::shared_ptr<NSXMLElement> &element)
{
    withStream([&](XMPPStream &stream) { stream.parserDidReadElement(sender, element); });
}

void XMPPStream::Callbacks::xmppParserDidEnd(XMPPParser *sender)
{
    withStream([&](XMPPStream &stream) { stream.parserDidEnd(sender); });
}

void XMPPStream::Callbacks::xmppParserDidFail(XMPPParser *sender, const PlatformError &error)
{
    withStream([&](XMPPStream &stream) { stream.parserDidFail(sender, error); });
}

void XMPPStream::Callbacks::xmppParserDidParseData(XMPPParser *sender)
{
    withStream([&](XMPPStream &stream) { stream.parserDidParseData(sender); });
}

// ---- The opening ----

void XMPPStream::startNegotiation()
{
    assertOnXmppQueue();
    // A second call would send the XML declaration again and start a second opening read on the
    // same socket.
    HM_ASSERT(!didStartNegotiation(), QStringLiteral("Invoked after initial negotiation has started"));
    sendOpeningNegotiation();
    notifyDelegates(XMPPStreamDidStartNegotiationOp,
                    [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidStartNegotiation(s); });
    // The first read on this socket: nothing is asked of it yet.
    m_isReadPending = false;
    readChunk(kOpeningReadTimeout, TAG_XMPP_READ_START);
}

// Called for the first opening and again after TLS is started and after authentication. Only the
// first call on a connection writes the XML declaration; later calls send only a new stream
// header.
void XMPPStream::sendOpeningNegotiation()
{
    assertOnXmppQueue();
    if (!didStartNegotiation()) {
        const QByteArray declaration = QByteArrayLiteral("<?xml version='1.0'?>");
        m_asyncSocket->writeData(declaration, -1, TAG_XMPP_WRITE_START);
        m_numberOfBytesSent += std::uint64_t(declaration.size());
        setDidStartNegotiation(true);
    }
    // A fresh parser for every opening; the old one's later reports are not wanted.
    if (m_parser)
        m_parser->setDelegate(nullptr, nullptr);
    // The new parser reports to the shared m_callbacks, and the sender checks in the report
    // handlers compare against this pointer.
    m_parser = XMPPParser::create(m_callbacks.get(), m_xmppQueue, m_parserQueue);
    m_chunksAtParser = 0;
    const QByteArray header = openingHeader().toUtf8();
    m_asyncSocket->writeData(header, -1, TAG_XMPP_WRITE_START);
    m_numberOfBytesSent += std::uint64_t(header.size());
    // From here the first parser report is the server's root, handled by parserDidReadRoot.
    m_state = XMPPStreamStateOpening;
}

QString XMPPStream::openingHeader() const
{
    const QString head = QStringLiteral("<stream:stream xmlns='%1' xmlns:stream='%2' version='1.0'")
                             .arg(xmppns::kJabberClient, xmppns::kStreams);
    const auto withTo = [&](const QString &to) { return head + QStringLiteral(" to='%1'>").arg(to); };
    if ((m_config & kP2PMode) == 0) {
        if (m_myJID_setByClient)
            return withTo(m_myJID_setByClient->domain());
        return m_hostName.isEmpty() ? head + QLatin1Char('>') : withTo(m_hostName);
    }
    if (m_myJID_setByClient && m_remoteJID)
        return head + QStringLiteral(" from='%1' to='%2'>").arg(m_myJID_setByClient->bare(), m_remoteJID->bare());
    if (m_myJID_setByClient)
        return head + QStringLiteral(" from='%1'>").arg(m_myJID_setByClient->bare());
    return m_remoteJID ? withTo(m_remoteJID->bare()) : head + QLatin1Char('>');
}

// Keeps the root so later elements can be stored under it. A P2P stream connects at once; a client
// stream waits for the feature list.
void XMPPStream::parserDidReadRoot(XMPPParser *sender, const std::shared_ptr<NSXMLElement> &root)
{
    if (sender != m_parser.get())
        return;
    m_rootElement = root;
    if ((m_config & kP2PMode) != 0) {
        m_state = XMPPStreamStateConnected;
        // Only the side that did not initiate learns the peer from the root's "from" attribute and
        // answers with a feature list. That list has no children.
        if ((m_flags & kP2PInitiator) == 0) {
            m_remoteJID = XMPPJID::jidWithString(attributeStringValueForName(*root, QStringLiteral("from")));
            const auto features = NSXMLElement::elementWithName(QStringLiteral("stream:features"));
            notifyDelegates(XMPPStreamWillSendP2PFeaturesOp, [features](XMPPStreamDelegate &d, XMPPStream *s) {
                d.xmppStreamWillSendP2PFeatures(s, features);
            });
            writeElement(features, TAG_XMPP_WRITE_STREAM, nullptr);
        }
        notifyDidConnect();
        return;
    }
    m_state = XMPPStreamStateNegotiating;
    // A server below version 1.0 sends no feature list: its answer to the login field query takes
    // the list's place.
    if (attributeFloatValueForName(*root, QStringLiteral("version"), 0.0F) < 1.0F) {
        const auto query = elementWithName(QStringLiteral("query"), xmppns::kLegacyAuth);
        writeElement(negotiationIQ(QStringLiteral("get"), query).element(), TAG_XMPP_WRITE_STREAM, nullptr);
    }
}

// ---- Routing ----

void XMPPStream::parserDidReadElement(XMPPParser *sender, const std::shared_ptr<NSXMLElement> &element)
{
    if (sender != m_parser.get())
        return;
    const QString name = element->name();
    // Both stream errors and bare "error" elements go to the delegates in every state; they never
    // reach the state handlers below.
    if (name == QLatin1String("stream:error") || name == QLatin1String("error")) {
        notifyDidReceiveError(element);
        return;
    }
    // While negotiation is in progress, each element goes to the handler for the current state,
    // not to receiveElement.
    switch (m_state) {
    case XMPPStreamStateNegotiating:
        // The root keeps only the newest element, so streamFeatures and legacyAuthQuery read what
        // the server sent last. After a re-opening, the new feature list takes the place of the
        // old one.
        while (m_rootElement->childCount() > 0)
            m_rootElement->removeChildAtIndex(0);
        m_rootElement->addChild(element);
        handleStreamFeatures();
        return;
    case XMPPStreamStateStartTLSRequested: handleStartTLSResponse(element); return;
    case XMPPStreamStateRegistering: handleRegistration(element); return;
    case XMPPStreamStateAuthenticating: handleAuth(element); return;
    case XMPPStreamStateBinding: handleBinding(element); return;
    case XMPPStreamStateStartingSession: handleStartSessionResponse(element); return;
    default: break;
    }
    // While a sync runs the server's stanzas are dropped unread, except messages: a push notice that
    // comes during a sync is what asks for the sync after it (the push client folds such notices into
    // one request). The negotiation goes on, so that a login under way completes.
    if (HMSyncController::getIsSynchronizing() && name != QLatin1String("message"))
        return;
    receiveElement(element);
}

std::shared_ptr<NSXMLElement> XMPPStream::streamFeatures() const
{
    // Null before the root is read, or when the root's only child is not a feature list, as with a
    // legacy server's iq answer.
    return m_rootElement ? elementForName(*m_rootElement, QStringLiteral("stream:features")) : nullptr;
}

// Checks in order: required STARTTLS, then bind, then no further step. E.g. features with optional
// starttls and mechanisms but no bind lead straight to Connected.
void XMPPStream::handleStreamFeatures()
{
    assertOnXmppQueue();
    const auto features = streamFeatures();
    const auto starttls = features ? elementForName(*features, QStringLiteral("starttls"), xmppns::kTLS) : nullptr;
    if (starttls && elementForName(*starttls, QStringLiteral("required"))) {
        m_state = XMPPStreamStateStartTLSRequested;
        sendStartTLSRequest();
        return;
    }
    if (features && elementForName(*features, QStringLiteral("bind"), xmppns::kBind)) {
        m_state = XMPPStreamStateBinding;
        sendBindRequest(m_myJID_setByClient ? m_myJID_setByClient->resource() : QString());
        return;
    }
    m_state = XMPPStreamStateConnected;
    // DidConnect and the keep-alive timer start only on the opening before authentication. A
    // re-opening after authentication that offers no bind reaches Connected without either.
    if ((m_flags & kIsAuthenticated) == 0) {
        setupKeepAliveTimer();
        notifyDidConnect();
    }
}

// ---- Feature tests ----

std::shared_ptr<NSXMLElement> XMPPStream::offeredFeature(const QString &name, const QString &xmlns) const
{
    // The state is read on xmppQueue. Before XMPPStreamStatePostNegotiation in the state order,
    // every feature test answers null or false.
    std::shared_ptr<NSXMLElement> result;
    runOnXmppQueue([&] {
        const auto features = m_state >= XMPPStreamStatePostNegotiation ? streamFeatures() : nullptr;
        result = features ? elementForName(*features, name, xmlns) : nullptr;
    });
    return result;
}

bool XMPPStream::supportsStartTLS() const
{
    return offeredFeature(QStringLiteral("starttls"), xmppns::kTLS) != nullptr;
}

bool XMPPStream::supportsInBandRegistration() const
{
    return offeredFeature(QStringLiteral("register"), xmppns::kRegisterFeature) != nullptr;
}

// Returns the text of each mechanism child in server order; the list is empty when no mechanisms
// feature is offered.
QStringList XMPPStream::supportedAuthenticationMechanisms() const
{
    QStringList result;
    const auto mechanisms = offeredFeature(QStringLiteral("mechanisms"), xmppns::kSASL);
    // Read on xmppQueue: off it, the stream's own element is not to be touched.
    runOnXmppQueue([&] {
        if (!mechanisms)
            return;
        for (const auto &mechanism : mechanisms->elementsForName(QStringLiteral("mechanism")))
            result.append(mechanism->stringValue());
    });
    return result;
}

bool XMPPStream::supportsAuthenticationMechanism(const QString &mechanismType) const
{
    // Exact, case-sensitive string match; "plain" does not match "PLAIN".
    return supportedAuthenticationMechanisms().contains(mechanismType);
}

bool XMPPStream::supportsDigestMD5Authentication() const
{
    return supportsAuthenticationMechanism(QStringLiteral("DIGEST-MD5"));
}

bool XMPPStream::supportsPlainAuthentication() const
{
    return supportsAuthenticationMechanism(QStringLiteral("PLAIN"));
}

namespace {

// The "query" of the answer to the legacy login field query: the root's last "iq" child.
std::shared_ptr<NSXMLElement> legacyAuthQuery(const std::shared_ptr<NSXMLElement> &root)
{
    // The root may still be unset before the server's opening arrives.
    if (!root)
        return nullptr;
    const auto iqs = root->elementsForName(QStringLiteral("iq"));
    return iqs.empty() ? nullptr : elementForName(*iqs.back(), QStringLiteral("query"), xmppns::kLegacyAuth);
}

} // namespace

// True only after negotiation and only if the legacy query answer holds a child named by field,
// e.g. "digest" for deprecated digest login.
bool XMPPStream::legacyAuthQueryHolds(const QString &field) const
{
    bool result = false;
    runOnXmppQueue([&] {
        const auto query = m_state >= XMPPStreamStatePostNegotiation ? legacyAuthQuery(m_rootElement) : nullptr;
        result = query && elementForName(*query, field);
    });
    return result;
}

bool XMPPStream::supportsDeprecatedPlainAuthentication() const
{
    return legacyAuthQueryHolds(QStringLiteral("password"));
}

bool XMPPStream::supportsDeprecatedDigestAuthentication() const
{
    return legacyAuthQueryHolds(QStringLiteral("digest"));
}

// ---- STARTTLS ----

void XMPPStream::sendStartTLSRequest()
{
    // Written as raw bytes, not through writeElement; the count in m_numberOfBytesSent is kept up
    // to date by hand.
    const QByteArray request = QByteArrayLiteral("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    m_asyncSocket->writeData(request, -1, TAG_XMPP_WRITE_STREAM);
    m_numberOfBytesSent += std::uint64_t(request.size());
}

// Caller-side STARTTLS. It needs a connected, not yet secure stream whose features offer starttls.
// On success the server's answer is routed to handleStartTLSResponse.
bool XMPPStream::secureConnection(PlatformError *errPtr)
{
    bool result = false;
    runOnXmppQueue([&] {
        if (m_state != XMPPStreamStateConnected)
            setError(errPtr, streamError(XMPPStreamInvalidState, kWaitUntilConnected));
        else if ((m_flags & kIsSecure) != 0)
            setError(errPtr, streamError(XMPPStreamInvalidState, "The connection is already secure."));
        else if (!supportsStartTLS())
            setError(errPtr, streamError(XMPPStreamUnsupportedAction, "The server does not support startTLS."));
        else
            result = true;
        if (!result)
            return;
        m_state = XMPPStreamStateStartTLSRequested;
        sendStartTLSRequest();
    });
    return result;
}

void XMPPStream::handleStartTLSResponse(const std::shared_ptr<NSXMLElement> &response)
{
    assertOnXmppQueue();
    // Any answer other than "proceed" ends the connection, and only when beginDisconnect allows
    // it.
    if (response->name() == QLatin1String("proceed")) {
        startTLS();
        return;
    }
    if (beginDisconnect())
        m_asyncSocket->disconnect();
}

void XMPPStream::startTLS()
{
    assertOnXmppQueue();
    m_state = XMPPStreamStateSecuring;
    // With no delegate to ask, TLS continues at once with empty settings, which continueStartTLS
    // fills in.
    if (!m_multicastDelegate.hasDelegateThatRespondsToSelector(XMPPStreamWillSecureWithSettingsOp)) {
        continueStartTLS({});
        return;
    }
    // Each delegate sees what the earlier ones put in; they are asked off xmppQueue, which they may
    // call into.
    std::shared_ptr<GCDMulticastDelegateEnumerator> delegates = m_multicastDelegate.delegateEnumerator();
    DispatchQueue::global()->async([self = shared_from_this(), delegates] {
        QVariantMap settings;
        std::shared_ptr<GCDDelegate> delegate;
        std::shared_ptr<DispatchQueue> queue;
        while (delegates->getNextDelegate(&delegate, &queue, XMPPStreamWillSecureWithSettingsOp)) {
            if (auto *streamDelegate = dynamic_cast<XMPPStreamDelegate *>(delegate.get()))
                queue->sync([&] { streamDelegate->xmppStreamWillSecureWithSettings(self.get(), settings); });
        }
        // The settings are copied into the task, and continueStartTLS runs on xmppQueue as its
        // assertion requires.
        self->m_xmppQueue->async([self, settings] { self->continueStartTLS(settings); });
    });
}

void XMPPStream::continueStartTLS(QVariantMap settings)
{
    assertOnXmppQueue();
    // The state may have changed while the delegates were asked; then the TLS step is skipped.
    if (m_state != XMPPStreamStateSecuring)
        return;
    if (settings.isEmpty()) {
        const QString peerName = !m_hostName.isEmpty() ? m_hostName
                                 : m_myJID_setByClient ? m_myJID_setByClient->domain()
                                                       : QString();
        if (!peerName.isEmpty())
            settings.insert(QString::fromLatin1(kCFStreamSSLPeerName), peerName);
    }
    m_asyncSocket->startTLS(settings);
    // The secure flag is set as soon as the socket is told to start TLS, not when socketDidSecure
    // reports.
    m_flags |= kIsSecure;
    // When the stream was already opened, the stream restarts over TLS with a new header and a new
    // parser; otherwise TLS came first and the first opening follows.
    if (didStartNegotiation()) {
        sendOpeningNegotiation();
        readChunk(-1, TAG_XMPP_READ_STREAM);
    } else {
        startNegotiation();
    }
}

void XMPPStream::Callbacks::socketDidSecure(GCDAsyncSocket *sock)
{
    withStream([&](XMPPStream &stream) { stream.socketDidSecure(sock); });
}

void XMPPStream::socketDidSecure(GCDAsyncSocket *sock)
{
    // Reports from a socket other than the current one are ignored.
    if (sock == m_asyncSocket.get())
        notifyDelegates(XMPPStreamDidSecureOp, [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidSecure(s); });
}

// ---- Registration ----

bool XMPPStream::registerWithPassword(const QString &password, PlatformError *errPtr)
{
    // Validates the stream state, myJID and the register feature on xmppQueue; on success the
    // answer is routed to handleRegistration.
    bool result = false;
    runOnXmppQueue([&] {
        if (m_state != XMPPStreamStateConnected)
            setError(errPtr, streamError(XMPPStreamInvalidState, kWaitUntilConnected));
        else if (!m_myJID_setByClient)
            setError(errPtr, streamError(XMPPStreamInvalidProperty,
                                         "You must set myJID before calling registerWithPassword:error:."));
        else if (!supportsInBandRegistration())
            setError(errPtr, streamError(XMPPStreamUnsupportedAction,
                                         "The server does not support in band registration."));
        else
            result = true;
        if (!result)
            return;
        // The username is the user part of myJID; the password is sent as given, in a register set
        // iq.
        const auto query = elementWithName(QStringLiteral("query"), xmppns::kRegister);
        query->addChild(NSXMLElement::elementWithName(QStringLiteral("username"), m_myJID_setByClient->user()));
        query->addChild(NSXMLElement::elementWithName(QStringLiteral("password"), password));
        writeElement(negotiationIQ(QStringLiteral("set"), query).element(), TAG_XMPP_WRITE_STREAM, nullptr);
        m_state = XMPPStreamStateRegistering;
    });
    return result;
}

void XMPPStream::handleRegistration(const std::shared_ptr<NSXMLElement> &response)
{
    assertOnXmppQueue();
    // The stream returns to Connected whatever the answer. Only type='error' counts as a failure;
    // any other type counts as registration.
    m_state = XMPPStreamStateConnected;
    if (attributeStringValueForName(*response, QStringLiteral("type")) == QLatin1String("error")) {
        notifyDelegates(XMPPStreamDidNotRegisterOp, [response](XMPPStreamDelegate &d, XMPPStream *s) {
            d.xmppStreamDidNotRegister(s, response);
        });
    } else {
        notifyDelegates(XMPPStreamDidRegisterOp, [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidRegister(s); });
    }
}

// ---- Authentication ----

bool XMPPStream::authenticate(const std::shared_ptr<XMPPSASLAuthentication> &auth, PlatformError *errPtr)
{
    // Runs the checks and the start on xmppQueue and passes back their result.
    return resultOnXmppQueue([&] { return startAuthentication(auth, errPtr); });
}

bool XMPPStream::startAuthentication(const std::shared_ptr<XMPPSASLAuthentication> &auth, PlatformError *errPtr)
{
    assertOnXmppQueue();
    if (m_state != XMPPStreamStateConnected) {
        setError(errPtr, streamError(XMPPStreamInvalidState, kWaitUntilConnected));
        return false;
    }
    if (!m_myJID_setByClient) {
        setError(errPtr, streamError(XMPPStreamInvalidProperty, "You must set myJID before calling authenticate:error:."));
        return false;
    }
    // A password must never cross the network readable.
    if (auth->sendsPasswordReadably() && (m_flags & kIsSecure) == 0) {
        setError(errPtr, streamError(XMPPStreamUnsupportedAction,
                                     "The mechanism sends the password readably; secure the connection first."));
        return false;
    }
    // The state is set before start so that elements start hands to sendAuthElement pass its state
    // check. If start fails, an element still queued finds Connected and is not written.
    m_state = XMPPStreamStateAuthenticating;
    if (!auth->start(errPtr)) {
        m_state = XMPPStreamStateConnected;
        return false;
    }
    // Kept only on success, so handleAuth always finds the running mechanism.
    m_auth = auth;
    return true;
}

bool XMPPStream::authenticateWithPassword(const QString &password, PlatformError *errPtr)
{
    bool result = false;
    runOnXmppQueue([&] {
        if (m_state != XMPPStreamStateConnected) {
            setError(errPtr, streamError(XMPPStreamInvalidState, kWaitUntilConnected));
            return;
        }
        if (!m_myJID_setByClient) {
            setError(errPtr,
                     streamError(XMPPStreamInvalidProperty, "You must set myJID before calling authenticate:error:."));
            return;
        }
        // Mechanisms that send the password readably are chosen only on a secured stream.
        const bool isSecure = (m_flags & kIsSecure) != 0;
        const auto self = shared_from_this();
        std::shared_ptr<XMPPSASLAuthentication> auth;
        // Order of preference: DIGEST-MD5 on any stream, then PLAIN only when secure, then the
        // legacy digest, then legacy plain only when secure. E.g. an insecure stream offering only
        // PLAIN finds no mechanism and reports the error below.
        if (supportsDigestMD5Authentication())
            auth = std::make_shared<XMPPDigestMD5Authentication>(self, password);
        else if (isSecure && supportsPlainAuthentication())
            auth = std::make_shared<XMPPPlainAuthentication>(self, password);
        else if (supportsDeprecatedDigestAuthentication())
            auth = std::make_shared<XMPPDeprecatedDigestAuthentication>(self, password);
        else if (isSecure && supportsDeprecatedPlainAuthentication())
            auth = std::make_shared<XMPPDeprecatedPlainAuthentication>(self, password);
        if (auth)
            result = startAuthentication(auth, errPtr);
        else
            setError(errPtr, streamError(XMPPStreamUnsupportedAction, "No suitable authentication method found"));
    });
    return result;
}

void XMPPStream::sendAuthElement(const std::shared_ptr<NSXMLElement> &element)
{
    // The write runs on xmppQueue and only while authenticating, so elements arriving after
    // failure or success are dropped.
    postOnXmppQueue([element](XMPPStream &stream) {
        if (stream.m_state == XMPPStreamStateAuthenticating)
            stream.writeElement(element, TAG_XMPP_WRITE_STREAM, nullptr);
    });
}

void XMPPStream::handleAuth(const std::shared_ptr<NSXMLElement> &authResponse)
{
    assertOnXmppQueue();
    // The mechanism decides failure, success or another round; each server element in this state
    // goes through it.
    const int result = m_auth->handleAuth(authResponse);
    switch (result) {
    case XMPPHandleAuthResponseFailed:
        m_state = XMPPStreamStateConnected;
        m_auth.reset();
        notifyDidNotAuthenticate(authResponse);
        return;
    case XMPPHandleAuthResponseSuccess:
        m_flags |= kIsAuthenticated;
        // Only an explicit false skips the restart. A mechanism returning no value or true leads
        // to a new stream header, and the feature list that answers it leads to binding.
        if (m_auth->shouldResendOpeningNegotiationAfterSuccessfulAuthentication() == std::optional<bool>(false)) {
            m_state = XMPPStreamStateConnected;
            m_auth.reset();
            notifyDidAuthenticate();
            return;
        }
        m_auth.reset();
        sendOpeningNegotiation();
        // A secure stream has most likely asked for the next bytes already; then this asks nothing.
        readNext();
        return;
    case XMPPHandleAuthResponseContinue: return;
    // Any other code is logged and asserted; the state stays Authenticating.
    default: {
        const QString text = QStringLiteral("Authentication class (%1) returned invalid response code (%2)")
                                 .arg(m_auth->className())
                                 .arg(result);
        DDLog::log(false, LOG_LEVEL_ERROR, LOG_FLAG_ERROR, 5222, __FILE__, __func__, __LINE__, nullptr, text);
        HM_ASSERT(false, text);
    }
    }
}

// ---- Binding and the session ----

void XMPPStream::sendBindRequest(const QString &resource)
{
    const auto bind = elementWithName(QStringLiteral("bind"), xmppns::kBind);
    // An empty resource sends a bare bind, so the server picks the resource.
    if (!resource.isEmpty())
        bind->addChild(NSXMLElement::elementWithName(QStringLiteral("resource"), resource));
    writeElement(negotiationIQ(QStringLiteral("set"), bind).element(), TAG_XMPP_WRITE_STREAM, nullptr);
}

// A jid in the answer ends binding. Otherwise the answer is treated as a failed bind and another
// bind request follows.
void XMPPStream::handleBinding(const std::shared_ptr<NSXMLElement> &response)
{
    assertOnXmppQueue();
    const auto bind = elementForName(*response, QStringLiteral("bind"), xmppns::kBind);
    const auto jid = bind ? elementForName(*bind, QStringLiteral("jid")) : nullptr;
    if (jid) {
        setMyJID_setByServer(XMPPJID::jidWithString(jid->stringValue()));
        const auto features = streamFeatures();
        // The session step runs only when the stored feature list offers it; otherwise binding
        // alone completes the login.
        if (features && elementForName(*features, QStringLiteral("session"), xmppns::kSession)) {
            const auto session = elementWithName(QStringLiteral("session"), xmppns::kSession);
            writeElement(negotiationIQ(QStringLiteral("set"), session).element(), TAG_XMPP_WRITE_STREAM,
                         nullptr);
            m_state = XMPPStreamStateStartingSession;
        } else {
            m_state = XMPPStreamStateConnected;
            notifyDidAuthenticate();
        }
        return;
    }
    const auto error = elementForName(*response, QStringLiteral("error"));
    const bool isConflict = error && elementForName(*error, QStringLiteral("conflict"), xmppns::kStanzas);
    // Errors other than a conflict, or a conflict with no delegate to ask, are answered with a
    // bare bind request.
    if (!isConflict ||
        !m_multicastDelegate.hasDelegateThatRespondsToSelector(XMPPStreamAlternativeResourceForConflictingResourceOp)) {
        continueHandleBinding(QString());
        return;
    }
    askForAlternativeResource();
}

// The delegates are asked off xmppQueue, each on its own queue, with the same conflicting resource.
void XMPPStream::askForAlternativeResource()
{
    std::shared_ptr<GCDMulticastDelegateEnumerator> delegates = m_multicastDelegate.delegateEnumerator();
    DispatchQueue::global()->async([self = shared_from_this(), delegates] {
        const XMPPJID::Ptr current = self->myJID();
        const QString conflicting = current ? current->resource() : QString();
        QString alternative;
        std::shared_ptr<GCDDelegate> delegate;
        std::shared_ptr<DispatchQueue> queue;
        while (delegates->getNextDelegate(&delegate, &queue, XMPPStreamAlternativeResourceForConflictingResourceOp)) {
            auto *streamDelegate = dynamic_cast<XMPPStreamDelegate *>(delegate.get());
            QString answer;
            if (streamDelegate != nullptr)
                queue->sync([&] {
                    answer = streamDelegate->xmppStreamAlternativeResourceForConflictingResource(self.get(), conflicting);
                });
            // The last answer given wins.
            if (!answer.isNull())
                alternative = answer;
        }
        self->m_xmppQueue->async([self, alternative] { self->continueHandleBinding(alternative); });
    });
}

void XMPPStream::continueHandleBinding(const QString &alternativeResource)
{
    assertOnXmppQueue();
    // Only a non-empty alternative changes the client JID's resource; the bind request carries the
    // same value.
    if (!alternativeResource.isEmpty() && m_myJID_setByClient)
        setMyJID_setByClient(m_myJID_setByClient->jidWithNewResource(alternativeResource));
    sendBindRequest(alternativeResource);
}

void XMPPStream::handleStartSessionResponse(const std::shared_ptr<NSXMLElement> &response)
{
    assertOnXmppQueue();
    m_state = XMPPStreamStateConnected;
    // Only type='result' completes the login; an error or any other type is reported as a failed
    // authentication, with the answer passed on.
    if (attributeStringValueForName(*response, QStringLiteral("type")) == QLatin1String("result"))
        notifyDidAuthenticate();
    else
        notifyDidNotAuthenticate(response);
}

// ---- Reports ----

void XMPPStream::notifyDidConnect()
{
    // Each notify method hands its operation and call to notifyDelegates; the element-carrying
    // ones capture the element for the delegate call.
    notifyDelegates(XMPPStreamDidConnectOp, [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidConnect(s); });
}

void XMPPStream::notifyDidAuthenticate()
{
    notifyDelegates(XMPPStreamDidAuthenticateOp,
                    [](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidAuthenticate(s); });
}

void XMPPStream::notifyDidNotAuthenticate(const std::shared_ptr<NSXMLElement> &element)
{
    notifyDelegates(XMPPStreamDidNotAuthenticateOp,
                    [element](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidNotAuthenticate(s, element); });
}

void XMPPStream::notifyDidReceiveError(const std::shared_ptr<NSXMLElement> &element)
{
    notifyDelegates(XMPPStreamDidReceiveErrorOp,
                    [element](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidReceiveError(s, element); });
}
