/*
 * Reads a user's password entry and full group list by uid, and parses a decimal uid from text,
 * turning down root and values past the largest uid.
 */
#include "platform/user_account.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>

namespace orvantix::platform {

std::optional<UserAccount> look_up_user(uid_t uid) {
    // getpwuid_r answers ERANGE while the buffer is too small, so the buffer doubles until the
    // entry fits.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return std::nullopt;
    UserAccount user{uid, entry.pw_gid, {}, entry.pw_name, entry.pw_dir, entry.pw_shell};
    int count = 32;
    for (;;) {
        user.groups.resize(static_cast<std::size_t>(count));
        const int before = count;
        // When the array is too small, getgrouplist fails and puts the needed size in count; if
        // count did not grow, doubling it keeps the loop moving, as 32 becomes 64.
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<std::size_t>(count));
            return user;
        }
        if (count <= before)
            count = before * 2;
    }
}

std::optional<uid_t> parse_user_uid(const char* value) {
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    unsigned long long uid = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        uid = uid * 10 + static_cast<unsigned>(*p - '0');
        // Past the largest uid; also keeps the sum from overflowing.
        if (uid > 0xFFFFFFFEull)
            return std::nullopt;
    }
    // Zero is refused, including "000".
    if (uid == 0)
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

}  // namespace orvantix::platform
