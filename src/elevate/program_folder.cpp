#include "elevate/program_folder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvantix::elevate {

namespace {

// Nobody but root may change what a root-owned, not group- or other-writable entry holds.
bool only_root_writes(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string describe(const std::string& path, const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " (владелец " + std::to_string(st.st_uid) + ", права " + mode + ")";
}

// A folder on the way down may be root's sticky one (/tmp): only an entry's owner may rename or
// remove an entry there, and the entry below is checked to be root's in turn.
bool safe_to_pass(const struct stat& st) {
    return only_root_writes(st) || (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0);
}

// Why the owner and mode that the file system under `fd` reports prove nothing, or empty when the
// kernel vouches for them. A FUSE server, the user's own process as like as not, names any
// owner; and a mount flagged nosuid is one whose owners the system itself does not believe
// (fusermount3 and udisks make every mount so: a user's FUSE server, a disk written elsewhere).
std::string untrusted_mount(int fd) {
    struct statfs fs {};
    struct statvfs vfs {};
    if (::fstatfs(fd, &fs) != 0 || ::fstatvfs(fd, &vfs) != 0) {
        return std::string("не удалось узнать файловую систему: ") + std::strerror(errno);
    }
    if (fs.f_type == FUSE_SUPER_MAGIC) {
        return "файловая система FUSE, где владельца называет её программа";
    }
    if ((vfs.f_flag & ST_NOSUID) != 0) {
        return "файловая система смонтирована с nosuid, и её владельцам система не доверяет";
    }
    return {};
}

}  // namespace

platform::UniqueFd open_trusted_folder(const std::string& path, std::string& error) {
    if (path.empty() || path[0] != '/') {
        error = "путь к папке не абсолютный: " + path;
        return {};
    }
    std::string walked = "/";
    platform::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 1;
    for (;;) {
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0) {
            error = "не удалось открыть папку " + walked + ": " + std::strerror(errno);
            return {};
        }
        const bool last = start >= path.size();
        if (!(last ? only_root_writes(st) : safe_to_pass(st))) {
            error = (last ? "папку программы" : "папку " + walked + " на пути к программе") +
                    std::string(" может изменить не только root: ") + describe(walked, st);
            return {};
        }
        if (const std::string why = untrusted_mount(dir.get()); !why.empty()) {
            error =
                (last ? "папка программы " : "папка на пути к программе ") + walked + ": " + why;
            return {};
        }
        if (last) {
            return dir;
        }
        auto end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty()) {
            continue;
        }
        if (name == "." || name == "..") {
            error = "путь к папке не разрешён: " + path;
            return {};
        }
        walked += (walked == "/" ? "" : "/") + name;
        // A link on the way would let whoever owns its target choose the folder.
        dir.reset(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

std::string own_executable() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') {
        return {};
    }
    path.resize(static_cast<std::size_t>(n));
    return path;
}

std::optional<ProgramFolder> open_program_folder(std::string& error) {
    ProgramFolder folder;
    folder.program = own_executable();
    const auto slash = folder.program.rfind('/');
    if (slash == std::string::npos) {
        error = "не удалось узнать путь к программе";
        return std::nullopt;
    }
    folder.path = slash == 0 ? "/" : folder.program.substr(0, slash);
    const std::string file = folder.program.substr(slash + 1);

    folder.dir = open_trusted_folder(folder.path, error);
    if (!folder.dir) {
        return std::nullopt;
    }
    // The folder opened must be the one this executable was started from.
    struct stat self_st {};
    struct stat file_st {};
    const platform::UniqueFd self = open_trusted_program(folder, file.c_str(), error);
    if (!self || ::stat("/proc/self/exe", &self_st) != 0 || ::fstat(self.get(), &file_st) != 0 ||
        self_st.st_dev != file_st.st_dev || self_st.st_ino != file_st.st_ino) {
        error = self ? "программа " + folder.program + " не найдена в своей папке" : error;
        return std::nullopt;
    }
    return folder;
}

platform::UniqueFd open_trusted_program(const ProgramFolder& folder, const char* name,
                                        std::string& error) {
    const std::string path = folder.path_of(name);
    platform::UniqueFd fd(::openat(folder.dir.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = "не удалось открыть " + path + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " не обычный файл";
        return {};
    }
    if (!only_root_writes(st)) {
        error = "программу может изменить не только root: " + describe(path, st);
        return {};
    }
    // A file may be a mount of its own (a bind mount of a single file).
    if (const std::string why = untrusted_mount(fd.get()); !why.empty()) {
        error = "программа " + path + ": " + why;
        return {};
    }
    return fd;
}

}  // namespace orvantix::elevate
