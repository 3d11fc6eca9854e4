// How the service's answers are read: which member counts as set, which default a missing member
// gets, and the text form of a member that is not a text.
#pragma once

#include <string>
#include <string_view>

#include "base/json_text.h"

namespace orvantix::api_client {

// "Set": present and none of null, false, numeric zero, "", [] and {}. The text "false" is set.
bool truthy(const json::Json& value);

// The member unchanged when present (null included), else `fallback`. A non-object has no members.
json::Json get_or(const json::Json& object, std::string_view key, json::Json fallback);

// The member as text when set, else `fallback`: a text as it stands, any other value as its JSON
// form (a number in decimal: 2 -> "2", 2.5 -> "2.5").
std::string text_or(const json::Json& object, std::string_view key, std::string fallback = {});

// Request bodies: the compact JSON form, invalid UTF-8 in a text replaced rather than refused.
std::string dump_body(const json::Json& value);

}  // namespace orvantix::api_client
