// A TCP listener for test servers: every accepted connection runs its handler on a thread of its
// own. Stopping closes the listener, shuts every open connection down and joins every thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvantix::testing {

class TcpListener {
  public:
    using Handler = std::function<void(int fd)>;  // a blocking socket, closed after the handler

    // Listens on `address` (an IPv4 or IPv6 literal) and `port` (0: any free port).
    TcpListener(const std::string& address, int port, Handler handler);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    int port() const { return port_; }
    void stop();
    bool stopping() const;
    // Waits `seconds`; false when the listener stopped meanwhile.
    bool pause(double seconds) const;

  private:
    void accept_loop();

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    Handler handler_;
    mutable std::mutex mutex_;
    mutable std::condition_variable stopped_cv_;
    bool stopping_ = false;
    std::set<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A blocking close-on-exec socket of the family of `address`, bound to it and `port`; returns the
// descriptor and sets `bound_port`. Throws std::runtime_error.
// With `reuse`, SO_REUSEADDR is set before the bind.
int bind_socket(const std::string& address, int port, int type, int* bound_port, bool reuse = true);

// A free port held shut while the object lives: its socket is bound without SO_REUSEADDR, so no
// other socket can take the port, and answers no one (a TCP one never listens, a UDP one is
// connected to itself), so a connection or datagram to it is refused. A port that was merely
// freed could meanwhile be taken by another test's server running in parallel.
class ClosedPort {
  public:
    // `type` is SOCK_STREAM or SOCK_DGRAM. Throws std::runtime_error.
    explicit ClosedPort(int type, const std::string& address = "127.0.0.1");
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }

  private:
    int port_ = 0;  // before fd_: the bind sets it
    int fd_ = -1;
};

// Every byte of `data` to a blocking socket; false when the peer is gone.
bool write_fully(int fd, std::string_view data);

// Appends exactly `n` bytes from a blocking socket to `out`; false when the peer closes first.
bool read_fully(int fd, std::size_t n, std::string& out);

// Waits until `fd` is readable (true) or `wake_fd` is signalled (false).
bool wait_readable(int fd, int wake_fd);

}  // namespace orvantix::testing
