// File names of the programs the client runs, relative to the program folder.
#pragma once

namespace orvantix::platform {

inline constexpr const char* kToolsFolder = "tools";
inline constexpr const char* kSingboxFile = "sing-box";
inline constexpr const char* kXrayFile = "xray";
// The client's own executable, as the installation names it.
inline constexpr const char* kClientFile = "orvantix-vpn";

}  // namespace orvantix::platform
