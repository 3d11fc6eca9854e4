// The pieces of a logger below its public face: the line format and the rotating file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::runtime_support {

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" in local time, milliseconds truncated, then "\n" and
// `trace` when there is one. Not yet redacted.
std::string format_record(std::chrono::system_clock::time_point time, std::string_view level,
                          std::string_view message, std::string_view trace);

// `message` with each "%s" replaced by the next of `args` and "%%" by "%". Throws
// InvalidValueError when the placeholders and the arguments do not match or another "%" form
// appears.
std::string fill_placeholders(std::string_view message, const std::vector<std::string>& args);

// Appends records to one file and rotates it: when the file is not empty and its size in bytes
// plus the bytes of the new record (as written, with CR LF) would reach `max_bytes`, the file
// becomes "<file>.1", the older ones shift up to "<file>.<backup_count>" and the oldest goes.
// One record is written whole under the handler's lock, in one system call when it can be.
class RotatingFileHandler {
  public:
    // Opens (creates, mode 0600) `file` for appending; throws OsError when it cannot.
    explicit RotatingFileHandler(std::filesystem::path file, std::uint64_t max_bytes = 2000000,
                                 int backup_count = 4);
    ~RotatingFileHandler();
    RotatingFileHandler(const RotatingFileHandler&) = delete;
    RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

    // Writes `text` and a line break, every "\n" as "\r\n". A failure (write or rotation) drops
    // the record and is reported on standard error; the next record tries again.
    void emit(std::string_view text) noexcept;

  private:
    void open_file();
    void rotate();

    std::filesystem::path file_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::mutex mutex_;
    int fd_ = -1;
};

// Reports a dropped record on standard error.
void report_log_failure(std::string_view what) noexcept;

}  // namespace orvantix::runtime_support
