// The page's server test: what ping_servers asks of the tester, and the checks record.
#include <vector>

#include "bridge_fixture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;
using server_tester::ServerResult;
using server_tester::ServerResults;

// Seven links whose positions here are the positions the bridge lists them at once signed_in has
// served them: Germany at 0, 1 and 6, France at 2 and 3, Belarus at 4 and 5.
const std::vector<std::string> kLinks = {
    link("s0.example", "Germany"), link("s1.example", "Germany"), link("s2.example", "France"),
    link("s3.example", "France"),  link("s4.example", "Belarus"), link("s5.example", "Belarus"),
    link("s6.example", "Germany"),
};

// The identity the tester keys its results by, derived from the parsed link as the bridge derives
// it, so merged results meet the matching list entry; at() throws std::out_of_range for an index
// past 6.
std::string key_of(std::size_t i) {
    return connection_manager::server_key(vless::parse_vless_url(kLinks.at(i)));
}

ServerResult answered(std::int64_t ms) {
    // A working result with the given latency; in the checks record it sorts among the answered
    // entries by this value.
    return {ms, true, 2, 2, "Работает"};
}
// A failed result with counts 0 and 2: it counts as checked but sorts after the untested entries.
const ServerResult kSilent{std::nullopt, false, 0, 2, "Нет ответа"};
// A failed result with neither count; its entry gets only ms, available and detail, as the key
// check on the last entry shows.
const ServerResult kIncompatible{std::nullopt, false, std::nullopt, std::nullopt,
                                 "Несовместимый сервер"};

// Collects the keys in the object's own iteration order; the tests compare that order, so they
// rely on Json keeping keys as inserted.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items())
        out.push_back(key);
    return out;
}

class ChecksTest : public BridgeTest {
  protected:
    // Serves the links, then makes the bridge and reads its state once; that first read loads the
    // account and the seven-server list, which every checks record is built from.
    JsApi& signed_in() {
        serve_links(kLinks);
        JsApi& bridge = make();
        bridge.get_state();
        return bridge;
    }
    // The positions in the server list of the entries, in the record's order.
    static std::vector<int> order(const Json& checks) {
        std::vector<int> out;
        for (const Json& entry : checks["servers"])
            out.push_back(entry["index"].get<int>());
        return out;
    }
};

// Trace of the order: 3 and 5 both answered in 100 ms and keep list order, 0 follows at 300 ms, 1
// and 6 have no result, then failed 2 (silent) and 4 (incompatible) in list order.
TEST_F(ChecksTest, EntriesCarryTheirResultsAndSortAnsweredUntestedFailed) {
    JsApi& bridge = signed_in();
    ServerResults results;
    results[key_of(0)] = answered(300);
    results[key_of(2)] = kSilent;
    results[key_of(3)] = answered(100);
    results[key_of(4)] = kIncompatible;
    results[key_of(5)] = answered(100);
    // Counts toward "checked" like any held result, yet matches no list entry, so it adds no
    // entry.
    results["0123456789abcdef01234567"] = answered(5);  // a server no longer listed
    tester_->merge(results);
    // A finished run carrying an error text, which the record passes through unchanged as "error".
    tester_->set_run(false, "Не удалось проверить серверы. Проверьте подключение к интернету.");

    const Json checks = bridge.get_server_checks();
    EXPECT_EQ(keys_of(checks), (std::vector<std::string>{"ok", "servers", "total", "regions",
                                                         "running", "checked", "error"}));
    // Fastest first with equal latencies in list order, then untested, then failed, each in
    // list order.
    EXPECT_EQ(order(checks), (std::vector<int>{3, 5, 0, 1, 6, 2, 4}));
    // "total" counts list entries (7); "checked" counts every result the tester holds (6: five
    // listed servers plus the unlisted key).
    EXPECT_EQ(checks["total"], 7);
    EXPECT_EQ(checks["checked"], 6);
    EXPECT_EQ(checks["running"], false);
    EXPECT_EQ(checks["error"], "Не удалось проверить серверы. Проверьте подключение к интернету.");
    // The record's regions are exactly the region entries of the current list, built with the same
    // results.
    EXPECT_EQ(checks["regions"], bridge._region_list(*bridge.servers()));

    // An entry is the server entry followed by its result's keys.
    const Json entries = bridge._server_list(*bridge.servers());
    // The fastest entry is list position 3; its expected form is the plain server entry with the
    // result's keys added, and comparing dumps pins the key order too.
    const Json& fast = checks["servers"][0];
    Json expected = entries[3];
    expected.update(server_tester::to_json(answered(100)));
    EXPECT_EQ(fast.dump(), expected.dump());
    EXPECT_EQ(keys_of(checks["servers"][6]),
              (std::vector<std::string>{"index", "id", "label", "country", "iso2", "flag",
                                        "region_id", "ms", "available", "detail"}));
    // Position 3 of the record is list position 1, which has no result, so it equals the plain
    // server entry.
    EXPECT_EQ(checks["servers"][3].dump(), entries[1].dump());  // untested: no test keys
}

// The first argument's truth value decides force: missing, 0, empty text, null and false give
// false; true, 1 and non-empty text give true.
TEST_F(ChecksTest, PingStartsATestOfTheCurrentListWithForceByItsTruthValue) {
    JsApi& bridge = signed_in();
    Dispatcher page;
    register_operations(page, bridge);
    // Every start must name all listed servers in list order.
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kLinks.size(); ++i)
        keys.push_back(key_of(i));

    struct Case {
        const char* name;
        Json arguments;
        bool force;
    };
    const Case cases[] = {
        {"missing", Json::array(), false},
        {"true", {true}, true},
        {"1", {1}, true},
        {"text", {"x"}, true},
        {"0", {0}, false},
        {"empty text", {""}, false},
        {"null", {nullptr}, false},
        {"false", {false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting before and after each call proves that each call adds exactly one start.
        const auto before = tester_->starts().size();
        const auto out = page.call("ping_servers", c.arguments);
        ASSERT_TRUE(out.ok) << out.error;
        // The reply to ping_servers is the same record that get_server_checks returns right after
        // it.
        EXPECT_EQ(out.value, bridge.get_server_checks());
        const auto starts = tester_->starts();
        ASSERT_EQ(starts.size(), before + 1);
        EXPECT_EQ(starts.back().keys, keys);
        EXPECT_EQ(starts.back().force, c.force);
    }
    // Reading the checks starts nothing.
    const auto started = tester_->starts().size();
    bridge.get_server_checks();
    EXPECT_EQ(tester_->starts().size(), started);
}

TEST_F(ChecksTest, ThePageSeesTheRunAsTheTesterHoldsItAfterTheStart) {
    JsApi& bridge = signed_in();
    ServerResults earlier;
    earlier[key_of(1)] = answered(80);
    tester_->merge(earlier);
    // Tested less than a minute ago: only a forced start begins a new test, which drops the
    // earlier results.
    tester_->on_start = [this](bool force) {
        if (force) {
            tester_->clear();
            tester_->set_run(true);
        }
    };

    // The fake ignores an unforced start, so the earlier result stays: one checked server, and
    // list position 1 leads as the only answered one.
    Json checks = bridge.ping_servers(false);
    EXPECT_EQ(checks["running"], false);
    EXPECT_EQ(checks["checked"], 1);
    EXPECT_EQ(order(checks).front(), 1);

    // The forced start clears and sets the run going before the reply is built, so the reply shows
    // a running test with no results and the entries in plain list order.
    checks = bridge.ping_servers(true);
    EXPECT_EQ(checks["running"], true);
    EXPECT_EQ(checks["checked"], 0);
    EXPECT_EQ(order(checks), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    for (const Json& entry : checks["servers"])
        EXPECT_FALSE(entry.contains("ms"));

    // Results arrive one server at a time while the test runs.
    ServerResults first;
    // A single result merged mid-run puts position 6 first, as the only answered server.
    first[key_of(6)] = answered(40);
    tester_->merge(first);
    checks = bridge.get_server_checks();
    EXPECT_EQ(checks["running"], true);
    EXPECT_EQ(checks["checked"], 1);
    EXPECT_EQ(checks["servers"][0]["id"], key_of(6));
    EXPECT_EQ(checks["servers"][0]["ms"], 40);
}

// The bridge is made without serving links or reading state, so its list is empty, yet the result
// the tester holds still counts as checked.
TEST_F(ChecksTest, EmptyListStillCountsTheTestersResults) {
    JsApi& bridge = make();
    ServerResults results;
    results[key_of(0)] = answered(10);
    tester_->merge(results);
    const Json checks = bridge.ping_servers(true);
    EXPECT_EQ(checks["servers"], Json::array());
    EXPECT_EQ(checks["total"], 0);
    EXPECT_EQ(checks["regions"], Json::array());
    EXPECT_EQ(checks["checked"], 1);
    // A start on an empty list still happens, with no keys.
    EXPECT_TRUE(tester_->starts().back().keys.empty());
}

}  // namespace
}  // namespace orvantix::client_app::test
