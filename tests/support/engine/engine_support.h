// Helpers of the engine tests: the two kinds of server, and a log of the engine's own that the
// test reads back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log_handler.h"
#include "foundation/runtime_support.h"
#include "foundation/vless.h"

namespace orvantix::vpn_engine::testing {

// A REALITY server carried by sing-box itself.
inline vless::VlessServer plain_server() {
    vless::VlessServer s;
    s.name = "Plain";
    s.address = "v.example";
    s.port = 443;
    s.uuid = "0b7c2a1e-5d4f-4e3a-9c8b-7a6f5e4d3c2b";
    s.flow = "xtls-rprx-vision";
    s.encryption = "none";
    s.security = "reality";
    s.network = "tcp";
    s.sni = "sni.example";
    s.fp = "chrome";
    s.pbk = "PUBKEY";
    s.sid = "ab12";
    return s;
}

// A server with VLESS encryption: carried by the Xray core.
inline vless::VlessServer xray_server() {
    vless::VlessServer s = plain_server();
    s.name = "Xray";
    s.address = "x.example";
    s.encryption = "mlkem768x25519plus.native.0rtt.KEY";
    return s;
}

// A logger writing to `file`, and its records without time stamps.
class TestLog {
  public:
    explicit TestLog(std::filesystem::path file);
    runtime_support::Logger& logger() { return *logger_; }
    // "LEVEL message" of every record so far.
    std::vector<std::string> records() const;

  private:
    std::filesystem::path file_;
    std::unique_ptr<runtime_support::Logger> logger_;
};

}  // namespace orvantix::vpn_engine::testing
