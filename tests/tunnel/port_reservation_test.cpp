// Ports reserved by one holder are refused to every other holder of the process until released.
#include <deque>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tunnel/core_support.h"
#include "tunnel/port_reservation.h"

namespace orvantix::vpn_engine {
namespace {

using ::testing::ElementsAre;

// Draws from a list, as a kernel that hands the same free port out twice would.
PortReservation::Draw draws(std::deque<int>& ports) {
    return [&ports] {
        if (ports.empty()) {
            throw OsError("no port");
        }
        const int port = ports.front();
        ports.pop_front();
        return port;
    };
}

TEST(PortReservation, HoldersNeverShareAPortUntilItIsReleased) {
    std::deque<int> ports = {21000, 21000, 21001, 21000, 21001, 21002, 21000};
    PortReservation first;
    PortReservation second;
    EXPECT_EQ(first.take(draws(ports)), 21000);
    EXPECT_EQ(second.take(draws(ports)), 21001);
    EXPECT_EQ(first.take(draws(ports)), 21002);
    EXPECT_THAT(first.ports(), ElementsAre(21000, 21002));

    first.release();
    EXPECT_FALSE(port_reserved(21000));
    EXPECT_TRUE(port_reserved(21001));
    EXPECT_EQ(second.take(draws(ports)), 21000);
    EXPECT_THAT(first.ports(), ElementsAre());
}

TEST(PortReservation, EndOfAHolderReleasesItsPortsAndAFailedDrawReservesNothing) {
    std::deque<int> ports = {21100};
    {
        PortReservation holder;
        holder.take(draws(ports));
        EXPECT_TRUE(port_reserved(21100));
        EXPECT_THROW(holder.take(draws(ports)), OsError);
        EXPECT_EQ(holder.ports().size(), 1u);
    }
    EXPECT_FALSE(port_reserved(21100));
}

TEST(PortReservation, RealDrawsNeverRepeatAHeldPort) {
    PortReservation holder;
    std::set<int> seen;
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(seen.insert(holder.take(free_local_port)).second);
    }
}

}  // namespace
}  // namespace orvantix::vpn_engine
