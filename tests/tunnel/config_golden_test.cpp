/*
 * Compares each case's built document, serialized, byte for byte with its golden file.
 */
#include "config_golden.h"

namespace orvantix::testing {
namespace {

TEST_P(GoldenDocument, MatchesTheHandWrittenText) {
    EXPECT_EQ(json::dump(GetParam().build()), read_golden(GetParam().file));
}

}  // namespace
}  // namespace orvantix::testing
