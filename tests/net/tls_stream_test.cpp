/*
 * Tests TlsStream and TlsClientContext against a local TlsServer that uses the test PKI. fetch
 * connects, handshakes for a given name, sends one request and collects the reply until an empty
 * read. The tests cover checking a name against the certificate and the SNI sent, sorting
 * certificate faults into CertificateError, trusting only the given bundle, ending the stream
 * without close_notify, bounding the handshake and reads by the socket timeout, and failing
 * against a peer that is not TLS.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "net/net_errors.h"
#include "net/tls_stream.h"
#include "support/net/tls_server.h"

namespace orvantix::net {
namespace {

using testing::TlsIdentity;
using testing::TlsServer;

std::string ca() {
    return testing::test_pki("ca.pem");
}

// Handshake with `server` expecting `name`, send a request, read the whole reply.
std::string fetch(const TlsServer& server, const std::string& name, double timeout = 2) {
    const TlsClientContext ctx(ca());
    // The timeout given to connect_tcp also bounds the handshake and every read, as the timeout
    // test below relies on.
    TlsStream tls(connect_tcp("127.0.0.1", server.port(), timeout), ctx, name);
    tls.handshake();
    tls.write_all("GET / HTTP/1.1\r\n\r\n");
    std::string out;
    // An empty read ends the reply, whether the server closed with close_notify or without it.
    for (std::string part; !(part = tls.read_some(4096)).empty();) {
        out += part;
    }
    return out;
}

// Each address literal, the IPv6 one included, is checked against the certificate's address
// entries, and the server records an empty SNI for every exchange.
TEST(TlsStream, AddressNameIsCheckedAsAnAddressAndNotSentAsSni) {
    TlsServer server;
    server.respond({"hello"});
    for (const char* ip : {"127.0.0.1", "1.1.1.1", "8.8.8.8", "::1"}) {
        EXPECT_EQ(fetch(server, ip), "hello") << ip;
    }
    for (const auto& ex : server.exchanges()) {
        EXPECT_EQ(ex.sni, "");
    }
}

TEST(TlsStream, HostNameIsCheckedAndSentAsSni) {
    TlsServer server;
    server.respond({"hello"});
    EXPECT_EQ(fetch(server, "cp.cloudflare.com"), "hello");
    ASSERT_EQ(server.exchanges().size(), 1u);
    EXPECT_EQ(server.exchanges()[0].sni, "cp.cloudflare.com");
}

// A name or address missing from the certificate, a wrong server identity and an unrelated CA all
// surface as CertificateError and not as a general TLS error.
TEST(TlsStream, CertificateFaultsAreCertificateErrors) {
    TlsServer good;
    TlsServer wrong(TlsIdentity::wrong);
    TlsServer untrusted(TlsIdentity::untrusted);
    const std::pair<const TlsServer*, const char*> cases[] = {
        {&good, "1.0.0.1"},            // address not in the certificate
        {&good, "9.9.9.9"},            // the same
        {&good, "other.example.com"},  // name not in the certificate
        {&wrong, "1.1.1.1"},          {&wrong, "example.com"},
        {&untrusted, "1.1.1.1"},  // right names, unrelated CA
    };
    for (const auto& [server, name] : cases) {
        EXPECT_THROW(fetch(*server, name), CertificateError) << name;
    }
}

TEST(TlsStream, OnlyTheGivenBundleIsTrusted) {
    TlsServer server;
    const TlsClientContext other(testing::test_pki("other-ca.pem"));
    TlsStream tls(connect_tcp("127.0.0.1", server.port(), 2), other, "127.0.0.1");
    EXPECT_THROW(tls.handshake(), CertificateError);
    // A missing bundle file fails when the context is built, before any connection is made.
    EXPECT_THROW(TlsClientContext("/nonexistent/cacert.pem"), OsError);
}

// The ragged server closes without close_notify, and its pieces "a" and "b" still arrive whole as
// "ab".
TEST(TlsStream, CloseWithoutCloseNotifyEndsTheStream) {
    TlsServer ragged;
    ragged.respond({"a", "b"});
    EXPECT_EQ(fetch(ragged, "127.0.0.1"), "ab");
    TlsServer orderly;
    orderly.set_close_notify(true);
    orderly.respond({"c"});
    EXPECT_EQ(fetch(orderly, "127.0.0.1"), "c");
}

TEST(TlsStream, HandshakeAndReadsAreBoundedByTheTimeout) {
    TlsServer slow_handshake;
    slow_handshake.set_handshake_delay(5);
    const auto t0 = SteadyClock::now();
    EXPECT_THROW(fetch(slow_handshake, "127.0.0.1", 0.2), TimeoutError);
    TlsServer slow_reply;
    slow_reply.set_response_delay(5);
    EXPECT_THROW(fetch(slow_reply, "127.0.0.1", 0.2), TimeoutError);
    // Two 5 s delays against 0.2 s timeouts that finish well under 3 s show that both the
    // handshake and the read stopped early.
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - t0).count(), 3.0);
}

TEST(TlsStream, PeerThatIsNotTlsFailsTheHandshake) {
    testing::TcpListener plain(
        "127.0.0.1", 0, [](int fd) { testing::write_fully(fd, "HTTP/1.1 400 Bad\r\n\r\n"); });
    const TlsClientContext ctx(ca());
    TlsStream tls(connect_tcp("127.0.0.1", plain.port(), 2), ctx, "127.0.0.1");
    // A plain HTTP reply is not a TLS record, so the handshake fails with TlsError.
    EXPECT_THROW(tls.handshake(), TlsError);
}

}  // namespace
}  // namespace orvantix::net
