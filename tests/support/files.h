// Whole-file reads for test checks, and reading as a user whom a file's mode binds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace orvantix::testing {

// The file's bytes as they are on disk; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

// Runs `body` on a thread of its own that lacks the capabilities by which root reads and
// searches any file (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): there a file of mode 0000 cannot
// be opened, as for the client's user. False, with `body` not run, when they cannot be dropped.
bool without_file_override(const std::function<void()>& body);

}  // namespace orvantix::testing
