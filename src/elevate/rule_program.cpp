#include "elevate/rule_program.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "elevate/autostart_rule.h"
#include "elevate/pkexec_program.h"
#include "elevate/refusal.h"
#include "platform/elevation.h"
#include "platform/unique_fd.h"

namespace orvantix::elevate {

namespace {

int refuse(const std::string& reason) {
    return elevate::refuse(platform::kAutostartRuleFile, reason);
}

int change_rule(const ProgramFolder& folder, const platform::UserAccount& user, bool enable) {
    // The rule names the launcher beside this program: it must be root's alone, as the launcher
    // itself checks when it runs.
    std::string error;
    if (!open_trusted_program(folder, platform::kLauncherFile, error)) {
        return refuse(error);
    }
    platform::UniqueFd rules(
        ::open(platform::kPolkitRulesFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rules) {
        return refuse(std::string("не удалось открыть ") + platform::kPolkitRulesFolder + ": " +
                      std::strerror(errno));
    }
    const std::string file = platform::autostart_rule_file(user.uid);
    const std::string launcher = folder.path_of(platform::kLauncherFile);
    const bool done =
        enable ? write_rule_file(rules.get(), file, autostart_rule(launcher, user.name), error)
               : remove_rule_file(rules.get(), file, error);
    return done ? 0 : refuse(error);
}

}  // namespace

int run_rule_program(int argc, char** argv) {
    const std::string_view verb = argc == 2 ? argv[1] : "";
    if (verb != "enable" && verb != "disable") {
        return refuse("ожидается enable или disable");
    }
    const bool enable = verb == "enable";
    return run_pkexec_program(
        {platform::kAutostartRuleFile,
         platform::kLauncherFile,
         [enable](const ProgramFolder& folder, const platform::UserAccount& user,
                  const std::string&) { return change_rule(folder, user, enable); },
         {}},  // always through pkexec: this program is never the logon start
        argc, argv);
}

}  // namespace orvantix::elevate
