// The end of what a program wrote to its standard error, kept to tell why it failed: a refusal
// states its reason in its last lines. Fixed buffers, no allocation and no library calls, so
// that it also serves in a process forked from one with other threads.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/reason_line.h"

namespace orvantix::platform {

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

    // What is kept but a line cut off at its front.
    std::string_view whole_lines() const noexcept {
        std::size_t begin = 0;
        if (cut_) {
            while (begin < size_ && buffer_[begin] != '\n') {
                ++begin;
            }
        }
        return {buffer_ + begin, size_ - begin};
    }

    // The reason in the whole lines kept (pick_reason_line, reason_line.h). Into `out`, its
    // length.
    std::size_t last_lines(char* out, std::size_t max) const noexcept {
        const std::string_view kept = whole_lines();
        return pick_reason_line(kept.data(), kept.size(), out, max);
    }

  private:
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
