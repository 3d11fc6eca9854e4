// UTF-8 and Unicode text rules shared by every subsystem. Lengths, cuts and indices count code
// points; white space is the set of Python's str.isspace; case rules come from ICU (root locale).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

bool is_ascii(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal subpart (Unicode 3.9, as Python's
// errors="replace"): "\xC3x" -> U+FFFD "x", "\xED\xA0\x80" -> three U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Decodes (invalid bytes as U+FFFD) / encodes UTF-8.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Code-point length and cuts of valid UTF-8 text (invalid bytes count one each).
std::size_t cp_length(std::string_view utf8);
std::string cp_left(std::string_view utf8, std::size_t count);
std::string cp_right(std::string_view utf8, std::size_t count);

// Python's str.isspace for one code point.
bool is_space(char32_t cp);
// str.strip(), str.split() and a collapse of every white-space run into one blank (no strip).
std::string strip(std::string_view utf8);
std::vector<std::string> split_ws(std::string_view utf8);
std::string collapse_ws(std::string_view utf8);

// str.lower(), per-code-point simple lower case, str.upper(), str.casefold() and NFKC.
std::string to_lower(std::string_view utf8);
std::string simple_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
std::string casefold(std::string_view utf8);
std::string nfkc(std::string_view utf8);

// Python's urllib.parse.unquote(s, errors="replace"): "%" and two hex digits become a byte, any
// other "%" stays, "+" stays; the bytes are read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(std::string_view text);

}  // namespace orvantix::text
