/*
 * Implements the table-driven document check. Each KeySpec builder returns an altered copy so
 * specs chain, and the free helpers make base specs and kinds for a Schema. Checker walks the
 * document from the root kind, checking every key against its spec and recording tag names and
 * references as it goes. References into unordered namespaces wait until the walk ends; they are
 * then resolved, and all_referenced namespaces are checked for unused names. The first fault
 * throws DocumentError carrying the dotted path of its place.
 */
#include "schema.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "addresses.h"

namespace orvantix::stand_in {

// Each builder copies *this and changes one setting, so text("x").optional().ref("y") leaves the
// base spec untouched.
KeySpec KeySpec::optional() const {
    KeySpec k = *this;
    k.required = false;
    return k;
}
KeySpec KeySpec::values(std::vector<std::string_view> allowed) const {
    KeySpec k = *this;
    k.one_of = std::move(allowed);
    return k;
}
// Ports are integers from 1 to 65535 inclusive.
KeySpec KeySpec::port() const {
    return between(1, 65535);
}
KeySpec KeySpec::between(long long low, long long high) const {
    KeySpec k = *this;
    k.range = {low, high};
    return k;
}
KeySpec KeySpec::as(Format f) const {
    KeySpec k = *this;
    k.format = f;
    return k;
}
KeySpec KeySpec::ref(std::string_view ns) const {
    KeySpec k = *this;
    k.refers = ns;
    return k;
}
// A tag must also be non-empty text, overriding any earlier format.
KeySpec KeySpec::tag(std::string_view ns) const {
    KeySpec k = *this;
    k.defines = ns;
    k.format = Format::NonEmpty;
    return k;
}
// An omitted high bound leaves the count unlimited above.
KeySpec KeySpec::items(std::size_t low, std::size_t high) const {
    KeySpec k = *this;
    k.min_items = low;
    k.max_items = high;
    return k;
}

namespace {

// kind is read only for Object and ObjectList types.
KeySpec spec(std::string_view name, Type type, std::string_view kind = {}) {
    KeySpec k;
    k.name = name;
    k.type = type;
    k.kind = kind;
    return k;
}

}  // namespace

KeySpec text(std::string_view name) {
    return spec(name, Type::String);
}
KeySpec integer(std::string_view name) {
    return spec(name, Type::Integer);
}
KeySpec boolean(std::string_view name) {
    return spec(name, Type::Boolean);
}
KeySpec object(std::string_view name, std::string_view kind) {
    return spec(name, Type::Object, kind);
}
KeySpec texts(std::string_view name) {
    return spec(name, Type::StringList);
}
KeySpec objects(std::string_view name, std::string_view kind) {
    return spec(name, Type::ObjectList, kind);
}

Kind keys(std::vector<KeySpec> keys, std::vector<Condition> conditions) {
    Kind k;
    k.keys = std::move(keys);
    k.conditions = std::move(conditions);
    return k;
}

Kind variants(std::string_view discriminator,
              std::vector<std::pair<std::string_view, std::string_view>> variants,
              std::string_view fallback) {
    Kind k;
    k.discriminator = discriminator;
    k.variants = std::move(variants);
    k.fallback = fallback;
    return k;
}

namespace {

// Unsigned integers too large for long long are clamped to this before the range check, so they
// fail any lower top bound instead of wrapping.
constexpr long long kLargest = std::numeric_limits<long long>::max();

std::string quote(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += '"';
    return out;
}

// Takes a run of digits followed by exactly one unit: "30s" and "250ms" pass, while "s", "30" and
// "1.5s" fail because the digits are missing, the unit is missing or the unit text is ".5s".
bool is_duration(const std::string& s) {
    const auto digits = s.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos) {
        return false;
    }
    const std::string unit = s.substr(digits);
    return unit == "ms" || unit == "s" || unit == "m" || unit == "h";
}

class Checker {
  public:
    explicit Checker(const Schema& schema) : schema_(schema) {}

    // Order matters: the walk collects every definition first, so deferred references may name
    // tags defined after them, and unused names can be reported only once all references are
    // known.
    void run(const Json& document) {
        check_kind(schema_.root, document, "");
        for (const auto& r : pending_) {
            // Indexing defined_ creates an empty set for a namespace with no tags, so every
            // reference into it fails.
            if (!defined_[r.ns].contains(r.name)) {
                fail(r.path, "names no " + std::string(r.ns) + " " + quote(r.name));
            }
        }
        for (const auto& ns : schema_.namespaces) {
            if (!ns.all_referenced) {
                continue;
            }
            for (const auto& name : defined_[ns.name]) {
                if (!referenced_[ns.name].contains(name)) {
                    fail("", std::string(ns.name) + " " + quote(name) + " is used by no rule");
                }
            }
        }
    }

  private:
    struct Reference {
        std::string path;
        std::string_view ns;
        std::string name;
    };

    // An empty path means the root object, reported as "document".
    [[noreturn]] static void fail(const std::string& path, const std::string& message) {
        throw DocumentError((path.empty() ? std::string("document") : path) + ": " + message);
    }

    // Joins with a dot except at the root, so "" and "route" give "route", and "route" and "rules"
    // give "route.rules".
    static std::string at(const std::string& path, std::string_view key) {
        return path.empty() ? std::string(key) : path + "." + std::string(key);
    }

    const Namespace* find_namespace(std::string_view name) const {
        for (const auto& ns : schema_.namespaces) {
            if (ns.name == name) {
                return &ns;
            }
        }
        return nullptr;
    }

    // Kinds are looked up with map::at, so a kind name missing from the schema throws
    // std::out_of_range rather than DocumentError. A discriminated kind re-checks the same object
    // as the chosen variant, whose keys must then list the discriminator itself, or it counts as
    // an unknown key.
    void check_kind(std::string_view kind_name, const Json& value, const std::string& path) {
        if (!value.is_object()) {
            fail(path, "expected an object");
        }
        const Kind& kind = schema_.kinds.at(kind_name);
        if (!kind.discriminator.empty()) {
            check_kind(variant_of(kind, value, path), value, path);
            return;
        }
        // Keys are checked in the document's order, so an unknown or bad key is reported before
        // any missing one.
        for (const auto& [key, member] : value.items()) {
            const auto spec = std::find_if(kind.keys.begin(), kind.keys.end(),
                                           [&](const KeySpec& k) { return k.name == key; });
            if (spec == kind.keys.end()) {
                fail(path, "unknown key " + quote(key));
            }
            check_value(*spec, member, at(path, key));
        }
        for (const auto& spec : kind.keys) {
            if (spec.required && !value.contains(spec.name)) {
                fail(path, "missing key " + quote(spec.name));
            }
        }
        // A condition applies when its key is present and, if a value is given, holds that value;
        // its needs and excludes then bind this object only.
        for (const auto& c : kind.conditions) {
            const auto it = value.find(c.key);
            if (it == value.end() || (!c.value.empty() && *it != c.value)) {
                continue;
            }
            const std::string when =
                c.value.empty() ? quote(c.key) : quote(c.key) + " " + quote(c.value);
            for (auto need : c.needs) {
                if (!value.contains(need)) {
                    fail(path, when + " needs " + quote(need));
                }
            }
            for (auto ex : c.excludes) {
                if (value.contains(ex)) {
                    fail(path, quote(ex) + " is not allowed with " + when);
                }
            }
        }
    }

    // A missing discriminator picks the fallback or fails; a non-text value, or a text naming no
    // variant, fails with the list of variant names.
    std::string_view variant_of(const Kind& kind, const Json& value, const std::string& path) {
        const auto it = value.find(kind.discriminator);
        if (it == value.end()) {
            if (kind.fallback.empty()) {
                fail(path, "missing key " + quote(kind.discriminator));
            }
            return kind.fallback;
        }
        if (it->is_string()) {
            for (const auto& [name, variant] : kind.variants) {
                if (*it == name) {
                    return variant;
                }
            }
        }
        std::string allowed;
        for (const auto& [name, variant] : kind.variants) {
            allowed += (allowed.empty() ? "" : ", ") + std::string(name);
        }
        // fail never returns, so no value follows.
        fail(at(path, kind.discriminator), "expected one of: " + allowed);
    }

    void check_value(const KeySpec& spec, const Json& value, const std::string& path) {
        switch (spec.type) {
            case Type::String:
            case Type::Integer:
            case Type::Boolean:
                check_scalar(spec, value, path);
                return;
            case Type::Object:
                check_kind(spec.kind, value, path);
                return;
            case Type::StringList:
            case Type::ObjectList:
                break;
        }
        // A list must be an array whose item count lies within min_items..max_items inclusive;
        // each item is then checked at an indexed path such as "inbounds[0]".
        if (!value.is_array()) {
            fail(path, "expected a list");
        }
        if (value.size() < spec.min_items || value.size() > spec.max_items) {
            fail(path, spec.min_items == spec.max_items
                           ? "expected exactly " + std::to_string(spec.min_items) + " item(s)"
                           : "expected at least " + std::to_string(spec.min_items) + " item(s)");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string item_path = path + "[" + std::to_string(i) + "]";
            if (spec.type == Type::ObjectList) {
                check_kind(spec.kind, value[i], item_path);
            } else {
                check_scalar(spec, value[i], item_path);
            }
        }
    }

    // Integers and texts both end as a name text, integers in decimal, so one_of, defines and
    // refers compare them the same way; booleans take no further checks.
    void check_scalar(const KeySpec& spec, const Json& value, const std::string& path) {
        std::string name;
        if (spec.type == Type::Boolean) {
            if (!value.is_boolean()) {
                fail(path, "expected true or false");
            }
            return;
        }
        if (spec.type == Type::Integer) {
            if (!value.is_number_integer()) {
                fail(path, "expected an integer");
            }
            const long long n =
                value.is_number_unsigned() && value.get<unsigned long long>() > kLargest
                    ? kLargest
                    : value.get<long long>();
            if (spec.range && (n < spec.range->first || n > spec.range->second)) {
                fail(path, std::to_string(n) + " is outside " + std::to_string(spec.range->first) +
                               ".." + std::to_string(spec.range->second));
            }
            name = std::to_string(n);
        } else {
            if (!value.is_string()) {
                fail(path, "expected a text");
            }
            name = value.get<std::string>();
            check_format(spec.format, name, path);
        }
        if (!spec.one_of.empty() &&
            std::find(spec.one_of.begin(), spec.one_of.end(), name) == spec.one_of.end()) {
            std::string allowed;
            for (auto v : spec.one_of) {
                allowed += (allowed.empty() ? "" : ", ") + std::string(v);
            }
            fail(path, quote(name) + " is not one of: " + allowed);
        }
        // set::insert reports false for a name already in the namespace, which makes a repeated
        // tag a fault.
        if (!spec.defines.empty() && !defined_[spec.defines].insert(name).second) {
            fail(path, "duplicate " + std::string(spec.defines) + " " + quote(name));
        }
        // A reference always counts as use. In an ordered namespace the name must already be
        // defined at this point of the walk, which follows document order; otherwise it is queued
        // for run to resolve after the walk.
        if (!spec.refers.empty()) {
            referenced_[spec.refers].insert(name);
            const Namespace* ns = find_namespace(spec.refers);
            if (ns != nullptr && ns->ordered) {
                if (!defined_[spec.refers].contains(name)) {
                    fail(path, "names no earlier " + std::string(spec.refers) + " " + quote(name));
                }
            } else {
                pending_.push_back({path, spec.refers, name});
            }
        }
    }

    // Formats apply to text values only; Ip and Cidr defer to the shared address parsers.
    static void check_format(Format format, const std::string& s, const std::string& path) {
        switch (format) {
            case Format::Any:
                return;
            case Format::NonEmpty:
                if (s.empty()) {
                    fail(path, "must not be empty");
                }
                return;
            case Format::Ip:
                if (!parse_ip(s)) {
                    fail(path, quote(s) + " is not an IP address");
                }
                return;
            case Format::Cidr:
                if (!parse_cidr(s)) {
                    fail(path, quote(s) + " is not a network in CIDR form");
                }
                return;
            case Format::Duration:
                if (!is_duration(s)) {
                    fail(path, quote(s) + " is not a duration");
                }
                return;
        }
    }

    const Schema& schema_;
    // Names defined and referenced per namespace, filled during the walk and read by run
    // afterwards.
    std::map<std::string_view, std::set<std::string>> defined_;
    std::map<std::string_view, std::set<std::string>> referenced_;
    // References into unordered namespaces, kept with their paths so a late failure still names
    // its place.
    std::vector<Reference> pending_;
};

}  // namespace

// A fresh Checker per call, so definitions and references never carry over between documents.
void check(const Schema& schema, const Json& document) {
    Checker(schema).run(document);
}

}  // namespace orvantix::stand_in
