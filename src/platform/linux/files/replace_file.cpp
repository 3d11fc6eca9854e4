#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/errors.h"
#include "base/random.h"
#include "platform/file_io.h"
#include "platform/file_owner.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

namespace fs = std::filesystem;

namespace {

// Removes the temporary file on every way out unless it was renamed.
class TempFile {
  public:
    TempFile(const fs::path& dir, std::string_view prefix, mode_t mode) {
        for (;;) {
            path_ = dir / (std::string(prefix) + "-" + random::name_chars(12) + ".tmp");
            fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (fd_) {
                break;
            }
            if (errno != EEXIST) {
                throw os_error_from_errno("Не удалось создать " + path_.string(), errno);
            }
        }
        give_to_folder_owner(fd_.get(), dir);
        // The umask may have taken bits the readers of the file need.
        if (::fchmod(fd_.get(), mode) != 0) {
            throw os_error_from_errno("Не удалось записать " + path_.string(), errno);
        }
    }
    ~TempFile() {
        fd_.reset();
        if (!renamed_) {
            ::unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write_and_sync(std::string_view data) {
        if (!write_all(fd_.get(), data) || ::fsync(fd_.get()) != 0) {
            throw os_error_from_errno("Не удалось записать " + path_.string(), errno);
        }
        if (::close(fd_.release()) != 0) {
            throw os_error_from_errno("Не удалось записать " + path_.string(), errno);
        }
    }
    void rename_to(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            throw os_error_from_errno("Не удалось заменить " + target.string(), errno);
        }
        renamed_ = true;
    }

  private:
    fs::path path_;
    UniqueFd fd_;
    bool renamed_ = false;
};

// Older than this, a temporary file belongs to no running replacement: its writer was killed.
constexpr std::time_t kStaleTempSeconds = 5 * 60;

// Removes what writers killed during a replacement of the same prefix left behind. Best effort:
// a failure here never fails the replacement that has already succeeded.
void remove_stale_temps(const fs::path& dir, std::string_view prefix) {
    const std::string head = std::string(prefix) + "-";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    const std::time_t cutoff = std::time(nullptr) - kStaleTempSeconds;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.size() <= head.size() + 4 || !name.starts_with(head) || !name.ends_with(".tmp")) {
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < cutoff) {
            ::unlink(it->path().c_str());
        }
    }
}

}  // namespace

void replace_file(const fs::path& target, std::string_view data, mode_t mode,
                  std::string_view temp_prefix) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    TempFile temp(dir, temp_prefix, mode);
    temp.write_and_sync(data);
    temp.rename_to(target);
    remove_stale_temps(dir, temp_prefix);
}

}  // namespace orvantix::platform
