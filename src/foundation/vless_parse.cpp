/*
 * Turns server links into VlessServer records. Each link is first sanitized to valid UTF-8 and
 * split into scheme, authority, query and fragment, then filled in by the branch its scheme picks:
 * hysteria2 or hy2, or vless, with any other scheme refused. Both branches use port 443 when none
 * is given, and take the name from the fragment or else the host. Country fields are derived from
 * that name and the address. parse_many runs a whole list, passing each link's position as its
 * index and dropping only links that fail with InvalidValueError, so one bad link does not lose
 * the rest.
 */
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/text.h"
#include "foundation/vless.h"
#include "foundation/vless_link.h"
#include "foundation/vless_query.h"
#include "foundation/vless_text.h"

namespace orvantix::vless {

namespace {

using detail::LinkParts;
using detail::QueryForm;
using detail::QueryParams;

// Copies the detected country's names, ISO code and flag into the server, and replaces the display
// name with the Russian country name.
void set_country(VlessServer& server, std::string_view name) {
    Country country = detect_country(name, server.address);
    server.country = std::move(country.name);
    server.country_ru = std::move(country.name_ru);
    server.iso2 = std::move(country.iso2);
    server.flag = std::move(country.flag);
    server.display_name = server.country_ru;
}

int port_or_default(const LinkParts& link) {
    const int port = detail::read_port(link);
    return port == 0 ? 443 : port;
}

// The fragment is the link's label; without one the host stands in. Either way normalize_text
// decodes it and folds its separators into single blanks.
std::string raw_name(const LinkParts& link) {
    return normalize_text(link.fragment.empty() ? link.host : link.fragment);
}

VlessServer hysteria2_from(const LinkParts& link, std::string url) {
    VlessServer server;
    server.address = link.host;
    server.port = port_or_default(link);
    if (server.address.empty() || server.port < 1 || server.port > 65535) {
        throw InvalidValueError("Некорректный адрес Hysteria2");
    }
    // The whole userinfo, colons included, is the password, percent-decoded once. The vless branch
    // instead keeps only the part before the first ':', undecoded.
    server.password = link.userinfo ? text::percent_decode(*link.userinfo) : std::string();

    const QueryParams params(link.query, QueryForm::Hysteria2);
    // A missing parameter reads as an empty string, so with the Hysteria2 form "obfs=" and no obfs
    // at all behave alike.
    const auto value = [&](std::string_view name) {
        const std::string* found = params.find(name);
        return found ? *found : std::string();
    };
    server.obfs = value("obfs");
    if (!server.obfs.empty() && server.obfs != "salamander" && server.obfs != "gecko") {
        throw InvalidValueError("Неизвестное шифрование Hysteria2");
    }
    server.obfs_password = value("obfs-password");
    if (!server.obfs.empty() && server.obfs_password.empty()) {
        throw InvalidValueError("Не указан пароль маскировки Hysteria2");
    }
    // Links that ask for certificate pinning or ECH are refused rather than used without them.
    if (!value("pinSHA256").empty()) {
        throw InvalidValueError("Требуется поддержка отпечатка сертификата Hysteria2");
    }
    if (!value("ech").empty()) {
        throw InvalidValueError("Требуется поддержка ECH Hysteria2");
    }

    server.name = raw_name(link);
    set_country(server, server.name);
    server.encryption = "none";
    server.security = "tls";
    server.network = "quic";
    // find is used rather than value: an sni given as empty is taken as empty, while a missing one
    // leaves the default.
    if (const std::string* sni = params.find("sni")) {
        server.sni = *sni;
    }
    server.raw_url = std::move(url);
    server.protocol = "hysteria2";
    // Only "1" or "true", spelled exactly so, turn insecure on; "True" or "yes" do not.
    const std::string insecure = value("insecure");
    server.insecure = insecure == "1" || insecure == "true";
    return server;
}

// Runs every link through the parser with its position; only invalid-value errors are skipped.
// `link_at` may throw a TypeError of its own, inside the try block: it must pass, not be skipped.
template <typename LinkAt>
std::vector<VlessServer> parse_each(std::size_t count, LinkAt link_at) {
    std::vector<VlessServer> servers;
    servers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            // The index is the link's position in the input, not among the kept servers, so a
            // default name like "Server 3" stays tied to the third link even when earlier links
            // were dropped.
            servers.push_back(parse_vless_url(link_at(i), static_cast<int>(i)));
        } catch (const InvalidValueError&) {
        }
    }
    return servers;
}

}  // namespace

VlessServer parse_vless_url(std::string_view url, int index) {
    // Invalid UTF-8 cannot reach the splitter, the patterns or a JSON document later.
    std::string link_text = text::sanitize_utf8(url);
    const LinkParts link = detail::split_link(link_text);
    // Hysteria2 links also reach their own rules through this entry, so a mixed list needs no
    // sorting by kind.
    if (link.scheme == "hysteria2" || link.scheme == "hy2") {
        return hysteria2_from(link, std::move(link_text));
    }
    if (link.scheme != "vless") {
        throw InvalidValueError("Неверный формат сервера");
    }

    VlessServer server;
    // The UUID is the userinfo up to its first ':', not percent-decoded; "id:extra@host" gives
    // "id".
    server.uuid =
        link.userinfo ? link.userinfo->substr(0, link.userinfo->find(':')) : std::string();
    server.address = link.host;
    server.port = port_or_default(link);
    if (server.uuid.empty() || server.address.empty()) {
        throw InvalidValueError("В настройках сервера нет нужных данных");
    }

    const QueryParams params(link.query, QueryForm::Vless);
    const std::string name = raw_name(link);
    set_country(server, name);
    // The country is detected from the name before this default is applied. Index 0 gives "Server
    // 1".
    server.name =
        name.empty() ? "Server " + std::to_string(static_cast<long long>(index) + 1) : name;
    server.flow = params.first_of({"flow"});
    // Defaults apply only to missing parameters. The Vless query form drops empty values, so
    // "security=" counts as missing and gives "none".
    server.encryption = params.first_of({"encryption"}).value_or("none");
    server.security = params.first_of({"security"}).value_or("none");
    // first_of tries names in the order given, so "type" wins over "network" when both are
    // present.
    server.network = params.first_of({"type", "network"}).value_or("tcp");
    server.sni = params.first_of({"sni", "serverName"});
    server.fp = params.first_of({"fp"});
    server.pbk = params.first_of({"pbk", "publicKey"});
    server.sid = params.first_of({"sid", "shortId"});
    server.path = params.first_of({"path", "serviceName", "servicename"});
    server.host = params.first_of({"host"});
    server.raw_url = std::move(link_text);
    return server;
}

// Applies the Hysteria2 rules whatever scheme the link carries.
VlessServer parse_hysteria2_url(std::string_view url) {
    std::string link_text = text::sanitize_utf8(url);
    const LinkParts link = detail::split_link(link_text);
    return hysteria2_from(link, std::move(link_text));
}

std::vector<VlessServer> parse_many(const std::vector<std::string>& links) {
    return parse_each(links.size(), [&](std::size_t i) -> std::string_view { return links[i]; });
}

// A non-array is a TypeError raised before any parsing. A non-string element throws TypeError
// inside parse_each, which does not catch it, so it ends the whole call.
std::vector<VlessServer> parse_many(const nlohmann::ordered_json& links) {
    if (!links.is_array()) {
        throw TypeError("Список серверов должен быть массивом строк");
    }
    return parse_each(links.size(), [&](std::size_t i) -> std::string_view {
        const nlohmann::ordered_json& link = links[i];
        if (!link.is_string()) {
            throw TypeError("Ссылка на сервер должна быть строкой");
        }
        return link.get_ref<const std::string&>();
    });
}

}  // namespace orvantix::vless
