/*
 * Sets up OpenSSL client contexts and the streams that run over Socket. The constructor fixes the
 * expected peer name before any traffic. handshake, write_all and read_some each compute one
 * deadline and hand their OpenSSL call to run. run retries on WANT_READ or WANT_WRITE and maps
 * every other outcome to a return value or an exception.
 */
#include "net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/errors.h"
#include "net/idna.h"
#include "net/ip_address.h"
#include "net/net_errors.h"
#include "net/trust_store.h"

namespace orvantix::net {

TlsClientContext::TlsClientContext(const std::filesystem::path& ca_bundle) {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
        throw TlsError("Ошибка TLS: " + last_tls_error());
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // Peer verification uses OpenSSL's default checks with no callback; the name check is set for
    // each stream.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A peer that closes without close_notify ends the stream normally.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    try {
        // The context is this caller's own; only the parsed certificates are shared.
        SSL_CTX_set1_cert_store(ctx_, shared_trust_store(ca_bundle).get());
    } catch (...) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        SSL_CTX_free(ctx_);
        throw;
    }
}

TlsClientContext::~TlsClientContext() {
    SSL_CTX_free(ctx_);
}

TlsStream::TlsStream(Socket socket, const TlsClientContext& context, const std::string& server_name)
    : socket_(std::move(socket)) {
    ERR_clear_error();
    ssl_ = SSL_new(context.native());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.fd()) != 1) {
        const std::string reason = last_tls_error();
        // close() frees any SSL object and closes the socket taken over, since the destructor will
        // not run.
        close();
        throw TlsError("Ошибка TLS: " + reason);
    }
    bool named = false;
    if (const auto ip = parse_ip_literal(server_name)) {
        // The length follows the family: 4 bytes for IPv4, 16 for IPv6 (any zone already dropped).
        const std::size_t len = ip->family == AF_INET ? 4 : 16;
        named = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl_), ip->bytes.data(), len) == 1;
    } else {
        std::string host;
        try {
            host = idna_to_ascii(server_name);
        } catch (...) {
            close();
            throw;
        }
        // A wildcard may only stand as the whole left-most label: a certificate for
        // "w*.example.com" does not match.
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(ssl_, host.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    }
    if (!named) {
        const std::string reason = last_tls_error();
        close();
        throw TlsError("Ошибка TLS: " + reason);
    }
    // Client role: the first SSL_connect, SSL_read or SSL_write starts the handshake.
    SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() {
    close();
}

void TlsStream::close() noexcept {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    socket_.close();
}

template <typename Op>
int TlsStream::run(Op op, Deadline deadline, const char* what) {
    for (;;) {
        ERR_clear_error();
        // errno is reset because SSL_ERROR_SYSCALL relies on it to tell a socket error (non-zero)
        // from a bare end of stream (zero).
        errno = 0;
        const int rc = op();
        const int saved_errno = errno;
        if (rc > 0) {
            return rc;
        }
        switch (SSL_get_error(ssl_, rc)) {
            case SSL_ERROR_WANT_READ:
                // Both waits use the caller's one deadline, so repeated retries share a single
                // time-out.
                socket_.wait_ready(POLLIN, deadline);
                continue;
            case SSL_ERROR_WANT_WRITE:
                socket_.wait_ready(POLLOUT, deadline);
                continue;
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0) {
                    if (saved_errno != 0) {
                        throw_socket_error(saved_errno);
                    }
                    throw TlsError(std::string("Ошибка TLS: соединение закрыто (") + what + ")");
                }
                break;
            default:
                break;
        }
        // The verification result is checked before the generic failure, so that a failed chain or
        // name check surfaces as CertificateError.
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            throw CertificateError(std::string("Сертификат сервера не прошёл проверку: ") +
                                   X509_verify_cert_error_string(verify));
        }
        throw TlsError("Ошибка TLS: " + last_tls_error());
    }
}

void TlsStream::handshake() {
    run([this] { return SSL_connect(ssl_); }, deadline_after(socket_.timeout()), "handshake");
}

void TlsStream::write_all(std::string_view data) {
    const Deadline deadline = deadline_after(socket_.timeout());
    while (!data.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        const int n = run([&] { return SSL_write(ssl_, data.data(), chunk); }, deadline, "write");
        // run returns 0 only for a closed TLS session, so the write could not complete.
        if (n <= 0) {
            throw BrokenPipeError("Ошибка TLS: соединение закрыто при отправке");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string TlsStream::read_some(std::size_t max) {
    // Capped at INT_MAX because SSL_read takes an int length; n is 0 at the end of the stream,
    // which gives an empty result.
    std::string out(std::min<std::size_t>(max, INT_MAX), '\0');
    const int n = run([&] { return SSL_read(ssl_, out.data(), static_cast<int>(out.size())); },
                      deadline_after(socket_.timeout()), "read");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace orvantix::net
