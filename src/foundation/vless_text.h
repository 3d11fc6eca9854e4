// Text helpers of the link parsers and the country rules (internal to the foundation library).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvantix::vless::detail {

// The white-space set of the whole client (text::is_space) as the inside of a PCRE2
// character class. PCRE2's own \s differs on U+001C..U+001F and U+180E.
inline constexpr std::string_view kSpaceClass =
    "\\t\\n\\x0B\\f\\r\\x1C-\\x1F \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

bool is_ascii(std::string_view bytes);

// `bytes` with invalid UTF-8 replaced (U+FFFD per maximal subpart); ASCII is taken as it is.
std::string valid_utf8(std::string_view bytes);

// Percent-decoding of valid UTF-8 (text::percent_decode) that skips the work without a "%".
std::string percent_decoded(std::string_view utf8);

// Full lower case (str.lower) and per-code-point simple lower case of valid UTF-8; ASCII text
// skips the round trip through ICU.
std::string lower_full(std::string utf8);
std::string lower_simple(std::string utf8);

// The words of a cleaned text, whose only white space is single blanks.
std::vector<std::string_view> blank_words(std::string_view cleaned);

}  // namespace orvantix::vless::detail
