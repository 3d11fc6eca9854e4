// How the service's answers are read: which member counts as set, which default a missing member
// gets, and the text form of a member that is not a text. Members are looked at in place or moved
// out, never copied: an answer may be large.
#pragma once

#include <string>
#include <string_view>

#include "base/json_text.h"

namespace orvantix::api_client {

// "Set": present and none of null, false, numeric zero, "", [] and {}. The text "false" is set.
bool truthy(const json::Json& value);

// The member in place (null included), or nullptr when absent. A non-object has no members.
const json::Json* member(const json::Json& object, std::string_view key);

// Whether the member is present and set.
bool member_set(const json::Json& object, std::string_view key);

// The member moved out of `object` when present (null included), else `fallback`.
json::Json take_or(json::Json& object, std::string_view key, json::Json fallback);

// The member as text when set, else `fallback`: a text as it stands, any other value as its JSON
// form (a number in decimal: 2 -> "2", 2.5 -> "2.5").
std::string text_or(const json::Json& object, std::string_view key, std::string fallback = {});

// Request bodies: the compact JSON form, invalid UTF-8 in a text replaced rather than refused.
std::string dump_body(const json::Json& value);

}  // namespace orvantix::api_client
