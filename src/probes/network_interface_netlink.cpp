/*
 * Reads routes and interfaces from the kernel over a NETLINK_ROUTE socket that the constructor
 * opens and binds. ipv4_main_routes and link each build a header-plus-body request stamped with
 * the next value of the shared seq_ counter. They hand it to exchange, which sends it, reads
 * kernel replies with that sequence number, and passes each one to a callback. The route callback
 * flattens each IPv4 main-table route into RouteRows, one per next hop; the link callback takes
 * the interface name and ARP type.
 */
#include "probes/network_interface_netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/errors.h"

namespace orvantix::network_interface::detail {

namespace {

constexpr const char* kReadFailed = "Не удалось прочитать сетевые маршруты";
// A reply datagram larger than this sets MSG_TRUNC, and exchange then fails instead of parsing
// part of it.
constexpr std::size_t kBufferSize = 64 * 1024;

// memcpy avoids an unaligned load from the payload; an attribute shorter than four bytes reads as
// 0.
std::uint32_t read_u32(const rtattr* attr) {
    std::uint32_t v = 0;
    if (RTA_PAYLOAD(attr) >= sizeof v) {
        std::memcpy(&v, RTA_DATA(attr), sizeof v);
    }
    return v;
}

void add_route_rows(const nlmsghdr* msg, std::vector<RouteRow>& rows) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    // Messages too short to hold an rtmsg, and non-IPv4 routes, add no rows.
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof *rt) || rt->rtm_family != AF_INET) {
        return;
    }
    // rtm_table holds only 8 bits; an RTA_TABLE attribute, when present, carries the full table id
    // and overrides it.
    std::uint32_t table = rt->rtm_table;
    RouteRow row;
    // The prefix length becomes a mask: /24 gives 0xFFFFFFFF << 8 = 0xFFFFFF00. /0 is handled
    // separately because shifting a 32-bit value by 32 is undefined.
    row.mask = rt->rtm_dst_len == 0 ? 0 : ~std::uint32_t{0} << (32 - rt->rtm_dst_len);
    const rtattr* multipath = nullptr;
    int len = static_cast<int>(RTM_PAYLOAD(msg));
    for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
            case RTA_TABLE:
                table = read_u32(a);
                break;
            case RTA_DST:
                row.dest = read_u32(a);
                break;
            case RTA_GATEWAY:
                row.next_hop = read_u32(a);
                break;
            case RTA_OIF:
                row.index = static_cast<int>(read_u32(a));
                break;
            case RTA_PRIORITY:
                row.metric = read_u32(a);
                break;
            case RTA_MULTIPATH:
                multipath = a;
                break;
            default:
                break;
        }
    }
    // The table is checked only after the loop because RTA_TABLE can appear anywhere among the
    // attributes.
    if (table != RT_TABLE_MAIN) {
        return;
    }
    if (multipath == nullptr) {
        // A single-path route gives one row with its inline gateway and output interface.
        rows.push_back(row);
        return;
    }
    // One row per next hop, each with the route's metric.
    auto left = static_cast<int>(RTA_PAYLOAD(multipath));
    const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
    while (RTNH_OK(hop, left)) {
        RouteRow hop_row = row;
        hop_row.index = hop->rtnh_ifindex;
        // Reset so that a hop without its own RTA_GATEWAY gets 0 instead of the route-level
        // gateway.
        hop_row.next_hop = 0;
        // A hop's attributes follow its rtnexthop header inside rtnh_len.
        int attr_len = hop->rtnh_len - static_cast<int>(sizeof *hop);
        for (const rtattr* a = RTNH_DATA(hop); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
            if (a->rta_type == RTA_GATEWAY) {
                hop_row.next_hop = read_u32(a);
            }
        }
        rows.push_back(hop_row);
        // Subtracting the aligned length makes RTNH_OK stop at the end of the multipath payload.
        left -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
    }
}

}  // namespace

RouteNetlink::RouteNetlink() {
    // SOCK_CLOEXEC keeps the descriptor out of processes started by exec.
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) {
        throw os_error_from_errno("Нет доступа к таблице маршрутов", errno);
    }
    sockaddr_nl local{};
    // nl_pid stays 0, so the kernel assigns this socket's port id.
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd_);
        throw os_error_from_errno("Нет доступа к таблице маршрутов", err);
    }
}

// A failed constructor throws before the object exists, and copies are deleted, so each valid
// descriptor is closed once.
RouteNetlink::~RouteNetlink() {
    ::close(fd_);
}

namespace {

// Sends one request and hands every message of the answer to `on_message` until the dump ends
// (NLMSG_DONE) or, for a single request, the first answer. Returns false on any failure: a send
// or receive error, an error answer or an interrupted dump.
bool exchange(int fd, nlmsghdr* request, bool dump,
              const std::function<void(const nlmsghdr*)>& on_message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    // Any short send counts as failure, as does an error other than EINTR, which is retried.
    if (sent != static_cast<ssize_t>(request->nlmsg_len)) {
        return false;
    }
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &mh, 0);
        // An interrupted receive is retried with the same buffer.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A closed socket (0) or a truncated datagram ends the exchange as failure.
        if (n <= 0 || (mh.msg_flags & MSG_TRUNC) != 0) {
            return false;
        }
        if (from.nl_pid != 0) {
            continue;  // not from the kernel
        }
        auto left = static_cast<unsigned>(n);
        for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(msg, left);
             msg = NLMSG_NEXT(msg, left)) {
            // Queued replies to an earlier request carry an older sequence number and are skipped.
            if (msg->nlmsg_seq != request->nlmsg_seq) {
                continue;
            }
            // An interrupted dump means the table changed while it was being read, so the rows may
            // be inconsistent.
            if (msg->nlmsg_type == NLMSG_ERROR || (msg->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
                return false;
            }
            if (msg->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            on_message(msg);
            if (!dump) {
                // A non-dump request ends at its first matching message, even if the callback
                // ignored it.
                return true;
            }
        }
    }
}

}  // namespace

std::vector<RouteRow> RouteNetlink::ipv4_main_routes() {
    struct {
        nlmsghdr hdr;
        rtmsg body;
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof req.body);
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Pre-increment makes the first sequence number 1; the counter is shared with link().
    req.hdr.nlmsg_seq = ++seq_;
    req.body.rtm_family = AF_INET;
    std::vector<RouteRow> rows;
    const bool ok = exchange(fd_, &req.hdr, true, [&](const nlmsghdr* msg) {
        // Only RTM_NEWROUTE messages become rows; any other type in the dump is skipped.
        if (msg->nlmsg_type == RTM_NEWROUTE) {
            add_route_rows(msg, rows);
        }
    });
    if (!ok) {
        throw OsError(kReadFailed);
    }
    return rows;
}

std::optional<LinkInfo> RouteNetlink::link(int index) {
    struct {
        nlmsghdr hdr;
        ifinfomsg body;
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof req.body);
    req.hdr.nlmsg_type = RTM_GETLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST;
    req.hdr.nlmsg_seq = ++seq_;
    req.body.ifi_family = AF_UNSPEC;
    // With AF_UNSPEC, the kernel selects the link by this index alone.
    req.body.ifi_index = index;
    std::optional<LinkInfo> info;
    const bool ok = exchange(fd_, &req.hdr, false, [&](const nlmsghdr* msg) {
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
        // A mismatched message leaves info empty, and the lookup yields nullopt.
        if (msg->nlmsg_type != RTM_NEWLINK || msg->nlmsg_len < NLMSG_LENGTH(sizeof *ifi) ||
            ifi->ifi_index != index) {
            return;
        }
        LinkInfo link;
        link.arphrd = ifi->ifi_type;
        int len = static_cast<int>(IFLA_PAYLOAD(msg));
        for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == IFLA_IFNAME) {
                const char* name = static_cast<const char*>(RTA_DATA(a));
                // strnlen bounds the name by the payload and drops the trailing NUL.
                link.name.assign(name, ::strnlen(name, RTA_PAYLOAD(a)));
            }
        }
        // A link without a name counts as not found.
        if (!link.name.empty()) {
            info = std::move(link);
        }
    });
    // A failed exchange, such as an error answer for a vanished interface, gives nullopt rather
    // than an exception.
    return ok ? info : std::nullopt;
}

}  // namespace orvantix::network_interface::detail
