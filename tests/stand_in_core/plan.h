// The stand-in core's reading of a valid document: its local SOCKS5 inbounds and where a
// connection that entered one of them goes, by the document's rules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "document_schema.h"

namespace orvantix::stand_in {

struct Listener {
    std::string tag;
    int port = 0;
    bool password_auth = false;
    std::string username;
    std::string password;
};

struct Target {
    std::string host;  // an IP literal (canonical text) or a name
    int port = 0;
};

// SOCKS5 reply codes the stand-in answers with.
namespace reply {
inline constexpr std::uint8_t kSucceeded = 0x00;
inline constexpr std::uint8_t kGeneralFailure = 0x01;   // target not mapped to loopback
inline constexpr std::uint8_t kNotAllowed = 0x02;       // a rule rejected or took the connection
inline constexpr std::uint8_t kHostUnreachable = 0x04;  // IPv6 refused
inline constexpr std::uint8_t kRefused = 0x05;          // dead server, or the endpoint refused
inline constexpr std::uint8_t kCommandNotSupported = 0x07;
inline constexpr std::uint8_t kAddressTypeNotSupported = 0x08;
}  // namespace reply

struct Route {
    enum class Action { Refuse, Reach, Hop };
    Action action = Action::Refuse;
    std::uint8_t code = reply::kGeneralFailure;  // Refuse: the reply
    std::string server;  // Reach: the server the outbound connects to; empty for "direct"
    int hop_port = 0;    // Hop: the next SOCKS5 proxy on 127.0.0.1 and its credentials
    std::string hop_username;
    std::string hop_password;
};

Route refuse(std::uint8_t code);
Route reach(std::string server);

struct Plan {
    std::vector<Listener> listeners;
    std::function<Route(const std::string& inbound, const Target& target)> route;
};

// `document` has passed `validate` for `role`.
Plan make_plan(Role role, const Json& document);

}  // namespace orvantix::stand_in
