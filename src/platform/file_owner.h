// Ownership of what an elevated copy creates in the user's own folders.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace orvantix::platform {

// When the client runs as root and `folder` belongs to another user (an elevated copy working in
// the user's data folder or session folder), hands the file or folder `fd`, which this process
// has just created there, to that user and group, as inherited permissions do on other systems,
// so that a later run without rights can still open it. Never call it for something that was
// already there: a link planted in the folder could hand over a file of the system. Otherwise,
// and on any failure, nothing happens.
void give_to_folder_owner(int fd, const std::filesystem::path& folder) noexcept;

// Opens the file `path` in such a folder for writing (`flags`: O_WRONLY with O_APPEND or O_TRUNC,
// say), close-on-exec: made here with `mode` and handed to the folder's owner as above, or opened
// as it stands. A link in its place is refused (ELOOP), so that an elevated copy never writes
// through one, and so is anything else that is not a regular file (EINVAL), without waiting for
// it (a FIFO with no reader). Returns the descriptor, or -1 with errno set.
int open_in_user_folder(const std::filesystem::path& path, int flags, mode_t mode) noexcept;

}  // namespace orvantix::platform
