/*
 * Maps case and applies NFKC through ICU. Text goes from UTF-8 into a UnicodeString, ICU changes
 * it there, and back turns the result into UTF-8 again; the two lowerings skip ICU for pure ASCII.
 */
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/errors.h"
#include "base/text.h"

namespace orvantix::text {

namespace {

icu::UnicodeString from(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string back(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// ASCII text needs no round trip through ICU: the root locale lowers A-Z and nothing else.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Bytes outside A-Z, including every other ASCII character, are copied unchanged.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    if (is_ascii(utf8)) {
        return ascii_lower(utf8);
    }
    icu::UnicodeString s = from(utf8);
    s.toLower(icu::Locale::getRoot());
    return back(s);
}

std::string simple_lower(std::string_view utf8) {
    if (is_ascii(utf8)) {
        return ascii_lower(utf8);
    }
    // u_tolower maps each code point to exactly one code point, so unlike to_lower the code-point
    // count stays the same.
    std::u32string s = to_u32(utf8);
    for (char32_t& cp : s) {
        cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    }
    return to_utf8(s);
}

std::string to_upper(std::string_view utf8) {
    // There is no ASCII shortcut here: every text goes through ICU's root-locale upper casing.
    icu::UnicodeString s = from(utf8);
    s.toUpper(icu::Locale::getRoot());
    return back(s);
}

std::string casefold(std::string_view utf8) {
    icu::UnicodeString s = from(utf8);
    // Default folding, without the Turkic special mappings for dotted and dotless i.
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return back(s);
}

std::string nfkc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    // The instance is owned by ICU and shared between calls, so nothing here frees it.
    const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) {
        throw OsError("ICU NFKC is unavailable");
    }
    icu::UnicodeString out = norm->normalize(from(utf8), status);
    if (U_FAILURE(status)) {
        throw OsError("ICU NFKC failed");
    }
    return back(out);
}

}  // namespace orvantix::text
