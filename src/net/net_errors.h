// Failure kinds of the network layer beyond those of base/errors.h, and the mapping of errno
// values to kinds. Each kind is its own class so that callers can tell them apart.
#pragma once

#include <string>

#include "base/errors.h"

namespace orvantix::net {

class ConnectionAbortedError : public ConnectionError {
  public:
    using ConnectionError::ConnectionError;
};

class BrokenPipeError : public ConnectionError {
  public:
    using ConnectionError::ConnectionError;
};

// The peer closed the connection before sending an HTTP status line. A connection reset, so that
// it counts as a failed network step; callers that also treat HTTP protocol errors as a failed
// probe need no separate case for it.
class RemoteDisconnected : public ConnectionResetError {
  public:
    RemoteDisconnected() : ConnectionResetError(kMessage) {}
    static constexpr const char* kMessage = "Сервер закрыл соединение без ответа";
};

// A failed TLS handshake, read or write other than a certificate or name check.
class TlsError : public OsError {
  public:
    using OsError::OsError;
};

// The text of OpenSSL's last queued error, or "сбой протокола" when none is queued.
std::string last_tls_error();

inline constexpr const char* kTimeoutMessage = "Превышено время ожидания сети";

// Throws the kind that matches `err`: refused, reset, aborted, broken pipe, timed out, or a plain
// OsError "[Errno N] <text>".
[[noreturn]] void throw_socket_error(int err);

}  // namespace orvantix::net
