// The socket's set-up: creation, delegate and queues, configuration, errors and reports, status
// queries, the address helpers and the steps the read and the write half take alike (queueing,
// starting a packet, its timer and timeout). Connecting, accepting and closing stand in +Connecting,
// reading in +Reading, writing in +Writing.
#include "push/CocoaAsyncSocket/GCDAsyncSocket+Private.h"

#include "push/CocoaAsyncSocket/GCDAsyncReadPacket.h"
#include "push/CocoaAsyncSocket/GCDAsyncWritePacket.h"
#include "platform/crypto/SecureTransport.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/foundation/Assert.h"
#include "platform/network/SocketAddress.h"
#include "platform/network/SocketErrors.h"

#include <cerrno>
#include <cmath>

using platform::DispatchQueue;
using platform::PlatformError;
using namespace tcpsocket;

// ---- Creation and disposal ----

GCDAsyncSocket::GCDAsyncSocket(PrivateTag, GCDAsyncSocketDelegate *aDelegate, std::shared_ptr<DispatchQueue> dq,
                               std::shared_ptr<DispatchQueue> sq)
    : AsyncSocketBase(aDelegate, std::move(dq), std::move(sq), QStringLiteral("GCDAsyncSocket"))
{
    // Timers, sources and posted tasks all run on this queue and share the socket's fields without
    // locking, so the queue must be serial.
    HM_ASSERT(m_socketQueue->kind() != platform::QueueKind::Concurrent,
              QStringLiteral("The given socketQueue parameter must not be a concurrent queue."));
}

GCDAsyncSocket::~GCDAsyncSocket()
{
    // No report: the delegate's view of this socket ends with it.
    m_delegate = nullptr;
    // m_delegate is cleared first, so notifyDelegate in closeWithError finds no delegate. The
    // close runs in place because tasks posted now could not lock this socket again.
    runOnSocketQueue([this] { closeWithError(PlatformError()); });
}

// ---- Configuration ----

bool GCDAsyncSocket::autoDisconnectOnClosedReadStream() const
{
    // The config bit stores the opposite of this setting: when it is set, half-duplex is allowed
    // and auto-disconnect is off.
    return !hasConfigBit(kAllowHalfDuplexConnection);
}

void GCDAsyncSocket::setAutoDisconnectOnClosedReadStream(bool flag)
{
    setConfigBit(kAllowHalfDuplexConnection, !flag);
}

bool GCDAsyncSocket::isIPv4PreferredOverIPv6() const
{
    // Likewise inverted: kPreferIPv6 set means IPv4 is not preferred.
    return !hasConfigBit(kPreferIPv6);
}

void GCDAsyncSocket::setPreferIPv4OverIPv6(bool flag)
{
    setConfigBit(kPreferIPv6, !flag);
}

// ---- Errors ----

namespace {

PlatformError socketError(GCDAsyncSocketError code, const QString &message)
{
    // All socket-specific errors share GCDAsyncSocketErrorDomain and differ only by code.
    return platform::net::socketError(GCDAsyncSocketErrorDomain, code, message);
}

} // namespace

PlatformError GCDAsyncSocket::badConfigError(const QString &errMsg)
{
    return socketError(GCDAsyncSocketBadConfigError, errMsg);
}

PlatformError GCDAsyncSocket::badParamError(const QString &errMsg)
{
    return socketError(GCDAsyncSocketBadParamError, errMsg);
}

PlatformError GCDAsyncSocket::gaiError(int gai_error)
{
    return platform::net::gaiError(gai_error);
}

PlatformError GCDAsyncSocket::errnoErrorWithReason(const QString &reason)
{
    // errno is read inside, so this must be called right after the failing system call, before
    // anything else can change errno.
    return platform::net::errnoErrorWithReason(errno, reason);
}

PlatformError GCDAsyncSocket::errnoError()
{
    return platform::net::errnoError(errno);
}

// The texts of codes 3 to 7 would come from a "GCDAsyncSocket" strings table; none is shipped, so
// the default texts stand.
PlatformError GCDAsyncSocket::connectTimeoutError()
{
    return socketError(GCDAsyncSocketConnectTimeoutError, QStringLiteral("Attempt to connect to host timed out"));
}

PlatformError GCDAsyncSocket::readMaxedOutError()
{
    return socketError(GCDAsyncSocketReadMaxedOutError, QStringLiteral("Read operation reached set maximum length"));
}

PlatformError GCDAsyncSocket::readTimeoutError()
{
    return socketError(GCDAsyncSocketReadTimeoutError, QStringLiteral("Read operation timed out"));
}

PlatformError GCDAsyncSocket::writeTimeoutError()
{
    return socketError(GCDAsyncSocketWriteTimeoutError, QStringLiteral("Write operation timed out"));
}

PlatformError GCDAsyncSocket::connectionClosedError()
{
    return socketError(GCDAsyncSocketClosedError, QStringLiteral("Socket closed by remote peer"));
}

PlatformError GCDAsyncSocket::otherError(const QString &errMsg)
{
    return socketError(GCDAsyncSocketOtherError, errMsg);
}

// ---- Delegate reports ----

void GCDAsyncSocket::askDelegate(std::function<double(GCDAsyncSocketDelegate &, GCDAsyncSocket *)> question,
                                 std::function<void(GCDAsyncSocket &, double)> answer)
{
    GCDAsyncSocketDelegate *const theDelegate = m_delegate.load();
    // Locking gives null during destruction or when the socket is not owned by a shared_ptr, and
    // the answer then comes at once.
    const auto self = weak_from_this().lock();
    if (theDelegate == nullptr || !m_delegateQueue || !self) {
        // With no delegate, no queue or no owner, the answer is 0 and is given synchronously on
        // the current thread.
        answer(*this, 0);
        return;
    }
    m_delegateQueue->async([self, theDelegate, question = std::move(question), answer = std::move(answer)] {
        // The question is asked on the delegate queue and answered on the socket queue. If the
        // delegate changed in between, the reply is 0, which doTimeoutWithExtension treats as no
        // extension.
        const double reply = self->m_delegate.load() == theDelegate ? question(*theDelegate, self.get()) : 0.0;
        self->postToSocketQueue([answer, reply](GCDAsyncSocket &socket) { answer(socket, reply); });
    });
}

// ---- Status ----

bool GCDAsyncSocket::isDisconnected() const
{
    // Read on the socket queue, so the flags are never seen in the middle of an update.
    return onSocketQueue<bool>([this] { return (m_flags & kSocketStarted) == 0; });
}

bool GCDAsyncSocket::isConnected() const
{
    return onSocketQueue<bool>([this] { return (m_flags & kConnected) != 0; });
}

namespace {

// The descriptor the status of both families is read from: IPv4 first.
int preferredFD(int fd4, int fd6)
{
    return fd4 != -1 ? fd4 : fd6;
}

} // namespace

QByteArray GCDAsyncSocket::endAddress(int fd, End end)
{
    // Example: fd -1 gives an empty array, which is what every address query returns when no
    // socket is open.
    if (fd == -1)
        return {};
    return end == End::Peer ? platform::net::peerAddressOf(fd) : platform::net::localAddressOf(fd);
}

QByteArray GCDAsyncSocket::preferredEndAddress(End end) const
{
    return onSocketQueue<QByteArray>([this, end] { return endAddress(preferredFD(m_socket4FD, m_socket6FD), end); });
}

QByteArray GCDAsyncSocket::connectedAddress() const
{
    // IPv6 is checked first here, unlike preferredFD; on a connected socket only one descriptor is
    // set, so both orders give the same one.
    return onSocketQueue<QByteArray>(
        [this] { return endAddress(m_socket6FD != -1 ? m_socket6FD : m_socket4FD, End::Peer); });
}

QByteArray GCDAsyncSocket::localAddress() const
{
    return onSocketQueue<QByteArray>(
        [this] { return endAddress(m_socket6FD != -1 ? m_socket6FD : m_socket4FD, End::Local); });
}

bool GCDAsyncSocket::isIPv4() const
{
    return onSocketQueue<bool>([this] { return m_socket4FD != -1; });
}

bool GCDAsyncSocket::isIPv6() const
{
    return onSocketQueue<bool>([this] { return m_socket6FD != -1; });
}

int GCDAsyncSocket::socketFD() const
{
    // Off the socket queue the descriptor may change at any moment, so -1 is answered instead.
    return isOnSocketQueue() ? preferredFD(m_socket4FD, m_socket6FD) : -1;
}

int GCDAsyncSocket::socket4FD() const
{
    return isOnSocketQueue() ? m_socket4FD : -1;
}

int GCDAsyncSocket::socket6FD() const
{
    return isOnSocketQueue() ? m_socket6FD : -1;
}

void GCDAsyncSocket::performBlock(const std::function<void()> &block)
{
    HM_ASSERT(!isOnSocketQueue(), QStringLiteral("performBlock must not be called from the socket queue"));
    // A sync onto the serial socket queue from that same queue would deadlock, hence the
    // assertion.
    m_socketQueue->sync(block);
}

// ---- Progress ----

namespace {

float progressOf(std::size_t done, std::size_t total)
{
    // Example: 250 of 1000 bytes gives 0.25; a total of 0 counts as finished, 1.0.
    return total == 0 ? 1.0F : float(double(done) / double(total));
}

} // namespace

float GCDAsyncSocket::progressOfReadReturningTag(long *tagPtr, std::size_t *donePtr, std::size_t *totalPtr) const
{
    // NaN stays when there is no current plain read, so a caller can tell no read apart from zero
    // progress.
    float result = std::nanf("");
    runOnSocketQueue([&] {
        // The TLS request counts as no read.
        const GCDAsyncReadPacket *packet = m_currentRead && !m_currentRead->special ? m_currentRead.get() : nullptr;
        if (tagPtr != nullptr)
            *tagPtr = packet != nullptr ? packet->tag : 0;
        if (donePtr != nullptr)
            *donePtr = packet != nullptr ? packet->bytesDone : 0;
        if (totalPtr != nullptr)
            *totalPtr = packet != nullptr ? packet->readLength : 0;
        if (packet != nullptr)
            result = progressOf(packet->bytesDone, packet->readLength);
    });
    return result;
}

float GCDAsyncSocket::progressOfWriteReturningTag(long *tagPtr, std::size_t *donePtr, std::size_t *totalPtr) const
{
    float result = std::nanf("");
    runOnSocketQueue([&] {
        const GCDAsyncWritePacket *packet = m_currentWrite && !m_currentWrite->special ? m_currentWrite.get() : nullptr;
        // A write's total is its buffer size.
        const std::size_t total = packet != nullptr ? std::size_t(packet->buffer.size()) : 0;
        if (tagPtr != nullptr)
            *tagPtr = packet != nullptr ? packet->tag : 0;
        if (donePtr != nullptr)
            *donePtr = packet != nullptr ? packet->bytesDone : 0;
        if (totalPtr != nullptr)
            *totalPtr = total;
        if (packet != nullptr)
            result = progressOf(packet->bytesDone, total);
    });
    return result;
}

// ---- Timers ----

std::shared_ptr<platform::DispatchTimer> GCDAsyncSocket::startTimer(double timeout,
                                                                   std::function<void(GCDAsyncSocket &)> handler)
{
    // One-shot: the timer fires after timeout seconds. doTimeoutWithExtension reschedules this
    // same timer. The handler locks a weak pointer, so a firing after the socket is gone does
    // nothing.
    auto timer = platform::DispatchTimer::create(m_socketQueue);
    timer->setEventHandler([weak = weak_from_this(), handler = std::move(handler)] {
        if (const auto socket = weak.lock())
            handler(*socket);
    });
    timer->schedule(platform::durationFromSeconds(timeout), platform::DispatchDuration::zero());
    timer->resume();
    return timer;
}

// ---- The steps the read and the write half take alike ----

const GCDAsyncSocket::Half<GCDAsyncReadPacket> GCDAsyncSocket::kReadHalf = {
    &GCDAsyncSocket::m_readQueue,
    &GCDAsyncSocket::m_currentRead,
    &GCDAsyncSocket::m_readTimer,
    kStartingReadTLS,
    kReadsPaused,
    kDisconnectAfterReads,
    &GCDAsyncSocketDelegate::socketShouldTimeoutReadWithTag,
    &GCDAsyncSocket::maybeDequeueRead,
    &GCDAsyncSocket::doReadData,
    &GCDAsyncSocket::suspendReadSource,
    &GCDAsyncSocket::readTimeoutError};
// The field order matches kReadHalf: queue, current packet, timer, three flags, then the delegate
// question and the member functions the shared steps call. Both are static, so the &half captured
// by timer and delegate lambdas stays valid.
const GCDAsyncSocket::Half<GCDAsyncWritePacket> GCDAsyncSocket::kWriteHalf = {
    &GCDAsyncSocket::m_writeQueue,
    &GCDAsyncSocket::m_currentWrite,
    &GCDAsyncSocket::m_writeTimer,
    kStartingWriteTLS,
    kWritesPaused,
    kDisconnectAfterWrites,
    &GCDAsyncSocketDelegate::socketShouldTimeoutWriteWithTag,
    &GCDAsyncSocket::maybeDequeueWrite,
    &GCDAsyncSocket::doWriteData,
    &GCDAsyncSocket::suspendWriteSource,
    &GCDAsyncSocket::writeTimeoutError};

template <typename Packet> void GCDAsyncSocket::enqueue(const Half<Packet> &half, std::shared_ptr<Packet> packet)
{
    // Packets given after a close or after a disconnect-after request are dropped without notice.
    queueOnSocketQueue([&half, packet = std::move(packet)](GCDAsyncSocket &socket) {
        if ((socket.m_flags & kSocketStarted) == 0 || (socket.m_flags & kForbidReadsWrites) != 0)
            return;
        (socket.*half.queue).push_back(packet);
        (socket.*half.maybeDequeue)();
    });
}

template <typename Packet, typename Other>
bool GCDAsyncSocket::startNextPacketOrClose(const Half<Packet> &half, const Half<Other> &other)
{
    HM_ASSERT(isOnSocketQueue(), QStringLiteral("Must be dispatched on socketQueue"));
    std::deque<std::shared_ptr<Packet>> &queue = this->*half.queue;
    // Returns false when a packet is already running, the socket is unconnected, a packet was just
    // started, or the socket closed. It returns true only when this half is idle with nothing
    // queued and no disconnect-after request of its own.
    if (this->*half.current || (m_flags & kConnected) == 0)
        return false;
    if (queue.empty()) {
        if ((m_flags & half.disconnectAfterFlag) == 0)
            return true;
        // Example: reads are drained with kDisconnectAfterReads set. If kDisconnectAfterWrites is
        // also set and a write is still queued, the close waits for the write half; otherwise it
        // closes now.
        const bool otherPending = !(this->*other.queue).empty() || this->*other.current;
        if ((m_flags & other.disconnectAfterFlag) == 0 || !otherPending)
            closeWithError(PlatformError());
        return false;
    }
    const std::shared_ptr<Packet> packet = queue.front();
    this->*half.current = packet;
    queue.pop_front();
    // A special packet marks the TLS start: it stays current, and no timer is started for it.
    if (packet->special) {
        m_flags |= half.startingTLSFlag;
        maybeStartTLS();
        return false;
    }
    setupTimer(half, packet->timeout);
    (this->*half.moveBytes)();
    return false;
}

template <typename Packet, typename Other>
bool GCDAsyncSocket::waitsForTLS(const Half<Packet> &half, const Half<Other> &other)
{
    // While this half is starting TLS it moves no bytes. If the other half has reached its TLS
    // point too and a context exists, the handshake continues; otherwise this half's source is
    // suspended. Returns true whenever this half is waiting.
    if ((m_flags & half.startingTLSFlag) == 0)
        return false;
    if ((m_flags & other.startingTLSFlag) != 0 && m_sslContext)
        ssl_continueSSLHandshake();
    else
        (this->*half.suspendSource)();
    return true;
}

template <typename Packet> void GCDAsyncSocket::endCurrent(const Half<Packet> &half)
{
    // The timer is cancelled before the packet is released, so a late firing finds no current
    // packet and does nothing.
    platform::cancelAndRelease(this->*half.timer);
    (this->*half.current).reset();
}

template <typename Packet> void GCDAsyncSocket::setupTimer(const Half<Packet> &half, double timeout)
{
    if (timeout < 0)
        return;
    this->*half.timer = startTimer(timeout, [&half](GCDAsyncSocket &socket) { socket.doTimeout(half); });
}

template <typename Packet> void GCDAsyncSocket::doTimeout(const Half<Packet> &half)
{
    // This shared_ptr is captured for the answer, which compares it with the then-current packet.
    const std::shared_ptr<Packet> packet = this->*half.current;
    if (!packet)
        return;
    // The half moves no bytes while the delegate decides, so bytesDone holds still.
    m_flags |= half.pausedFlag;
    const long tag = packet->tag;
    // elapsed is the packet's total timeout, including earlier extensions; for example, 10 s plus
    // an extension of 5 reports 15 on the next ask.
    const double elapsed = packet->timeout;
    const std::size_t bytesDone = packet->bytesDone;
    askDelegate(
        [&half, tag, elapsed, bytesDone](GCDAsyncSocketDelegate &delegate, GCDAsyncSocket *sock) {
            return (delegate.*half.shouldTimeout)(sock, tag, elapsed, bytesDone);
        },
        [&half, packet](GCDAsyncSocket &socket, double extension) {
            socket.doTimeoutWithExtension(half, packet, extension);
        });
}

template <typename Packet>
void GCDAsyncSocket::doTimeoutWithExtension(const Half<Packet> &half, const std::shared_ptr<Packet> &packet,
                                            double extension)
{
    // The packet may have gone, or another taken its place, while the delegate decided.
    if (this->*half.current != packet)
        return;
    // An answer of 0 or less closes with the half's timeout error; this includes the 0 given when
    // no delegate is there.
    if (extension <= 0.0) {
        closeWithError(half.timeoutError());
        return;
    }
    packet->timeout += extension;
    (this->*half.timer)->schedule(platform::durationFromSeconds(extension), platform::DispatchDuration::zero());
    m_flags &= ~half.pausedFlag;
    (this->*half.moveBytes)();
}

// The templates are defined only in this file; these instantiations let calls from other files
// link.
template void GCDAsyncSocket::enqueue(const Half<GCDAsyncReadPacket> &, std::shared_ptr<GCDAsyncReadPacket>);
template void GCDAsyncSocket::enqueue(const Half<GCDAsyncWritePacket> &, std::shared_ptr<GCDAsyncWritePacket>);
template bool GCDAsyncSocket::startNextPacketOrClose(const Half<GCDAsyncReadPacket> &,
                                                     const Half<GCDAsyncWritePacket> &);
template bool GCDAsyncSocket::startNextPacketOrClose(const Half<GCDAsyncWritePacket> &,
                                                     const Half<GCDAsyncReadPacket> &);
template bool GCDAsyncSocket::waitsForTLS(const Half<GCDAsyncReadPacket> &, const Half<GCDAsyncWritePacket> &);
template bool GCDAsyncSocket::waitsForTLS(const Half<GCDAsyncWritePacket> &, const Half<GCDAsyncReadPacket> &);
template void GCDAsyncSocket::endCurrent(const Half<GCDAsyncReadPacket> &);
template void GCDAsyncSocket::endCurrent(const Half<GCDAsyncWritePacket> &);

QByteArray GCDAsyncSocket::CRLFData()
{
    return QByteArrayLiteral("\r\n");
}

QByteArray GCDAsyncSocket::CRData()
{
    return QByteArrayLiteral("\r");
}

QByteArray GCDAsyncSocket::LFData()
{
    return QByteArrayLiteral("\n");
}

QByteArray GCDAsyncSocket::ZeroData()
{
    // Built with a count, so the result holds exactly one zero byte.
    return QByteArray(1, '\0');
}
