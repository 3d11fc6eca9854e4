// Debian's microsocks as a real SOCKS5 peer, on a free loopback port, ended by its pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace orvantix::testing {

class Microsocks {
  public:
    // Started and listening, with user name and password authentication when `username` is not
    // empty; nullptr with the reason in `why_not` when it cannot run here.
    static std::unique_ptr<Microsocks> start(const std::string& username,
                                             const std::string& password, std::string* why_not);
    ~Microsocks();
    Microsocks(const Microsocks&) = delete;
    Microsocks& operator=(const Microsocks&) = delete;

    int port() const { return port_; }

  private:
    Microsocks(pid_t pid, int port) : pid_(pid), port_(port) {}
    pid_t pid_;
    int port_;
};

// Echoes every byte back on each connection.
class EchoServer {
  public:
    EchoServer();
    ~EchoServer();
    int port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvantix::testing
