#include "shell/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/errors.h"
#include "foundation/runtime_support.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/file_io.h"
#include "platform/login_session.h"
#include "platform/logon_start.h"
#include "platform/reason_line.h"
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

// What the rule program and pkexec write is their reason (pkexec's "Not authorized" or "Request
// dismissed"): its beginning is kept, the rest drained so that they never block on a full pipe.
RunResult run_and_wait(const std::vector<std::string>& argv) {
    try {
        platform::ChildProcess child = platform::ChildProcess::spawn(
            {argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), {}});
        const platform::UniqueFd output = child.take_output();
        constexpr std::size_t kKept = 4096;
        std::string text;
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            text.append(buffer, std::min(static_cast<std::size_t>(n), kKept - text.size()));
        }
        const auto code = child.wait();
        return {code && *code >= 0 ? *code : -1, platform::pick_reason_line(text)};
    } catch (...) {
        return {-1, ""};
    }
}

// The repair and the page's switches each work on the entry (and the entry aside) alone.
std::mutex& change_lock() {
    static std::mutex lock;
    return lock;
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
                  [] {
                      return platform::check_polkit_grant(platform::kPkcheckPath,
                                                          platform::kPolkitActionId, ::getpid());
                  },
                  platform::in_local_active_session,
                  run_and_wait,
                  [](const std::string& line) { runtime_support::get_logger().warning(line); }};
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
    // A switch cut short counts as the repair will settle it.
    if (!system.store.query() && !system.store.aside_exists()) {
        return false;
    }
    return system.grant && system.grant().granted;
}

namespace {

void log(const System& system, const std::string& line) {
    if (system.log) {
        system.log(line);
    }
}

// The autostart rule program beside `launcher` (the switch-off program when not `enable`); true
// when it ended with 0. The rule is for that launcher: without it, nothing runs. A request that
// cannot be made or is refused leaves one line in the log with the reason.
bool run_rule_program(const System& system, const fs::path& launcher, bool enable) {
    const fs::path program = launcher.parent_path() /
                             (enable ? platform::kAutostartRuleFile : platform::kAutostartOffFile);
    const std::string failed =
        std::string("Автозапуск не ") + (enable ? "включён" : "выключен") + ": ";
    for (const fs::path& needed : {launcher, program}) {
        if (!is_program(needed)) {
            log(system, failed + "нет программы " + needed.string());
            return false;
        }
    }
    std::vector<std::string> argv{program.string()};
    if (enable) {
        argv.emplace_back("enable");
    }
    const RunResult result = system.run ? system.run(argv) : RunResult{};
    if (result.code == 0) {
        return true;
    }
    if (!result.reason.empty()) {
        log(system, failed + result.reason);
    } else if (result.code < 0) {
        log(system, failed + "не удалось запустить " + program.string());
    } else {
        log(system,
            failed + program.string() + " завершилась с кодом " + std::to_string(result.code));
    }
    return false;
}

}  // namespace

bool enable(const System& system) {
    const auto program = launcher(system);
    if (!program || !supported(system)) {
        return false;
    }
    const platform::AutostartAction action{program->string(),
                                           {std::string(platform::kMinimizedOption)}};
    if (!platform::AutostartStore::can_write(action)) {
        return false;
    }
    const std::lock_guard lock(change_lock());
    // Aside while the user is asked: killed during the prompt, this process leaves no entry that
    // starts the launcher without the grant, and the repair settles the entry aside.
    if (!system.store.create_aside(std::string(TASK_NAME), action)) {
        return false;
    }
    if (!run_rule_program(system, *program, true)) {
        system.store.remove_aside();
        return false;
    }
    return system.store.restore_aside();
}

bool disable(const System& system) {
    const auto program = launcher(system);
    if (!program) {
        return false;
    }
    const std::lock_guard lock(change_lock());
    // Aside while the user is asked: refused, the same entry goes back; killed, the repair
    // settles it by the grant.
    const auto moved = system.store.move_aside();
    if (moved == platform::AutostartStore::Moved::failed) {
        return false;
    }
    if (!run_rule_program(system, *program, false)) {
        if (moved == platform::AutostartStore::Moved::moved) {
            system.store.restore_aside();
        }
        return false;
    }
    // Off, whatever was there before: an entry, one aside from a switch cut short, or nothing.
    return system.store.remove_aside() && !system.store.query();
}

void settle_aside(const System& system) noexcept {
    try {
        const std::lock_guard lock(change_lock());
        if (!system.store.aside_exists() || !supported(system) || !system.grant) {
            return;
        }
        const platform::PolkitGrant grant = system.grant();
        if (!grant.answered) {
            return;  // the next start asks again
        }
        if (grant.granted) {
            system.store.restore_aside();
        } else if (system.local_active && system.local_active()) {
            // Only here does "no" mean that the rule is gone: elsewhere polkitd says no whatever
            // the rules, and the entry aside waits for a start in the user's local active session.
            system.store.remove_aside();
            system.store.remove();
        }
    } catch (...) {
        // Left as it was; the next start tries again.
    }
}

void refresh_if_enabled(const System& system) noexcept {
    try {
        const std::lock_guard lock(change_lock());
        if (!supported(system)) {
            return;
        }
        const auto action = system.store.export_action();
        const auto ours = launcher(system);
        if (!action || !ours || !is_program(*ours)) {
            return;
        }
        const std::vector<std::string> arguments{std::string(platform::kMinimizedOption)};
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
        const System system = running_system();
        settle_aside(system);
        refresh_if_enabled(system);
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
