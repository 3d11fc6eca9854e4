// A socket whose every blocking operation is bounded by its own time-out: the connection, each
// whole send, each receive. Descriptors are close-on-exec (cores are forked) and non-blocking;
// interrupted calls are retried with the time that is left, and sends never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace orvantix::net {

using Deadline = SteadyClock::time_point;

// The moment `seconds` from now; a time-out of 0 or less gives a deadline already passed.
Deadline deadline_after(double seconds);

class Socket {
  public:
    Socket() = default;
    // A new socket of `family` (AF_INET, AF_INET6) and `type` (SOCK_STREAM, SOCK_DGRAM).
    Socket(int family, int type);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() noexcept;

    // Seconds that each later operation may block.
    double timeout() const { return timeout_; }
    void set_timeout(double seconds) { timeout_ = seconds; }

    // Connects to the address literal `host` of this socket's family (a name is not resolved;
    // an IPv6 zone is allowed). A UDP socket then only receives from that peer.
    void connect(const std::string& host, int port);
    // Sends every byte of `data`, the whole buffer bounded by one time-out.
    void send_all(std::string_view data);
    // One receive of at most `max` bytes; empty at the end of the stream.
    std::string recv_some(std::size_t max);

    // Waits until the descriptor is ready for `events` (poll flags); TimeoutError at `deadline`.
    void wait_ready(short events, Deadline deadline) const;

  private:
    int fd_ = -1;
    int family_ = 0;
    double timeout_ = 0;
};

// A TCP connection to the address literal `host` (IPv6 when it holds a colon), bounded by
// `timeout`, which the socket keeps for its later operations.
Socket connect_tcp(const std::string& host, int port, double timeout);

}  // namespace orvantix::net
