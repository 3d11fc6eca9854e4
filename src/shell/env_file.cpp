/*
 * Reads the environment file and sets the variables it names. parse_line turns one line into a
 * name and a value, or rejects it. load reads the whole file within its size bound, splits it at
 * each '\n' and passes every piece to parse_line. Variables already in the environment are never
 * replaced. When a name repeats in the file, the first line that sets it wins, because later lines
 * find the variable already set.
 */
#include "shell/env_file.h"

#include <cstdlib>

#include "base/text.h"
#include "platform/own_file.h"
#include "platform/own_file_bounds.h"

namespace orvantix::env_file {

namespace {

// Accepts "_x1" and "Path". Rejects "", "1A" and "A-B".
bool is_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (const char c : name) {
        const bool ok =
            c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

// Trims only spaces, tabs and CR, so lines ending in CRLF lose their CR. A line made only of
// blanks becomes empty.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
    if (!text::is_valid_utf8(line) || line.find('\0') != std::string_view::npos)
        return std::nullopt;
    line = trim(line);
    if (line.empty() || line.front() == '#')
        return std::nullopt;
    // Strips the 7 characters of "export " or "export\t". "exportFOO=1" keeps the prefix and
    // yields the name "exportFOO".
    if (line.starts_with("export ") || line.starts_with("export\t"))
        line = trim(line.substr(7));
    // Splits at the first '=', so "A=b=c" yields the name "A" and the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (!is_name(name))
        return std::nullopt;
    // Quotes are removed only when both ends are the same quote character. "\"abc'" and a lone '"'
    // are kept as they stand.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::pair{std::string(name), std::string(value)};
}

void load(const std::filesystem::path& file) {
    const platform::OwnFile read = platform::read_own_file(file, platform::file_bounds::kEnvFile);
    if (!read.read())
        return;
    std::string_view rest = read.bytes;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // When there is no '\n', end is npos and substr takes the rest, so a last line without a
        // line break is still read.
        if (auto setting = parse_line(rest.substr(0, end)))
            ::setenv(setting->first.c_str(), setting->second.c_str(), 0);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
}

}  // namespace orvantix::env_file
