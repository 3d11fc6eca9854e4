#include "base/json_text.h"

#include <cmath>

#include "base/errors.h"
#include "base/text.h"

namespace orvantix::json {

namespace {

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
            out += v.dump();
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

std::string dump(const Json& value, Ascii mode) {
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
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        throw InvalidValueError(std::string("malformed JSON: ") + e.what());
    }
}

}  // namespace orvantix::json
