// Running the launcher as pkexec would: as root, with PKEXEC_UID in its environment, as the
// child of a process of the user that holds the session's environment.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvantix::testing {

// The unprivileged test user (tests/support/test-user.sh); none when it is missing.
struct TestUser {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::string home;
    std::string shell;
};
std::optional<TestUser> find_test_user();

struct LaunchSetup {
    uid_t parent_uid = 0;  // who the parent runs as
    gid_t parent_gid = 0;
    std::vector<std::string> parent_env;  // what /proc/<parent>/environ shows
    std::vector<std::string> own_env;     // the launcher's own environment
    std::vector<std::string> argv;        // the launcher's path first
};

struct LaunchResult {
    int status = -1;     // exit status, or 128 + the signal that ended it
    std::string output;  // everything written to standard output
};

// Forks the parent P, which forks the launcher's process C, drops to parent_uid and replaces
// itself by a long sleep with parent_env; only then does C run the launcher. Waits until the
// launcher and whatever it runs have closed their standard output and C has ended, then ends P.
// The calling process becomes a child subreaper to collect C. Needs root.
LaunchResult launch_as_pkexec_would(const LaunchSetup& setup);

// A fresh root-owned folder (mode 0755) under the system's temporary folder holding a copy of
// the launcher and of the autostart rule programs and, as their sibling "orvantix-vpn" and as the
// core "tools/sing-box", the identity probe; removed at the end.
// `name` is the folder's own name inside a fresh temporary folder.
class ProgramFolder {
  public:
    explicit ProgramFolder(const std::string& name = "program");
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path launcher() const { return path_ / "orvantix-vpn-elevate"; }
    std::filesystem::path rule_program() const { return path_ / "orvantix-vpn-autostart-rule"; }
    std::filesystem::path off_program() const { return path_ / "orvantix-vpn-autostart-off"; }
    std::filesystem::path client() const { return path_ / "orvantix-vpn"; }
    std::filesystem::path core() const { return path_ / "tools" / "sing-box"; }

  private:
    std::filesystem::path base_;
    std::filesystem::path path_;
};

// The "key=value" lines of a probe's report: every value of each key, in order.
std::map<std::string, std::vector<std::string>> parse_report(const std::string& output);

}  // namespace orvantix::testing
