#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "foundation/vless.h"
#include "foundation/vless_pattern.h"
#include "foundation/vless_text.h"

namespace orvantix::vless {

namespace {

// Caseless scheme names. Our caseless rule pairs "i" with the dotless i and the dotted capital I
// as well; PCRE2 does not on its own (it does pair "s" with the long s).
constexpr std::string_view kSchemes = "(?:vless|hyster[i\\x{131}\\x{130}]a2|hy2)://";

const detail::CaselessPattern& scheme_pattern() {
    static const detail::CaselessPattern pattern(kSchemes);
    return pattern;
}

const detail::CaselessPattern& link_pattern() {
    static const detail::CaselessPattern pattern(std::string(kSchemes) + "[^" +
                                                 std::string(detail::kSpaceClass) + "\"'<>]+");
    return pattern;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Lenient Base64: characters outside the alphabet are skipped, a complete "=" ending stops the
// data, and an unfinished group of four is a failure.
std::optional<std::string> decode_base64_lenient(std::string_view input) {
    std::string out;
    int quad = 0;  // data characters of the current group
    int pads = 0;
    unsigned left = 0;
    for (char c : input) {
        if (c == '=') {
            if (quad >= 2 && quad + ++pads >= 4) {
                return out;
            }
            continue;
        }
        const int v = base64_value(c);
        if (v < 0) {
            continue;
        }
        pads = 0;
        switch (quad) {
            case 0:
                left = static_cast<unsigned>(v);
                break;
            case 1:
                out += static_cast<char>((left << 2) | (v >> 4));
                left = v & 0x0F;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (v >> 2));
                left = v & 0x03;
                break;
            default:
                out += static_cast<char>((left << 6) | v);
                break;
        }
        quad = (quad + 1) % 4;
    }
    if (quad != 0) {
        return std::nullopt;
    }
    return out;
}

// Reads bytes as UTF-8 and drops every invalid sequence. Dropping one byte at a time drops the
// same bytes as dropping maximal subparts: the rest of a subpart never starts a valid sequence.
std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view sequence = bytes.substr(i, length);
        if (sequence.size() == length && text::is_valid_utf8(sequence)) {
            out.append(sequence);
            i += length;
        } else {
            ++i;
        }
    }
    return out;
}

// The decoded subscription when the text is Base64 of one that holds links.
std::optional<std::string> decode_subscription(std::string_view text) {
    std::string compact;
    for (const std::string& piece : text::split_ws(text)) {
        compact += piece;
    }
    compact.append((4 - text::cp_length(compact) % 4) % 4, '=');
    const std::optional<std::string> bytes = decode_base64_lenient(compact);
    if (!bytes) {
        return std::nullopt;
    }
    std::string decoded = drop_invalid_utf8(*bytes);
    if (!scheme_pattern().find(decoded)) {
        return std::nullopt;
    }
    return decoded;
}

}  // namespace

std::vector<std::string> extract_vless_links(std::optional<std::string_view> input) {
    std::string text = text::strip(text::sanitize_utf8(input.value_or(std::string_view())));
    if (!scheme_pattern().find(text)) {
        if (auto decoded = decode_subscription(text)) {
            text = std::move(*decoded);
        }
    }
    // A link holds no white space, so it needs no trimming of its own.
    // `seen` holds views into `text`, so each link is copied once, into the result.
    std::vector<std::string> links;
    std::unordered_set<std::string_view> seen;
    std::size_t start = 0;
    while (const auto match = link_pattern().find(text, start)) {
        const std::string_view link =
            std::string_view(text).substr(match->begin, match->end - match->begin);
        if (seen.insert(link).second) {
            links.emplace_back(link);
        }
        start = match->end;
    }
    return links;
}

}  // namespace orvantix::vless
