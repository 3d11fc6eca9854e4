/*
 * Checks the region policy against fixed cases: `endpoint_key` lower-cases an address before
 * keying it, `region_id` picks a region by a fixed order of rules, `regions` groups servers into
 * labelled regions, and `rank` orders and dedupes servers. `region_id` tries the rules in this
 * order: an endpoint table row, then Hysteria2, then the "BS"/"БС" marker, then the country code,
 * and finally a fallback of "OTHER-" plus the first twelve characters of the endpoint key. `rank`
 * orders by result class, then the last good server, then passes, then milliseconds, then
 * identity. Every case is built with the `server` helper, so only the fields under test vary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "supervision/connection_manager.h"
#include "supervision/region_policy.h"

namespace orvantix::region_policy {
namespace {

using connection_manager::server_key;
using server_tester::ServerResult;
using server_tester::ServerResults;
using vless::VlessServer;

// Port 443, "tcp" and "tls" are fixed, so cases differ only in name, country code, address,
// protocol and Russian country name. The address defaults to "h.example" and the protocol to
// "vless".
VlessServer server(std::string name, std::string iso2, std::string address = "h.example",
                   std::string protocol = "vless", std::string country_ru = "") {
    VlessServer s;
    s.name = std::move(name);
    s.iso2 = std::move(iso2);
    s.address = std::move(address);
    s.port = 443;
    s.protocol = std::move(protocol);
    s.country_ru = std::move(country_ru);
    s.network = "tcp";
    s.security = "tls";
    return s;
}

// This is the expected endpoint key of "host-a". The `RegionId` cases reuse its first twelve
// characters as the fallback id "OTHER-10c1cbe321bd".
const std::string kHostA = "10c1cbe321bd2a65227d471a3be57766b7d577a52bdda74419930927cb53c3e7";

TEST(EndpointKey, LowerCasesTheWholeAddress) {
    EXPECT_EQ(endpoint_key(server("", "", "host-a")), kHostA);
    EXPECT_EQ(endpoint_key(server("", "", "HOST-A")), kHostA);
    // Full lower-casing: the dotted capital I becomes i and a combining dot.
    EXPECT_EQ(endpoint_key(server("", "", "\u0130x.example")),
              "761f01709112facdf76cc19132933ba2965019f3ae10c9f3afc440eb726189b1");
}

// The first case shows the endpoint table beating every later rule. Its address "RU.example" still
// matches the row keyed from "ru.example", because the key is taken after lower-casing.
TEST(RegionId, FirstRuleThatAppliesDecides) {
    const std::string ru = endpoint_key(server("", "", "ru.example"));
    const std::string empty_row = endpoint_key(server("", "", "h.empty"));
    // The second row has an empty region. The "h.empty" case shows that lookup falls through it to
    // the country rule and gives "DE".
    const EndpointRegion table[] = {{ru, "RU2"}, {empty_row, ""}};
    struct Case {
        VlessServer server;
        std::string id;
    };
    // Only "hysteria2" counts as Hysteria2: "hy2" with no country falls to the key-based fallback.
    // A marker with no country gives "OTHER2" rather than a key-based id.
    const Case cases[] = {
        // The endpoint table wins over Hysteria2 and the marker, whatever the country.
        {server("BS", "de", "RU.example", "hysteria2"), "RU2"},
        // A row with an empty region is no row.
        {server("x", "de", "h.empty"), "DE"},
        {server("BS", "nl", "h.x", "hysteria2"), "NL-Hy2"},
        {server("x", "", "h.x", "hysteria2"), "OTHER-Hy2"},
        {server("x", "", "h.x", "hy2"),
         "OTHER-" + endpoint_key(server("", "", "h.x")).substr(0, 12)},
        {server("Германия БС", "de"), "DE2"},
        {server("bs", ""), "OTHER2"},
        {server("Минск", "by"), "BY"},
        {server("x", "", "host-a"), "OTHER-10c1cbe321bd"},
        {server("y", "", "Host-A"), "OTHER-10c1cbe321bd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(region_id(c.server, table), c.id) << c.server.name << " " << c.server.address;
    }
    // Without deployment data the later rules decide.
    EXPECT_EQ(region_id(server("BS", "de", "ru.example", "hysteria2")), "DE-Hy2");
}

// Every name is paired with "de", so a found marker gives "DE2" and no marker gives "DE". Letters,
// digits of any kind and "_" next to the marker stop it from matching. Marks, joiners, other
// connector punctuation and spaces do not stop it.
TEST(RegionId, MarkerIsAWordOfItsOwnInAnyCase) {
    struct Case {
        const char* name;
        bool marked;
    };
    const Case cases[] = {
        {"Россия БС", true},
        {"de bs", true},
        {"BS", true},
        {"Bs-1", true},
        {"(BS)", true},
        {"BS\n", true},
        {"бс", true},
        {"Бс", true},
        {"b\u017f", true},       // long s folds to s
        {"\u0431\u1c83", true},  // wide es folds to es
        {"BS\u0301", true},      // a combining mark is no word character
        {"BS\u200d", true},      // nor a joiner
        {"BS\u203f", true},      // nor connector punctuation other than "_"
        {"bS\u00a0x", true},     // nor a no-break space
        {"\u00e9 BS", true},
        {"BSD", false},
        {"ABS", false},
        {"x_BS", false},
        {"BS_", false},
        {"1BS", false},
        {"BS\u00b2", false},  // digits and numbers of any kind are word characters
        {"\u2160bs", false},
        {"БС1", false},
        {"Б С", false},
        {"B\u0421", false},  // Latin B with Cyrillic Es
        {"\u1d2eS", false},  // modifier capital B is another letter
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(region_id(server(c.name, "de")), c.marked ? "DE2" : "DE") << c.name;
    }
}

// An empty input dumps as "[]". Groups appear in the order of their first server's index, and
// later servers with the same id add their index to that group.
TEST(Regions, GroupsInOrderOfFirstServer) {
    EXPECT_EQ(json::dump(regions({})), "[]");

    const std::string ru = endpoint_key(server("", "", "ru.example"));
    const EndpointRegion table[] = {{ru, "RU2"}};
    // The two German "x" servers differ in Russian name but share id "DE", so the group's label is
    // taken from one of them. Index 9 is German, but its table row puts it in "RU2" with code
    // "ru". The host-a pair shares one fallback id and shows an empty label and code, even though
    // index 8 has a Russian name.
    const std::vector<VlessServer> servers = {
        server("Германия BS", "de", "a", "vless", "Германия"),
        server("x", "nl", "b", "hysteria2", "Нидерланды"),
        server("x", "by", "c", "vless", "Беларусь"),
        server("x", "fi", "d", "hysteria2", "Финляндия"),
        server("x", "de", "e", "vless", "Германия"),
        server("x", "de", "f", "vless", "Германия (2)"),
        server("x", "", "host-a", "vless", ""),
        server("x", "nl", "g", "hysteria2", "Нидерланды"),
        server("x", "", "HOST-A", "vless", "Другое"),
        server("x", "de", "ru.example", "vless", "Германия"),
    };
    EXPECT_EQ(
        json::dump(regions(servers, table)),
        R"([{"id": "DE2", "label": "Германия · БС", "iso2": "de", "indices": [0]}, )"
        R"({"id": "NL-Hy2", "label": "Нидерланды · Hysteria2", "iso2": "nl", "indices": [1, 7]}, )"
        R"({"id": "BY", "label": "Беларусь · test", "iso2": "by", "indices": [2]}, )"
        R"({"id": "FI-Hy2", "label": "Финляндия · Hysteria2", "iso2": "fi", "indices": [3]}, )"
        R"({"id": "DE", "label": "Германия", "iso2": "de", "indices": [4, 5]}, )"
        R"({"id": "OTHER-10c1cbe321bd", "label": "", "iso2": "", "indices": [6, 8]}, )"
        R"({"id": "RU2", "label": "Россия · БС", "iso2": "ru", "indices": [9]}])");
}

// Two servers whose identities sort x before y.
struct Pair {
    VlessServer x;
    VlessServer y;
};

// The pair is swapped when needed so that x's key always sorts below y's. This lets the tie-break
// cases expect x first, whatever the keys come out as.
Pair ordered_pair() {
    VlessServer a = server("a", "de", "a.example");
    VlessServer b = server("b", "de", "b.example");
    if (server_key(b) < server_key(a)) {
        std::swap(a, b);
    }
    return {a, b};
}

// A measured result counts as passing exactly when `passed` is above zero, and it has no error
// text. So `measured(0, std::nullopt)` stands for a failed check.
ServerResult measured(int passed, std::optional<std::int64_t> ms) {
    return {ms, passed > 0, passed, 2, ""};
}

// A failed result carries only a message and no measurements.
const ServerResult kIncompatible{std::nullopt, false, std::nullopt, std::nullopt,
                                 "Несовместимый сервер"};

// Each case gives x's and y's results (absent means untested), whether y is the last good server,
// and whether y should come first. Both input orders are ranked, so the expected order cannot come
// from the input.
TEST(Rank, EachPartOfTheOrderDecides) {
    struct Case {
        const char* what;
        std::optional<ServerResult> x;
        std::optional<ServerResult> y;
        bool y_last_good;
        bool y_first;
    };
    const Case cases[] = {
        {"available before untested", std::nullopt, measured(1, 900), false, true},
        {"untested before failed", kIncompatible, std::nullopt, false, true},
        {"available before failed", measured(0, std::nullopt), measured(1, 900), false, true},
        {"last good first when untested", std::nullopt, std::nullopt, true, true},
        {"last good beats passes and ms", measured(2, 10), measured(1, 900), true, true},
        {"class beats last good", measured(1, 900), std::nullopt, true, false},
        {"more passes first", measured(1, 10), measured(2, 900), false, true},
        {"absent passed counts 0", ServerResult{10, true, std::nullopt, 2, ""}, measured(1, 900),
         false, true},
        {"lower ms first", measured(2, 30), measured(2, 20), false, true},
        {"absent ms counts 1000000", ServerResult{std::nullopt, true, 2, 2, ""},
         measured(2, 999999), false, true},
        {"identity breaks a tie", measured(2, 20), measured(2, 20), false, false},
        {"identity breaks a tie when untested", std::nullopt, std::nullopt, false, false},
    };
    // Each case builds a fresh results map keyed by `server_key`, so a server missing from it is
    // untested.
    const auto [x, y] = ordered_pair();
    for (const Case& c : cases) {
        ServerResults checks;
        if (c.x) {
            checks[server_key(x)] = *c.x;
        }
        if (c.y) {
            checks[server_key(y)] = *c.y;
        }
        const std::string last = c.y_last_good ? server_key(y) : "";
        const std::vector<VlessServer> expected = c.y_first ? std::vector{y, x} : std::vector{x, y};
        EXPECT_EQ(rank({x, y}, checks, last), expected) << c.what;
        EXPECT_EQ(rank({y, x}, checks, last), expected) << c.what;
    }
}

// An empty input gives an empty result. `first` and `last` share address, port, network and
// security, so they share one key and count as one server. Only `last`, the later record, must
// survive, and `other` appears once.
TEST(Rank, RepeatsKeepOneRecordTheLast) {
    EXPECT_TRUE(rank({}).empty());

    VlessServer first = server("first", "de", "a.example");
    VlessServer last = first;
    last.name = "last";
    last.uuid = "other user";
    const VlessServer other = server("other", "de", "b.example");
    const std::vector<VlessServer> servers = {first, other, last, other};
    const std::vector<VlessServer> copy = servers;

    const std::vector<VlessServer> ranked = rank(servers);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_NE(std::find(ranked.begin(), ranked.end(), last), ranked.end());
    EXPECT_EQ(std::find(ranked.begin(), ranked.end(), first), ranked.end());
    // The input vector is compared with its copy, so `rank` must leave its argument unchanged.
    EXPECT_EQ(servers, copy);
}

// All four servers have equal results, so only identity decides, and the expected order is the
// order of their keys. The servers are pushed in ascending name order, so `next_permutation` by
// name visits all 24 orderings before returning false. Each ordering is ranked both with and
// without results.
TEST(Rank, OrderDoesNotDependOnInputOrder) {
    std::vector<VlessServer> servers;
    ServerResults checks;
    for (const char* address : {"a.example", "b.example", "c.example", "d.example"}) {
        servers.push_back(server(address, "de", address));
        checks[server_key(servers.back())] = measured(2, 50);
    }
    std::vector<VlessServer> by_key = servers;
    std::sort(by_key.begin(), by_key.end(), [](const VlessServer& a, const VlessServer& b) {
        return server_key(a) < server_key(b);
    });
    const auto by_name = [](const VlessServer& a, const VlessServer& b) { return a.name < b.name; };
    do {
        EXPECT_EQ(rank(servers, checks), by_key);
        EXPECT_EQ(rank(servers), by_key);
    } while (std::next_permutation(servers.begin(), servers.end(), by_name));
}

}  // namespace
}  // namespace orvantix::region_policy
