// A TLS server on loopback with a leaf of the test PKI. Each connection: handshake, read the
// request head, ask the responder, write each returned piece as a TLS record of its own, close
// (without close_notify unless asked).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/net/tcp_listener.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvantix::testing {

// Which leaf the server shows: "server" (test CA; loopback, the resolver addresses, the check
// hosts and the example domain), "wrong" (test CA; wrong.invalid and 192.0.2.1 only) or
// "untrusted" (the server's names, signed by an unrelated CA) or "deep" (the server's names,
// signed by an intermediate CA of the test CA, shown with that CA).
enum class TlsIdentity { server, wrong, untrusted, deep };

// What one client sent.
struct TlsExchange {
    std::string sni;      // empty when none was sent
    std::string request;  // the request head as received
};

class TlsServer {
  public:
    // Returns the pieces of the response; each becomes one TLS record.
    using Responder = std::function<std::vector<std::string>(const TlsExchange&)>;

    explicit TlsServer(TlsIdentity identity = TlsIdentity::server,
                       const std::string& address = "127.0.0.1");
    ~TlsServer();

    int port() const { return listener_->port(); }

    void set_responder(Responder responder);
    // The same records for every request.
    void respond(std::vector<std::string> records);
    // Pauses before the handshake and before the response.
    void set_handshake_delay(double seconds);
    void set_response_delay(double seconds);
    void set_close_notify(bool send);

    std::vector<TlsExchange> exchanges() const;
    // Connections whose handshake completed, and those of them that resumed a session.
    int handshakes() const;
    int resumed() const;

  private:
    void serve(int fd);

    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mutex_;
    Responder responder_;
    double handshake_delay_ = 0;
    double response_delay_ = 0;
    bool close_notify_ = false;
    std::vector<TlsExchange> exchanges_;
    int handshakes_ = 0;
    int resumed_ = 0;
    std::unique_ptr<TcpListener> listener_;
};

enum class Framing { content_length, chunked, until_close };

// An HTTP/1.1 response head and body; chunked framing writes `body` as one chunk.
std::string http_response(int status, std::string_view body,
                          Framing framing = Framing::content_length);

// The path of a file of the test PKI.
std::string test_pki(std::string_view file);

}  // namespace orvantix::testing
