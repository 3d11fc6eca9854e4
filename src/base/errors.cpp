#include "base/errors.h"

#include <cstring>

namespace orvantix {

OsError os_error_from_errno(const std::string& what, int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return OsError(what + ": " + text, code);
}

}  // namespace orvantix
