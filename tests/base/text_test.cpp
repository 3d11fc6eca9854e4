/*
 * Checks the UTF-8 and text helpers against fixed expected outputs: repair of invalid bytes, cuts
 * counted in code points, white space as Python's isspace defines it, case mapping and NFKC, and
 * percent decoding. Table cases pair an input with its expected result, and invalid bytes are
 * expected to come out as U+FFFD.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace orvantix::text {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(Utf8, InvalidBytesBecomeOneReplacementPerMaximalSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xC3x", R + "x"},
        {"\xED\xA0\x80", R + R + R},  // surrogate: E D not followed by A0
        {"\xE2\x82", R},              // truncated at the end
        {"\xE2\x82z", R + "z"},
        {"\xFF\xFE", R + R},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xC0\xAF", R + R},                  // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
        // A string counts as valid exactly when sanitizing leaves it unchanged, so the same table
        // also checks is_valid_utf8.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8, CutsCountCodePoints) {
    const std::string s = "Привет😀x";
    // Six Cyrillic letters, one emoji and x make 8 code points, though they take 17 bytes.
    EXPECT_EQ(cp_length(s), 8u);
    EXPECT_EQ(cp_left(s, 2), "Пр");
    EXPECT_EQ(cp_left(s, 100), s);
    EXPECT_EQ(cp_right(s, 2), "😀x");
    EXPECT_EQ(cp_right(s, 0), "");
    EXPECT_EQ(to_utf8(to_u32(s)), s);
}

TEST(Whitespace, FollowsPythonIsspace) {
    for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                        0x2007, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    // Zero width space, Mongolian vowel separator and the byte order mark are expected not to
    // count as white space.
    for (char32_t cp : {0x00, 0x08, 0x200B, 0x180E, 0xFEFF, 0x41}) {
        EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Whitespace, StripSplitCollapse) {
    const std::string nbsp = "\xC2\xA0";
    const std::string ideo = "\xE3\x80\x80";
    EXPECT_EQ(strip(nbsp + " a b\t" + ideo), "a b");
    EXPECT_EQ(strip(" \t\n"), "");
    EXPECT_EQ(split_ws(nbsp + "a" + ideo + ideo + "b  "), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_ws(" ").empty());
    // A run of blanks becomes one plain space, including a trailing no-break space, and the ends
    // are not stripped.
    EXPECT_EQ(collapse_ws("a \t\n b" + nbsp), "a b ");
    // Invalid bytes are no white space: they stay, as U+FFFD.
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_EQ(strip(" \xFF" + nbsp + "a\xC3 " + ideo), R + nbsp + "a" + R);
    // An ideographic space cut after two bytes is one U+FFFD, which strip keeps while removing the
    // whole space before it.
    EXPECT_EQ(strip(ideo + "\xE3\x80 "), R);
    EXPECT_EQ(split_ws("\xFF a\xC3" + ideo + "b"), (std::vector<std::string>{R, "a" + R, "b"}));
    EXPECT_EQ(collapse_ws("\xFF \t\xC3"), R + " " + R);
}

TEST(Case, FollowsPythonRules) {
    // to_lower uses the full mapping and simple_lower the single code point one.
    EXPECT_EQ(to_lower("İ"), "i\xCC\x87");  // full mapping: i + combining dot
    EXPECT_EQ(simple_lower("İ"), "i");
    EXPECT_EQ(to_lower("ПРИВЕТ ΣΑΣ"), "привет σας");  // final sigma by context
    EXPECT_EQ(casefold("STRAßE"), "strasse");
    EXPECT_EQ(to_upper("ﬆ"), "ST");
    EXPECT_EQ(nfkc("ｆｕｌｌ①"), "full1");
}

TEST(PercentDecode, FollowsUnquoteWithReplacement) {
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"DE%20Frankfurt", "DE Frankfurt"},
        {"%d0%9f%D1%80", "Пр"},
        {"a+b", "a+b"},
        {"%zz%", "%zz%"},
        {"%4", "%4"},
        {"100%", "100%"},
        {"%ED%A0%80", R + R + R},
        {"%C3x", R + "x"},
        {"%2541", "%41"},
        {"é%C3%A9", "éé"},
        {"\xFF", R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace orvantix::text
