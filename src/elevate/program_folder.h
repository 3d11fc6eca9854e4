// The running program's own program folder, opened once and checked: every later look-up goes
// through the descriptor, so renaming or swapping the path after the check changes nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace orvantix::elevate {

struct ProgramFolder {
    platform::UniqueFd dir;  // the folder, opened O_PATH
    std::string path;        // the folder's absolute path
    std::string program;     // this executable's absolute path, as /proc/self/exe names it

    // The absolute path of `name` in the folder.
    std::string path_of(const char* name) const { return path + (path == "/" ? "" : "/") + name; }
};

// The folder at the absolute, resolved `path`, opened O_PATH by walking down from "/" without
// following a link. Refused (invalid, with the reason in `error`) unless the folder is root's and
// neither its group nor others may write it, and every folder above it is so too or is root's
// with the sticky bit (only an entry's owner may rename it there), or when a link is on the way.
// Owners count only where the kernel vouches for them: refused too when the folder or one above
// it lies on a FUSE file system (of any kind) or on a mount flagged nosuid.
platform::UniqueFd open_trusted_folder(const std::string& path, std::string& error);

// The folder of /proc/self/exe (which names the resolved path), opened with
// open_trusted_folder. Refused (none, with the reason in `error`) when that refuses, or when the
// program found in it is not this very executable or fails the same test.
std::optional<ProgramFolder> open_program_folder(std::string& error);

// `name` in `folder`, opened O_PATH without following a symbolic link, for fexecve: what runs
// is the file checked here. Refused (invalid, with the reason in `error`) unless it is a regular
// file owned by root that neither its group nor others may write, on neither FUSE nor a nosuid
// mount.
platform::UniqueFd open_trusted_program(const ProgramFolder& folder, const char* name,
                                        std::string& error);

// The absolute path of the running executable; empty when /proc cannot tell.
std::string own_executable();

}  // namespace orvantix::elevate
