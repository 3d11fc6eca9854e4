// The operations: what each sends, what it returns, the heartbeat and the error report.
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "base/text.h"
#include "service_api/integer_value.h"
#include "service_test.h"

namespace orvantix::api_client::test {
namespace {

using namespace std::chrono_literals;

class OperationsTest : public ServiceTest {};

// One operation as seen on the wire: the call, the expected method and path, the body after
// parsing and re-dumping, and whether a bearer Authorization header is required.
struct SentCase {
    std::string name;
    std::function<void(ApiClient&)> call;
    std::string method;
    std::string path;
    std::optional<std::string> body;  // JSON text in member order; none: no body
    bool bearer;
};

// An answer that satisfies every operation.
const char* kAnyAnswer = R"({"ok":true,"authenticated":true,"token":"TOK","user":{}})";

// Shared by two tests, so an operation added here is checked both for what it sends and for how it
// behaves without a token. The cases show the login password sent with its spaces intact, register
// sending null for a missing password and hwid, and a plan object keeping its member order b
// before a.
const std::vector<SentCase>& sent_cases() {
    static const std::vector<SentCase> cases = {
        {"get_version", [](ApiClient& a) { a.get_version(); }, "GET", "/api/vpn/version",
         std::nullopt, false},
        {"login", [](ApiClient& a) { a.login("u@x.ru", " p w ", "0A1B2C3D4E5F"); }, "POST",
         "/api/auth/login",
         R"({"email":"u@x.ru","password":" p w ","client":"desktop","hwid":"0A1B2C3D4E5F"})",
         false},
        {"register", [](ApiClient& a) { a.register_account("u@x.ru", nullptr); }, "POST",
         "/api/auth/register",
         R"({"email":"u@x.ru","password":null,"client":"desktop","hwid":null})", false},
        {"me", [](ApiClient& a) { a.me(); }, "GET", "/api/auth/me", std::nullopt, true},
        {"get_servers", [](ApiClient& a) { a.get_servers(); }, "GET", "/api/vpn/config",
         std::nullopt, true},
        {"get_plans", [](ApiClient& a) { a.get_plans(); }, "GET", "/api/payments/plans",
         std::nullopt, false},
        {"create_payment", [](ApiClient& a) { a.create_payment(Json::parse(R"({"b":1,"a":2})")); },
         "POST", "/api/payments/create", R"({"plan":{"b":1,"a":2}})", true},
        {"payment_status", [](ApiClient& a) { a.payment_status("12"); }, "GET",
         "/api/payments/12/status", std::nullopt, true},
        {"heartbeat on", [](ApiClient& a) { a.heartbeat(true); }, "POST", "/api/vpn/heartbeat",
         R"({"connected":true})", true},
        {"heartbeat off", [](ApiClient& a) { a.heartbeat(false); }, "POST", "/api/vpn/heartbeat",
         R"({"connected":false})", true},
        {"report_error", [](ApiClient& a) { a.report_error("boom", "servers"); }, "POST",
         "/api/vpn/client-error", R"({"error":"boom","stage":"servers"})", true},
        {"logout", [](ApiClient& a) { a.logout(); }, "POST", "/api/auth/logout", std::nullopt,
         true},
    };
    return cases;
}

TEST_F(OperationsTest, EachOperationSendsItsOneRequest) {
    for (const SentCase& c : sent_cases()) {
        SCOPED_TRACE(c.name);
        StandInService service;
        service.route(c.method, c.path, Reply{200, kAnyAnswer});
        auto api = client_at(service.base_url(), "T1");
        c.call(*api);
        ASSERT_EQ(service.request_count(), 1u);
        const RecordedRequest r = service.requests()[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        // The client identification headers are expected on each of these requests, whatever the
        // operation.
        EXPECT_EQ(r.header("User-Agent"), "OrvantixVPN-Client/1.3.6");
        EXPECT_EQ(r.header("X-Client-Version"), "1.3.6");
        EXPECT_EQ(r.header("X-Client-Platform"), "desktop");
        EXPECT_EQ(r.header("X-VPN-Protocols"), "vless,hysteria2");
        // Operations not marked bearer must send no Authorization header even though the client
        // holds a token.
        EXPECT_EQ(r.header("Authorization"),
                  c.bearer ? std::optional<std::string>("Bearer T1") : std::nullopt);
        if (c.body) {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            // Parsing and re-dumping ignores whitespace but keeps member order, so the body must
            // list its members in the expected order.
            EXPECT_EQ(Json::parse(r.body).dump(), *c.body);
        } else {
            EXPECT_EQ(r.body, "");
            // A request without a body must also omit Content-Type.
            EXPECT_EQ(r.header("Content-Type"), std::nullopt);
        }
    }
}

TEST_F(OperationsTest, WithoutATokenSomeCallsStayHomeAndOthersGoBare) {
    // These four make no request at all without a token; every other operation is still sent, only
    // without Authorization.
    const std::set<std::string> stay_home = {"me", "heartbeat on", "heartbeat off", "report_error"};
    for (const SentCase& c : sent_cases()) {
        SCOPED_TRACE(c.name);
        // Removing the token file first keeps a token from an earlier case from being picked up by
        // the new client.
        std::filesystem::remove(token_file());
        StandInService service;
        service.route(c.method, c.path, Reply{200, kAnyAnswer});
        auto api = client_at(service.base_url());
        c.call(*api);
        if (stay_home.count(c.name) != 0) {
            EXPECT_EQ(service.request_count(), 0u);
        } else {
            ASSERT_EQ(service.request_count(), 1u);
            EXPECT_EQ(service.requests()[0].header("Authorization"), std::nullopt);
        }
    }
}

TEST_F(OperationsTest, MembersReturnedUnchangedOrDefaulted) {
    struct Case {
        std::string name;
        std::function<Json(ApiClient&)> call;
        std::string method;
        std::string path;
        std::string answer;
        std::string result;
    };
    // get_version returns the desktop member as is, even null or text, and {} only when absent;
    // servers and plans fall back to [] when absent or when the body is empty, while an explicit
    // null passes through; payment calls return the whole answer; login without a user yields {};
    // arrays nested 100000 deep are rejected as a bad answer.
    const Case cases[] = {
        {"version", [](ApiClient& a) { return a.get_version(); }, "GET", "/api/vpn/version",
         R"({"desktop":{"version":"1.4","url":"/d"},"mobile":{}})",
         R"({"version":"1.4","url":"/d"})"},
        {"version absent", [](ApiClient& a) { return a.get_version(); }, "GET", "/api/vpn/version",
         R"({"mobile":{}})", "{}"},
        {"version null", [](ApiClient& a) { return a.get_version(); }, "GET", "/api/vpn/version",
         R"({"desktop":null})", "null"},
        {"version text", [](ApiClient& a) { return a.get_version(); }, "GET", "/api/vpn/version",
         R"({"desktop":"1.4"})", R"("1.4")"},
        {"servers", [](ApiClient& a) { return a.get_servers(); }, "GET", "/api/vpn/config",
         R"({"servers":["vless://a","hy2://b"]})", R"(["vless://a","hy2://b"])"},
        {"servers null", [](ApiClient& a) { return a.get_servers(); }, "GET", "/api/vpn/config",
         R"({"servers":null})", "null"},
        {"servers absent", [](ApiClient& a) { return a.get_servers(); }, "GET", "/api/vpn/config",
         "{}", "[]"},
        {"plans", [](ApiClient& a) { return a.get_plans(); }, "GET", "/api/payments/plans",
         R"({"plans":[{"id":"m1"}]})", R"([{"id":"m1"}])"},
        {"plans absent", [](ApiClient& a) { return a.get_plans(); }, "GET", "/api/payments/plans",
         "", "[]"},
        {"payment whole", [](ApiClient& a) { return a.create_payment("m1"); }, "POST",
         "/api/payments/create", R"({"confirmation_url":"https://pay/x","payment_id":5})",
         R"({"confirmation_url":"https://pay/x","payment_id":5})"},
        {"status whole", [](ApiClient& a) { return a.payment_status(5); }, "GET",
         "/api/payments/5/status", R"({"payment":{"status":"paid"},"subscription":null})",
         R"({"payment":{"status":"paid"},"subscription":null})"},
        {"sign-in without user", [](ApiClient& a) { return a.login("e", "p"); }, "POST",
         "/api/auth/login", R"({"token":"T"})", "{}"},
        {"servers nested too deeply", [](ApiClient& a) { return a.get_servers(); }, "GET",
         "/api/vpn/config", "{\"servers\":" + nested_arrays(100'000) + "}",
         "error: Сервер вернул неверный ответ"},
    };
    auto api = client("T1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Routing the same path again on the shared service_ gives it the new answer for this
        // case.
        service_.route(c.method, c.path, Reply{200, c.answer});
        try {
            EXPECT_EQ(c.call(*api).dump(), c.result);
        } catch (const ApiError& e) {
            EXPECT_EQ(std::string("error: ") + e.what(), c.result);
        }
    }
}

TEST_F(OperationsTest, ErrorsPassThroughTheQueries) {
    auto api = client("T1");
    // A 403 with an error member surfaces that text; a 426 becomes UpdateRequiredError with
    // latest_version; a 409 with device_limit becomes DeviceLimitError.
    service_.route("GET", "/api/vpn/config", Reply{403, R"({"error":"Нет подписки"})"});
    service_.route("GET", "/api/vpn/version",
                   Reply{426, R"({"update_required":true,"latest_version":"1.4.0"})"});
    try {
        api->get_servers();
        ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
        // kind_of names the dynamic type, showing a plain ApiError rather than a subclass was
        // thrown.
        EXPECT_EQ(kind_of(std::current_exception()), "ApiError");
        EXPECT_STREQ(e.what(), "Нет подписки");
    }
    try {
        api->get_version();
        ADD_FAILURE() << "no error";
    } catch (const UpdateRequiredError& e) {
        EXPECT_EQ(e.latest_version, "1.4.0");
    }
    service_.route("GET", "/api/vpn/config", Reply{409, R"({"device_limit":true})"});
    EXPECT_THROW(api->get_servers(), DeviceLimitError);
}

TEST_F(OperationsTest, PaymentIdentifierConvertedBeforeAnyRequest) {
    struct Case {
        Json id;
        std::string outcome;  // the path asked for, or the error class
    };
    // Strings must be optional whitespace, an optional sign and ASCII digits: "+" and leading
    // zeros drop and "-0" becomes 0. Numbers truncate toward zero, so 2.7 gives 2, -2.7 gives -2
    // and -0.9 gives 0; true gives 1. Digits beyond 64 bits are kept, while characters that could
    // change the path, exponents, infinities and NaN are rejected; null, arrays and objects are a
    // TypeError.
    const Case cases[] = {
        {"12", "/api/payments/12/status"},
        {" -3 \n", "/api/payments/-3/status"},
        {"+0042", "/api/payments/42/status"},
        {12, "/api/payments/12/status"},
        {2.7, "/api/payments/2/status"},
        {-2.7, "/api/payments/-2/status"},
        {true, "/api/payments/1/status"},
        {"abc", "InvalidValueError"},
        {"2.5", "InvalidValueError"},
        {"", "InvalidValueError"},
        {"-", "InvalidValueError"},
        {"1 2", "InvalidValueError"},
        // Anything that would reach another path of the service.
        {"1/2", "InvalidValueError"},
        {"1%2F2", "InvalidValueError"},
        {"1?2", "InvalidValueError"},
        {"99999999999999999999", "/api/payments/99999999999999999999/status"},
        {" -000099999999999999999999 ", "/api/payments/-99999999999999999999/status"},
        {"-0", "/api/payments/0/status"},
        {"000", "/api/payments/0/status"},
        {Json(std::uint64_t{18446744073709551615u}), "/api/payments/18446744073709551615/status"},
        {-9223372036854775807 - 1, "/api/payments/-9223372036854775808/status"},
        {-0.9, "/api/payments/0/status"},
        {1e20, "/api/payments/100000000000000000000/status"},
        // Every digit of the number the double holds, not a rounded form of it.
        {1e23, "/api/payments/99999999999999991611392/status"},
        {"1e3", "InvalidValueError"},
        {"\xD9\xA3", "InvalidValueError"},  // a non-ASCII digit
        {std::numeric_limits<double>::infinity(), "InvalidValueError"},
        {std::numeric_limits<double>::quiet_NaN(), "InvalidValueError"},
        {nullptr, "TypeError"},
        {Json::array(), "TypeError"},
        {Json::object(), "TypeError"},
    };
    auto api = client("T1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.dump());
        const std::size_t before = service_.request_count();
        // Success and ApiError both mean the request went out, so the path is checked in both
        // branches; any other exception must come before the request, leaving the count unchanged.
        try {
            api->payment_status(c.id);
            ASSERT_EQ(service_.request_count(), before + 1);
            EXPECT_EQ(service_.requests().back().path, c.outcome);
        } catch (const ApiError&) {
            // The stand-in answers 404 for every path: the request was made.
            ASSERT_EQ(service_.request_count(), before + 1);
            EXPECT_EQ(service_.requests().back().path, c.outcome);
        } catch (...) {
            EXPECT_EQ(kind_of(std::current_exception()), c.outcome);
            EXPECT_EQ(service_.request_count(), before);
        }
    }
}

TEST(IntegerValue, TellsNotAnIntegerFromOutOfRange) {
    struct Case {
        Json value;
        IntegerKind kind;
        std::int64_t result;
    };
    // to_integer separates four outcomes: Value within int64, OutOfRange for a well-formed integer
    // beyond it such as 2^63 as text, unsigned or double, or infinity, NotInteger for malformed
    // text or NaN, and WrongType for an array. The result is 0 whenever the kind is not Value. The
    // non-ASCII bytes around "7" are trimmed as whitespace, while a non-ASCII digit is refused.
    const Case cases[] = {
        {"9223372036854775807", IntegerKind::Value, INT64_MAX},
        {"-9223372036854775808", IntegerKind::Value, INT64_MIN},
        {"9223372036854775808", IntegerKind::OutOfRange, 0},
        {"-9223372036854775809", IntegerKind::OutOfRange, 0},
        {Json(std::uint64_t{9223372036854775808u}), IntegerKind::OutOfRange, 0},
        {-9223372036854775808.0, IntegerKind::Value, INT64_MIN},
        {9223372036854775808.0, IntegerKind::OutOfRange, 0},
        {-0.9, IntegerKind::Value, 0},
        {false, IntegerKind::Value, 0},
        {"\xE2\x80\x83"
         "7\xC2\xA0",
         IntegerKind::Value, 7},
        {"\xD9\xA3", IntegerKind::NotInteger, 0},  // a non-ASCII digit
        {"1_0", IntegerKind::NotInteger, 0},
        {"0x10", IntegerKind::NotInteger, 0},
        {"--1", IntegerKind::NotInteger, 0},
        {std::numeric_limits<double>::quiet_NaN(), IntegerKind::NotInteger, 0},
        {std::numeric_limits<double>::infinity(), IntegerKind::OutOfRange, 0},
        {Json::array({1}), IntegerKind::WrongType, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const IntegerResult r = to_integer(c.value);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.value, c.result);
    }
}

TEST_F(OperationsTest, HeartbeatFalseOnlyWithoutOrForTheHeldToken) {
    testing::RefusedPort refused;
    struct Case {
        std::string name;
        std::optional<std::string> token;
        std::optional<Reply> reply;  // none: unreachable
        bool result;
        bool token_kept;
    };
    // heartbeat returns false and drops the token from memory and file only when there is no token
    // or the service answers 401; server errors, other statuses, flags, malformed answers and an
    // unreachable service all return true and keep it.
    const Case cases[] = {
        {"no token", std::nullopt, Reply{200, "{}"}, false, false},
        {"alive", "T1", Reply{200, "{}"}, true, true},
        {"server error", "T1", Reply{500, ""}, true, true},
        {"forbidden", "T1", Reply{403, R"({"error":"Нет подписки"})"}, true, true},
        {"update flag", "T1", Reply{200, R"({"update_required":true})"}, true, true},
        {"unreachable", "T1", std::nullopt, true, true},
        {"answer nested too deeply", "T1", Reply{200, "{\"error\":" + nested_arrays(100'000) + "}"},
         true, true},
        {"refused token", "T1", Reply{401, ""}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(token_file());
        StandInService service;
        if (c.reply) {
            service.route("POST", "/api/vpn/heartbeat", *c.reply);
        }
        const std::string base =
            c.reply ? service.base_url() : "http://127.0.0.1:" + std::to_string(refused.port());
        auto api = client_at(base, c.token);
        EXPECT_EQ(api->heartbeat(true), c.result);
        EXPECT_EQ(api->has_token(), c.token_kept);
        EXPECT_EQ(std::filesystem::exists(token_file()), c.token_kept);
        EXPECT_EQ(service.request_count(), c.token && c.reply ? 1u : 0u);
    }
}

TEST_F(OperationsTest, HeartbeatRefusalKeepsATokenReplacedMeanwhile) {
    // The 401 is held back 1.5 seconds so a login can replace the token while the heartbeat waits;
    // the late refusal must not discard the new token, since it was for the old one.
    service_.route("POST", "/api/vpn/heartbeat", Reply{401, "", "text/plain", 1500ms, {}});
    service_.route("POST", "/api/auth/login", Reply{200, R"({"token":"T2","user":{}})"});
    auto api = client("T1");
    std::atomic<int> result{-1};
    std::thread beat([&] { result = api->heartbeat(true) ? 1 : 0; });
    // EXPECT: the thread must be joined whatever happens, or the whole test program aborts.
    EXPECT_TRUE(service_.wait_for_requests(1, 5s));
    // Login runs while the heartbeat is still pending, so T2 is stored before the 401 arrives.
    api->login("a@b.c", "pw");
    beat.join();
    // The heartbeat reports true because the refused token is no longer the one held.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(api->token(), "T2");
    EXPECT_EQ(read_file(token_file()), "T2");
    // Confirms the heartbeat went out with the old token.
    EXPECT_EQ(service_.requests()[0].header("Authorization"), "Bearer T1");
}

// report_error cuts by characters, not bytes: the error to 500 and the stage to 40. Missing or
// empty values become empty strings, an ApiError contributes its message, and invalid UTF-8 is
// replaced so the body stays valid.
TEST_F(OperationsTest, ErrorReportCutByCharactersAndNeverFails) {
    std::string cyrillic;
    // 600 two-byte letters: a 500-byte cut would leave 250 letters, so the final cp_length check
    // shows the cut counts characters.
    for (int i = 0; i < 600; ++i) {
        cyrillic += "Ж";
    }
    struct Case {
        std::string name;
        std::function<void(ApiClient&)> call;
        std::string error;
        std::string stage;
    };
    const Case cases[] = {
        {"long texts", [&](ApiClient& a) { a.report_error(cyrillic, std::string(50, 's')); },
         text::cp_left(cyrillic, 500), std::string(40, 's')},
        {"none", [](ApiClient& a) { a.report_error(std::nullopt, std::nullopt); }, "", ""},
        {"empty", [](ApiClient& a) { a.report_error(""); }, "", ""},
        {"error object", [](ApiClient& a) { a.report_error(ApiError("Нет сети"), "servers"); },
         "Нет сети", "servers"},
        {"invalid UTF-8", [](ApiClient& a) { a.report_error("a\xFF", "b\xC3"); }, "a\xEF\xBF\xBD",
         "b\xEF\xBF\xBD"},
    };
    auto api = client("T1");
    // The service answers 500 with broken JSON, yet no call may throw and each still sends exactly
    // one request.
    service_.route("POST", "/api/vpn/client-error", Reply{500, "[oops"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = service_.request_count();
        EXPECT_NO_THROW(c.call(*api));
        ASSERT_EQ(service_.request_count(), before + 1);
        const RecordedRequest r = service_.requests().back();
        ASSERT_TRUE(text::is_valid_utf8(r.body));
        const Json body = Json::parse(r.body);
        EXPECT_EQ(body["error"], c.error);
        EXPECT_EQ(body["stage"], c.stage);
    }
    EXPECT_EQ(text::cp_length(text::cp_left(cyrillic, 500)), 500u);

    testing::RefusedPort refused;
    // A service that refuses connections must not make report_error throw either.
    auto offline = client_at("http://127.0.0.1:" + std::to_string(refused.port()), "T1");
    EXPECT_NO_THROW(offline->report_error("x", "servers"));
}

}  // namespace
}  // namespace orvantix::api_client::test
