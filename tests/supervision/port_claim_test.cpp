// The test ports' claims where another user (root, as CI) has claimed before: claims still made,
// as the unprivileged test user, in root's folder where it is open to all, else beside it.
#include "support/port_claim.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace orvantix::testing {
namespace {

namespace fs = std::filesystem;

struct User {
    uid_t uid;
    gid_t gid;
};

struct Claimed {
    int port = 0;
    std::string error;
};

// claim_test_port(shared) in a child process, as `user` where given.
Claimed claim_in_child(const std::optional<User>& user, const fs::path& shared) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::alarm(60);  // a claim stuck on something it opened ends the child, not the test run
        std::string said;
        int code = 1;
        if (user &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
             ::setresuid(user->uid, user->uid, user->uid) != 0)) {
            said = "no switch to the test user";
        } else {
            try {
                said = std::to_string(claim_test_port(shared));
                code = 0;
            } catch (const std::exception& e) {
                said = e.what();
            }
        }
        [[maybe_unused]] const auto n = ::write(out[1], said.data(), said.size());
        ::_exit(code);
    }
    ::close(out[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {std::stoi(said), {}};
    }
    if (!said.empty()) {
        return {0, said};
    }
    return {0, WIFSIGNALED(status) ? "the child ended by signal " + std::to_string(WTERMSIG(status))
                                   : "the child ended with " + std::to_string(WEXITSTATUS(status))};
}

// Claim files for the whole range, as root's earlier runs leave them.
void claim_files(const fs::path& dir, fs::perms folder_mode, fs::perms file_mode) {
    fs::create_directory(dir);
    fs::permissions(dir, folder_mode);
    for (int port = 20000; port < 32000; ++port) {
        const fs::path file = dir / std::to_string(port);
        std::ofstream{file};
        fs::permissions(file, file_mode);
    }
}

uid_t owner(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(TestPortClaims, MadeInAFolderOfOnesOwnWhereTheSharedOneIsNotOpenToAll) {
    const orvantix::testing::TempDir tmp;
    const fs::path shared = tmp.path() / "ports";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(0755));
    const Claimed claimed = claim_in_child(std::nullopt, shared);
    ASSERT_EQ(claimed.error, "");
    const fs::path own = tmp.path() / ("ports-" + std::to_string(::geteuid()));
    EXPECT_TRUE(fs::exists(own / std::to_string(claimed.port)));
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(shared));
}

TEST(TestPortClaims, AnotherUserClaimsWhereRootHasClaimedBefore) {
    const passwd* entry = ::getpwnam("orvantix-test");
    if (::geteuid() != 0 || entry == nullptr) {
        GTEST_SKIP()
            << "needs root and the user orvantix-test (tests/support/test-user.sh makes it)";
    }
    const User user{entry->pw_uid, entry->pw_gid};
    const std::string own_name = "ports-" + std::to_string(user.uid);
    struct Case {
        const char* what;
        std::optional<fs::perms> folder_mode;  // nullopt: no folder yet
        fs::perms file_mode;
        bool in_shared;  // else in the user's own folder beside it
        uid_t file_owner;
    };
    const Case cases[] = {
        {"no folder yet", std::nullopt, fs::perms::none, true, user.uid},
        {"root's open folder, root's files readable", fs::perms(01777), fs::perms(0644), true, 0},
        {"root's open folder, root's files unreadable", fs::perms(01777), fs::perms(0600), false,
         user.uid},
        {"root's closed folder", fs::perms(0755), fs::perms(0600), false, user.uid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const orvantix::testing::TempDir tmp;
        fs::permissions(tmp.path(), fs::perms(01777));
        const fs::path shared = tmp.path() / "ports";
        if (c.folder_mode) {
            claim_files(shared, *c.folder_mode, c.file_mode);
        }
        const Claimed claimed = claim_in_child(user, shared);
        ASSERT_EQ(claimed.error, "");
        const fs::path file =
            (c.in_shared ? shared : tmp.path() / own_name) / std::to_string(claimed.port);
        EXPECT_EQ(owner(file), c.file_owner);
        if (c.in_shared && !c.folder_mode) {
            // Made by the user, open to all, but root trusts no folder of a user's: whoever owns
            // it could put anything in place of a claim file.
            EXPECT_EQ(fs::status(shared).permissions(), fs::perms(01777));
            EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
            const Claimed by_root = claim_in_child(std::nullopt, shared);
            ASSERT_EQ(by_root.error, "");
            EXPECT_TRUE(fs::exists(tmp.path() / "ports-0" / std::to_string(by_root.port)));
        }
    }
}

// In root's folder, open to all, a user puts pipes and links in place of claim files: root neither
// waits on a pipe nor makes a file through a link, and claims past them.
TEST(TestPortClaims, RootSkipsWhatAUserPutInPlaceOfClaimFiles) {
    const passwd* entry = ::getpwnam("orvantix-test");
    if (::geteuid() != 0 || entry == nullptr) {
        GTEST_SKIP()
            << "needs root and the user orvantix-test (tests/support/test-user.sh makes it)";
    }
    const orvantix::testing::TempDir tmp;
    const fs::path shared = tmp.path() / "ports";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path target = tmp.path() / "made-by-root";
    for (int port = 20000; port < 32000; port += 2) {
        const fs::path file = shared / std::to_string(port);
        ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
        ASSERT_EQ(::lchown(file.c_str(), entry->pw_uid, entry->pw_gid), 0);
        const fs::path link = shared / std::to_string(port + 1);
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), entry->pw_uid, entry->pw_gid), 0);
    }
    const Claimed claimed = claim_in_child(std::nullopt, shared);
    ASSERT_EQ(claimed.error, "");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "ports-0" / std::to_string(claimed.port)));
}

}  // namespace
}  // namespace orvantix::testing
