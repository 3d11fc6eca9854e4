#define PCRE2_CODE_UNIT_WIDTH 8
#include "foundation/vless_pattern.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <pcre2.h>

namespace orvantix::vless::detail {

CaselessPattern::CaselessPattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
    if (code_ == nullptr) {
        // Our patterns are fixed texts, so this is a programming error.
        std::string message(256, '\0');
        pcre2_get_error_message(error, reinterpret_cast<PCRE2_UCHAR*>(message.data()),
                                message.size());
        throw std::logic_error("bad pattern: " + std::string(message.c_str()));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
}

CaselessPattern::~CaselessPattern() {
    pcre2_code_free(code_);
}

std::optional<Match> CaselessPattern::find(std::string_view subject, std::size_t start) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) {
        throw std::bad_alloc();
    }
    // PCRE2 checks the UTF-8 of the whole rest of the subject at every call, which makes a loop
    // over the matches of one long text quadratic; the search from the start has checked it.
    const std::uint32_t options = start == 0 ? 0 : PCRE2_NO_UTF_CHECK;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               start, options, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return std::nullopt;
    }
    if (rc < 0) {
        throw std::logic_error("pattern match failed: " + std::to_string(rc));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    return Match{ovector[0], ovector[1]};
}

}  // namespace orvantix::vless::detail
