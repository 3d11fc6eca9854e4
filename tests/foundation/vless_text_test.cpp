#include <gtest/gtest.h>

#include "foundation/vless.h"

namespace orvantix::vless {
namespace {

TEST(NormalizeText, DecodesReplacesCollapsesAndTrims) {
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"DE%20Frankfurt_2", "DE Frankfurt 2"},
        {"10.0.0.1", "10 0 0 1"},
        {"  a__b--c..d  ", "a b c d"},
        {"%5Fx%2E", "x"},  // escapes are decoded before the replacement
        {"a+b", "a+b"},
        {"%zz%4 100%", "%zz%4 100%"},
        {"%D0%9C%d0%be", "Мо"},
        {"%ED%A0%80", R + R + R},
        {"%C3x", R + "x"},
        {"\xFF", R},
        // A raw invalid byte is replaced on entry, never joined with the byte of an escape.
        {"\xC3%A9", R + R},
        {"a\u00A0b\u3000c\x1C\x1F"
         "d\u2028",
         "a b c d"},
        {"a\u200Bb", "a\u200Bb"},
        {"a\u180Eb", "a\u180Eb"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalize_text(in), out) << in.value_or("<none>");
    }
}

}  // namespace
}  // namespace orvantix::vless
