// Run by the install as root, never installed itself: rewrites the users' autostart rules that
// earlier builds wrote in the rules folder it is given (the system's, or a staged install's) into
// this build's form, so that connect-at-logon survives an upgrade; whatever else is at a rule's
// name stays as it is, named on standard output. A missing folder holds nothing to rewrite.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "elevate/autostart_rule.h"
#include "platform/unique_fd.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RULES_FOLDER\n", argc > 0 ? argv[0] : "rule-upgrade");
        return 2;
    }
    orvantix::platform::UniqueFd dir(::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) {
            return 0;
        }
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::string log;
    const bool done = orvantix::elevate::upgrade_rules(dir.get(), log);
    std::fputs(log.c_str(), stdout);
    return done ? 0 : 1;
}
