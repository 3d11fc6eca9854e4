// Loopback peers for the stand-in core's tests: a named echo server and a small SOCKS5 client.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvantix::stand_in::testing {

// Owns one descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

// A connection to 127.0.0.1:`port` with 5-second send and receive time-outs; invalid when
// refused.
Fd connect_loopback(int port);
// A port that was free on 127.0.0.1 a moment ago.
int free_port();

// Greets every connection with its name and a line feed, then echoes what it receives.
class EchoServer {
  public:
    explicit EchoServer(std::string name);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    int port() const { return port_; }

  private:
    std::string name_;
    int port_ = 0;
    Fd listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// What a SOCKS5 CONNECT through a local inbound ended with.
struct SocksOutcome {
    enum class Stage { MethodRefused, AuthRefused, Replied, Closed };
    Stage stage = Stage::Closed;
    int reply = -1;  // the CONNECT reply code, when replied
    Fd connection;   // the relayed connection, when the reply was 00
};

// Offers password authentication when `username` is not empty, else none. `host` is sent as
// an IPv4 or IPv6 literal when it is one, else as a name.
SocksOutcome socks_connect(int port, const std::string& username, const std::string& password,
                           const std::string& host, int target_port);

// Reads up to and without the next line feed; empty when the connection ends first.
std::string read_line(int fd);
// Sends `text` and reads back as many bytes.
std::string echo(int fd, const std::string& text);

}  // namespace orvantix::stand_in::testing
