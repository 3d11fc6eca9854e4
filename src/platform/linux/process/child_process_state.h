// The client's side of one child, shared by ChildProcess and ProcessJob.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "base/errors.h"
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

// The error of a start that failed at `stage` (keeper_link.h) with errno `code`.
OsError start_error(char stage, int code, const SpawnRequest& request);

}  // namespace orvantix::platform
