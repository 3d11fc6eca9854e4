// A table-driven checker for the cores' configuration documents. Every object kind lists its
// keys, each with a type, whether it must be there and what its value may be; a tag adds a name
// to a namespace (names are unique there) and a reference must name a defined tag. The first
// fault found ends the check.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.h"

namespace orvantix::stand_in {

using json::Json;

// A fault of a document; what() names its place, such as `route.rules[2].outbound: ...`.
class DocumentError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Type { String, Integer, Boolean, Object, StringList, ObjectList };
enum class Format { Any, NonEmpty, Ip, Cidr, Duration };

// One key of an object kind. For lists, `one_of`, `format`, `refers` apply to every item.
struct KeySpec {
    std::string_view name;
    Type type = Type::String;
    bool required = true;
    std::string_view kind;                 // the kind of an Object value or ObjectList item
    std::vector<std::string_view> one_of;  // allowed values; integers written in decimal
    std::optional<std::pair<long long, long long>> range;  // inclusive, for integers
    Format format = Format::Any;
    std::string_view refers;   // namespace the value must name
    std::string_view defines;  // namespace the value adds its name to
    std::size_t min_items = 0;
    std::size_t max_items = std::numeric_limits<std::size_t>::max();

    KeySpec optional() const;
    KeySpec values(std::vector<std::string_view> allowed) const;
    KeySpec port() const;
    KeySpec between(long long low, long long high) const;
    KeySpec as(Format f) const;
    KeySpec ref(std::string_view ns) const;
    KeySpec tag(std::string_view ns) const;
    KeySpec items(std::size_t low,
                  std::size_t high = std::numeric_limits<std::size_t>::max()) const;
};

KeySpec text(std::string_view name);
KeySpec integer(std::string_view name);
KeySpec boolean(std::string_view name);
KeySpec object(std::string_view name, std::string_view kind);
KeySpec texts(std::string_view name);
KeySpec objects(std::string_view name, std::string_view kind);

// When `key` is present and holds `value` (any value when `value` is empty), the keys of
// `needs` must be present and those of `excludes` absent.
struct Condition {
    std::string_view key;
    std::string_view value;
    std::vector<std::string_view> needs;
    std::vector<std::string_view> excludes;
};

// An object kind: either its own keys, or variants picked by the text of `discriminator`
// (`fallback` is the variant of an object without that key; without a fallback the key is
// required).
struct Kind {
    std::vector<KeySpec> keys;
    std::vector<Condition> conditions;
    std::string_view discriminator;
    std::vector<std::pair<std::string_view, std::string_view>> variants;
    std::string_view fallback;
};

Kind keys(std::vector<KeySpec> keys, std::vector<Condition> conditions = {});
Kind variants(std::string_view discriminator,
              std::vector<std::pair<std::string_view, std::string_view>> variants,
              std::string_view fallback = {});

struct Namespace {
    std::string_view name;
    bool ordered = false;         // a reference names only a tag defined before it
    bool all_referenced = false;  // every defined name must be referenced somewhere
};

struct Schema {
    std::string_view root;
    std::map<std::string_view, Kind> kinds;
    std::vector<Namespace> namespaces;
};

// Throws DocumentError at the first fault.
void check(const Schema& schema, const Json& document);

}  // namespace orvantix::stand_in
