/*
 * Parses and prints IP address literals with the system's inet_pton and inet_ntop; IPv6 text is
 * built here so that mapped addresses stay in hexadecimal groups.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstdio>

namespace orvantix::net {

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    IpAddress out;
    // inet_pton stops reading at a NUL, which would let "1.2.3.4\0junk" pass as an address.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // glibc's inet_pton takes exactly four decimal parts and refuses zeros in front.
    const std::string v4(text);
    if (::inet_pton(AF_INET, v4.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET;
        return out;
    }
    std::string_view addr = text;
    // Only the IPv6 attempt accepts a zone: "fe80::1%eth0" parses as "fe80::1", while "fe80::1%"
    // and "a%b%c" give nullopt; the zone's text is not otherwise checked.
    const auto percent = text.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        if (zone.empty() || zone.find('%') != std::string_view::npos) {
            return std::nullopt;
        }
        addr = text.substr(0, percent);
    }
    const std::string v6(addr);
    if (::inet_pton(AF_INET6, v6.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET6;
        return out;
    }
    return std::nullopt;
}

std::string ipv4_text(const std::uint8_t* bytes) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, bytes, buf, sizeof buf);
    return buf;
}

std::string ipv6_text(const std::uint8_t* bytes) {
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    }
    int best_start = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // Strictly longer runs win, so of equal runs the first stays: in 2001:db8:0:0:1:0:0:1 the
        // run at group 2 is chosen, giving "2001:db8::1:0:0:1".
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) {
        best_start = -1;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips the rest of the zero run; the group after it finds ':' at the end of out and
            // adds no separator. All zeros give just "::".
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

}  // namespace orvantix::net
