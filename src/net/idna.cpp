/*
 * Converts a host name to its ASCII form. An all-ASCII name is only checked for label lengths and
 * is returned as given. Any other name must be valid UTF-8 and is split into labels at the four
 * dot characters that is_dot accepts. Each label then goes through label_to_ascii, which hands
 * non-ASCII labels to libidn's ToASCII and checks the 63-character limit on the result.
 */
#include "net/idna.h"

#include <idna.h>

#include <algorithm>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace orvantix::net {

namespace {

constexpr const char* kBadName = "Некорректное имя хоста";

bool is_dot(char32_t c) {
    return c == U'.' || c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61';
}

std::string label_to_ascii(const std::u32string& label) {
    // An ASCII label skips the library and keeps its case; an empty one, such as the middle of
    // "a。。b" in the Unicode path, fails here.
    const bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
        if (label.empty() || label.size() > 63) {
            throw InvalidValueError(kBadName);
        }
        return std::string(label.begin(), label.end());
    }
    const std::vector<std::uint32_t> in(label.begin(), label.end());
    // The library writes at most 63 characters and a terminating zero.
    char out[128] = {};
    if (::idna_to_ascii_4i(in.data(), in.size(), out, IDNA_ALLOW_UNASSIGNED) != IDNA_SUCCESS) {
        throw InvalidValueError(kBadName);
    }
    const std::string result(out);
    if (result.empty() || result.size() > 63) {
        throw InvalidValueError(kBadName);
    }
    return result;
}

}  // namespace

std::string idna_to_ascii(std::string_view name) {
    // No host name holds a NUL, and the library would read a label only up to it.
    if (name.find('\0') != std::string_view::npos) {
        throw InvalidValueError(kBadName);
    }
    if (text::is_ascii(name)) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t dot = name.find('.', start);
            if (dot == std::string_view::npos) {
                // The last label may be empty, so "a.b." and an empty name both pass; 64 or more
                // characters after the last dot fail.
                if (name.size() - start >= 64) {
                    throw InvalidValueError(kBadName);
                }
                return std::string(name);
            }
            const std::size_t len = dot - start;
            if (len == 0 || len > 63) {
                throw InvalidValueError(kBadName);
            }
            start = dot + 1;
        }
    }
    if (!text::is_valid_utf8(name)) {
        throw InvalidValueError(kBadName);
    }
    std::vector<std::u32string> labels(1);
    for (const char32_t c : text::to_u32(name)) {
        if (is_dot(c)) {
            labels.emplace_back();
        } else {
            labels.back() += c;
        }
    }
    // Only one empty label at the end is dropped as the trailing dot: "a。。" keeps an empty label,
    // which label_to_ascii then refuses.
    const bool trailing_dot = labels.size() > 1 && labels.back().empty();
    if (trailing_dot) {
        labels.pop_back();
    }
    std::string out;
    for (const auto& label : labels) {
        if (!out.empty()) {
            out += '.';
        }
        out += label_to_ascii(label);
    }
    if (trailing_dot) {
        out += '.';
    }
    return out;
}

}  // namespace orvantix::net
