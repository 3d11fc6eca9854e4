// Golden core documents, written by hand and kept byte-exact (no line break at the end). Each
// test file instantiates `GoldenDocument` with its own cases.
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_text.h"

namespace orvantix::testing {

inline std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(ORVANTIX_TUNNEL_GOLDEN_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << "missing golden file " << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct GoldenCase {
    const char* file;
    std::function<json::Json()> build;
};

inline void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.file;
}

// "xray_empty.json" -> "xray_empty".
inline std::string golden_case_name(const ::testing::TestParamInfo<GoldenCase>& info) {
    const std::string file = info.param.file;
    return file.substr(0, file.find('.'));
}

class GoldenDocument : public ::testing::TestWithParam<GoldenCase> {};

}  // namespace orvantix::testing
