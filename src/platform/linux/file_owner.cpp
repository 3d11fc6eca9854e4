/*
 * As root, gives an open file the owner and group of a given folder.
 */
#include "platform/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace orvantix::platform {

void give_to_folder_owner(int fd, const std::filesystem::path& folder) noexcept {
    if (::geteuid() != 0) {
        return;
    }
    struct stat st {};
    // A missing or root-owned folder leaves the file as it is.
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) {
        return;
    }
    [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
}

}  // namespace orvantix::platform
