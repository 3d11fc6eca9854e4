// A kill-on-close group of child processes.
#pragma once

#include <vector>

#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

// Holds links to the keepers of its children (see child_process.h). `close` ends every child
// in the job together with the processes they started; the end of the client's process does
// the same without any step of ours. Used by one thread at a time.
class ProcessJob {
  public:
    ProcessJob() = default;
    ProcessJob(ProcessJob&&) noexcept = default;
    ProcessJob& operator=(ProcessJob&&) noexcept;
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;
    // Closes the job.
    ~ProcessJob();

    // Puts the child into the job; from now on it lives at most as long as the job. Throws
    // OsError when `child` holds no process or its link cannot be duplicated.
    void assign(const ChildProcess& child);

    // SIGKILL to every child of the job and everything it started, whatever group or session
    // that moved to, without waiting; the job is empty after.
    void close();

  private:
    std::vector<UniqueFd> links_;
};

}  // namespace orvantix::platform
