// A demonstration world for the real program: the stand-in service on loopback over TLS of the
// test CA, programmed with one demo account and a few servers, and a local check endpoint that
// the stand-in cores reach in place of the connectivity-check addresses, so that the page's
// server checks work without any network.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/service/stand_in_service.h"

namespace orvantix::testing::demo {

inline constexpr const char* kEmail = "demo@orvantix.test";
inline constexpr const char* kToken = "demo-session-token";
// A server whose core the stand-in ends at once: it shows as unavailable in the checks.
inline constexpr const char* kDeadServer = "nl1.demo.test";

// The links the service hands out, in order.
std::vector<std::string> server_links();

// Programs `service` with the demo's answers: the version of this build (no update), sign-in and
// registration with any address and password, the account, the servers, plans, a payment that
// stays pending, heartbeats, error reports and sign-out.
void program(StandInService& service);

class DemoWorld {
  public:
    DemoWorld();
    ~DemoWorld();
    DemoWorld(const DemoWorld&) = delete;
    DemoWorld& operator=(const DemoWorld&) = delete;

    StandInService& service();

    // The program's environment file for this world: the service's address and the stand-in
    // cores' routes and dead server, one KEY=VALUE line each.
    std::string env_text() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvantix::testing::demo
