#include "base/json_text.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace orvantix::json {
namespace {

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

}  // namespace
}  // namespace orvantix::json
