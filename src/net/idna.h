// Host names in their ASCII form (IDNA 2003: RFC 3490 ToASCII of each label after nameprep,
// unassigned code points allowed).
#pragma once

#include <string>
#include <string_view>

namespace orvantix::net {

// An all-ASCII name passes unchanged, letter case included, once every label but the last holds
// 1 to 63 characters and the last fewer than 64 ("a.b." passes, "a..b" does not). Any other name
// is split at U+002E, U+3002, U+FF0E and U+FF61; each label (1 to 63 characters once converted)
// is converted on its own and the labels are joined with "."; one trailing dot is kept. A name
// that cannot be converted (or is not UTF-8, or holds a NUL) fails with InvalidValueError.
std::string idna_to_ascii(std::string_view name);

}  // namespace orvantix::net
