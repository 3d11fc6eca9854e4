// The one-line reasons that one program passes to another or shows to the user: why a launcher
// refused, why polkitd gave no grant, why a rule program failed, why a logon start has no rights.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orvantix::platform {

// The longest reason, in bytes: whole lines of a few short messages, within a log line and the
// page's notice.
inline constexpr std::size_t kReasonLineMax = 300;

// Copies `size` bytes of text from `from` into `out`, at most `max` of them, cut before a
// character that would not fit whole (UTF-8), control bytes as blanks. The number copied.
inline std::size_t copy_as_line(const char* from, std::size_t size, char* out,
                                std::size_t max) noexcept {
    const auto byte = [from](std::size_t i) { return static_cast<unsigned char>(from[i]); };
    std::size_t n = size;
    if (n > max) {
        n = max;
        // A cut inside a character goes back to its lead byte; a stray continuation byte is no
        // character's part and stays, with all that comes before it.
        std::size_t lead = n;
        while (lead > 0 && n - lead < 3 && (byte(lead) & 0xc0) == 0x80) {
            --lead;
        }
        const unsigned char b = byte(lead);
        const std::size_t length = b >= 0xf0 && b < 0xf8 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
        if (lead < n && (b & 0xc0) == 0xc0 && b < 0xf8 && lead + length > n) {
            n = lead;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(from[i]);
        out[i] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
    return n;
}

// A program's reason in what it wrote: its last lines with text, whole and each trimmed, joined
// by "; ": as many as fit in `max` bytes, or the start of the last one when it alone is longer
// (never cut inside a character). Control bytes as blanks; into `out`, its length, 0 when no line
// has text. No allocation and no library calls, so that it also serves after a fork.
inline std::size_t pick_reason_line(const char* text, std::size_t size, char* out,
                                    std::size_t max) noexcept {
    constexpr std::size_t kJoin = 2;  // the length of "; ", which joins two lines
    const auto blank = [text](std::size_t i) {
        return static_cast<unsigned char>(text[i]) <= 0x20 || text[i] == 0x7f;
    };
    // [first, last) of the line [start, end) without the blanks at either end.
    const auto trimmed = [&blank](std::size_t start, std::size_t end) {
        while (start < end && blank(start)) {
            ++start;
        }
        while (end > start && blank(end - 1)) {
            --end;
        }
        return std::pair{start, end};
    };
    // From the end: where the lines taken start, and how long they are joined.
    std::size_t from = size;
    std::size_t total = 0;
    std::size_t end = size;
    while (end > 0) {
        std::size_t start = end;
        while (start > 0 && text[start - 1] != '\n') {
            --start;
        }
        const auto [first, last] = trimmed(start, end);
        if (last > first) {
            const std::size_t more = (total > 0 ? kJoin : 0) + (last - first);
            if (total > 0 && total + more > max) {
                break;
            }
            total += more;
            from = start;
        }
        end = start > 0 ? start - 1 : 0;
    }
    std::size_t n = 0;
    for (std::size_t line = from; line < size && n < max;) {
        std::size_t stop = line;
        while (stop < size && text[stop] != '\n') {
            ++stop;
        }
        const auto [first, last] = trimmed(line, stop);
        if (last > first) {
            if (n > 0 && n + kJoin <= max) {
                out[n++] = ';';
                out[n++] = ' ';
            }
            n += copy_as_line(text + first, last - first, out + n, max - n);
        }
        line = stop + 1;
    }
    return n;
}

// `text` as one reason line (copy_as_line, at most kReasonLineMax bytes), for callers that may
// allocate.
inline std::string as_reason_line(std::string_view text) {
    std::string line(std::min(text.size(), kReasonLineMax), ' ');
    line.resize(copy_as_line(text.data(), text.size(), line.data(), line.size()));
    return line;
}

// The same as a string, for callers that may allocate.
inline std::string pick_reason_line(std::string_view text) {
    std::string line(kReasonLineMax, ' ');
    line.resize(pick_reason_line(text.data(), text.size(), line.data(), line.size()));
    return line;
}

}  // namespace orvantix::platform
