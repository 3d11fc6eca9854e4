#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "foundation/runtime_support.h"

namespace orvantix::runtime_support {

namespace {

// Unicode white space as str.isspace counts it (PCRE2's \s differs in U+001C-001F and U+180E).
#define WS                          \
    "\\t\\n\\x0B\\f\\r\\x1C-\\x1F " \
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
// Word boundaries written out: a word character is a letter, a number or "_" of any script.
#define BEFORE_WORD "(?<![\\p{L}\\p{N}_])"
#define AFTER_WORD "(?![\\p{L}\\p{N}_])"
// "i" also as the dotless and the dotted capital i, which PCRE2 does not fold to "i".
#define I "[i\\x{131}\\x{130}]"

struct Rule {
    const char* pattern;
    const char* replacement;
};

constexpr Rule kRules[] = {
    {"(?i)" BEFORE_WORD "(?:vless|hyster" I "a2|hy2|ss|trojan)://[^" WS "]+|" BEFORE_WORD
     "Bearer[" WS "]+[^" WS "]+",
     "[hidden]"},
    {BEFORE_WORD "[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}" AFTER_WORD, "[id hidden]"},
    // Whatever follows a key word is taken for its value, a plain lower-case word too: a
    // password may be one, and a word of a sentence lost in the log is the lesser harm.
    {"(?i)(password|publ" I "c_key|pr" I "vate_key|token|secret|author" I "zat" I "on)([" WS
     "\"':=]+)[^,}" WS "]+",
     "$1$2[hidden]"},
};

#undef WS
#undef BEFORE_WORD
#undef AFTER_WORD
#undef I

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

std::vector<Code> compile_rules() {
    std::vector<Code> codes;
    for (const auto& rule : kRules) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern), PCRE2_ZERO_TERMINATED,
                                PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
        if (code) {
            pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
        }
        codes.push_back(std::move(code));
    }
    return codes;
}

// One global replacement; false when PCRE2 fails.
bool substitute(const pcre2_code* code, const char* replacement, std::string& text) {
    if (code == nullptr) {
        return false;
    }
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE size = out.size();
        const int rc = pcre2_substitute(
            code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
            reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
        if (rc >= 0) {
            out.resize(size);
            text = std::move(out);
            return true;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) {
            return false;
        }
        out.assign(size, '\0');
    }
    return false;
}

}  // namespace

std::string redact(std::string_view value) {
    static const std::vector<Code> codes = compile_rules();
    std::string text = text::sanitize_utf8(value);
    for (size_t i = 0; i < codes.size(); ++i) {
        if (!substitute(codes[i].get(), kRules[i].replacement, text)) {
            // Never hand on text that could not be searched for secrets.
            return "[hidden]";
        }
    }
    return text;
}

}  // namespace orvantix::runtime_support
