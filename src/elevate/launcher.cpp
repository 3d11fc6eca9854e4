#include "elevate/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "elevate/autostart_rule.h"
#include "elevate/caller.h"
#include "elevate/client_environment.h"
#include "elevate/network_rights.h"
#include "elevate/program_folder.h"
#include "elevate/through_pkexec.h"
#include "platform/c_strings.h"
#include "platform/elevation.h"
#include "platform/executable_names.h"
#include "platform/linux/process_sys.h"
#include "platform/unique_fd.h"
#include "platform/user_account.h"

namespace orvantix::elevate {

namespace {

// pkexec's own status for "not authorised": the client that asked reads it as "nothing was
// started" and goes on, instead of ending for a copy that never comes.
constexpr int kRefused = 127;

// "--autostart-rule ...": the rule mode, not a start of the client.
bool rule_mode(int argc, char** argv) {
    return argc > 1 && argv[1] == std::string_view(platform::kRuleModeOption);
}

int refuse(const std::string& reason) {
    std::fprintf(stderr, "orvantix-vpn-elevate: %s\n", reason.c_str());
    return kRefused;
}

int start_client(const ProgramFolder& folder, const platform::UserAccount& user,
                 const std::string& caller_environ, int argc, char** argv) {
    std::string error;
    const platform::UniqueFd client = open_trusted_program(folder, platform::kClientFile, error);
    if (!client) {
        return refuse(error);
    }
    std::vector<std::string> args = {folder.path_of(platform::kClientFile)};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<std::string> env = client_environment(caller_environ, user);
    std::vector<char*> argv_ptrs = platform::null_terminated(args);
    std::vector<char*> env_ptrs = platform::null_terminated(env);

    if (!become_user_with_network_rights(user, error)) {
        return refuse(error);
    }
    // Root's working folder is none of the user's business; the home folder may be missing.
    if (::chdir(user.home.c_str()) != 0 && ::chdir("/") != 0) {
        return refuse(std::string("не удалось сменить папку: ") + std::strerror(errno));
    }
    // Nothing a root process was handed passes to the user's process (pkexec itself leaves
    // none; another caller might).
    const int keep = client.get();
    platform::linux_sys::close_fds_except(&keep, 1);
    ::fexecve(client.get(), argv_ptrs.data(), env_ptrs.data());
    return refuse("не удалось запустить " + args.front() + ": " + std::strerror(errno));
}

int change_rule(const ProgramFolder& folder, const platform::UserAccount& user, bool enable) {
    platform::UniqueFd rules(
        ::open(platform::kPolkitRulesFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rules) {
        return refuse(std::string("не удалось открыть ") + platform::kPolkitRulesFolder + ": " +
                      std::strerror(errno));
    }
    std::string error;
    const std::string file = platform::autostart_rule_file(user.uid);
    const bool done = enable ? write_rule_file(rules.get(), file,
                                               autostart_rule(folder.launcher, user.name), error)
                             : remove_rule_file(rules.get(), file, error);
    return done ? 0 : refuse(error);
}

int run_as_root(int argc, char** argv) {
    const char* uid_text = std::getenv("PKEXEC_UID");
    if (uid_text == nullptr) {
        return refuse(
            "от root без pkexec (нет PKEXEC_UID) не запускается; запускайте от имени пользователя");
    }
    const auto uid = platform::parse_user_uid(uid_text);
    if (!uid) {
        return refuse(std::string("PKEXEC_UID не называет пользователя, кроме root: ") + uid_text);
    }
    const auto user = platform::look_up_user(*uid);
    if (!user) {
        return refuse("нет пользователя с uid " + std::to_string(*uid));
    }
    std::string error;
    const auto caller_environ = caller_environment(*uid, error);
    if (!caller_environ) {
        return refuse(error);
    }
    const auto folder = open_program_folder(error);
    if (!folder) {
        return refuse(error);
    }
    if (rule_mode(argc, argv)) {
        const std::string_view action = argc == 3 ? argv[2] : "";
        if (action != "enable" && action != "disable") {
            return refuse(std::string("ожидается ") + platform::kRuleModeOption + " enable или " +
                          platform::kRuleModeOption + " disable");
        }
        return change_rule(*folder, *user, action == "enable");
    }
    return start_client(*folder, *user, *caller_environ, argc, argv);
}

}  // namespace

int run_launcher(int argc, char** argv) {
    try {
        uid_t real = 0;
        uid_t effective = 0;
        uid_t saved = 0;
        ::getresuid(&real, &effective, &saved);
        if (real != 0 && effective != 0 && saved != 0) {
            // The copy as root would refuse an untrusted folder: refuse it before anybody is
            // asked for a password.
            std::string error;
            const auto folder = open_program_folder(error);
            if (!folder) {
                return refuse(error);
            }
            if (!rule_mode(argc, argv) &&
                !open_trusted_program(*folder, platform::kClientFile, error)) {
                return refuse(error);
            }
            static char* no_args[] = {nullptr};
            return run_through_elevator(platform::kElevatorPath, argc > 0 ? argv + 1 : no_args);
        }
        // Installed set-uid or otherwise half root: the caller chose the environment.
        if (real != 0 || effective != 0 || saved != 0) {
            return refuse("программа не должна быть set-uid");
        }
        return run_as_root(argc, argv);
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
}

}  // namespace orvantix::elevate
