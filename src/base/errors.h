// The failure kinds of the whole client. `what()` is the user's message in UTF-8 (mostly Russian);
// callers branch on the kind, never on the text.
#pragma once

#include <stdexcept>
#include <string>

namespace orvantix {

// Root of every failure kind of ours; never thrown as itself.
class Error : public std::exception {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

// Bad input: a malformed link, a value out of range, a configuration that cannot be built.
class InvalidValueError : public Error {
  public:
    using Error::Error;
};

// A value of the wrong kind (a JSON member that is not a text, invalid UTF-8 for a JSON text).
class TypeError : public Error {
  public:
    using Error::Error;
};

// A failed system or network step. `code()` is the errno value when one is known, else 0.
class OsError : public Error {
  public:
    explicit OsError(std::string message, int code = 0) : Error(std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// An OsError from errno: "<what>: <strerror>".
OsError os_error_from_errno(const std::string& what, int code);

class TimeoutError : public OsError {
  public:
    using OsError::OsError;
};

class ConnectionError : public OsError {
  public:
    using OsError::OsError;
};

class ConnectionRefusedError : public ConnectionError {
  public:
    using ConnectionError::ConnectionError;
};

class ConnectionResetError : public ConnectionError {
  public:
    using ConnectionError::ConnectionError;
};

// A TLS peer whose certificate chain or name did not verify.
class CertificateError : public OsError {
  public:
    using OsError::OsError;
};

// A cancelled step. Kept apart from OsError so that callers can always catch it first.
class InterruptedError : public Error {
  public:
    InterruptedError() : Error(kCancelledMessage) {}
    explicit InterruptedError(std::string message) : Error(std::move(message)) {}
    static constexpr const char* kCancelledMessage = "Подключение отменено";
};

// A refused start (a core that exited or never listened, missing rights).
class RuntimeFailure : public Error {
  public:
    using Error::Error;
};

// An HTTP response whose status line, headers or chunk framing cannot be parsed.
class HttpProtocolError : public Error {
  public:
    using Error::Error;
};

}  // namespace orvantix
