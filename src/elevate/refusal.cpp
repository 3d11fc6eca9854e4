/*
 * Prints a program's refusal and returns the shared refusal status, kRefused.
 */
#include "elevate/refusal.h"

#include <cstdio>

namespace orvantix::elevate {

int refuse(const char* program, const std::string& reason) {
    std::fprintf(stderr, "%s: %s\n", program, reason.c_str());
    return kRefused;
}

}  // namespace orvantix::elevate
