// The one JSON text form of the client: settings file, core documents, smoke-test result.
// One line, no line break at the end, members joined by ", " and names by ": ", empty
// containers as {} and [], integers as integers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace orvantix::json {

using Json = nlohmann::ordered_json;

// Containers nested deeper than this are refused by the reader and the writer: copying,
// comparing and writing a document recurse once per level, so the depth must stay far below
// what a thread's stack holds.
inline constexpr int kMaxDepth = 512;

// A document whose containers nest deeper than kMaxDepth.
class NestingTooDeep : public InvalidValueError {
  public:
    using InvalidValueError::InvalidValueError;
};

// Whether no container of `value` lies deeper than `limit` (a scalar is depth 0, [] depth 1).
// Walks without recursion, so it is safe on any value.
bool within_depth(const Json& value, int limit = kMaxDepth);

enum class Ascii {
    Keep,    // characters outside ASCII written as themselves
    Escape,  // everything outside printable ASCII as \uXXXX (surrogate pairs beyond the BMP)
};

// Throws TypeError for invalid UTF-8 in a text, for a non-finite number and for a value nested
// deeper than kMaxDepth. A float is written in its shortest round-trip digits, positionally with
// at least one decimal (1e15 as 1000000000000000.0, 1e-4 as 0.0001) and with an exponent below
// 1e-4 and from 1e16 up (1e-05, 1e+16, 1.5e+300).
std::string dump(const Json& value, Ascii mode = Ascii::Keep);

// Reads one JSON document from file bytes: refuses a byte-order mark and invalid UTF-8 anywhere
// (TypeError), malformed JSON (InvalidValueError) and a document nested deeper than kMaxDepth
// (NestingTooDeep). Duplicate names keep their first place and their last value; an object
// takes n log n time in its members whatever their names.
Json parse(std::string_view bytes);

}  // namespace orvantix::json
