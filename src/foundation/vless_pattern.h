// A compiled case-insensitive PCRE2 pattern (UTF and UCP) over valid UTF-8 text, shared read-only
// by every thread once made.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

struct pcre2_real_code_8;

namespace orvantix::vless::detail {

struct Match {
    std::size_t begin;
    std::size_t end;
};

class CaselessPattern {
  public:
    explicit CaselessPattern(std::string_view source);
    ~CaselessPattern();
    CaselessPattern(const CaselessPattern&) = delete;
    CaselessPattern& operator=(const CaselessPattern&) = delete;

    // The first match at or after byte `start` of `subject`, which must be valid UTF-8. PCRE2
    // checks that only on a search from 0; a later `start` continues over the same subject.
    std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;

  private:
    pcre2_real_code_8* code_;
};

}  // namespace orvantix::vless::detail
