#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "foundation/runtime_support.h"
#include "platform/own_file.h"
#include "platform/own_file_bounds.h"
#include "platform/replace_file.h"

namespace orvantix::runtime_support {

namespace fs = std::filesystem;

namespace {

struct ReadResult {
    json::Json object = json::Json::object();
    int error = 0;        // errno of a failed read; 0 when the file was read or is missing
    std::string refusal;  // why the file was refused unread or could not be read
};

// The file's object: empty when it is missing, unreadable, refused (not a regular file, or
// larger than its bound), not UTF-8, not JSON or no object.
ReadResult read_object(const fs::path& path) {
    ReadResult result;
    platform::OwnFile file = platform::read_own_file(path, platform::file_bounds::kSettings);
    if (file.status == platform::OwnFile::Status::kFailed ||
        file.status == platform::OwnFile::Status::kRefused) {
        result.error = file.error;
        result.refusal = std::move(file.reason);
    }
    if (!file.read()) {
        return result;
    }
    try {
        json::Json parsed = json::parse(file.bytes);
        if (parsed.is_object()) {
            result.object = std::move(parsed);
        }
    } catch (const TypeError&) {
    } catch (const InvalidValueError&) {
    }
    return result;
}

}  // namespace

Settings::Settings(std::optional<fs::path> path)
    : path_(path ? std::move(*path) : data_dir() / "settings.json") {}

json::Json Settings::get(std::string_view key, const json::Json& default_value) const {
    std::lock_guard lock(lock_);
    json::Json object = read_object(path_).object;
    const auto it = object.find(std::string(key));
    return it == object.end() ? default_value : std::move(*it);
}

void Settings::set(std::string_view key, const json::Json& value) {
    // Checked before the copy below, which recurses once per level.
    if (!json::within_depth(value)) {
        throw TypeError("JSON value is nested too deeply");
    }
    std::lock_guard lock(lock_);
    ReadResult current = read_object(path_);
    // A file that is there but cannot be read would lose every other setting if replaced.
    if (!current.refusal.empty()) {
        throw OsError("Не удалось прочитать " + path_.string() + ": " + current.refusal,
                      current.error);
    }
    if (current.error != 0) {
        throw os_error_from_errno("Не удалось прочитать " + path_.string(), current.error);
    }
    current.object[std::string(key)] = value;
    const std::string text = json::dump(current.object);
    // A file the reader would refuse gives the defaults at every `get` and fails every `set`.
    if (text.size() > platform::file_bounds::kSettings) {
        throw OsError("Не удалось записать " + path_.string() + ": настройки заняли бы больше " +
                          "предела в " + std::to_string(platform::file_bounds::kSettings) + " байт",
                      EFBIG);
    }
    const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    make_private_dir(dir);
    platform::replace_file(path_, text, 0600, "settings");
}

}  // namespace orvantix::runtime_support
