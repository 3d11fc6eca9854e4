/*
 * Builds error messages from OpenSSL's error queue and from errno, and throws the exception class
 * that matches an errno value.
 */
#include "net/net_errors.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

namespace orvantix::net {

std::string last_tls_error() {
    // Peeks, so the queue keeps the entry; the text is cut to fit the 256-byte buffer.
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        return "сбой протокола";
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

void throw_socket_error(int err) {
    char buf[256];
    const std::string message =
        "[Errno " + std::to_string(err) + "] " + strerror_r(err, buf, sizeof buf);
    switch (err) {
        case ECONNREFUSED:
            throw ConnectionRefusedError(message, err);
        case ECONNRESET:
            throw ConnectionResetError(message, err);
        case ECONNABORTED:
            throw ConnectionAbortedError(message, err);
        case EPIPE:
            throw BrokenPipeError(message, err);
        case ETIMEDOUT:
            // A time-out carries the fixed kTimeoutMessage, not the errno text.
            throw TimeoutError(kTimeoutMessage, err);
        default:
            throw OsError(message, err);
    }
}

}  // namespace orvantix::net
