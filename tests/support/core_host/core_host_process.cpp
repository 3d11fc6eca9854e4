/*
 * Starts a core host in a forked child, linked to the caller by a SOCK_SEQPACKET socket pair, and
 * lists the process environment. The child drops the client's end, serves on the other end and
 * leaves through _exit, so no exit handlers or static destructors run in it.
 */
#include "support/core_host/core_host_process.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace orvantix::testing {

CoreHostProcess start_core_host_process(const elevate::CoreHostSetup& setup, bool reap) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        throw std::runtime_error("socketpair");
    }
    CoreHostProcess host;
    host.link.reset(pair[1]);
    platform::UniqueFd host_end(pair[0]);
    host.pid = ::fork();
    if (host.pid < 0) {
        throw std::runtime_error("fork");
    }
    if (host.pid == 0) {
        host.link.reset();
        elevate::serve_core_host(host_end.get(), setup);
        ::_exit(0);
    }
    if (reap) {
        std::thread([pid = host.pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }
    return host;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    // environ is the POSIX array of NAME=value strings, ended by a null pointer.
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

}  // namespace orvantix::testing
