// The text of desktop entry files: the command line of the "Exec" key and the reading of a key
// of the "Desktop Entry" group. Strict in both directions: what cannot be written unambiguously
// is refused, and what a launcher might read otherwise than we do is malformed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::platform::desktop_entry {

// The "Exec" value that runs `argv` (the program first), ready to stand after "Exec=". An
// argument is quoted when it is empty or holds a reserved character. nullopt when it cannot be
// written: an empty program or one holding "=", a control or non-ASCII character (string values
// are ASCII), or "%" in an argument that needs quotes (field codes there are undefined).
std::optional<std::string> exec_value(const std::vector<std::string>& argv);

// The arguments of an "Exec" value as written in the file. Throws InvalidValueError for anything
// outside the rules: a character or escape that a string value may not hold, an unquoted
// reserved character, a quote that is not closed or does not enclose a whole argument, an
// unescaped "`" or "$" inside quotes, and any field code but "%%" (launchers fill them in; an
// entry that uses them is not one a launcher runs as written).
std::vector<std::string> parse_exec(std::string_view value);

// A value written for the file: backslashes escaped and a leading blank kept. nullopt when the
// text holds a control character.
std::optional<std::string> escape_value(std::string_view text);

// The raw value of the first `key` of the "Desktop Entry" group, nullopt when the group has
// none. Throws InvalidValueError when the text is not a desktop entry: that group is not the
// first, or a line is neither a group, a key, a comment nor blank.
std::optional<std::string> find_key(std::string_view file, std::string_view key);

}  // namespace orvantix::platform::desktop_entry
