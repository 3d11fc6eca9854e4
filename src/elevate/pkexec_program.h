// A program of the program folder that pkexec runs as root: the launcher, the autostart rule
// programs. Each has a polkit action of its own whose target is its own path.
//
// Started as a user, it has pkexec run it again as root with the same arguments, after refusing,
// before anybody is asked, a program folder that anybody but root may change, itself or through a
// folder above it, or a sibling it needs that is not root's alone. Run as root by pkexec, it takes
// the user from PKEXEC_UID, checks that its parent (the copy the user started) runs as that user
// and that its folder is still root's alone, and only then does its work. Root without
// PKEXEC_UID and a set-uid start are refused. Refusals go through refusal.h.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "elevate/program_folder.h"
#include "platform/unique_fd.h"
#include "platform/user_account.h"

namespace orvantix::elevate {

struct PkexecProgram {
    const char* name;     // its file name, which starts its refusals
    const char* sibling;  // the program of its folder that it runs or names
    // The work as root, for the user who asked and that user's process environment; returns the
    // exit status.
    std::function<int(const ProgramFolder& folder, const platform::UserAccount& user,
                      const std::string& caller_environ)>
        as_root;
    // As the user, before pkexec is asked, with the sibling opened: an exit status to end with
    // instead, or nullopt to go on through pkexec. Left empty: always pkexec.
    std::function<std::optional<int>(const ProgramFolder& folder, platform::UniqueFd& sibling)>
        before_pkexec;
};

// The whole program; the return value is its exit status.
int run_pkexec_program(const PkexecProgram& program, int argc, char** argv);

}  // namespace orvantix::elevate
