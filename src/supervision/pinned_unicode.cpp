/*
 * Classifies code points with ICU, but first checks each code point's Unicode age. Anything ICU
 * dates after 15.0 is treated as unassigned before is_printable or is_word looks at it.
 */
#include "supervision/pinned_unicode.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>

namespace orvantix::pinned_unicode {

namespace {

// True when the age is at most 15.0. {14,0,0,0} and {15,0,0,0} pass; {15,1,0,0} fails because the
// pinned array compares less than it.
bool assigned_by_15_0(UChar32 c) {
    static constexpr UVersionInfo kPinned = {15, 0, 0, 0};
    UVersionInfo age;
    u_charAge(c, age);
    return !std::lexicographical_compare(std::begin(kPinned), std::end(kPinned), std::begin(age),
                                         std::end(age));
}

// U_UNASSIGNED for code points that Unicode 15.0 does not assign.
int8_t category(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    return assigned_by_15_0(c) ? u_charType(c) : static_cast<int8_t>(U_UNASSIGNED);
}

}  // namespace

bool is_printable(char32_t cp) {
    switch (category(cp)) {
        case U_UNASSIGNED:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

bool is_word(char32_t cp) {
    if (cp == U'_') {
        return true;
    }
    switch (category(cp)) {
        case U_UNASSIGNED:
            return false;
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            // Reached only for code points that passed the age filter in category. Any numeric
            // type (decimal, digit or numeric) makes a word character.
            return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    }
}

}  // namespace orvantix::pinned_unicode
