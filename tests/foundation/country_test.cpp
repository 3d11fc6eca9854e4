/*
 * Checks that detect_country maps a server name and address to a Country holding an ISO code,
 * English and Russian names and a flag, and that server_label builds a Russian label from a
 * VlessServer. A separate test walks COUNTRY_RULES and checks that each row agrees with itself and
 * that the table has the expected size. The record helper fills a VlessServer from detect_country,
 * so the label cases run through the same detection as the direct cases.
 */
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "foundation/country_rules.h"
#include "foundation/vless.h"

namespace orvantix::vless {
namespace {

// Expected flag whenever no country is found.
const std::string kGlobe = "🌐";

TEST(DetectCountry, RowsNeedlesAndFirstWord) {
    struct Case {
        std::string name;
        std::string address;
        std::string iso2;
        std::string country;  // English name
    };
    // When a name names two countries, the one named first wins ("US-Germany" against "Germany
    // US"). City and airport words map to their country ("fra-2", "Moscow-Tallinn"). The address
    // decides when the name finds nothing ("Node" with node.example.de). With no match, the name
    // itself comes back, or "Server" when it is empty or holds no letters ("%2e_").
    const Case cases[] = {
        {"ORVANTIX DE-1", "", "de", "Germany"},
        {"US-Germany", "", "us", "United States"},
        {"Germany US", "", "de", "Germany"},
        {"Moscow-Tallinn", "", "ee", "Estonia"},
        {"UK London", "", "gb", "United Kingdom"},
        {"fra-2", "", "de", "Germany"},
        {"no limits", "", "no", "Norway"},
        {"Server at home", "", "at", "Austria"},
        {"Romeo", "", "it", "Italy"},
        {"Немецкий", "", "de", "Germany"},
        {"Hong-Kong 2", "", "hk", "Hong Kong"},
        {"Node", "node.example.de", "de", "Germany"},
        {"Сервер США", "", "us", "United States"},
        {"NEW_YORK", "", "us", "United States"},
        // The brand word is removed before the first word is read, in any case form.
        {"ORVANTIX US Germany", "", "us", "United States"},
        {"orvanet-us germany", "", "us", "United States"},
        {"ORVANTİX US Germany", "", "us", "United States"},
        {"orvantıx us germany", "", "us", "United States"},
        {"ORVANTIXUS Germany", "", "de", "Germany"},
        {"ORVANTIX", "host", "", "ORVANTIX"},
        // Short needles count code points and must equal a word.
        {"frag", "", "", "frag"},
        {"ксша", "", "", "ксша"},
        {"Node 7", "", "", "Node 7"},
        {"ORVANTIX Node", "", "", "ORVANTIX Node"},
        {"", "10.0.0.1", "", "Server"},
        {"%2e_", "", "", "Server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.address);
        const Country country = detect_country(c.name, c.address);
        EXPECT_EQ(country.iso2, c.iso2);
        EXPECT_EQ(country.name, c.country);
        // Without a country the Russian name equals the English one, except the fallback "Server",
        // which has its own Russian form.
        if (c.iso2.empty()) {
            EXPECT_EQ(country.flag, kGlobe);
            EXPECT_EQ(country.name_ru, c.country == "Server" ? "Сервер" : c.country);
        }
    }
    // Russian name and flag are checked once, for a row where a country is found.
    const Country germany = detect_country("ORVANTIX DE-1", "");
    EXPECT_EQ(germany.name_ru, "Германия");
    EXPECT_EQ(germany.flag, "🇩🇪");
}

TEST(CountryRules, TableIsConsistent) {
    std::set<std::string_view> codes;
    for (const CountryRule& rule : COUNTRY_RULES) {
        SCOPED_TRACE(std::string(rule.iso2));
        // Each ISO code may appear only once in the table.
        EXPECT_TRUE(codes.insert(rule.iso2).second);
        ASSERT_EQ(rule.iso2.size(), 2u);
        std::string flag;
        // Each letter maps to a regional indicator symbol. For "de": 'd'-'a' = 3 gives U+1F1E9 and
        // 'e'-'a' = 4 gives U+1F1EA, and the two together make the flag.
        for (char c : rule.iso2) {
            text::append_utf8(flag, U'\U0001F1E6' + (c - 'a'));
        }
        EXPECT_EQ(rule.flag, flag);
        // The first needle is the code itself, except for gb, whose first needle is "uk".
        EXPECT_EQ(rule.needles.front(), rule.iso2 == "gb" ? "uk" : rule.iso2);
        for (std::string_view needle : rule.needles) {
            // Needles are stored in lower case, since the name is folded before it is matched.
            EXPECT_EQ(text::to_lower(needle), needle);
        }
    }
    // These counts pin the table sizes, so adding a country or city means updating this test.
    EXPECT_EQ(codes.size(), 31u);
    EXPECT_EQ(CITY_NAMES.size(), 11u);
}

// Copies the detected fields that server_label reads into a VlessServer, using a fixed address.
VlessServer record(const std::string& name, const std::string& protocol = "vless") {
    const Country country = detect_country(name, "host.example");
    VlessServer server{};
    server.name = name;
    server.country = country.name;
    server.country_ru = country.name_ru;
    server.iso2 = country.iso2;
    server.flag = country.flag;
    server.protocol = protocol;
    return server;
}

TEST(ServerLabel, CountryDetailAndProtocol) {
    // A label is the Russian country name, then details joined by " · ". A known city code becomes
    // its Russian city name and any other remainder stays as written. hysteria2 adds "Hysteria2"
    // unless the name already holds the word in any case. Without a country the name itself leads
    // the label.
    const std::pair<VlessServer, std::string> cases[] = {
        {record("ORVANTIX Germany FRA test"), "Германия · Франкфурт тест"},
        {record("DE"), "Германия"},
        {record("Германия"), "Германия"},
        {record("US lga 2"), "США · LGA 2"},
        {record("de frankfurt"), "Германия · frankfurt"},
        {record("Hong Kong HKG"), "Гонконг"},
        {record("NL AMS", "hysteria2"), "Нидерланды · Амстердам · Hysteria2"},
        {record("NL hysteria2", "hysteria2"), "Нидерланды · hysteria2"},
        {record("NL HYSTERIA2 x", "hysteria2"), "Нидерланды · HYSTERIA2 x"},
        {record("", "hysteria2"), "Сервер · Hysteria2"},
        {record("Node 7"), "Node 7"},
        {record("ORVANTIX Node"), "ORVANTIX Node · Node"},
        {record("UK London"), "Великобритания · UK London"},
        // Case folding finds the country; the cut counts code points of the candidate.
        {record("GERMANY fra"), "Германия · Франкфурт"},
        {record("германия msk"), "Германия · Москва"},
        {record("Ruſſia spb"), "Россия · Санкт-Петербург"},
        {record("orvanet_RU ſpb TEST"), "Россия · Санкт-Петербург тест"},
        {record("Germanyx 2"), "Германия · Germanyx 2"},
    };
    for (const auto& [server, label] : cases) {
        EXPECT_EQ(server_label(server), label) << server.name;
    }
}

}  // namespace
}  // namespace orvantix::vless
