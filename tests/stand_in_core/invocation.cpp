#include "invocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/errors.h"

namespace orvantix::stand_in {

namespace fs = std::filesystem;

namespace {

// The core names that a configuration folder may carry for each role; check_files matches
// core_name_of against them.
constexpr std::string_view kSingBoxNames[] = {"sing-box", "capability", "checks-native"};
constexpr std::string_view kXrayNames[] = {"xray", "checks"};

[[noreturn]] void fail(const std::string& message) {
    throw InvocationError(message);
}

std::string octal(mode_t mode) {
    char buf[8];
    // Keeps only the permission bits as four octal digits: a file of mode 0100644 gives "0644".
    // The largest value, 07777, plus the terminating NUL fits in 8 bytes.
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

bool folder_suffix_ok(std::string_view suffix) {
    // Exactly 8 characters of lowercase letters, digits or underscore: "ab12cd34" passes, while
    // "AB12CD34" and "ab12cd3" fail.
    if (suffix.size() != 8) {
        return false;
    }
    for (char c : suffix) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

void check_streams() {
    struct stat in {
    }, null{}, out{}, err{};
    // Standard input must be a character device with the same device number as /dev/null; a closed
    // descriptor fails at fstat.
    if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0 || !S_ISCHR(in.st_mode) ||
        in.st_rdev != null.st_rdev) {
        fail("standard input is not the null device");
    }
    // Standard output and standard error must be one FIFO (the same device and inode), not two
    // pipes or a terminal.
    if (::fstat(1, &out) != 0 || ::fstat(2, &err) != 0 || !S_ISFIFO(out.st_mode) ||
        out.st_dev != err.st_dev || out.st_ino != err.st_ino) {
        fail("standard output and standard error are not one pipe");
    }
}

void check_working_folder() {
    std::error_code ec;
    const fs::path exe_dir = fs::canonical("/proc/self/exe", ec).parent_path();
    // Both paths are canonicalised, so a path through a symlink to the same folder still compares
    // equal.
    const fs::path cwd = fs::canonical(fs::current_path(ec), ec);
    if (ec || cwd != exe_dir) {
        fail("working folder " + cwd.string() + " is not the executable's folder " +
             exe_dir.string());
    }
}

void check_files(Role role, const fs::path& config) {
    if (config.filename() != "config.json") {
        fail("configuration file is not named config.json: " + config.string());
    }
    const fs::path folder = config.parent_path();
    // The expected layout is .../runtime/<core name>-<8 characters>/config.json.
    if (folder.parent_path().filename() != "runtime") {
        fail("configuration folder is not inside a folder named runtime: " + folder.string());
    }
    // A folder with a bad suffix gives an empty name, which matches no known name and so ends in
    // the same error.
    const std::string name = core_name_of(config);
    bool known = false;
    if (role == Role::SingBox) {
        for (auto n : kSingBoxNames) {
            known = known || n == name;
        }
    } else {
        for (auto n : kXrayNames) {
            known = known || n == name;
        }
    }
    if (!known) {
        fail("configuration folder " + folder.filename().string() +
             " is not named <core name>-<8 characters> for a " + std::string(role_name(role)) +
             " core");
    }
    struct stat file {
    }, dir{};
    // lstat does not follow links, so a symlink named config.json fails here as not a regular
    // file.
    if (::lstat(config.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        fail("configuration file is missing or not a regular file: " + config.string());
    }
    // The mode must be exactly 0600, so 0640 and 0400 are both rejected.
    if ((file.st_mode & 07777) != 0600) {
        fail("configuration file mode is " + octal(file.st_mode) + ", not 0600");
    }
    if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        fail("configuration folder is not a folder: " + folder.string());
    }
    if ((dir.st_mode & 07777) != 0700) {
        fail("configuration folder mode is " + octal(dir.st_mode) + ", not 0700");
    }
}

}  // namespace

Role role_of(std::string_view argv0) {
    // Only the file name counts, so /any/folder/xray gives Xray; fail never returns, so no return
    // follows it.
    const std::string name = fs::path(argv0).filename().string();
    if (name == "sing-box") {
        return Role::SingBox;
    }
    if (name == "xray") {
        return Role::Xray;
    }
    fail("started as \"" + name + "\", neither sing-box nor xray");
}

std::string_view role_name(Role role) {
    return role == Role::SingBox ? "sing-box" : "xray";
}

std::string core_name_of(const fs::path& config) {
    const std::string folder = config.parent_path().filename().string();
    // rfind keeps the dashes inside a core name: "checks-native-ab12cd34" gives "checks-native".
    const auto dash = folder.rfind('-');
    if (dash == std::string::npos || !folder_suffix_ok(std::string_view(folder).substr(dash + 1))) {
        return "";
    }
    return folder.substr(0, dash);
}

void check_invocation(Role role, int argc, const char* const* argv) {
    // argc is checked first, so argv[1] to argv[3] are read only when they exist.
    if (argc != 4 || std::string_view(argv[1]) != "run" || std::string_view(argv[2]) != "-c") {
        fail("expected the arguments: run -c <absolute path>");
    }
    const fs::path config = argv[3];
    if (!config.is_absolute()) {
        fail("configuration path is not absolute: " + config.string());
    }
    check_working_folder();
    check_streams();
    check_files(role, config);
}

std::string read_file(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return ok ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

json::Json parse_document(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        fail("configuration begins with a byte-order mark");
    }
    // A line break anywhere is rejected, including a single one at the end.
    if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
        fail("configuration is not one line without a line break");
    }
    json::Json doc;
    try {
        doc = json::parse(text);
    } catch (const Error& e) {
        // Errors from json::parse are rethrown as InvocationError with the parser's message.
        fail(std::string("configuration is not JSON: ") + e.what());
    }
    if (!doc.is_object()) {
        fail("configuration is not a JSON object");
    }
    // Compares the text with its own re-serialisation, so any spacing or escaping that json::dump
    // would write differently fails.
    if (json::dump(doc) != text) {
        fail(
            "configuration is not in the one-line form (\", \" and \": \" separators, "
            "no escapes outside ASCII, each key once)");
    }
    return doc;
}

}  // namespace orvantix::stand_in
