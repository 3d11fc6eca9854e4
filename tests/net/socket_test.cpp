/*
 * Tests Socket and connect_tcp against local listeners from the test support code. The tests check
 * that the descriptor is close-on-exec, that a refused connect has its own error type, that only
 * address literals are accepted, that the timeout applies to each receive separately, that a zero
 * timeout does not wait, and that writing to a closed peer gives an error instead of SIGPIPE.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "net/net_errors.h"
#include "net/socket.h"
#include "support/net/tcp_listener.h"

namespace orvantix::net {
namespace {

using testing::TcpListener;

double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

TEST(Socket, DescriptorIsCloseOnExec) {
    Socket s(AF_INET, SOCK_STREAM);
    EXPECT_TRUE(::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(Socket, RefusedConnectionHasItsOwnKind) {
    const testing::ClosedPort closed(SOCK_STREAM);
    EXPECT_THROW(connect_tcp("127.0.0.1", closed.port(), 1), ConnectionRefusedError);
}

// connect_tcp does no name lookup, so "localhost" fails as an OsError. An IPv4 socket also refuses
// an IPv6 literal.
TEST(Socket, NameIsNotResolved) {
    EXPECT_THROW(connect_tcp("localhost", 80, 1), OsError);
    Socket v4(AF_INET, SOCK_DGRAM);
    EXPECT_THROW(v4.connect("::1", 53), OsError);
}

TEST(Socket, EachReceiveGetsTheWholeTimeout) {
    // One byte every 0.1 s: every receive is within its 0.25 s, the five together are not.
    TcpListener dripping("127.0.0.1", 0, [&](int fd) {
        for (int i = 0; i < 5 && dripping.pause(0.1); ++i) {
            testing::write_fully(fd, "x");
        }
        // Keeps the connection open after the five bytes, so the sixth receive times out rather
        // than seeing an end of stream.
        dripping.pause(5);
    });
    // The 0.25 s timeout set here bounds the connect and then each later receive.
    Socket s = connect_tcp("127.0.0.1", dripping.port(), 0.25);
    std::string got;
    for (int i = 0; i < 5; ++i) {
        got += s.recv_some(10);
    }
    EXPECT_EQ(got, "xxxxx");

    const auto start = SteadyClock::now();
    EXPECT_THROW(s.recv_some(10), TimeoutError);
    // At least 0.2 s shows the receive waited about its full timeout, and under 2 s shows it gave
    // up.
    EXPECT_GE(seconds_since(start), 0.2);
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST(Socket, ZeroTimeoutFailsAtOnceWhenNothingIsReady) {
    TcpListener silent("127.0.0.1", 0, [&](int) { silent.pause(5); });
    Socket s = connect_tcp("127.0.0.1", silent.port(), 1);
    s.set_timeout(0);
    const auto start = SteadyClock::now();
    EXPECT_THROW(s.recv_some(10), TimeoutError);
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST(Socket, SendingToAClosedPeerIsAnErrorNotASignal) {
    TcpListener closing("127.0.0.1", 0, [](int) {});
    Socket s = connect_tcp("127.0.0.1", closing.port(), 1);
    EXPECT_EQ(s.recv_some(10), "");  // the peer has closed
    // With the default handler, a raised SIGPIPE would kill the test, so reaching the catch shows
    // send_all does not let the signal through.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    const std::string block(65536, 'x');
    try {
        // Up to 100 blocks of 64 KiB fill the local buffers so the closed peer is noticed. Either
        // broken pipe or reset is accepted, depending on which one the kernel reports.
        for (int i = 0; i < 100; ++i) {
            s.send_all(block);
        }
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_TRUE(dynamic_cast<const BrokenPipeError*>(&e) ||
                    dynamic_cast<const ConnectionResetError*>(&e))
            << e.what();
    }
    std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace orvantix::net
