#include "support/stand_in_record.h"

#include <signal.h>

#include <fstream>
#include <optional>

#include "support/files.h"

namespace orvantix::testing {

namespace fs = std::filesystem;

// dir_ is declared before env_, so the folder exists before its path is exported, and the variable
// is restored before the folder is removed.
StandInRecord::StandInRecord() : env_("ORVANTIX_STANDIN_DUMP_DIR", dir_.path().string()) {}

std::vector<StandInStart> StandInRecord::invocations() const {
    std::ifstream in(path() / "invocations.log");
    std::vector<StandInStart> out;
    for (std::string line; std::getline(in, line);) {
        const json::Json entry = json::parse(line);
        out.push_back({entry["pid"].get<pid_t>(), entry["core"].get<std::string>()});
    }
    return out;
}

std::vector<std::string> StandInRecord::living_cores() const {
    std::vector<std::string> out;
    for (const auto& run : invocations()) {
        if (::kill(run.pid, 0) == 0) {
            out.push_back(run.core);
        }
    }
    return out;
}

json::Json StandInRecord::document(const std::string& core) const {
    std::optional<fs::path> newest;
    for (const auto& entry : fs::directory_iterator(path())) {
        // "<core>-<8 characters>.json"
        const std::string file = entry.path().filename().string();
        // A match is "<core>-" plus eight characters plus ".json", so core.size() + 14: "xray"
        // needs an 18-character name such as xray-ab12cd34.json; among matches the latest write
        // time wins.
        if (file.starts_with(core + "-") && file.size() == core.size() + 14 &&
            (!newest || fs::last_write_time(entry) > fs::last_write_time(*newest))) {
            newest = entry.path();
        }
    }
    if (!newest) {
        return nullptr;
    }
    return json::parse(read_file(*newest));
}

std::vector<std::string> runtime_entries(const fs::path& data_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_dir / "runtime", ec)) {
        out.push_back(entry.path().filename().string());
    }
    return out;
}

}  // namespace orvantix::testing
