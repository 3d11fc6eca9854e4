#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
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
// linear search at every insert, which makes an object quadratic in its members. Here an open
// object collects its members as they come and settles repeated names once, when it closes:
// small objects by comparing every pair of names, larger ones by sorting the names' hashes
// (n log n).
class Builder {
  public:
    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(Json(v)); }
    bool string(Json::string_t& v) { return value(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return value(Json()); }  // JSON text has none

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(Json::string_t& name) {
        open_.back().members.emplace_back(name, Json());
        return true;
    }

    bool end_object() {
        Json object = Json::object();
        auto& out = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        Members& members = open_.back().members;
        const std::vector<bool> kept = settle_repeated_names(members);
        out.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (kept.empty() || kept[i]) {
                out.emplace_back(std::move(members[i].first), std::move(members[i].second));
            }
        }
        open_.pop_back();
        return value(std::move(object));
    }

    bool end_array() {
        Json array = Json::array();
        array.get_ref<Json::array_t&>() = std::move(open_.back().items);
        open_.pop_back();
        return value(std::move(array));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        throw InvalidValueError(std::string("malformed JSON: ") + e.what());
    }

    Json take() { return std::move(root_); }

  private:
    // A deque: its members stay in place while it grows.
    using Members = std::deque<std::pair<std::string, Json>>;

    struct Open {
        bool object = false;
        Members members;
        std::vector<Json> items;
    };

    // Up to this many members, comparing every pair costs less than sorting.
    static constexpr std::size_t kSortFrom = 16;

    // Gives the first member of each repeated name the value of its last and says which members
    // stay (all when the result is empty).
    static std::vector<bool> settle_repeated_names(Members& members) {
        const std::size_t n = members.size();
        std::vector<bool> kept;
        if (n < kSortFrom) {
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = i + 1; j < n && (kept.empty() || kept[i]); ++j) {
                    if (members[j].first == members[i].first) {
                        kept.resize(n, true);
                        kept[j] = false;
                        members[i].second = std::move(members[j].second);
                    }
                }
            }
            return kept;
        }
        // Sorting the names' hashes with their places puts each name's members together in
        // their order; names are compared only within a run of one hash.
        std::vector<std::pair<std::size_t, std::uint32_t>> keyed(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            keyed[i] = {std::hash<std::string>{}(members[i].first), i};
        }
        std::sort(keyed.begin(), keyed.end());
        for (std::size_t run = 0, end = 0; run < n; run = end) {
            end = run + 1;
            while (end < n && keyed[end].first == keyed[run].first) {
                ++end;
            }
            for (std::size_t i = run; i < end; ++i) {
                const std::uint32_t first = keyed[i].second;
                if (!kept.empty() && !kept[first]) {
                    continue;  // a later member of a name seen before
                }
                std::uint32_t last = first;
                for (std::size_t j = i + 1; j < end; ++j) {
                    const std::uint32_t other = keyed[j].second;
                    if (members[other].first == members[first].first) {
                        if (kept.empty()) {
                            kept.assign(n, true);
                        }
                        kept[other] = false;
                        last = other;
                    }
                }
                if (last != first) {
                    members[first].second = std::move(members[last].second);
                }
            }
        }
        return kept;
    }

    // Refused as soon as a container opens one level too deep, before it is built.
    bool open(bool object) {
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
            throw NestingTooDeep("JSON text is nested deeper than " + std::to_string(kMaxDepth) +
                                 " levels");
        }
        open_.emplace_back().object = object;
        return true;
    }

    bool value(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
        } else if (Open& o = open_.back(); o.object) {
            o.members.back().second = std::move(v);
        } else {
            o.items.push_back(std::move(v));
        }
        return true;
    }

    std::vector<Open> open_;
    Json root_;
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
