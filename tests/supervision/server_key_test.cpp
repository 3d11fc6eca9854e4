/*
 * Pins the identity text that `identity_text` builds from exactly six fields (address, port,
 * network, security, sni, path), the key `server_key` derives from it, and the Unicode 15.0
 * printable and word classes from `pinned_unicode`. The vectors fix how the text quotes values and
 * writes an absent field versus an empty one. They also fix how control and non-printable
 * characters are escaped in each width. A second test changes every non-identity field to show
 * none of them moves the key, then changes each identity field once to show each does.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "supervision/connection_manager.h"
#include "supervision/pinned_unicode.h"
#include "supervision/server_identity.h"

namespace orvantix::connection_manager {
namespace {

using vless::VlessServer;

// Only the six identity fields are set. All other fields keep their defaults.
VlessServer record(std::string address, int port, std::string network, std::string security,
                   std::optional<std::string> sni, std::optional<std::string> path) {
    VlessServer s;
    s.address = std::move(address);
    s.port = port;
    s.network = std::move(network);
    s.security = std::move(security);
    s.sni = std::move(sni);
    s.path = std::move(path);
    return s;
}

// Each vector holds a record, its exact expected identity text, and the 24-character key expected
// from that record.
struct Vector {
    VlessServer server;
    std::string text;
    std::string key;
};

// Each vector checks the text first and then the key, printing the text on a key mismatch. This
// tells a quoting difference apart from a key derivation difference.
TEST(ServerKey, MatchesStoredIdentities) {
    const auto none = std::nullopt;
    const Vector vectors[] = {
        {record("10.0.0.1", 8443, "tcp", "tls", none, none),
         "('10.0.0.1', 8443, 'tcp', 'tls', None, None)", "37f5f83a8a6c3ecf8f27df09"},
        // Absent and empty differ.
        {record("10.0.0.1", 8443, "tcp", "tls", "", none),
         "('10.0.0.1', 8443, 'tcp', 'tls', '', None)", "a1e11d35115521acc3c4f851"},
        {record("10.0.0.1", 8443, "tcp", "tls", none, ""),
         "('10.0.0.1', 8443, 'tcp', 'tls', None, '')", "71d176b15e4324bb36561325"},
        {record("", 0, "", "", none, none), "('', 0, '', '', None, None)",
         "6fb9abc213529dc428d00372"},
        // Quote choice: an apostrophe alone switches to double quotes; with both it is escaped.
        {record("10.0.0.1", 443, "ws", "tls", none, "/a'b"),
         R"x(('10.0.0.1', 443, 'ws', 'tls', None, "/a'b"))x", "258b5dfcfa0154e19aef8b0d"},
        {record("10.0.0.1", 443, "ws", "tls", none, "/a'\"b"),
         R"x(('10.0.0.1', 443, 'ws', 'tls', None, '/a\'"b'))x", "911f6e5345e40afcb62bd959"},
        {record("10.0.0.1", 443, "ws", "tls", none, "/a\"b"),
         R"x(('10.0.0.1', 443, 'ws', 'tls', None, '/a"b'))x", "f31ca323861beab28ab5f671"},
        {record("host-a", 443, "tcp", "none", none, none),
         "('host-a', 443, 'tcp', 'none', None, None)", "41ac9ef17ea88b4df3f5e03d"},
        // Printable non-ASCII stays as UTF-8.
        {record("пример.рф", 443, "grpc", "reality", "пример.рф", "svc"),
         "('пример.рф', 443, 'grpc', 'reality', 'пример.рф', 'svc')", "2d5b65394550b306e34df41e"},
        {record("10.0.0.1", 443, "ws", "tls", "😀", "é"), "('10.0.0.1', 443, 'ws', 'tls', '😀', 'é')",
         "3e8e6f4a8437745f1654dc67"},
        {record("fe80::1%eth0", 443, "quic", "tls", "", none),
         "('fe80::1%eth0', 443, 'quic', 'tls', '', None)", "1bc32a82010030c983abe6c4"},
        // Backslash, the named controls, other controls and DEL.
        {record("10.0.0.1", 443, "ws", "tls", none,
                "a\\b\tc\nd\re\x01"
                "f\x7f"
                "g"),
         R"x(('10.0.0.1', 443, 'ws', 'tls', None, 'a\\b\tc\nd\re\x01f\x7fg'))x",
         "23b9fe27ea8de190e595b557"},
        // Non-printable above U+007F: Zs, Cf, Cc, Zl, Zs, Co, Cn in the three escape widths.
        {record("10.0.0.1", 443, "ws", "tls", none, "/a\u00a0b"),
         R"x(('10.0.0.1', 443, 'ws', 'tls', None, '/a\xa0b'))x", "7d4999a3d4d663eaeef1cf3c"},
        {record("10.0.0.1", 443, "ws", "tls", none, "a\u00adb"),
         R"x(('10.0.0.1', 443, 'ws', 'tls', None, 'a\xadb'))x", "4626fbedc361c0c6c2dd6621"},
        {record("10.0.0.1", 443, "ws", "tls", none, "\u0085\u200b\u2028\u3000\ue000\U0010ffff"),
         R"x(('10.0.0.1', 443, 'ws', 'tls', None, '\x85\u200b\u2028\u3000\ue000\U0010ffff'))x",
         "ad6a953e7c22b31903bcf9d7"},
        // The Unicode 15.0 boundary: U+1FA75 is new in 15.0, U+2EBF0 only assigned in 15.1.
        {record("10.0.0.1", 443, "ws", "tls", "\U0001fa75", none),
         "('10.0.0.1', 443, 'ws', 'tls', '\U0001fa75', None)", "43cc0d67d1fbdccbc354b9a2"},
        {record("10.0.0.1", 443, "ws", "tls", none, "\U0002ebf0"),
         R"x(('10.0.0.1', 443, 'ws', 'tls', None, '\U0002ebf0'))x", "3050a0513aafc5f6ae2bbefd"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(identity_text(v.server), v.text);
        EXPECT_EQ(server_key(v.server), v.key) << v.text;
    }
}

// Every field other than the six is changed at once and must leave the key equal to the base's.
// The address case changes the key, unlike `endpoint_key` in the region policy tests, which
// lower-cases the address first.
TEST(ServerKey, OnlyTheSixIdentityFieldsCount) {
    const VlessServer base = record("h.example", 443, "ws", "tls", "sni", "/p");
    VlessServer other = base;
    other.name = "Другое имя";
    other.country = "Germany";
    other.country_ru = "Германия";
    other.iso2 = "de";
    other.flag = "🇩🇪";
    other.display_name = "x";
    other.uuid = "11111111-2222-3333-4444-555555555555";
    other.flow = "xtls-rprx-vision";
    other.encryption = "mlkem768x25519plus";
    other.fp = "chrome";
    other.pbk = "key";
    other.sid = "ab";
    other.host = "cdn.example";
    other.raw_url = "vless://...";
    other.protocol = "hysteria2";
    other.password = "pw";
    other.obfs = "salamander";
    other.obfs_password = "obfs-secret";
    other.insecure = true;
    EXPECT_EQ(server_key(other), server_key(base));

    // Six copies each change one identity field. Setting sni or path to absent must differ from
    // the base, which has them set.
    VlessServer changed[6] = {base, base, base, base, base, base};
    changed[0].address = "H.example";
    changed[1].port = 8443;
    changed[2].network = "grpc";
    changed[3].security = "reality";
    changed[4].sni = std::nullopt;
    changed[5].path = std::nullopt;
    for (const VlessServer& c : changed) {
        EXPECT_NE(server_key(c), server_key(base)) << identity_text(c);
    }
}

// A space and a no-break space are not printable, matching the `\xa0` escape in the identity
// vectors. Word characters include letters, `_`, and numbers such as superscript two and Roman
// numeral one. Marks and other connector punctuation are not word characters. U+1FA75 is printable
// but not a word character, while U+2EBF0, unassigned in 15.0, is neither. A surrogate, private
// use and U+10FFFF are also neither.
TEST(PinnedUnicode, CategoriesOfUnicode15) {
    struct Case {
        char32_t cp;
        bool printable;
        bool word;
    };
    const Case cases[] = {
        {U'A', true, true},        {U'_', true, true},           {U'-', true, false},
        {U'\u0416', true, true},   // Cyrillic letter
        {U'\u00b2', true, true},   // superscript two: No with a numeric value
        {U'\u2160', true, true},   // Roman numeral one: Nl
        {U'\u0301', true, false},  // combining acute: Mn
        {U'\u203f', true, false},  // undertie: Pc other than the underscore
        {U'\u02b0', true, true},   // modifier letter: Lm
        {U' ', false, false},      {U'\u00a0', false, false},    {U'\u0085', false, false},
        {U'\u200d', false, false}, {U'\u2029', false, false},    {0xD800, false, false},
        {U'\ue000', false, false}, {U'\U0001fa75', true, false}, {U'\U0002ebf0', false, false},
        {0x10FFFF, false, false},
    };
    for (const Case& c : cases) {
        // The unary plus promotes `char32_t` to an integer, so a failure prints the code point in
        // hex instead of trying to stream a character.
        EXPECT_EQ(pinned_unicode::is_printable(c.cp), c.printable) << std::hex << +c.cp;
        EXPECT_EQ(pinned_unicode::is_word(c.cp), c.word) << std::hex << +c.cp;
    }
}

}  // namespace
}  // namespace orvantix::connection_manager
