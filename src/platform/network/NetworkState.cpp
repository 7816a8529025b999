// Reading rtnetlink: one dump per kind (links, addresses, routes), each message and attribute
// length-checked as it is parsed.
#include "platform/network/NetworkState.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::net {
namespace {

// Size of one receive buffer. A dump reply arrives as several datagrams, each read whole into this
// buffer; drain uses the same size.
constexpr std::size_t kReceiveBytes = 64 * 1024;
// A dump larger than this is cut off: no machine has that many interfaces and routes.
constexpr int kMaxMessages = 100000;

// NLMSG_OK with its comparisons between the kernel's unsigned length and the bytes left made in one
// type, so that no compiler sees a signed length compared with an unsigned one.
bool messageFits(const nlmsghdr *header, int length)
{
    // The bytes left must hold a header, and the header's own length must be at least a header and
    // no more than what is left. A false answer ends the walk over the current datagram.
    return length >= int(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= unsigned(length);
}

void parseLink(const nlmsghdr *header, NetworkState *state)
{
    // A message too short to hold its fixed part is skipped, not parsed.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(header));
    NetworkLink link;
    link.index = info->ifi_index;
    link.isUp = (info->ifi_flags & IFF_UP) != 0;
    link.isRunning = (info->ifi_flags & IFF_RUNNING) != 0;
    link.isLoopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    state->links.push_back(link);
}

void parseAddress(const nlmsghdr *header, NetworkState *state)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto *info = static_cast<const ifaddrmsg *>(NLMSG_DATA(header));
    // The attribute bytes are what follows the fixed part; RTA_NEXT subtracts from this count as
    // it walks.
    int length = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
    QByteArray address;
    for (const rtattr *attribute = IFA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        // IFA_LOCAL always replaces the address, while IFA_ADDRESS only fills an empty one, so the
        // local attribute wins whichever order they come in.
        if (attribute->rta_type == IFA_LOCAL || (attribute->rta_type == IFA_ADDRESS && address.isEmpty()))
            address = QByteArray(static_cast<const char *>(RTA_DATA(attribute)), qsizetype(RTA_PAYLOAD(attribute)));
    }
    // Any family other than AF_INET is expected to carry 16 bytes. An address of another size,
    // such as a missing or short payload, is dropped.
    const qsizetype expected = info->ifa_family == AF_INET ? 4 : 16;
    if (address.size() == expected)
        state->addresses.push_back({info->ifa_family, int(info->ifa_index), address});
}

void parseRoute(const nlmsghdr *header, NetworkState *state)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return;
    const auto *info = static_cast<const rtmsg *>(NLMSG_DATA(header));
    // Only unicast routes of the main table count; local, broadcast and other tables' entries are
    // ignored.
    if (info->rtm_table != RT_TABLE_MAIN || info->rtm_type != RTN_UNICAST)
        return;
    NetworkRoute route;
    route.family = info->rtm_family;
    // A destination length of 0 marks a default route (see hasDefaultRoute).
    route.prefixLength = info->rtm_dst_len;
    int length = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
    for (const rtattr *attribute = RTM_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const auto *data = static_cast<const char *>(RTA_DATA(attribute));
        if (attribute->rta_type == RTA_DST)
            route.destination = QByteArray(data, qsizetype(RTA_PAYLOAD(attribute)));
        else if (attribute->rta_type == RTA_GATEWAY)
            route.hasGateway = true;
        else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
            std::memcpy(&route.linkIndex, data, sizeof(int));
    }
    // A route without RTA_DST keeps an empty destination, which prefixMatches accepts only when
    // its prefix length is 0.
    state->routes.push_back(route);
}

// One dump request and its replies; false on a socket failure.
bool dump(int fd, std::uint16_t type, int family, NetworkState *state)
{
    // The request is a netlink header followed directly by rtgenmsg, and nlmsg_len covers both.
    struct
    {
        nlmsghdr header;
        rtgenmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // The sequence number is fixed, and replies are not checked against it.
    request.header.nlmsg_seq = 1;
    request.message.rtgen_family = static_cast<unsigned char>(family);
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0)
        return false;
    std::vector<char> buffer(kReceiveBytes);
    // Messages are counted across all datagrams. Reaching kMaxMessages ends the dump as a success
    // with what was parsed so far.
    for (int messages = 0; messages < kMaxMessages;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A receive interrupted by a signal ends the dump as a success with the messages read so
        // far; any other failure, or an empty read, fails it.
        if (got <= 0)
            return errno == EINTR ? true : false;
        int length = int(got);
        for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer.data()); messageFits(header, length);
             header = NLMSG_NEXT(header, length), ++messages) {
            // NLMSG_DONE closes a complete dump; an NLMSG_ERROR reply fails it.
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR)
                return false;
            if (header->nlmsg_type == RTM_NEWLINK)
                parseLink(header, state);
            else if (header->nlmsg_type == RTM_NEWADDR)
                parseAddress(header, state);
            else if (header->nlmsg_type == RTM_NEWROUTE)
                parseRoute(header, state);
        }
    }
    return true;
}

bool prefixMatches(const QByteArray &address, const QByteArray &network, int prefixLength)
{
    // Length 0 matches every address, even one whose size differs from the network's.
    if (prefixLength == 0)
        return true;
    if (network.size() != address.size() || prefixLength > address.size() * 8)
        return false;
    const int wholeBytes = prefixLength / 8;
    if (std::memcmp(address.constData(), network.constData(), std::size_t(wholeBytes)) != 0)
        return false;
    const int bits = prefixLength % 8;
    if (bits == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    return (static_cast<unsigned char>(address[wholeBytes]) & mask) ==
           (static_cast<unsigned char>(network[wholeBytes]) & mask);
}

} // namespace

const NetworkLink *NetworkState::link(int index) const
{
    // Linear search; the first link parsed with that index is answered.
    const auto found = std::find_if(links.begin(), links.end(), [index](const NetworkLink &l) { return l.index == index; });
    return found == links.end() ? nullptr : &*found;
}

bool NetworkState::isLinkActive(int index) const
{
    const NetworkLink *found = link(index);
    return found != nullptr && found->isUp && found->isRunning;
}

bool NetworkState::hasActiveNonLoopbackAddress() const
{
    return std::any_of(addresses.begin(), addresses.end(), [this](const NetworkAddress &a) {
        const NetworkLink *l = link(a.linkIndex);
        // The address counts only when its link is known, is not loopback, and is both up and
        // running.
        return l != nullptr && !l->isLoopback && isLinkActive(a.linkIndex);
    });
}

bool NetworkState::hasDefaultRoute() const
{
    return std::any_of(routes.begin(), routes.end(), [this](const NetworkRoute &r) {
        // Any family's prefix-0 route counts, but only over an active link.
        return r.prefixLength == 0 && isLinkActive(r.linkIndex);
    });
}

const NetworkRoute *NetworkState::routeTo(int family, const QByteArray &address) const
{
    const NetworkRoute *best = nullptr;
    for (const NetworkRoute &route : routes) {
        if (route.family != family || !isLinkActive(route.linkIndex))
            continue;
        if (!prefixMatches(address, route.destination, route.prefixLength))
            continue;
        // Longest prefix wins; on a tie the route parsed first is kept.
        if (best == nullptr || route.prefixLength > best->prefixLength)
            best = &route;
    }
    return best;
}

bool NetworkState::isLocalAddress(int family, const QByteArray &address) const
{
    return std::any_of(addresses.begin(), addresses.end(), [&](const NetworkAddress &a) {
        return a.family == family && a.address == address && isLinkActive(a.linkIndex);
    });
}

bool readNetworkState(NetworkState *state)
{
    *state = NetworkState();
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd == -1)
        return false;
    // One socket serves all three dumps in order (links, addresses, routes), and the first failure
    // stops the rest.
    const bool ok = dump(fd, RTM_GETLINK, AF_UNSPEC, state) && dump(fd, RTM_GETADDR, AF_UNSPEC, state) &&
                    dump(fd, RTM_GETROUTE, AF_UNSPEC, state);
    ::close(fd);
    return ok;
}

NetworkStateWatch::NetworkStateWatch()
{
    // Non-blocking, so drain stops as soon as the queue is empty.
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_fd == -1)
        return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Subscribes to link, IPv4 and IPv6 address, and route changes. Their contents are never
    // parsed; a readable socket only signals that the state changed.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(m_fd);
        // An fd of -1 marks a watch that could not be set up.
        m_fd = -1;
    }
}

NetworkStateWatch::~NetworkStateWatch()
{
    if (m_fd != -1)
        ::close(m_fd);
}

void NetworkStateWatch::drain()
{
    std::vector<char> buffer(kReceiveBytes);
    // Discards up to 1000 queued datagrams, or fewer once recv finds none, so the descriptor stops
    // reporting readable until the next change.
    for (int i = 0; i < 1000 && ::recv(m_fd, buffer.data(), buffer.size(), 0) > 0; ++i) {
    }
}

} // namespace platform::net
