/*
 * Encodes and checks the client's start request, and moves single SEQPACKET messages with optional
 * SCM_RIGHTS descriptors. encode_start and decode_start are inverses for valid requests.
 * send_message and receive_message retry on EINTR, and received descriptors land in UniqueFd
 * owners.
 */
#include "platform/linux/process/core_host_wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvantix::platform::core_host_wire {

std::string encode_start(const StartRequest& request) {
    // Core "xray" with config "/a" gives "S", "xray\0", "/a\0": 9 bytes.
    std::string out(1, kStart);
    for (const std::string* field : {&request.core, &request.config}) {
        out += *field;
        out += '\0';
    }
    return out;
}

std::optional<StartRequest> decode_start(std::string_view message, std::string& error) {
    if (message.empty() || message.front() != kStart) {
        error = "неизвестный запрос";
        return std::nullopt;
    }
    message.remove_prefix(1);
    // With a NUL last, find below always finds a terminator and never returns npos.
    if (message.empty() || message.back() != '\0') {
        error = "запрос не завершён";
        return std::nullopt;
    }
    std::vector<std::string> fields;
    while (!message.empty()) {
        const auto end = message.find('\0');
        // A field of exactly kMaxString bytes is still accepted.
        if (end > kMaxString) {
            error = "слишком длинная строка в запросе";
            return std::nullopt;
        }
        fields.emplace_back(message.substr(0, end));
        message.remove_prefix(end + 1);
    }
    // Empty fields survive the split: "S\0/x\0" gives "" and "/x", and the core check then rejects
    // it.
    if (fields.size() != 2) {
        error = "неверное число полей в запросе";
        return std::nullopt;
    }
    if (std::find(std::begin(kCores), std::end(kCores), fields[0]) == std::end(kCores)) {
        error = "неизвестный движок";
        return std::nullopt;
    }
    if (fields[1].empty() || fields[1].front() != '/') {
        error = "путь к настройкам движка должен быть абсолютным";
        return std::nullopt;
    }
    return StartRequest{std::move(fields[0]), std::move(fields[1])};
}

bool send_message(int socket, std::string_view message, const int* fds, int count) {
    iovec part{const_cast<char*>(message.data()), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (count > 0) {
        header.msg_control = control;
        // The control length covers only the `count` descriptors actually sent.
        header.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    ssize_t n;
    while ((n = ::sendmsg(socket, &header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // A SEQPACKET message goes out whole, so anything short counts as failure.
    return n == static_cast<ssize_t>(message.size());
}

ssize_t receive_message(int socket, std::string& message, std::vector<UniqueFd>& fds) {
    // One byte beyond the limit, together with MSG_TRUNC, lets n report a longer message's real
    // length.
    message.resize(kMaxMessage + 1);
    iovec part{message.data(), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(socket, &header, MSG_TRUNC | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    fds.clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Two descriptors give cmsg_len - CMSG_LEN(0) = 8 bytes, which is 8 / 4 = 2
            // descriptors.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.emplace_back(fd);
            }
        }
    }
    // A failure yields an empty message, and a cut one keeps its first kMaxMessage bytes.
    message.resize(n < 0 ? 0 : std::min(static_cast<std::size_t>(n), kMaxMessage));
    return n;
}

}  // namespace orvantix::platform::core_host_wire
