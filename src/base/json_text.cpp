#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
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

// Builds the document from the parser's events. The ordered object type looks a name up by a
// linear search at every insert, which makes an object quadratic in its members. Here the values
// of every open container wait on one stack, the names of every open object on another, and an
// open container is only the place where its values begin: it is built once, when it closes.
class Builder {
  public:
    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(Json(v)); }
    // Texts are copied out of the parser's buffer: taken, it would grow again from nothing for
    // the next text.
    bool string(Json::string_t& v) { return value(Json(v)); }
    bool binary(Json::binary_t&) { return value(Json()); }  // JSON text has none

    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }

    bool key(Json::string_t& name) {
        names_.push_back(name);
        return true;
    }

    bool end_object() {
        const std::size_t first = close();
        const std::size_t count = values_.size() - first;
        const auto names = names_.end() - static_cast<std::ptrdiff_t>(count);
        const auto values = values_.begin() + static_cast<std::ptrdiff_t>(first);
        const std::size_t repeats = settle_repeated_names(names, values, count);
        Json object = Json::object();
        auto& out = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        out.reserve(count - repeats);
        auto name = names;
        for (auto v = values; v != values_.end(); ++v, ++name) {
            if (!v->is_discarded()) {
                out.emplace_back(std::move(*name), std::move(*v));
            }
        }
        names_.erase(names, names_.end());
        values_.erase(values, values_.end());
        return value(std::move(object));
    }

    bool end_array() {
        const auto first = values_.begin() + static_cast<std::ptrdiff_t>(close());
        Json array = Json::array();
        array.get_ref<Json::array_t&>().assign(std::make_move_iterator(first),
                                               std::make_move_iterator(values_.end()));
        values_.erase(first, values_.end());
        return value(std::move(array));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        throw InvalidValueError(std::string("malformed JSON: ") + e.what());
    }

    Json take() { return std::move(values_.back()); }

  private:
    // Deques: growing moves nothing and takes no large block.
    using Values = std::deque<Json>;
    using Names = std::deque<std::string>;

    // Gives the first member of each repeated name the value of its last, marks the others
    // discarded (a mark no parsed value has) and counts them. Members are sorted by the hash of
    // their name, then by the name itself, then by place: each name's members come together in
    // their order, in n log n comparisons whatever the names, also when they share one hash.
    std::size_t settle_repeated_names(Names::const_iterator names, Values::iterator values,
                                      std::size_t count) {
        if (count < 2) {
            return 0;
        }
        order_.clear();
        order_.reserve(count);
        auto name = names;
        for (std::size_t i = 0; i < count; ++i, ++name) {
            order_.push_back({std::hash<std::string>{}(*name), i});
        }
        std::sort(order_.begin(), order_.end(), [names](const Keyed& a, const Keyed& b) {
            if (a.hash != b.hash) {
                return a.hash < b.hash;
            }
            const int names_order = names[a.place].compare(names[b.place]);
            return names_order != 0 ? names_order < 0 : a.place < b.place;
        });
        const auto same_name = [names](const Keyed& a, const Keyed& b) {
            return a.hash == b.hash && names[a.place] == names[b.place];
        };
        std::size_t repeats = 0;
        for (std::size_t run = 0, end = 0; run < count; run = end) {
            end = run + 1;
            while (end < count && same_name(order_[run], order_[end])) {
                ++end;
            }
            if (end - run > 1) {
                values[order_[run].place] = std::move(values[order_[end - 1].place]);
                for (std::size_t i = run + 1; i < end; ++i) {
                    values[order_[i].place] = Json(Json::value_t::discarded);
                }
                repeats += end - run - 1;
            }
        }
        return repeats;
    }

    // Refused as soon as a container opens one level too deep, before it is built.
    bool open() {
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
            throw NestingTooDeep("JSON text is nested deeper than " + std::to_string(kMaxDepth) +
                                 " levels");
        }
        open_.push_back(values_.size());
        return true;
    }

    // The place of the closing container's first value.
    std::size_t close() {
        const std::size_t first = open_.back();
        open_.pop_back();
        return first;
    }

    bool value(Json v) {
        values_.push_back(std::move(v));
        return true;
    }

    struct Keyed {
        std::size_t hash;
        std::size_t place;
    };

    std::vector<std::size_t> open_;
    Values values_;
    Names names_;
    std::vector<Keyed> order_;  // kept between objects for its room
};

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
    Builder builder;
    Json::sax_parse(bytes.begin(), bytes.end(), &builder);
    return builder.take();
}

}  // namespace orvantix::json
