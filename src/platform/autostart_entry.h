// The desktop user's own autostart entry "orvantix-vpn.desktop" in their autostart folder, which
// the desktop runs at that user's logon only, in the session's environment. Every operation asks
// the file system afresh; nothing is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvantix::platform {

inline constexpr const char* kAutostartFile = "orvantix-vpn.desktop";

// "autostart" in the user's configuration folder ($XDG_CONFIG_HOME when absolute, else
// $HOME/.config); nullopt when neither is known.
std::optional<std::filesystem::path> user_autostart_folder();

// What the entry runs: the program and its arguments, each one argument.
struct AutostartAction {
    std::string command;
    std::vector<std::string> arguments;
};

class AutostartStore {
  public:
    // The user's autostart folder as the environment names it now (an empty folder when none is
    // known: every operation then fails).
    AutostartStore();
    // `folder` is the store; tests pass a folder of their own.
    explicit AutostartStore(std::filesystem::path folder);

    // True when the entry exists.
    bool query() const noexcept;

    // Creates the entry named `name` that runs `action`, or replaces the one there, making the
    // folder when it is missing; a reader sees the old entry or the new one, never a part. False
    // when the store cannot be written and when the action cannot be written (see can_write).
    bool create(const std::string& name, const AutostartAction& action) const noexcept;

    // Whether `action` can be written into an entry that every reader of autostart entries runs
    // as written: see desktop_entry::exec_value; besides, no backslash in the program path (some
    // readers take "\s" inside quotes for a blank).
    static bool can_write(const AutostartAction& action) noexcept;

    // The entry's action: nullopt when there is no entry or it cannot be read (refused included:
    // not a regular file, or over file_bounds::kAutostartEntry); an empty command
    // when the entry names none. Throws InvalidValueError when the entry is malformed.
    std::optional<AutostartAction> export_action() const;

    // Deletes the entry. False when there is none or it cannot be deleted.
    bool remove() const noexcept;

    // A change of autostart under way keeps an entry aside: in the same folder, under a name the
    // desktop does not read. A process ended during the change (killed during the password
    // prompt) leaves it there, and the next start settles it (see autostart.h).

    // True when an entry is aside.
    bool aside_exists() const noexcept;
    // Writes the entry as create does, but aside.
    bool create_aside(const std::string& name, const AutostartAction& action) const noexcept;
    enum class Moved { moved, none, failed };
    // Moves the entry aside, in place of one there: `none` when there is no entry, `failed` when
    // it cannot be moved.
    Moved move_aside() const noexcept;
    // Puts the entry aside in place of the entry, in one step. False when none is aside or it
    // cannot be moved.
    bool restore_aside() const noexcept;
    // Deletes the entry aside; true when none is left.
    bool remove_aside() const noexcept;

    std::filesystem::path entry_path() const { return folder_ / kAutostartFile; }
    std::filesystem::path aside_path() const;

  private:
    bool write_entry(const std::filesystem::path& file, const std::string& name,
                     const AutostartAction& action) const noexcept;

    std::filesystem::path folder_;
};

}  // namespace orvantix::platform
