/*
 * Turns the root process into the user by one identity change, with the kept capabilities on or
 * off, then trims the capability sets with raw capset calls and finally tries to regain root to
 * prove that nothing was left behind; the core-host path keeps the network capabilities as
 * permitted only, until raise_network_rights_for_exec passes them on to a core.
 */
#include "elevate/network_rights.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvantix::elevate {

namespace {

// Reads errno, so it must be called right after the call that failed; every caller passes its
// false straight up.
bool fail(std::string& error, const char* step) {
    error = std::string("не удалось сменить пользователя (") + step + "): " + std::strerror(errno);
    return false;
}

using CapData = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

// A version-3 header with pid 0 applies the two 32-bit words of each set to the calling process;
// the result is the raw syscall's, -1 with errno on failure.
int set_caps(const CapData& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(::syscall(SYS_capset, &header, data));
}

// `set` picks which set is filled in each word; for example, CAP_NET_RAW is 13, so word 0 gets bit
// 1<<13, and all three capabilities fall in word 0.
void add_network(CapData& data, __u32 __user_cap_data_struct::*set) {
    for (const int cap : kNetworkCapabilities) {
        data[CAP_TO_INDEX(cap)].*set |= static_cast<__u32>(CAP_TO_MASK(cap));
    }
}

// The change of identity itself; `keep` holds the permitted set over the change of uid.
bool change_identity(const platform::UserAccount& user, bool keep, std::string& error) {
    // With this on, the change away from uid 0 keeps root's whole permitted set for the later
    // capset to narrow; the effective set is cleared either way.
    if (::prctl(PR_SET_KEEPCAPS, keep ? 1 : 0, 0, 0, 0) != 0) {
        return fail(error, "PR_SET_KEEPCAPS");
    }
    // Groups and gid go first, because once the uid is the user's, the right to change them is
    // gone.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0) {
        return fail(error, "setgroups");
    }
    if (::setresgid(user.gid, user.gid, user.gid) != 0) {
        return fail(error, "setresgid");
    }
    if (::setresuid(user.uid, user.uid, user.uid) != 0) {
        return fail(error, "setresuid");
    }
    if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
        return fail(error, "PR_SET_KEEPCAPS");
    }
    return true;
}

}  // namespace

bool root_out_of_reach(uid_t uid, std::string& error) {
    // A successful setresuid means there is a way back to root; EPERM is set only so that the
    // message has an errno to print.
    if (::setresuid(0, 0, 0) == 0 || ::getuid() != uid || ::geteuid() != uid) {
        errno = EPERM;
        return fail(error, "проверка");
    }
    return true;
}

bool become_user_without_rights(const platform::UserAccount& user, std::string& error) {
    if (!change_identity(user, false, error)) {
        return false;
    }
    // The change of uid empties the permitted and effective sets, but not the inheritable one.
    const CapData none = {};
    if (set_caps(none) != 0) {
        return fail(error, "capset");
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        return fail(error, "PR_CAP_AMBIENT_CLEAR_ALL");
    }
    return root_out_of_reach(user.uid, error);
}

bool become_user_keeping_network_rights(const platform::UserAccount& user, std::string& error) {
    if (!change_identity(user, true, error)) {
        return false;
    }
    // Only permitted bits are set, so this capset drops the rest of root's kept set and leaves the
    // effective and inheritable sets empty.
    CapData data = {};
    add_network(data, &__user_cap_data_struct::permitted);
    if (set_caps(data) != 0) {
        return fail(error, "capset");
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        return fail(error, "PR_CAP_AMBIENT_CLEAR_ALL");
    }
    // The change of uid made it so already where fs.suid_dumpable is 0; never rely on that.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return fail(error, "PR_SET_DUMPABLE");
    }
    return root_out_of_reach(user.uid, error);
}

int raise_network_rights_for_exec() {
    CapData data = {};
    add_network(data, &__user_cap_data_struct::permitted);
    add_network(data, &__user_cap_data_struct::inheritable);
    if (set_caps(data) != 0) {
        return errno;
    }
    // A capability can be raised as ambient only when it is both permitted and inheritable, hence
    // the capset first; an ambient capability is permitted and effective in a program that is then
    // executed.
    for (const int cap : kNetworkCapabilities) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
            return errno;
        }
    }
    return 0;
}

}  // namespace orvantix::elevate
