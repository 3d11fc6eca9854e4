/*
 * Parses IP literals and CIDR networks into a family plus a 16-byte array, and tests network
 * membership one bit at a time. The loopback and private checks parse fixed CIDR strings and pass
 * them to contains.
 */
#include "addresses.h"

#include <arpa/inet.h>

#include <charconv>

namespace orvantix::stand_in {

std::optional<IpAddress> parse_ip(std::string_view text) {
    const std::string s(text);
    IpAddress a;
    // For IPv4 only the first 4 bytes are written, and the other 12 keep their zero value.
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

std::string ip_text(const IpAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.family, address.bytes.data(), buf, sizeof buf);
    return buf;
}

namespace {

bool in(const IpAddress& a, std::string_view cidr) {
    // The parse result is dereferenced without a check, so only well-formed CIDR literals may be
    // passed here.
    return contains(*parse_cidr(cidr), a);
}

}  // namespace

bool is_loopback(const IpAddress& address) {
    // Any family other than AF_INET is checked against ::1/128, and contains returns false when
    // the families differ.
    return address.family == AF_INET ? in(address, "127.0.0.0/8") : in(address, "::1/128");
}

bool is_private(const IpAddress& address) {
    static constexpr std::string_view kV4[] = {"10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16",
                                               "100.64.0.0/10", "127.0.0.0/8",   "169.254.0.0/16"};
    static constexpr std::string_view kV6[] = {"::1/128", "fc00::/7", "fe80::/10"};
    if (address.family == AF_INET) {
        for (auto n : kV4) {
            if (in(address, n)) {
                return true;
            }
        }
        return false;
    }
    for (auto n : kV6) {
        if (in(address, n)) {
            return true;
        }
    }
    return false;
}

std::optional<Network> parse_cidr(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto base = parse_ip(text.substr(0, slash));
    const auto digits = text.substr(slash + 1);
    int prefix = -1;
    // from_chars accepts a leading minus, so "-1" parses here and is then rejected by the range
    // check below.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (!base || digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    const int bits = base->family == AF_INET ? 32 : 128;
    // Prefix 0 is allowed and matches every address of the family.
    if (prefix < 0 || prefix > bits) {
        return std::nullopt;
    }
    return Network{*base, prefix};
}

bool contains(const Network& network, const IpAddress& address) {
    if (network.base.family != address.family) {
        return false;
    }
    for (int bit = 0; bit < network.prefix; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((network.base.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

}  // namespace orvantix::stand_in
