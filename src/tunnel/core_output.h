// Line framing of a core's output, which arrives in chunks of any size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::vpn_engine {

// "\n", "\r\n" and a lone "\r" each end a line; nothing else does. A "\r" that is the last byte
// seen so far waits for the next chunk, so a "\r\n" split between chunks ends one line, not two.
// Lines come out without their line end, as valid UTF-8 (invalid bytes as U+FFFD, one per
// maximal subpart); a character split between chunks is kept whole.
class OutputLines {
  public:
    // Takes the next chunk; returns the lines it completes, oldest first.
    std::vector<std::string> feed(std::string_view bytes);
    // The end of the output: the unfinished last line, when bytes are left.
    std::optional<std::string> finish();

  private:
    std::string pending_;      // bytes of lines not yet ended
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line end
};

}  // namespace orvantix::vpn_engine
