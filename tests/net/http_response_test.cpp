/*
 * Tests how HttpResponseReader frames responses, using a fake ByteStream that replays scripted
 * pieces so that parsing can be checked across read boundaries. Pieces serves each piece over one
 * or more reads and never joins two pieces, and it counts every call. Each test wraps a Pieces in
 * a reader and calls read_head before it asks for the status, a header or the body. The cases
 * cover how the body length is chosen, malformed status lines and headers, the header-count limit,
 * broken chunks, an empty stream, and stopping once the body is complete.
 */
#include <deque>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "net/http_response.h"
#include "net/net_errors.h"

namespace orvantix::net {
namespace {

// Hands out the given pieces one read at a time (like TLS records), then the end.
class Pieces : public ByteStream {
  public:
    explicit Pieces(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
    // Returns up to max bytes of the current piece. With the piece "hello" and max 3, it returns
    // "hel" and then "lo". An empty string means every piece has been used, which the reader
    // treats as the end of the stream.
    std::string read_some(std::size_t max) override {
        ++reads;
        if (pieces_.empty()) {
            return {};
        }
        std::string& front = pieces_.front();
        std::string out = front.substr(0, max);
        front.erase(0, out.size());
        if (front.empty()) {
            pieces_.pop_front();
        }
        return out;
    }
    // Counts every call, including calls made after the end, so a test can prove the reader did
    // not ask for more.
    int reads = 0;

  private:
    std::deque<std::string> pieces_;
};

struct BodyCase {
    const char* name;
    std::vector<std::string> pieces;
    // Passed to read_body as the most body bytes to return. For example, 4 cuts the chunked body
    // "abc"+"def" to "abcd".
    std::size_t max;
    int status;
    std::string body;
};

TEST(HttpResponse, BodyFramings) {
    const BodyCase cases[] = {
        {"content length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"},
         8192,
         200,
         "hello"},
        {"to the end", {"HTTP/1.1 200 OK\r\n\r\nhel", "lo"}, 8192, 200, "hello"},
        {"split across reads",
         {"HTTP/1.1 200 OK\r\nContent-", "Length: 6\r\n\r\nip", "=1.2"},
         8192,
         200,
         "ip=1.2"},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: "
          "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"},
         8192,
         200,
         "abcde"},
        {"chunked wins over length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: "
          "Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
         8192,
         200,
         "abc"},
        {"chunked within the limit",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
         4,
         200,
         "abcd"},
        {"limit",
         {"HTTP/1.1 200 OK\r\n\r\n", std::string(10000, 'x')},
         8192,
         200,
         std::string(8192, 'x')},
        {"short content length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         8192,
         200,
         "abc"},
        {"invalid length read to the end",
         {"HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\nabc"},
         8192,
         200,
         "abc"},
        {"negative length read to the end",
         {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc"},
         8192,
         200,
         "abc"},
        {"204 has no body",
         {"HTTP/1.1 204 No Content\r\nContent-Length: 1\r\n\r\nX"},
         8192,
         204,
         ""},
        {"204 chunked still read",
         {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nX\r\n0\r\n\r\n"},
         8192,
         204,
         "X"},
        {"100 continue skipped",
         {"HTTP/1.1 100 Continue\r\nA: b\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         8192,
         200,
         "ok"},
        {"HTTP/1.0 and bare LF", {"HTTP/1.0 404\nContent-Length: 1\n\nz"}, 8192, 404, "z"},
        {"HTTP/0.9 accepted", {"HTTP/0.9 200 OK\r\n\r\nz"}, 8192, 200, "z"},
        {"headers end at the end", {"HTTP/1.1 200 OK\r\nA: b\r\n"}, 8192, 200, ""},
    };
    // A fresh stream and reader for each case, because a reader consumes its stream.
    for (const BodyCase& c : cases) {
        Pieces in(c.pieces);
        HttpResponseReader r(in);
        // read_head has to run first, because status() and read_body depend on the parsed head.
        r.read_head();
        EXPECT_EQ(r.status(), c.status) << c.name;
        EXPECT_EQ(r.read_body(c.max), c.body) << c.name;
    }
}

// Each text arrives as one piece. The reader rejects a non-HTTP/1.x version, a status that is not
// three digits from 100 to 999, and any line of 70000 bytes.
TEST(HttpResponse, MalformedResponsesAreProtocolErrors) {
    const std::pair<const char*, std::string> cases[] = {
        {"not HTTP", "SSH-2.0-x\r\n\r\n"},
        {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n"},
        {"status letters", "HTTP/1.1 2x0 OK\r\n\r\n"},
        {"status too small", "HTTP/1.1 99 OK\r\n\r\n"},
        {"status too large", "HTTP/1.1 1000 OK\r\n\r\n"},
        {"no status", "HTTP/1.1\r\n\r\n"},
        {"long status line", "HTTP/1.1 200 " + std::string(70000, 'x') + "\r\n\r\n"},
        {"long header", "HTTP/1.1 200 OK\r\nA: " + std::string(70000, 'x') + "\r\n\r\n"},
    };
    for (const auto& [name, text] : cases) {
        Pieces in({text});
        HttpResponseReader r(in);
        EXPECT_THROW(r.read_head(), HttpProtocolError) << name;
    }
}

// 99 header lines are accepted and a 100th is a protocol error.
TEST(HttpResponse, AtMostNinetyNineHeaders) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 99; ++i) {
        head.append("H").append(std::to_string(i)).append(": v\r\n");
    }
    {
        Pieces in({head + "\r\n"});
        HttpResponseReader r(in);
        EXPECT_NO_THROW(r.read_head());
        // The lowercase lookup finds "H98", so the reader matches header names without regard to
        // case.
        EXPECT_EQ(r.header("h98"), "v");
    }
    Pieces in({head + "X: y\r\n\r\n"});
    HttpResponseReader r(in);
    EXPECT_THROW(r.read_head(), HttpProtocolError);
}

// Chunked framing fails on a size that is not a non-negative hex number, and on an end of stream
// before the terminating zero chunk.
TEST(HttpResponse, BrokenChunksAreProtocolErrors) {
    const std::pair<const char*, std::string> cases[] = {
        {"bad size", "zz\r\nabc\r\n0\r\n\r\n"}, {"negative size", "-1\r\nabc\r\n0\r\n\r\n"},
        {"end inside a chunk", "5\r\nab"},      {"end before the size", ""},
        {"end after a chunk", "2\r\nab"},
    };
    for (const auto& [name, body] : cases) {
        Pieces in({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body});
        HttpResponseReader r(in);
        r.read_head();
        EXPECT_THROW(r.read_body(8192), HttpProtocolError) << name;
    }
}

// An empty stream means the peer closed the connection before sending any status line.
TEST(HttpResponse, NothingBeforeTheStatusLineIsRemoteDisconnected) {
    Pieces in({});
    HttpResponseReader r(in);
    try {
        r.read_head();
        FAIL() << "no error";
    } catch (const RemoteDisconnected& e) {
        // A connection reset, so that every caller counts it as a failed network step.
        EXPECT_TRUE(dynamic_cast<const ConnectionResetError*>(&e) != nullptr);
    }
}

TEST(HttpResponse, StopsReadingAtTheEndOfTheBody) {
    // A peer that keeps the connection open after the body must not make the reader wait.
    Pieces in({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "never read"});
    HttpResponseReader r(in);
    r.read_head();
    EXPECT_EQ(r.read_body(8192), "ok");
    EXPECT_EQ(r.read_body(8192), "");
    // The second piece is never requested, because Content-Length ends the body and the later
    // empty read_body makes no read.
    EXPECT_EQ(in.reads, 1);
}

}  // namespace
}  // namespace orvantix::net
