/*
 * Two programs run through run_pkexec_program, both with the launcher as their sibling, so the
 * launcher must already be root's alone before pkexec is asked: one writes the user's autostart
 * rule naming that launcher, the other removes it. Each checks its arguments both as the user and
 * as root, and names the rule file only by the uid that pkexec supplied; neither has a
 * before_pkexec step.
 */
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

// Opened as a real directory rather than O_PATH; the rule file is then written or removed relative
// to this descriptor. On failure the result is invalid and `error` holds the reason.
platform::UniqueFd open_rules_folder(std::string& error) {
    platform::UniqueFd rules(
        ::open(platform::kPolkitRulesFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rules) {
        error = std::string("не удалось открыть ") + platform::kPolkitRulesFolder + ": " +
                std::strerror(errno);
    }
    return rules;
}

int write_rule(const ProgramFolder& folder, const platform::UserAccount& user) {
    // The rule names the launcher beside this program: it must be root's alone, as the launcher
    // itself checks when it runs.
    std::string error;
    // Only the check matters here; the descriptor it opens is closed straight away.
    if (!open_trusted_program(folder, platform::kLauncherFile, error)) {
        return refuse(platform::kAutostartRuleFile, error);
    }
    const auto rules = open_rules_folder(error);
    if (!rules) {
        return refuse(platform::kAutostartRuleFile, error);
    }
    const std::string launcher = folder.path_of(platform::kLauncherFile);
    // Exit status 0 when the file is written, otherwise kRefused with the reason printed.
    return write_rule_file(rules.get(), platform::autostart_rule_file(user.uid),
                           autostart_rule(launcher, user.name), error)
               ? 0
               : refuse(platform::kAutostartRuleFile, error);
}

int remove_rule(const platform::UserAccount& user) {
    // The file is named by the uid pkexec vouches for: no argument can name another user's.
    std::string error;
    const auto rules = open_rules_folder(error);
    if (!rules) {
        return refuse(platform::kAutostartOffFile, error);
    }
    return remove_rule_file(rules.get(), platform::autostart_rule_file(user.uid), error)
               ? 0
               : refuse(platform::kAutostartOffFile, error);
}

}  // namespace

int run_rule_program(int argc, char** argv) {
    // argc is checked first, so argv[1] is only read when it exists; "enable" alone is accepted,
    // and the root copy checks it again.
    if (argc != 2 || std::string_view(argv[1]) != "enable") {
        return refuse(platform::kAutostartRuleFile, "ожидается enable");
    }
    // The empty before_pkexec means a user's start always goes through pkexec, and the caller's
    // environment is ignored as root.
    return run_pkexec_program({platform::kAutostartRuleFile,
                               platform::kLauncherFile,
                               [](const ProgramFolder& folder, const platform::UserAccount& user,
                                  const std::string&) { return write_rule(folder, user); },
                               {}},  // always through pkexec: this program is never the logon start
                              argc, argv);
}

int run_rule_off_program(int argc, char** argv) {
    // An argc of 0 is refused too, not only extra arguments.
    if (argc != 1) {
        return refuse(platform::kAutostartOffFile, "аргументы не ожидаются");
    }
    return run_pkexec_program({platform::kAutostartOffFile,
                               platform::kLauncherFile,
                               [](const ProgramFolder&, const platform::UserAccount& user,
                                  const std::string&) { return remove_rule(user); },
                               {}},
                              argc, argv);
}

}  // namespace orvantix::elevate
