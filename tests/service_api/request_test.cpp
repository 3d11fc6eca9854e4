// The request routine: answer rules, transport failures, headers, address policy, redirects.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

#include "net/trust_store.h"
#include "service_test.h"
#include "support/net/tcp_listener.h"

namespace orvantix::api_client::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoConnection = "Проверьте подключение к интернету";
constexpr const char* kBadAnswer = "Сервер вернул неверный ответ";
constexpr const char* kInsecure = "Адрес сервиса должен начинаться с https://";
constexpr const char* kHtml = "<html><body>Bad gateway</body></html>";

struct AnswerCase {
    int status;
    std::string body;
    std::string kind;     // "ok" or the error class
    std::string outcome;  // the result's JSON text, or the error's message
    std::string latest_version = "";
    std::string download_url = "";
};

class RequestTest : public ServiceTest {};

// A plain HTTP peer on loopback that gives each request, on whatever connection it comes, the next
// of its answers as raw bytes: all at once, or one byte per `gap`.
class RawAnswers {
  public:
    explicit RawAnswers(std::vector<std::string> answers, std::chrono::milliseconds gap = {})
        : answers_(std::move(answers)), gap_(gap) {}

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    int connections() const { return connections_; }

  private:
    void serve(int fd) {
        ++connections_;
        std::string received;
        for (;;) {
            std::size_t end;
            while ((end = received.find("\r\n\r\n")) == std::string::npos) {
                char buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    return;
                }
                received.append(buf, static_cast<std::size_t>(n));
            }
            received.erase(0, end + 4);  // the client sends GET requests only: no body
            const std::size_t index = next_++;
            if (index >= answers_.size()) {
                return;
            }
            const std::string& answer = answers_[index];
            for (std::size_t i = 0; i<answer.size(); i += gap_.count()> 0 ? 1 : answer.size()) {
                if ((gap_.count() > 0 && !listener_.pause(gap_.count() / 1000.0)) ||
                    !testing::write_fully(fd, std::string_view(answer).substr(
                                                  i, gap_.count() > 0 ? 1 : answer.size()))) {
                    return;
                }
            }
        }
    }

    const std::vector<std::string> answers_;
    const std::chrono::milliseconds gap_;
    std::atomic<std::size_t> next_{0};
    std::atomic<int> connections_{0};
    testing::TcpListener listener_{"127.0.0.1", 0, [this](int fd) { serve(fd); }};
};

TEST_F(RequestTest, AnswerRulesInTheirOrder) {
    const AnswerCase cases[] = {
        {200, R"({"a":1,"b":[true]})", "ok", R"({"a":1,"b":[true]})"},
        {200, "", "ok", "{}"},
        {200, kHtml, "ok", "{}"},
        {200, R"({"error":"only a note"})", "ok", R"({"error":"only a note"})"},
        {200, "[1]", "ApiError", kBadAnswer},
        {401, "[1]", "ApiError", kBadAnswer},
        {500, "[1]", "ApiError", kBadAnswer},
        {200, "null", "ApiError", kBadAnswer},
        {200, R"("text")", "ApiError", kBadAnswer},
        {502, kHtml, "ApiError", "Ошибка сервера (502)"},
        {404, R"({"ok":true})", "ApiError", "Ошибка сервера (404)"},
        {401, kHtml, "AuthError", "Требуется вход"},
        {401, R"({"error":"X"})", "AuthError", "X"},
        {401, R"({"error":""})", "AuthError", "Требуется вход"},
        {200, R"({"ok":false})", "ApiError", "Ошибка сервера (200)"},
        {200, R"({"ok":false,"error":"E"})", "ApiError", "E"},
        {200, R"({"ok":false,"error":5})", "ApiError", "5"},
        {200, R"({"ok":0})", "ok", R"({"ok":0})"},
        {200, R"({"ok":null})", "ok", R"({"ok":null})"},
        {500, R"({"error":""})", "ApiError", "Ошибка сервера (500)"},
        {200, R"({"update_required":true})", "UpdateRequiredError",
         "Требуется обновление приложения", "", ""},
        {426, R"({"update_required":1,"latest_version":2,"download_url":"https://d/x"})",
         "UpdateRequiredError", "Требуется обновление приложения", "2", "https://d/x"},
        {200, R"({"update_required":"false","error":"Обновите","latest_version":2.5})",
         "UpdateRequiredError", "Обновите", "2.5", ""},
        {200, R"({"update_required":true,"device_limit":true})", "UpdateRequiredError",
         "Требуется обновление приложения", "", ""},
        {200, R"({"update_required":0,"ok":true})", "ok", R"({"update_required":0,"ok":true})"},
        {401, R"({"device_limit":true})", "DeviceLimitError",
         "Достигнут лимит устройств для этого тарифа"},
        {409, R"({"device_limit":true,"error":"Лимит"})", "DeviceLimitError", "Лимит"},
        {200, "\xEF\xBB\xBF{\"a\":\"\xFF\"}", "ok", "{\"a\":\"\xEF\xBF\xBD\"}"},
        {200, "{\"a\":" + nested_arrays(json::kMaxDepth - 1) + "}", "ok",
         "{\"a\":" + nested_arrays(json::kMaxDepth - 1) + "}"},
        {200, "{\"a\":" + nested_arrays(json::kMaxDepth) + "}", "ApiError", kBadAnswer},
        {401, "{\"error\":" + nested_arrays(100'000) + "}", "ApiError", kBadAnswer},
        {200, "{\"update_required\":" + nested_arrays(100'000) + "}", "ApiError", kBadAnswer},
    };
    auto api = client();
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        service_.route("GET", "/answer", Reply{c.status, c.body, "application/json", {}, {}});
        try {
            const Json result = api->_request("GET", "/answer");
            EXPECT_EQ(c.kind, "ok");
            EXPECT_EQ(result.dump(), c.outcome);
        } catch (const ApiError& e) {
            EXPECT_EQ(kind_of(std::current_exception()), c.kind);
            EXPECT_EQ(e.what(), c.outcome);
            if (const auto* update = dynamic_cast<const UpdateRequiredError*>(&e)) {
                EXPECT_EQ(update->latest_version, c.latest_version);
                EXPECT_EQ(update->download_url, c.download_url);
            }
        }
    }
}

// An answer longer than the bound ends the call as a broken answer does, whether its length is
// declared or it comes in chunks without one; the client goes on working. One of exactly the
// bound is taken.
TEST_F(RequestTest, AnAnswerPastTheBoundIsABrokenAnswer) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool chunked;
        std::string kind;
    };
    const Case cases[] = {
        {"100 MB in chunks", 100'000'000, true, "ApiError"},
        {"100 MB declared", 100'000'000, false, "ApiError"},
        {"one byte past the bound", 33'554'433, true, "ApiError"},
        {"one byte past the bound, declared", 33'554'433, false, "ApiError"},
        {"at the bound", 33'554'432, true, "ok"},
        {"at the bound, declared", 33'554'432, false, "ok"},
    };
    auto api = client();
    service_.route("GET", "/ok", Reply{200, R"({"a":1})"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.route("GET", "/large", Reply::stream(c.bytes, c.chunked));
        try {
            EXPECT_EQ(api->_request("GET", "/large").dump(), "{}");
            EXPECT_EQ(c.kind, "ok");
        } catch (const ApiError& e) {
            EXPECT_EQ(kind_of(std::current_exception()), c.kind);
            EXPECT_STREQ(e.what(), kBadAnswer);
            EXPECT_NE(e.cause().find("answer body over"), std::string::npos) << e.cause();
        }
        EXPECT_EQ(api->_request("GET", "/ok").dump(), R"({"a":1})");
    }
}

// A declared length over the bound ends the call on the head: the client hangs up long before the
// bound's worth of body has come. The peer counts what it got out before the client went.
TEST_F(RequestTest, ADeclaredOversizeAnswerEndsTheCallBeforeItsBody) {
    std::atomic<std::size_t> sent{0};
    testing::TcpListener peer("127.0.0.1", 0, [&sent](int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            head.append(buf, static_cast<std::size_t>(n));
        }
        if (!testing::write_fully(fd,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 100000000\r\n\r\n")) {
            return;
        }
        // A small send buffer of its own, so that what the kernel holds for a client that has
        // gone does not hang on the machine's settings.
        const int buffer = 256 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        const std::string blanks(64 * 1024, ' ');
        while (sent < 100'000'000 && testing::write_fully(fd, blanks)) {
            sent += blanks.size();
        }
    });
    auto api = client_at("http://127.0.0.1:" + std::to_string(peer.port()));
    try {
        api->_request("GET", "/large");
        ADD_FAILURE() << "the answer was taken";
    } catch (const ApiError& e) {
        EXPECT_STREQ(e.what(), kBadAnswer);
    }
    peer.stop();
    // What the socket buffers of both ends hold, under a MiB or two; 32 MiB or more when the
    // client reads the body up to the bound.
    EXPECT_LT(sent.load(), 8u << 20);
}

TEST_F(RequestTest, TransportFailuresBecomeOneMessageWithTheirCause) {
    testing::RefusedPort refused;
    testing::DroppingListener dropping;
    StandInService untrusted(testing::ServiceTls::Untrusted);
    StandInService wrong_name(testing::ServiceTls::WrongName);
    StandInService slow;
    slow.route("GET", "/slow", Reply{200, "{}", "application/json", 3000ms, {}});
    slow.route("POST", "/slow", Reply{200, "{}", "application/json", 3000ms, {}});
    Json large = Json::object();
    large["x"] = std::string(5000, 'x');

    struct Case {
        std::string name;
        std::string base;
        std::string path;
        std::optional<Json> payload = std::nullopt;
        std::optional<std::string> token = std::nullopt;  // through the token file
    };
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(refused.port()), "/x"},
        {"dropped", "http://127.0.0.1:" + std::to_string(dropping.port()), "/x"},
        {"unknown CA", untrusted.base_url(), "/x"},
        {"wrong host name", wrong_name.base_url(), "/x"},
        {"time-out", slow.base_url(), "/slow"},
        {"time-out after a request body", slow.base_url(), "/slow", large},
        {"malformed address", "http://[127.0.0.1", "/x"},
        {"other scheme", "ftp://127.0.0.1:" + std::to_string(refused.port()), "/x"},
        {"line break in the token", service_.base_url(), "/x", std::nullopt, "T\r\nX-Evil: 1"},
        {"NUL in the token", service_.base_url(), "/x", std::nullopt, std::string("T\0U", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(token_file());
        auto api = client_at(c.base, c.token);
        try {
            api->_request(c.payload ? "POST" : "GET", c.path, c.payload, 1);
            ADD_FAILURE() << "no error";
        } catch (const ApiError& e) {
            EXPECT_EQ(kind_of(std::current_exception()), "ApiError");
            EXPECT_STREQ(e.what(), kNoConnection);
            EXPECT_FALSE(e.cause().empty());
        }
    }
    EXPECT_EQ(untrusted.request_count(), 0u);
    EXPECT_EQ(wrong_name.request_count(), 0u);
    EXPECT_EQ(service_.request_count(), 0u);
}

// The time-out bounds each wait for a byte: an answer whose status line and headers arrive
// slowly but steadily is no time-out, though it takes longer in all, and one line alone does too.
TEST_F(RequestTest, SlowButSteadyHeadersAreNoTimeOut) {
    RawAnswers peer({"HTTP/1.1 200 OK\r\nX-Slow-Header: 0123456789012345678901234567\r\n"
                     "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
                    30ms);
    auto api = client_at(peer.base_url());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api->_request("GET", "/x", std::nullopt, 1).dump(), R"({"a":1})");
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);  // the answer took longer in all
}

// A thread's calls reuse its open connection, and a malformed answer on a thread that made a call
// before (a first header line folded onto a previous one that this answer does not have) ends as
// no answer or as an answer, never in memory of the former call.
TEST_F(RequestTest, FoldedFirstHeaderAfterAnEarlierCall) {
    RawAnswers peer({
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-One: 1\r\nX-Two: 2\r\n"
        "Content-Length: 7\r\n\r\n{\"a\":1}",
        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"b\":2}",
        "HTTP/1.1 200 OK\r\n X: y\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
    });
    auto api = client_at(peer.base_url());
    EXPECT_EQ(api->_request("GET", "/1").dump(), R"({"a":1})");
    EXPECT_EQ(api->_request("GET", "/2").dump(), R"({"b":2})");
    EXPECT_EQ(peer.connections(), 1);
    try {
        EXPECT_EQ(api->_request("GET", "/3").dump(), "{}");
    } catch (const ApiError& e) {
        EXPECT_EQ(kind_of(std::current_exception()), "ApiError");
        EXPECT_STREQ(e.what(), kNoConnection);
    }
}

TEST_F(RequestTest, TrustedCertificateAnswersOverHttps) {
    StandInService tls(testing::ServiceTls::Trusted);
    tls.route("GET", "/api/vpn/version", Reply{200, R"({"desktop":{"version":"1.4"}})"});
    auto api = client_at(tls.base_url());
    EXPECT_EQ(api->get_version().dump(), R"({"version":"1.4"})");
}

// Each new connection takes the process's parsed bundle: calls that each open a connection (one
// per thread) parse it at most once between them, and still verify the peer and its name.
TEST_F(RequestTest, NewConnectionsShareOneParsedBundle) {
    StandInService tls(testing::ServiceTls::Trusted);
    tls.route("GET", "/x", Reply{200, R"({"v":1})"});
    StandInService untrusted(testing::ServiceTls::Untrusted);
    StandInService wrong_name(testing::ServiceTls::WrongName);
    struct Case {
        std::string base;
        std::string outcome;  // the answer's text, or the error's message
    };
    const Case cases[] = {
        {tls.base_url(), R"({"v":1})"},
        {untrusted.base_url(), kNoConnection},
        {"https://localhost:" + std::to_string(tls.port()), R"({"v":1})"},
        {wrong_name.base_url(), kNoConnection},
        {tls.base_url(), R"({"v":1})"},
    };
    const net::TrustStoreCounts before = net::trust_store_counts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        auto api = client_at(c.base);
        std::string outcome;
        // A thread of its own: no connection of an earlier call to reuse.
        std::thread([&] {
            try {
                outcome = api->_request("GET", "/x", std::nullopt, 5).dump();
            } catch (const ApiError& e) {
                outcome = e.what();
            }
        }).join();
        EXPECT_EQ(outcome, c.outcome);
    }
    const net::TrustStoreCounts after = net::trust_store_counts();
    EXPECT_EQ(after.handed_out - before.handed_out, std::size(cases));
    EXPECT_LE(after.parsed - before.parsed, 1u);
    EXPECT_EQ(tls.request_count(), 3u);
    EXPECT_EQ(untrusted.request_count() + wrong_name.request_count(), 0u);
}

// A proxy that every proxy variable names, recording what reaches it: calls to any name of this
// machine, plain or TLS, go straight to the service (or fail there) and none reaches the proxy.
TEST_F(RequestTest, LoopbackNamesNeverGoThroughAProxy) {
    std::atomic<int> proxied{0};
    testing::TcpListener proxy("127.0.0.1", 0, [&](int fd) {
        ++proxied;
        testing::write_fully(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    });
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    testing::ScopedEnv vars[] = {
        {"http_proxy", proxy_url},  {"https_proxy", proxy_url}, {"HTTPS_PROXY", proxy_url},
        {"all_proxy", proxy_url},   {"ALL_PROXY", proxy_url},   {"no_proxy", std::nullopt},
        {"NO_PROXY", std::nullopt},
    };
    StandInService tls(testing::ServiceTls::Trusted);
    for (StandInService* service : {&service_, &tls})
        service->route("GET", "/x", Reply{200, R"({"v":1})"});
    const std::string plain = ":" + std::to_string(service_.port());
    const std::string secure = ":" + std::to_string(tls.port());
    struct Case {
        std::string base;
        std::string outcome;  // the answer's text, or the error's message
    };
    const Case cases[] = {
        {"http://127.0.0.1" + plain, R"({"v":1})"},
        {"http://localhost" + plain, R"({"v":1})"},
        {"http://localhost." + plain, R"({"v":1})"},
        {"http://LocalHost." + plain, R"({"v":1})"},
        {"http://foo.localhost" + plain, R"({"v":1})"},
        {"http://A.b.LOCALHOST." + plain, R"({"v":1})"},
        {"https://127.0.0.1" + secure, R"({"v":1})"},
        {"https://LOCALHOST" + secure, R"({"v":1})"},
        {"https://localhost." + secure, R"({"v":1})"},
        // Not a name of the certificate: refused by the name check, on the direct connection.
        {"https://foo.localhost" + secure, kNoConnection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        std::string outcome;
        // The call carries the token, which a plain-http call would show to the proxy.
        try {
            outcome = client_at(c.base, "T1")->_request("GET", "/x", std::nullopt, 5).dump();
        } catch (const ApiError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(service_.request_count(), 6u);
    EXPECT_EQ(tls.request_count(), 3u);
    EXPECT_EQ(proxied.load(), 0);
}

TEST_F(RequestTest, VersionHeadersAlwaysAndTheTokenOnlyWhenAsked) {
    struct Case {
        std::optional<std::string> token;
        bool auth;
        std::optional<std::string> authorization;
    };
    const Case cases[] = {
        {std::nullopt, true, std::nullopt},
        {"T1", true, "Bearer T1"},
        {"T1", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token.value_or("no token") + (c.auth ? " auth" : " no auth"));
        std::filesystem::remove(token_file());
        StandInService service;
        auto api = client_at(service.base_url(), c.token);
        service.route("POST", "/p", Reply{200, "{}"});
        Json payload = Json::object();
        payload["z"] = 1;
        payload["a"] = "Ж";
        api->_request("POST", "/p", payload, 5, c.auth);
        ASSERT_EQ(service.request_count(), 1u);
        const RecordedRequest r = service.requests()[0];
        EXPECT_EQ(r.header("User-Agent"), "OrvantixVPN-Client/1.3.6");
        EXPECT_EQ(r.header("X-Client-Version"), "1.3.6");
        EXPECT_EQ(r.header("X-Client-Platform"), "desktop");
        EXPECT_EQ(r.header("X-VPN-Protocols"), "vless,hysteria2");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Authorization"), c.authorization);
        EXPECT_EQ(Json::parse(r.body).dump(), R"({"z":1,"a":"Ж"})");
    }
}

TEST_F(RequestTest, PlainHttpOnlyToLoopback) {
    // Should the policy fail, the request would reach this loopback proxy, not the network.
    testing::ScopedEnv proxy("http_proxy", service_.base_url());
    for (const std::string base :
         {"http://example.com", "http://10.0.0.1:8080", "http://127.0.0.1.example.com",
          "http://localhost.example.com", "http://[::ffff:10.0.0.1]", "HTTP://example.com",
          "http://user@example.com", "http://notlocalhost", "http://localhost.localdomain",
          "http://foo.localhost.example", "http://localhostx."}) {
        SCOPED_TRACE(base);
        auto api = client_at(base);
        try {
            api->_request("GET", "/x");
            ADD_FAILURE() << "no error";
        } catch (const ApiError& e) {
            EXPECT_EQ(kind_of(std::current_exception()), "ApiError");
            EXPECT_STREQ(e.what(), kInsecure);
        }
    }
    EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(RequestTest, PlainHttpToLoopbackIsSent) {
    testing::RefusedPort refused;
    service_.route("GET", "/x", Reply{200, R"({"v":1})"});
    const std::string port = std::to_string(service_.port());
    for (const std::string& base : {"http://127.0.0.1:" + port, "http://LocalHost:" + port}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(client_at(base)->_request("GET", "/x").dump(), R"({"v":1})");
    }
    // Allowed but nobody listens: the transport message, not the refusal.
    for (const std::string& base : {"http://127.0.0.2:" + std::to_string(refused.port()),
                                    "http://[::1]:" + std::to_string(refused.port())}) {
        SCOPED_TRACE(base);
        try {
            client_at(base)->_request("GET", "/x", std::nullopt, 2);
            ADD_FAILURE() << "no error";
        } catch (const ApiError& e) {
            EXPECT_STREQ(e.what(), kNoConnection);
        }
    }
}

TEST_F(RequestTest, RedirectKeepsTheTokenOnItsHost) {
    StandInService tls(testing::ServiceTls::Trusted);
    const std::string other_host = "https://localhost:" + std::to_string(tls.port());
    tls.route("GET", "/api/vpn/config",
              Reply{302, "", "text/plain", {}, {{"Location", other_host + "/moved"}}});
    tls.route("GET", "/moved", Reply{200, R"({"servers":["vless://a"]})"});
    auto api = client_at(tls.base_url(), "T1");
    EXPECT_EQ(api->get_servers().dump(), R"(["vless://a"])");
    const auto requests = tls.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer T1");
    EXPECT_EQ(requests[1].path, "/moved");
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[1].header("X-Client-Version"), "1.3.6");
}

TEST_F(RequestTest, RedirectNeverLeavesHttps) {
    StandInService tls(testing::ServiceTls::Trusted);
    tls.route("POST", "/api/auth/login",
              Reply{307, "", "text/plain", {}, {{"Location", service_.base_url() + "/plain"}}});
    auto api = client_at(tls.base_url());
    try {
        api->login("a@b.c", "secret");
        ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
        EXPECT_STREQ(e.what(), kNoConnection);
    }
    EXPECT_EQ(service_.request_count(), 0u);
}

}  // namespace
}  // namespace orvantix::api_client::test
