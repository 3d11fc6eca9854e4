#include "elevate/autostart_rule.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/elevation.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace orvantix::elevate {

std::string js_string_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            // U+2028 and U+2029 end a line inside a literal for older JavaScript engines.
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string autostart_rule(std::string_view launcher, std::string_view user) {
    return std::string("polkit.addRule(function(action, subject) {\n") +
           "    if (action.id == " + js_string_literal(platform::kPolkitActionId) + " &&\n" +
           "        ((action.lookup(\"program\") == " + js_string_literal(launcher) + " &&\n" +
           "          action.lookup(\"user\") == \"root\") ||\n" +
           "         (action.lookup(\"program\") === undefined &&\n" +
           "          action.lookup(\"user\") === undefined)) &&\n" +
           "        subject.user == " + js_string_literal(user) + " &&\n" +
           "        subject.local && subject.active) {\n" + "        return polkit.Result.YES;\n" +
           "    }\n" + "});\n";
}

namespace {

// The string literal that starts at `at` in `text`, as js_string_literal writes one, read back;
// `at` moves past it. nullopt for anything else.
std::optional<std::string> read_literal(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            at = i + 1;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        const char escaped = text[++i];
        if (escaped == '"' || escaped == '\\') {
            out += escaped;
        } else if (escaped == 'u' && i + 4 < text.size()) {
            unsigned code = 0;
            for (std::size_t k = 1; k <= 4; ++k) {
                const char h = text[i + k];
                const int digit = h >= '0' && h <= '9'   ? h - '0'
                                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                         : -1;
                if (digit < 0) {
                    return std::nullopt;
                }
                code = code * 16 + static_cast<unsigned>(digit);
            }
            i += 4;
            // Only what js_string_literal escapes: control characters, U+2028 and U+2029.
            if (code < 0x20 || code == 0x7f) {
                out += static_cast<char>(code);
            } else if (code == 0x2028 || code == 0x2029) {
                out += code == 0x2028 ? "\xe2\x80\xa8" : "\xe2\x80\xa9";
            } else {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The literal that follows `marker` in `text`.
std::optional<std::string> literal_after(std::string_view text, std::string_view marker) {
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    at += marker.size();
    return read_literal(text, at);
}

// Larger than any rule: a bound for reading one.
constexpr std::size_t kRuleMax = 64 * 1024;

// The regular file `name` in `dir`, whole, when it holds at most kRuleMax bytes.
std::optional<std::string> read_rule_file(int dir, const char* name) {
    platform::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kRuleMax) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kRuleMax) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Whether `name` is a user's autostart rule, as platform::autostart_rule_file names it.
bool is_rule_name(std::string_view name) {
    constexpr std::string_view kHead = platform::kAutostartRuleHead;
    constexpr std::string_view kTail = platform::kAutostartRuleTail;
    if (!name.starts_with(kHead) || !name.ends_with(kTail) ||
        name.size() == kHead.size() + kTail.size()) {
        return false;
    }
    const std::string_view uid =
        name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    return uid.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> current_rule(std::string_view text) {
    const std::string action = "action.id == " + js_string_literal(platform::kPolkitActionId);
    if (!text.starts_with("polkit.addRule(function(action, subject) {\n") ||
        text.find(action) == std::string_view::npos) {
        return std::nullopt;
    }
    const auto launcher = literal_after(text, "action.lookup(\"program\") == ");
    const auto user = literal_after(text, "subject.user == ");
    if (!launcher || !user) {
        return std::nullopt;
    }
    return autostart_rule(*launcher, *user);
}

bool upgrade_rules(int dir, std::string& log) {
    // The listing through a descriptor of its own: readdir moves its offset.
    platform::UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
    if (entries == nullptr) {
        log += std::string("не удалось прочитать папку правил: ") + std::strerror(errno) + "\n";
        return false;
    }
    listing.release();
    bool all = true;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (!is_rule_name(name)) {
            continue;
        }
        const auto text = read_rule_file(dir, name.c_str());
        const auto current = text ? current_rule(*text) : std::nullopt;
        std::string error;
        if (!current) {
            log += "оставлено как есть (не правило автозапуска): " + name + "\n";
        } else if (*current == *text) {
            continue;
        } else if (write_rule_file(dir, name, *current, error)) {
            log += "правило обновлено: " + name + "\n";
        } else {
            log += error + "\n";
            all = false;
        }
    }
    ::closedir(entries);
    return all;
}

bool write_rule_file(int dir, const std::string& file, std::string_view text, std::string& error) {
    // polkitd reads only names ending in ".rules": a half-written temporary file is never a rule.
    const std::string temp = "." + file + ".tmp";
    const auto failed = [&](const char* what) {
        error = std::string("не удалось записать правило ") + file + " (" + what +
                "): " + std::strerror(errno);
        ::unlinkat(dir, temp.c_str(), 0);
        return false;
    };
    // A temporary file left behind by a run that was killed.
    ::unlinkat(dir, temp.c_str(), 0);
    platform::UniqueFd fd(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return failed("open");
    }
    // Whatever the umask and the folder's group: root's file, readable by polkitd.
    if (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0644) != 0) {
        return failed("chown");
    }
    if (!platform::write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
        return failed("write");
    }
    if (::close(fd.release()) != 0) {
        return failed("close");
    }
    if (::renameat(dir, temp.c_str(), dir, file.c_str()) != 0) {
        return failed("rename");
    }
    ::fsync(dir);
    return true;
}

bool remove_rule_file(int dir, const std::string& file, std::string& error) {
    if (::unlinkat(dir, file.c_str(), 0) != 0 && errno != ENOENT) {
        error = "не удалось удалить правило " + file + ": " + std::strerror(errno);
        return false;
    }
    ::fsync(dir);
    return true;
}

}  // namespace orvantix::elevate
