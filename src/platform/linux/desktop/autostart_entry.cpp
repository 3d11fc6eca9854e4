/*
 * Keeps one autostart desktop entry in the "autostart" folder under the user's config folder, plus
 * a copy under the aside name in the same folder. Entries are written whole through replace_file
 * from text built by the desktop_entry helpers, and read back with find_key and parse_exec. An
 * empty folder_, which the default constructor leaves when no config folder is known, makes every
 * query report absent and every change fail. move_aside, restore_aside and remove_aside rename or
 * delete between the two names so a caller can park the entry and bring it back.
 */
#include "platform/autostart_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/desktop/desktop_entry.h"
#include "platform/own_file.h"
#include "platform/own_file_bounds.h"
#include "platform/replace_file.h"
#include "platform/user_dirs.h"

namespace orvantix::platform {

namespace fs = std::filesystem;

namespace {

// The entry's "Exec" value for `action`; nullopt when it cannot be written so that every reader
// runs it as written (a backslash in the program path: some readers take "\s" inside quotes
// for a blank).
std::optional<std::string> exec_line(const AutostartAction& action) {
    if (action.command.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    // The program goes first; exec_value can still refuse, for example a program holding "=" or a
    // control character.
    std::vector<std::string> argv{action.command};
    argv.insert(argv.end(), action.arguments.begin(), action.arguments.end());
    return desktop_entry::exec_value(argv);
}

}  // namespace

std::optional<fs::path> user_autostart_folder() {
    const auto config = user_config_folder();
    return config ? std::optional(*config / "autostart") : std::nullopt;
}

AutostartStore::AutostartStore() : folder_(user_autostart_folder().value_or(fs::path())) {}

AutostartStore::AutostartStore(fs::path folder) : folder_(std::move(folder)) {}

bool AutostartStore::query() const noexcept {
    struct stat st {};
    // stat follows symbolic links, so a link to a missing file reads as no entry.
    return !folder_.empty() && ::stat(entry_path().c_str(), &st) == 0;
}

bool AutostartStore::can_write(const AutostartAction& action) noexcept {
    try {
        // exec_line can throw while building strings; since this method is noexcept, any exception
        // means the action cannot be written.
        return exec_line(action).has_value();
    } catch (...) {
        return false;
    }
}

bool AutostartStore::create(const std::string& name, const AutostartAction& action) const noexcept {
    return write_entry(entry_path(), name, action);
}

bool AutostartStore::write_entry(const fs::path& file, const std::string& name,
                                 const AutostartAction& action) const noexcept {
    try {
        const auto exec = exec_line(action);
        const auto title = desktop_entry::escape_value(name);
        // All checks come before create_directories, so nothing is created on disk for an entry
        // that cannot be written.
        if (folder_.empty() || !exec || !title) {
            return false;
        }
        const std::string text =
            "[Desktop Entry]\nType=Application\nName=" + *title + "\nExec=" + *exec + "\n";
        // create_directories accepts an existing folder and throws on failure, which the catch
        // below turns into false.
        fs::create_directories(folder_);
        replace_file(file, text, 0644, kAutostartFile);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<AutostartAction> AutostartStore::export_action() const {
    if (folder_.empty()) {
        return std::nullopt;
    }
    const OwnFile file = read_own_file(entry_path(), file_bounds::kAutostartEntry);
    if (!file.read()) {
        return std::nullopt;
    }
    // find_key and parse_exec throw InvalidValueError on a malformed file; unlike the writers,
    // this method lets that propagate.
    const auto exec = desktop_entry::find_key(file.bytes, "Exec");
    const std::vector<std::string> argv =
        exec ? desktop_entry::parse_exec(*exec) : std::vector<std::string>{};
    AutostartAction action;
    // A file without an Exec key, or with an empty one, still yields an action, with an empty
    // command.
    if (!argv.empty()) {
        action.command = argv.front();
        action.arguments.assign(argv.begin() + 1, argv.end());
    }
    return action;
}

bool AutostartStore::remove() const noexcept {
    // A missing entry makes this false, unlike remove_aside.
    return !folder_.empty() && ::unlink(entry_path().c_str()) == 0;
}

fs::path AutostartStore::aside_path() const {
    // Appended piece by piece: a literal put before the name draws a false -Wrestrict from
    // GCC 12 in optimised builds.
    std::string name = ".";
    name += kAutostartFile;
    name += ".aside";
    return folder_ / name;
}

bool AutostartStore::aside_exists() const noexcept {
    struct stat st {};
    // lstat, unlike the stat in query, counts a dangling symbolic link as present.
    return !folder_.empty() && ::lstat(aside_path().c_str(), &st) == 0;
}

bool AutostartStore::create_aside(const std::string& name,
                                  const AutostartAction& action) const noexcept {
    return write_entry(aside_path(), name, action);
}

AutostartStore::Moved AutostartStore::move_aside() const noexcept {
    if (folder_.empty()) {
        return Moved::failed;
    }
    // rename replaces an aside file that is already there.
    if (::rename(entry_path().c_str(), aside_path().c_str()) == 0) {
        return Moved::moved;
    }
    // ENOENT means there was no entry to move.
    return errno == ENOENT ? Moved::none : Moved::failed;
}

bool AutostartStore::restore_aside() const noexcept {
    return !folder_.empty() && ::rename(aside_path().c_str(), entry_path().c_str()) == 0;
}

bool AutostartStore::remove_aside() const noexcept {
    // An aside file that is already gone counts as removed.
    return !folder_.empty() && (::unlink(aside_path().c_str()) == 0 || errno == ENOENT);
}

}  // namespace orvantix::platform
