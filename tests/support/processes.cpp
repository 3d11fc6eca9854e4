#include "support/processes.h"

#include <sstream>
#include <string>

#include "support/files.h"

namespace orvantix::testing {

pid_t parent_of(pid_t pid) {
    // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(after_name + 1));
    char state = 0;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

}  // namespace orvantix::testing
