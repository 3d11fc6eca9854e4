// The failures a test can ask of the stand-in core through its environment, and what it shows
// of each start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core_process.h"
#include "documents.h"
#include "loopback.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::stand_in::testing {
namespace {

using namespace std::chrono_literals;
using orvantix::testing::ScopedEnv;
using orvantix::testing::TempDir;
using ::testing::HasSubstr;

using orvantix::testing::read_file;

class BehaviourTest : public ::testing::Test {
  protected:
    // Members are initialised before this body runs, so port_ already holds a free port. The
    // second inbound gets a port of its own.
    BehaviourTest() {
        doc_["inbounds"][0]["listen_port"] = port_;
        doc_["inbounds"][1]["listen_port"] = free_port();
    }

    fs::path config(const std::string& folder = "sing-box-ab12cd_9") {
        return write_config(root_.path(), folder, json::dump(doc_));
    }

    TempDir root_;
    Json doc_ = tester_document();
    int port_ = free_port();
};

TEST_F(BehaviourTest, PrintsItsLinesAndExitsBeforeAnyCheck) {
    // The output must match byte for byte, with a bare CR, a 0xFF byte and a CRLF kept. The
    // "experimental" key makes the document fail its check, so exit status 3 shows that printing
    // and exiting happen first.
    const std::string lines = "first\nsecond\r\xFF third\r\n";
    ScopedEnv print("ORVANTIX_STANDIN_PRINT", lines);
    ScopedEnv exit("ORVANTIX_STANDIN_EXIT", "3");
    doc_["experimental"] = Json::object();
    CoreProcess core(launch("sing-box", config()));
    ASSERT_EQ(core.wait_exit(10s), 3);
    EXPECT_EQ(core.output(), lines);
}

TEST_F(BehaviourTest, ExitWithoutOutput) {
    ScopedEnv exit("ORVANTIX_STANDIN_EXIT", "0");
    CoreProcess core(launch("sing-box", config()));
    ASSERT_EQ(core.wait_exit(10s), 0);
    EXPECT_EQ(core.output(), "");
}

TEST_F(BehaviourTest, CoreBehavioursApplyOnlyToTheNamedCores) {
    // Only cores named "capability" or "checks" take the exit. The "sing-box" core from the other
    // folder still starts and listens.
    ScopedEnv only("ORVANTIX_STANDIN_FOR", "capability,checks");
    ScopedEnv exit("ORVANTIX_STANDIN_EXIT", "4");
    CoreProcess capability(launch("sing-box", config("capability-ab12cd_9")));
    CoreProcess tunnel(launch("sing-box", config("sing-box-ab12cd_9")));
    EXPECT_EQ(capability.wait_exit(10s), 4);
    EXPECT_TRUE(tunnel.wait_listening(port_)) << tunnel.output();
}

TEST_F(BehaviourTest, NeverListens) {
    ScopedEnv never("ORVANTIX_STANDIN_NO_LISTEN", "1");
    CoreProcess core(launch("sing-box", config()));
    // The core must stay alive without listening; a half-second wait stands for "never".
    EXPECT_FALSE(core.wait_listening(port_, 500ms));
    EXPECT_TRUE(core.running());
}

TEST_F(BehaviourTest, NeverListeningStillChecksTheDocument) {
    ScopedEnv never("ORVANTIX_STANDIN_NO_LISTEN", "1");
    // The document is still checked, and the rejected key gives status 1.
    doc_["experimental"] = Json::object();
    CoreProcess core(launch("sing-box", config()));
    EXPECT_EQ(core.wait_exit(10s), 1);
}

TEST_F(BehaviourTest, ListensLate) {
    ScopedEnv late("ORVANTIX_STANDIN_LISTEN_DELAY_MS", "400");
    // Timing starts before launch, so the measured time can only overstate the delay.
    const auto started = std::chrono::steady_clock::now();
    CoreProcess core(launch("sing-box", config()));
    ASSERT_TRUE(core.wait_listening(port_)) << core.output();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
}

TEST_F(BehaviourTest, SigtermEndsACoreThatHasNotListenedYet) {
    TempDir dump;
    ScopedEnv to("ORVANTIX_STANDIN_DUMP_DIR", dump.path().string());
    ScopedEnv late("ORVANTIX_STANDIN_LISTEN_DELAY_MS", "60000");
    CoreProcess core(launch("sing-box", config()));
    // The record is written once the core takes its signals.
    for (int i = 0; i < 500 && !fs::exists(dump.path() / "invocations.log"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    core.send(SIGTERM);
    // Exits 0 even though the core would still wait 60 s before listening.
    EXPECT_EQ(core.wait_exit(5s), 0);
}

TEST_F(BehaviourTest, EndsOnSigterm) {
    CoreProcess core(launch("sing-box", config()));
    ASSERT_TRUE(core.wait_listening(port_)) << core.output();
    core.send(SIGTERM);
    EXPECT_EQ(core.wait_exit(5s), 0);
}

TEST_F(BehaviourTest, IgnoresSigtermUntilKilled) {
    ScopedEnv ignore("ORVANTIX_STANDIN_IGNORE_SIGTERM", "1");
    CoreProcess core(launch("sing-box", config()));
    ASSERT_TRUE(core.wait_listening(port_)) << core.output();
    core.send(SIGTERM);
    EXPECT_FALSE(core.wait_exit(300ms));
    core.send(SIGKILL);
    // wait_exit reports a process ended by a signal as 128 plus the signal's number.
    EXPECT_EQ(core.wait_exit(5s), 128 + SIGKILL);
}

TEST_F(BehaviourTest, TakenPortEndsTheCore) {
    // Both configs are written from the same doc_, so both name port_. The second core's bind
    // fails with listen_on's message.
    CoreProcess first(launch("sing-box", config("sing-box-aaaaaaa1")));
    ASSERT_TRUE(first.wait_listening(port_)) << first.output();
    CoreProcess second(launch("sing-box", config("sing-box-aaaaaaa2")));
    ASSERT_EQ(second.wait_exit(10s), 1);
    EXPECT_THAT(second.output(), HasSubstr("listen on 127.0.0.1:" + std::to_string(port_)));
}

TEST_F(BehaviourTest, DumpsWhatItReceived) {
    TempDir dump;
    ScopedEnv to("ORVANTIX_STANDIN_DUMP_DIR", dump.path().string());
    const fs::path file = config("checks-native-ab12cd_9");
    const std::string text = read_file(file);
    CoreProcess core(launch("sing-box", file));
    ASSERT_TRUE(core.wait_listening(port_)) << core.output();

    // The dump copies the document as "<folder>.json" and writes invocations.log as one JSON
    // record holding the pid, the core name, the arguments and the working directory.
    EXPECT_EQ(read_file(dump.path() / "checks-native-ab12cd_9.json"), text);
    const Json line = json::parse(read_file(dump.path() / "invocations.log"));
    EXPECT_EQ(line["pid"], core.pid());
    EXPECT_EQ(line["core"], "checks-native");
    EXPECT_EQ(line["argv"],
              Json::array({(tools_dir() / "sing-box").string(), "run", "-c", file.string()}));
    EXPECT_EQ(line["cwd"], tools_dir().string());
}

// One rejected environment setting: the test-name suffix, the variable and value to set, and a
// piece of the message the core must print.
struct BadSetting {
    const char* name;
    const char* variable;
    const char* value;
    const char* says;
};

// Test names and failure reports show the case by its name.
void PrintTo(const BadSetting& c, std::ostream* os) {
    *os << c.name;
}

class BadEnvironment : public ::testing::TestWithParam<BadSetting> {};

// Each setting on its own must end the core with status 1 and name the problem in its output.
TEST_P(BadEnvironment, EndsTheCore) {
    TempDir root;
    ScopedEnv setting(GetParam().variable, GetParam().value);
    CoreProcess core(launch(
        "sing-box", write_config(root.path(), "sing-box-ab12cd_9", json::dump(tester_document()))));
    ASSERT_EQ(core.wait_exit(10s), 1);
    EXPECT_THAT(core.output(), HasSubstr(GetParam().says));
}

// Cases cover a map leading off loopback, a map entry without a port, an empty server prefix, a
// flag that is not 0 or 1, and an exit status over 255. The final lambda names each test after
// `name`.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadEnvironment,
    ::testing::Values(
        BadSetting{"map_off_loopback", "ORVANTIX_STANDIN_MAP", "1.1.1.1:443=192.0.2.1:443",
                   "target map entry does not lead to loopback: 1.1.1.1:443=192.0.2.1:443"},
        BadSetting{"map_without_port", "ORVANTIX_STANDIN_MAP", "1.1.1.1=127.0.0.1:80",
                   "bad target map entry: 1.1.1.1=127.0.0.1:80"},
        BadSetting{"map_with_empty_server", "ORVANTIX_STANDIN_MAP", "@1.1.1.1:443=127.0.0.1:80",
                   "bad target map entry: @1.1.1.1:443=127.0.0.1:80"},
        BadSetting{"flag_not_a_number", "ORVANTIX_STANDIN_NO_LISTEN", "yes",
                   "ORVANTIX_STANDIN_NO_LISTEN must be 0 or 1"},
        BadSetting{"status_out_of_range", "ORVANTIX_STANDIN_EXIT", "256",
                   "ORVANTIX_STANDIN_EXIT must be a number from 0 to 255"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvantix::stand_in::testing
