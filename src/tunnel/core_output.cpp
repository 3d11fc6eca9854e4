/*
 * Splits chunked core output into sanitized lines. The unfinished line and the scan position carry
 * over between feed calls, so earlier bytes need no rescanning.
 */
#include "tunnel/core_output.h"

#include "base/text.h"

namespace orvantix::vpn_engine {

std::vector<std::string> OutputLines::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = scanned_;
    while (i < pending_.size()) {
        const char c = pending_[i];
        if (c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        if (c == '\r' && i + 1 == pending_.size()) {
            break;  // may be the first half of "\r\n"
        }
        lines.push_back(text::sanitize_utf8(std::string_view(pending_).substr(start, i - start)));
        i += (c == '\r' && pending_[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    pending_.erase(0, start);
    // Feeding "ab\r" stops at the \r and keeps "ab\r" with 2 bytes scanned. Feeding "\ncd" next
    // yields "ab", erases four bytes and keeps "cd" with 2 scanned.
    scanned_ = i - start;
    return lines;
}

std::optional<std::string> OutputLines::finish() {
    if (pending_.empty()) {
        return std::nullopt;
    }
    std::string_view rest = pending_;
    // At the end of output, a held lone \r has no partner left to come, so it only ends the line.
    if (rest.back() == '\r') {
        rest.remove_suffix(1);
    }
    std::string line = text::sanitize_utf8(rest);
    pending_.clear();
    scanned_ = 0;
    return line;
}

}  // namespace orvantix::vpn_engine
