// The page's server and region entries.
#include <vector>

#include "bridge_fixture.h"
#include "supervision/connection_manager.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;
using server_tester::ServerResult;

// Parses the links as the bridge's list holds them.
std::vector<vless::VlessServer> parse(const std::vector<std::string>& links) {
    return vless::parse_many(links);
}

const ServerResult kWorks40{40, true, 2, 2, "Доступен"};
// Works with counts 1 and 2 at 30 ms; it is the faster of the two working results.
const ServerResult kWorks30{30, true, 1, 2, "Нестабилен"};
const ServerResult kWorksNoMs{std::nullopt, true, 1, 2, "Доступен"};
const ServerResult kSilent{std::nullopt, false, 0, 2, "Нет ответа"};
// Failed although it carries a latency; a region's ms must ignore it.
const ServerResult kFailedWithMs{10, false, 0, 2, "Нет ответа"};
const ServerResult kIncompatible{std::nullopt, false, std::nullopt, std::nullopt,
                                 "Несовместимый сервер"};

// A label repeated in the list gets its occurrence number from the second one on: de1, de2, de3
// become the bare label, "(2)" and "(3)", and France in between is not counted.
TEST_F(BridgeTest, ServerEntriesNumberRepeatedLabels) {
    const JsApi& bridge = make();
    const auto list = parse({link("de1.example", "Germany"), link("fr1.example", "France"),
                             link("de2.example", "Germany"), link("de3.example", "Germany")});
    const Json entries = bridge._server_list(list);
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::string> labels = {"Германия", "Франция", "Германия (2)", "Германия (3)"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i]["label"], labels[i]);
        EXPECT_EQ(entries[i]["index"], i);
        EXPECT_EQ(entries[i]["id"], connection_manager::server_key(list[i]));
    }
    // The full entry: its keys in this order, with the region id in capitals and iso2 in lower
    // case.
    EXPECT_EQ(entries[1].dump(), Json({{"index", 1},
                                       {"id", connection_manager::server_key(list[1])},
                                       {"label", "Франция"},
                                       {"country", "Франция"},
                                       {"iso2", "fr"},
                                       {"flag", "🇫🇷"},
                                       {"region_id", "FR"}})
                                     .dump());
}

// A region is available when any server works, unavailable only when every server failed, and null
// otherwise; ms is the lowest latency among working servers that have one, and working counts the
// working results.
TEST_F(BridgeTest, RegionEntriesSummariseThePageTestersResults) {
    // One region of two servers per case; a missing result is written as nullopt.
    struct Case {
        const char* name;
        std::optional<ServerResult> first, second;
        int working;
        Json available;
        Json ms;
    };
    const Case cases[] = {
        {"untested", std::nullopt, std::nullopt, 0, nullptr, nullptr},
        {"all silent", kSilent, kSilent, 0, false, nullptr},
        {"silent and incompatible", kSilent, kIncompatible, 0, false, nullptr},
        {"one works, one untested", kWorks40, std::nullopt, 1, true, 40},
        {"one silent, one untested", kSilent, std::nullopt, 0, nullptr, nullptr},
        {"both work", kWorks40, kWorks30, 2, true, 30},
        {"works without ms", kWorksNoMs, kSilent, 1, true, nullptr},
        {"ms of working ones only", kFailedWithMs, kWorks40, 1, true, 40},
    };
    const auto list = parse({link("de1.example", "Germany"), link("de2.example", "Germany")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tester per case, so no result from an earlier case remains.
        tester_ = std::make_shared<FakeTester>();
        server_tester::ServerResults results;
        if (c.first)
            results[connection_manager::server_key(list[0])] = *c.first;
        if (c.second)
            results[connection_manager::server_key(list[1])] = *c.second;
        tester_->merge(results);
        const Json regions = make()._region_list(list);
        ASSERT_EQ(regions.size(), 1u);
        EXPECT_EQ(regions[0]["count"], 2);
        EXPECT_EQ(regions[0]["working"], c.working);
        EXPECT_EQ(regions[0]["available"], c.available);
        EXPECT_EQ(regions[0]["ms"], c.ms);
    }
}

// Regions follow the first occurrence of their id (DE, then FR), indices are list positions, and a
// result counts for every entry with that identity, so one result makes both DE entries working.
TEST_F(BridgeTest, RegionEntriesFollowFirstOccurrenceAndShareResultsOfOneIdentity) {
    // The same server twice (one identity), with another region between them.
    const auto list = parse({link("de1.example", "Germany"), link("fr1.example", "France"),
                             link("de1.example", "Germany again"), link("fr2.example", "France")});
    tester_->merge({{connection_manager::server_key(list[0]), kWorks40}});
    const Json regions = make()._region_list(list);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].dump(), Json({{"id", "DE"},
                                       {"label", regions[0]["label"]},
                                       {"iso2", "de"},
                                       {"indices", {0, 2}},
                                       {"count", 2},
                                       {"working", 2},
                                       {"available", true},
                                       {"ms", 40}})
                                     .dump());
    EXPECT_EQ(regions[1]["id"], "FR");
    EXPECT_EQ(regions[1]["indices"], Json({1, 3}));
    // FR has no results, so its availability is unknown.
    EXPECT_EQ(regions[1]["available"], nullptr);
}

TEST_F(BridgeTest, EntriesOfTheListInPlaceInTheStateRecord) {
    JsApi& bridge = make();
    // Without a list the state holds empty server and region arrays rather than omitting them.
    EXPECT_EQ(bridge._state()["servers"], Json::array());
    EXPECT_EQ(bridge._state()["regions"], Json::array());

    const auto list = parse({link("de1.example", "Germany"), link("by1.example", "Belarus")});
    bridge.change_fields([&](JsApi::Fields& f) {
        // The list is set directly, so the state is built without any load.
        f.servers = std::make_shared<const std::vector<vless::VlessServer>>(list);
    });
    const Json s = bridge._state();
    EXPECT_EQ(s["servers"], bridge._server_list(list));
    EXPECT_EQ(s["regions"], bridge._region_list(list));
    EXPECT_EQ(s["regions"].size(), 2u);
}

}  // namespace
}  // namespace orvantix::client_app::test
