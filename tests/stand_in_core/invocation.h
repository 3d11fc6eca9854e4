// How the client must start a core: `<exe> run -c <absolute path>` in the executable's folder,
// standard input the null device, output and errors joined in one pipe, and the document in a
// private folder "runtime/<core name>-<8 characters>" (0700) as "config.json" (0600): one line
// of UTF-8 JSON in the client's own form, without a byte-order mark or a line break at the end.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "document_schema.h"

namespace orvantix::stand_in {

class InvocationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "sing-box" or "xray", from the file name the core was started by.
Role role_of(std::string_view argv0);
std::string_view role_name(Role role);

// The core name of the configuration's folder ("capability" for ".../capability-ab12cd34/
// config.json"), empty when the folder is not named so.
std::string core_name_of(const std::filesystem::path& config);

// Arguments, working folder, standard streams, the folders and the file's modes.
void check_invocation(Role role, int argc, const char* const* argv);

// The file's bytes; empty with `ok` false when it cannot be read.
std::string read_file(const std::filesystem::path& path, bool& ok);

// The document, when `text` is one JSON object in the client's one-line form.
json::Json parse_document(std::string_view text);

}  // namespace orvantix::stand_in
