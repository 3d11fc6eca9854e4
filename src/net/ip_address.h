// IP address literals as the client reads and writes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvantix::net {

struct IpAddress {
    int family = 0;                        // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first 4
};

// `text` as an IP address literal, or nullopt for anything else (then it is a host name):
// IPv4 only as four decimal parts 0-255 without zeros in front ("01.2.3.4" and "127.1" are
// names); IPv6 in any standard form, with an optional non-empty "%zone" that is dropped.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Dotted decimal text of 4 bytes.
std::string ipv4_text(const std::uint8_t* bytes);

// Compressed text of 16 bytes with hexadecimal groups only: lower case, no zeros in front of a
// group, the longest run of two or more zero groups (the first of equal runs) as "::". Mapped
// and compatible IPv4 addresses are not written as dotted quads ("::ffff:102:304").
std::string ipv6_text(const std::uint8_t* bytes);

}  // namespace orvantix::net
