// IP literals, networks and the address classes the stand-in core routes by.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvantix::stand_in {

struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
};

// An IPv4 (dotted quad) or IPv6 literal without brackets or zone.
std::optional<IpAddress> parse_ip(std::string_view text);
// The canonical text: dotted quad, or the compressed IPv6 form.
std::string ip_text(const IpAddress& address);

bool is_loopback(const IpAddress& address);
// Loopback, the private IPv4 ranges, shared address space, link-local and unique-local IPv6.
bool is_private(const IpAddress& address);

struct Network {
    IpAddress base;
    int prefix = 0;
};

// "address/prefix"; the prefix fits the family.
std::optional<Network> parse_cidr(std::string_view text);
bool contains(const Network& network, const IpAddress& address);

}  // namespace orvantix::stand_in
