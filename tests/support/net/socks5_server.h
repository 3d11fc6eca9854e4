// A scriptable SOCKS5 server on loopback (RFC 1928 CONNECT, RFC 1929 user name and password).
// Requests go only where the target map says: a mapped host and port are forwarded to a local
// address, every other target is refused with a SOCKS5 error reply, so nothing leaves the machine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/net/tcp_listener.h"

namespace orvantix::testing {

// What one client did, as the server saw it.
struct Socks5Connection {
    std::string greeting;  // the method offer as received
    std::string auth;      // the user name and password sub-negotiation, empty when none
    std::string request;   // the CONNECT request as received
    int atyp = 0;          // address type of the request: 1, 3 or 4
    std::string host;      // the target: IPv4 / compressed IPv6 text, or the name as sent
    int port = 0;
    bool ended = false;          // the connection is over
    bool client_closed = false;  // ... because the client closed it
};

class Socks5Server {
  public:
    struct Credentials {
        std::string username;
        std::string password;
    };
    // What the server does after a scripted reply.
    enum class After { wait_for_close, close };

    // With credentials the server requires user name and password; without, no authentication.
    explicit Socks5Server(std::optional<Credentials> credentials = std::nullopt);
    ~Socks5Server();

    int port() const { return listener_->port(); }

    // CONNECT to `host`:`port` (an IP literal in any form, or a name) goes to `to_host`:`to_port`.
    void map(const std::string& host, int port, const std::string& to_host, int to_port);
    // CONNECT to `host`:`port` is answered with reply code `code`. Unmapped targets get 02.
    void refuse(const std::string& host, int port, std::uint8_t code);

    // Raw bytes in place of the normal reply at one stage, for every later connection; after
    // them the server stops speaking (and closes, with After::close). Empty bytes: no reply.
    void script_greeting_reply(std::string raw, After after = After::wait_for_close);
    void script_auth_reply(std::string raw, After after = After::wait_for_close);
    void script_connect_reply(std::string raw, After after = After::wait_for_close);
    // A pause before each reply.
    void set_reply_delay(double seconds);

    std::vector<Socks5Connection> connections() const;
    // Waits until `count` connections have ended; false on time-out.
    bool wait_for_ended(std::size_t count, double timeout = 5) const;

  private:
    struct Script {
        std::optional<std::string> raw;
        After after = After::wait_for_close;
    };
    struct Target {
        std::string to_host;
        int to_port = 0;
        std::uint8_t refusal = 0;
    };
    void serve(int fd);
    bool reply(int fd, std::size_t index, const std::string& normal, const Script& script);
    void update(std::size_t index, const std::function<void(Socks5Connection&)>& change);
    void finish(std::size_t index, bool client_closed);

    std::optional<Credentials> credentials_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, int>, Target> targets_;
    Script greeting_, auth_, connect_;
    double delay_ = 0;
    std::vector<Socks5Connection> connections_;
    std::unique_ptr<TcpListener> listener_;  // last: stopped first
};

}  // namespace orvantix::testing
