#include "service_api/http_exchange.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/runtime_support.h"
#include "net/trust_store.h"

namespace orvantix::api_client::http {

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TextFree {
    void operator()(char* p) const { curl_free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// The calling thread's connections: a share handle holding their cache, so that every call of
// the thread (each on a fresh easy handle) reuses the connections it left open, the reading of
// the CA bundle they were verified against, and the sockets of those connections, so that a call
// can tell whether any byte arrived. Every call gets a fresh easy handle because libcurl 7.88
// keeps pointers into the previous transfer's headers in a reused handle, which a folded first
// header line of the next answer writes through.
class ThreadConnections {
  public:
    ThreadConnections() = default;
    ThreadConnections(const ThreadConnections&) = delete;
    ThreadConnections& operator=(const ThreadConnections&) = delete;
    ~ThreadConnections() { drop_share(); }

    // Kept connections and sessions count only for the reading of the bundle they were verified
    // against: a new reading (or none, when the bundle cannot be loaded) drops them all, so that
    // no resumed session or open connection skips the check of a changed bundle.
    void use_reading(net::TrustStore reading) {
        if (reading.get() == reading_.get()) {
            return;  // the one held keeps its address alive, so an equal address is this reading
        }
        drop_share();
        reading_ = std::move(reading);
    }
    // The reading that the thread's new connections are verified against; null when none.
    X509_STORE* reading() const { return reading_.get(); }

    // Open connections, and the TLS sessions of closed ones so that the thread's next
    // connection to the same host resumes its session instead of a full handshake.
    CURLSH* share() {
        if (share_ == nullptr) {
            CURLSH* const share = curl_share_init();
            if (share == nullptr ||
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
                    CURLSHE_OK) {
                curl_share_cleanup(share);
                throw TransportFailure("curl_share_init failed");
            }
            share_ = share;
        }
        return share_;
    }

    // Every byte the thread's connections have received, headers and TLS records included.
    std::uint64_t bytes_received() const {
        std::uint64_t total = retired_bytes_;
        for (const int fd : sockets_) {
            total += socket_bytes_received(fd);
        }
        return total;
    }

    // Socket callbacks of libcurl: the connections, and so these, may outlive the call that made
    // them, so they belong to the thread.
    static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
        const int fd =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) {
            return CURL_SOCKET_BAD;
        }
        try {
            static_cast<ThreadConnections*>(self)->sockets_.push_back(fd);
        } catch (...) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        return fd;
    }
    static int close_socket(void* self, curl_socket_t fd) {
        auto* connections = static_cast<ThreadConnections*>(self);
        auto& sockets = connections->sockets_;
        if (const auto it = std::find(sockets.begin(), sockets.end(), fd); it != sockets.end()) {
            connections->retired_bytes_ += socket_bytes_received(fd);
            sockets.erase(it);
        }
        return ::close(fd) == 0 ? 0 : 1;
    }

  private:
    void drop_share() {
        // Closes the cached connections through close_socket while the members still live.
        if (share_ != nullptr) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }

    static std::uint64_t socket_bytes_received(int fd) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
            return 0;
        }
        return info.tcpi_bytes_received;
    }

    CURLSH* share_ = nullptr;
    net::TrustStore reading_;
    std::vector<int> sockets_;
    std::uint64_t retired_bytes_ = 0;  // of sockets already closed, so the total never drops
};

thread_local ThreadConnections t_connections;

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::unique_ptr<CURL, EasyFree> new_easy_handle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
    if (!handle) {
        throw TransportFailure("curl_easy_init failed");
    }
    return handle;
}

template <typename T>
void set(CURL* h, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc != CURLE_OK) {
        throw TransportFailure("curl option " + std::to_string(static_cast<int>(option)) + ": " +
                               curl_easy_strerror(rc));
    }
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) {
        return {};
    }
    std::unique_ptr<char, TextFree> owned(raw);
    return std::string(raw);
}

struct CheckedUrl {
    UrlPtr url;
    bool loopback = false;  // the host is this machine
    // For a loopback name: its addresses, "name:port:addresses", as the resolver must give them.
    std::string pinned;
};

// Parses the address once; the transfer then uses exactly what was checked.
CheckedUrl checked_url(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u) {
        throw TransportFailure("curl_url failed");
    }
    if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
        rc != CURLUE_OK) {
        throw TransportFailure("malformed URL " + url + ": " + curl_url_strerror(rc));
    }
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
    const std::string host = url_part(u.get(), CURLUPART_HOST);
    const bool loopback = is_loopback_host(host);
    if (scheme == "https" || (scheme == "http" && loopback)) {
        std::string pinned;
        in_addr v4{};
        if (loopback && host.front() != '[' && ::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
            // libcurl answers some of these names itself but asks the system resolver for others
            // ("localhost." among them), whose answer may be any address: the call, token and all,
            // goes to this machine whatever the resolver says.
            pinned = host + ":" + url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) +
                     ":127.0.0.1,::1";
        }
        return {std::move(u), loopback, std::move(pinned)};
    }
    if (scheme == "http") {
        throw InsecureAddress("plain http to " + host);
    }
    throw TransportFailure("unsupported scheme in " + url);
}

const std::filesystem::path& ca_bundle() {
    static const std::filesystem::path path = runtime_support::app_dir() / "cacert.pem";
    return path;
}

// Called by libcurl for each new connection, before its handshake, with the thread's reading of
// the bundle (shared with the probes, parsed again only when the file changes): the connection
// gets a store of its own holding those certificates, since libcurl sets its verification flags
// on whatever store the connection has. No reading fails the connection.
CURLcode use_own_trust_store(CURL*, void* ssl_ctx, void* reading) noexcept {
    if (reading == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    try {
        const net::TrustStore store = net::private_copy(static_cast<X509_STORE*>(reading));
        // The context takes a reference of its own.
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store.get());
        return CURLE_OK;
    } catch (...) {
        return CURLE_SSL_CACERT_BADFILE;
    }
}

// The bundle as read now; none when it cannot be loaded, which fails every TLS connection made
// with it while plain-http calls to this machine go on.
net::TrustStore current_reading() {
    try {
        return net::shared_trust_store(ca_bundle());
    } catch (...) {
        return {};
    }
}

// "Each wait for data": the transfer fails once no byte has moved either way for the time-out;
// a slow but flowing answer does not. Received bytes are counted on the sockets, since libcurl's
// own counts leave out the status line and headers. (A low-speed limit would not do: it averages
// over a window that still holds the request body just sent.)
struct StallWatch {
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point last_move;
    std::uint64_t moved = 0;
    bool fired = false;
};

int watch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t up) {
    auto* watch = static_cast<StallWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t moved = t_connections.bytes_received() + static_cast<std::uint64_t>(up);
    if (moved != watch->moved) {
        watch->moved = moved;
        watch->last_move = now;
        return 0;
    }
    if (now - watch->last_move >= watch->limit) {
        watch->fired = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

struct BodySink {
    std::string& body;
    bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (n > kMaxAnswerBytes - sink->body.size()) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    try {
        sink->body.append(data, n);
    } catch (...) {
        return 0;  // aborts the transfer
    }
    return n;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    // The names libcurl answers itself without asking DNS, and the same with a trailing dot,
    // which it would ask the resolver about: exchange pins them all to loopback.
    std::string_view name = lower;
    if (name.size() > 1 && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name == "localhost" ||
        (name.size() > 10 && name.substr(name.size() - 10) == ".localhost")) {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, lower.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

Response exchange(const Request& request) {
    const CheckedUrl url = checked_url(request.url);

    std::unique_ptr<curl_slist, ListFree> headers;
    auto add_header = [&headers](const std::string& line) {
        // libcurl sends a header line as it stands: a line break inside a value (a token from an
        // answer or the token file) would add headers of its own, and a NUL would cut it short.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw TransportFailure("a header holds a line break or a NUL character");
        }
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) {
            throw TransportFailure("curl_slist_append failed");
        }
        headers.release();
        headers.reset(next);
    };
    for (const std::string& line : request.headers) {
        add_header(line);
    }
    add_header("Expect:");  // no 100-continue round trip for larger bodies
    std::unique_ptr<curl_slist, ListFree> pinned;
    if (!url.pinned.empty()) {
        pinned.reset(curl_slist_append(nullptr, url.pinned.c_str()));
        if (!pinned) {
            throw TransportFailure("curl_slist_append failed");
        }
    }

    char error_text[CURL_ERROR_SIZE] = {};
    Response response;
    BodySink sink{response.body};
    const std::string method(request.method);
    const long timeout_ms = std::max(1L, std::lround(request.timeout_seconds * 1000.0));
    StallWatch watch{std::chrono::milliseconds(timeout_ms), std::chrono::steady_clock::now(),
                     t_connections.bytes_received()};
    // Made after the buffers above, so it goes first and keeps no pointer into them.
    const auto handle = new_easy_handle();
    CURL* const h = handle.get();

    t_connections.use_reading(current_reading());
    set(h, CURLOPT_SHARE, t_connections.share());
    set(h, CURLOPT_OPENSOCKETFUNCTION, &ThreadConnections::open_socket);
    set(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t_connections));
    set(h, CURLOPT_CLOSESOCKETFUNCTION, &ThreadConnections::close_socket);
    set(h, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&t_connections));
    set(h, CURLOPT_CURLU, url.url.get());
    if (url.loopback) {
        // Whatever the environment names as proxy: a call to this machine never leaves it, and
        // a plain-http one would hand its token to the proxy in clear.
        set(h, CURLOPT_PROXY, "");
    }
    if (pinned) {
        set(h, CURLOPT_RESOLVE, pinned.get());
    }
    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, 30L);
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust anchors come from use_own_trust_store alone: none from a file of libcurl's
    // choice, none from the build's defaults. A chain must end at a root of the bundle, as the
    // probes' chains must; libcurl would otherwise accept one that ends at any CA of the bundle.
    set(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    // Each connection keeps the store it was given, never one that libcurl kept from another.
    set(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(h, CURLOPT_SSL_CTX_FUNCTION, &use_own_trust_store);
    set(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(t_connections.reading()));
    set(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, &watch_progress);
    set(h, CURLOPT_XFERINFODATA, static_cast<void*>(&watch));
    set(h, CURLOPT_ACCEPT_ENCODING, "");
    set(h, CURLOPT_WRITEFUNCTION, &append_body);
    set(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    // A declared length over the bound ends the call before any of the body comes.
    set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));

    if (request.json_body) {
        add_header("Content-Type: application/json");
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
        set(h, CURLOPT_COPYPOSTFIELDS, request.json_body->c_str());
        if (method != "POST") {
            set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method == "GET") {
        set(h, CURLOPT_HTTPGET, 1L);
    } else {
        add_header("Content-Type:");  // no form content type for an empty body
        set(h, CURLOPT_POST, 1L);
        set(h, CURLOPT_POSTFIELDSIZE, 0L);
        set(h, CURLOPT_POSTFIELDS, "");
        if (method != "POST") {
            set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }
    set(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (watch.fired) {
            throw TransportFailure("no data for " + std::to_string(timeout_ms) + " ms");
        }
        if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
            throw AnswerTooLarge("answer body over " + std::to_string(kMaxAnswerBytes) + " bytes");
        }
        std::string cause = curl_easy_strerror(rc);
        if (error_text[0] != '\0') {
            cause += ": ";
            cause += error_text;
        }
        throw TransportFailure(cause);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace orvantix::api_client::http
