// Starting the stand-in core as the client would, or in some wrong way, and watching it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvantix::stand_in::testing {

namespace fs = std::filesystem;

// The folder the build places tools/sing-box and tools/xray in.
fs::path tools_dir();

// `root`/`parent`/`folder`/config.json holding `text`, with the given modes.
fs::path write_config(const fs::path& root, const std::string& folder, const std::string& text,
                      fs::perms file_mode = fs::perms::owner_read | fs::perms::owner_write,
                      fs::perms folder_mode = fs::perms::owner_all,
                      const std::string& parent = "runtime");

struct Launch {
    fs::path executable;
    std::vector<std::string> argv;  // argv[0] included
    fs::path cwd;
    bool null_stdin = true;
    bool merged_output = true;  // else standard error is a pipe of its own
};

// The usual start: tools/<role> run -c <config> in the tools folder.
Launch launch(const std::string& role, const fs::path& config);

// A started process, killed and reaped at the end of the scope if it still runs. Its output
// (and its errors, when they have a pipe of their own) is drained by threads into one text.
class CoreProcess {
  public:
    explicit CoreProcess(const Launch& how);
    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal for a signal), or nothing when it runs past `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    void send(int signal_number);
    // Everything written so far; complete once the process has exited.
    std::string output();
    // True once 127.0.0.1:`port` accepts; false when the process ends or `limit` passes first.
    bool wait_listening(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::mutex mutex_;
    std::string output_;
    std::vector<std::thread> readers_;  // one per pipe; each owns its read end
};

}  // namespace orvantix::stand_in::testing
