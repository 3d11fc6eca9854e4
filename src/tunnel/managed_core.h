// One run of a core program (sing-box or Xray): a private folder holding the core's document,
// the child process tied to the client by a kill-on-close job, a thread that drains the core's
// output into the core's own log, a wait until the core's loopback port answers, and an orderly
// close. Each start is a new object; an object is never started again.
//
// The core name ("sing-box", "xray", "capability", "checks", "checks-native") chooses the log
// file "logs/<name>.log", the folder "runtime/<name>-<8 characters>" in the data folder and the
// output thread's name "vpn-log-<name>".
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_event.h"
#include "base/json_text.h"
#include "foundation/runtime_support.h"
#include "platform/child_process.h"

namespace orvantix::vpn_engine {

// The constructor, wait_port and close run on the owner's thread (one owner at a time); the
// output thread runs beside them and shares only the kept lines, under their own lock.
class ManagedCore {
  public:
    // How many of the core's last output lines are kept.
    static constexpr std::size_t kKeptLines = 12;

    // Makes "runtime" in the data folder (kept for good) and in it the per-start folder (mode
    // 0700), writes `config` there as "config.json" (mode 0600, the one-line JSON form), starts
    // `executable` as `<executable> run -c <absolute path of config.json>` in the executable's
    // folder, puts it into a new job and starts the output thread. Returns without waiting for
    // the core to be ready. A failure before the per-start folder exists passes on as it is;
    // a later one first runs close() and then passes on (close's own failure instead, should it
    // fail). The failures are those of the steps: OsError (folders, file, job, start),
    // TypeError (a document without a JSON text form).
    ManagedCore(std::filesystem::path executable, const json::Json& config, std::string name);
    // Runs close(), its failures dropped; not after a close whose process outlived the kill,
    // which has already closed the job and removed what it could.
    ~ManagedCore();
    ManagedCore(const ManagedCore&) = delete;
    ManagedCore& operator=(const ManagedCore&) = delete;

    // True while the process exists and has not exited. Never waits.
    bool running() const;

    // Returns once 127.0.0.1:`port` accepts a TCP connection and "config.json" is deleted (a
    // port that answers while the file cannot be deleted is not ready). Checks, in this order
    // on every pass until `timeout` seconds have passed: `cancel` set -> InterruptedError
    // "Подключение отменено"; the process ended -> RuntimeFailure "Движок завершился при
    // запуске. " followed by the last three output lines joined by blanks, cut to 400
    // characters; then one connection attempt bounded by 0.15 s, and a 0.1 s wait on `cancel`
    // after a failed one. After the deadline (at once for a timeout of 0 or less):
    // RuntimeFailure "Движок VPN не ответил при запуске". Never closes the core.
    void wait_port(int port, const CancelEvent& cancel, double timeout = 8.0);

    // Ends the process (SIGTERM, up to 3 s; SIGKILL, up to 3 s more), closes the job, waits up
    // to 2 s for the output thread, closes the output pipe and removes the per-start folder.
    // A process that survives the kill still gets its job closed and its folder removed, and
    // then fails the call with TimeoutError; a folder that cannot be removed fails it with
    // OsError and is tried again by the next call. Any number of calls; the later ones find
    // nothing left to do.
    void close();

    // The last kKeptLines output lines, oldest first: white space stripped at both ends,
    // redacted.
    std::vector<std::string> last_lines() const;
    // The per-start folder (absolute), absent once close() has removed it.
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    // "config.json" in the per-start folder.
    const std::filesystem::path& config_path() const { return config_path_; }

  private:
    struct Output;
    class Reader;

    void start(const std::filesystem::path& executable, const json::Json& config);
    void write_config(const json::Json& config) const;
    std::string exit_detail() const;

    std::string name_;
    // Asking whether the process ended takes the keeper's report; that is no change of the core.
    mutable std::optional<platform::ChildProcess> process_;
    std::unique_ptr<Reader> reader_;
    std::optional<runtime_support::WindowsJob> job_;
    std::optional<std::filesystem::path> directory_;
    std::shared_ptr<Output> output_;  // shared with the output thread
    runtime_support::Logger* log_;
    std::filesystem::path config_path_;
    bool kill_outlived_ = false;  // the last close met a process that outlived the kill
};

}  // namespace orvantix::vpn_engine
