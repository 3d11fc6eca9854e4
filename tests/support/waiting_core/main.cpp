// Writes "up" and its arguments, blank-separated, as one line on standard output, then waits
// until a signal ends it. A program, not a script: the core host runs a core only from the
// descriptor of the file it checked.
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    std::printf("up");
    for (int i = 1; i < argc; ++i) {
        std::printf(" %s", argv[i]);
    }
    std::printf("\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
