#include "elevate/autostart_rule.h"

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
