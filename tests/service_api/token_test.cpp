// Construction, the token file, and how sign-in, the account query and sign-out move the token.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <vector>

#include "service_test.h"

namespace orvantix::api_client::test {
namespace {

class TokenTest : public ServiceTest {};

TEST_F(TokenTest, BaseUrlFromArgumentThenEnvironmentThenDefault) {
    struct Case {
        std::optional<std::string> argument;
        std::optional<std::string> env;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "https://api.orvantix.example"},
        {std::nullopt, "", "https://api.orvantix.example"},
        {"", "https://env.example/", "https://env.example"},
        {"http://h//", "https://env.example", "http://h"},
        {"https://h/base/", std::nullopt, "https://h/base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument.value_or("(none)") + " / " + c.env.value_or("(unset)"));
        // Scoped to the loop body, so every case starts again from the variable the fixture
        // cleared.
        testing::ScopedEnv env("API_BASE_URL", c.env);
        EXPECT_EQ(ApiClient(c.argument).base_url, c.expected);
    }
}

// The "/prefix/" base loses its trailing slash and the API path is appended after it, so get_plans
// reaches "/prefix/api/payments/plans" and returns the answer's "plans" member.
TEST_F(TokenTest, PathInsideTheBaseUrlStays) {
    service_.route("GET", "/prefix/api/payments/plans", Reply{200, R"({"plans":[1]})"});
    EXPECT_EQ(client_at(service_.base_url() + "/prefix/")->get_plans().dump(), "[1]");
}

// With no path given, the token file sits in the folder named by ORVANTIX_VPN_DATA_DIR, and
// construction creates the missing levels "a" and "b".
TEST_F(TokenTest, TokenFileInTheDataFolderByDefault) {
    const auto nested = data_.path() / "a" / "b";
    testing::ScopedEnv env("ORVANTIX_VPN_DATA_DIR", nested.string());
    ApiClient api;
    EXPECT_EQ(api.token_path, nested / "session.token");
    EXPECT_TRUE(std::filesystem::is_directory(nested));
}

// A regular file named "file" makes "file/sub" impossible to create, so construction throws
// OsError rather than going on without a folder.
TEST_F(TokenTest, DataFolderThatCannotBeMadeStopsConstruction) {
    write_file(data_.path() / "file", "x");
    testing::ScopedEnv env("ORVANTIX_VPN_DATA_DIR", (data_.path() / "file" / "sub").string());
    EXPECT_THROW(ApiClient(), OsError);
}

// The token is read once, at construction: a later write of "LATER" to the file never changes
// token(). ASCII and Unicode white space is trimmed from both ends, a blank or missing file means
// no token, and bytes that are not valid UTF-8 drop the token whole.
TEST_F(TokenTest, TokenReadFromItsFileOnce) {
    struct Case {
        std::optional<std::string> bytes;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"T\n", "T"},
        {" \t\r\n T2 \n", "T2"},
        {"\xC2\xA0T3\xE2\x80\x83", "T3"},  // Unicode white space is stripped too
        {" \n\t ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"T\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.value_or("(no file)"));
        // Cleared on each pass so that the no-file case does not see the file left by the previous
        // case.
        std::filesystem::remove(token_file());
        if (c.bytes) {
            write_file(token_file(), *c.bytes);
        }
        ApiClient api(service_.base_url());
        EXPECT_EQ(api.token(), c.token);
        EXPECT_EQ(api.has_token(), c.token.has_value());
        write_file(token_file(), "LATER");
        EXPECT_EQ(api.token(), c.token);
    }
}

// A store replaces the whole file, with nothing left over from the longer old token, and sets mode
// 0600 even though the old file was open to all; storing no token deletes the file, and a second
// delete finds nothing and raises no error.
TEST_F(TokenTest, SavedTokenIsTheWholeFileWithOwnerOnlyAccess) {
    auto api = client();
    write_file(token_file(), "an older and longer token");
    std::filesystem::permissions(token_file(), std::filesystem::perms::all);
    api->_save_token("Ж-token");
    EXPECT_EQ(read_file(token_file()), "Ж-token");
    EXPECT_EQ(file_mode(token_file()), 0600u);

    api->_save_token(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    api->_save_token(std::nullopt);  // nothing to delete: no error
    EXPECT_EQ(api->token(), std::nullopt);
}

// A store killed mid-way leaves its temporary copy of the token; a later store removes it once
// no running store can own it, and never touches a fresh one nor another file's old copies.
TEST_F(TokenTest, AStoreRemovesTheStaleCopiesOfKilledStores) {
    auto api = client();
    const auto beside = [&](const char* name) { return token_file().parent_path() / name; };
    // Another writer's copies, one as long as the token's own.
    const char* const others[] = {"settings-x.tmp", "settings-000000000000.tmp", "other.tmp"};
    // The killed store's copy is named after the token file; the other names share only the ".tmp"
    // ending, one with a suffix as long as the token's, and must survive.
    const char* const old_files[] = {"session.token-old000000000.tmp", others[0], others[1],
                                     others[2]};
    // Backdated by an hour so that each of these copies counts as old enough to be stale.
    for (const char* name : old_files) {
        write_file(beside(name), "killed");
        std::filesystem::last_write_time(
            beside(name), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // Left at the current time, standing for a store still under way, which a cleanup must not
    // remove.
    write_file(beside("session.token-fresh0000000.tmp"), "under way");
    api->_save_token("T1");
    EXPECT_FALSE(std::filesystem::exists(beside("session.token-old000000000.tmp")));
    EXPECT_TRUE(std::filesystem::exists(beside("session.token-fresh0000000.tmp")));
    for (const char* name : others) {
        EXPECT_TRUE(std::filesystem::exists(beside(name))) << name;
    }
    EXPECT_EQ(read_file(token_file()), "T1");
}

// Sign-ins and sign-outs on many threads at once: whatever order they end in, the file holds
// the token held last (none: no file), never an older one renamed over it by a slower store.
// A lost interleaving shows only now and then, so each round starts its threads together.
TEST_F(TokenTest, StoresFromManyThreadsLeaveTheTokenHeldLast) {
    service_.route("POST", "/api/auth/login", Reply{200, R"({"token":"L","user":{}})"});
    service_.route("POST", "/api/auth/register", Reply{200, R"({"token":"R","user":{}})"});
    auto api = client();
    // 30 rounds of 8 threads each making 2 stores; (t + i + round) % 3 picks sign-in, registration
    // or local sign-out, so the mix shifts from round to round.
    constexpr int kRounds = 30;
    constexpr int kThreads = 8;
    constexpr int kStores = 2;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each thread waits at the latch until all eight have arrived, so their stores overlap
        // instead of running one after another as threads start.
        std::latch start(kThreads);
        std::vector<std::future<void>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::async(std::launch::async, [&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kStores; ++i) {
                    switch ((t + i + round) % 3) {
                        case 0:
                            api->login("a@b.c", "pw");
                            break;
                        case 1:
                            api->register_account("a@b.c", "pw");
                            break;
                        default:
                            api->logout_local();
                            break;
                    }
                }
            }));
        }
        // get() also rethrows any exception a thread raised, failing the test there.
        for (auto& thread : threads) {
            thread.get();
        }
        // After all threads have ended, the token held in memory must match the file exactly;
        // read_file gives no value when there is no file, which matches a signed-out client.
        const std::optional<std::string> held = api->token();
        EXPECT_TRUE(held == std::nullopt || held == "L" || held == "R");
        EXPECT_EQ(read_file(token_file()), held);
    }
}

// A link planted in the token file's place is never read or written through.
TEST_F(TokenTest, LinkInTheTokenFilesPlaceIsRefused) {
    // The link's target holds "SECRET" with mode 0644; neither its content nor its mode may
    // change.
    const auto target = data_.path() / "elsewhere";
    write_file(target, "SECRET");
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    std::filesystem::create_symlink(target, token_file());

    auto api = client();
    EXPECT_EQ(api->token(), std::nullopt);
    api->_save_token("T");
    EXPECT_EQ(read_file(target), "SECRET");
    EXPECT_EQ(file_mode(target), 0644u);
    api->_save_token(std::nullopt);  // removes the link, never its target
    // symlink_status looks at the link itself, because exists() would follow it to the target that
    // still exists.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(token_file())));
    EXPECT_EQ(read_file(target), "SECRET");
}

// An elevated copy signing in leaves a token file that the user's next run can read; a file that
// was there keeps its owner.
TEST_F(TokenTest, ElevatedCopyLeavesTheTokenFileToTheFolderOwner) {
    // Only root can hand the folder to another user with chown.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const auto folder = data_.path() / "user";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const auto owner = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    };

    // Given an explicit token path; the new file must end up owned by the folder's owner, not by
    // the running user, with mode 0600.
    ApiClient made(service_.base_url(), folder / "session.token");
    made._save_token("T");
    EXPECT_EQ(owner(folder / "session.token"), 65534u);
    EXPECT_EQ(file_mode(folder / "session.token"), 0600u);

    // A file of root's there is replaced by a new one: the user's too.
    write_file(folder / "kept.token", "OLD");
    // The file was just written by root and so is root's; after the store it belongs to the
    // folder's owner and holds the new token.
    ApiClient kept(service_.base_url(), folder / "kept.token");
    kept._save_token("T2");
    EXPECT_EQ(owner(folder / "kept.token"), 65534u);
    EXPECT_EQ(file_mode(folder / "kept.token"), 0600u);
    EXPECT_EQ(read_file(folder / "kept.token"), "T2");
}

// A FIFO in the token file's place holds up neither sign-in nor a look at the held token: the
// token goes into a new file in its place.
TEST_F(TokenTest, AFifoInTheTokenFilesPlaceHoldsNothingUp) {
    // Opening a FIFO blocks until a peer opens its other end, so a client that opened the token
    // path as it found it would hang here.
    ASSERT_EQ(::mkfifo(token_file().c_str(), 0600), 0);
    auto api = client();
    EXPECT_FALSE(api->has_token());
    service_.route("POST", "/api/auth/login", Reply{200, R"({"token":"NEW","user":{}})"});
    auto signing_in = std::async(std::launch::async, [&] { return api->login("a@b.c", "pw"); });
    const bool signed_in =
        signing_in.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto looking = std::async(std::launch::async, [&] { return api->has_token(); });
    // If sign-in already hung, the look gets only one second, keeping a failing run short.
    const bool looked =
        looking.wait_for(std::chrono::seconds(signed_in ? 10 : 1)) == std::future_status::ready;
    if (!signed_in || !looked) {
        // A reader lets a writer waiting on the FIFO go on, so that the test can end.
        const int reader = ::open(token_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        signing_in.wait();
        looking.wait();
        if (reader >= 0) {
            ::close(reader);
        }
    }
    EXPECT_TRUE(signed_in) << "sign-in waited on the FIFO";
    EXPECT_TRUE(looked) << "the look at the held token waited on a store";
    EXPECT_TRUE(looking.get());
    EXPECT_EQ(signing_in.get().dump(), "{}");
    struct stat st {};
    // lstat proves that a regular file now stands where the FIFO was, not that something was
    // written through it.
    ASSERT_EQ(::lstat(token_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(token_file()), "NEW");
}

TEST_F(TokenTest, UnwritableTokenFileIsIgnored) {
    write_file(data_.path() / "plain", "x");
    // The token path lies under a regular file, so every store and delete fails; sign-in still
    // returns the user, keeps the token in memory, and local sign-out raises nothing.
    ApiClient api(service_.base_url(), data_.path() / "plain" / "session.token");
    service_.route("POST", "/api/auth/login", Reply{200, R"({"token":"T","user":{"id":1}})"});
    EXPECT_EQ(api.login("a@b.c", "pw").dump(), R"({"id":1})");
    EXPECT_EQ(api.token(), "T");
    EXPECT_NO_THROW(api.logout_local());
    EXPECT_EQ(api.token(), std::nullopt);
}

TEST_F(TokenTest, SignInStoresTheAnswersToken) {
    auto api = client("OLD");
    service_.route("POST", "/api/auth/login", Reply{200, R"({"token":"NEW","user":{"id":7}})"});
    // The old token is replaced by the answer's; a separate client built afterwards reads "NEW"
    // back from the file.
    EXPECT_EQ(api->login("a@b.c", "pw", "ABCDEF012345").dump(), R"({"id":7})");
    EXPECT_EQ(api->token(), "NEW");
    EXPECT_EQ(read_file(token_file()), "NEW");
    EXPECT_EQ(file_mode(token_file()), 0600u);
    EXPECT_EQ(ApiClient(service_.base_url()).token(), "NEW");
}

TEST_F(TokenTest, SignInAnswerWithoutTokenSignsOut) {
    // A missing, null or empty token all count as none: the user is returned, and both the held
    // token and the file are dropped.
    for (const std::string body : {R"({"user":{"id":7}})", R"({"token":null,"user":{"id":7}})",
                                   R"({"token":"","user":{"id":7}})"}) {
        SCOPED_TRACE(body);
        auto api = client("OLD");
        service_.route("POST", "/api/auth/register", Reply{200, body});
        EXPECT_EQ(api->register_account("a@b.c", "pw").dump(), R"({"id":7})");
        EXPECT_FALSE(api->has_token());
        EXPECT_FALSE(std::filesystem::exists(token_file()));
    }
}

TEST_F(TokenTest, FailedSignInLeavesTokenAndFile) {
    // Each failure throws ApiError or one of its subclasses, which EXPECT_THROW accepts, and
    // leaves the old token both held and on disk.
    const Reply failures[] = {
        {401, R"({"error":"Неверный пароль"})"},
        {500, ""},
        {426, R"({"update_required":true})"},
        {200, R"({"token":42,"user":{}})"},  // a token that is not a text is refused whole
    };
    for (const Reply& reply : failures) {
        SCOPED_TRACE(reply.body);
        auto api = client("OLD");
        service_.route("POST", "/api/auth/login", reply);
        EXPECT_THROW(api->login("a@b.c", "pw"), ApiError);
        EXPECT_EQ(api->token(), "OLD");
        EXPECT_EQ(read_file(token_file()), "OLD");
    }
}

TEST_F(TokenTest, AccountQueryDropsOnlyARefusedToken) {
    testing::RefusedPort refused;
    struct Case {
        std::string name;
        std::optional<Reply> reply;  // none: the service is unreachable
        std::string result;
        bool token_kept;
    };
    // Only a 401 or an answer without a true "authenticated" drops the token; a server error,
    // device limit or unreachable service keeps it, though me() then returns null.
    // "authenticated":1 counts as true, and the missing "user" member gives an empty object.
    const Case cases[] = {
        {"signed in", Reply{200, R"({"authenticated":true,"user":{"id":1}})"}, R"({"id":1})", true},
        {"no user member", Reply{200, R"({"authenticated":1})"}, "{}", true},
        {"refused token", Reply{401, R"({"error":"expired"})"}, "null", false},
        {"not authenticated", Reply{200, R"({"authenticated":false,"user":{}})"}, "null", false},
        {"flag missing", Reply{200, R"({"user":{"id":1}})"}, "null", false},
        {"server error", Reply{500, R"({"authenticated":true})"}, "null", true},
        {"device limit", Reply{409, R"({"device_limit":true})"}, "null", true},
        {"unreachable", std::nullopt, "null", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unreachable case points the client at a port that refuses connections and routes
        // nothing.
        const std::string base =
            c.reply ? service_.base_url() : "http://127.0.0.1:" + std::to_string(refused.port());
        if (c.reply) {
            service_.route("GET", "/api/auth/me", *c.reply);
        }
        auto api = client_at(base, "T1");
        EXPECT_EQ(api->me().dump(), c.result);
        EXPECT_EQ(api->has_token(), c.token_kept);
        EXPECT_EQ(std::filesystem::exists(token_file()), c.token_kept);
    }
}

// A 401 from any other call throws AuthError but never drops the token, unlike the account query.
TEST_F(TokenTest, OtherRefusalsKeepTheToken) {
    auto api = client("T1");
    service_.route("GET", "/api/vpn/config", Reply{401, ""});
    service_.route("POST", "/api/payments/create", Reply{401, ""});
    service_.route("GET", "/api/payments/3/status", Reply{401, ""});
    EXPECT_THROW(api->get_servers(), AuthError);
    EXPECT_THROW(api->create_payment("p"), AuthError);
    EXPECT_THROW(api->payment_status(3), AuthError);
    EXPECT_EQ(api->token(), "T1");
    EXPECT_EQ(read_file(token_file()), "T1");
}

// Sign-out drops the token whether the service cannot be reached or refuses it; the second block
// shows the sign-out request still carried the token before it was dropped.
TEST_F(TokenTest, SignOutIsLocalWhateverTheServiceSays) {
    testing::RefusedPort refused;
    {
        auto api = client_at("http://127.0.0.1:" + std::to_string(refused.port()), "T1");
        api->logout();
        EXPECT_FALSE(api->has_token());
        EXPECT_FALSE(std::filesystem::exists(token_file()));
    }
    {
        service_.route("POST", "/api/auth/logout", Reply{401, ""});
        auto api = client("T1");
        api->logout();
        EXPECT_FALSE(api->has_token());
        EXPECT_FALSE(std::filesystem::exists(token_file()));
        ASSERT_EQ(service_.request_count(), 1u);
        EXPECT_EQ(service_.requests()[0].header("Authorization"), "Bearer T1");
    }
}

}  // namespace
}  // namespace orvantix::api_client::test
