// One way to read the client's own files (settings, session token, autostart entry, ".env",
// CA bundle): opened without blocking (a FIFO in the file's place answers at once), taken only
// when it is a regular file, and read whole only up to a bound (own_file_bounds.h). Whatever
// stands in the file's place, the read ends promptly and holds at most the bound in memory.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvantix::platform {

enum class Links {
    kFollow,  // a link in the file's place is followed
    kRefuse,  // a link is refused: the file is the user's secret, which a link could swap
};

struct OwnFile {
    enum class Status {
        kRead,     // `bytes` holds the whole file
        kMissing,  // no file (ENOENT)
        kFailed,   // it is there but could not be opened or read (no permission, I/O): `error`
        kRefused,  // not a regular file, a link where links are refused, or over the bound
    };
    Status status = Status::kMissing;
    std::string bytes;
    // The errno of kFailed and kMissing; for kRefused the nearest one: ELOOP for a link, EISDIR
    // for a folder, EINVAL for another kind of file, EFBIG over the bound.
    int error = 0;
    // Why the file was refused or failed, for the log; never its content. Empty otherwise.
    std::string reason;
    struct stat opened {};  // the read file's own status (fstat), when kRead

    bool read() const { return status == Status::kRead; }
};

// Reads the file at `path` when it is a regular file of at most `bound` bytes. Each refusal and
// each failure is told to the refusal log (set_refusal_log) once, until that file reads or goes
// away; a read or a missing file tells nothing. Throws only std::bad_alloc.
OwnFile read_own_file(const std::filesystem::path& path, std::size_t bound,
                      Links links = Links::kFollow);

// Where refusals and failures are told: the file's path and the reason. The program sets it
// once at its start (the client's log); none at first. The function must not throw and must not
// read an own file.
using RefusalLog = void (*)(const std::string& file, const std::string& reason) noexcept;
void set_refusal_log(RefusalLog log) noexcept;

}  // namespace orvantix::platform
