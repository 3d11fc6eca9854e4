// The keeper of one child process (see platform/child_process.h), for the client's own children
// and for the cores that the core host starts. Only system calls: usable by the launcher, which
// links no library of the window.
#pragma once

#include <sys/types.h>

#include "platform/linux/process/keeper_link.h"
#include "platform/unique_fd.h"

namespace orvantix::platform::linux_sys {

// Everything the keeper and its child need, prepared before the fork: nothing may allocate after.
struct KeeperPlan {
    const char* executable;
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // nullptr: stay where we are
    int link;                 // the keeper's end of the link (SOCK_SEQPACKET)
    int output;               // write end of the output pipe
    // When valid, a socket whose hang-up (its peer closed) ends the child as the link's does:
    // the core host holds the other end, so no core outlives the host.
    int guard = -1;
    // Run in the child right before exec; a non-zero errno fails the start (kFailedSetup).
    // Must be async-signal-safe.
    int (*before_exec)() = nullptr;
    // When valid, the file to run, opened (O_PATH will do) where it was checked: the child
    // executes this descriptor (fexecve), and `executable` is only its argv[0]. Close-on-exec in
    // the child, so a script, whose interpreter would need the file by a name, fails with ENOENT.
    int executable_fd = -1;
};

// Forks the keeper, detached (the caller never has it to reap), and returns once the short-lived
// intermediate process is reaped; the keeper's first report (keeper_link.h) then arrives on the
// other end of plan.link. 0, or the errno of a failed fork. The caller keeps its copies of
// plan.link, plan.output, plan.guard and plan.executable_fd and closes them itself.
int start_keeper(const KeeperPlan& plan);

// A child started under a keeper: the caller's end of the keeper's link, the read end of the
// child's output pipe, and the keeper's first report (keeper_link.h: started, or the step that
// failed). When `failed_step` is set, the start failed before the keeper could report: what names
// that step in a message ("socketpair", "pipe2", "fork", or "Не удалось запустить процесс" for a
// keeper that never reported) and its errno in `error`.
struct KeptStart {
    UniqueFd link;
    UniqueFd output;
    char report[keeper_link::kMessageSize] = {};
    const char* failed_step = nullptr;
    int error = 0;
};

// Makes the keeper's link and the output pipe (close-on-exec), fills them into `plan` (whose other
// fields the caller sets), starts the keeper and waits for its first report.
KeptStart start_kept(KeeperPlan plan);

}  // namespace orvantix::platform::linux_sys
