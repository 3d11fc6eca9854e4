/*
 * Decodes and encodes UTF-8 by hand and builds the shared text rules on that. decode_one reads one
 * sequence at a time and gives its length, whether it is whole and valid, and its code point or
 * U+FFFD. Validating, sanitising, decoding and code-point counting and cutting all walk the text
 * by these steps. strip, split_ws and collapse_ws treat invalid sequences as U+FFFD, and
 * percent_decode turns escapes into raw bytes first and sanitises the whole result last.
 */
#include "base/text.h"

namespace orvantix::text {

namespace {

// Length of the longest valid prefix of a sequence at `p` (1..4 when complete and valid), with
// `complete` telling whether it forms a whole code point.
struct Step {
    std::size_t length;
    bool complete;
    // The decoded code point, or kReplacement whenever complete is false.
    char32_t cp;
};

Step decode_one(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        return {1, true, c};
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        // Only the first continuation byte gets a narrowed range. After E0 it must be at least A0,
        // which rules out overlong forms, and after ED at most 9F, which rules out surrogates. F0
        // and F4 likewise bound four-byte forms to U+10000 through U+10FFFF.
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        // C0, C1, bytes from F5 up and lone continuation bytes never lead a sequence, so each
        // counts as one invalid byte.
        return {1, false, kReplacement};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // A truncated sequence and an out-of-range byte both end the step with the bytes read so
        // far: \xC3x gives {1, false} and then x, and \xED\xA0\x80 gives three one-byte steps.
        if (i + len >= s.size()) {
            return {len, false, kReplacement};
        }
        const unsigned char t = b(i + len);
        const unsigned char l = k == 0 ? lo : 0x80;
        const unsigned char h = k == 0 ? hi : 0xBF;
        if (t < l || t > h) {
            return {len, false, kReplacement};
        }
        cp = (cp << 6) | (t & 0x3F);
        ++len;
    }
    return {len, true, cp};
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For U+00E9, 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29, which gives the bytes C3 A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_ascii(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_one(bytes, i);
        if (!st.complete) {
            return false;
        }
        i += st.length;
    }
    return true;
}

std::string sanitize_utf8(std::string_view bytes) {
    // ASCII is always valid UTF-8, so it is copied without decoding.
    if (is_ascii(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = decode_one(bytes, i);
        if (st.complete) {
            out.append(bytes.substr(i, st.length));
        } else {
            append_utf8(out, kReplacement);
        }
        i += st.length;
    }
    return out;
}

std::u32string to_u32(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Step st = decode_one(utf8, i);
        out += st.cp;
        i += st.length;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        append_utf8(out, cp);
    }
    return out;
}

std::size_t cp_length(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++n) {
        // Each decoder step counts as one, so an invalid step of several bytes also counts once.
        i += decode_one(utf8, i).length;
    }
    return n;
}

std::string cp_left(std::string_view utf8, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < utf8.size(); ++n) {
        i += decode_one(utf8, i).length;
    }
    return std::string(utf8.substr(0, i));
}

std::string cp_right(std::string_view utf8, std::size_t count) {
    // This takes two passes: first the total, then the position after total - count code points.
    // For héllo and a count of 2, the total is 5, three code points are skipped and lo remains.
    const std::size_t total = cp_length(utf8);
    if (count >= total) {
        return std::string(utf8);
    }
    std::size_t i = 0;
    for (std::size_t n = 0; n < total - count; ++n) {
        i += decode_one(utf8, i).length;
    }
    return std::string(utf8.substr(i));
}

bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// Visits each code point of `utf8` with the bytes that stand for it: the sequence itself, or
// U+FFFD for an invalid one. Works in place, so long texts cost no copy.
template <typename Visit>
void each_cp(std::string_view utf8, Visit visit) {
    static constexpr char kReplacementBytes[] = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < utf8.size();) {
        const Step st = decode_one(utf8, i);
        visit(st.cp, st.complete ? utf8.substr(i, st.length) : std::string_view(kReplacementBytes));
        i += st.length;
    }
}

// The code point that ends at `end` in valid UTF-8, and where it begins.
char32_t cp_before(std::string_view utf8, std::size_t end, std::size_t& begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. This needs end above 0 and
    // valid UTF-8.
    begin = end - 1;
    while (begin > 0 && (static_cast<unsigned char>(utf8[begin]) & 0xC0) == 0x80) {
        --begin;
    }
    return decode_one(utf8, begin).cp;
}

}  // namespace

std::string strip(std::string_view utf8) {
    if (!is_valid_utf8(utf8)) {
        // cp_before needs valid UTF-8, so invalid text is sanitised first; the sanitised copy is
        // valid, so this recurses only once.
        return strip(sanitize_utf8(utf8));
    }
    std::size_t b = 0;
    while (b < utf8.size()) {
        const Step st = decode_one(utf8, b);
        if (!is_space(st.cp)) {
            break;
        }
        b += st.length;
    }
    std::size_t e = utf8.size();
    // Stopping at b keeps the two scans from crossing, so an all-space text gives an empty result.
    while (e > b) {
        std::size_t begin = 0;
        if (!is_space(cp_before(utf8, e, begin))) {
            break;
        }
        e = begin;
    }
    return std::string(utf8.substr(b, e - b));
}

std::vector<std::string> split_ws(std::string_view utf8) {
    std::vector<std::string> words;
    std::string cur;
    each_cp(utf8, [&](char32_t cp, std::string_view bytes) {
        if (!is_space(cp)) {
            cur += bytes;
        } else if (!cur.empty()) {
            // The moved-from string is cleared before the next word starts. Runs of white space
            // and white space at either end add no empty word.
            words.push_back(std::move(cur));
            cur.clear();
        }
    });
    if (!cur.empty()) {
        words.push_back(std::move(cur));
    }
    return words;
}

std::string collapse_ws(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    bool in_run = false;
    each_cp(utf8, [&](char32_t cp, std::string_view bytes) {
        if (!is_space(cp)) {
            out += bytes;
            in_run = false;
        } else if (!in_run) {
            out += ' ';
            in_run = true;
        }
    });
    return out;
}

std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Without a % nothing can decode, so the text is only sanitised.
    if (text.find('%') == std::string_view::npos) {
        return sanitize_utf8(text);
    }
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must exist and be valid; otherwise the % is kept as it is, as in %zz or
        // a % in the last two characters.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int h = hex(text[i + 1]);
            const int l = hex(text[i + 2]);
            if (h >= 0 && l >= 0) {
                bytes += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // Decoding every escape before sanitising lets escaped bytes join into one sequence: %C3%A9
    // becomes é, while %E2%82 alone gives one U+FFFD.
    return sanitize_utf8(bytes);
}

}  // namespace orvantix::text
