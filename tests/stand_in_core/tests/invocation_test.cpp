// A core started in any other way than the client's own is refused with one clear line, so
// that a fault of the client's start shows up in its readiness message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core_process.h"
#include "documents.h"
#include "support/temp_dir.h"

namespace orvantix::stand_in::testing {
namespace {

using ::testing::HasSubstr;
using perms = fs::perms;

// How one start is made; each case changes one thing of the client's way.
struct Start {
    // Only root is given when a Start is built, so every other member keeps the form the client
    // uses unless a case's change alters it.
    fs::path root;
    std::string role = "sing-box";
    std::string parent = "runtime";
    // Core name, a dash and eight characters ("ab12cd_9"), the folder form a sing-box core
    // accepts; the folder cases break exactly this shape.
    std::string folder = "sing-box-ab12cd_9";
    // json::dump gives the one-line form the core demands; the compact_separators and
    // escaped_non_ascii cases show that other dumps of the same document are refused.
    std::string text = json::dump(tester_document());
    // 0600 for the file and 0700 for its folder; adding group and others read gives the 0644 named
    // in file_readable_by_others, and adding group read and execute to the folder gives 0750.
    perms file_mode = perms::owner_read | perms::owner_write;
    perms folder_mode = perms::owner_all;
    // Runs after launch() has built the command, so it can change what write_config cannot
    // express: argv, the working folder, standard input and output merging; the default changes
    // nothing.
    std::function<void(Launch&, const fs::path& config)> adjust = [](Launch&, const fs::path&) {};
};

// name becomes the test name, change edits the Start before anything is written, and says is a
// part the core's output must contain.
struct BadStart {
    const char* name;
    std::function<void(Start&)> change;
    const char* says;
};

// Test names and failure reports show the case by its name.
void PrintTo(const BadStart& c, std::ostream* os) {
    *os << c.name;
}

class RefusedStart : public ::testing::TestWithParam<BadStart> {};

// The order matters: the change comes before write_config so that modes, folder and text reach the
// disk, and adjust comes after launch so that it edits the finished command.
TEST_P(RefusedStart, ExitsWithOneLine) {
    orvantix::testing::TempDir root;
    Start start{root.path()};
    GetParam().change(start);
    const fs::path config = write_config(start.root, start.folder, start.text, start.file_mode,
                                         start.folder_mode, start.parent);
    Launch how = launch(start.role, config);
    start.adjust(how, config);

    CoreProcess core(how);
    // ASSERT rather than EXPECT, so the output is not inspected when the core did not exit with 1
    // within ten seconds.
    ASSERT_EQ(core.wait_exit(std::chrono::seconds(10)), 1);
    const std::string out = core.output();
    EXPECT_THAT(out, HasSubstr(GetParam().says));
    // The first line feed must be the last byte, so the refusal is one line ending in a line feed.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
}

// The last argument names each test after its case's name, so names keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Invocation, RefusedStart,
    ::testing::Values(
        BadStart{"relative_path",
                 [](Start& s) {
                     s.adjust = [](Launch& l, const fs::path&) {
                         // argv is name, "run", "-c", path, as the expected message shows; index 3
                         // is the path, made relative here.
                         l.argv[3] = "runtime/sing-box-ab12cd_9/config.json";
                     };
                 },
                 "stand-in sing-box: configuration path is not absolute"},
        BadStart{
            "other_command",
            [](Start& s) { s.adjust = [](Launch& l, const fs::path&) { l.argv[1] = "check"; }; },
            "stand-in sing-box: expected the arguments: run -c <absolute path>"},
        BadStart{
            "extra_argument",
            [](Start& s) { s.adjust = [](Launch& l, const fs::path&) { l.argv.push_back("-D"); }; },
            "stand-in sing-box: expected the arguments: run -c <absolute path>"},
        BadStart{"other_name",
                 [](Start& s) {
                     s.adjust = [](Launch& l, const fs::path&) {
                         // The core takes its role from the name it is started as; "core" is
                         // neither of the two, so no role can be chosen.
                         l.argv[0] = (tools_dir() / "core").string();
                     };
                 },
                 "stand-in core: started as \"core\", neither sing-box nor xray"},
        BadStart{"other_working_folder",
                 [](Start& s) {
                     // The root is captured by value because the lambda runs later, on the Launch,
                     // after the change has returned.
                     s.adjust = [root = s.root](Launch& l, const fs::path&) { l.cwd = root; };
                 },
                 "is not the executable's folder"},
        BadStart{
            "open_input",
            [](Start& s) { s.adjust = [](Launch& l, const fs::path&) { l.null_stdin = false; }; },
            "stand-in sing-box: standard input is not the null device"},
        BadStart{"errors_apart",
                 [](Start& s) {
                     // Standard output and standard error become separate pipes, which the core
                     // refuses.
                     s.adjust = [](Launch& l, const fs::path&) { l.merged_output = false; };
                 },
                 "stand-in sing-box: standard output and standard error are not one pipe"},
        BadStart{"file_readable_by_others",
                 [](Start& s) { s.file_mode |= perms::group_read | perms::others_read; },
                 "stand-in sing-box: configuration file mode is 0644, not 0600"},
        BadStart{"folder_open_to_others",
                 [](Start& s) { s.folder_mode |= perms::group_read | perms::group_exec; },
                 "stand-in sing-box: configuration folder mode is 0750, not 0700"},
        BadStart{"folder_without_suffix", [](Start& s) { s.folder = "sing-box-1"; },
                 "configuration folder sing-box-1 is not named <core name>-<8 characters> for a "
                 "sing-box core"},
        BadStart{"folder_of_an_xray_core", [](Start& s) { s.folder = "checks-ab12cd_9"; },
                 "configuration folder checks-ab12cd_9 is not named"},
        BadStart{"folder_outside_runtime", [](Start& s) { s.parent = "data"; },
                 "is not inside a folder named runtime"},
        BadStart{"missing_file",
                 [](Start& s) {
                     s.adjust = [](Launch& l, const fs::path& config) {
                         // A sibling folder with a valid name inside runtime that was never
                         // written; lexically_normal folds the ".." away, so the path stays
                         // absolute and the missing file is the only fault.
                         l.argv[3] =
                             (config.parent_path() / ".." / "sing-box-zzzzzzzz" / "config.json")
                                 .lexically_normal()
                                 .string();
                     };
                 },
                 "configuration file is missing or not a regular file"},
        BadStart{"byte_order_mark", [](Start& s) { s.text = "\xEF\xBB\xBF" + s.text; },
                 "stand-in sing-box: configuration begins with a byte-order mark"},
        BadStart{"line_break_at_end", [](Start& s) { s.text += "\n"; },
                 "stand-in sing-box: configuration is not one line without a line break"},
        BadStart{"compact_separators", [](Start& s) { s.text = tester_document().dump(); },
                 "stand-in sing-box: configuration is not in the one-line form"},
        BadStart{"escaped_non_ascii",
                 [](Start& s) {
                     Json doc = tester_document();
                     doc["outbounds"][0]["password"] = "пароль";
                     s.text = json::dump(doc, json::Ascii::Escape);
                 },
                 "stand-in sing-box: configuration is not in the one-line form"},
        BadStart{"invalid_utf8",
                 [](Start& s) { s.text.replace(s.text.find("\"pw\""), 4, "\"\xFF\""); },
                 "stand-in sing-box: configuration is not JSON"},
        BadStart{"unknown_key",
                 [](Start& s) {
                     Json doc = tester_document();
                     // An extra top-level key must be refused by the schema's own check.
                     doc["experimental"] = Json::object();
                     s.text = json::dump(doc);
                 },
                 "stand-in sing-box: configuration: document: unknown key \"experimental\""},
        BadStart{"xray_document_for_sing_box",
                 [](Start& s) { s.text = json::dump(xray_document()); },
                 "stand-in sing-box: configuration: log: unknown key \"loglevel\""},
        BadStart{"sing_box_document_for_xray",
                 [](Start& s) {
                     // The folder becomes a checks one so that the location checks pass for an
                     // xray core and the sing-box document itself is what gets refused.
                     s.role = "xray";
                     s.folder = "checks-ab12cd_9";
                 },
                 "stand-in xray: configuration: log: unknown key \"level\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvantix::stand_in::testing
