// Test helpers: a readable form of server records and a by-name view of their fields.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/vless.h"

namespace orvantix::vless {

// Every field as text; absent optional fields as nullopt.
inline std::optional<std::string> field(const VlessServer& s, std::string_view name) {
    if (name == "name")
        return s.name;
    if (name == "country")
        return s.country;
    if (name == "country_ru")
        return s.country_ru;
    if (name == "iso2")
        return s.iso2;
    if (name == "flag")
        return s.flag;
    if (name == "display_name")
        return s.display_name;
    if (name == "address")
        return s.address;
    if (name == "port")
        return std::to_string(s.port);
    if (name == "uuid")
        return s.uuid;
    if (name == "flow")
        return s.flow;
    if (name == "encryption")
        return s.encryption;
    if (name == "security")
        return s.security;
    if (name == "network")
        return s.network;
    if (name == "sni")
        return s.sni;
    if (name == "fp")
        return s.fp;
    if (name == "pbk")
        return s.pbk;
    if (name == "sid")
        return s.sid;
    if (name == "path")
        return s.path;
    if (name == "host")
        return s.host;
    if (name == "raw_url")
        return s.raw_url;
    if (name == "protocol")
        return s.protocol;
    if (name == "password")
        return s.password;
    if (name == "obfs")
        return s.obfs;
    if (name == "obfs_password")
        return s.obfs_password;
    if (name == "insecure")
        return s.insecure ? "true" : "false";
    throw std::invalid_argument("no field " + std::string(name));
}

inline void PrintTo(const VlessServer& s, std::ostream* os) {
    for (const char* name :
         {"name",         "country",  "country_ru", "iso2",          "flag",
          "display_name", "address",  "port",       "uuid",          "flow",
          "encryption",   "security", "network",    "sni",           "fp",
          "pbk",          "sid",      "path",       "host",          "raw_url",
          "protocol",     "password", "obfs",       "obfs_password", "insecure"}) {
        const auto value = field(s, name);
        *os << name << "=" << (value ? "'" + *value + "'" : std::string("None")) << " ";
    }
}

}  // namespace orvantix::vless
