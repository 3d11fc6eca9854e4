// The pieces of a logger below its public face: the line format and the rotating file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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
//
// A file that cannot be opened or written (a FIFO or a folder in its place, no permission, a full
// disk, a failed rotation) never stops the program: the record goes to standard error instead,
// as formatted with plain line breaks, and the first record that does so is preceded there by one
// line saying why the file is not used. Each record tries the file again; once it takes a record,
// a later failure is told again.
class RotatingFileHandler {
  public:
    // Names the file, making what it needs first (its folder); throws OsError when it cannot.
    using Locate = std::function<std::filesystem::path()>;

    // Opens (creates, mode 0600) `file` for appending.
    explicit RotatingFileHandler(std::filesystem::path file, std::uint64_t max_bytes = 2000000,
                                 int backup_count = 4);
    // The same for the file that `locate` names, asked again at each opening.
    explicit RotatingFileHandler(Locate locate, std::uint64_t max_bytes = 2000000,
                                 int backup_count = 4);
    ~RotatingFileHandler();
    RotatingFileHandler(const RotatingFileHandler&) = delete;
    RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

    // Writes `text` and a line break, every "\n" as "\r\n", into the file or else, as above,
    // to standard error.
    void emit(std::string_view text) noexcept;

  private:
    void open_file();
    void rotate();
    // Into the file; throws what kept it from there.
    void write_to_file(const std::string& data);
    // The record, if any, after the line saying why when the one before went to the file.
    void write_to_stderr(std::optional<std::string_view> record, std::string_view why) noexcept;

    Locate locate_;
    std::filesystem::path file_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::mutex mutex_;
    int fd_ = -1;
    // The last record went to standard error, after the line saying why.
    bool on_stderr_ = false;
};

// Reports a dropped record on standard error.
void report_log_failure(std::string_view what) noexcept;

}  // namespace orvantix::runtime_support
