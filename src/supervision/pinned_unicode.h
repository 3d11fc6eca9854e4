// Character classes that feed identities stored in users' settings (server keys, region ids).
// They follow the Unicode 15.0 database whatever ICU version is linked: a code point assigned
// in a later version counts as unassigned, so a library upgrade never changes a stored identity.
#pragma once

namespace orvantix::pinned_unicode {

// Printable in the sense of a quoted-text escape: every general category except Cc, Cf, Cs, Co,
// Cn, Zl, Zp and Zs.
bool is_printable(char32_t cp);

// A word character of a Unicode-aware pattern: a letter (Lu, Ll, Lt, Lm, Lo), a code point with
// a numeric value of any kind, or the underscore. Combining marks and connector punctuation
// other than the underscore are not word characters.
bool is_word(char32_t cp);

}  // namespace orvantix::pinned_unicode
