/*
 * Entry point of the program that removes the user's autostart rule.
 */
#include "elevate/rule_program.h"

int main(int argc, char** argv) {
    return orvantix::elevate::run_rule_off_program(argc, argv);
}
