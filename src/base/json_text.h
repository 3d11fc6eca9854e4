// The one JSON text form of the client: settings file, core documents, smoke-test result.
// One line, no line break at the end, members joined by ", " and names by ": ", empty
// containers as {} and [], integers as integers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvantix::json {

using Json = nlohmann::ordered_json;

enum class Ascii {
    Keep,    // characters outside ASCII written as themselves
    Escape,  // everything outside printable ASCII as \uXXXX (surrogate pairs beyond the BMP)
};

// Throws TypeError for invalid UTF-8 in a text and for a non-finite number.
std::string dump(const Json& value, Ascii mode = Ascii::Keep);

// Reads one JSON document from file bytes: refuses a byte-order mark and invalid UTF-8 anywhere
// (TypeError), and malformed JSON (InvalidValueError). Duplicate names keep their first place and
// their last value.
Json parse(std::string_view bytes);

}  // namespace orvantix::json
