// The client's side of the core host: which descriptor it trusts as its host, and a core started
// through a host standing in for the real one.
#include "platform/core_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/errors.h"
#include "platform/elevation.h"
#include "platform/linux/process/core_host_wire.h"
#include "platform/linux/process/keeper_link.h"

namespace orvantix::platform {
namespace {

namespace wire = core_host_wire;

// Puts `fd` at kCoreHostFd, as the launcher leaves it.
void place(int fd) {
    if (fd != kCoreHostFd) {
        ASSERT_GE(::dup2(fd, kCoreHostFd), 0);
        ::close(fd);
    }
}

TEST(CoreHostLink, TrustsOnlyAConnectedSeqpacketSocketOfItsOwnUser) {
    struct Case {
        const char* what;
        std::function<int()> make;  // gives the peer's end to keep, or -1
        bool trusted;
    };
    int fds[2];
    const Case cases[] = {
        {"nothing there", [] { return -1; }, false},
        {"a pipe",
         [&] {
             EXPECT_EQ(::pipe(fds), 0);
             place(fds[0]);
             return fds[1];
         },
         false},
        {"a stream socket",
         [&] {
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
             place(fds[0]);
             return fds[1];
         },
         false},
        {"a seqpacket socket that is not connected",
         [&] {
             place(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
             return -1;
         },
         false},
        {"a seqpacket pair of this user",
         [&] {
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
             place(fds[0]);
             return fds[1];
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::close(kCoreHostFd);
        const int peer = c.make();
        adopt_core_host();
        EXPECT_EQ(core_host_connected(), c.trusted);
        // Taken away from the well-known number either way: no child finds it there.
        EXPECT_LT(::fcntl(kCoreHostFd, F_GETFD), 0);
        if (peer >= 0) {
            ::close(peer);
        }
        // A host that went away is no host.
        EXPECT_FALSE(core_host_connected());
        use_core_host(UniqueFd());
    }
}

TEST(CoreHostLink, AHostOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a socket as another user";
    }
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, channel), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The peer's identity is taken when the pair is made.
        int pair[2];
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0 ||
            !wire::send_message(channel[1], "H", &pair[1], 1)) {
            ::_exit(1);
        }
        char byte;
        ::read(pair[0], &byte, 1);
        ::_exit(0);
    }
    std::string hello;
    std::vector<UniqueFd> fds;
    ASSERT_GT(wire::receive_message(channel[0], hello, fds), 0);
    ASSERT_EQ(fds.size(), 1u);
    place(fds.front().release());
    adopt_core_host();
    EXPECT_FALSE(core_host_connected());
    ::close(channel[0]);
    ::close(channel[1]);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// The host's answers become what ChildProcess::spawn gives: a process or its error.
TEST(CoreHostLink, AStartAnswersAsASpawnWould) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    use_core_host(UniqueFd(pair[0]));
    UniqueFd host(pair[1]);
    const SpawnRequest request{"/opt/p/tools/xray", {"run", "-c", "/d/a b"}, "/opt/p/tools"};

    // Answered from another thread while the client waits.
    const auto answer_with = [&](std::string message, std::vector<int> fds) {
        std::string asked;
        std::vector<UniqueFd> none;
        EXPECT_GT(wire::receive_message(host.get(), asked, none), 0);
        std::string error;
        const auto decoded = wire::decode_start(asked, error);
        EXPECT_TRUE(decoded) << error;
        if (decoded) {
            EXPECT_EQ(decoded->core, "xray");
            EXPECT_EQ(decoded->config, "/d/a b");
        }
        EXPECT_TRUE(
            wire::send_message(host.get(), message, fds.data(), static_cast<int>(fds.size())));
    };

    std::string refused = std::string(1, wire::kRefused) + "неизвестный движок";
    std::thread t1(answer_with, refused, std::vector<int>{});
    try {
        spawn_through_core_host("xray", request);
        ADD_FAILURE() << "a refusal must throw";
    } catch (const OsError& e) {
        EXPECT_NE(std::string(e.what()).find("неизвестный движок"), std::string::npos);
    }
    t1.join();

    std::string failed(1 + keeper_link::kMessageSize, wire::kFailed);
    keeper_link::encode(failed.data() + 1, keeper_link::kFailedExec, ENOENT);
    std::thread t2(answer_with, failed, std::vector<int>{});
    try {
        spawn_through_core_host("xray", request);
        ADD_FAILURE() << "a failed start must throw";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("/opt/p/tools/xray"), std::string::npos);
    }
    t2.join();

    // Started: the keeper's link and the output become the child's.
    int link[2];
    int output[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    UniqueFd keeper(link[1]);
    UniqueFd output_w(output[1]);
    std::string started(keeper_link::kMessageSize, 0);
    keeper_link::encode(started.data(), keeper_link::kStarted, 4321);
    std::thread t3(answer_with, started, std::vector<int>{link[0], output[0]});
    ChildProcess child = spawn_through_core_host("xray", request);
    t3.join();
    ::close(link[0]);
    ::close(output[0]);
    EXPECT_EQ(child.pid(), 4321);
    ASSERT_EQ(::write(output_w.get(), "line\n", 5), 5);
    UniqueFd pipe = child.take_output();
    char text[5];
    ASSERT_EQ(::read(pipe.get(), text, 5), 5);
    EXPECT_EQ(std::string(text, 5), "line\n");
    child.terminate();
    char command;
    ASSERT_EQ(::recv(keeper.get(), &command, 1, 0), 1);
    EXPECT_EQ(command, keeper_link::kTerminate);
    char end[keeper_link::kMessageSize];
    keeper_link::encode(end, keeper_link::kExited, 3 << 8);
    ASSERT_EQ(::send(keeper.get(), end, sizeof end, 0), static_cast<ssize_t>(sizeof end));
    EXPECT_EQ(child.wait(), 3);

    // Nothing but "run -c <file>" is asked of the host.
    for (const auto& args : {std::vector<std::string>{"-e", "code"},
                             std::vector<std::string>{"run", "-c", "/d/a", "-x"},
                             std::vector<std::string>{"run", "-C", "/d/a"}}) {
        EXPECT_THROW(spawn_through_core_host("xray", {request.executable, args, {}}), OsError);
    }

    // A host that went away answers nothing: an error, never a hang.
    host.reset();
    EXPECT_FALSE(core_host_connected());
    EXPECT_THROW(spawn_through_core_host("xray", request), OsError);
    use_core_host(UniqueFd());
}

// A host that takes the request and never answers: the start gives up within the limit as with
// a host that is gone and closes the link, and nobody asking whether there is a host waits on it.
TEST(CoreHostLink, AHostThatNeverAnswersCountsAsGoneWithinTheLimit) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    use_core_host(UniqueFd(pair[0]));
    UniqueFd host(pair[1]);
    const SpawnRequest request{"/opt/p/tools/sing-box", {"run", "-c", "/d/c.json"}, "/opt/p"};

    std::promise<std::string> outcome;  // the start's error, or "started"
    const auto began = Clock::now();
    std::jthread start([&] {
        try {
            spawn_through_core_host("sing-box", request);
            outcome.set_value("started");
        } catch (const OsError& e) {
            outcome.set_value(e.what());
        }
    });
    // The request arrived, so the start now waits for the answer.
    pollfd p{host.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    std::string asked;
    std::vector<UniqueFd> none;
    ASSERT_GT(wire::receive_message(host.get(), asked, none), 0);

    const auto asking = Clock::now();
    EXPECT_TRUE(core_host_connected());
    EXPECT_LT(Clock::now() - asking, 1s) << "waited on the start";

    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(kCoreHostAnswerLimit + 30s), std::future_status::ready);
    EXPECT_GE(Clock::now() - began, kCoreHostAnswerLimit);
    const std::string timed_out = result.get();
    EXPECT_NE(timed_out.find("Служба запуска движков недоступна"), std::string::npos) << timed_out;

    // The link is closed: the host sees the end, and the next start fails at once.
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    EXPECT_EQ(wire::receive_message(host.get(), asked, none), 0);
    EXPECT_FALSE(core_host_connected());
    const auto again = Clock::now();
    try {
        spawn_through_core_host("sing-box", request);
        ADD_FAILURE() << "a start without a host must throw";
    } catch (const OsError& e) {
        EXPECT_NE(std::string(e.what()).find("Служба запуска движков недоступна"),
                  std::string::npos);
    }
    EXPECT_LT(Clock::now() - again, 1s);
}

}  // namespace
}  // namespace orvantix::platform
