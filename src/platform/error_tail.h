// The end of what a program wrote to its standard error, kept to tell why it failed: a refusal
// states its reason in its last lines. Fixed buffers, no allocation and no library calls, so
// that it also serves in a process forked from one with other threads.
#pragma once

#include <cstddef>

namespace orvantix::platform {

// Copies `size` bytes of text from `from` into `out`, at most `max` of them, cut before a
// character that would not fit whole (UTF-8), control bytes as blanks. The number copied.
inline std::size_t copy_as_line(const char* from, std::size_t size, char* out,
                                std::size_t max) noexcept {
    std::size_t n = size;
    if (n > max) {
        n = max;
        // Back over continuation bytes to the lead byte of the character that did not fit.
        while (n > 0 && (static_cast<unsigned char>(from[n]) & 0xc0) == 0x80) {
            --n;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(from[i]);
        out[i] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
    return n;
}

// The last kSize bytes written, and whether a line was cut off before them.
class ErrorTail {
  public:
    static constexpr std::size_t kSize = 2048;

    void add(const char* data, std::size_t size) noexcept {
        if (size >= kSize) {
            // Only the last kSize bytes stay; whether a line was cut off before them.
            const std::size_t skip = size - kSize;
            if (skip > 0) {
                cut_ = data[skip - 1] != '\n';
            } else if (size_ > 0) {
                cut_ = buffer_[size_ - 1] != '\n';
            }
            copy(data + skip, kSize, 0);
            size_ = kSize;
            return;
        }
        if (size_ + size > kSize) {
            const std::size_t drop = size_ + size - kSize;
            cut_ = buffer_[drop - 1] != '\n';
            copy(buffer_ + drop, size_ - drop, 0);
            size_ -= drop;
        }
        copy(data, size, size_);
        size_ += size;
    }

    // The last lines with text, whole and each trimmed, joined by "; ": as many as fit in
    // `max` bytes, or the start of the last one when it alone is longer. A line cut off at the
    // front of what is kept does not count. Control bytes as blanks; into `out`, its length.
    std::size_t last_lines(char* out, std::size_t max) const noexcept {
        std::size_t begin = 0;
        if (cut_) {
            while (begin < size_ && buffer_[begin] != '\n') {
                ++begin;
            }
        }
        // From the end: where the lines taken start, and how long they are joined.
        std::size_t from = size_;
        std::size_t total = 0;
        std::size_t end = size_;
        while (end > begin) {
            std::size_t start = end;
            while (start > begin && buffer_[start - 1] != '\n') {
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
            end = start > begin ? start - 1 : begin;
        }
        std::size_t n = 0;
        for (std::size_t line = from; line < size_ && n < max;) {
            std::size_t stop = line;
            while (stop < size_ && buffer_[stop] != '\n') {
                ++stop;
            }
            const auto [first, last] = trimmed(line, stop);
            if (last > first) {
                if (n > 0 && n + kJoin <= max) {
                    out[n++] = ';';
                    out[n++] = ' ';
                }
                n += copy_as_line(buffer_ + first, last - first, out + n, max - n);
            }
            line = stop + 1;
        }
        return n;
    }

  private:
    // The length of "; ", which joins two lines.
    static constexpr std::size_t kJoin = 2;

    struct Span {
        std::size_t first;
        std::size_t last;
    };

    // [start, end) without the blanks and control bytes at either end.
    Span trimmed(std::size_t start, std::size_t end) const noexcept {
        const auto blank = [this](std::size_t i) {
            return static_cast<unsigned char>(buffer_[i]) <= 0x20 || buffer_[i] == 0x7f;
        };
        while (start < end && blank(start)) {
            ++start;
        }
        while (end > start && blank(end - 1)) {
            --end;
        }
        return {start, end};
    }

    void copy(const char* from, std::size_t size, std::size_t at) noexcept {
        for (std::size_t i = 0; i < size; ++i) {
            buffer_[at + i] = from[i];
        }
    }

    char buffer_[kSize];
    std::size_t size_ = 0;
    bool cut_ = false;  // the bytes before buffer_ did not end a line
};

}  // namespace orvantix::platform
