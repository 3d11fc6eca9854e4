// Converting an identifier that the page sends (a number, a bool or a decimal text) to an integer,
// telling "not an integer" apart from "an integer too large to use".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace orvantix::api_client {

enum class IntegerKind {
    Value,       // the integer was read
    OutOfRange,  // an integer (or a number) outside the 64-bit range; for decimal text: infinity
    NotInteger,  // a text that is not an optional sign and decimal digits, or NaN
    WrongType,   // null, a list or an object
};

struct IntegerResult {
    IntegerKind kind = IntegerKind::WrongType;
    std::int64_t value = 0;
};

// An integer of any length: its sign and its digits without leading zeros.
struct DecimalInteger {
    bool negative = false;  // never for zero
    std::string digits;     // ASCII digits, no leading zero; empty for zero
    // "-" for a negative number, then the digits; "0" for zero.
    std::string text() const;
};

// A text with white space at both ends allowed, one optional sign and ASCII digits only; none
// for anything else (other scripts' digits, underscores, an empty text, a sign alone).
std::optional<DecimalInteger> read_decimal_integer(std::string_view text);

// An integer stays; a bool is 1 or 0; a number with a fraction is cut toward zero; a text is read
// as read_decimal_integer reads it.
IntegerResult to_integer(const json::Json& value);

struct IntegerText {
    IntegerKind kind = IntegerKind::WrongType;
    std::string text;  // canonical decimal text when kind is Value
};

// The same conversion without a range: every integer, and every finite number cut toward zero,
// as canonical decimal text, however long.
IntegerText to_integer_text(const json::Json& value);

}  // namespace orvantix::api_client
