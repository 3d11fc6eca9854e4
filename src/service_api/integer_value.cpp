#include "service_api/integer_value.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/text.h"

namespace orvantix::api_client {

namespace {

using json::Json;

IntegerResult from_double(double v) {
    if (std::isnan(v)) {
        return {IntegerKind::NotInteger, 0};
    }
    // Checked before the cast: converting a double outside the range is undefined behaviour.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double cut = std::trunc(v);
    if (!(cut >= -kLimit && cut < kLimit)) {
        return {IntegerKind::OutOfRange, 0};
    }
    return {IntegerKind::Value, static_cast<std::int64_t>(cut)};
}

IntegerResult from_text(const std::string& raw) {
    const std::string s = text::strip(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size()) {
        return {IntegerKind::NotInteger, 0};
    }
    // Accumulated as a negative number so that the lowest value fits.
    std::int64_t acc = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') {
            return {IntegerKind::NotInteger, 0};
        }
        const int digit = c - '0';
        if (overflow || acc < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            overflow = true;
            continue;
        }
        acc = acc * 10 - digit;
    }
    if (overflow || (!negative && acc == std::numeric_limits<std::int64_t>::min())) {
        return {IntegerKind::OutOfRange, 0};
    }
    return {IntegerKind::Value, negative ? acc : -acc};
}

}  // namespace

IntegerResult to_integer(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return {IntegerKind::Value, value.get<bool>() ? 1 : 0};
        case Json::value_t::number_integer:
            return {IntegerKind::Value, value.get<std::int64_t>()};
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return {IntegerKind::OutOfRange, 0};
            }
            return {IntegerKind::Value, static_cast<std::int64_t>(u)};
        }
        case Json::value_t::number_float:
            return from_double(value.get<double>());
        case Json::value_t::string:
            return from_text(value.get_ref<const std::string&>());
        default:
            return {IntegerKind::WrongType, 0};
    }
}

}  // namespace orvantix::api_client
