/*
 * Runs microsocks on a loopback port found by binding and closing a socket, then tries connecting
 * until it listens. The echo server is a TCP listener whose handler writes back each chunk it
 * receives.
 */
#include "support/net/microsocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "support/net/spawn.h"
#include "support/net/tcp_listener.h"

namespace orvantix::testing {

namespace {

constexpr const char* kMicrosocks = "/usr/bin/microsocks";

int free_loopback_port() {
    int port = 0;
    const int fd = bind_socket("127.0.0.1", 0, SOCK_STREAM, &port);
    ::close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::unique_ptr<Microsocks> Microsocks::start(const std::string& username,
                                              const std::string& password, std::string* why_not) {
    // Checked before spawning, so the reason names the package to install.
    if (::access(kMicrosocks, X_OK) != 0) {
        *why_not = "microsocks is not installed (apt-get install microsocks)";
        return nullptr;
    }
    const int port = free_loopback_port();
    std::vector<std::string> argv{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!username.empty()) {
        argv.insert(argv.end(), {"-u", username, "-P", password});
    }
    const pid_t pid = spawn_quiet(argv);
    if (pid < 0) {
        *why_not = "microsocks did not start";
        return nullptr;
    }
    // Owned from here: on the timeout path below, returning nullptr destroys it, which sends
    // SIGTERM and reaps the process.
    std::unique_ptr<Microsocks> proxy(new Microsocks(pid, port));
    // 500 tries 10 ms apart give microsocks about five seconds to accept a connection.
    for (int i = 0; i < 500; ++i) {
        if (accepts(port)) {
            return proxy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *why_not = "microsocks did not listen on port " + std::to_string(port);
    return nullptr;
}

// SIGTERM followed by wait_for_exit, so the process is reaped along with the proxy object.
Microsocks::~Microsocks() {
    ::kill(pid_, SIGTERM);
    wait_for_exit(pid_);
}

struct EchoServer::Impl {
    TcpListener listener{
        "127.0.0.1", 0, [](int fd) {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // Each connection echoes until the peer closes, a receive fails, or a write fails.
                if (n <= 0 ||
                    !write_fully(fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
                    return;
                }
            }
        }};
};

EchoServer::EchoServer() : impl_(std::make_unique<Impl>()) {}
EchoServer::~EchoServer() = default;
int EchoServer::port() const {
    return impl_->listener.port();
}

}  // namespace orvantix::testing
