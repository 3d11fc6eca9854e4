#include "elevate/network_rights.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvantix::elevate {

namespace {

bool fail(std::string& error, const char* step) {
    error = std::string("не удалось сменить пользователя (") + step + "): " + std::strerror(errno);
    return false;
}

}  // namespace

bool become_user_with_network_rights(const platform::UserAccount& user, std::string& error) {
    // Without it the permitted set would be emptied by the change of uid.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        return fail(error, "PR_SET_KEEPCAPS");
    }
    if (::setgroups(user.groups.size(), user.groups.data()) != 0) {
        return fail(error, "setgroups");
    }
    if (::setresgid(user.gid, user.gid, user.gid) != 0) {
        return fail(error, "setresgid");
    }
    if (::setresuid(user.uid, user.uid, user.uid) != 0) {
        return fail(error, "setresuid");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (const int cap : kNetworkCapabilities) {
        const auto mask = static_cast<__u32>(CAP_TO_MASK(cap));
        data[CAP_TO_INDEX(cap)].effective |= mask;
        data[CAP_TO_INDEX(cap)].permitted |= mask;
        data[CAP_TO_INDEX(cap)].inheritable |= mask;
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
        return fail(error, "capset");
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        return fail(error, "PR_CAP_AMBIENT_CLEAR_ALL");
    }
    for (const int cap : kNetworkCapabilities) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
            return fail(error, "PR_CAP_AMBIENT_RAISE");
        }
    }
    // Root must be out of reach now: a way back would mean a step above did not take.
    if (::setresuid(0, 0, 0) == 0 || ::getuid() != user.uid || ::geteuid() != user.uid) {
        errno = EPERM;
        return fail(error, "проверка");
    }
    return true;
}

}  // namespace orvantix::elevate
