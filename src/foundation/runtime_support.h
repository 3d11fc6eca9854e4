// The client's local state: program folder, per-user data folder, settings store, redacted logs
// and ownership of child processes.
#pragma once

#include <chrono>
#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "platform/child_process.h"
#include "platform/process_job.h"
#include "platform/unique_fd.h"

namespace orvantix::runtime_support {

// ---- Folders -----------------------------------------------------------------------------

// The folder that holds the program's executable, absolute, links resolved.
std::filesystem::path app_dir();

// The data folder: ORVANTIX_VPN_DATA_DIR when set and not empty (taken unchanged), else
// "OrvantixVPN" in the per-user data folder (LOCALAPPDATA when defined, else the XDG data
// folder), else in the program folder. Made at every call as make_private_dir does; throws
// OsError when it cannot be.
std::filesystem::path data_dir();

// Makes `dir` with its missing parents: `dir` itself with mode 0700, the parents with the
// default mode. An existing folder is no error; throws OsError when it cannot be made or a
// non-folder stands in its place. For the data folder and its "logs" and "runtime" folders.
void make_private_dir(const std::filesystem::path& dir);

// ---- Settings ----------------------------------------------------------------------------

// A flat key-value store over one JSON object in a file ("settings.json" in the data folder by
// default). Nothing is cached: `get` reads the file again, `set` rewrites it whole and atomically.
// Both take the store's re-entrant lock for their whole run; safe from any thread.
class Settings {
  public:
    // A store over `path`, or over "settings.json" in data_dir() (which it makes; OsError when
    // it cannot). Reads nothing.
    explicit Settings(std::optional<std::filesystem::path> path = std::nullopt);

    // The value under `key`, or `default_value` when the file holds no such key or cannot be
    // read as a JSON object (a document nested too deeply included, and a file refused unread:
    // not a regular file, or over file_bounds::kSettings). A key stored as null gives null.
    // Never throws for the file.
    json::Json get(std::string_view key, const json::Json& default_value = nullptr) const;

    // Stores `value` under `key`, keeping every other member in its place (a new key goes
    // last), by writing a temporary "settings-*.tmp" beside the file, forcing it to the disk and
    // renaming it over the file. A missing file or one that is not a JSON object counts as empty;
    // a file that exists but cannot be read, or is refused unread, fails with an OsError and is
    // left as it is, and so does a change that would make the file larger than
    // file_bounds::kSettings, which the reader would refuse. Write failures throw OsError, a value
    // without a JSON text form (or nested too deeply) TypeError; either way the file keeps its
    // former content and no temporary file remains.
    // A successful set removes the temporary files more than five minutes old that killed
    // writers left behind.
    void set(std::string_view key, const json::Json& value);

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    mutable std::recursive_mutex lock_;
};

// ---- Log ---------------------------------------------------------------------------------

// `value` with server links and bearer tokens replaced by "[hidden]", UUIDs by "[id hidden]"
// and the values after the words password, public_key, private_key, token, secret and
// authorization by "[hidden]". Invalid UTF-8 is first replaced by U+FFFD. Never fails.
std::string redact(std::string_view value);

// One argument of a log message with "%s" placeholders.
class LogArg {
  public:
    LogArg(std::string_view text) : text_(text) {}
    LogArg(const std::string& text) : text_(text) {}
    LogArg(const char* text) : text_(text) {}
    LogArg(const std::filesystem::path& path) : text_(path.string()) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogArg(T number)
        : text_(std::to_string(number)) {}
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

class RotatingFileHandler;

// A named logger writing redacted lines to "logs/<name>.log" in the data folder, rotated at
// 2000000 bytes into "<name>.log.1" (newest) to "<name>.log.4". Every record is written at
// once as "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", line breaks as CR LF.
//
// The message is written as given when no arguments follow it, so outside text (a core's output
// line) is passed directly and never read as a format. With arguments, each "%s" takes the next
// argument and "%%" is one "%"; a message that does not fit its arguments is dropped with a
// report on standard error. A record that cannot be written to the file goes to standard error
// instead (RotatingFileHandler): logging never throws.
// Safe from any thread; loggers live until the process ends.
class Logger {
  public:
    template <typename... Args>
    void info(std::string_view message, const Args&... args) {
        write(kInfo, message, {LogArg(args)...}, false);
    }
    template <typename... Args>
    void warning(std::string_view message, const Args&... args) {
        write(kWarning, message, {LogArg(args)...}, false);
    }
    template <typename... Args>
    void error(std::string_view message, const Args&... args) {
        write(kError, message, {LogArg(args)...}, false);
    }
    // ERROR, followed on the next lines by the trace of the exception being handled.
    template <typename... Args>
    void exception(std::string_view message, const Args&... args) {
        write(kError, message, {LogArg(args)...}, true);
    }

    // "orvantix." followed by the name given to get_logger.
    const std::string& name() const { return name_; }

    Logger(std::string name, std::unique_ptr<RotatingFileHandler> handler);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

  private:
    static constexpr std::string_view kInfo = "INFO";
    static constexpr std::string_view kWarning = "WARNING";
    static constexpr std::string_view kError = "ERROR";
    void write(std::string_view level, std::string_view message, std::initializer_list<LogArg> args,
               bool with_trace) noexcept;

    std::string name_;
    std::unique_ptr<RotatingFileHandler> handler_;
};

// The logger for `name`, configured at its first call: "logs" made in data_dir(), the file
// "<name>.log" opened for appending (mode 0600). Later calls return the same logger. When the
// folder or the file cannot be made, its records go to standard error, the reason told there
// once, and each record tries the folder and the file again.
Logger& get_logger(const std::string& name = "client");

// From now on, each of the client's own files refused unread or that could not be read
// (platform::read_own_file) is told in the client's log as one warning naming the file and why.
// Called once at the start.
void log_refused_files() noexcept;

// ---- Child processes ---------------------------------------------------------------------

// A kill-on-close job for child processes: closing it, or any end of the client's process,
// ends every process put into it together with the processes they started.
// Used by one thread at a time.
class WindowsJob {
  public:
    // Makes the job; throws OsError "Не удалось создать группу процессов VPN" when it cannot.
    WindowsJob();
    // Closes the job.
    ~WindowsJob();
    WindowsJob(const WindowsJob&) = delete;
    WindowsJob& operator=(const WindowsJob&) = delete;

    // Puts `process` into the job. Throws OsError "Не удалось закрепить процесс VPN за
    // приложением" when that is refused; does nothing after close.
    void assign(const platform::ChildProcess& process);

    // Ends every process still in the job. A second call does nothing.
    void close();

  private:
    std::optional<platform::ProcessJob> handle_;
};

// One client per user session: the named mutex "Local\OrvantixVPN.Client.1". The name exists
// while any guard holds its handle, in this or another process, and is freed when the process
// of the last one ends. Used on one thread.
class SingleInstance {
  public:
    // Opens or makes the mutex. Never throws: a failure shows as acquired() false with a reason
    // in failure().
    SingleInstance();
    // True when this guard made the mutex; false when another one held it or it could not be
    // opened. Not changed by close.
    bool acquired() const { return acquired_; }
    // Why the mutex could not be opened or made (Russian, naming the session folder and the
    // system's reason); empty when it was, whether made here or held by another.
    const std::string& failure() const { return failure_; }
    // Lets go of this guard's handle; a second call does nothing.
    void close() { handle_.reset(); }

  private:
    platform::UniqueFd handle_;
    bool acquired_ = true;
    std::string failure_;
};

inline constexpr const char* kInstanceMutexName = "Local\\OrvantixVPN.Client.1";

// Set to "1" by the elevated restart for the copy it starts.
inline constexpr const char* kRestartedEnv = "ORVANTIX_VPN_RESTARTED";
// How long a restarted copy waits for the guard: the copy that asked for it ends half a second
// after the consent, and a copy of ours gets to its guard within milliseconds.
inline constexpr std::chrono::milliseconds kRestartGuardWait{3000};

// Whether this process was started by the elevated restart (kRestartedEnv is "1").
bool started_by_restart();

// The guard, tried again every few milliseconds until it is acquired or `wait` has passed; the
// last try's guard either way. For a restarted copy the start-up passes kRestartGuardWait.
SingleInstance wait_for_single_instance(std::chrono::milliseconds wait);

}  // namespace orvantix::runtime_support
