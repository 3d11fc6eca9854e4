// Every refusal of the two document builders: the kind, the exact user message, and which check
// wins when several fail.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "tunnel/singbox_config.h"
#include "tunnel/xray_config.h"

namespace orvantix {
namespace {

using vless::VlessServer;

// The transport message ends with the server's network as given, so an empty network yields this
// prefix alone.
const std::string kTransport = "Неподдерживаемый транспорт сервера: ";
const std::string kSecurity = "У сервера не настроено шифрование TLS/REALITY";
const std::string kNoXray = "Не запущен транспорт Xray";
const std::string kNoInterface = "Не найден сетевой интерфейс для подключения";
const std::string kNoRealityKey = "У сервера отсутствует открытый ключ REALITY";

// Address, port and uuid are fixed, so each case differs only in network, security and the REALITY
// public key, which defaults to a non-empty value.
VlessServer vless_server(std::string network, std::string security,
                         std::optional<std::string> pbk = "PBK") {
    VlessServer server;
    server.address = "r.example.com";
    server.port = 443;
    server.uuid = "uuid-1";
    server.security = std::move(security);
    server.network = std::move(network);
    server.pbk = std::move(pbk);
    return server;
}

// In the cases below, a server with encryption set is refused by build_config with kNoXray before
// its own transport or security is looked at.
VlessServer with_encryption(VlessServer server) {
    server.encryption = "mlkem768x25519plus.native.0rtt.KEY";
    return server;
}

// One expected refusal: a label for SCOPED_TRACE, the call to make and the exact message it must
// carry.
struct Refusal {
    const char* name;
    std::function<void()> call;
    std::string message;
};

// The cases fix the order of checks: sing-box tests transport before security; xray tests the
// interface before any entry, then transport, then security, then the REALITY key.
TEST(ConfigRefusals, EachBuilderRefusesWithItsMessage) {
    using singbox_config::build_config;
    using singbox_config::build_outbound;
    using xray_config::build_xray_config;
    using xray_config::build_xray_outbound;
    const std::vector<Refusal> refusals{
        {"singbox: unknown transport, checked before security",
         [] { build_outbound(vless_server("xhttp", "none")); }, kTransport + "xhttp"},
        {"singbox: empty transport", [] { build_outbound(vless_server("", "tls")); }, kTransport},
        {"singbox: security none", [] { build_outbound(vless_server("tcp", "none")); }, kSecurity},
        {"singbox: empty security", [] { build_outbound(vless_server("ws", "")); }, kSecurity},
        {"singbox: security compared exactly", [] { build_outbound(vless_server("grpc", "TLS")); },
         kSecurity},
        {"singbox: document passes the outbound's error on",
         [] { build_config(vless_server("kcp", "tls")); }, kTransport + "kcp"},
        {"singbox: Xray server without its port",
         [] { build_config(with_encryption(vless_server("tcp", "reality"))); }, kNoXray},
        {"singbox: Xray server's own transport is not sing-box's business",
         [] { build_config(with_encryption(vless_server("xhttp", "none"))); }, kNoXray},
        {"xray: no interface, no entries", [] { build_xray_config({}, ""); }, kNoInterface},
        {"xray: no interface comes before a bad entry",
         [] {
             // This entry would be refused on its own, so the case proves the empty interface is
             // checked first.
             build_xray_config({{"proxy", 1, vless_server("xhttp", "none")}}, "");
         },
         kNoInterface},
        {"xray: unknown transport, checked before security",
         [] { build_xray_outbound(vless_server("xhttp", "none", std::nullopt)); },
         kTransport + "xhttp"},
        {"xray: security none, checked before the key",
         [] { build_xray_outbound(vless_server("tcp", "none", std::nullopt)); }, kSecurity},
        {"xray: REALITY without a key",
         [] { build_xray_outbound(vless_server("tcp", "reality", std::nullopt)); }, kNoRealityKey},
        {"xray: REALITY with an empty key",
         [] { build_xray_outbound(vless_server("grpc", "reality", "")); }, kNoRealityKey},
        {"xray: one unfit entry fails the whole document",
         [] {
             // Entry a is fit; the empty key of b alone must fail the whole document.
             build_xray_config({{"a", 1, vless_server("tcp", "reality")},
                                {"b", 2, vless_server("ws", "reality", "")}},
                               "eth0", "orvantix", "pw");
         },
         kNoRealityKey},
    };
    // A call that returns records a failure and the loop goes on; an exception of another type
    // escapes the try and ends the test.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            r.call();
            ADD_FAILURE() << "no refusal";
        } catch (const InvalidValueError& e) {
            // Compared exactly, so any change in wording or punctuation of a message fails here.
            EXPECT_EQ(e.what(), r.message);
        }
    }
}

}  // namespace
}  // namespace orvantix
