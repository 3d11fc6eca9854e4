// Whole-file replacement that a reader never sees half done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace orvantix::platform {

// Replaces `target` with `data`: a fresh temporary file "<temp_prefix>-<random>.tmp" beside it,
// made with `mode`, written, synced and renamed over `target`. The temporary file is gone again
// on any failure. The folder must exist. Throws OsError with the user's message. After a
// replacement, temporary files of the same prefix older than five minutes, which writers killed
// mid-way left behind, are removed.
void replace_file(const std::filesystem::path& target, std::string_view data, mode_t mode,
                  std::string_view temp_prefix);

}  // namespace orvantix::platform
