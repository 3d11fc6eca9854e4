/*
 * Turns a raw link label into display text. normalize_text percent-decodes the label and folds
 * runs of '_', '-', '.' and white space into single blanks, dropping them at both ends, while
 * blank_words splits such cleaned text into words. next_cp reads one code point so the scan can
 * copy whole UTF-8 sequences.
 */
#include "foundation/vless_text.h"

#include "base/text.h"
#include "foundation/vless.h"

namespace orvantix::vless {

namespace {

// Code point and length of the sequence at `i` of valid UTF-8.
char32_t next_cp(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
    };
    const char32_t c = b(i);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    // Two-byte sequence: lead 0xD0 with 0x9F gives (0x10 << 6) | 0x1F = 0x41F. Continuation bytes
    // never sit at i, because i advances by whole sequences.
    if (c < 0xE0) {
        length = 2;
        return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (c < 0xF0) {
        length = 3;
        return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    length = 4;
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
}

}  // namespace

std::string normalize_text(std::optional<std::string_view> value) {
    if (!value || value->empty()) {
        return {};
    }
    // percent_decode also replaces invalid UTF-8, so the scan below meets whole sequences only.
    const std::string decoded = text::percent_decode(text::sanitize_utf8(*value));
    std::string out;
    out.reserve(decoded.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < decoded.size();) {
        std::size_t length = 1;
        const char32_t cp = next_cp(decoded, i, length);
        // pending_blank is set only once something has been written, so leading separators vanish.
        // Trailing ones leave it set, but nothing follows to add the blank. For example,
        // "__de-fra.1_" gives "de fra 1".
        if (cp == U'_' || cp == U'-' || cp == U'.' || text::is_space(cp)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) {
                out += ' ';
                pending_blank = false;
            }
            out.append(decoded, i, length);
        }
        i += length;
    }
    return out;
}

namespace detail {

std::vector<std::string_view> blank_words(std::string_view cleaned) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // The end > start test skips empty pieces, so " a  b" gives {"a", "b"}. The words are views
    // into `cleaned`, which must outlive them.
    while (start < cleaned.size()) {
        std::size_t end = cleaned.find(' ', start);
        if (end == std::string_view::npos) {
            end = cleaned.size();
        }
        if (end > start) {
            words.push_back(cleaned.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

}  // namespace detail

}  // namespace orvantix::vless
