// A user's password entry and groups, looked up by uid, and a uid taken from text.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvantix::platform {

// What a process needs to become the user: identity, supplementary groups (the primary group
// among them) and the password entry's home folder and shell.
struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
    std::string shell;
};

// The account of `uid`, or none when there is no password entry for it. Allocates: call it
// before a fork, never between fork and exec.
std::optional<UserAccount> look_up_user(uid_t uid);

// The uid written in `value` as plain decimal digits; none when it is null, empty, anything
// else, out of range, or 0 (root is never the user behind an elevated copy).
std::optional<uid_t> parse_user_uid(const char* value);

}  // namespace orvantix::platform
