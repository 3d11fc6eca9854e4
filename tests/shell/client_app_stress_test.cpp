// State reads racing loads that swap the list and selections that change: every record must be
// made from one list, and (under ThreadSanitizer) no field may be read while it is written.
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "supervision/connection_manager.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;

// Each record's server entries and region entries come from the same list.
std::string inconsistency(const Json& state) {
    std::size_t counted = 0;
    std::set<std::string> regions;
    for (const Json& region : state["regions"]) {
        counted += region["count"].get<std::size_t>();
        regions.insert(region["id"].get<std::string>());
    }
    if (counted != state["servers"].size())
        return "regions count " + std::to_string(counted) + " servers of " +
               std::to_string(state["servers"].size());
    for (const Json& server : state["servers"])
        if (!regions.count(server["region_id"].get<std::string>()))
            return "no region " + server["region_id"].get<std::string>();
    return {};
}

TEST_F(BridgeTest, StateReadsRaceLoadsAndSelections) {
    const std::vector<std::string> big = {
        link("de1.example", "Germany"), link("fr1.example", "France"),
        link("by1.example", "Belarus"), link("de2.example", "Germany"),
        link("nl1.example", "Netherlands")};
    const std::vector<std::string> small = {link("fi1.example", "Finland")};
    serve_links(big);
    JsApi& bridge = make();
    bridge.get_state();  // the first read, with its load, before the race
    const std::vector<vless::VlessServer> parsed = vless::parse_many(big);

    constexpr int kLoads = 20;
    std::atomic<bool> done{false};
    std::atomic<int> states{0};
    std::vector<std::thread> threads;
    std::vector<std::string> faults(4);

    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            while (!done.load()) {
                const Json s = bridge.get_state();
                if (faults[r].empty())
                    faults[r] = inconsistency(s);
                ++states;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !done.load(); ++i) {
            bridge.change_fields([i](JsApi::Fields& f) {
                f.selected = i % 3;
                f.selection_mode = i % 2 ? "auto" : "manual";
                f.selected_region = i % 2 ? "DE" : "FI";
                f.bypass_ru = i % 2 == 0;
            });
            tester_->merge({{connection_manager::server_key(parsed[i % parsed.size()]),
                             {i % 100 + 1, i % 3 != 0, 2, 2, "Доступен"}}});
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < kLoads; ++i) {
        switch (i % 4) {
            case 0:
                serve_links(small);
                break;
            case 1:
                service_.route("GET", "/api/vpn/config", Reply(500, "{}"));
                break;
            case 2:
                serve_links(big);
                break;
            default:
                serve_links({});
        }
        bridge._try_load_servers();
    }
    // Let the readers see the last list too.
    const int seen = states.load();
    while (states.load() < seen + 4)
        std::this_thread::yield();
    done = true;
    for (auto& t : threads)
        t.join();

    for (const std::string& fault : faults)
        EXPECT_EQ(fault, "");
    EXPECT_EQ(count_requests("/api/vpn/config"), static_cast<std::size_t>(kLoads) + 1);
    EXPECT_EQ(reports().size(), static_cast<std::size_t>(kLoads) + 1);
}

// What a record pairs wrongly: a selection outside its list, or a region its list lacks.
std::string torn(const Json& state) {
    const Json& servers = state["servers"];
    const int selected = state["selected"].get<int>();
    if (!servers.empty() && (selected < 0 || selected >= static_cast<int>(servers.size())))
        return "selected " + std::to_string(selected) + " of " + std::to_string(servers.size());
    std::string ids;
    for (const Json& region : state["regions"]) {
        if (region["id"] == state["selected_region"])
            return {};
        ids += " " + region["id"].get<std::string>();
    }
    return "region " + state["selected_region"].dump() + " not among" + ids;
}

// The two lists that the reloads below switch between.
std::vector<std::string> eight_with_belarus_far_down() {
    return {link("de1.example", "Germany"), link("fr1.example", "France"),
            link("de2.example", "Germany"), link("nl1.example", "Netherlands"),
            link("fr2.example", "France"),  link("nl2.example", "Netherlands"),
            link("by1.example", "Belarus"), link("de3.example", "Germany")};
}
std::vector<std::string> two_without_belarus() {
    return {link("de4.example", "Germany"), link("fi1.example", "Finland")};
}

// Reloads that switch between a long list with a Belarus server far down and a short one without:
// each load derives the selection and the region afresh, and every record read meanwhile pairs
// each list with its own.
TEST_F(BridgeTest, StateReadsNeverPairAListWithAnotherListsSelection) {
    const std::vector<std::string> eight = eight_with_belarus_far_down();
    const std::vector<std::string> two = two_without_belarus();
    serve_links(eight);
    JsApi& bridge = make();
    ASSERT_EQ(bridge.get_state()["selected_region"], "BY");

    constexpr int kReaders = 3;
    constexpr int kLoads = 40;
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::string> faults(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            ++started;
            while (!done.load()) {
                const Json s = bridge.get_state();
                if (faults[r].empty())
                    faults[r] = torn(s);
            }
        });
    }
    while (started.load() < kReaders)
        std::this_thread::yield();
    for (int i = 0; i < kLoads; ++i) {
        // No saved region: the load derives it from its own default selection.
        std::filesystem::remove(settings_file());
        serve_links(i % 2 == 0 ? two : eight);
        bridge._try_load_servers();
    }
    done = true;
    for (auto& t : readers)
        t.join();

    for (const std::string& fault : faults)
        EXPECT_EQ(fault, "");
    const Json last = bridge.get_state();
    EXPECT_EQ(last["selected"], 6);
    EXPECT_EQ(last["selected_region"], "BY");
}

// The same reloads with a reader let in after every change of the fields, while the load waits
// for it: a load that put its list and its selection in place in two changes is seen torn on
// every run, not only when a reader happens to come at that moment.
TEST_F(BridgeTest, ReadsBetweenTheChangesOfAReloadSeeOneListWithItsSelection) {
    const std::vector<std::string> eight = eight_with_belarus_far_down();
    const std::vector<std::string> two = two_without_belarus();
    serve_links(eight);
    JsApi& bridge = make();
    ASSERT_EQ(bridge.get_state()["selected_region"], "BY");

    int reads = 0;
    std::vector<std::string> faults;
    bridge.watch_fields([&] {
        const Json s = std::async(std::launch::async, [&] { return bridge.get_state(); }).get();
        ++reads;
        if (std::string fault = torn(s); !fault.empty())
            faults.push_back(std::move(fault));
    });
    for (int i = 0; i < 4; ++i) {
        std::filesystem::remove(settings_file());
        serve_links(i % 2 == 0 ? two : eight);
        bridge._try_load_servers();
    }
    bridge.watch_fields(nullptr);

    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_GE(reads, 8);  // each load: the cleared error, then its list in place
    EXPECT_EQ(bridge.get_state()["selected_region"], "BY");
}

// Sign-ins and sign-outs racing state reads and the page's checks: every record is made from one
// list, and the last sign-out leaves no list and no user.
TEST_F(BridgeTest, SignInAndOutRaceStateReadsAndChecks) {
    serve_links({link("de1.example", "Germany"), link("fr1.example", "France"),
                 link("by1.example", "Belarus")});
    service_.route("POST", "/api/auth/login", Reply(200, R"({"token": "T2", "user": {"id": 1}})"));
    service_.route("POST", "/api/auth/logout", Reply(200, R"({"ok": true})"));
    JsApi& bridge = make();
    bridge.get_state();

    constexpr int kRounds = 15;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::vector<std::string> faults(2);
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            while (!done.load()) {
                const Json s = r == 0 ? bridge.get_state() : bridge.get_server_checks();
                if (faults[r].empty() && r == 0)
                    faults[r] = inconsistency(s);
                if (faults[r].empty() && r == 1 && s["total"] != s["servers"].size())
                    faults[r] = "total " + s["total"].dump();
            }
        });
    }
    std::thread signing_in([&] {
        for (int i = 0; i < kRounds; ++i)
            bridge.login("a@b.ru", "pw");
    });
    for (int i = 0; i < kRounds; ++i)
        bridge.logout();
    signing_in.join();
    const Json last = bridge.logout();
    done = true;
    for (auto& t : readers)
        t.join();

    for (const std::string& fault : faults)
        EXPECT_EQ(fault, "");
    EXPECT_EQ(last["user"], nullptr);
    EXPECT_EQ(last["servers"], Json::array());
    EXPECT_FALSE(api_->has_token());
}

}  // namespace
}  // namespace orvantix::client_app::test
