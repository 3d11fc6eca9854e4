// A scripted DNS server over UDP and TCP on one port. Each query is recorded and answered with
// what the responder returns: several replies, one, or none (silence). Over TCP each reply gets
// its two-byte length unless raw TCP replies were asked for; a TCP connection carries one query.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/net/tcp_listener.h"

namespace orvantix::testing {

struct DnsQuery {
    std::uint16_t id = 0;
    std::string name;  // dotted, as the labels came ("a.b")
    std::uint16_t qtype = 0;
    bool tcp = false;
    std::string raw;  // the message (without the TCP length)
};

class DnsServer {
  public:
    using Responder = std::function<std::vector<std::string>(const DnsQuery&)>;

    // Listens on `address` (loopback by default; inside a private network namespace any address
    // of it) on one free port for UDP and TCP. Answers every query with an empty NOERROR reply
    // until told otherwise.
    explicit DnsServer(const std::string& address = "127.0.0.1", int port = 0);
    ~DnsServer();

    int port() const { return port_; }
    void set_responder(Responder responder);
    // Over TCP, send the responder's bytes as they are, without the length.
    void set_raw_tcp(bool raw);
    std::vector<DnsQuery> queries() const;

  private:
    std::vector<std::string> answer(const std::string& message, bool tcp);
    void udp_loop();
    void serve_tcp(int fd);

    mutable std::mutex mutex_;
    Responder responder_;
    bool raw_tcp_ = false;
    std::vector<DnsQuery> queries_;
    int port_ = 0;
    int udp_fd_ = -1;
    int wake_fd_ = -1;
    std::unique_ptr<TcpListener> tcp_;
    std::thread udp_thread_;
};

struct DnsRecord {
    std::uint16_t type = 1;
    std::string rdata;
    std::uint16_t klass = 1;
    std::string owner = std::string("\xC0\x0C", 2);  // a pointer to the question's name
};

DnsRecord a_record(std::string_view ipv4);
DnsRecord aaaa_record(std::string_view ipv6);

// A reply to `query`: its ID, QR and RD set, `rcode`, `extra_flags` (0x0200 sets TC), the
// question as asked and `answers`.
std::string dns_reply(const DnsQuery& query, const std::vector<DnsRecord>& answers = {},
                      unsigned rcode = 0, std::uint16_t extra_flags = 0);

}  // namespace orvantix::testing
