// A stand-in for the service on loopback: answers every request with the reply programmed for its
// method and path (404 with an empty body otherwise) and records every request. Also the ways a
// service can be unreachable: a refused port and a listener that drops every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvantix::testing {

struct Reply {
    Reply() = default;
    Reply(int status, std::string body, std::string content_type = "application/json",
          std::chrono::milliseconds delay = {},
          std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status),
          body(std::move(body)),
          content_type(std::move(content_type)),
          delay(delay),
          headers(std::move(headers)) {}

    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // before the answer; cut short when the service stops
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "..."}
    bool cut = false;  // the connection closes after the head, the body still owed
    // When set, the body is this many blanks and then "{}", made piece by piece as it is sent
    // (never held whole): with its length declared, or in chunks of unknown total.
    std::size_t streamed = 0;
    bool chunked = false;

    // A transfer that breaks off: the client sees a failed connection, not an answer.
    static Reply cut_off() {
        Reply r;
        r.cut = true;
        return r;
    }
    // An answer object padded to `bytes` by leading blanks.
    static Reply stream(std::size_t bytes, bool chunked) {
        Reply r;
        r.streamed = bytes;
        r.chunked = chunked;
        return r;
    }
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (names compared without case), if sent.
    std::optional<std::string> header(std::string_view name) const;
};

enum class ServiceTls {
    None,       // plain http
    Trusted,    // https with a certificate of the test CA (127.0.0.1, localhost, ...)
    Untrusted,  // https with the same names from an unrelated CA
    WrongName,  // https with a certificate of the test CA for other names only
};

class StandInService {
  public:
    explicit StandInService(ServiceTls tls = ServiceTls::None);
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    // Replaces the reply for (method, path).
    void route(const std::string& method, const std::string& path, Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests were recorded; false when `limit` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

    int port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string base_url() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 that refuses every connection: bound (so nobody else takes it) but not
// listening.
class RefusedPort {
  public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A listener on 127.0.0.1 that accepts every connection and closes it at once, before any answer.
class DroppingListener {
  public:
    DroppingListener();
    ~DroppingListener();
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace orvantix::testing
