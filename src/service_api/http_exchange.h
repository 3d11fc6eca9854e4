// One HTTP exchange on a fresh libcurl handle over the calling thread's own connections (open
// connections and TLS sessions stay cached between the thread's calls and close when the thread
// ends, or when the bundle is read anew). Certificates and host names are always checked against
// "cacert.pem" beside the program, parsed once for the process (net::shared_trust_store) rather
// than for each connection; each connection verifies with a store of its own. A call to a
// loopback host never goes through a proxy that the environment names.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::api_client::http {

struct Request {
    std::string_view method;  // "GET" or "POST"
    std::string url;
    std::optional<std::string> json_body;  // none: no body
    std::vector<std::string> headers;      // "Name: value"
    double timeout_seconds = 20;  // connection set-up, and each wait for any byte of the answer
};

// The most bytes of an answer's body, as decoded, that a call takes: a list of 10,000 servers
// is a few MiB. A broken or hostile service cannot stream until memory runs out.
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;

struct Response {
    long status = 0;
    std::string body;
};

// No answer: the address is malformed or of another scheme, or the connection, the TLS
// handshake, the certificate check or the transfer failed or timed out. `what()` is the cause.
class TransportFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The answer's body is longer than kMaxAnswerBytes; the transfer was ended there.
class AnswerTooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The address would carry the call in clear text to a host other than loopback; nothing was sent.
class InsecureAddress : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// This machine: 127.0.0.0/8, ::1 (with or without brackets), "localhost" and any name under it
// (the names libcurl answers itself), with or without a trailing dot, in any case; exchange
// connects such a name to loopback whatever the resolver says. The one rule for both a call that
// never goes through a proxy and plain http being allowed.
bool is_loopback_host(std::string_view host);

// Redirects are followed to https addresses only, and the "Authorization" header never goes to
// another host, port or scheme.
Response exchange(const Request& request);

}  // namespace orvantix::api_client::http
