// Child processes tied to the client.
//
// Every child runs under a small keeper process of ours (a forked copy of the client that only
// makes system calls, detached from the client so that the client never has it to reap). The
// keeper is the child's parent, puts the child into a process group of its own and is the
// subreaper of everything the child starts. When the child exits, when the keeper is told to, or
// when the client's process ends in any way (SIGKILL included: the keeper sees its link to the
// client close), the keeper ends the child's group and then every process left below it, also
// those that moved to another group or session. Signals go out only to processes the keeper has
// not reaped yet, so the pids it signals cannot have been reused. A keeper killed from outside
// takes its child along (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace orvantix::platform {

struct SpawnRequest {
    std::filesystem::path executable;    // run by this path, never searched in PATH
    std::vector<std::string> arguments;  // argv[1..]; argv[0] is `executable`
    std::filesystem::path working_dir;   // empty: the client's current folder
};

class ProcessJob;

// One started child: standard input is the null device; standard output and standard error
// share one pipe whose read end the caller takes; the environment is the client's; every other
// descriptor is closed and every signal disposition and mask is back to the default.
// Every operation but moving and destruction may be called from several threads at once. An empty
// object (default-made or moved from) holds no process: running() is false, poll() and wait()
// give nullopt.
class ChildProcess {
  public:
    // Starts the child. Throws OsError (with errno) when it cannot be started: the executable
    // is missing or not executable, the working folder is missing, or no process can be made.
    static ChildProcess spawn(const SpawnRequest& request);

    ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // Dropping the object while the child runs and no job holds it ends the child's group.
    ~ChildProcess();

    // The child's pid, for messages only: nothing is ever signalled by this number.
    pid_t pid() const;

    // The read end of the output pipe (close-on-exec). Empty after the first call.
    UniqueFd take_output();

    // The child's return code once it has ended and every process it started is gone: its exit
    // code, or minus the signal that ended it. Never blocks.
    std::optional<int> poll();
    bool running() { return pid() > 0 && !poll().has_value(); }

    // Waits for the end of the child: without a time-out until it ends; with one, at most that
    // long, giving nullopt when the child still runs.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // SIGTERM to the child. Nothing once it has ended.
    void terminate();
    // SIGKILL to the child and every process of its group; the rest of what it started follows
    // once the child has ended. Nothing once it has ended.
    void kill();

  private:
    friend class ProcessJob;
    friend ChildProcess spawn_through_core_host(std::string_view core, const SpawnRequest& request);
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvantix::platform
