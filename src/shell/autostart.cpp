#include "shell/autostart.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/errors.h"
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

}  // namespace

System running_system() {
    std::optional<fs::path> folder;
    try {
        folder = platform::executable_path().parent_path();
    } catch (const OsError&) {
    }
    return System{platform::program_name_argument(), std::move(folder),
                  platform::program_files_folders(), platform::AutostartStore()};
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

bool is_enabled(const System& system) {
    return system.store.query();
}

bool enable(const System& system) {
    const auto exe = exe_path(system);
    if (!exe || !supported(system)) {
        return false;
    }
    return system.store.create(std::string(TASK_NAME), {*exe, {std::string(MINIMIZED)}});
}

bool disable(const System& system) {
    return system.store.remove();
}

void refresh_if_enabled(const System& system) noexcept {
    try {
        if (!supported(system)) {
            return;
        }
        const auto action = system.store.export_action();
        if (!action) {
            return;
        }
        const auto current = exe_path(system);
        const std::vector<std::string> ours{std::string(MINIMIZED)};
        if (current && resolve(action->command) == resolve(*current) && action->arguments == ours) {
            return;
        }
        if (fs::path(action->command).filename() == APP_EXE_NAME) {
            enable(system);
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
