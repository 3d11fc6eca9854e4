// The messages between the client and its core host over their SOCK_SEQPACKET socket pair.
//
// The client asks: kStart, then two NUL-terminated strings: the core's name and the absolute path
// of its configuration. A core runs only as "<core> run -c <configuration>" in its own folder:
// neither its arguments nor its working folder are the client's to choose, since the client is
// the user's to change (a root-owned interpreter named by SINGBOX_PATH must not run the user's
// code with the capabilities). The host answers each
// request with exactly one message: the keeper's kStarted report (keeper_link.h: the pid) with two
// descriptors, the client's end of the core keeper's link (keeper_link.h: terminate, kill, the
// end report) and the read end of the core's output pipe; kFailed followed by a keeper report
// (keeper_link.h: the failed step and its errno); or kRefused with the reason as text.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace orvantix::platform::core_host_wire {

inline constexpr char kStart = 'S';
inline constexpr char kStarted = 'S';  // keeper_link::kStarted
inline constexpr char kFailed = 'F';
inline constexpr char kRefused = 'R';

// The only cores there are, by the names of their files in the program folder's tools/.
inline constexpr std::string_view kCores[] = {"sing-box", "xray"};

inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::size_t kMaxString = 4096;

struct StartRequest {
    std::string core;
    std::string config;
};

std::string encode_start(const StartRequest& request);

// The request in `message`; none, with the reason in `error`, for anything but a start of a known
// core with an absolute configuration path of at most kMaxString bytes.
std::optional<StartRequest> decode_start(std::string_view message, std::string& error);

// Sends one message with `count` descriptors (0 to 2). False with errno set on failure.
bool send_message(int socket, std::string_view message, const int* fds = nullptr, int count = 0);

// Receives one message into `message` and the descriptors it carries (close-on-exec) into
// `fds`. The message's real length: 0 when the peer closed, more than kMaxMessage when it was
// cut; -1 with errno set on failure.
ssize_t receive_message(int socket, std::string& message, std::vector<UniqueFd>& fds);

}  // namespace orvantix::platform::core_host_wire
