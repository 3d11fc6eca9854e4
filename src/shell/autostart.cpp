#include "shell/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/errors.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"
#include "service_api/json_members.h"

namespace orvantix::autostart {

namespace fs = std::filesystem;

namespace {

// Absolute against the current folder, links followed; a missing tail is kept as written.
fs::path resolve(const fs::path& path) {
    try {
        return fs::weakly_canonical(fs::absolute(path));
    } catch (const fs::filesystem_error& e) {
        throw OsError(e.what(), e.code().value());
    }
}

// Whether `folder` is `path` or one of its ancestors, component by component: "/opt/a-extra"
// does not lie inside "/opt/a". Both are resolved. Names compare exactly, as the file system does.
bool inside(const fs::path& path, const fs::path& folder) {
    auto it = path.begin();
    for (const fs::path& part : folder) {
        if (part.empty()) {
            continue;  // the empty last element of a trailing separator
        }
        if (it == path.end() || *it != part) {
            return false;
        }
        ++it;
    }
    return true;
}

bool is_program(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

json::Json error_result(std::string_view message) {
    return json::Json{{"ok", false}, {"error", message}};
}

// The launcher's output is not read, only drained so that it never blocks on a full pipe.
int run_and_wait(const std::vector<std::string>& argv) {
    try {
        platform::ChildProcess child = platform::ChildProcess::spawn(
            {argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), {}});
        const platform::UniqueFd output = child.take_output();
        std::string ignored;
        platform::read_all(output.get(), ignored);
        const auto code = child.wait();
        return code && *code >= 0 ? *code : -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace

System running_system() {
    std::optional<fs::path> folder;
    try {
        folder = platform::executable_path().parent_path();
    } catch (const OsError&) {
    }
    return System{platform::program_name_argument(),
                  std::move(folder),
                  platform::program_files_folders(),
                  platform::AutostartStore(),
                  platform::kPolkitRulesFolder,
                  static_cast<unsigned>(::getuid()),
                  run_and_wait};
}

std::optional<std::string> exe_path(const System& system) {
    std::vector<fs::path> candidates;
    if (!system.argv0.empty()) {
        candidates.emplace_back(system.argv0);
    }
    if (system.program_folder) {
        candidates.push_back(*system.program_folder / APP_EXE_NAME);
    }
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(candidate, ec);
        if (ec) {
            continue;
        }
        const fs::path resolved = fs::canonical(absolute, ec);
        if (!ec && is_program(resolved)) {
            return resolved.string();
        }
    }
    return std::nullopt;
}

bool supported(const System& system) {
    const auto exe = exe_path(system);
    if (!exe || fs::path(*exe).filename() != APP_EXE_NAME) {
        return false;
    }
    const fs::path path = resolve(*exe);
    return std::any_of(
        system.program_files.begin(), system.program_files.end(),
        [&](const fs::path& folder) { return !folder.empty() && inside(path, resolve(folder)); });
}

std::optional<fs::path> launcher(const System& system) {
    const auto exe = exe_path(system);
    if (!exe) {
        return std::nullopt;
    }
    return fs::path(*exe).parent_path() / platform::kLauncherFile;
}

bool is_enabled(const System& system) {
    if (!system.store.query()) {
        return false;
    }
    const fs::path rule = system.rules_folder / platform::autostart_rule_file(system.uid);
    struct stat st {};
    if (::stat(rule.c_str(), &st) == 0) {
        return true;
    }
    // Debian keeps the rules folder readable by polkit alone: a desktop user cannot look inside
    // it, and then the entry (which stays only where the rule was written) decides.
    return errno == EACCES;
}

namespace {

// The autostart rule program beside `launcher` with `verb`; true when it ended with 0. The rule
// is for that launcher: without it, nothing runs.
bool run_rule_mode(const System& system, const fs::path& launcher, const char* verb) {
    const fs::path program = launcher.parent_path() / platform::kAutostartRuleFile;
    return system.run && is_program(launcher) && is_program(program) &&
           system.run({program.string(), verb}) == 0;
}

// The user's entry, moved aside (same folder, a name the desktop does not read) while the rule
// changes: the rule needs a password and may be refused, and a failure then puts back exactly the
// entry that was there, so that the entry and the rule never disagree.
class EntryAside {
  public:
    explicit EntryAside(const platform::AutostartStore& store)
        : entry_(store.entry_path()), aside_(entry_.parent_path() / aside_name(entry_)) {
        if (entry_.parent_path().empty()) {
            return;  // no autostart folder is known
        }
        if (::rename(entry_.c_str(), aside_.c_str()) == 0) {
            moved_ = true;
        }
        ok_ = moved_ || errno == ENOENT;
    }
    // Appended piece by piece: a literal put before the name draws a false -Wrestrict from
    // GCC 12 in optimised builds.
    static std::string aside_name(const std::filesystem::path& entry) {
        std::string name = ".";
        name += entry.filename().string();
        name += ".aside";
        return name;
    }
    EntryAside(const EntryAside&) = delete;
    EntryAside& operator=(const EntryAside&) = delete;

    // False when an entry that is there could not be moved: nothing may change then.
    bool ok() const { return ok_; }
    // Whether there was an entry.
    bool moved() const { return moved_; }

    // The entry as it was: the one moved aside, or none.
    void restore() const noexcept {
        if (moved_) {
            ::rename(aside_.c_str(), entry_.c_str());
        } else {
            ::unlink(entry_.c_str());
        }
    }
    // The change stands: the old entry goes.
    void drop() const noexcept {
        if (moved_) {
            ::unlink(aside_.c_str());
        }
    }

  private:
    fs::path entry_;
    fs::path aside_;
    bool moved_ = false;
    bool ok_ = false;
};

}  // namespace

bool enable(const System& system) {
    const auto program = launcher(system);
    if (!program || !supported(system)) {
        return false;
    }
    const platform::AutostartAction action{program->string(), {std::string(MINIMIZED)}};
    // The entry first and the rule last: undoing the entry needs nobody's password, undoing the
    // rule would ask again.
    if (!platform::AutostartStore::can_write(action)) {
        return false;
    }
    const EntryAside old(system.store);
    if (!old.ok()) {
        return false;
    }
    if (!system.store.create(std::string(TASK_NAME), action) ||
        !run_rule_mode(system, *program, "enable")) {
        old.restore();
        return false;
    }
    old.drop();
    return true;
}

bool disable(const System& system) {
    const auto program = launcher(system);
    if (!program) {
        return false;
    }
    const EntryAside old(system.store);
    if (!old.ok()) {
        return false;
    }
    if (!run_rule_mode(system, *program, "disable")) {
        old.restore();
        return false;
    }
    old.drop();
    // Without an entry there was nothing to switch off (a rule left alone is gone now too).
    return old.moved();
}

void refresh_if_enabled(const System& system) noexcept {
    try {
        if (!supported(system)) {
            return;
        }
        const auto action = system.store.export_action();
        const auto ours = launcher(system);
        if (!action || !ours || !is_program(*ours)) {
            return;
        }
        const std::vector<std::string> arguments{std::string(MINIMIZED)};
        if (resolve(action->command) == resolve(*ours) && action->arguments == arguments) {
            return;
        }
        if (fs::path(action->command).filename() == platform::kLauncherFile) {
            system.store.create(std::string(TASK_NAME), {ours->string(), arguments});
        }
    } catch (...) {
        // A failed repair leaves the entry as it was; nobody waits for the outcome.
    }
}

void fix_autostart() noexcept {
    try {
        refresh_if_enabled(running_system());
    } catch (...) {
    }
}

json::Json get_autostart_result(const System& system) {
    const bool enabled = is_enabled(system);
    return json::Json{{"ok", true}, {"enabled", enabled}, {"supported", supported(system)}};
}

json::Json set_autostart_result(const json::Json& enabled, const System& system) {
    if (!supported(system)) {
        return error_result(NOT_INSTALLED_MESSAGE);
    }
    const bool changed = api_client::truthy(enabled) ? enable(system) : disable(system);
    if (!changed) {
        return error_result(NO_RIGHTS_MESSAGE);
    }
    return json::Json{{"ok", true}, {"enabled", is_enabled(system)}};
}

}  // namespace orvantix::autostart
