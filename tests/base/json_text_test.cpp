#include "base/json_text.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "colliding_names.h"

namespace orvantix::json {
namespace {

// "k<i>", the member names of the large objects below. Appended to, not prepended: g++ 12 warns
// of an impossible overlap where a literal goes before a temporary string.
std::string key(std::size_t i) {
    std::string name = "k";
    name += std::to_string(i);
    return name;
}

TEST(JsonText, OneLineWithBlanksAfterSeparators) {
    Json doc = Json::object();
    doc["b"] = 1;
    doc["a"] = Json::array({1, "x", true, nullptr});
    doc["e"] = Json::object();
    doc["l"] = Json::array();
    doc["n"] = {{"k", -5}};
    EXPECT_EQ(dump(doc),
              R"({"b": 1, "a": [1, "x", true, null], "e": {}, "l": [], "n": {"k": -5}})");
}

TEST(JsonText, EscapesLikePython) {
    const Json s = "q\"b\\n\n\t\x01\x7f Ж😀\xE2\x80\xA8";
    EXPECT_EQ(dump(s), "\"q\\\"b\\\\n\\n\\t\\u0001\x7f Ж😀\xE2\x80\xA8\"");
    EXPECT_EQ(dump(s, Ascii::Escape),
              "\"q\\\"b\\\\n\\n\\t\\u0001\\u007f \\u0416\\ud83d\\ude00\\u2028\"");
}

TEST(JsonText, NumbersKeepTheirKind) {
    EXPECT_EQ(dump(Json(443)), "443");
    EXPECT_EQ(dump(Json(1.0)), "1.0");
    EXPECT_EQ(dump(Json(0.25)), "0.25");
}

TEST(JsonText, FloatsInShortestRoundTripDigits) {
    const std::pair<double, const char*> cases[] = {
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1234567890123456.7, "1234567890123456.8"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {802710.845194005, "802710.845194005"},  // a digit longer in a non-shortest form
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e-5, "2.5e-05"},
        {1.0 / 3, "0.3333333333333333"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {-1.5e-7, "-1.5e-07"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(dump(Json(value)), text);
    }
}

TEST(JsonText, RefusesWhatJsonCannotHold) {
    EXPECT_THROW(dump(Json("\xC3x")), TypeError);
    EXPECT_THROW(dump(Json(std::numeric_limits<double>::quiet_NaN())), TypeError);
    Json key_bad = Json::object();
    key_bad["\xFF"] = 1;
    EXPECT_THROW(dump(key_bad), TypeError);
}

TEST(JsonParse, ChecksBytesBeforeParsing) {
    EXPECT_EQ(parse(R"({"a": "Ж", "a": 2, "b": 1})").dump(), R"({"a":2,"b":1})");
    EXPECT_THROW(parse("\xEF\xBB\xBF{}"), TypeError);
    EXPECT_THROW(parse("{\"a\": \"\xFF\"}"), TypeError);
    EXPECT_THROW(parse("{\"a\": "), InvalidValueError);
}

// Large objects, with repeated names at every level: every member keeps the place of its
// first appearance and takes its last value, at every level.
TEST(JsonParse, LargeObjectsKeepOrderAndTakeTheLastValueOfARepeatedName) {
    constexpr int kMembers = 5'000;
    std::string text = "{";
    Json expected = Json::object();
    for (int i = kMembers - 1; i >= 0; --i) {  // names out of sorted order
        const std::string name = key(i);
        text += "\"" + name + "\": " + std::to_string(i) + ", ";
        expected[name] = i;
    }
    // Each name again, the first ones once the index exists and once before it.
    for (int i = kMembers - 1; i >= 0; i -= 7) {
        const std::string name = key(i);
        text += "\"" + name + "\": \"again\", ";
        expected[name] = "again";
    }
    text += R"("inner": {"b": 1, "a": [{"y": 1, "x": 2, "y": 3}], "b": 2}})";
    expected["inner"] = Json::parse(R"({"b": 2, "a": [{"y": 3, "x": 2}]})");

    const Json parsed = parse(text);
    EXPECT_EQ(parsed.size(), static_cast<std::size_t>(kMembers) + 1);
    EXPECT_EQ(dump(parsed), dump(expected));
    EXPECT_EQ(
        dump(parse(
            R"([{"a": 1, "b": 2, "a": 3}, [], {}, "t", 1.5, -2, 18446744073709551615, null, true])")),
        R"([{"a": 3, "b": 2}, [], {}, "t", 1.5, -2, 18446744073709551615, null, true])");
}

// An object whose members have these names and, each, its place as its value.
std::string object_text(const std::vector<std::string>& names) {
    std::string text = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : ", ") + dump(Json(names[i])) + ": " + std::to_string(i);
    }
    return text + "}";
}

// The names k0, k1, ... with the given places renamed.
std::vector<std::string> names_with(std::size_t count,
                                    std::vector<std::pair<std::size_t, std::string>> renamed) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(key(i));
    }
    for (auto& [place, name] : renamed) {
        names[place] = std::move(name);
    }
    return names;
}

// A name given again, and again, keeps its first place and takes its last value, however many
// members the object has and whatever the names' hashes.
TEST(JsonParse, RepeatedNamesKeepTheirFirstPlaceAndTakeTheirLastValue) {
    const std::pair<const char*, const char*> texts[] = {
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        {R"({"a": 1, "a": 2, "b": 0, "a": {"x": 1, "x": [2]}})", R"({"a": {"x": [2]}, "b": 0})"},
        {R"({"a": {"a": 1, "a": 2}, "a": 3})", R"({"a": 3})"},
    };
    for (const auto& [text, expected] : texts) {
        EXPECT_EQ(dump(parse(text)), expected) << text;
    }

    std::vector<std::string> colliding = testing::colliding_names(8);
    for (const auto& name : colliding) {
        ASSERT_EQ(std::hash<std::string>{}(name), std::hash<std::string>{}(colliding[0]));
    }
    for (std::size_t i = 0; i < 256; i += 5) {
        colliding.push_back(colliding[i]);
        colliding.push_back(colliding[255 - i]);
    }
    const std::vector<std::string> cases[] = {
        names_with(5, {{3, "k1"}, {4, "k1"}}),
        names_with(16, {{9, "k2"}, {15, "k2"}}),  // thrice in 16 members
        names_with(16, {{1, "k0"}, {2, "k0"}, {3, "k0"}}),
        names_with(40, {{17, "k39"}, {20, "k3"}, {30, "k39"}, {33, "k3"}, {35, "k3"}}),
        colliding,
    };
    for (const auto& names : cases) {
        // The ordered type's own insert keeps the first place and takes the last value.
        Json expected = Json::object();
        for (std::size_t i = 0; i < names.size(); ++i) {
            expected[names[i]] = i;
        }
        EXPECT_EQ(dump(parse(object_text(names))), dump(expected)) << object_text(names);
    }
}

// `depth` arrays, each the only element of the one outside it, built without recursion.
Json nested_arrays(int depth) {
    Json root = Json::array();
    Json* inner = &root;
    for (int i = 1; i < depth; ++i) {
        inner->push_back(Json::array());
        inner = &inner->back();
    }
    return root;
}

std::string nested_text(int depth, std::string_view open = "[", std::string_view close = "]") {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += open;
    }
    for (int i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

// Deep nesting would otherwise overflow the stack in the recursive copy, comparison and writing
// of a document.
TEST(JsonDepth, ReaderRefusesDocumentsNestedTooDeep) {
    EXPECT_TRUE(within_depth(parse(nested_text(kMaxDepth))));
    EXPECT_THROW(parse(nested_text(kMaxDepth + 1)), NestingTooDeep);
    EXPECT_THROW(parse(nested_text(kMaxDepth + 1, "{\"a\": ", "}")), NestingTooDeep);
    EXPECT_THROW(parse(nested_text(100'000)), NestingTooDeep);
    EXPECT_THROW(parse("{\"a\": 1, \"b\": " + nested_text(kMaxDepth) + "}"), NestingTooDeep);
    // Brackets inside texts are no nesting.
    EXPECT_NO_THROW(parse("[\"" + nested_text(100'000) + "\"]"));
}

TEST(JsonDepth, WriterRefusesValuesNestedTooDeep) {
    EXPECT_EQ(dump(nested_arrays(3)), "[[[]]]");
    EXPECT_NO_THROW(dump(nested_arrays(kMaxDepth)));
    EXPECT_THROW(dump(nested_arrays(kMaxDepth + 1)), TypeError);
    EXPECT_THROW(dump(nested_arrays(100'000)), TypeError);
}

TEST(JsonDepth, DepthCountsContainersOnTheDeepestPath) {
    EXPECT_TRUE(within_depth(Json(1), 0));
    EXPECT_FALSE(within_depth(Json::array(), 0));
    const Json wide = Json::parse(R"({"a": [1, {"b": []}], "c": [[[]]]})");
    EXPECT_TRUE(within_depth(wide, 4));
    EXPECT_FALSE(within_depth(wide, 3));
    EXPECT_FALSE(within_depth(nested_arrays(100'000)));
}

}  // namespace
}  // namespace orvantix::json
