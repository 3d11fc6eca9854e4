// Whole writes and whole reads on a descriptor, retried after EINTR.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvantix::platform {

// Writes all of `data`; false with errno set when a write fails. Async-signal-safe, so it may
// run between fork and exec.
bool write_all(int fd, const void* data, std::size_t size) noexcept;
inline bool write_all(int fd, std::string_view data) noexcept {
    return write_all(fd, data.data(), data.size());
}

// Appends everything up to the end of the file to `out`; false with errno set when a read fails.
bool read_all(int fd, std::string& out);

}  // namespace orvantix::platform
