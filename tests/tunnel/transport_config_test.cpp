// The transport part of one VLESS server as each core's outbound writes it, side by side: the
// two forms differ on purpose (Xray's ws always names a host).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/singbox_config.h"
#include "tunnel/xray_config.h"

namespace orvantix {
namespace {

using json::Json;

// The optionals tell an absent path, host or sni apart from an empty one. An empty
// singbox_transport expects no "transport" key, and an empty xray_key expects no transport block
// in streamSettings.
struct Case {
    std::string network;
    std::optional<std::string> path, host, sni;
    std::string singbox_transport;  // empty: no "transport" key
    std::string xray_key;           // empty: no transport settings
    std::string xray_settings;
};

// For example, ws with no path or host gives sing-box path "/" and no headers, while Xray fills
// host from the sni "s.example". httpupgrade with empty strings takes the sni as host in both
// cores, and with nothing set at all the host is "". gRPC path "/" gives an empty service name,
// and tcp ignores its path and host.
TEST(TransportConfig, BothCoresFallBackAsTheirFormsSay) {
    const std::string grpc_xray =
        R"({"serviceName": "", "multiMode": false, "idle_timeout": 60, "health_check_timeout": 20})";
    const std::vector<Case> cases{
        {"ws", std::nullopt, std::nullopt, "s.example", R"({"type": "ws", "path": "/"})",
         "wsSettings", R"({"path": "/", "host": "s.example"})"},
        {"ws", "/p", "h.example", "s.example",
         R"({"type": "ws", "path": "/p", "headers": {"Host": "h.example"}})", "wsSettings",
         R"({"path": "/p", "host": "h.example"})"},
        {"httpupgrade", "", "", "s.example",
         R"({"type": "httpupgrade", "path": "/", "host": "s.example"})", "httpupgradeSettings",
         R"({"path": "/", "host": "s.example"})"},
        {"httpupgrade", std::nullopt, std::nullopt, std::nullopt,
         R"({"type": "httpupgrade", "path": "/", "host": ""})", "httpupgradeSettings",
         R"({"path": "/", "host": ""})"},
        {"grpc", "/", std::nullopt, std::nullopt, R"({"type": "grpc", "service_name": ""})",
         "grpcSettings", grpc_xray},
        {"grpc", std::nullopt, std::nullopt, std::nullopt,
         R"({"type": "grpc", "service_name": ""})", "grpcSettings", grpc_xray},
        {"tcp", "/ignored", "h.example", std::nullopt, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network + " path=" + c.path.value_or("<absent>"));
        vless::VlessServer server;
        server.address = "t.example";
        server.port = 443;
        server.uuid = "u";
        server.security = "tls";
        server.network = c.network;
        server.sni = c.sni;
        server.path = c.path;
        server.host = c.host;

        const Json singbox = singbox_config::build_outbound(server);
        if (c.singbox_transport.empty()) {
            EXPECT_FALSE(singbox.contains("transport"));
        } else {
            EXPECT_EQ(json::dump(singbox.at("transport")), c.singbox_transport);
        }

        const Json stream = xray_config::build_xray_outbound(server).at("streamSettings");
        if (c.xray_key.empty()) {
            // Without a transport block, streamSettings holds exactly four keys.
            EXPECT_EQ(stream.size(), 4u) << json::dump(stream);
        } else {
            EXPECT_EQ(json::dump(stream.at(c.xray_key)), c.xray_settings);
        }
    }
}

}  // namespace
}  // namespace orvantix
