// XMPPStream: sending and receiving stanzas through the delegates' filter chains, the reads, write
// receipts and the keep-alive.

#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Assert.h"
#include "push/XMPP/Core/XMPPElementReceipt.h"
#include "push/XMPP/Core/XMPPIQ.h"
#include "push/XMPP/Core/XMPPMessage.h"
#include "push/XMPP/Core/XMPPParser.h"
#include "push/XMPP/Core/XMPPPresence.h"
#include "push/XMPP/Core/XMPPStream+Private.h"
#include "push/XMPP/Utilities/NSXMLElement+XMPP.h"

#include <chrono>
#include <type_traits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using platform::DispatchQueue;
using platform::NSXMLElement;

namespace {

// The most one read takes from the socket. The parser turns a chunk into elements that live until
// the stream has handled them, several times the chunk's size for small stanzas: a read of all the
// socket holds (megabytes on a busy loopback) would hold that many stanzas at once in a burst.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// How many chunks a secure stream reads while the parser has not reported the earlier ones through.
constexpr int kSecureChunksAheadOfParser = 1;
// TCP keep-alive probes notice a path that went silent: whitespace keep-alives alone only write.
constexpr int kTcpKeepIdleSeconds = 60;
// With these three values the kernel starts probing after 60 idle seconds and probes every 15
// seconds. It gives the connection up after 4 unanswered probes, so a silent path is noticed about
// 60 + 15 × 4 = 120 seconds after the last traffic.
constexpr int kTcpKeepIntervalSeconds = 15;
constexpr int kTcpKeepCount = 4;

// The receipt may be null: elements sent without a receipt carry nullptr through the whole filter
// chain, so the dropped handler must accept that.
void failReceipt(const std::shared_ptr<XMPPElementReceipt> &receipt)
{
    if (receipt)
        receipt->signalFailure();
}

} // namespace

// ---- The socket's reports ----

void XMPPStream::Callbacks::socketDidReadData(GCDAsyncSocket *sock, const QByteArray &data, long)
{
    // The trailing tag of the read is not passed on, because the stream's read handling does not
    // look at it.
    withStream([&](XMPPStream &stream) { stream.socketDidReadData(sock, data); });
}

void XMPPStream::Callbacks::socketDidWriteDataWithTag(GCDAsyncSocket *sock, long tag)
{
    withStream([&](XMPPStream &stream) { stream.socketDidWriteDataWithTag(sock, tag); });
}

// The result is seconds as a double, from the virtual clock when one is installed and from the
// dispatch clock otherwise. m_lastSendReceiveTime and keepAlive's elapsed time both come from
// here, so they always compare readings of the same clock.
double XMPPStream::now()
{
    const platform::DispatchTime time =
        platform::VirtualClock::isInstalled() ? platform::VirtualClock::now() : platform::DispatchClock::now();
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

void XMPPStream::enableTcpKeepAlive()
{
    // The options are set inside the socket's own performBlock, where its descriptor is read.
    m_asyncSocket->performBlock([socket = m_asyncSocket.get()] {
        const int fd = socket->socketFD();
        // A negative descriptor means the socket has no open connection yet, and then no option is
        // set.
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kTcpKeepIdleSeconds, sizeof kTcpKeepIdleSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kTcpKeepIntervalSeconds, sizeof kTcpKeepIntervalSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kTcpKeepCount, sizeof kTcpKeepCount);
    });
}

void XMPPStream::socketDidReadData(GCDAsyncSocket *sock, const QByteArray &data)
{
    // Reports from a socket other than the current one are ignored, so a replaced socket cannot
    // touch the counters or the parser.
    if (sock != m_asyncSocket.get())
        return;
    // Clearing the flag lets readNext issue the next read. Refreshing the time makes keepAlive
    // skip its whitespace write.
    m_isReadPending = false;
    m_lastSendReceiveTime = now();
    m_numberOfBytesReceived += std::uint64_t(data.size());
    if (m_parser) {
        // The count rises before parsing and falls in parserDidParseData. Example for a secure
        // stream: with the parser caught up, the count becomes 1 here, and readNext sees 1 > 1 as
        // false and reads again. With one chunk still at the parser, the count is 2 and no read is
        // issued.
        ++m_chunksAtParser;
        m_parser->parseData(data);
    }
    // A secure stream asks for more at once while the parser keeps up; a plain one once the parser
    // is through, so that a "proceed" is acted on before further bytes are read in clear.
    if ((m_flags & kIsSecure) != 0)
        readNext();
}

void XMPPStream::parserDidParseData(XMPPParser *sender)
{
    if (sender != m_parser.get())
        return;
    // The count is clamped at zero, so a surplus report cannot push it negative and open more
    // reads than the limit allows.
    m_chunksAtParser = std::max(0, m_chunksAtParser - 1);
    // In the Securing and Disconnected states no read is issued from here.
    if (m_state != XMPPStreamStateSecuring && m_state != XMPPStreamStateDisconnected)
        readNext();
}

// Asks for the next chunk unless one is asked for already or the parser lags: a secure stream keeps
// one chunk ahead of the parser, a plain one none. So a burst waits in the socket's buffers (and then
// the sender's) rather than in chunks and parsed stanzas of our own.
void XMPPStream::readNext()
{
    const int chunksAhead = (m_flags & kIsSecure) != 0 ? kSecureChunksAheadOfParser : 0;
    // For a plain stream chunksAhead is 0. After one read the count is 1, which exceeds 0, so the
    // next read waits until the parser reports that chunk through.
    if (m_isReadPending || m_chunksAtParser > chunksAhead)
        return;
    // While the stream is opening, the read carries the start tag and a 10-second timeout. Later
    // reads have no timeout (-1).
    if (m_state == XMPPStreamStateOpening)
        readChunk(10.0, TAG_XMPP_READ_START);
    else
        readChunk(-1, TAG_XMPP_READ_STREAM);
}

void XMPPStream::readChunk(double timeout, long tag)
{
    // The flag is set before the read is issued and is cleared only by socketDidReadData, so there
    // is at most one read outstanding. kReadChunkBytes caps the size of each read.
    m_isReadPending = true;
    m_asyncSocket->readDataWithTimeout(timeout, nullptr, 0, kReadChunkBytes, tag);
}

void XMPPStream::parserDidEnd(XMPPParser *sender)
{
    // The end of the remote stream closes the socket, and the socket's disconnect report carries
    // on from there.
    if (sender == m_parser.get())
        m_asyncSocket->disconnect();
}

void XMPPStream::parserDidFail(XMPPParser *sender, const platform::PlatformError &error)
{
    if (sender != m_parser.get())
        return;
    // The parser's error is recorded in the stream before the socket is closed.
    m_parserError = error;
    m_asyncSocket->disconnect();
}

void XMPPStream::socketDidWriteDataWithTag(GCDAsyncSocket *sock, long tag)
{
    if (sock != m_asyncSocket.get())
        return;
    m_lastSendReceiveTime = now();
    // Only writes tagged RECEIPT carry a receipt, and writes complete in order, so the front
    // receipt belongs to this write. Keep-alive and plain writes use other tags and leave the
    // queue alone. A receipt-tagged completion that finds the queue empty, for example after
    // failPendingReceipts, does nothing.
    if (tag == TAG_XMPP_WRITE_RECEIPT && !m_receipts.empty()) {
        m_receipts.front()->signalSuccess();
        m_receipts.pop_front();
    }
}

void XMPPStream::failPendingReceipts()
{
    // Every waiting receipt is failed, and the queue is emptied, so later completions of those
    // writes find nothing to signal.
    for (const auto &receipt : m_receipts)
        receipt->signalFailure();
    m_receipts.clear();
}

// ---- Sending ----

void XMPPStream::sendElement(const std::shared_ptr<NSXMLElement> &element)
{
    if (!element)
        return;
    // The state is checked when the block runs on the queue, not at call time. An element sent
    // before the stream is connected is dropped without notice.
    postOnXmppQueue([element](XMPPStream &stream) {
        if (stream.m_state == XMPPStreamStateConnected)
            stream.sendElementWithTag(element, TAG_XMPP_WRITE_STREAM, nullptr);
    });
}

void XMPPStream::sendElement(const std::shared_ptr<NSXMLElement> &element,
                             std::shared_ptr<XMPPElementReceipt> *receiptPtr)
{
    if (receiptPtr == nullptr) {
        sendElement(element);
        return;
    }
    *receiptPtr = nullptr;
    if (!element)
        return;
    // The block captures by reference. This relies on runOnXmppQueue returning only after the
    // block has run.
    runOnXmppQueue([&] {
        if (m_state != XMPPStreamStateConnected)
            return;
        // The receipt exists only when the stream is connected. It later signals success when its
        // write completes, or failure when a filter drops the stanza.
        auto receipt = std::make_shared<XMPPElementReceipt>();
        sendElementWithTag(element, TAG_XMPP_WRITE_RECEIPT, receipt);
        *receiptPtr = std::move(receipt);
    });
}

void XMPPStream::resendMyPresence()
{
    postOnXmppQueue([](XMPPStream &stream) {
        // Only an "available" presence is sent again; a kept "unavailable" one is not. It goes
        // through sendElement, so the filters see it again and keepBroadcastPresence stores the
        // new copy.
        if (stream.m_myPresence && stream.m_myPresence->type() == QLatin1String("available"))
            stream.sendElement(stream.m_myPresence->element());
    });
}

void XMPPStream::writeElement(const std::shared_ptr<NSXMLElement> &element, long tag,
                              const std::shared_ptr<XMPPElementReceipt> &receipt)
{
    // The byte counter grows by what is handed to the socket, not by what the socket reports as
    // written.
    const QByteArray data = compactXMLString(*element).toUtf8();
    m_asyncSocket->writeData(data, -1, tag);
    m_numberOfBytesSent += std::uint64_t(data.size());
    // Writes complete in order: the receipt is signalled by its own write's completion.
    if (receipt)
        m_receipts.push_back(receipt);
}

void XMPPStream::sendElementWithTag(const std::shared_ptr<NSXMLElement> &element, long tag,
                                    const std::shared_ptr<XMPPElementReceipt> &receipt)
{
    assertOnXmppQueue();
    const QString name = element->name();
    // An iq, message or presence is wrapped and sent through its kind's filter chain. An element
    // with any other name is written directly, and no delegate is asked or told.
    if (name == QLatin1String("iq"))
        sendIQ(std::make_shared<XMPPIQ>(XMPPIQ::iqFromElement(element)), tag, receipt);
    else if (name == QLatin1String("message"))
        sendMessage(std::make_shared<XMPPMessage>(XMPPMessage::messageFromElement(element)), tag, receipt);
    else if (name == QLatin1String("presence"))
        sendPresence(std::make_shared<XMPPPresence>(XMPPPresence::presenceFromElement(element)), tag, receipt);
    else
        writeElement(element, tag, receipt);
}

template <typename Stanza>
void XMPPStream::notifyStanza(XMPPStreamDelegateOperation operation, StanzaNotice<Stanza> notice,
                              const std::shared_ptr<Stanza> &stanza)
{
    // The member-function pointer and the stanza are bound into the call that notifyDelegates
    // makes for each delegate.
    notifyDelegates(operation, [notice, stanza](XMPPStreamDelegate &d, XMPPStream *s) { (d.*notice)(s, stanza); });
}

template <typename Stanza, typename Ask>
void XMPPStream::runFilterChain(XMPPStreamDelegateOperation operation, const std::shared_ptr<DispatchQueue> &chainQueue,
                                std::shared_ptr<Stanza> stanza, Ask ask,
                                std::function<void(XMPPStream &, std::shared_ptr<Stanza>)> continuation,
                                std::function<void()> dropped)
{
    HM_ASSERT(m_state == XMPPStreamStateConnected, QStringLiteral("Invoked with incorrect state"));
    // When no delegate implements the operation, the continuation runs at once on the current
    // queue, with no hop to another queue.
    if (!m_multicastDelegate.hasDelegateThatRespondsToSelector(operation)) {
        continuation(*this, std::move(stanza));
        return;
    }
    // The delegate list is captured now. Delegates added while the chain runs do not see this
    // stanza.
    std::shared_ptr<GCDMulticastDelegateEnumerator> delegates = m_multicastDelegate.delegateEnumerator();
    chainQueue->async([self = shared_from_this(), delegates, operation, stanza, ask, continuation, dropped] {
        std::shared_ptr<Stanza> current = stanza;
        std::shared_ptr<GCDDelegate> delegate;
        std::shared_ptr<DispatchQueue> queue;
        while (delegates->getNextDelegate(&delegate, &queue, operation)) {
            // A delegate that is not an XMPPStreamDelegate is skipped, and the stanza passes it
            // unchanged.
            auto *streamDelegate = dynamic_cast<XMPPStreamDelegate *>(delegate.get());
            if (streamDelegate == nullptr)
                continue;
            // Each delegate is asked synchronously on its own queue, in order, and sees what the
            // previous one returned. Example: if A returns a changed stanza s', B is asked with
            // s'. If B then returns null, nothing is written or told.
            queue->sync([&] { current = std::invoke(ask, *streamDelegate, self.get(), current); });
            // A delegate that answers nothing stops the stanza; nobody is told.
            if (!current) {
                // The dropped handler runs on the chain queue, not on xmppQueue.
                dropped();
                return;
            }
        }
        // The chain holds the stream strongly until it ends. The hop back holds it weakly, and if
        // the stream is gone or no longer connected, the stanza counts as dropped.
        self->m_xmppQueue->async([weak = std::weak_ptr<XMPPStream>(self), current, continuation, dropped] {
            const auto stream = weak.lock();
            if (stream && stream->m_state == XMPPStreamStateConnected)
                continuation(*stream, current);
            else
                dropped();
        });
    });
}

template <typename Stanza, typename Ask>
void XMPPStream::sendStanza(std::shared_ptr<Stanza> stanza, long tag, const std::shared_ptr<XMPPElementReceipt> &receipt,
                            const std::shared_ptr<DispatchQueue> &chainQueue, XMPPStreamDelegateOperation willSend,
                            Ask ask, XMPPStreamDelegateOperation didSend, StanzaNotice<Stanza> notice)
{
    runFilterChain<Stanza>(
        willSend, chainQueue, std::move(stanza), ask,
        [tag, receipt, didSend, notice](XMPPStream &stream, std::shared_ptr<Stanza> sent) {
            // The element written is the one the filters returned, which may differ from the
            // element the caller passed in.
            stream.writeElement(sent->element(), tag, receipt);
            if constexpr (std::is_same_v<Stanza, XMPPPresence>)
                stream.keepBroadcastPresence(sent);
            // The didSend notice follows the hand-off to the socket, not the completion of the
            // write.
            stream.notifyStanza(didSend, notice, sent);
        },
        [receipt] { failReceipt(receipt); });
}

void XMPPStream::keepBroadcastPresence(const std::shared_ptr<XMPPPresence> &presence)
{
    // A broadcast presence is the one to send again after a reconnect.
    const QString type = presence->type();
    // A presence counts as broadcast when it is "available" or "unavailable" and has no "to". A
    // presence addressed to one contact is never kept.
    if ((type == QLatin1String("available") || type == QLatin1String("unavailable")) && presence->toStr().isNull())
        m_myPresence = presence;
}

void XMPPStream::sendIQ(const std::shared_ptr<XMPPIQ> &iq, long tag, const std::shared_ptr<XMPPElementReceipt> &receipt)
{
    // Each stanza kind has its own chain queue and its own pair of will and did operations.
    sendStanza(iq, tag, receipt, m_willSendIqQueue, XMPPStreamWillSendIQOp, &XMPPStreamDelegate::xmppStreamWillSendIQ,
               XMPPStreamDidSendIQOp, &XMPPStreamDelegate::xmppStreamDidSendIQ);
}

void XMPPStream::sendMessage(const std::shared_ptr<XMPPMessage> &message, long tag,
                             const std::shared_ptr<XMPPElementReceipt> &receipt)
{
    sendStanza(message, tag, receipt, m_willSendMessageQueue, XMPPStreamWillSendMessageOp,
               &XMPPStreamDelegate::xmppStreamWillSendMessage, XMPPStreamDidSendMessageOp,
               &XMPPStreamDelegate::xmppStreamDidSendMessage);
}

void XMPPStream::sendPresence(const std::shared_ptr<XMPPPresence> &presence, long tag,
                              const std::shared_ptr<XMPPElementReceipt> &receipt)
{
    sendStanza(presence, tag, receipt, m_willSendPresenceQueue, XMPPStreamWillSendPresenceOp,
               &XMPPStreamDelegate::xmppStreamWillSendPresence, XMPPStreamDidSendPresenceOp,
               &XMPPStreamDelegate::xmppStreamDidSendPresence);
}

// ---- Receiving ----

void XMPPStream::injectElement(const std::shared_ptr<NSXMLElement> &element)
{
    if (!element)
        return;
    // This is the receiving counterpart of sendElement. It is ignored unless the stream is
    // connected when the block runs.
    postOnXmppQueue([element](XMPPStream &stream) {
        if (stream.m_state == XMPPStreamStateConnected)
            stream.receiveElement(element);
    });
}

void XMPPStream::receiveElement(const std::shared_ptr<NSXMLElement> &element)
{
    assertOnXmppQueue();
    const QString name = element->name();
    // Stanzas arriving between a "proceed" and the TLS handshake, before the stream is connected, are
    // dropped.
    if (m_state != XMPPStreamStateConnected)
        return;
    if (name == QLatin1String("iq")) {
        receiveIQ(std::make_shared<XMPPIQ>(XMPPIQ::iqFromElement(element)));
    } else if (name == QLatin1String("message")) {
        receiveMessage(std::make_shared<XMPPMessage>(XMPPMessage::messageFromElement(element)));
    } else if (name == QLatin1String("presence")) {
        // After the iq, message and presence names, the next branch catches stream-level elements.
        receivePresence(std::make_shared<XMPPPresence>(XMPPPresence::presenceFromElement(element)));
    } else if ((m_config & kP2PMode) != 0 &&
               (name == QLatin1String("stream:features") || name == QLatin1String("features"))) {
        // Feature lists are reported only in peer-to-peer mode. In client mode they fall through
        // to the error branch.
        notifyDelegates(XMPPStreamDidReceiveP2PFeaturesOp, [element](XMPPStreamDelegate &d, XMPPStream *s) {
            d.xmppStreamDidReceiveP2PFeatures(s, element);
        });
    } else {
        // Any other element, including a features element in client mode, is reported to the
        // delegates as an error.
        notifyDidReceiveError(element);
    }
}

void XMPPStream::receiveIQ(const std::shared_ptr<XMPPIQ> &iq)
{
    // The IQ path bypasses receiveStanza because requests need a claim and a possible reply. An IQ
    // that a filter drops gets no reply at all.
    runFilterChain<XMPPIQ>(
        XMPPStreamWillReceiveIQOp, m_willReceiveIqQueue, iq, &XMPPStreamDelegate::xmppStreamWillReceiveIQ,
        [](XMPPStream &stream, std::shared_ptr<XMPPIQ> received) { stream.continueReceiveIQ(received); }, [] {});
}

template <typename Stanza, typename Ask>
void XMPPStream::receiveStanza(std::shared_ptr<Stanza> stanza, const std::shared_ptr<DispatchQueue> &chainQueue,
                               XMPPStreamDelegateOperation willReceive, Ask ask,
                               XMPPStreamDelegateOperation didReceive, StanzaNotice<Stanza> notice)
{
    runFilterChain<Stanza>(
        willReceive, chainQueue, std::move(stanza), ask,
        [didReceive, notice](XMPPStream &stream, std::shared_ptr<Stanza> received) {
            // A message or presence that passes the filters is only reported; nothing is sent
            // back.
            stream.notifyStanza(didReceive, notice, received);
        },
        [] {});
}

void XMPPStream::receiveMessage(const std::shared_ptr<XMPPMessage> &message)
{
    receiveStanza(message, m_willReceiveMessageQueue, XMPPStreamWillReceiveMessageOp,
                  &XMPPStreamDelegate::xmppStreamWillReceiveMessage, XMPPStreamDidReceiveMessageOp,
                  &XMPPStreamDelegate::xmppStreamDidReceiveMessage);
}

void XMPPStream::receivePresence(const std::shared_ptr<XMPPPresence> &presence)
{
    receiveStanza(presence, m_willReceivePresenceQueue, XMPPStreamWillReceivePresenceOp,
                  &XMPPStreamDelegate::xmppStreamWillReceivePresence, XMPPStreamDidReceivePresenceOp,
                  &XMPPStreamDelegate::xmppStreamDidReceivePresence);
}

void XMPPStream::continueReceiveIQ(const std::shared_ptr<XMPPIQ> &iq)
{
    // Results and errors need no answer, so they are only told to the delegates.
    if (!iq->requiresResponse()) {
        notifyDelegates(XMPPStreamDidReceiveIQOp,
                        [iq](XMPPStreamDelegate &d, XMPPStream *s) { d.xmppStreamDidReceiveIQ(s, iq); });
        return;
    }
    // A request is answered by whichever delegate claims it; one nobody claims gets an error reply.
    std::shared_ptr<GCDMulticastDelegateEnumerator> delegates = m_multicastDelegate.delegateEnumerator();
    const auto claimed = platform::DispatchSemaphore::create(0);
    const auto group = platform::DispatchGroup::create();
    std::shared_ptr<GCDDelegate> delegate;
    std::shared_ptr<DispatchQueue> queue;
    const auto self = shared_from_this();
    while (delegates->getNextDelegate(&delegate, &queue, XMPPStreamDidReceiveIQOp)) {
        // Each delegate's handler runs on its own queue inside the group. Every handler that
        // returns true signals the semaphore once.
        group->async(queue, [self, delegate, iq, claimed] {
            auto *streamDelegate = dynamic_cast<XMPPStreamDelegate *>(delegate.get());
            if (streamDelegate != nullptr && streamDelegate->xmppStreamDidReceiveIQ(self.get(), iq))
                claimed->signal();
        });
    }
    // The wait runs on m_didReceiveIqQueue, so neither xmppQueue nor any delegate queue blocks.
    // After the group finishes, a zero-timeout wait succeeds if at least one delegate claimed the
    // IQ. Example: with three delegates of which two claim it, the count is 2 and no reply is
    // sent. With none claiming, the error reply goes out.
    m_didReceiveIqQueue->async([self, iq, claimed, group] {
        group->wait();
        if (!claimed->wait(platform::DispatchDuration::zero()))
            self->answerUnclaimedIQ(iq);
    });
}

void XMPPStream::answerUnclaimedIQ(const std::shared_ptr<XMPPIQ> &iq)
{
    // The reply is an error of type "cancel", code 501, containing feature-not-implemented in the
    // stanzas namespace.
    const auto error = NSXMLElement::elementWithName(QStringLiteral("error"));
    addAttributeWithName(*error, QStringLiteral("type"), QStringLiteral("cancel"));
    addAttributeWithName(*error, QStringLiteral("code"), QStringLiteral("501"));
    error->addChild(elementWithName(QStringLiteral("feature-not-implemented"), xmppns::kStanzas));
    // The reply goes to the requester with the request's id. A copy of the request's child is
    // inserted first, so the requester can see which request was refused.
    const XMPPIQ reply = XMPPIQ::iqWithType(QStringLiteral("error"), iq->from(), iq->elementID(), error);
    if (const auto request = iq->childElement())
        reply->insertChild(request->copyElement(), 0);
    // sendElement posts onto xmppQueue, so this runs correctly from m_didReceiveIqQueue. If the
    // stream has disconnected by then, the reply is not sent.
    sendElement(reply.element());
}

// ---- Keep-alive ----

void XMPPStream::setupKeepAliveTimer()
{
    assertOnXmppQueue();
    // Any earlier timer is cancelled first, so repeated calls never leave two timers running.
    platform::cancelAndRelease(m_keepAliveTimer);
    // An interval of zero or less turns the keep-alive off.
    if (m_state != XMPPStreamStateConnected || m_keepAliveInterval <= 0)
        return;
    // The timer ticks at a quarter of the interval. With the default of 300 s it ticks every 75 s,
    // so whitespace goes out after 300 to 375 s of silence.
    const double period = m_keepAliveInterval / 4.0;
    m_keepAliveTimer = platform::DispatchTimer::create(m_xmppQueue);
    // The handler holds the stream weakly, so the timer does not keep the stream alive.
    m_keepAliveTimer->setEventHandler([weak = weak_from_this()] {
        if (const auto stream = weak.lock())
            stream->keepAlive();
    });
    m_keepAliveTimer->schedule(period, period, 1e-9);
    m_keepAliveTimer->resume();
}

void XMPPStream::keepAlive()
{
    assertOnXmppQueue();
    if (m_state != XMPPStreamStateConnected)
        return;
    const double currentTime = now();
    const double elapsed = currentTime - m_lastSendReceiveTime;
    // A negative elapsed time, with the clock behind the last send or receive, counts as stale and
    // leads to a write. Example: last activity at 1000, interval 300. At 1290 the elapsed 290
    // skips the write; at 1365 the elapsed 365 sends it.
    if (elapsed >= 0 && elapsed < m_keepAliveInterval)
        return;
    // The write uses the STREAM tag, so its completion never consumes a receipt.
    m_asyncSocket->writeData(m_keepAliveData, -1, TAG_XMPP_WRITE_STREAM);
    m_numberOfBytesSent += std::uint64_t(m_keepAliveData.size());
    // The time is refreshed when the write is issued, without waiting for its completion.
    m_lastSendReceiveTime = currentTime;
}
