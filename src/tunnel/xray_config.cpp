/*
 * Writes the Xray configuration that puts VLESS servers behind local SOCKS5 ports. For each entry,
 * build_xray_config makes three things. It adds a loopback SOCKS inbound, a VLESS outbound from
 * build_xray_outbound, and a routing rule joining the two by the entry's tag, so traffic entering
 * one port leaves through that entry's server. The outbound's streamSettings come from
 * stream_settings. That function picks the REALITY or TLS block from security_settings and adds
 * the settings of the grpc, ws or httpupgrade transport.
 */
#include "tunnel/xray_config.h"

#include "base/errors.h"
#include "tunnel/server_fields.h"

namespace orvantix::xray_config {
namespace {

using json::Json;
using server_fields::text_or;

// For REALITY the public key is written under "password". Before this runs, build_xray_outbound
// rejects any REALITY server whose key reads as empty through text_or.
Json security_settings(const vless::VlessServer& server) {
    if (server.security == "reality") {
        return Json::object({{"serverName", server_fields::server_name(server)},
                             {"fingerprint", text_or(server.fp, "chrome")},
                             {"password", *server.pbk},
                             {"shortId", text_or(server.sid, "")},
                             {"show", false}});
    }
    return Json::object({{"serverName", server_fields::server_name(server)},
                         {"fingerprint", text_or(server.fp, "chrome")},
                         {"allowInsecure", false}});
}

Json stream_settings(const vless::VlessServer& server, std::string_view interface_name) {
    // Keep-alive idle 30 and interval 15 are always set; the interface bind is added only for a
    // non-empty name.
    Json sockopt = Json::object({{"tcpKeepAliveIdle", 30}, {"tcpKeepAliveInterval", 15}});
    if (!interface_name.empty()) {
        sockopt["interface"] = interface_name;
    }
    // network and security are copied as given, and any security other than reality gets a
    // tlsSettings block.
    Json stream = Json::object({{"network", server.network},
                                {"security", server.security},
                                {"sockopt", std::move(sockopt)}});
    stream[server.security == "reality" ? "realitySettings" : "tlsSettings"] =
        security_settings(server);
    if (server.network == "grpc") {
        stream["grpcSettings"] =
            Json::object({{"serviceName", server_fields::grpc_service_name(server)},
                          {"multiMode", false},
                          {"idle_timeout", 60},
                          {"health_check_timeout", 20}});
    } else if (server.network == "ws" || server.network == "httpupgrade") {
        // ws and httpupgrade share one shape, with the path defaulting to "/"; any other network,
        // such as tcp, gets no transport block.
        stream[server.network == "ws" ? "wsSettings" : "httpupgradeSettings"] = Json::object(
            {{"path", text_or(server.path, "/")}, {"host", server_fields::upgrade_host(server)}});
    }
    return stream;
}

Json socks_inbound(const XrayEntry& entry, std::string_view username, std::string_view password) {
    // An empty username switches authentication off and omits the accounts list, leaving the
    // password unused.
    Json settings = Json::object(
        {{"auth", username.empty() ? "noauth" : "password"}, {"udp", true}, {"ip", "127.0.0.1"}});
    if (!username.empty()) {
        settings["accounts"] =
            Json::array({Json::object({{"user", username}, {"pass", password}})});
    }
    return Json::object({{"tag", entry.tag},
                         {"listen", "127.0.0.1"},
                         {"port", entry.port},
                         {"protocol", "socks"},
                         {"settings", std::move(settings)}});
}

}  // namespace

Json build_xray_outbound(const vless::VlessServer& server, std::string_view tag,
                         std::string_view interface_name) {
    server_fields::check_vless_transport(server);
    // Checked after the transport, so a server failing both checks reports the transport error.
    if (server.security == "reality" && text_or(server.pbk, "").empty()) {
        throw InvalidValueError("У сервера отсутствует открытый ключ REALITY");
    }
    Json user =
        Json::object({{"id", server.uuid},
                      {"encryption", server.encryption.empty() ? "none" : server.encryption}});
    if (const std::string flow = text_or(server.flow, ""); !flow.empty()) {
        user["flow"] = flow;
    }
    Json vnext = Json::object({{"address", server.address},
                               {"port", server.port},
                               {"users", Json::array({std::move(user)})}});
    return Json::object({{"tag", tag},
                         {"protocol", "vless"},
                         {"settings", Json::object({{"vnext", Json::array({std::move(vnext)})}})},
                         {"streamSettings", stream_settings(server, interface_name)},
                         {"mux", Json::object({{"enabled", false}})}});
}

Json build_xray_config(const std::vector<XrayEntry>& entries, std::string_view interface_name,
                       std::string_view username, std::string_view password) {
    // Checked before any entry, so a missing interface fails even for an empty list. An empty list
    // with an interface yields empty inbounds, outbounds and rules.
    if (interface_name.empty()) {
        throw InvalidValueError("Не найден сетевой интерфейс для подключения");
    }
    Json inbounds = Json::array();
    Json outbounds = Json::array();
    Json rules = Json::array();
    for (const auto& entry : entries) {
        inbounds.push_back(socks_inbound(entry, username, password));
        outbounds.push_back(build_xray_outbound(entry.server, entry.tag, interface_name));
        // Each rule sends one inbound tag to the outbound of the same tag, pairing each port with
        // its server one to one.
        rules.push_back(Json::object({{"type", "field"},
                                      {"inboundTag", Json::array({entry.tag})},
                                      {"outboundTag", entry.tag}}));
    }
    return Json::object(
        {{"log", Json::object({{"loglevel", "warning"}})},
         {"inbounds", std::move(inbounds)},
         {"outbounds", std::move(outbounds)},
         {"routing", Json::object({{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}})}});
}

}  // namespace orvantix::xray_config
