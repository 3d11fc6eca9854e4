/*
 * Converts between argument lists and Exec values, and finds one key in the Desktop Entry group.
 * An Exec value has two layers: arguments are quoted and escaped as a command line, then the whole
 * line gets the backslash escaping of string values. exec_value quotes first and string-escapes
 * last; parse_exec undoes them in the opposite order, calling unescape_string and then splitting
 * on blanks. Parsing checks everything in one pass and throws through malformed at the first
 * breach.
 */
#include "platform/linux/desktop/desktop_entry.h"

#include "base/errors.h"

namespace orvantix::platform::desktop_entry {

namespace {

// Characters that make a launcher treat an unquoted argument otherwise than as plain text.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that need a backslash inside quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

bool is_control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}
// Printable ASCII including the blank; any byte of 0x80 or more fails, so UTF-8 text is never
// accepted.
bool is_ascii_text(char c) {
    return !is_control(c) && static_cast<unsigned char>(c) < 0x80;
}

bool reserved(char c) {
    return kReserved.find(c) != std::string_view::npos;
}

[[noreturn]] void malformed(const std::string& why) {
    throw InvalidValueError("Неверная строка Exec: " + why);
}

// Undoes the escapes of string values, which come before the quoting of arguments.
std::string unescape_string(std::string_view value) {
    // Only two escapes are known: a\sb\\c becomes a b\c.
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (!is_ascii_text(c)) {
            malformed("недопустимый символ");
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == value.size()) {
            malformed("обратная косая черта в конце");
        }
        switch (value[i]) {
            case 's':
                out += ' ';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // \n, \t and \r would give control characters, which a string value may not hold.
                malformed("недопустимая escape-последовательность");
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> exec_value(const std::vector<std::string>& argv) {
    // The program must be non-empty and hold no "=", the same rule parse_exec applies to the first
    // argument.
    if (argv.empty() || argv[0].empty() || argv[0].find('=') != std::string::npos) {
        return std::nullopt;
    }
    std::string line;
    for (const std::string& arg : argv) {
        // An empty argument is quoted so that it is written as "" and not lost between blanks.
        bool quote = arg.empty();
        for (const char c : arg) {
            if (!is_ascii_text(c)) {
                return std::nullopt;
            }
            quote = quote || reserved(c);
        }
        if (!line.empty()) {
            line += ' ';
        }
        // A "%" inside quotes cannot be written, since parse_exec rejects every field code there;
        // outside quotes it is doubled below.
        if (quote && arg.find('%') != std::string::npos) {
            return std::nullopt;
        }
        if (quote) {
            line += '"';
        }
        for (const char c : arg) {
            // Inside quotes the four characters ", `, $ and backslash get a backslash; outside
            // quotes none of them can occur, as each is reserved.
            if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) {
                line += '\\';
            }
            line += c == '%' ? std::string("%%") : std::string(1, c);
        }
        if (quote) {
            line += '"';
        }
    }
    // The string escape comes last on writing, since it is undone first on reading.
    std::string escaped;
    // Trace for the argument a b\c: quoting gave "a b\\c" with two backslashes, and this loop
    // doubles each again, giving four in the file.
    for (const char c : line) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return escaped;
}

std::vector<std::string> parse_exec(std::string_view value) {
    const std::string line = unescape_string(value);
    std::vector<std::string> argv;
    size_t i = 0;
    for (;;) {
        // Only the blank separates arguments; a tab outside quotes is reserved and so malformed.
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        std::string arg;
        if (line[i] == '"') {
            for (++i;; ++i) {
                if (i == line.size()) {
                    malformed("кавычка не закрыта");
                }
                const char c = line[i];
                if (c == '"') {
                    ++i;
                    break;
                }
                if (c == '\\') {
                    // A backslash inside quotes must precede one of ", `, $ or backslash, and
                    // yields that character alone.
                    if (++i == line.size() ||
                        kEscapedInQuotes.find(line[i]) == std::string_view::npos) {
                        malformed("недопустимая обратная косая черта в кавычках");
                    }
                    arg += line[i];
                    continue;
                }
                if (c == '`' || c == '$') {
                    malformed("неэкранированный символ в кавычках");
                }
                // Even "%%" is refused inside quotes, matching exec_value, which never writes it
                // there.
                if (c == '%') {
                    malformed("код поля в кавычках");
                }
                arg += c;
            }
            // The closing quote must end the argument: "a"b is malformed.
            if (i < line.size() && line[i] != ' ') {
                malformed("кавычки не охватывают аргумент целиком");
            }
        } else {
            for (; i < line.size() && line[i] != ' '; ++i) {
                const char c = line[i];
                if (reserved(c)) {
                    malformed("зарезервированный символ вне кавычек");
                }
                // Outside quotes "%%" stands for one "%": 50%% becomes 50%, while 50% or %u is
                // malformed.
                if (c == '%') {
                    if (++i == line.size() || line[i] != '%') {
                        malformed("код поля");
                    }
                }
                arg += c;
            }
        }
        if (argv.empty() && (arg.empty() || arg.find('=') != std::string::npos)) {
            malformed("недопустимое имя программы");
        }
        argv.push_back(std::move(arg));
    }
    // An empty or all-blank value gives an empty list, not an error.
    return argv;
}

std::optional<std::string> escape_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (is_control(c)) {
            return std::nullopt;
        }
        // Only the very first character can become \s: two leading blanks are written as \s and
        // then a plain blank.
        if (c == ' ' && out.empty()) {
            out += "\\s";
        } else {
            // Only control characters are refused here; non-ASCII text passes, unlike in
            // exec_value.
            out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
    }
    return out;
}

std::optional<std::string> find_key(std::string_view file, std::string_view key) {
    bool in_group = false;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string_view::npos) {
            end = file.size();
        }
        const std::string_view line = file.substr(start, end - start);
        start = end + 1;
        // A "#" counts as a comment only in the first column; an indented one is read as a key
        // line and then needs an "=".
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            // A second group header ends the search, so lines after it are never checked.
            if (in_group) {
                break;
            }
            if (line != "[Desktop Entry]") {
                throw InvalidValueError("Файл не является описанием приложения");
            }
            in_group = true;
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_group || eq == std::string_view::npos) {
            throw InvalidValueError("Файл не является описанием приложения");
        }
        // Blanks around "=" belong to neither side.
        std::string_view name = line.substr(0, eq);
        // Only trailing blanks of the name and leading blanks of the value are dropped: "Exec = a
        // " gives the value "a ".
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        if (name != key) {
            continue;
        }
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        // The first matching key wins, and its value comes back still string-escaped, as
        // parse_exec expects.
        return std::string(value);
    }
    // A text with no group header at all, such as an empty file, is refused too.
    if (!in_group) {
        throw InvalidValueError("Файл не является описанием приложения");
    }
    return std::nullopt;
}

}  // namespace orvantix::platform::desktop_entry
