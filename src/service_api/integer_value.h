// Converting an identifier that the page sends (a number, a bool or a decimal text) to an integer,
// telling "not an integer" apart from "an integer too large to use".
#pragma once

#include <cstdint>

#include "base/json_text.h"

namespace orvantix::api_client {

enum class IntegerKind {
    Value,       // `value` holds the integer
    OutOfRange,  // an integer (or a number) outside the 64-bit range
    NotInteger,  // a text that is not an optional sign and decimal digits, or NaN
    WrongType,   // null, a list or an object
};

struct IntegerResult {
    IntegerKind kind = IntegerKind::WrongType;
    std::int64_t value = 0;
};

// An integer stays; a bool is 1 or 0; a number with a fraction is cut toward zero; a text may
// have white space at both ends, one sign and ASCII digits only.
IntegerResult to_integer(const json::Json& value);

}  // namespace orvantix::api_client
