// The client's local state: program folder, per-user data folder, settings store, redacted logs
// and ownership of child processes.
#pragma once

#include <filesystem>

namespace orvantix::runtime_support {

// The folder that holds the program's executable, absolute, links resolved.
std::filesystem::path app_dir();

// The data folder: ORVANTIX_VPN_DATA_DIR when set and not empty (taken unchanged), else
// "OrvantixVPN" in the per-user data folder. Created (0700) with its parents at every call;
// throws OsError when it cannot be.
std::filesystem::path data_dir();

}  // namespace orvantix::runtime_support
