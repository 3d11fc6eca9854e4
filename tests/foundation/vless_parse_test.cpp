#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "foundation/vless.h"
#include "vless_fields.h"

namespace orvantix::vless {
namespace {

using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct FieldCase {
    std::string url;
    Expected expected;
    int index = 0;
};

void expect_fields(const std::vector<FieldCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        VlessServer server;
        ASSERT_NO_THROW(server = parse_vless_url(c.url, c.index));
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(field(server, name), value) << name;
        }
    }
}

struct FailureCase {
    std::string url;
    std::optional<std::string> message;  // nullopt: the splitter's or port reader's own text
};

void expect_failures(const std::vector<FailureCase>& cases) {
    const std::string user_messages[] = {
        "Неверный формат сервера",
        "В настройках сервера нет нужных данных",
        "Некорректный адрес Hysteria2",
        "Неизвестное шифрование Hysteria2",
        "Не указан пароль маскировки Hysteria2",
        "Требуется поддержка отпечатка сертификата Hysteria2",
        "Требуется поддержка ECH Hysteria2",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            parse_vless_url(c.url);
            ADD_FAILURE() << "parsed";
        } catch (const InvalidValueError& e) {
            if (c.message) {
                EXPECT_EQ(e.what(), *c.message);
            } else {
                // Raised before any of the later tests could run.
                for (const auto& m : user_messages) {
                    EXPECT_NE(e.what(), m);
                }
            }
        }
    }
}

TEST(ParseVless, PlainLinkGivesTheWholeRecord) {
    const std::string url = "vless://id@HOST-A#Frankfurt";
    const VlessServer expected{
        .name = "Frankfurt",
        .country = "Germany",
        .country_ru = "Германия",
        .iso2 = "de",
        .flag = "🇩🇪",
        .display_name = "Германия",
        .address = "host-a",
        .port = 443,
        .uuid = "id",
        .flow = std::nullopt,
        .encryption = "none",
        .security = "none",
        .network = "tcp",
        .sni = std::nullopt,
        .fp = std::nullopt,
        .pbk = std::nullopt,
        .sid = std::nullopt,
        .path = std::nullopt,
        .host = std::nullopt,
        .raw_url = url,
        .protocol = "vless",
        .password = "",
        .obfs = "",
        .obfs_password = "",
        .insecure = false,
    };
    EXPECT_EQ(parse_vless_url(url), expected);
}

TEST(ParseVless, RealityLinkGivesTheWholeRecord) {
    const std::string url =
        "vless://0a1b2c3d-0000-4000-8000-00000000abcd@203.0.113.5:8443?encryption=none&flow=xtls-"
        "rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=PUBKEY&sid=ab12&type=tcp&"
        "headerType=none#ORVANTIX%20NL%20AMS";
    const VlessServer expected{
        .name = "ORVANTIX NL AMS",
        .country = "Netherlands",
        .country_ru = "Нидерланды",
        .iso2 = "nl",
        .flag = "🇳🇱",
        .display_name = "Нидерланды",
        .address = "203.0.113.5",
        .port = 8443,
        .uuid = "0a1b2c3d-0000-4000-8000-00000000abcd",
        .flow = "xtls-rprx-vision",
        .encryption = "none",
        .security = "reality",
        .network = "tcp",
        .sni = "www.example.com",
        .fp = "chrome",
        .pbk = "PUBKEY",
        .sid = "ab12",
        .path = std::nullopt,
        .host = std::nullopt,
        .raw_url = url,
        .protocol = "vless",
        .password = "",
        .obfs = "",
        .obfs_password = "",
        .insecure = false,
    };
    EXPECT_EQ(parse_vless_url(url), expected);
}

TEST(ParseVless, SplitsSchemeUserHostPortAndName) {
    const std::string R = "\xEF\xBF\xBD";
    expect_fields({
        {"VLESS://id@host:8443", {{"name", "host"}, {"address", "host"}, {"port", "8443"}}},
        {"vless://id@host:0", {{"port", "443"}}},
        {"vless://id@host:000443", {{"port", "443"}}},
        {"vless://id@host:65535", {{"port", "65535"}}},
        {"vless://id@host:", {{"port", "443"}}},
        {"vless://id:secret@host", {{"uuid", "id"}}},
        {"vless://a%40b@host", {{"uuid", "a%40b"}}},
        {"vless://u@s@host", {{"uuid", "u@s"}, {"address", "host"}}},
        {"vless://id@10.0.0.1", {{"name", "10 0 0 1"}}},
        {"vless://id@host#DE%20Frankfurt_2", {{"name", "DE Frankfurt 2"}, {"iso2", "de"}}},
        {"vless://id@host#___", {{"name", "Server 3"}}, 2},
        {"vless://id@host#%C3x", {{"name", R + "x"}}},
        // The name is cleaned again by country detection: %2520 -> %20 -> blank.
        {"vless://id@host#DE%2520X", {{"name", "DE%20X"}, {"iso2", "de"}}},
        {"vless://id@host/some/path?sni=s#n", {{"sni", "s"}, {"name", "n"}}},
        {"vless://id@host#a?sni=s", {{"sni", std::nullopt}, {"name", "a?sni=s"}}},
        {"vless://id@[2001:DB8::1]:8443", {{"address", "2001:db8::1"}, {"port", "8443"}}},
        {"vless://id@[FE80::1%25ETH0]", {{"address", "fe80::1%25ETH0"}}},
        {"vless://id@[v1.Fut]", {{"address", "v1.fut"}}},
        // Only an IPv6 zone keeps its case.
        {"vless://id@HO%ST", {{"address", "ho%st"}}},
        {"vless://id@[v1.Fut%AB]", {{"address", "v1.fut%ab"}}},
        {"vless://id@BÜCHER.de", {{"address", "bücher.de"}, {"iso2", "de"}}},
        {"\x01 vless://id@ho\nst\t",
         {{"address", "host"}, {"raw_url", "\x01 vless://id@ho\nst\t"}}},
        // Trailing white space is not removed from the link.
        {"vless://id@host ", {{"address", "host "}, {"name", "host"}}},
        {"vless://id@host#\xFF", {{"name", R}, {"raw_url", "vless://id@host#" + R}}},
    });
}

TEST(ParseVless, QueryParameters) {
    const auto link = [](const std::string& query) { return "vless://id@host?" + query; };
    expect_fields({
        {link("sni=&type=ws&path=%252Fws"),
         {{"sni", std::nullopt}, {"network", "ws"}, {"path", "/ws"}}},
        {link("sni=a&sni=b&serverName=c"), {{"sni", "b"}}},
        {link("serverName=c"), {{"sni", "c"}}},
        {link("flow=a+b"), {{"flow", "a b"}}},
        {link("path=%2B&host=%252B"), {{"path", "+"}, {"host", "+"}}},
        {link("network=grpc&serviceName=svc"), {{"network", "grpc"}, {"path", "svc"}}},
        {link("type=ws&network=grpc"), {{"network", "ws"}}},
        {link("servicename=x"), {{"path", "x"}}},
        {link("publicKey=k&shortId=s"), {{"pbk", "k"}, {"sid", "s"}}},
        {link("pbk=p&publicKey=k"), {{"pbk", "p"}}},
        {link("SNI=x&Security=tls"), {{"sni", std::nullopt}, {"security", "none"}}},
        {link("path=a;b&&host=h&flow"), {{"path", "a;b"}, {"host", "h"}, {"flow", std::nullopt}}},
        {link("path=%ED%A0%80"), {{"path", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {link("security=tls&encryption=mlkem768x25519plus"),
         {{"security", "tls"}, {"encryption", "mlkem768x25519plus"}}},
    });
}

TEST(ParseVless, RefusesBadLinks) {
    const std::string bad_format = "Неверный формат сервера";
    const std::string missing = "В настройках сервера нет нужных данных";
    expect_failures({
        {"ss://YWVzOnBhc3M@host:8388", bad_format},
        {"trojan://pw@host:443", bad_format},
        {"host:443", bad_format},
        {"//id@host", bad_format},
        {"", bad_format},
        {"vless://host", missing},
        {"vless://:x@host", missing},
        {"vless://id@", missing},
        {"vless://id@:443", missing},
        {"vless:id@host", missing},
        {"vless://id@host:70000", std::nullopt},
        {"vless://id@host:99999999999999999999", std::nullopt},
        {"vless://id@host:44a", std::nullopt},
        {"vless://id@host:+1", std::nullopt},
        {"vless://id@host:٣", std::nullopt},
        // The port is read before the user id is looked at.
        {"vless://host:x", std::nullopt},
        {"vless://id@[1.2.3.4]", std::nullopt},
        {"vless://id@[fe80::1%]", std::nullopt},
        {std::string("vless://id@[::1\0x]", 18), std::nullopt},
        {"vless://id@[not-ip]", std::nullopt},
        {"vless://id@x[::1]", std::nullopt},
        {"vless://id@[::1]x", std::nullopt},
        {"vless://[a]@host", std::nullopt},
        {"vless://id@[::1", std::nullopt},
        {"vless://id@::1]", std::nullopt},
        {"vless://id@[V1.x]", std::nullopt},
        {"vless://id@[v1.]", std::nullopt},
        // U+2100 becomes "a/c" under NFKC.
        {"vless://id@a\u2100b", std::nullopt},
        // Bracket errors come from the splitter, before the scheme is looked at.
        {"ss://[::1", std::nullopt},
    });
}

TEST(ParseHysteria2, ObfuscatedLinkGivesTheWholeRecord) {
    const std::string url =
        "hy2://p%40ss@Host.Example:8443?obfs=salamander&obfs-password=op&insecure=1&sni=s.example"
        "#NL";
    const VlessServer expected{
        .name = "NL",
        .country = "Netherlands",
        .country_ru = "Нидерланды",
        .iso2 = "nl",
        .flag = "🇳🇱",
        .display_name = "Нидерланды",
        .address = "host.example",
        .port = 8443,
        .uuid = "",
        .flow = std::nullopt,
        .encryption = "none",
        .security = "tls",
        .network = "quic",
        .sni = "s.example",
        .fp = std::nullopt,
        .pbk = std::nullopt,
        .sid = std::nullopt,
        .path = std::nullopt,
        .host = std::nullopt,
        .raw_url = url,
        .protocol = "hysteria2",
        .password = "p@ss",
        .obfs = "salamander",
        .obfs_password = "op",
        .insecure = true,
    };
    EXPECT_EQ(parse_vless_url(url), expected);
    EXPECT_EQ(parse_hysteria2_url(url), expected);
}

TEST(ParseHysteria2, Variants) {
    expect_fields({
        {"hysteria2://host",
         {{"password", ""}, {"port", "443"}, {"name", "host"}, {"sni", std::nullopt}}},
        {"HYSTERIA2://@host:0", {{"password", ""}, {"port", "443"}}},
        {"hy2://a:b+c@host", {{"password", "a:b+c"}}},
        {"hy2://u@s@host", {{"password", "u@s"}}},
        {"hy2://host?obfs=&pinSHA256=&ech=", {{"obfs", ""}, {"obfs_password", ""}}},
        {"hy2://host?obfs=gecko&obfs-password=x+y", {{"obfs", "gecko"}, {"obfs_password", "x y"}}},
        {"hy2://host?obfs-password=unused", {{"obfs", ""}, {"obfs_password", "unused"}}},
        {"hy2://host?insecure=true", {{"insecure", "true"}}},
        {"hy2://host?insecure=True", {{"insecure", "false"}}},
        {"hy2://host?insecure", {{"insecure", "false"}}},
        {"hy2://host?insecure=1&insecure=0", {{"insecure", "false"}}},
        {"hy2://host?sni=", {{"sni", ""}}},
        {"hy2://host?sni", {{"sni", ""}}},
        {"hy2://host?sni=%252F", {{"sni", "%2F"}}},
        {"hy2://host#%20", {{"name", ""}, {"country", "Server"}, {"flag", "🌐"}}},
        {"hy2://id@host?flow=x&fp=chrome&path=/p&host=h&type=ws",
         {{"uuid", ""},
          {"flow", std::nullopt},
          {"fp", std::nullopt},
          {"path", std::nullopt},
          {"host", std::nullopt},
          {"network", "quic"}}},
    });
    // The scheme is not looked at again.
    EXPECT_EQ(parse_hysteria2_url("vless://pw@host").protocol, "hysteria2");
    EXPECT_EQ(parse_hysteria2_url("vless://pw@host").password, "pw");
}

TEST(ParseHysteria2, RefusesBadLinks) {
    const std::string address = "Некорректный адрес Hysteria2";
    const std::string obfs = "Неизвестное шифрование Hysteria2";
    const std::string obfs_password = "Не указан пароль маскировки Hysteria2";
    expect_failures({
        {"hysteria2://pw@:443", address},
        {"hy2://", address},
        {"hy2://host:65536", std::nullopt},
        {"hy2://:x", std::nullopt},  // the port is read before the address is tested
        {"hy2://host?obfs=Salamander&obfs-password=x", obfs},
        {"hy2://host?obfs=none", obfs},
        {"hy2://host?obfs=gecko", obfs_password},
        {"hy2://host?obfs=salamander&obfs-password=", obfs_password},
        {"hy2://host?pinSHA256=ab:cd", "Требуется поддержка отпечатка сертификата Hysteria2"},
        {"hy2://host?ech=AEX", "Требуется поддержка ECH Hysteria2"},
        {"hy2://host?obfs=x&ech=AEX", obfs},
    });
}

TEST(ParseMany, SkipsBadLinksAndKeepsPositions) {
    EXPECT_TRUE(parse_many(std::vector<std::string>{}).empty());
    const std::vector<std::string> links = {"ss://x", "vless://id@h#___", "hy2://h?obfs=x",
                                            "vless://id@h#___", "vless://id@h#___"};
    const std::vector<VlessServer> servers = parse_many(links);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].name, "Server 2");
    EXPECT_EQ(servers[1].name, "Server 4");
    EXPECT_EQ(servers[2].name, "Server 5");
    // Equal links give equal records, none merged.
    EXPECT_EQ(parse_many(std::vector<std::string>{"vless://id@h#a", "vless://id@h#a"}).size(), 2u);
}

TEST(ParseMany, JsonListOfTexts) {
    using Json = nlohmann::ordered_json;
    const auto servers = parse_many(Json::array({"bad", "vless://id@h#x", "hy2://h"}));
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, "x");
    EXPECT_EQ(servers[1].protocol, "hysteria2");
    EXPECT_TRUE(parse_many(Json::array()).empty());

    EXPECT_THROW(parse_many(Json(nullptr)), TypeError);
    EXPECT_THROW(parse_many(Json::object({{"a", "vless://id@h"}})), TypeError);
    EXPECT_THROW(parse_many(Json("vless://id@h")), TypeError);
    // A failure other than an invalid value is not skipped, even behind skipped links.
    EXPECT_THROW(parse_many(Json::array({"bad", "vless://id@h", 5})), TypeError);
    EXPECT_THROW(parse_many(Json::array({"vless://id@h", nullptr})), TypeError);
}

}  // namespace
}  // namespace orvantix::vless
