#include "document_schema.h"

namespace orvantix::stand_in {

namespace {

constexpr std::string_view kInbound = "inbound";
constexpr std::string_view kOutbound = "outbound";
constexpr std::string_view kListenPort = "listen port";

Schema make() {
    Schema s;
    s.root = "document";
    // Every inbound needs a rule: an unrouted one would leave through another server.
    s.namespaces = {
        {kInbound, false, true}, {kOutbound, false, false}, {kListenPort, false, false}};
    auto& k = s.kinds;
    // These four keys form the whole document; the invocation test shows any other top-level key
    // refused as unknown.
    k["document"].keys = {object("log", "log"), objects("inbounds", "inbound"),
                          objects("outbounds", "outbound"), object("routing", "routing")};
    // The key is "loglevel"; a sing-box document's "level" is refused here.
    k["log"].keys = {text("loglevel").values({"debug", "info", "warning", "error", "none"})};

    k["inbound"].keys = {text("tag").tag(kInbound), text("listen").values({"127.0.0.1"}),
                         integer("port").port().tag(kListenPort),
                         text("protocol").values({"socks"}), object("settings", "socks settings")};
    // auth "password" requires accounts and "noauth" forbids them; accounts holds exactly one
    // account.
    k["socks settings"] = keys(
        {text("auth").values({"password", "noauth"}), boolean("udp"),
         text("ip").values({"127.0.0.1"}), objects("accounts", "account").optional().items(1, 1)},
        {{"auth", "password", {"accounts"}, {}}, {"auth", "noauth", {}, {"accounts"}}});
    k["account"].keys = {text("user").as(Format::NonEmpty), text("pass")};

    k["outbound"].keys = {text("tag").tag(kOutbound), text("protocol").values({"vless"}),
                          object("settings", "vless settings"),
                          object("streamSettings", "stream settings"), object("mux", "mux")};
    k["vless settings"].keys = {objects("vnext", "server").items(1, 1)};
    k["server"].keys = {text("address").as(Format::NonEmpty), integer("port").port(),
                        objects("users", "vless user").items(1, 1)};
    k["vless user"].keys = {text("id").as(Format::NonEmpty),
                            text("encryption").as(Format::NonEmpty),
                            text("flow").optional().as(Format::NonEmpty)};
    // security picks which of realitySettings and tlsSettings is required, the other being
    // forbidden; network does the same for the transport settings, and tcp forbids all three; e.g.
    // ws with tls needs wsSettings and tlsSettings and no other settings.
    k["stream settings"] = keys(
        {text("network").values({"tcp", "grpc", "ws", "httpupgrade"}),
         text("security").values({"tls", "reality"}), object("sockopt", "sockopt"),
         object("realitySettings", "REALITY settings").optional(),
         object("tlsSettings", "TLS settings").optional(),
         object("grpcSettings", "gRPC settings").optional(),
         object("wsSettings", "upgrade settings").optional(),
         object("httpupgradeSettings", "upgrade settings").optional()},
        {
            {"security", "reality", {"realitySettings"}, {"tlsSettings"}},
            {"security", "tls", {"tlsSettings"}, {"realitySettings"}},
            {"network", "tcp", {}, {"grpcSettings", "wsSettings", "httpupgradeSettings"}},
            {"network", "grpc", {"grpcSettings"}, {"wsSettings", "httpupgradeSettings"}},
            {"network", "ws", {"wsSettings"}, {"grpcSettings", "httpupgradeSettings"}},
            {"network", "httpupgrade", {"httpupgradeSettings"}, {"grpcSettings", "wsSettings"}},
        });
    // Each integer must lie between 1 and 86400 inclusive.
    k["sockopt"].keys = {integer("tcpKeepAliveIdle").between(1, 86400),
                         integer("tcpKeepAliveInterval").between(1, 86400),
                         text("interface").as(Format::NonEmpty)};
    k["REALITY settings"].keys = {
        text("serverName").as(Format::NonEmpty), text("fingerprint").as(Format::NonEmpty),
        text("password").as(Format::NonEmpty), text("shortId"), boolean("show")};
    k["TLS settings"].keys = {text("serverName").as(Format::NonEmpty),
                              text("fingerprint").as(Format::NonEmpty), boolean("allowInsecure")};
    k["gRPC settings"].keys = {text("serviceName"), boolean("multiMode"),
                               integer("idle_timeout").between(1, 86400),
                               integer("health_check_timeout").between(1, 86400)};
    // ws and httpupgrade share this kind, so both need a non-empty path.
    k["upgrade settings"].keys = {text("path").as(Format::NonEmpty), text("host")};
    k["mux"].keys = {boolean("enabled")};

    k["routing"].keys = {text("domainStrategy").values({"AsIs", "IPIfNonMatch", "IPOnDemand"}),
                         objects("rules", "rule")};
    // inboundTag lists at least one tag, each naming a declared inbound.
    k["rule"].keys = {text("type").values({"field"}), texts("inboundTag").ref(kInbound).items(1),
                      text("outboundTag").ref(kOutbound)};
    return s;
}

}  // namespace

const Schema& xray_schema() {
    // Built on the first call only; C++ runs this initialization once even when threads call at
    // the same time.
    static const Schema schema = make();
    return schema;
}

}  // namespace orvantix::stand_in
