// The optional environment file beside the program: KEY=VALUE lines that fill in variables the
// environment does not hold yet, read before any other part of the client looks at a variable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvantix::env_file {

// One line of the file as a setting, or nothing for a line that is not one (blank, a comment
// starting with "#", no "=", a name that is not [A-Za-z_][A-Za-z0-9_]*, bytes that are not
// UTF-8, a NUL). Blanks around the name and the value are dropped, as are a leading "export "
// and one pair of matching quotes ('...' or "...") around the whole value; nothing inside is
// expanded.
std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line);

// Sets every setting of `file` whose variable is not set yet (an empty value counts as set).
// A missing or unreadable file changes nothing and reports nothing; so does one refused unread
// (not a regular file, or over file_bounds::kEnvFile), which the refusal log is told of.
void load(const std::filesystem::path& file);

}  // namespace orvantix::env_file
