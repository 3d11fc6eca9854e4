// A GTK module of the desktop user's (loaded through gtk-modules= in settings.ini) that tries
// what network rights would allow from inside the process that loads it: a packet socket, a port
// below 1024 and the IP forwarding switch. It appends one line per process to the file
// $XDG_RUNTIME_DIR/gtk-module-probe: "<program> packet=<outcome> port=<outcome>
// ip_forward=<outcome>", each outcome "ok" or the errno's name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string outcome(int fd) {
    if (fd < 0) {
        return strerrorname_np(errno);
    }
    ::close(fd);
    return "ok";
}

int low_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1023);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" void gtk_module_init(int*, char***) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) {
        return;
    }
    char program[256] = {};
    ::readlink("/proc/self/exe", program, sizeof program - 1);
    const std::string line =
        std::string(program) +
        " packet=" + outcome(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))) +
        " port=" + outcome(low_port()) +
        " ip_forward=" + outcome(::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC)) +
        "\n";
    const int out = ::open((std::string(runtime) + "/gtk-module-probe").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
        ::write(out, line.data(), line.size());
        ::close(out);
    }
}
