/*
 * Checks idna_to_ascii. An ASCII name comes back unchanged, keeping its case and any single
 * trailing dot. A non-ASCII label is mapped (fullwidth letters folded, the ideographic full stop
 * used as a separator, ß turned into ss) and then encoded with an xn-- prefix when needed. Invalid
 * names throw InvalidValueError.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "net/idna.h"

namespace orvantix::net {
namespace {

TEST(Idna, ConvertsAsTheIdna2003Codec) {
    const std::pair<const char*, const char*> cases[] = {
        {"example.com", "example.com"},
        {"Example.COM", "Example.COM"},  // an ASCII name keeps its case
        {"a.b.", "a.b."},
        {"Bücher.Example", "xn--bcher-kva.Example"},
        {"ＡＢＣ.de", "abc.de"},
        {"a。b", "a.b"},
        {"ä.", "xn--4ca."},
        {"straße.de", "strasse.de"},
        {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(idna_to_ascii(in), out) << in;
    }
}

// 63 bytes is the longest label accepted, as the first or the last label. A 64-byte label is
// refused even after a converted label, and so are empty labels, invalid UTF-8 and an embedded
// NUL.
TEST(Idna, RefusesEmptyAndOverlongLabelsAndNul) {
    const std::string label63(63, 'a');
    EXPECT_EQ(idna_to_ascii(label63 + ".com"), label63 + ".com");
    EXPECT_EQ(idna_to_ascii("com." + label63), "com." + label63);
    const std::string bad[] = {
        "a..b",
        ".",
        "x..",
        ".a",
        std::string(64, 'a'),
        std::string(64, 'a') + ".com",
        "ä..b",
        "\xff.com",
        "ä." + std::string(64, 'b'),
        // A NUL would pass as it is, or cut the name where the library stops reading.
        std::string("a\0b.com", 7),
        std::string("\xC3\xBC\0evil.com", 11),
        std::string("\0", 1),
    };
    for (const auto& name : bad) {
        EXPECT_THROW(idna_to_ascii(name), InvalidValueError) << name;
    }
}

}  // namespace
}  // namespace orvantix::net
