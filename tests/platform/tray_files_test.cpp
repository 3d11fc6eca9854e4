/*
 * Tests the icon folders that tray_files keeps under XDG_RUNTIME_DIR. write_icon makes a folder
 * holding the PNG and returns its path, discard removes it, and sweep removes only the folders
 * whose owning process has ended. The fixture points XDG_RUNTIME_DIR at a fresh temporary folder
 * for each test. The sweep test uses forked copies of the test process, each of which writes an
 * icon and stays alive until killed, so folders of live and ended owners sit side by side.
 */
#include "platform/linux/window/tray_files.h"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "process_watch.h"
#include "support/temp_dir.h"

namespace orvantix::platform {
namespace {

namespace fs = std::filesystem;

// The runtime folder is read once per process, and each test runs in a process of its own.
class TrayFilesTest : public ::testing::Test {
  protected:
    // Sorted so that the comparison does not depend on the order in which the directory is listed.
    std::vector<std::string> folders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(session_.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir session_;
    // Declared after session_ so that the folder exists and its path is known when the variable is
    // set; swapping the two members would read an unconstructed path.
    testing::ScopedEnv env_{"XDG_RUNTIME_DIR", session_.path().string()};
};

TEST_F(TrayFilesTest, TheIconLivesInALockedFolderUntilDiscarded) {
    const std::string dir =
        tray_files::write_icon("orvantix_vpn", solid_rgba_image(4, 4, 1, 2, 3, 255));
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(fs::path(dir).parent_path(), session_.path());
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir) / "orvantix_vpn.png"));
    tray_files::sweep();  // its copy runs: the folder stays
    EXPECT_TRUE(fs::exists(dir));
    tray_files::discard();
    // The second discard has nothing left to remove and must leave the session folder empty, not
    // fail.
    tray_files::discard();
    EXPECT_TRUE(folders().empty());
}

// Only the folders of copies that have ended go; another copy's and anything not ours stay.
TEST_F(TrayFilesTest, TheSweepTakesOnlyFoldersOfEndedCopies) {
    const auto [running, running_dir] = testing::fork_holder([] {
        return tray_files::write_icon("orvantix_vpn", solid_rgba_image(4, 4, 1, 2, 3, 255));
    });
    const auto [killed, killed_dir] = testing::fork_holder([] {
        return tray_files::write_icon("orvantix_vpn", solid_rgba_image(4, 4, 1, 2, 3, 255));
    });
    ASSERT_GT(running, 0);
    ASSERT_GT(killed, 0);
    ASSERT_FALSE(running_dir.empty());
    ASSERT_FALSE(killed_dir.empty());
    // A folder with a name the tray code did not make, to show that sweep leaves unrelated entries
    // alone.
    fs::create_directory(session_.path() / "someone-else");
    const UniqueFd running_fd = testing::watch(running);
    const UniqueFd killed_fd = testing::watch(killed);
    testing::kill_watched(killed_fd);
    // The copy is reaped before the sweep, so no process, not even a zombie, is left behind that
    // pid.
    ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);

    tray_files::sweep();
    EXPECT_EQ(folders(), (std::vector<std::string>{fs::path(running_dir).filename().string(),
                                                   "someone-else"}));

    // Second round: once the remaining copy is killed and reaped, its folder goes too and only the
    // foreign one stays.
    testing::kill_watched(running_fd);
    ASSERT_EQ(::waitpid(running, nullptr, 0), running);
    tray_files::sweep();
    EXPECT_EQ(folders(), std::vector<std::string>{"someone-else"});
}

}  // namespace
}  // namespace orvantix::platform
