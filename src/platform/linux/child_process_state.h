// The client's side of one child, shared by ChildProcess and ProcessJob.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

struct ChildProcess::State {
    std::mutex mutex;
    pid_t pid = -1;
    UniqueFd link;
    UniqueFd output;
    std::optional<int> returncode;

    // Takes the keeper's final report when it is there.
    void collect_locked();
    void send_locked(char command);
};

}  // namespace orvantix::platform
