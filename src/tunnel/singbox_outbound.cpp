/*
 * Turns one server record into the sing-box outbound that reaches it. build_outbound sends
 * hysteria2 servers to hysteria2_outbound and every other protocol down the VLESS path. That path
 * first checks the transport, then joins the fixed VLESS fields with the TLS block from vless_tls
 * and, for ws, grpc and httpupgrade, the transport block from vless_transport. Optional server
 * fields are read through text_or, so an unset value falls back to the default given beside it.
 */
#include "tunnel/server_fields.h"
#include "tunnel/singbox_config.h"

namespace orvantix::singbox_config {
namespace {

using json::Json;
using server_fields::text_or;

// TLS is always on for hysteria2, and only here does the server's insecure flag reach the
// outbound; the VLESS path always writes false.
Json hysteria2_outbound(const vless::VlessServer& server, std::string_view tag) {
    Json outbound =
        Json::object({{"type", "hysteria2"},
                      {"tag", tag},
                      {"server", server.address},
                      {"server_port", server.port},
                      {"password", server.password},
                      {"tls", Json::object({{"enabled", true},
                                            {"server_name", server_fields::server_name(server)},
                                            {"insecure", server.insecure}})}});
    // The obfs block appears only for a non-empty obfs type; its password is written as it is,
    // empty or not.
    if (!server.obfs.empty()) {
        outbound["obfs"] =
            Json::object({{"type", server.obfs}, {"password", server.obfs_password}});
    }
    return outbound;
}

Json vless_tls(const vless::VlessServer& server) {
    // uTLS is always enabled, and an unset fingerprint becomes chrome.
    Json tls = Json::object(
        {{"enabled", true},
         {"server_name", server_fields::server_name(server)},
         {"insecure", false},
         {"utls",
          Json::object({{"enabled", true}, {"fingerprint", text_or(server.fp, "chrome")}})}});
    if (server.security == "reality") {
        // An empty key is written as it is; the server decides.
        tls["reality"] = Json::object({{"enabled", true},
                                       {"public_key", text_or(server.pbk, "")},
                                       {"short_id", text_or(server.sid, "")}});
    }
    return tls;
}

Json vless_transport(const vless::VlessServer& server) {
    if (server.network == "ws") {
        Json transport = Json::object({{"type", "ws"}, {"path", text_or(server.path, "/")}});
        if (const std::string host = text_or(server.host, ""); !host.empty()) {
            transport["headers"] = Json::object({{"Host", host}});
        }
        return transport;
    }
    if (server.network == "grpc") {
        return Json::object(
            {{"type", "grpc"}, {"service_name", server_fields::grpc_service_name(server)}});
    }
    if (server.network == "httpupgrade") {
        return Json::object({{"type", "httpupgrade"},
                             {"path", text_or(server.path, "/")},
                             {"host", server_fields::upgrade_host(server)}});
    }
    // Any network other than the three above also lands here, and build_outbound then writes no
    // transport key at all.
    return nullptr;  // tcp
}

}  // namespace

Json build_outbound(const vless::VlessServer& server, std::string_view tag) {
    if (server.protocol == "hysteria2") {
        return hysteria2_outbound(server, tag);
    }
    // Runs before anything is built, so an unsupported transport throws with no partial outbound;
    // hysteria2 servers never reach this check.
    server_fields::check_vless_transport(server);
    Json outbound = Json::object({{"type", "vless"},
                                  {"tag", tag},
                                  {"server", server.address},
                                  {"server_port", server.port},
                                  {"uuid", server.uuid},
                                  {"packet_encoding", "xudp"}});
    // The flow key is left out entirely when the server's flow is unset or empty.
    if (const std::string flow = text_or(server.flow, ""); !flow.empty()) {
        outbound["flow"] = flow;
    }
    outbound["tls"] = vless_tls(server);
    if (Json transport = vless_transport(server); !transport.is_null()) {
        outbound["transport"] = std::move(transport);
    }
    return outbound;
}

}  // namespace orvantix::singbox_config
