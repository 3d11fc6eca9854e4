/*
 * Converts an identifier given as JSON (a bool, an integer, a float or decimal text) either to a
 * signed 64-bit integer (to_integer) or to canonical decimal text of any length (to_integer_text).
 * Both send strings through read_decimal_integer, which strips white space, takes one sign,
 * demands ASCII digits and drops leading zeros. to_integer then narrows the digits with
 * from_decimal and floats with from_double. Each result carries an IntegerKind, so a caller can
 * tell a text that is no integer from an integer too large to hold.
 */
#include "service_api/integer_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "base/text.h"

namespace orvantix::api_client {

namespace {

using json::Json;

// NaN is NotInteger; an infinity survives trunc and fails the range test below, so it is
// OutOfRange.
IntegerResult from_double(double v) {
    if (std::isnan(v)) {
        return {IntegerKind::NotInteger, 0};
    }
    // Checked before the cast: converting a double outside the range is undefined behaviour.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double cut = std::trunc(v);
    // The upper bound is exclusive because 2^63 does not fit, while -2^63 does: 9.3e18 is
    // OutOfRange, -9223372036854775808.0 is kept.
    if (!(cut >= -kLimit && cut < kLimit)) {
        return {IntegerKind::OutOfRange, 0};
    }
    return {IntegerKind::Value, static_cast<std::int64_t>(cut)};
}

IntegerResult from_decimal(const DecimalInteger& number) {
    std::uint64_t magnitude = 0;
    const char* const first = number.digits.data();
    const char* const last = first + number.digits.size();
    // Empty digits mean zero and skip parsing; more digits than a uint64 holds make from_chars
    // fail, which is reported as OutOfRange.
    if (first != last && std::from_chars(first, last, magnitude).ec != std::errc{}) {
        return {IntegerKind::OutOfRange, 0};
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative number may reach one past the maximum: "-9223372036854775808" passes with
    // magnitude 2^63, "9223372036854775808" is refused.
    if (magnitude > kMax + (number.negative ? 1 : 0)) {
        return {IntegerKind::OutOfRange, 0};
    }
    // 2^63 itself only as the lowest value, which has no positive counterpart to negate.
    if (magnitude == kMax + 1) {
        return {IntegerKind::Value, std::numeric_limits<std::int64_t>::min()};
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return {IntegerKind::Value, number.negative ? -value : value};
}

// The exact integer value of a finite double cut toward zero; "%.0f" prints every digit of it.
std::string double_text(double v) {
    const double cut = std::trunc(v);
    if (cut == 0) {
        return "0";  // also for -0.9, whose cut is -0
    }
    char buffer[400];  // the largest double has 309 digits
    const int n = std::snprintf(buffer, sizeof buffer, "%.0f", cut);
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string DecimalInteger::text() const {
    if (digits.empty()) {
        return "0";
    }
    return negative ? "-" + digits : digits;
}

std::optional<DecimalInteger> read_decimal_integer(std::string_view raw) {
    const std::string text = text::strip(raw);
    std::string_view s = text;
    DecimalInteger number;
    // Only one sign is taken, so "+-5" fails the digit test below.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        number.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // "007" becomes "7"; "000" becomes empty digits, which stand for zero.
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
    number.digits = std::string(s);
    // Clearing the sign here makes "-0" read the same as "0", keeping the rule that zero is never
    // negative.
    number.negative = number.negative && !number.digits.empty();
    return number;
}

IntegerResult to_integer(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return {IntegerKind::Value, value.get<bool>() ? 1 : 0};
        case Json::value_t::number_integer:
            return {IntegerKind::Value, value.get<std::int64_t>()};
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // A uint64 value above the int64 maximum cannot be narrowed and is reported as
            // OutOfRange rather than wrapped.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return {IntegerKind::OutOfRange, 0};
            }
            return {IntegerKind::Value, static_cast<std::int64_t>(u)};
        }
        case Json::value_t::number_float:
            return from_double(value.get<double>());
        case Json::value_t::string: {
            const auto number = read_decimal_integer(value.get_ref<const std::string&>());
            if (!number) {
                return {IntegerKind::NotInteger, 0};
            }
            return from_decimal(*number);
        }
        default:
            return {IntegerKind::WrongType, 0};
    }
}

IntegerText to_integer_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return {IntegerKind::Value, value.get<bool>() ? "1" : "0"};
        case Json::value_t::number_integer:
            return {IntegerKind::Value, std::to_string(value.get<std::int64_t>())};
        case Json::value_t::number_unsigned:
            // No range check in the text form: the full uint64 is printed.
            return {IntegerKind::Value, std::to_string(value.get<std::uint64_t>())};
        case Json::value_t::number_float: {
            const double v = value.get<double>();
            if (std::isnan(v)) {
                return {IntegerKind::NotInteger, {}};
            }
            // An infinity has no digits to print, so even the unbounded form reports it as
            // OutOfRange; only finite values reach double_text.
            if (std::isinf(v)) {
                return {IntegerKind::OutOfRange, {}};
            }
            return {IntegerKind::Value, double_text(v)};
        }
        case Json::value_t::string: {
            const auto number = read_decimal_integer(value.get_ref<const std::string&>());
            if (!number) {
                return {IntegerKind::NotInteger, {}};
            }
            return {IntegerKind::Value, number->text()};
        }
        default:
            return {IntegerKind::WrongType, {}};
    }
}

}  // namespace orvantix::api_client
