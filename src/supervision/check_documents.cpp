/*
 * Checks that a server can be tested, and builds the sing-box document that tests many servers at
 * once. check_testable builds each entry's configuration only to see whether the builder throws,
 * then adds its own REALITY parameter check. build_native_document gives every entry its own
 * loopback inbound, named from entry_tag plus "-in", an outbound under the entry's tag, and a rule
 * pairing the two, so traffic on each port reaches exactly one server.
 */
#include "supervision/check_documents.h"

#include <algorithm>
#include <string>

#include "base/errors.h"
#include "tunnel/singbox_config.h"

namespace orvantix::server_tester {

namespace {

using json::Json;

// A key of 32 bytes is 43 characters of the URL-safe alphabet without padding.
bool is_reality_key(std::string_view key) {
    // Unpadded Base64 of 32 bytes takes ceil(32 × 8 / 6) = ceil(42.67) = 43 characters.
    constexpr std::size_t kKeyLength = 43;
    return key.size() == kKeyLength && std::all_of(key.begin(), key.end(), [](char c) {
               // Only the URL-safe alphabet is accepted, so '+', '/' and '=' padding all fail.
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// Up to 8 bytes in hex: whole bytes only.
bool is_short_id(std::string_view id) {
    // Sixteen hex digits are 8 bytes, and an even length keeps whole bytes, so "abc" fails. An
    // empty id passes: its length 0 is even and all_of over nothing is true.
    constexpr std::size_t kMaxDigits = 16;
    return id.size() <= kMaxDigits && id.size() % 2 == 0 &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

void check_reality(const vless::VlessServer& server) {
    // Hysteria2 servers, and servers whose security is not REALITY, carry no key or short id to
    // check.
    if (server.protocol == "hysteria2" || server.security != "reality") {
        return;
    }
    // A missing key becomes an empty string, which fails the 43-character length test.
    if (!is_reality_key(server.pbk.value_or(""))) {
        throw InvalidValueError("Неверный открытый ключ REALITY");
    }
    if (!is_short_id(server.sid.value_or(""))) {
        throw InvalidValueError("Неверный короткий идентификатор REALITY");
    }
}

// For example, entry tag "s3" gives inbound "s3-in".
std::string inbound_tag(const TestEntry& entry) {
    return entry.tag + "-in";
}

}  // namespace

std::string entry_tag(std::size_t position) {
    std::string tag(1, 's');
    // For example, position 12 gives "s12".
    tag += std::to_string(position);
    return tag;
}

void check_testable(const TestEntry& entry, std::string_view interface_name) {
    if (singbox_config::uses_xray(entry.server)) {
        // The built document is thrown away; the call serves only to let the builder throw for
        // this entry alone.
        xray_config::build_xray_config({entry}, interface_name);
    } else {
        singbox_config::build_outbound(entry.server);
    }
    // This runs after the builder, so the builder's own error is reported first.
    check_reality(entry.server);
}

Json build_native_document(const std::vector<TestEntry>& entries, std::string_view interface_name,
                           std::string_view password) {
    Json inbounds = Json::array();
    Json outbounds = Json::array();
    Json rules = Json::array();
    for (const TestEntry& entry : entries) {
        inbounds.push_back(Json::object(
            {{"type", "mixed"},
             {"tag", inbound_tag(entry)},
             {"listen", "127.0.0.1"},
             {"listen_port", entry.port},
             {"users",
              Json::array({Json::object({{"username", kChecksUser}, {"password", password}})})}}));
        Json outbound = singbox_config::build_outbound(entry.server, entry.tag);
        // The outbound's traffic is sent through interface_name.
        outbound["bind_interface"] = interface_name;
        outbounds.push_back(std::move(outbound));
        // One rule per entry maps its inbound tag to its outbound tag, so a connection to
        // entry.port is carried by that server alone.
        rules.push_back(Json::object(
            {{"inbound", Json::array({inbound_tag(entry)})}, {"outbound", entry.tag}}));
    }
    return Json::object(
        {{"log", Json::object({{"level", "warn"}})},
         {"inbounds", std::move(inbounds)},
         {"outbounds", std::move(outbounds)},
         {"dns", Json::object({{"servers", Json::array({Json::object(
                                               {{"type", "local"}, {"tag", "local-dns"}})})}})},
         {"route",
          Json::object({{"default_domain_resolver", Json::object({{"server", "local-dns"}})},
                        {"rules", std::move(rules)}})}});
}

}  // namespace orvantix::server_tester
