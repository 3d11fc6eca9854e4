/*
 * Splits a program by its real, effective and saved uids: as a plain user it checks its folder and
 * its sibling, lets before_pkexec end it early, and otherwise reruns itself through the elevator
 * with the same arguments; as full root it resolves the asking user from PKEXEC_UID, that user's
 * environment and its folder, in that order, before handing all three to as_root.
 */
#include "elevate/pkexec_program.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "elevate/caller.h"
#include "elevate/refusal.h"
#include "elevate/through_pkexec.h"
#include "platform/elevation.h"

namespace orvantix::elevate {

namespace {

int run_as_root(const PkexecProgram& program) {
    const auto refuse = [&](const std::string& reason) {
        return elevate::refuse(program.name, reason);
    };
    // pkexec sets PKEXEC_UID; without it there is no user on whose behalf to act.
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
    // The asking user's environment for this uid, or a reason in `error`; nothing runs before it
    // is known.
    const auto caller_environ = caller_environment(*uid, error);
    if (!caller_environ) {
        return refuse(error);
    }
    const auto folder = open_program_folder(error);
    if (!folder) {
        return refuse(error);
    }
    return program.as_root(*folder, *user, *caller_environ);
}

}  // namespace

int run_pkexec_program(const PkexecProgram& program, int argc, char** argv) {
    // Any exception thrown here, even one from a failed allocation, ends as a refusal with
    // kRefused and never reaches terminate.
    try {
        uid_t real = 0;
        uid_t effective = 0;
        uid_t saved = 0;
        ::getresuid(&real, &effective, &saved);
        // All three uids must be non-zero for the user path and all three zero for the root path;
        // any mix is refused below.
        if (real != 0 && effective != 0 && saved != 0) {
            // The copy as root would refuse an untrusted folder: refuse it before anybody is
            // asked for a password.
            std::string error;
            const auto folder = open_program_folder(error);
            if (!folder) {
                return refuse(program.name, error);
            }
            platform::UniqueFd sibling = open_trusted_program(*folder, program.sibling, error);
            if (!sibling) {
                return refuse(program.name, error);
            }
            if (program.before_pkexec) {
                // A status ends the program here; the callee may take `sibling` out of its
                // UniqueFd, as the launcher does when it execs the client.
                if (const auto status = program.before_pkexec(*folder, sibling)) {
                    return *status;
                }
            }
            // When argc is 0, argv+1 would lie past argv's terminating null, so an empty argument
            // list is used instead.
            static char* no_args[] = {nullptr};
            return run_through_elevator(program.name, platform::kElevatorPath,
                                        argc > 0 ? argv + 1 : no_args);
        }
        // Installed set-uid or otherwise half root: the caller chose the environment.
        if (real != 0 || effective != 0 || saved != 0) {
            return refuse(program.name, "программа не должна быть set-uid");
        }
        // Reached only when all three uids are 0.
        return run_as_root(program);
    } catch (const std::exception& e) {
        return refuse(program.name, e.what());
    }
}

}  // namespace orvantix::elevate
