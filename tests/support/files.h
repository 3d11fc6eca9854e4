// Whole-file reads for test checks.
#pragma once

#include <filesystem>
#include <string>

namespace orvantix::testing {

// The file's bytes as they are on disk; empty when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

}  // namespace orvantix::testing
