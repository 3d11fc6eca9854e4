// What the stand-in cores of a test recorded of themselves: each start (process id and core
// name) and the document each got, written to a folder of the test's own named by
// ORVANTIX_STANDIN_DUMP_DIR; and the per-start folders the client left in a data folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "support/temp_dir.h"

namespace orvantix::testing {

struct StandInStart {
    pid_t pid = 0;
    std::string core;
};

class StandInRecord {
  public:
    // A fresh folder, set as ORVANTIX_STANDIN_DUMP_DIR for the scope.
    StandInRecord();

    const std::filesystem::path& path() const { return dir_.path(); }

    // Every start so far, in order.
    std::vector<StandInStart> invocations() const;
    // The cores still alive among those started.
    std::vector<std::string> living_cores() const;
    // The document a core of this name received last; null when none did.
    json::Json document(const std::string& core) const;

  private:
    TempDir dir_;
    ScopedEnv env_;
};

// What "runtime" in `data_dir` holds.
std::vector<std::string> runtime_entries(const std::filesystem::path& data_dir);

}  // namespace orvantix::testing
