// Server records and the parsing of VLESS and Hysteria2 links into them, country detection and
// the short Russian label of a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvantix::vless {

// One server, made from one link. Only the parsers below make records; nothing changes one after.
struct VlessServer {
    std::string name;
    std::string country;
    std::string country_ru;
    std::string iso2;
    std::string flag;
    std::string display_name;
    std::string address;
    int port = 0;
    std::string uuid;
    std::optional<std::string> flow;
    std::string encryption;
    std::string security;
    std::string network;
    std::optional<std::string> sni;
    std::optional<std::string> fp;
    std::optional<std::string> pbk;
    std::optional<std::string> sid;
    std::optional<std::string> path;
    std::optional<std::string> host;
    std::string raw_url;
    std::string protocol = "vless";
    std::string password;
    std::string obfs;
    std::string obfs_password;
    bool insecure = false;

    bool operator==(const VlessServer&) const = default;
};

// Percent-decodes, turns "_", "-" and "." into blanks, collapses white space and trims.
std::string normalize_text(std::optional<std::string_view> value);

// One link of scheme "vless", "hysteria2" or "hy2"; `index` serves the fallback name
// "Server <index + 1>". Throws InvalidValueError with the user's message.
VlessServer parse_vless_url(std::string_view url, int index = 0);

// One Hysteria2 link. Throws InvalidValueError.
VlessServer parse_hysteria2_url(std::string_view url);

// Every link that parses, in order; links failing with InvalidValueError are skipped silently.
std::vector<VlessServer> parse_many(const std::vector<std::string>& links);
// The same over a JSON value; TypeError when it is not a list of texts.
std::vector<VlessServer> parse_many(const nlohmann::ordered_json& links);

// The distinct links found in a subscription text (plain or Base64), in order of appearance.
std::vector<std::string> extract_vless_links(std::optional<std::string_view> text);

struct Country {
    std::string name;     // English
    std::string name_ru;  // Russian
    std::string iso2;     // lower case, empty when unknown
    std::string flag;     // the country's flag, or the globe when unknown
};

Country detect_country(std::string_view name, std::string_view address);

// "<country_ru> · <detail> · Hysteria2" as the server list shows it.
std::string server_label(const VlessServer& server);

}  // namespace orvantix::vless
