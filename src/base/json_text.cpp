#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace orvantix::json {

namespace {

// Shortest round-trip digits from std::to_chars, laid out as the one-line form promises.
void write_float(std::string& out, double value) {
    char buf[32];
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    std::size_t start = 0;
    if (sci[0] == '-') {
        out += '-';
        start = 1;
    }
    std::string digits;
    for (char c : sci.substr(start, e - start)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    // The decimal point's place after the first digit's: 1.5e+3 is 0.15 x 10^4.
    const int point = exponent + 1;
    if (point <= -4 || point > 16) {
        out.append(sci.substr(start));  // d[.ddd]e+XX with at least two exponent digits
        return;
    }
    const auto size = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= size) {
        out += digits;
        out.append(static_cast<std::size_t>(point - size), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
}

void write(std::string& out, const Json& v, bool ascii) {
    switch (v.type()) {
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first)
                    out += ", ";
                first = false;
                write(out, Json(it.key()), ascii);
                out += ": ";
                write(out, it.value(), ascii);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first)
                    out += ", ";
                first = false;
                write(out, e, ascii);
            }
            out += ']';
            return;
        }
        case Json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) {
                throw TypeError("JSON cannot hold a non-finite number");
            }
            write_float(out, v.get<double>());
            return;
        case Json::value_t::string:
            try {
                out += v.dump(-1, ' ', ascii, Json::error_handler_t::strict);
            } catch (const nlohmann::json::type_error&) {
                throw TypeError("JSON text is not valid UTF-8");
            }
            return;
        default:
            out += v.dump();
            return;
    }
}

}  // namespace

bool within_depth(const Json& value, int limit) {
    // One open container per level: its end and the next child to look at.
    std::vector<std::pair<Json::const_iterator, Json::const_iterator>> open;
    const auto enter = [&](const Json& v) {
        if (!v.is_structured()) {
            return true;
        }
        if (static_cast<int>(open.size()) >= limit) {
            return false;
        }
        open.emplace_back(v.cbegin(), v.cend());
        return true;
    };
    if (!enter(value)) {
        return false;
    }
    while (!open.empty()) {
        auto& [next, end] = open.back();
        if (next == end) {
            open.pop_back();
            continue;
        }
        const Json& child = *next;
        ++next;
        if (!enter(child)) {
            return false;
        }
    }
    return true;
}

std::string dump(const Json& value, Ascii mode) {
    if (!within_depth(value)) {
        throw TypeError("JSON value is nested too deeply");
    }
    std::string out;
    write(out, value, mode == Ascii::Escape);
    return out;
}

Json parse(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        throw TypeError("JSON text begins with a byte-order mark");
    }
    if (!text::is_valid_utf8(bytes)) {
        throw TypeError("JSON text is not valid UTF-8");
    }
    // Refused as soon as the parser opens a container one level too deep, before it is built.
    const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            throw NestingTooDeep("JSON text is nested deeper than " + std::to_string(kMaxDepth) +
                                 " levels");
        }
        return true;
    };
    try {
        return Json::parse(bytes.begin(), bytes.end(), limit);
    } catch (const nlohmann::json::exception& e) {
        throw InvalidValueError(std::string("malformed JSON: ") + e.what());
    }
}

}  // namespace orvantix::json
