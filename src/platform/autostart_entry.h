// The system's store of programs started elevated when a user logs on, holding the client's one
// entry. On this system the entry is the desktop autostart file "orvantix-vpn.desktop" in a folder
// only root may change; it starts the program through the elevator. Without rights creating and
// deleting fail, as they must. Every operation asks the system afresh; nothing is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvantix::platform {

inline constexpr const char* kAutostartFolder = "/etc/xdg/autostart";
inline constexpr const char* kAutostartFile = "orvantix-vpn.desktop";

// What the entry runs with rights: the program and its arguments, each one argument.
struct AutostartAction {
    std::string command;
    std::vector<std::string> arguments;
};

class AutostartStore {
  public:
    // `folder` is the store; tests pass a folder of their own.
    explicit AutostartStore(std::filesystem::path folder = kAutostartFolder);

    // True when the entry exists.
    bool query() const noexcept;

    // Creates the entry named `name` that runs `action`, or replaces the one there; a reader sees
    // the old entry or the new one, never a part. False when the store cannot be written, and
    // when the action cannot be written into the entry unambiguously (see exec_value).
    bool create(const std::string& name, const AutostartAction& action) const noexcept;

    // The entry's action: nullopt when there is no entry or it cannot be read; an empty command
    // when the entry names none. Throws InvalidValueError when the entry is malformed.
    std::optional<AutostartAction> export_action() const;

    // Deletes the entry. False when there is none or it cannot be deleted.
    bool remove() const noexcept;

    std::filesystem::path entry_path() const { return folder_ / kAutostartFile; }

  private:
    std::filesystem::path folder_;
};

}  // namespace orvantix::platform
