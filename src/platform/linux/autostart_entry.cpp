/*
 * Turns an AutostartAction into a desktop entry and back. create puts the elevator in front of the
 * action on the Exec line, escapes it and the name, and writes the whole text with replace_file.
 * export_action finds the Exec key, splits it into words and drops that leading elevator. query
 * and remove work on the entry path directly; folder_ is the only state.
 */
#include "platform/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/elevation.h"
#include "platform/file_io.h"
#include "platform/linux/desktop_entry.h"
#include "platform/replace_file.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

namespace fs = std::filesystem;

AutostartStore::AutostartStore(fs::path folder) : folder_(std::move(folder)) {}

bool AutostartStore::query() const noexcept {
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as no entry.
    return ::stat(entry_path().c_str(), &st) == 0;
}

bool AutostartStore::create(const std::string& name, const AutostartAction& action) const noexcept {
    try {
        // Users' sessions start the entry; the elevator gives the program its rights.
        std::vector<std::string> argv{kElevatorPath, action.command};
        // Example: command "/opt/o/launcher" with arguments {"--minimized"} gives the words
        // "/usr/bin/pkexec", "/opt/o/launcher", "--minimized".
        argv.insert(argv.end(), action.arguments.begin(), action.arguments.end());
        const auto exec = desktop_entry::exec_value(argv);
        const auto title = desktop_entry::escape_value(name);
        // Either escaper giving nullopt means the text cannot be written, so create returns false
        // and leaves any entry untouched.
        if (!exec || !title) {
            return false;
        }
        const std::string text =
            "[Desktop Entry]\nType=Application\nName=" + *title + "\nExec=" + *exec + "\n";
        replace_file(entry_path(), text, 0644, kAutostartFile);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<AutostartAction> AutostartStore::export_action() const {
    UniqueFd fd(::open(entry_path().c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || !read_all(fd.get(), text)) {
        return std::nullopt;
    }
    const auto exec = desktop_entry::find_key(text, "Exec");
    std::vector<std::string> argv =
        exec ? desktop_entry::parse_exec(*exec) : std::vector<std::string>{};
    // Our own entries run the program through the elevator; the action is what it runs.
    auto first = argv.begin();
    // The elevator is dropped only when something follows it; an Exec of just "/usr/bin/pkexec"
    // gives that path as the command.
    if (argv.size() >= 2 && argv[0] == kElevatorPath) {
        ++first;
    }
    AutostartAction action;
    if (first != argv.end()) {
        action.command = *first;
        action.arguments.assign(first + 1, argv.end());
    }
    // An entry with no Exec key, or an empty one, gives an action with an empty command rather
    // than nullopt.
    return action;
}

bool AutostartStore::remove() const noexcept {
    return ::unlink(entry_path().c_str()) == 0;
}

}  // namespace orvantix::platform
