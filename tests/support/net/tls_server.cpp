/*
 * Serves TLS over a TcpListener with the test PKI, one connection per handler thread. serve
 * snapshots the responder and settings under mutex_, optionally waits, completes the handshake,
 * and counts it and any session resumption. It reads up to the end of the request headers, records
 * the SNI and request in exchanges_, then writes the responder's strings with an optional
 * close_notify. Setters affect only later connections, and the destructor stops the listener
 * before freeing ctx_, which handler threads use.
 */
#include "support/net/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <stdexcept>

namespace orvantix::testing {

std::string test_pki(std::string_view file) {
    // Joins the ORVANTIX_TEST_PKI_DIR directory and a file name; an empty name yields the
    // directory with a trailing slash.
    return std::string(ORVANTIX_TEST_PKI_DIR) + "/" + std::string(file);
}

std::string http_response(int status, std::string_view body, Framing framing) {
    // The reason phrase is always X.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    switch (framing) {
        case Framing::content_length:
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            out += body;
            break;
        case Framing::chunked: {
            out += "Transfer-Encoding: chunked\r\n\r\n";
            if (!body.empty()) {
                char size[32];
                // Chunk sizes are hex, so a 26-byte body gives 1a; an empty body goes straight to
                // the terminating zero chunk.
                std::snprintf(size, sizeof size, "%zx\r\n", body.size());
                out += size;
                out += body;
                out += "\r\n";
            }
            out += "0\r\n\r\n";
            break;
        }
        // With no length header, the body ends only when the connection closes.
        case Framing::until_close:
            out += "\r\n";
            out += body;
            break;
    }
    return out;
}

TlsServer::TlsServer(TlsIdentity identity, const std::string& address) {
    const char* leaf = identity == TlsIdentity::server      ? "server"
                       : identity == TlsIdentity::wrong     ? "wrong"
                       : identity == TlsIdentity::untrusted ? "untrusted"
                                                            : "deep";
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx_, test_pki(std::string(leaf) + ".pem").c_str()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, test_pki(std::string(leaf) + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx_);
        throw std::runtime_error("cannot load the test PKI from " + test_pki(""));
    }
    // The reply while no responder has been set is a 200 with a short body.
    responder_ = [](const TlsExchange&) {
        return std::vector<std::string>{http_response(200, "ip=127.0.0.1\n")};
    };
    listener_ = std::make_unique<TcpListener>(address, 0, [this](int fd) { serve(fd); });
}

TlsServer::~TlsServer() {
    // Stopped before SSL_CTX_free because handler threads still call SSL_new on ctx_.
    listener_->stop();
    SSL_CTX_free(ctx_);
}

void TlsServer::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void TlsServer::respond(std::vector<std::string> records) {
    // records is copied into the lambda, so every later connection gets the same strings.
    set_responder([records](const TlsExchange&) { return records; });
}

void TlsServer::set_handshake_delay(double seconds) {
    std::lock_guard lock(mutex_);
    handshake_delay_ = seconds;
}

void TlsServer::set_response_delay(double seconds) {
    std::lock_guard lock(mutex_);
    response_delay_ = seconds;
}

void TlsServer::set_close_notify(bool send) {
    std::lock_guard lock(mutex_);
    close_notify_ = send;
}

std::vector<TlsExchange> TlsServer::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

int TlsServer::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

int TlsServer::resumed() const {
    std::lock_guard lock(mutex_);
    return resumed_;
}

void TlsServer::serve(int fd) {
    Responder responder;
    double handshake_delay, response_delay;
    bool close_notify;
    {
        std::lock_guard lock(mutex_);
        responder = responder_;
        handshake_delay = handshake_delay_;
        response_delay = response_delay_;
        close_notify = close_notify_;
    }
    if (handshake_delay > 0 && !listener_->pause(handshake_delay)) {
        return;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // A failed handshake is neither counted nor recorded; this thread's OpenSSL error queue is
    // cleared so it does not carry over into later calls.
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
    }
    TlsExchange exchange;
    if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
        exchange.sni = sni;
    }
    {
        std::lock_guard lock(mutex_);
        ++handshakes_;
        resumed_ += SSL_session_reused(ssl.get()) == 1 ? 1 : 0;
    }
    char buf[4096];
    // Reads only until the blank line that ends the headers; a request body is not waited for, and
    // a failed read keeps whatever arrived.
    while (exchange.request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        exchange.request.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        exchanges_.push_back(exchange);
    }
    // The responder runs outside the lock on the snapshot copy.
    const std::vector<std::string> records = responder(exchange);
    if (response_delay > 0 && !listener_->pause(response_delay)) {
        return;
    }
    for (const std::string& record : records) {
        // Each non-empty string gets its own SSL_write; empty strings are skipped, and the first
        // failed write stops the rest.
        if (!record.empty() &&
            SSL_write(ssl.get(), record.data(), static_cast<int>(record.size())) <= 0) {
            break;
        }
    }
    if (close_notify) {
        SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
}

}  // namespace orvantix::testing
