/*
 * Reads members of the service's JSON answers in place rather than copying them. truthy decides
 * whether a value counts as set. member finds a key without copying, and member_set and text_or
 * build on the two. take_or moves a value out, and dump_body gives the compact text form.
 */
#include "service_api/json_members.h"

namespace orvantix::api_client {

using json::Json;

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        // A discarded value, like null, is never set.
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        default:
            // Arrays and objects are set only when they hold at least one element.
            return !value.empty();
    }
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool member_set(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && truthy(*value);
}

Json take_or(Json& object, std::string_view key, Json fallback) {
    if (object.is_object()) {
        const auto it = object.find(key);
        if (it != object.end()) {
            // The key stays in `object`; only its value is moved out.
            return std::move(*it);
        }
    }
    return fallback;
}

std::string text_or(const Json& object, std::string_view key, std::string fallback) {
    const Json* value = member(object, key);
    if (value == nullptr || !truthy(*value)) {
        return fallback;
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    // A set value that is not a string is given as compact JSON: 2 gives "2", and [1] gives "[1]".
    return dump_body(*value);
}

std::string dump_body(const Json& value) {
    // An indent of -1 gives one line, false keeps non-ASCII text as UTF-8, and replace puts U+FFFD
    // for invalid bytes instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvantix::api_client
