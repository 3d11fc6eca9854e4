/*
 * Makes folders one level at a time, from the deepest one that already exists down to the one
 * asked for. Each folder it makes is handed to the owner of the folder above it. data_dir picks
 * the folder: the environment variable when set, else the per-user data folder or the program's
 * folder with the app's folder name appended. It then makes that folder private, and does so on
 * every call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/errors.h"
#include "foundation/runtime_support.h"
#include "platform/file_owner.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"

namespace orvantix::runtime_support {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder counts as a folder.
bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_dir(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) == 0) {
        // A bare name such as "x" has no parent path, so the current folder is taken as its
        // parent.
        const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
        // O_NOFOLLOW: if a link took the new folder's place after mkdir, open fails and nothing is
        // handed over.
        platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
            platform::give_to_folder_owner(fd.get(), parent);
        }
        return;
    }
    // Kept before is_dir, whose stat may change errno.
    const int error = errno;
    // Made meanwhile by someone else: fine, as long as it is a folder.
    if (error == EEXIST && is_dir(dir)) {
        return;
    }
    if (error == EEXIST) {
        throw OsError("Не удалось создать папку " + dir.string() + ": это не папка", ENOTDIR);
    }
    throw os_error_from_errno("Не удалось создать папку " + dir.string(), error);
}

// Only the last folder gets `mode`; the ones above it get 0777, as trimmed by the umask.
void make_dirs(const fs::path& dir, mode_t mode) {
    if (dir.empty() || is_dir(dir)) {
        return;
    }
    const fs::path parent = dir.parent_path();
    // Stops at the root, whose parent path is itself.
    if (!parent.empty() && parent != dir) {
        make_dirs(parent, 0777);
    }
    make_dir(dir, mode);
}

}  // namespace

void make_private_dir(const fs::path& dir) {
    // "a/b/" names the folder "a/b": drop the empty last part so mkdir sees the folder itself.
    make_dirs(dir.has_filename() ? dir : dir.parent_path(), 0700);
}

fs::path app_dir() {
    try {
        // Falls back to the current folder when the executable's path cannot be read.
        return platform::executable_path().parent_path();
    } catch (const OsError&) {
        return fs::current_path();
    }
}

fs::path data_dir() {
    fs::path dir;
    // An empty variable counts as unset.
    if (const char* explicit_dir = std::getenv("ORVANTIX_VPN_DATA_DIR");
        explicit_dir != nullptr && *explicit_dir != '\0') {
        dir = explicit_dir;
    } else {
        dir = platform::local_app_data().value_or(app_dir()) / "OrvantixVPN";
    }
    // Throws OsError when the folder cannot be made.
    make_private_dir(dir);
    return dir;
}

}  // namespace orvantix::runtime_support
