/*
 * Exercises the SOCKS5 client path of the network probe: read_exact, then socks_connect's
 * greeting, optional user/password sub-negotiation, CONNECT request framing and reply parsing.
 * Most tests pair an EchoServer as the final target with a Socks5Server fixture that maps the
 * requested host and port onto it. A working tunnel is proved by an echo round trip, and the exact
 * bytes the client sent are read back from the fixture's recorded connections. Faults are injected
 * by scripting the fixture's replies before connecting; each must raise the expected error type
 * and message and leave the connection closed. A real external proxy process is used as a second,
 * independent peer.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "probes/net_probe.h"
#include "support/net/microsocks.h"
#include "support/net/socks5_server.h"
#include "support/net/tcp_listener.h"

namespace orvantix::net_probe {
namespace {

using testing::EchoServer;
using testing::Socks5Server;
using After = Socks5Server::After;

// Builds a raw byte string from small integers, one byte per value, so protocol frames can be
// written as numbers; bytes({0x01, 0xbb}) is the two bytes of port 443.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

// Sends `text` over `sock` and reads it back from the echo server behind the proxy.
std::string round_trip(net::Socket& sock, const std::string& text) {
    sock.send_all(text);
    // read_exact keeps reading until exactly text.size() bytes have arrived, so a reply split over
    // several reads still compares whole.
    return read_exact(sock, text.size());
}

TEST(ReadExact, ReadsAcrossPiecesAndFailsOnAnEarlyClose) {
    // The handler writes "a", pauses, then writes "bc" and returns; the pause puts the two writes
    // into separate pieces for the reader.
    testing::TcpListener server("127.0.0.1", 0, [&](int fd) {
        testing::write_fully(fd, "a");
        server.pause(0.05);
        testing::write_fully(fd, "bc");
    });
    net::Socket sock = net::connect_tcp("127.0.0.1", server.port(), 2);
    // A zero-byte request yields an empty string.
    EXPECT_EQ(read_exact(sock, 0), "");
    // Two bytes need the first write plus part of the second, so read_exact must keep reading
    // across pieces.
    EXPECT_EQ(read_exact(sock, 2), "ab");
    try {
        read_exact(sock, 2);  // "c", then the peer closes
        FAIL() << "no error";
    } catch (const OsError& e) {
        // The message is compared verbatim, so changing the text thrown on end of stream breaks
        // this check.
        EXPECT_STREQ(e.what(), "Соединение закрыто");
    }
}

TEST(SocksConnect, RequestsTheTargetInItsForm) {
    EchoServer echo;
    Socks5Server proxy;
    // The non-ASCII host is expected to reach the proxy in its ASCII-compatible form, not as raw
    // UTF-8 bytes.
    const std::string name = "xn--bcher-kva.example";
    struct Case {
        std::string host;
        std::string seen;  // the target as the proxy reads it
        int port;
        std::string request;
    };
    // Each expected request has the same four-byte head with a different address type: 1 for the
    // IPv4 case, 4 for IPv6 with 16 address bytes, 3 for names followed by a length byte. The port
    // follows big-endian: 443 is 0x01 0xbb, 8080 is 0x1f 0x90, 1 is 0 1. The name keeps its letter
    // case.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 443, bytes({5, 1, 0, 1, 0x7f, 0, 0, 1, 0x01, 0xbb})},
        {"::1", "::1", 443,
         bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb})},
        {"Bücher.example", name, 8080,
         bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({0x1f, 0x90})},
        {"Example.COM", "Example.COM", 1, bytes({5, 1, 0, 3, 11}) + "Example.COM" + bytes({0, 1})},
    };
    for (const Case& c : cases) {
        // The mapping makes the proxy forward this target to the echo server; an unmapped target
        // is refused, as the fault test shows.
        proxy.map(c.seen, c.port, "127.0.0.1", echo.port());
        // With no credentials or timeout given, the socket is expected to come back with a
        // 4-second timeout, which the loop checks.
        net::Socket sock = socks_connect(proxy.port(), c.host, c.port);
        EXPECT_EQ(round_trip(sock, "ping"), "ping") << c.host;
        EXPECT_DOUBLE_EQ(sock.timeout(), 4.0);
    }
    // connections() lists the accepted clients in order, so entry i belongs to cases[i].
    const auto seen = proxy.connections();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // With no user name, the greeting offers a single method, the no-authentication one.
        EXPECT_EQ(seen[i].greeting, bytes({5, 1, 0})) << cases[i].host;
        EXPECT_EQ(seen[i].request, cases[i].request) << cases[i].host;
    }
}

TEST(SocksConnect, AuthenticatesOnlyWithAUserName) {
    EchoServer echo;
    Socks5Server open;
    Socks5Server guarded(Socks5Server::Credentials{"orvantix", "pässword"});
    open.map("1.1.1.1", 443, "127.0.0.1", echo.port());
    guarded.map("1.1.1.1", 443, "127.0.0.1", echo.port());

    // A password without a user name means no authentication at all.
    net::Socket a = socks_connect(open.port(), "1.1.1.1", 443, "", "secret");
    EXPECT_EQ(round_trip(a, "x"), "x");
    // Only a non-empty user name turns authentication on, so the open proxy sees the no-auth
    // greeting and no sub-negotiation.
    EXPECT_EQ(open.connections()[0].greeting, bytes({5, 1, 0}));
    EXPECT_EQ(open.connections()[0].auth, "");

    net::Socket b = socks_connect(guarded.port(), "1.1.1.1", 443, "orvantix", "pässword");
    EXPECT_EQ(round_trip(b, "y"), "y");
    // With a user name the greeting offers only method 2, user/password.
    EXPECT_EQ(guarded.connections()[0].greeting, bytes({5, 1, 2}));
    // Each field is prefixed by its length in bytes: the user name is 8 bytes, the password 8
    // characters but 9 bytes because its non-ASCII letter takes two.
    EXPECT_EQ(guarded.connections()[0].auth, bytes({1, 8}) + "orvantix" + bytes({9}) + "pässword");
}

// One scripted proxy misbehaviour: script configures the server before the client connects,
// message is the exact text expected from the thrown OsError, a non-empty username makes the proxy
// require credentials, and server_closes marks faults where the proxy hangs up itself, so the
// client-closed check is skipped.
struct Fault {
    const char* name;
    std::function<void(Socks5Server&)> script;
    std::string message;
    std::string username = {};
    bool server_closes = false;
};

TEST(SocksConnect, EveryFaultFailsWithItsMessageAndClosesTheConnection) {
    std::vector<Fault> faults = {
        {"method refused",
         [](Socks5Server& s) {
             s.script_greeting_reply(bytes({5, 0xff}));
         },
         "Прокси отклонил авторизацию"},
        {"other method chosen",
         [](Socks5Server& s) {
             // The proxy picks no-auth although the client, having a user name, offered only
             // user/password; a method that was not offered must be rejected.
             s.script_greeting_reply(bytes({5, 0}));
         },
         "Прокси отклонил авторизацию", "user"},
        {"wrong version",
         [](Socks5Server& s) {
             // A wrong version byte in the method reply yields the same message as a refused
             // method.
             s.script_greeting_reply(bytes({4, 0}));
         },
         "Прокси отклонил авторизацию"},
        {"credentials rejected",
         [](Socks5Server& s) {
             // A non-zero status in the sub-negotiation reply means the credentials were refused.
             s.script_auth_reply(bytes({1, 1}));
         },
         "Ошибка авторизации прокси", "user"},
        {"connect refused",
         [](Socks5Server& s) {
             s.script_connect_reply(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
         },
         "Сервер VPN не открыл соединение"},
        {"connect answered by another version",
         [](Socks5Server& s) {
             s.script_connect_reply(bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
         },
         "Сервер VPN не открыл соединение"},
        {"unmapped target", [](Socks5Server&) {}, "Сервер VPN не открыл соединение"},
        {"unknown address type",
         [](Socks5Server& s) {
             // With an address type the client cannot size, the reply is reported as malformed
             // rather than as a refusal.
             s.script_connect_reply(bytes({5, 0, 0, 5, 0, 0, 0, 0, 0, 0}));
         },
         "Неверный ответ прокси"},
        {"closed after one byte",
         [](Socks5Server& s) { s.script_greeting_reply(bytes({5}), After::close); },
         "Соединение закрыто", "", true},
        {"bound address cut short",
         [](Socks5Server& s) {
             // The bound address stops after two of its four bytes and the server closes, so
             // reading the reply hits end of stream.
             s.script_connect_reply(bytes({5, 0, 0, 1, 127, 0}), After::close);
         },
         "Соединение закрыто", "", true},
    };
    // Reply codes 1 through 8 must all map to the same refusal message, adding eight faults.
    for (int code = 1; code <= 8; ++code) {
        faults.push_back(
            {"refusal code",
             [code](Socks5Server& s) { s.refuse("1.1.1.1", 443, static_cast<std::uint8_t>(code)); },
             "Сервер VPN не открыл соединение"});
    }
    for (const Fault& f : faults) {
        // Only faults with a user name get a proxy that demands credentials; its password "pw"
        // matches the one sent below.
        Socks5Server proxy(f.username.empty()
                               ? std::nullopt
                               : std::optional(Socks5Server::Credentials{f.username, "pw"}));
        f.script(proxy);
        try {
            // The 2-second timeout keeps a fault that leaves the client waiting from stalling the
            // loop.
            socks_connect(proxy.port(), "1.1.1.1", 443, f.username, "pw", 2);
            ADD_FAILURE() << f.name << ": no error";
        } catch (const OsError& e) {
            EXPECT_EQ(e.what(), f.message) << f.name;
        }
        // Waits up to a second for the session to end, then requires exactly one connection, so a
        // client that retried would fail here.
        ASSERT_TRUE(proxy.wait_for_ended(1)) << f.name;
        const auto seen = proxy.connections();
        ASSERT_EQ(seen.size(), 1u) << f.name;
        if (!f.server_closes) {
            EXPECT_TRUE(seen[0].client_closed) << f.name;
        }
    }
}

TEST(SocksConnect, ValuesThatCannotBeFramedAreInvalidAndCloseTheConnection) {
    const std::string label(63, 'a');
    // Four 63-byte labels joined by three dots give 4*63+3 = 255 bytes, the longest name a
    // one-byte length can frame; appending ".a" makes 257.
    const std::string name255 = label + "." + label + "." + label + "." + label;  // 255 bytes
    const struct {
        const char* name;
        std::string host, username, password;
    } cases[] = {
        {"user name over 255 bytes", "1.1.1.1", std::string(256, 'u'), "pw"},
        {"password over 255 bytes", "1.1.1.1", "u", std::string(256, 'p')},
        {"host name over 255 bytes", name255 + ".a", "u", "pw"},
        {"host name with an empty label", "a..b", "u", "pw"},
        {"host name with a long label", std::string(64, 'a') + ".com", "u", "pw"},
    };
    // Each bad value must raise InvalidValueError after the TCP connection is open, and the client
    // must still close that connection.
    for (const auto& c : cases) {
        Socks5Server proxy(Socks5Server::Credentials{"u", "pw"});
        EXPECT_THROW(socks_connect(proxy.port(), c.host, 443, c.username, c.password, 2),
                     InvalidValueError)
            << c.name;
        ASSERT_TRUE(proxy.wait_for_ended(1)) << c.name;
        EXPECT_TRUE(proxy.connections()[0].client_closed) << c.name;
    }
    // 255 bytes still fit.
    Socks5Server proxy;
    // With no mapping the proxy refuses, so an OsError rather than InvalidValueError shows the
    // 255-byte name passed validation and was sent whole.
    EXPECT_THROW(socks_connect(proxy.port(), name255, 443), OsError);  // refused, not invalid
    EXPECT_EQ(proxy.connections()[0].host, name255);
}

TEST(SocksConnect, ReplyIsConsumedExactly) {
    // Each reply uses a different bound-address form, including a set reserved byte and a
    // zero-length name; "tail" follows it, so it must be the first thing read afterwards, proving
    // the reply is consumed to its exact length.
    const std::pair<const char*, std::string> replies[] = {
        {"reserved byte set", bytes({5, 0, 0xff, 1, 127, 0, 0, 1, 1, 0xbb})},
        {"empty name", bytes({5, 0, 0, 3, 0, 0xab, 0xcd})},
        {"name", bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 1})},
        {"IPv6", bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 1})},
    };
    for (const auto& [name, reply] : replies) {
        Socks5Server proxy;
        proxy.script_connect_reply(reply + "tail");
        net::Socket sock = socks_connect(proxy.port(), "1.1.1.1", 443, "", "", 2);
        EXPECT_EQ(read_exact(sock, 4), "tail") << name;
    }
}

TEST(SocksConnect, TimeOutsAndClosedPorts) {
    Socks5Server stalled;
    // An empty scripted greeting reply leaves the client waiting for an answer until its
    // 0.2-second timeout.
    stalled.script_greeting_reply("");
    const auto start = SteadyClock::now();
    EXPECT_THROW(socks_connect(stalled.port(), "1.1.1.1", 443, "", "", 0.2), TimeoutError);
    // Finishing well under 2 seconds shows the given 0.2-second timeout, not a longer default,
    // ended the wait.
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - start).count(), 2.0);
    ASSERT_TRUE(stalled.wait_for_ended(1));
    EXPECT_TRUE(stalled.connections()[0].client_closed);

    // With nothing listening, the TCP connect itself fails and surfaces as ConnectionRefusedError
    // before any SOCKS traffic.
    const testing::ClosedPort closed(SOCK_STREAM);
    EXPECT_THROW(socks_connect(closed.port(), "1.1.1.1"), ConnectionRefusedError);
}

// Debian's microsocks is the real peer: faults that our own fixture would share show up here.
class Microsocks : public ::testing::Test {
  protected:
    // Starts the external proxy with the given credentials; if it cannot start, the reason is
    // recorded as a failure and null is returned, which each test stops on with ASSERT_TRUE.
    std::unique_ptr<testing::Microsocks> start(const std::string& user, const std::string& pass) {
        std::string why;
        auto proxy = testing::Microsocks::start(user, pass, &why);
        if (!proxy) {
            ADD_FAILURE() << why;
        }
        return proxy;
    }
    EchoServer echo;
};

TEST_F(Microsocks, WithoutAuthentication) {
    auto proxy = start("", "");
    ASSERT_TRUE(proxy);
    net::Socket sock = socks_connect(proxy->port(), "127.0.0.1", echo.port());
    // A 100000-byte payload exercises the send and read loops across many pieces through a real
    // proxy.
    EXPECT_EQ(round_trip(sock, std::string(100000, 'z')), std::string(100000, 'z'));
}

TEST_F(Microsocks, WithUserNameAndPassword) {
    auto proxy = start("orvantix", "s3cret-pass");
    ASSERT_TRUE(proxy);
    net::Socket sock =
        socks_connect(proxy->port(), "127.0.0.1", echo.port(), "orvantix", "s3cret-pass");
    EXPECT_EQ(round_trip(sock, "hello"), "hello");

    const std::pair<std::string, std::string> refused[] = {
        {"orvantix", "wrong"}, {"other", "s3cret-pass"}, {"orvantix", ""}};
    for (const auto& [user, pass] : refused) {
        try {
            socks_connect(proxy->port(), "127.0.0.1", echo.port(), user, pass);
            ADD_FAILURE() << user << "/" << pass << ": no error";
        } catch (const OsError& e) {
            EXPECT_STREQ(e.what(), "Ошибка авторизации прокси");
        }
    }
    try {
        // Without a user name only no-auth is offered, which a protected proxy refuses at method
        // selection, hence a different message.
        socks_connect(proxy->port(), "127.0.0.1", echo.port());
        ADD_FAILURE() << "no error without credentials";
    } catch (const OsError& e) {
        EXPECT_STREQ(e.what(), "Прокси отклонил авторизацию");
    }
}

}  // namespace
}  // namespace orvantix::net_probe
