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

// The words of a cleaned text, whose only white space is single blanks.
std::vector<std::string_view> blank_words(std::string_view cleaned);

}  // namespace orvantix::vless::detail
