#include "support/service/stand_in_service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

namespace orvantix::testing {

namespace {

// The four-iterator std::equal also compares lengths, so "Host" matches "host" but not "Hosts".
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// httplib adds the peer's and its own address to the request headers; they were never sent.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// An SSLServer whose files fail to load still comes back from here; the constructor catches it
// through is_valid.
std::unique_ptr<httplib::Server> make_server(ServiceTls tls) {
    const std::string pki = ORVANTIX_TEST_PKI_DIR;
    switch (tls) {
        case ServiceTls::None:
            return std::make_unique<httplib::Server>();
        case ServiceTls::Trusted:
            return std::make_unique<httplib::SSLServer>((pki + "/server.pem").c_str(),
                                                        (pki + "/server.key").c_str());
        case ServiceTls::Untrusted:
            return std::make_unique<httplib::SSLServer>((pki + "/untrusted.pem").c_str(),
                                                        (pki + "/untrusted.key").c_str());
        case ServiceTls::WrongName:
            return std::make_unique<httplib::SSLServer>((pki + "/wrong.pem").c_str(),
                                                        (pki + "/wrong.key").c_str());
    }
    // Reached only for a value outside the enumerators, since every case returns.
    throw std::logic_error("unknown TLS mode");
}

// A TCP socket on 127.0.0.1 with a port of the system's choice.
int bound_loopback_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0, so bind lets the kernel choose one, and getsockname reads that choice
    // back into addr.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Scans in the order the headers were recorded, so of repeated headers the first wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct StandInService::State {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool tls = false;

    mutable std::mutex mu;
    mutable std::condition_variable changed;  // a request recorded, or the service stopping
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Reply> routes;
    std::vector<RecordedRequest> recorded;

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec{req.method, req.path, {}, req.body};
        for (const auto& [name, value] : req.headers) {
            if (!is_pseudo_header(name)) {
                rec.headers.emplace_back(name, value);
            }
        }
        // The request is recorded and waiters woken before any delay, so wait_for_requests sees a
        // request whose reply is still pending or will be cut.
        std::unique_lock lock(mu);
        recorded.push_back(std::move(rec));
        changed.notify_all();
        const auto it = routes.find({req.method, req.path});
        // The reply is copied so the lock can be released before writing, and a route replaced
        // later leaves this answer alone. An unrouted request gets 404 with an empty text/plain
        // body.
        const Reply reply = it != routes.end() ? it->second : Reply{404, "", "text/plain", {}, {}};
        if (reply.delay.count() > 0) {
            // Ends early once the destructor sets stopping, so a long delay does not hold up
            // shutdown.
            changed.wait_for(lock, reply.delay, [this] { return stopping; });
        }
        lock.unlock();
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
            res.set_header(name.c_str(), value);
        }
        if (reply.cut) {
            // A length of 1 is declared, but the provider returns false at once, so the head goes
            // out and the body never follows.
            res.set_content_provider(
                1, reply.content_type.c_str(),
                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (reply.streamed > 0) {
            stream(res, reply);
            return;
        }
        res.set_content(reply.body, reply.content_type.c_str());
    }

    static void stream(httplib::Response& res, const Reply& reply) {
        // At least 2 so that "{}" always fits: streamed = 1 still sends 2 bytes.
        const std::size_t total = std::max<std::size_t>(reply.streamed, 2);
        // The blanks, then the object's two characters at the very end.
        const auto send = [total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            static const std::string blanks(64 * 1024, ' ');
            // For total 5, blank_end is 3: offsets 0 to 2 are blanks, 3 is '{' and 4 is '}'. A
            // call with offset 2 and length 3 writes one blank, then "{}" from tail offset 0.
            const std::size_t blank_end = total - 2;
            while (length > 0) {
                if (offset < blank_end) {
                    // Also capped by the 64 KiB buffer, so a large body goes out in several
                    // writes.
                    const std::size_t n = std::min({length, blank_end - offset, blanks.size()});
                    if (!sink.write(blanks.data(), n)) {
                        return false;
                    }
                    offset += n;
                    length -= n;
                } else {
                    const std::string_view tail = std::string_view("{}").substr(offset - blank_end);
                    const std::size_t n = std::min(length, tail.size());
                    if (!sink.write(tail.data(), n)) {
                        return false;
                    }
                    offset += n;
                    length -= n;
                }
            }
            return true;
        };
        if (!reply.chunked) {
            res.set_content_provider(total, reply.content_type.c_str(), send);
            return;
        }
        res.set_chunked_content_provider(
            reply.content_type.c_str(),
            [total, send, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                // Each call resumes at sent. For total 100000 the chunks are 65536 and then 34464
                // bytes, after which done() ends the body.
                const std::size_t n = std::min<std::size_t>(total - sent, 64 * 1024);
                if (!send(sent, n, sink)) {
                    return false;
                }
                sent += n;
                if (sent == total) {
                    sink.done();
                }
                return true;
            });
    }
};

// The lambdas capture the raw State pointer, which stays valid because state_ owns it until the
// destructor has joined the thread.
StandInService::StandInService(ServiceTls tls) : state_(std::make_unique<State>()) {
    State* s = state_.get();
    s->tls = tls != ServiceTls::None;
    s->server = make_server(tls);
    if (!s->server->is_valid()) {
        throw std::runtime_error("stand-in service: certificate or key not loaded");
    }
    // One request per connection, so that stopping never waits for an idle kept-alive client.
    s->server->set_keep_alive_max_count(1);
    const auto handler = [s](const httplib::Request& req, httplib::Response& res) {
        s->handle(req, res);
    };
    s->server->Get(".*", handler);
    s->server->Post(".*", handler);
    s->port = s->server->bind_to_any_port("127.0.0.1");
    if (s->port <= 0) {
        throw std::runtime_error("stand-in service: bind failed");
    }
    // listen_after_bind runs the accept loop on this thread until stop() is called.
    s->thread = std::thread([s] { s->server->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    while (!s->server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order matters: stopping is set and waiters notified first so that delayed handlers wake,
// then the server stops, then the thread is joined.
StandInService::~StandInService() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->server->stop();
    state_->thread.join();
}

void StandInService::route(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(state_->mu);
    state_->routes[{method, path}] = std::move(reply);
}

std::vector<RecordedRequest> StandInService::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->recorded;
}

std::size_t StandInService::request_count() const {
    std::lock_guard lock(state_->mu);
    return state_->recorded.size();
}

bool StandInService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit,
                                    [this, count] { return state_->recorded.size() >= count; });
}

int StandInService::port() const {
    return state_->port;
}

std::string StandInService::base_url() const {
    return std::string(state_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(state_->port);
}

// The socket is bound but never listens, so connecting is refused, while the open descriptor keeps
// the port from being handed out again.
RefusedPort::RefusedPort() {
    fd_ = bound_loopback_socket(port_);
}

RefusedPort::~RefusedPort() {
    ::close(fd_);
}

DroppingListener::DroppingListener() {
    fd_ = bound_loopback_socket(port_);
    if (::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("listen failed");
    }
    // fd is captured by value, and the thread ends only when accept fails with something other
    // than EINTR or ECONNABORTED.
    thread_ = std::thread([fd = fd_] {
        for (;;) {
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;  // the listener was shut down
            }
            ::close(peer);
        }
    });
}

DroppingListener::~DroppingListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    // The descriptor is closed only after the join, so its number cannot be reused while the
    // thread might still call accept on it.
    thread_.join();
    ::close(fd_);
}

}  // namespace orvantix::testing
