// A TLS client over a connected socket. The peer's chain is always verified against one CA bundle
// (the only trust anchors) and its name is always checked: an IP literal as an IP address, not
// sent as SNI; a host name as a DNS name, sent as SNI. There is no way to turn either check off.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "net/byte_stream.h"
#include "net/socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace orvantix::net {

// A client context (TLS 1.2 or newer) of its own whose trust anchors are the certificates of
// `ca_bundle`, as parsed once for the whole process (see trust_store.h). Throws OsError when the
// bundle cannot be loaded.
class TlsClientContext {
  public:
    explicit TlsClientContext(const std::filesystem::path& ca_bundle);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;
    SSL_CTX* native() const { return ctx_; }

  private:
    SSL_CTX* ctx_ = nullptr;
};

class TlsStream : public ByteStream {
  public:
    // Takes over `socket`; `server_name` is the name the certificate must carry. A host name that
    // cannot be encoded fails with InvalidValueError.
    TlsStream(Socket socket, const TlsClientContext& context, const std::string& server_name);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The time-out of each later operation (the handshake counts as one).
    void set_timeout(double seconds) { socket_.set_timeout(seconds); }

    // A failed chain or name check is CertificateError, any other TLS failure TlsError, a
    // socket failure its own kind.
    void handshake();
    // Every byte of `data`, bounded by one time-out.
    void write_all(std::string_view data);
    // One TLS read; empty at the end of the stream, also when the peer closes without
    // close_notify.
    std::string read_some(std::size_t max) override;

    // Frees the TLS layer, then closes the socket; no close_notify is sent.
    void close() noexcept;

  private:
    template <typename Op>
    int run(Op op, Deadline deadline, const char* what);

    Socket socket_;
    SSL* ssl_ = nullptr;
};

}  // namespace orvantix::net
