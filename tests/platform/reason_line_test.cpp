/*
 * Tests two ways of turning raw program output into a one-line reason of bounded byte length:
 * pick_reason_line writes into a caller's buffer, and as_reason_line cuts one text at
 * kReasonLineMax. The first test checks which lines are kept: blank lines are skipped, lines are
 * trimmed and joined with "; ", and earlier lines are dropped whole when they do not fit. The
 * second test checks where a single long text is cut, so that no multi-byte character is ever
 * split.
 */
#include "platform/reason_line.h"

#include <string>

#include <gtest/gtest.h>

namespace orvantix::platform {
namespace {

// The buffer starts as `max` question marks and is shrunk to the length returned, so a wrong
// length shows up as stray '?' bytes in the result.
std::string picked(const std::string& text, std::size_t max) {
    std::string out(max, '?');
    out.resize(pick_reason_line(text.data(), text.size(), out.data(), max));
    return out;
}

TEST(ReasonLine, PicksTheLastLinesThatFitWhole) {
    const std::string ya = "\xd1\x8f";  // one two-byte letter
    struct Case {
        const char* what;
        std::string text;
        std::size_t max;
        std::string reason;
    };
    // Worked bounds: "abcd; efgh; ij" is 4+2+4+2+2 = 14 bytes, so all of it fits in 14. With 13
    // the earliest line is dropped whole, leaving "efgh; ij". When the last line alone is longer
    // than `max`, its first `max` bytes are used instead.
    const Case cases[] = {
        {"nothing", "", 20, ""},
        {"only blanks and control bytes", " \n\t\r\n\x7f\n", 20, ""},
        {"one line, trimmed", "  \tNot authorized.\r\n\n", 20, "Not authorized."},
        {"lines joined, blank ones skipped", "a\n\n b \nc", 20, "a; b; c"},
        {"exactly the bound", "abcd\nefgh\nij", 14, "abcd; efgh; ij"},
        {"the first line that does not fit is left out", "abcd\nefgh\nij", 13, "efgh; ij"},
        {"the last line alone too long: its start", "early\n0123456789", 4, "0123"},
        {"never cut inside a letter", "x" + ya + ya, 4, "x" + ya},
        {"control bytes inside a line as blanks", "a\x1b[1mb\tc", 20, "a [1mb c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(picked(c.text, c.max), c.reason);
    }
    // The overload without a buffer uses kReasonLineMax, so 1000 bytes of 'z' give exactly 300.
    EXPECT_EQ(pick_reason_line(std::string(1000, 'z') + "\n"), std::string(kReasonLineMax, 'z'));
}

// The cut at kReasonLineMax (300) bytes: before a character that would not fit whole, after
// every byte that fits otherwise.
TEST(ReasonLine, CopyCutsOnlyInsideACharacter) {
    // 0x80 bytes are continuation bytes with no lead byte; the cases show that such bytes count
    // one by one and may be cut anywhere.
    const std::string stray(400, '\x80');
    const std::string ya = "\xd1\x8f";             // two bytes
    const std::string snow = "\xe2\x98\x83";       // three bytes
    const std::string smile = "\xf0\x9f\x98\x80";  // four bytes
    const std::string a298(298, 'a');
    const std::string a297(297, 'a');
    struct Case {
        const char* what;
        std::string text;
        std::string line;
    };
    // Worked cuts: a298 + 'b' + ya is 301 bytes, and the letter would end past byte 300, so it
    // goes and 299 bytes remain. 296 'a' plus a four-byte sign ends exactly at 300, so only the
    // 'z' goes. a297 + ya is 299 bytes, which leaves room for one stray byte.
    const Case cases[] = {
        {"stray bytes across the cut", "oo" + stray, "oo" + stray.substr(0, 298)},
        {"stray bytes after a whole letter", a297 + ya + stray, a297 + ya + '\x80'},
        {"a two-byte letter across the cut", a298 + 'b' + ya, a298 + 'b'},
        {"a three-byte sign across the cut", a298 + snow, a298},
        {"a four-byte sign across the cut", a297 + smile, a297},
        {"a four-byte sign that ends at the cut", std::string(296, 'a') + smile + "z",
         std::string(296, 'a') + smile},
        {"a letter after stray bytes across the cut", std::string(299, '\x80') + ya,
         std::string(299, '\x80')},
        {"short text whole, control bytes as blanks", "a\tb" + ya, "a b" + ya},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_reason_line(c.text), c.line);
    }
}

}  // namespace
}  // namespace orvantix::platform
