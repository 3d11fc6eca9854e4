#include "support/files.h"

#include <fstream>
#include <iterator>

namespace orvantix::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orvantix::testing
