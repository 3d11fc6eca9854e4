// The supervisor's callbacks: the connect-time test over the stand-in cores with its ranking and
// its merge into the page's results, and remembering a region's last good server.
#include <algorithm>
#include <map>
#include <thread>

#include "base/errors.h"
#include "selection_fixture.h"
#include "supervision/connection_manager.h"
#include "supervision/server_tester.h"
#include "tester_world.h"

namespace orvantix::client_app::test {
namespace {

using connection_manager::server_key;
using json::Json;
using server_tester::ServerResult;
using server_tester::ServerResults;
namespace st = server_tester::testing;

// The fixture's bridge builds its server tester from world_hooks(), so a subclass can override the
// hooks to change what the tester sees.
class PrepareTest : public BridgeTest {
  protected:
    PrepareTest() {
        // world_hooks() is called inside the lambda rather than in this constructor. A virtual
        // call during base construction would reach only this class's version, and the deferred
        // call picks up a subclass override.
        make_tester_ = [this] {
            return std::make_unique<server_tester::ServerTester>(world_hooks());
        };
    }
    virtual server_tester::TesterHooks world_hooks() { return world.hooks(); }

    // The page tester's results as identity -> detail, in their order.
    std::vector<std::pair<std::string, std::string>> page_results() {
        std::vector<std::pair<std::string, std::string>> out;
        // The snapshot's order is kept because the tests compare results by position.
        for (const auto& [key, result] : tester_->snapshot().results)
            out.emplace_back(key, result.detail);
        return out;
    }

    st::TesterWorld world;
    CancelEvent cancel;
};

TEST_F(PrepareTest, RealTestOrdersTheRegionAndFillsThePageResults) {
    // The endpoint answers true and then false, and the test expects this to yield the unstable
    // detail for the shaky server below.
    st::CheckEndpoint unstable;
    unstable.answer(true, false);
    world.route("unstable.test", unstable);
    // The environment variable names dead.test, and the test later expects that server to get the
    // no-answer detail.
    testing::ScopedEnv dead("ORVANTIX_STANDIN_DEAD", "dead.test");

    const auto fast = st::native_server("fast.test");
    const auto remembered = st::native_server("remembered.test");
    const auto shaky = st::native_server("unstable.test");
    const auto gone = st::native_server("dead.test");
    const auto unusable = st::unsupported_server("kcp.test");
    // DE remembers remembered.test. FR's entry names fast.test and must not affect the DE ranking.
    save_settings(
        {{"last_region_servers", {{"DE", server_key(remembered)}, {"FR", server_key(fast)}}}});
    JsApi& bridge = make();
    // The page already holds an older result for one candidate and one for another server.
    ServerResult stale;
    stale.detail = "старый";
    // The stale entry for shaky must be overwritten in place, keeping first position, while the
    // entry for "other" is left untouched.
    tester_->merge(ServerResults{{server_key(shaky), stale}, {"other", stale}});

    // fast is passed twice, and the ranking keeps it once, so six inputs give five servers.
    const auto ranked =
        bridge._prepare_region({gone, unusable, shaky, fast, remembered, fast}, cancel, "DE");

    // Available first, the remembered server ahead of a faster one; the unusable and the dead
    // last; the repeated server once.
    ASSERT_EQ(ranked.size(), 5u);
    EXPECT_EQ(ranked[0].address, "remembered.test");
    EXPECT_EQ(ranked[1].address, "fast.test");
    EXPECT_EQ(ranked[2].address, "unstable.test");
    // The last two servers may come in either order, so they are sorted before comparing.
    std::vector<std::string> last = {ranked[3].address, ranked[4].address};
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::string>{"dead.test", "kcp.test"}));

    const auto results = page_results();
    // There are six results: the two merged earlier plus four new ones, one for each distinct
    // tested server other than shaky, whose entry is overwritten.
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0], std::make_pair(server_key(shaky), std::string("Нестабилен")));
    EXPECT_EQ(results[1], std::make_pair(std::string("other"), std::string("старый")));
    // The new entries are compared as a map because their order is not fixed.
    std::map<std::string, std::string> added(results.begin() + 2, results.end());
    EXPECT_EQ(added,
              (std::map<std::string, std::string>{{server_key(gone), "Нет ответа"},
                                                  {server_key(unusable), "Несовместимый сервер"},
                                                  {server_key(fast), "Доступен"},
                                                  {server_key(remembered), "Доступен"}}));
}

TEST_F(PrepareTest, CancelledTestMergesNothing) {
    st::CheckEndpoint held;
    // The closed gate holds the probe of held.test until it is opened, which lets the test cancel
    // while the test run is still in progress.
    held.close_gate();
    world.route("held.test", held);
    const auto unusable = st::unsupported_server("kcp.test");  // stored before any probe
    const auto slow = st::native_server("held.test");
    JsApi& bridge = make();
    ServerResult before;
    before.detail = "Доступен";
    tester_->merge(ServerResults{{"earlier", before}});

    std::vector<vless::VlessServer> ranked;
    // _prepare_region blocks on the held probe, so it runs on its own thread while the main thread
    // cancels it.
    std::thread supervisor([&] {
        ranked = bridge._prepare_region({slow, unusable}, cancel, "DE");
    });
    // EXPECT: on a failure the thread is still cancelled and joined, not left to std::terminate.
    EXPECT_TRUE(held.wait_held(1));
    // Cancelling before opening the gate means the probe finishes only after cancellation, so the
    // cancelled path is the one exercised.
    cancel.set();
    held.open_gate();
    supervisor.join();

    // Only the entry merged before the call remains. A cancelled run adds nothing, not even the
    // result for the incompatible server, which needs no probe.
    EXPECT_EQ(page_results(),
              (std::vector<std::pair<std::string, std::string>>{{"earlier", "Доступен"}}));
    // The order is still made (the supervisor then drops it): the incompatible one last.
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[1].address, "kcp.test");
}

class FailedTestTest : public PrepareTest {
  protected:
    // Every tester built by this fixture throws when it looks up the physical interface, so the
    // connect-time test fails as a whole.
    server_tester::TesterHooks world_hooks() override {
        auto hooks = world.hooks();
        hooks.physical_interface = []() -> network_interface::NetworkInterface {
            throw OsError("Не найден сетевой интерфейс");
        };
        return hooks;
    }
};

TEST_F(FailedTestTest, FailedTestOrdersByTheRememberedServerThenIdentity) {
    std::vector<vless::VlessServer> servers;
    for (const char* host : {"a.test", "b.test", "c.test", "d.test"})
        servers.push_back(st::native_server(host));
    // servers[2] is remembered for DE, so it leads the ranking. The other three follow in
    // ascending key order, and nothing reaches the page results.
    save_settings({{"last_region_servers", {{"DE", server_key(servers[2])}}}});
    JsApi& bridge = make();
    const auto ranked = bridge._prepare_region(servers, cancel, "DE");

    std::vector<std::string> rest;
    for (const auto& s : {servers[0], servers[1], servers[3]})
        rest.push_back(server_key(s));
    std::sort(rest.begin(), rest.end());
    std::vector<std::string> keys;
    for (const auto& s : ranked)
        keys.push_back(server_key(s));
    EXPECT_EQ(keys, (std::vector<std::string>{server_key(servers[2]), rest[0], rest[1], rest[2]}));
    EXPECT_TRUE(page_results().empty());
}

TEST_F(BridgeTest, StoredLastServersOfAnotherShape) {
    const auto servers = two_regions();
    struct Case {
        const char* name;
        Json stored;  // null: no key
        bool fails;
    };
    // An object with a non-text entry is tolerated and still ranks all four servers. A list or a
    // text in place of the object makes both _prepare_region and _remember_region throw TypeError.
    const Case cases[] = {
        {"absent", nullptr, false},
        {"entry not a text", Json{{"DE", 5}}, false},
        {"a list", Json::array({"DE"}), true},
        {"a text", "DE", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no settings file, so an earlier case leaves nothing behind.
        std::filesystem::remove(settings_file());
        if (!c.stored.is_null())
            save_settings({{"last_region_servers", c.stored}});
        JsApi& bridge = make();
        CancelEvent cancel;
        if (c.fails) {
            EXPECT_THROW(bridge._prepare_region(servers, cancel, "DE"), TypeError);
            EXPECT_THROW(bridge._remember_region("DE", servers[0]), TypeError);
        } else {
            EXPECT_EQ(bridge._prepare_region(servers, cancel, "DE").size(), 4u);
        }
    }
}

TEST_F(BridgeTest, RememberedServerPerRegion) {
    const auto servers = two_regions();
    JsApi& bridge = make();
    bridge._remember_region("", servers[0]);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));  // a single server is not remembered

    // FR and bypass_ru must survive untouched. DE is overwritten in place, and NL, which is new,
    // is appended after it. Comparing the dumped text also checks the key order.
    save_settings({{"bypass_ru", false}, {"last_region_servers", {{"FR", "x"}, {"DE", "y"}}}});
    bridge._remember_region("DE", servers[3]);
    bridge._remember_region("NL", servers[0]);
    EXPECT_EQ(
        json::dump(saved_settings()),
        json::dump(
            Json{{"bypass_ru", false},
                 {"last_region_servers",
                  {{"FR", "x"}, {"DE", server_key(servers[3])}, {"NL", server_key(servers[0])}}}}));

    // A write that fails reaches the supervisor, which counts the attempt as failed.
    std::filesystem::remove(settings_file());
    // A directory at the settings path makes the write fail, and the failure surfaces as OsError.
    std::filesystem::create_directory(settings_file());
    EXPECT_THROW(bridge._remember_region("DE", servers[0]), OsError);
}

}  // namespace
}  // namespace orvantix::client_app::test
