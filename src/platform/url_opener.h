// Opening an address in the desktop user's default browser.
//
// The addresses come from the service and the client may run as root, so only a web address is
// handed on, to the desktop's opener found by a fixed absolute path, as one argument and never
// through a shell, and run as the desktop user who started the elevated client, never as root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvantix::platform {

// True for an absolute "https://" address in valid UTF-8 with a host and no white space, control
// or format character anywhere (Unicode categories Zs, Zl, Zp, Cc and Cf, which take in the
// invisible bidirectional controls that would disguise the address).
// Anything else (another scheme such as "file:", a relative address, a bare path) could open a
// local file or hand the address to some program's own handler.
bool is_openable_url(std::string_view url);

// The user who started an elevated copy: PKEXEC_UID when it is set, else SUDO_UID (the values
// of the two variables, null when unset). None when the deciding value is not the decimal uid
// of a user other than root.
std::optional<uid_t> invoking_uid(const char* pkexec_uid, const char* sudo_uid);

// The desktop's opener: the first of /usr/bin/xdg-open and /bin/xdg-open that exists.
std::optional<std::filesystem::path> find_opener();

// Starts `opener` with `url` as its one argument and returns without waiting for it; it
// outlives the client. Run as root, the opener runs as the invoking user (invoking_uid over this
// process's environment) with that user's groups, HOME, USER and LOGNAME, and nothing is
// started when there is no such user. True once the opener has started; false for an address
// that is_openable_url refuses, and on any failure. Never throws.
bool open_url(const std::string& url, const std::filesystem::path& opener) noexcept;

// open_url with find_opener(); false when there is none.
bool open_url(const std::string& url) noexcept;

}  // namespace orvantix::platform
