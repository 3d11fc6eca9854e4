#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Writes to a closed peer must fail with EPIPE, never end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
