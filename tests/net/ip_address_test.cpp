/*
 * Checks parse_ip_literal, which returns the family and bytes of a strictly written IPv4 or IPv6
 * address and nothing for any other text. It also checks ipv6_text, which formats 16 address bytes
 * in compressed hexadecimal.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "net/ip_address.h"

namespace orvantix::net {
namespace {

// A missing result is compared as family 0. Leading zeros, short or hexadecimal IPv4 forms,
// trailing spaces, a zone on IPv4, an empty or doubled zone, and text past an embedded NUL all
// count as host names.
TEST(IpLiteral, OnlyStrictFormsAreAddresses) {
    const std::pair<std::string_view, int> cases[] = {
        {"127.0.0.1", AF_INET},
        {"0.0.0.0", AF_INET},
        {"255.255.255.255", AF_INET},
        {"::1", AF_INET6},
        {"2606:4700:4700::1111", AF_INET6},
        {"::ffff:1.2.3.4", AF_INET6},
        {"fe80::1%eth0", AF_INET6},
        // Host names, not addresses:
        {"01.2.3.4", 0},
        {"127.1", 0},
        {"1.2.3.256", 0},
        {"1.2.3.4 ", 0},
        {"0x7f.0.0.1", 0},
        {"fe80::1%", 0},
        {"fe80::1%a%b", 0},
        {"1.2.3.4%eth0", 0},
        {"example.com", 0},
        {"", 0},
        {std::string_view("1.2.3.4\0x", 9), 0},
        {std::string_view("::1\0x", 5), 0},
    };
    for (const auto& [text, family] : cases) {
        const auto ip = parse_ip_literal(text);
        EXPECT_EQ(ip ? ip->family : 0, family) << std::string(text);
    }
}

// A zone such as %eth0 is accepted but leaves no trace in the 16 bytes.
TEST(IpLiteral, ZoneIsDroppedFromTheBytes) {
    const auto with_zone = parse_ip_literal("fe80::1%eth0");
    const auto without = parse_ip_literal("fe80::1");
    ASSERT_TRUE(with_zone && without);
    EXPECT_EQ(with_zone->bytes, without->bytes);
}

// inet_pton builds the bytes. ipv6_text writes groups in lowercase without leading zeros and
// prints an embedded IPv4 part as hex. It compresses only the longest zero run, so in
// 0:0:1:0:0:0:1:0 the three-group run wins over the two leading groups, and a lone 0 group stays.
TEST(Ipv6Text, HexadecimalGroupsWithTheLongestZeroRunCompressed) {
    const std::pair<const char*, const char*> cases[] = {
        {"::ffff:1.2.3.4", "::ffff:102:304"},
        {"::1.2.3.4", "::102:304"},
        {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2606:4700:4700:0:0:0:0:1111", "2606:4700:4700::1111"},
        {"00ab:0:0:1::", "ab:0:0:1::"},
    };
    for (const auto& [in, out] : cases) {
        unsigned char b[16];
        ASSERT_EQ(inet_pton(AF_INET6, in, b), 1) << in;
        EXPECT_EQ(ipv6_text(b), out) << in;
    }
}

}  // namespace
}  // namespace orvantix::net
