/*
 * Checks OutputLines, which splits a core's output into lines: frame drives feed over each chunk
 * and then finish for an unterminated tail, and the cases fix every line end, chunk boundary and
 * UTF-8 repair.
 */
#include "tunnel/core_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvantix::vpn_engine {
namespace {

using Lines = std::vector<std::string>;

// Everything the framing gives for `chunks`, the line left at the end included.
Lines frame(const Lines& chunks) {
    OutputLines framing;
    Lines out;
    for (const auto& chunk : chunks) {
        for (auto& line : framing.feed(chunk)) {
            out.push_back(std::move(line));
        }
    }
    // For no input at all finish yields nothing, as the "no output" case requires.
    if (auto last = framing.finish()) {
        out.push_back(std::move(*last));
    }
    return out;
}

// Only LF, CR LF and a lone CR end a line; U+2028, VT, FF, NEL and FS stay inside it, and invalid
// or truncated UTF-8 becomes U+FFFD.
TEST(OutputLines, EveryLineEndAndChunkBoundary) {
    const struct {
        const char* what;
        Lines chunks;
        Lines lines;
    } cases[] = {
        {"the three line ends", {"a\nb\r\nc\rd\n"}, {"a", "b", "c", "d"}},
        {"CR LF split between chunks", {"a\r", "\nb\n"}, {"a", "b"}},
        {"CR at a chunk end, then text", {"a\r", "b\n"}, {"a", "b"}},
        {"CR as the very last byte", {"a\r"}, {"a"}},
        {"last line without an end", {"x\n", "tail"}, {"x", "tail"}},
        {"empty lines of each kind", {"\n\r\n\r\r"}, {"", "", "", ""}},
        {"no output", {}, {}},
        {"empty chunks", {"", "a", "", "\n", ""}, {"a"}},
        {"a character split between chunks", {"\xD0", "\xB6\n"}, {"\xD0\xB6"}},
        {"invalid bytes", {"\xFFx\xC3\n"}, {"\xEF\xBF\xBDx\xEF\xBF\xBD"}},
        {"a sequence cut by the output's end", {"ok\xE2\x82"}, {"ok\xEF\xBF\xBD"}},
        {"other breaks stay inside the line",
         {"a\xE2\x80\xA8"
          "b\x0B"
          "c\x0C"
          "d\xC2\x85"
          "e\x1C"
          "f\n"},
         {"a\xE2\x80\xA8"
          "b\x0B"
          "c\x0C"
          "d\xC2\x85"
          "e\x1C"
          "f"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame(c.chunks), c.lines) << c.what;
    }
}

// One byte per chunk splits every CR LF pair and the two-byte character, so equal results show the
// framing keeps its state across feeds; the final \xFF becomes U+FFFD and the last CR ends that
// line.
TEST(OutputLines, ByteByByteGivesTheSameLines) {
    const std::string output = "one\r\ntwo\rthree\n\xD0\xB6\xFF\r";
    Lines bytes;
    for (char c : output) {
        bytes.emplace_back(1, c);
    }
    EXPECT_EQ(frame(bytes), frame({output}));
    EXPECT_EQ(frame({output}), (Lines{"one", "two", "three", "\xD0\xB6\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace orvantix::vpn_engine
