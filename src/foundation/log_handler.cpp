/*
 * Formats log records and writes them to a rotating file. emit turns each line break into CR LF
 * and takes the lock. write_to_file then opens the file on demand, rotates it when the record
 * would reach the size limit and appends. Any failure on the way sends the record to standard
 * error instead, after one line giving the reason; a later success resets this, so the next
 * failure is told again.
 */
#include "foundation/log_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/file_owner.h"

namespace orvantix::runtime_support {

namespace fs = std::filesystem;

// For example, 12:03:04.0079 local time at INFO gives "2024-… 12:03:04,007 INFO text", with the
// trace on the following lines.
std::string format_record(std::chrono::system_clock::time_point time, std::string_view level,
                          std::string_view message, std::string_view trace) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(since);
    auto millis = duration_cast<milliseconds>(since - seconds).count();
    // duration_cast truncates toward zero: -1.5 s gives -1 s and -500 ms, corrected here to -2 s
    // and 500 ms.
    if (millis < 0) {  // before 1970: truncate toward the earlier second, like the clock does
        seconds -= std::chrono::seconds(1);
        millis += 1000;
    }
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[64];
    // n is the length strftime wrote, and only that much is copied.
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char ms[8];
    // Zero-padded to three digits: 7 ms becomes ",007".
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    std::string out(stamp, n);
    out += ms;
    out += ' ';
    out += level;
    out += ' ';
    out += message;
    if (!trace.empty()) {
        out += '\n';
        out += trace;
    }
    return out;
}

// "%s of %s, 5%%" with {"3", "4"} gives "3 of 4, 5%".
std::string fill_placeholders(std::string_view message, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '%') {
            out += message[i];
            continue;
        }
        // A "%" at the very end sees '\0' and throws, like any other unknown form.
        const char kind = i + 1 < message.size() ? message[i + 1] : '\0';
        if (kind == '%') {
            out += '%';
        } else if (kind == 's' && next < args.size()) {
            out += args[next++];
        } else {
            throw InvalidValueError("log message does not fit its arguments");
        }
        // Skips the character after "%", which has been handled.
        ++i;
    }
    // Arguments left unused throw as well.
    if (next != args.size()) {
        throw InvalidValueError("log message does not fit its arguments");
    }
    return out;
}

void report_log_failure(std::string_view what) noexcept {
    std::string text = "--- Logging error ---\n";
    text += what;
    text += '\n';
    [[maybe_unused]] const ssize_t n = ::write(2, text.data(), text.size());
}

// Delegates with a locator that always returns the fixed path.
RotatingFileHandler::RotatingFileHandler(fs::path file, std::uint64_t max_bytes, int backup_count)
    : RotatingFileHandler([file = std::move(file)] { return file; }, max_bytes, backup_count) {}

RotatingFileHandler::RotatingFileHandler(Locate locate, std::uint64_t max_bytes, int backup_count)
    : locate_(std::move(locate)), max_bytes_(max_bytes), backup_count_(backup_count) {
    // Opened now, so that the file exists from the start; when it cannot be, the reason is told
    // at once rather than at the first record.
    try {
        // On failure fd_ stays -1 and the first record tries again.
        open_file();
    } catch (const std::exception& e) {
        write_to_stderr(std::nullopt, e.what());
    }
}

RotatingFileHandler::~RotatingFileHandler() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RotatingFileHandler::open_file() {
    // Asked again at every opening, so the locator can remake a removed folder.
    file_ = locate_();
    // An elevated copy writes in the user's folder: it must not append to whatever a link in
    // the file's place names, and what it makes must stay the user's.
    const int fd = platform::open_in_user_folder(file_, O_WRONLY | O_APPEND, 0600);
    if (fd < 0) {
        // EINVAL from this open means something other than a regular file is in the file's place.
        if (errno == EINVAL) {
            throw OsError("Журнал " + file_.string() + " не обычный файл", EINVAL);
        }
        throw os_error_from_errno("Не удалось открыть журнал " + file_.string(), errno);
    }
    fd_ = fd;
}

namespace {

bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// "app.log" and 2 give "app.log.2".
fs::path numbered(const fs::path& file, int n) {
    return fs::path(file.string() + "." + std::to_string(n));
}

// unlink, never a recursive remove: a folder in a backup's place fails the rotation.
void remove_file(const fs::path& p) {
    if (::unlink(p.c_str()) != 0) {
        throw os_error_from_errno("Не удалось удалить " + p.string(), errno);
    }
}

void move_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw os_error_from_errno("Не удалось переименовать " + from.string(), errno);
    }
}

}  // namespace

// fd_ is -1 from here on, so a rotation that throws leaves the handler closed and the next record
// reopens it.
void RotatingFileHandler::rotate() {
    ::close(fd_);
    fd_ = -1;
    // Runs from the highest number down so nothing is overwritten: with 4 backups, .3 goes to .4,
    // .2 to .3 and .1 to .2. With 1 backup the loop does nothing.
    for (int n = backup_count_ - 1; n >= 1; --n) {
        const fs::path source = numbered(file_, n);
        if (path_exists(source)) {
            const fs::path target = numbered(file_, n + 1);
            if (path_exists(target)) {
                remove_file(target);
            }
            move_file(source, target);
        }
    }
    const fs::path first = numbered(file_, 1);
    // Still present only when there was no higher slot to move it into; it is dropped so the
    // current file can take its name.
    if (path_exists(first)) {
        remove_file(first);
    }
    if (path_exists(file_)) {
        move_file(file_, first);
    }
    open_file();
}

void RotatingFileHandler::write_to_file(const std::string& data) {
    // After a failed opening or rotation the file is closed; the next record opens it again.
    if (fd_ < 0) {
        open_file();
    }
    struct stat st {};
    // A record larger than the limit still goes into an empty file, because rotation needs a
    // non-empty one. With a limit of 2000000, a file of 1999990 bytes and a 10-byte record, the
    // sum reaches the limit and the file rotates first.
    if (backup_count_ > 0 && max_bytes_ > 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + data.size() >= max_bytes_) {
        rotate();
    }
    if (!platform::write_all(fd_, data)) {
        throw os_error_from_errno("Не удалось записать журнал " + file_.string(), errno);
    }
}

void RotatingFileHandler::write_to_stderr(std::optional<std::string_view> record,
                                          std::string_view why) noexcept {
    try {
        std::string out;
        // The reason line is written only once until a record reaches the file again.
        if (!on_stderr_) {
            out = "orvantix-vpn: записи журнала идут сюда, а не в файл: ";
            out += why;
            out += '\n';
            on_stderr_ = true;
        }
        // The constructor passes no record, only the reason.
        if (record) {
            out += *record;
            out += '\n';
        }
        [[maybe_unused]] const bool written = platform::write_all(2, out);
    } catch (...) {
        // No memory for the line: nowhere left to tell it.
    }
}

void RotatingFileHandler::emit(std::string_view text) noexcept {
    std::string why;
    try {
        std::string data;
        // Leaves room for one added CR per 16 bytes, plus the final CR LF.
        data.reserve(text.size() + text.size() / 16 + 2);
        for (const char c : text) {
            if (c == '\n') {
                data += '\r';
            }
            data += c;
        }
        data += "\r\n";

        // The lock is taken only after the conversion, so it covers the file work alone.
        std::lock_guard lock(mutex_);
        try {
            write_to_file(data);
            // Cleared so that a later failure tells its reason again.
            on_stderr_ = false;
            return;
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            why = "unknown failure";
        }
        // Standard error gets the original text with plain line breaks, not the CR LF form.
        write_to_stderr(text, why);
    } catch (...) {
        // Reached when even building the record fails, for instance for lack of memory.
        report_log_failure("a record could not be written");
    }
}

}  // namespace orvantix::runtime_support
