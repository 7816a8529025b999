// Connecting to a host or an address, accepting connections, the connected descriptor's readiness
// sources, disconnecting and closing.
#include "push/CocoaAsyncSocket/GCDAsyncSocket+Private.h"

#include "push/CocoaAsyncSocket/GCDAsyncReadPacket.h"
#include "push/CocoaAsyncSocket/GCDAsyncWritePacket.h"
#include "platform/dispatch/DispatchFdSource.h"
#include "platform/crypto/SecureTransport.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/foundation/Assert.h"
#include "platform/network/SocketAddress.h"

#include <cerrno>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

using platform::DispatchFdSource;
using platform::DispatchQueue;
using platform::PlatformError;
using platform::net::DescriptorCloser;
using namespace tcpsocket;

namespace {

constexpr int kListenBacklog = 1024;
// Connections taken per readiness event of a listening socket; the source fires again while more wait.
constexpr int kMaxAcceptsPerEvent = 256;

// Sets a configuration error of the message when refused; answers whether not.
bool allows(bool isRefused, const PlatformError &refusal, PlatformError *errPtr)
{
    // Chained with &&, the first refusal writes errPtr and stops the chain, so later checks
    // neither run nor overwrite that error.
    if (isRefused)
        *errPtr = refusal;
    return !isRefused;
}

// Reads only the family out of a sockaddr held in the byte array. The result starts at 0, so an
// address that getHost gives no family for answers 0, which matches neither AF_INET nor AF_INET6.
int familyOf(const QByteArray &address)
{
    int family = 0;
    platform::net::getHost(nullptr, nullptr, &family, address);
    return family;
}

} // namespace

// ---- Accepting ----

bool GCDAsyncSocket::acceptOnPort(quint16 port, PlatformError *errPtr)
{
    return acceptOnInterface(QString(), port, errPtr);
}

// Runs synchronously on the socket queue, so the checks and the descriptor set-up see one
// consistent state. The error is copied out only on failure, and only when errPtr is non-null.
bool GCDAsyncSocket::acceptOnInterface(const QString &interface, quint16 port, PlatformError *errPtr)
{
    bool result = false;
    PlatformError error;
    runOnSocketQueue([&] { result = acceptOnInterfaceNow(interface, port, &error); });
    if (!result && errPtr != nullptr)
        *errPtr = error;
    return result;
}

bool GCDAsyncSocket::preAccept(PlatformError *errPtr) const
{
    // Checks run in this order: delegate, delegate queue, at least one family enabled, not already
    // started. The first one that fails is the error reported.
    return allows(m_delegate.load() == nullptr,
                  badConfigError(QStringLiteral("Attempting to accept without a delegate. Set a delegate first.")),
                  errPtr) &&
           allows(!m_delegateQueue,
                  badConfigError(
                      QStringLiteral("Attempting to accept without a delegate queue. Set a delegate queue first.")),
                  errPtr) &&
           allows((m_config & kIPv4Disabled) != 0 && (m_config & kIPv6Disabled) != 0,
                  badConfigError(QStringLiteral(
                      "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.")),
                  errPtr) &&
           allows((m_flags & kSocketStarted) != 0,
                  badConfigError(QStringLiteral(
                      "Attempting to accept while connected or accepting connections. Disconnect first.")),
                  errPtr);
}

bool GCDAsyncSocket::acceptOnInterfaceNow(const QString &interface, quint16 port, PlatformError *errPtr)
{
    // The queues are cleared only after the checks pass. kSocketStarted is set last, once a
    // listener is watched, so on any failure the socket stays unstarted and accept can be tried
    // again.
    if (!preAccept(errPtr))
        return false;
    m_readQueue.clear();
    m_writeQueue.clear();
    QByteArray interface4;
    QByteArray interface6;
    if (!resolveInterface(interface, port, &interface4, &interface6, errPtr))
        return false;
    // resolveInterface has already refused a disabled family that has no alternative. Here the
    // disabled family's address is dropped, so no listener opens for it.
    if ((m_config & kIPv4Disabled) != 0)
        interface4.clear();
    if ((m_config & kIPv6Disabled) != 0)
        interface6.clear();
    if (!listenOn(interface4, interface6, errPtr))
        return false;
    m_flags |= kSocketStarted;
    return true;
}

// IPv4 is opened first because a system-chosen IPv4 port must be known before the IPv6 address can
// reuse it. A failure on the IPv6 side, or while setting up the watching, closes both descriptors
// and leaves m_socket4FD and m_socket6FD at -1.
bool GCDAsyncSocket::listenOn(const QByteArray &interface4, QByteArray interface6, PlatformError *errPtr)
{
    if (!interface4.isEmpty()) {
        m_socket4FD = createListeningSocket(interface4, errPtr);
        if (m_socket4FD == -1)
            return false;
        m_socket4Closer = std::make_shared<DescriptorCloser>(m_socket4FD);
    }
    // Example: interface4 is any-address with port 0 and the system gives it 51234. interface6
    // also carries port 0, so it is rewritten to 51234 before binding. An interface6 that already
    // names a nonzero port is kept as it is.
    if (!interface6.isEmpty()) {
        // Port 0 lets the system choose; both families then listen on the port IPv4 was given.
        if (!interface4.isEmpty() && platform::net::withPort(interface6, 0) == interface6)
            interface6 = platform::net::withPort(interface6, localPort4());
        m_socket6FD = createListeningSocket(interface6, errPtr);
        if (m_socket6FD == -1) {
            closeDescriptors();
            return false;
        }
        m_socket6Closer = std::make_shared<DescriptorCloser>(m_socket6FD);
    }
    // Sources are set up only after both descriptors exist, because setupAcceptSource chooses the
    // closer and the source member by comparing fd with m_socket4FD.
    const bool isWatched = (m_socket4FD == -1 || setupAcceptSource(m_socket4FD)) &&
                           (m_socket6FD == -1 || setupAcceptSource(m_socket6FD));
    if (!isWatched) {
        *errPtr = otherError(QStringLiteral("Error watching the listening socket for connections"));
        closeDescriptors();
    }
    return isWatched;
}

// Opens a socket of the address's family through openLocalSocket, whose message names the
// address-reuse step, then binds and listens. Each later failure hands the descriptor to
// failSocketSetup and returns its result; listenOn treats -1 as failure.
int GCDAsyncSocket::createListeningSocket(const QByteArray &interfaceAddr, PlatformError *errPtr) const
{
    const int fd = platform::net::openLocalSocket(familyOf(interfaceAddr), SOCK_STREAM,
                                                  "Error enabling address reuse (setsockopt)", errPtr);
    if (fd == -1)
        return -1;
    // The byte array's size is passed as the sockaddr length, so it must hold exactly one
    // sockaddr_in or sockaddr_in6.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(interfaceAddr.constData()), socklen_t(interfaceAddr.size())) == -1)
        return platform::net::failSocketSetup(fd, "Error in bind() function", errPtr);
    if (::listen(fd, kListenBacklog) == -1)
        return platform::net::failSocketSetup(fd, "Error in listen() function", errPtr);
    return fd;
}

bool GCDAsyncSocket::setupAcceptSource(int fd)
{
    // The event handler holds only a weak pointer, so an event that arrives after the socket is
    // gone does nothing. The empty cancel handler holds a copy of the family's closer, which keeps
    // the descriptor open until the source is cancelled and the handler is released.
    auto source = DispatchFdSource::createRead(fd, m_socketQueue);
    if (!source)
        return false;
    (*source)->setEventHandler([weak = weak_from_this(), fd] {
        if (const auto self = weak.lock())
            self->acceptPending(fd);
    });
    (*source)->setCancelHandler([closer = fd == m_socket4FD ? m_socket4Closer : m_socket6Closer] {});
    (fd == m_socket4FD ? m_accept4Source : m_accept6Source) = *source;
    (*source)->resume();
    return true;
}

void GCDAsyncSocket::acceptPending(int parentSocketFD)
{
    // Readiness gives no count of waiting connections: take them until none is left.
    for (int accepted = 0; accepted < kMaxAcceptsPerEvent; ++accepted) {
        // Stops at the first failed accept4, which includes the would-block case once the backlog
        // is empty. After 256 connections in one event, the rest are left to the next firing.
        if (!doAccept(parentSocketFD))
            return;
    }
}

bool GCDAsyncSocket::doAccept(int parentSocketFD)
{
    // sockaddr_storage fits either family. Only ss_family is used from it; the peer address is
    // read again from the child descriptor later.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int childSocketFD =
        ::accept4(parentSocketFD, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (childSocketFD == -1)
        return false;
    if (!m_delegateQueue || m_delegate.load() == nullptr) {
        // Nobody would ever hear of this connection: refuse it rather than keep it open.
        ::close(childSocketFD);
        return true;
    }
    adoptAcceptedSocket(childSocketFD, peer.ss_family);
    return true;
}

void GCDAsyncSocket::adoptAcceptedSocket(int childSocketFD, int family)
{
    // The child's closer is made here and travels inside the delegate-queue task. If the task
    // returns early or set-up fails, dropping that last copy lets go of the descriptor.
    const QByteArray peerAddress = platform::net::peerAddressOf(childSocketFD);
    const auto closer = std::make_shared<DescriptorCloser>(childSocketFD);
    GCDAsyncSocketDelegate *const theDelegate = m_delegate.load();
    const auto theDelegateQueue = m_delegateQueue;
    theDelegateQueue->async([self = shared_from_this(), theDelegate, theDelegateQueue, peerAddress, closer,
                             childSocketFD, family] {
        // The delegate was read on the socket queue and is checked again here. If it has changed
        // meanwhile, the connection is dropped with no report.
        if (self->m_delegate.load() != theDelegate)
            return;
        // Called on the delegate queue before the new socket exists, so the delegate chooses the
        // child's queue before any other callback for it.
        auto childSocketQueue = theDelegate->newSocketQueueForConnectionFromAddress(peerAddress, self.get());
        auto acceptedSocket = create(theDelegate, theDelegateQueue, std::move(childSocketQueue));
        bool isSetUp = false;
        acceptedSocket->runOnSocketQueue([&] {
            (family == AF_INET ? acceptedSocket->m_socket4FD : acceptedSocket->m_socket6FD) = childSocketFD;
            (family == AF_INET ? acceptedSocket->m_socket4Closer : acceptedSocket->m_socket6Closer) = closer;
            // The flags are assigned outright: the accepted socket starts connected without going
            // through the connect path, so it has no connect index or connect timer.
            acceptedSocket->m_flags = kSocketStarted | kConnected;
            isSetUp = acceptedSocket->setupReadAndWriteSourcesForNewlyConnectedSocket(childSocketFD);
        });
        // If the sources cannot be created, the delegate is never told. acceptedSocket is released
        // when the task ends, together with the closer.
        if (!isSetUp)
            return;
        theDelegate->socketDidAcceptNewSocket(self.get(), acceptedSocket);
    });
}

// ---- Interfaces ----

void GCDAsyncSocket::getInterfaceAddress4(QByteArray *interfaceAddr4Ptr, QByteArray *interfaceAddr6Ptr,
                                          const QString &interfaceDescription, quint16 port)
{
    // Example: "en1:8080" with port 0 gives interface "en1" and port 8080. With port 443 the
    // suffix is ignored and 443 stays. A suffix that is not a number in 1..65535, as in "en1:0",
    // leaves port at 0.
    const qsizetype colon = interfaceDescription.indexOf(QLatin1Char(':'));
    QString interface = colon < 0 ? interfaceDescription : interfaceDescription.left(colon);
    if (port == 0 && colon >= 0) {
        bool isNumber = false;
        const int portNumber = interfaceDescription.mid(colon + 1).toInt(&isNumber);
        if (isNumber && portNumber >= 1 && portNumber <= 65535)
            port = quint16(portNumber);
    }
    // An empty name, as in ":8080", names no interface: any address.
    if (interface.isEmpty())
        interface = QString();
    // Fills whichever of the two addresses the interface has; either may stay empty, which
    // resolveInterface checks.
    platform::net::interfaceAddresses(interface, port, interfaceAddr4Ptr, interfaceAddr6Ptr);
}

bool GCDAsyncSocket::resolveInterface(const QString &interface, quint16 port, QByteArray *address4,
                                      QByteArray *address6, PlatformError *errPtr) const
{
    getInterfaceAddress4(address4, address6, interface, port);
    // Refuses, in order: an interface with no address at all, IPv4 disabled with no IPv6 address,
    // then IPv6 disabled with no IPv4 address. It does not clear the disabled family's address;
    // acceptOnInterfaceNow does that itself.
    return allows(address4->isEmpty() && address6->isEmpty(),
                  badParamError(QStringLiteral(
                      "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.")),
                  errPtr) &&
           allows((m_config & kIPv4Disabled) != 0 && address6->isEmpty(),
                  badParamError(QStringLiteral("IPv4 has been disabled and specified interface doesn't support IPv6.")),
                  errPtr) &&
           allows((m_config & kIPv6Disabled) != 0 && address4->isEmpty(),
                  badParamError(QStringLiteral("IPv6 has been disabled and specified interface doesn't support IPv4.")),
                  errPtr);
}

// ---- Connecting ----

bool GCDAsyncSocket::connectToHost(const QString &host, quint16 port, PlatformError *errPtr)
{
    // A timeout of -1 starts no connect timer, because startConnectTimeout ignores negative
    // values.
    return connectToHost(host, port, QString(), -1, errPtr);
}

bool GCDAsyncSocket::connectToHost(const QString &host, quint16 port, double timeout, PlatformError *errPtr)
{
    return connectToHost(host, port, QString(), timeout, errPtr);
}

bool GCDAsyncSocket::connectToHost(const QString &host, quint16 port, const QString &interface, double timeout,
                                   PlatformError *errPtr)
{
    bool result = false;
    PlatformError error;
    runOnSocketQueue([&] {
        // Here the host is only checked for emptiness. Resolving it happens later on a global
        // queue, so the socket queue is never held up by the resolver.
        if (host.isEmpty()) {
            error = badParamError(QStringLiteral(
                "Invalid host parameter (nil or \"\"). Should be a domain name or IP address string."));
            return;
        }
        if (!preConnectWithInterface(interface, &error))
            return;
        // kSocketStarted is set before the lookup is dispatched, so a second connect call is
        // refused by preConnectWithInterface while this one is in flight.
        m_flags |= kSocketStarted;
        // The captured index lets lookupDidSucceed and lookupDidFail ignore a late result once a
        // timeout or a close has raised m_connectIndex.
        const int aConnectIndex = m_connectIndex;
        DispatchQueue::global()->async([weak = weak_from_this(), aConnectIndex, host, port] {
            lookup(weak, aConnectIndex, host, port);
        });
        // One timer covers both the lookup and the connect. Only didConnect, lookupDidFail,
        // doConnectTimeout and closeWithError end it, all through endConnectTimeout.
        startConnectTimeout(timeout);
        result = true;
    });
    if (!result && errPtr != nullptr)
        *errPtr = error;
    return result;
}

bool GCDAsyncSocket::preConnectWithInterface(const QString &interface, PlatformError *errPtr)
{
    HM_ASSERT(isOnSocketQueue(), QStringLiteral("Must be dispatched on socketQueue"));
    // These are the same checks as preAccept, but the started check comes before the family check,
    // so a started socket with both families disabled reports the started error.
    const bool ok =
        allows(m_delegate.load() == nullptr,
               badConfigError(QStringLiteral("Attempting to connect without a delegate. Set a delegate first.")),
               errPtr) &&
        allows(!m_delegateQueue,
               badConfigError(
                   QStringLiteral("Attempting to connect without a delegate queue. Set a delegate queue first.")),
               errPtr) &&
        allows((m_flags & kSocketStarted) != 0,
               badConfigError(
                   QStringLiteral("Attempting to connect while connected or accepting connections. Disconnect first.")),
               errPtr) &&
        allows((m_config & kIPv4Disabled) != 0 && (m_config & kIPv6Disabled) != 0,
               badConfigError(
                   QStringLiteral("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.")),
               errPtr);
    if (!ok)
        return false;
    if (!interface.isEmpty()) {
        QByteArray interface4;
        QByteArray interface6;
        // Resolved with port 0, so only a ":port" suffix in the description fixes a local port.
        // The stored addresses are bound by createConnectSocket and cleared by endConnectTimeout
        // when the attempt ends.
        if (!resolveInterface(interface, 0, &interface4, &interface6, errPtr))
            return false;
        m_connectInterface4 = interface4;
        m_connectInterface6 = interface6;
    }
    m_readQueue.clear();
    m_writeQueue.clear();
    return true;
}

void GCDAsyncSocket::lookup(const std::weak_ptr<GCDAsyncSocket> &weak, int aConnectIndex, const QString &host,
                            quint16 port)
{
    // Runs off the socket queue and touches no socket state; the results go back in a task posted
    // to the socket queue. "localhost" and "loopback" skip the resolver and give both loopback
    // addresses. Only the first address of each family is kept.
    QByteArray address4;
    QByteArray address6;
    PlatformError error;
    if (host == QLatin1String("localhost") || host == QLatin1String("loopback")) {
        address4 = platform::net::loopbackAddress(AF_INET, port);
        address6 = platform::net::loopbackAddress(AF_INET6, port);
    } else {
        int gaiCode = 0;
        const QList<QByteArray> found =
            platform::net::resolvedAddresses(host, port, SOCK_STREAM, IPPROTO_TCP, 0, &gaiCode);
        platform::net::firstOfEachFamily(found, &address4, &address6);
        // A resolver error wins even if some addresses came back. No error with no addresses is
        // reported as EAI_FAIL, so lookupDidSucceed always receives at least one address.
        if (gaiCode != 0)
            error = gaiError(gaiCode);
        else if (address4.isEmpty() && address6.isEmpty())
            error = gaiError(EAI_FAIL);
    }
    // The socket is locked only after the blocking lookup, so a socket released during the lookup
    // receives no result.
    const auto socket = weak.lock();
    if (!socket)
        return;
    socket->postToSocketQueue([aConnectIndex, address4, address6, error](GCDAsyncSocket &self) {
        if (!error.isNull())
            self.lookupDidFail(aConnectIndex, error);
        else
            self.lookupDidSucceed(aConnectIndex, address4, address6);
    });
}

void GCDAsyncSocket::lookupDidSucceed(int aConnectIndex, const QByteArray &address4, const QByteArray &address6)
{
    HM_ASSERT(!address4.isEmpty() || !address6.isEmpty(), QStringLiteral("Expected at least one valid address"));
    // The connect timer is deliberately left running here, since it also covers the connect. Any
    // failure, including one set by connectWithAddress4 through errPtr, closes the socket with
    // that error.
    if (aConnectIndex != m_connectIndex)
        return;
    PlatformError error;
    if ((m_config & kIPv4Disabled) != 0 && address6.isEmpty())
        error = otherError(QStringLiteral("IPv4 has been disabled and DNS lookup found no IPv6 address."));
    else if ((m_config & kIPv6Disabled) != 0 && address4.isEmpty())
        error = otherError(QStringLiteral("IPv6 has been disabled and DNS lookup found no IPv4 address."));
    else
        connectWithAddress4(address4, address6, &error);
    if (!error.isNull())
        closeWithError(error);
}

void GCDAsyncSocket::lookupDidFail(int aConnectIndex, const PlatformError &error)
{
    // Drops a result whose attempt has already ended. Otherwise it ends the attempt and reports
    // the resolver's error through the disconnect callback.
    if (aConnectIndex != m_connectIndex)
        return;
    endConnectTimeout();
    closeWithError(error);
}

int GCDAsyncSocket::createConnectSocket(int family, PlatformError *errPtr)
{
    // The socket is blocking because connect runs as a blocking call on a global queue; didConnect
    // makes it non-blocking afterwards.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        *errPtr = errnoErrorWithReason(QStringLiteral("Error in socket() function"));
        return -1;
    }
    (family == AF_INET ? m_socket4FD : m_socket6FD) = fd;
    (family == AF_INET ? m_socket4Closer : m_socket6Closer) = std::make_shared<DescriptorCloser>(fd);
    const QByteArray &interfaceAddr = family == AF_INET ? m_connectInterface4 : m_connectInterface6;
    if (!interfaceAddr.isEmpty()) {
        // SO_REUSEADDR is set only when the interface names a fixed port. For example, "en1:5000"
        // keeps port 5000; an address with port 0 leaves the choice to the system.
        if (platform::net::withPort(interfaceAddr, 0) != interfaceAddr)
            platform::net::setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(interfaceAddr.constData()), socklen_t(interfaceAddr.size())) ==
            -1) {
            *errPtr = errnoErrorWithReason(QStringLiteral("Error in bind() function"));
            return -1;
        }
    }
    // Linux has no per-socket SIGPIPE switch: every write passes MSG_NOSIGNAL instead.
    return fd;
}

bool GCDAsyncSocket::connectWithAddress4(const QByteArray &address4, const QByteArray &address6, PlatformError *errPtr)
{
    HM_ASSERT(isOnSocketQueue(), QStringLiteral("Must be dispatched on socketQueue"));
    // Only one family is tried: IPv4, unless it is missing or IPv6 is present and preferred.
    // Example: both usable with kPreferIPv6 clear gives IPv4, while IPv4 disabled empties usable4
    // and gives IPv6. If the connect fails, didNotConnect closes the socket with no fallback to
    // the other family.
    const QByteArray usable4 = (m_config & kIPv4Disabled) != 0 ? QByteArray() : address4;
    const QByteArray usable6 = (m_config & kIPv6Disabled) != 0 ? QByteArray() : address6;
    const bool useIPv6 = usable4.isEmpty() || (!usable6.isEmpty() && (m_config & kPreferIPv6) != 0);
    const QByteArray &address = useIPv6 ? usable6 : usable4;
    const int fd = createConnectSocket(useIPv6 ? AF_INET6 : AF_INET, errPtr);
    if (fd == -1)
        return false;
    // The captured index makes a connect result that arrives after a timeout or a close stale.
    const int aConnectIndex = m_connectIndex;
    // The blocking connect holds the descriptor open, so that its number is not reused by another
    // socket while it runs even if this socket closes meanwhile.
    const auto closer = useIPv6 ? m_socket6Closer : m_socket4Closer;
    DispatchQueue::global()->async([weak = weak_from_this(), closer, fd, address, aConnectIndex] {
        const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(address.constData()), socklen_t(address.size()));
        const PlatformError error =
            result == 0 ? PlatformError() : errnoErrorWithReason(QStringLiteral("Error in connect() function"));
        if (const auto socket = weak.lock()) {
            socket->postToSocketQueue([aConnectIndex, error](GCDAsyncSocket &self) {
                if (error.isNull())
                    self.didConnect(aConnectIndex);
                else
                    self.didNotConnect(aConnectIndex, error);
            });
        }
    });
    // True means only that the connect was dispatched. Its outcome arrives later on the socket
    // queue as didConnect or didNotConnect.
    return true;
}

void GCDAsyncSocket::didConnect(int aConnectIndex)
{
    if (aConnectIndex != m_connectIndex)
        return;
    // The delegate hears of the connection before the descriptor is made non-blocking and watched.
    // If either step fails, it then receives a disconnect right after the connect report.
    m_flags |= kConnected;
    endConnectTimeout();
    const int fd = connectedFD();
    const QByteArray peer = platform::net::peerAddressOf(fd);
    QString host;
    quint16 port = 0;
    platform::net::getHost(&host, &port, nullptr, peer);
    notifyDelegate([host, port](GCDAsyncSocketDelegate &delegate, GCDAsyncSocket *sock) {
        delegate.socketDidConnectToHost(sock, host, port);
    });
    if (!platform::net::setNonBlocking(fd)) {
        closeWithError(otherError(QStringLiteral("Error enabling non-blocking IO on socket (fcntl)")));
        return;
    }
    if (!setupReadAndWriteSourcesForNewlyConnectedSocket(fd)) {
        closeWithError(otherError(QStringLiteral("Error watching the socket for readiness")));
        return;
    }
    // Reads and writes queued while connecting start only now that the sources exist.
    maybeDequeueRead();
    maybeDequeueWrite();
}

void GCDAsyncSocket::didNotConnect(int aConnectIndex, const PlatformError &error)
{
    // Reports connect's errno error, unless the attempt has already ended.
    if (aConnectIndex != m_connectIndex)
        return;
    closeWithError(error);
}

bool GCDAsyncSocket::connectToAddress(const QByteArray &remoteAddr, PlatformError *errPtr)
{
    return connectToAddress(remoteAddr, QString(), -1, errPtr);
}

bool GCDAsyncSocket::connectToAddress(const QByteArray &remoteAddr, double timeout, PlatformError *errPtr)
{
    return connectToAddress(remoteAddr, QString(), timeout, errPtr);
}

bool GCDAsyncSocket::connectToAddress(const QByteArray &remoteAddr, const QString &interface, double timeout,
                                      PlatformError *errPtr)
{
    bool result = false;
    PlatformError error;
    runOnSocketQueue([&] {
        const int family = familyOf(remoteAddr);
        // The size check rejects a matching family with the wrong length. Example: a 16-byte
        // AF_INET address, the size of sockaddr_in, passes; the same family with 28 bytes does
        // not.
        const bool isIPv4 = family == AF_INET && remoteAddr.size() == qsizetype(sizeof(sockaddr_in));
        const bool isIPv6 = family == AF_INET6 && remoteAddr.size() == qsizetype(sizeof(sockaddr_in6));
        const bool ok =
            allows(!isIPv4 && !isIPv6, badParamError(QStringLiteral("A valid IPv4 or IPv6 address was not given")),
                   &error) &&
            allows(isIPv4 && (m_config & kIPv4Disabled) != 0,
                   badParamError(QStringLiteral("IPv4 has been disabled and an IPv4 address was passed.")), &error) &&
            allows(isIPv6 && (m_config & kIPv6Disabled) != 0,
                   badParamError(QStringLiteral("IPv6 has been disabled and an IPv6 address was passed.")), &error) &&
            preConnectWithInterface(interface, &error);
        if (!ok)
            return;
        // Unlike connectToHost, the socket is created here, synchronously, so errors from socket()
        // or bind() reach the caller. On failure the descriptor and the bound interface are
        // dropped by hand, because kSocketStarted is not yet set.
        if (!connectWithAddress4(isIPv4 ? remoteAddr : QByteArray(), isIPv6 ? remoteAddr : QByteArray(), &error)) {
            closeDescriptors();
            m_connectInterface4.clear();
            m_connectInterface6.clear();
            return;
        }
        // kSocketStarted is set only after connect is dispatched, whereas connectToHost sets it
        // before the lookup.
        m_flags |= kSocketStarted;
        startConnectTimeout(timeout);
        result = true;
    });
    if (!result && errPtr != nullptr)
        *errPtr = error;
    return result;
}

// ---- Connect timeout ----

void GCDAsyncSocket::startConnectTimeout(double timeout)
{
    if (timeout < 0)
        return;
    m_connectTimer = startTimer(timeout, [](GCDAsyncSocket &socket) { socket.doConnectTimeout(); });
}

void GCDAsyncSocket::endConnectTimeout()
{
    // Called alike on success, failure, timeout and close. Raising the index makes every captured
    // aConnectIndex stale, and clearing the interfaces means the next attempt binds only to what
    // it asks for.
    platform::cancelAndRelease(m_connectTimer);
    // Every lookup or connect result still on its way belongs to an attempt that is over.
    ++m_connectIndex;
    m_connectInterface4.clear();
    m_connectInterface6.clear();
}

void GCDAsyncSocket::doConnectTimeout()
{
    // The index is raised before the close, so a connect result that arrives after the timeout is
    // ignored rather than reported a second time.
    endConnectTimeout();
    closeWithError(connectTimeoutError());
}

// ---- Readiness sources ----

bool GCDAsyncSocket::setupReadAndWriteSourcesForNewlyConnectedSocket(int socketFD)
{
    auto readSource = DispatchFdSource::createRead(socketFD, m_socketQueue);
    auto writeSource = DispatchFdSource::createWrite(socketFD, m_socketQueue);
    // Both sources are created before either is stored, so a failure leaves the socket's current
    // sources untouched.
    if (!readSource || !writeSource)
        return false;
    const std::weak_ptr<GCDAsyncSocket> weak = weak_from_this();
    (*readSource)->setEventHandler([weak](std::int64_t bytesAvailable) {
        const auto self = weak.lock();
        if (!self)
            return;
        self->onReadEvent(bytesAvailable);
    });
    (*writeSource)->setEventHandler([weak] {
        if (const auto self = weak.lock()) {
            // Writability is recorded before doWriteData runs, so it can write at once.
            self->m_flags |= kSocketCanAcceptBytes;
            self->doWriteData();
        }
    });
    // Both cancel handlers hold the descriptor; the last one to run closes it, once neither source
    // watches it any more.
    const auto closer = socketFD == m_socket4FD ? m_socket4Closer : m_socket6Closer;
    (*readSource)->setCancelHandler([closer] {});
    (*writeSource)->setCancelHandler([closer] {});
    m_readSource = *readSource;
    m_writeSource = *writeSource;
    m_socketFDBytesAvailable = 0;
    m_flags &= ~kReadSourceSuspended;
    m_readSource->resume();
    // The read source starts resumed. The write source stays suspended with kSocketCanAcceptBytes
    // set, so the first write is tried at once and the source is resumed only when needed.
    m_flags |= kSocketCanAcceptBytes | kWriteSourceSuspended;
    return true;
}

void GCDAsyncSocket::onReadEvent(std::int64_t bytesAvailable)
{
    // The count comes from FIONREAD. Readable with nothing to read is the end of the stream (or a
    // failed connection), unless a read took the bytes after the event was raised: a peek tells.
    m_socketFDBytesAvailable = std::uint64_t(std::max<std::int64_t>(bytesAvailable, 0));
    if (m_socketFDBytesAvailable > 0) {
        doReadData();
        return;
    }
    char byte = 0;
    const ssize_t peeked = ::recv(connectedFD(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Would-block means the bytes were already taken by an earlier read; the next event is
    // awaited.
    if (peeked < 0 && platform::net::isWouldBlock(errno))
        return;
    if (peeked > 0) {
        // Only one byte is known to be waiting, so doReadData is told 1.
        m_socketFDBytesAvailable = 1;
        doReadData();
        return;
    }
    doReadEOF();
}

void GCDAsyncSocket::suspendReadSource()
{
    setSourceSuspended(m_readSource, kReadSourceSuspended, true);
}

void GCDAsyncSocket::resumeReadSource()
{
    setSourceSuspended(m_readSource, kReadSourceSuspended, false);
}

void GCDAsyncSocket::suspendWriteSource()
{
    setSourceSuspended(m_writeSource, kWriteSourceSuspended, true);
}

void GCDAsyncSocket::resumeWriteSource()
{
    setSourceSuspended(m_writeSource, kWriteSourceSuspended, false);
}

// A source is suspended and resumed in pairs: its flag tells which it needs, so a second call does
// nothing.
void GCDAsyncSocket::setSourceSuspended(const std::shared_ptr<platform::DispatchFdSource> &source,
                                        std::uint32_t suspendedFlag, bool suspended)
{
    // A null source is ignored, as before connecting or after a close.
    if (!source || ((m_flags & suspendedFlag) != 0) == suspended)
        return;
    if (suspended) {
        source->suspend();
        m_flags |= suspendedFlag;
    } else {
        source->resume();
        m_flags &= ~suspendedFlag;
    }
}

int GCDAsyncSocket::connectedFD() const
{
    // IPv4 is checked first; a connected socket has only one of the two descriptors set.
    return m_socket4FD != -1 ? m_socket4FD : m_socket6FD;
}

// ---- Disconnecting and closing ----

void GCDAsyncSocket::disconnect()
{
    runOnSocketQueue([this] {
        // Only a started socket closes and reports. closeWithError clears the flags, so a second
        // disconnect does nothing.
        if ((m_flags & kSocketStarted) != 0)
            closeWithError(PlatformError());
    });
}

void GCDAsyncSocket::requestDisconnectAfter(std::uint32_t disconnectFlags)
{
    // Queued rather than run at once, so it follows packets queued before it. kForbidReadsWrites
    // makes enqueue drop new packets, and maybeClose closes at once if the named halves are
    // already drained.
    queueOnSocketQueue([disconnectFlags](GCDAsyncSocket &socket) {
        if ((socket.m_flags & kSocketStarted) == 0)
            return;
        socket.m_flags |= kForbidReadsWrites | disconnectFlags;
        socket.maybeClose();
    });
}

void GCDAsyncSocket::disconnectAfterReading()
{
    requestDisconnectAfter(kDisconnectAfterReads);
}

void GCDAsyncSocket::disconnectAfterWriting()
{
    requestDisconnectAfter(kDisconnectAfterWrites);
}

void GCDAsyncSocket::disconnectAfterReadingAndWriting()
{
    requestDisconnectAfter(kDisconnectAfterReads | kDisconnectAfterWrites);
}

void GCDAsyncSocket::maybeClose()
{
    HM_ASSERT(isOnSocketQueue(), QStringLiteral("Must be dispatched on socketQueue"));
    const bool readsDrained = m_readQueue.empty() && !m_currentRead;
    const bool writesDrained = m_writeQueue.empty() && !m_currentWrite;
    bool shouldClose = false;
    // Example: with only the read flag, close when reads are drained; with both flags, close when
    // both halves are drained; with only the write flag, close when writes are drained; with
    // neither, never close here.
    if ((m_flags & kDisconnectAfterReads) != 0)
        shouldClose = readsDrained && ((m_flags & kDisconnectAfterWrites) == 0 || writesDrained);
    else if ((m_flags & kDisconnectAfterWrites) != 0)
        shouldClose = writesDrained;
    if (shouldClose)
        closeWithError(PlatformError());
}

void GCDAsyncSocket::closeDescriptors()
{
    // A cancelled source's cancel handler lets go of the descriptor after the source stopped watching.
    for (auto *source : {&m_accept4Source, &m_accept6Source, &m_readSource, &m_writeSource})
        platform::cancelAndRelease(*source);
    m_socket4Closer.reset();
    m_socket6Closer.reset();
    m_socket4FD = -1;
    m_socket6FD = -1;
}

void GCDAsyncSocket::closeWithError(const PlatformError &error)
{
    HM_ASSERT(isOnSocketQueue(), QStringLiteral("Must be dispatched on socketQueue"));
    // The order is: end the connect attempt, end both current packets with their timers, drop
    // queued packets, the pre-buffer and TLS state, then the descriptors. A null error is passed
    // for requested closes.
    endConnectTimeout();
    if (m_currentRead)
        endCurrent(kReadHalf);
    if (m_currentWrite)
        endCurrent(kWriteHalf);
    m_readQueue.clear();
    m_writeQueue.clear();
    m_preBuffer.reset();
    disposeSSL();
    closeDescriptors();
    m_socketFDBytesAvailable = 0;
    // kSocketStarted is read before the flags are zeroed, so only a socket that was started
    // reports a disconnect, and a repeated close reports nothing.
    const bool shouldCallDelegate = (m_flags & kSocketStarted) != 0;
    m_flags = 0;
    if (shouldCallDelegate) {
        notifyDelegate([error](GCDAsyncSocketDelegate &delegate, GCDAsyncSocket *sock) {
            delegate.socketDidDisconnect(sock, error);
        });
    }
}
