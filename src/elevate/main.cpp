/*
 * Entry point of the launcher; its exit status is whatever run_launcher returns.
 */
#include "elevate/launcher.h"

int main(int argc, char** argv) {
    return orvantix::elevate::run_launcher(argc, argv);
}
