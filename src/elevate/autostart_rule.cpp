#include "elevate/autostart_rule.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/elevation.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "platform/user_account.h"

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

namespace {

// A rule's text around its two literals: before the launcher's, between the two, after the
// user's.
struct RuleForm {
    std::string_view head;
    std::string_view middle;
    std::string_view tail;
};

// The forms spell the action out: rules already written keep the id they were written with, so
// another id is another form.
static_assert(std::string_view(platform::kPolkitActionId) == "org.orvantix.vpn.elevate");

constexpr RuleForm kThisForm = {
    "polkit.addRule(function(action, subject) {\n"
    "    if (action.id == \"org.orvantix.vpn.elevate\" &&\n"
    "        ((action.lookup(\"program\") == ",
    " &&\n"
    "          action.lookup(\"user\") == \"root\") ||\n"
    "         (action.lookup(\"program\") === undefined &&\n"
    "          action.lookup(\"user\") === undefined)) &&\n"
    "        subject.user == ",
    " &&\n"
    "        subject.local && subject.active) {\n"
    "        return polkit.Result.YES;\n"
    "    }\n"
    "});\n",
};

// Every form an earlier build wrote, exactly as it wrote it, oldest first.
constexpr RuleForm kEarlierForms[] = {
    // Any session, any target user.
    {
        "polkit.addRule(function(action, subject) {\n"
        "    if (action.id == \"org.orvantix.vpn.elevate\" &&\n"
        "        action.lookup(\"program\") == ",
        " &&\n"
        "        subject.user == ",
        ") {\n"
        "        return polkit.Result.YES;\n"
        "    }\n"
        "});\n",
    },
    // Root as the target and a local active session, but no answer for a check without details.
    {
        "polkit.addRule(function(action, subject) {\n"
        "    if (action.id == \"org.orvantix.vpn.elevate\" &&\n"
        "        action.lookup(\"program\") == ",
        " &&\n"
        "        action.lookup(\"user\") == \"root\" &&\n"
        "        subject.user == ",
        " &&\n"
        "        subject.local && subject.active) {\n"
        "        return polkit.Result.YES;\n"
        "    }\n"
        "});\n",
    },
};

std::string render(const RuleForm& form, std::string_view launcher, std::string_view user) {
    return std::string(form.head) + js_string_literal(launcher) + std::string(form.middle) +
           js_string_literal(user) + std::string(form.tail);
}

}  // namespace

std::string autostart_rule(std::string_view launcher, std::string_view user) {
    return render(kThisForm, launcher, user);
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

// `text` read back as a rule of `form`: the launcher and the user it names.
std::optional<std::pair<std::string, std::string>> read_as(const RuleForm& form,
                                                           std::string_view text) {
    if (!text.starts_with(form.head)) {
        return std::nullopt;
    }
    std::size_t at = form.head.size();
    auto launcher = read_literal(text, at);
    if (!launcher || !text.substr(at).starts_with(form.middle)) {
        return std::nullopt;
    }
    at += form.middle.size();
    auto user = read_literal(text, at);
    if (!user || text.substr(at) != form.tail) {
        return std::nullopt;
    }
    // Each value spelt only as js_string_literal spells it (no other escape, no upper-case hex).
    if (render(form, *launcher, *user) != text) {
        return std::nullopt;
    }
    return std::pair{std::move(*launcher), std::move(*user)};
}

// Larger than any rule: a bound for reading one.
constexpr std::size_t kRuleMax = 64 * 1024;

// What reading a rule file gave.
struct RuleFile {
    std::optional<std::string> text;  // none: left as it is, for `why`
    std::string why;
    bool failed = false;  // could not be read
};

RuleFile unreadable(const char* what) {
    return {std::nullopt, std::string(what) + ": " + std::strerror(errno), true};
}

// The regular file `name` in `dir`, whole, when it holds at most kRuleMax bytes.
RuleFile read_rule_file(int dir, const char* name) {
    platform::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) {
            return {std::nullopt, "ссылка", false};
        }
        return unreadable("не удалось открыть");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return unreadable("не удалось прочитать");
    }
    if (!S_ISREG(st.st_mode)) {
        return {std::nullopt, "не обычный файл", false};
    }
    if (static_cast<std::size_t>(st.st_size) > kRuleMax) {
        return {std::nullopt, "больше любого правила", false};
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return unreadable("не удалось прочитать");
        }
        if (text.size() + static_cast<std::size_t>(n) > kRuleMax) {
            return {std::nullopt, "больше любого правила", false};
        }
        if (n == 0) {
            return {std::move(text), {}, false};
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The uid part of `name` when it is where platform::autostart_rule_file puts a user's rule (digits
// only); none for any other name.
std::optional<std::string> rule_name_uid(std::string_view name) {
    constexpr std::string_view kHead = platform::kAutostartRuleHead;
    constexpr std::string_view kTail = platform::kAutostartRuleTail;
    if (!name.starts_with(kHead) || !name.ends_with(kTail) ||
        name.size() == kHead.size() + kTail.size()) {
        return std::nullopt;
    }
    const std::string_view uid =
        name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    if (uid.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(uid);
}

}  // namespace

std::optional<WrittenRule> current_rule(std::string_view text) {
    for (const RuleForm& form : kEarlierForms) {
        if (auto named = read_as(form, text)) {
            return WrittenRule{named->second, autostart_rule(named->first, named->second)};
        }
    }
    if (auto named = read_as(kThisForm, text)) {
        return WrittenRule{std::move(named->second), std::string(text)};
    }
    return std::nullopt;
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
        const auto uid_text = rule_name_uid(name);
        if (!uid_text) {
            continue;
        }
        const auto left = [&](const std::string& why) {
            log += "оставлено как есть: " + name + " (" + why + ")\n";
        };
        const RuleFile file = read_rule_file(dir, name.c_str());
        if (!file.text) {
            left(file.why);
            all = all && !file.failed;
            continue;
        }
        const auto rule = current_rule(*file.text);
        if (!rule) {
            left("не правило автозапуска, записанное программой");
            continue;
        }
        // A rule under another uid's name is never removed by its user's switch-off.
        uid_t uid = 0;
        const char* const digits_end = uid_text->data() + uid_text->size();
        const std::from_chars_result parsed = std::from_chars(uid_text->data(), digits_end, uid);
        const bool read = parsed.ec == std::errc() && parsed.ptr == digits_end;
        const auto account = read ? platform::look_up_user(uid) : std::nullopt;
        if (!account || name != platform::autostart_rule_file(uid) || account->name != rule->user) {
            left("в имени не uid пользователя из правила");
            continue;
        }
        if (rule->current == *file.text) {
            continue;
        }
        std::string error;
        if (write_rule_file(dir, name, rule->current, error)) {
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
