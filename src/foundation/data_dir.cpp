#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "foundation/runtime_support.h"

namespace orvantix::runtime_support {

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
    return std::getenv(name);
}

// mkdir -p with mode 0700 for every folder it makes; an existing folder is no error.
void make_dirs(const fs::path& dir) {
    if (dir.empty()) {
        return;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return;
        throw OsError("Не удалось создать папку данных: " + dir.string() + ": это не папка",
                      ENOTDIR);
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        make_dirs(parent);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw os_error_from_errno("Не удалось создать папку данных " + dir.string(), errno);
    }
}

}  // namespace

fs::path app_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fs::current_path();
    }
    return fs::weakly_canonical(exe, ec).parent_path();
}

fs::path data_dir() {
    fs::path dir;
    const char* explicit_dir = env("ORVANTIX_VPN_DATA_DIR");
    if (explicit_dir != nullptr && *explicit_dir != '\0') {
        dir = explicit_dir;
    } else {
        fs::path base;
        if (const char* local = env("LOCALAPPDATA"); local != nullptr) {
            base = local;
        } else if (const char* xdg = env("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
            base = xdg;
        } else if (const char* home = env("HOME"); home != nullptr && *home != '\0') {
            base = fs::path(home) / ".local" / "share";
        } else {
            base = app_dir();
        }
        dir = base / "OrvantixVPN";
    }
    make_dirs(dir);
    return dir;
}

}  // namespace orvantix::runtime_support
