// The client's link to its core host: the small process that the launcher starts beside a client
// it gives network rights. The client itself holds no capability; the host starts the cores with
// them on the client's requests and hands each core back as a ChildProcess that works like one
// the client started itself (output pipe, terminate, kill, end report, process job).
#pragma once

#include <chrono>
#include <string_view>

#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

// The longest wait for the core host's answer to a start. A host that takes longer counts as
// gone: the start fails as with a closed host and the link is closed, which ends the host and
// the cores it started.
inline constexpr std::chrono::seconds kCoreHostAnswerLimit{5};

// Takes descriptor kCoreHostFd (platform/elevation.h) as the link to the core host when it is a
// connected AF_UNIX SOCK_SEQPACKET socket whose peer runs as this process's user, and closes it
// otherwise. Call once, first thing in main, while the process has no other thread or child.
void adopt_core_host() noexcept;

// Uses `link` as the core host from now on, dropping any previous one (tests, benchmarks); a
// start already waiting on the previous one keeps it until its answer.
void use_core_host(UniqueFd link) noexcept;

// True while a core host is linked and has not gone away. Answers at once, also while a start
// waits for the host.
bool core_host_connected() noexcept;

// Starts `core` ("sing-box" or "xray") through the core host as "run -c <file>", the only
// arguments `request` may hold, in the core's own folder; the executable and its folder are the
// host's choice, `request.executable` and `request.working_dir` only name them in messages. Throws
// OsError as ChildProcess::spawn does, with the host's reason when it refuses the request, or when
// there is no host, it went away or it did not answer within kCoreHostAnswerLimit. Safe from
// several threads at once: the starts take turns.
ChildProcess spawn_through_core_host(std::string_view core, const SpawnRequest& request);

}  // namespace orvantix::platform
