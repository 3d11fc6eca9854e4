/*
 * Builds the engine tests' logger over a rotating file handler, and reads that file back as
 * records with the leading time stamp cut off.
 */
#include "support/engine/engine_support.h"

#include <fstream>
#include <sstream>

namespace orvantix::vpn_engine::testing {

TestLog::TestLog(std::filesystem::path file)
    : file_(std::move(file)),
      logger_(std::make_unique<runtime_support::Logger>(
          "orvantix.client", std::make_unique<runtime_support::RotatingFileHandler>(file_))) {}

std::vector<std::string> TestLog::records() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> out;
    std::string line;
    while (std::getline(text, line)) {
        // Lines ending in CRLF lose the carriage return, so a record compares equal to its plain
        // text.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // "YYYY-MM-DD HH:MM:SS,mmm " comes first.
        out.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    return out;
}

}  // namespace orvantix::vpn_engine::testing
