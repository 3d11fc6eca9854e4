/*
 * Checks small helpers from the base library: rounding halves to even, millisecond latency with a
 * floor of one, a cancel event set from another thread, and URL-safe random tokens with their
 * base64 encoding.
 */
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel_event.h"
#include "base/clock.h"
#include "base/random.h"

namespace orvantix {
namespace {

TEST(Rounding, HalvesGoToEven) {
    const std::pair<double, std::int64_t> cases[] = {
        {0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {2.5001, 3},
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(round_half_even(in), out) << in;
    }
}

TEST(Latency, IsAtLeastOneMillisecond) {
    const auto t = SteadyClock::now();
    EXPECT_EQ(latency_ms(t, t), 1);
    // 2.5 ms gives 2 and 3.5 ms gives 4, the same halves-to-even outcome as the rounding test
    // above.
    EXPECT_EQ(latency_ms(t, t + std::chrono::microseconds(2500)), 2);
    EXPECT_EQ(latency_ms(t, t + std::chrono::microseconds(3500)), 4);
}

TEST(CancelEvent, WaitEndsWhenSetFromAnotherThread) {
    CancelEvent ev;
    EXPECT_FALSE(ev.wait(std::chrono::milliseconds(1)));
    std::thread t([&] { ev.set(); });
    EXPECT_TRUE(ev.wait(std::chrono::seconds(10)));
    t.join();
    EXPECT_TRUE(ev.is_set());
    ev.clear();
    EXPECT_FALSE(ev.is_set());
    // After clear, a zero wait returns false at once.
    EXPECT_FALSE(ev.wait(std::chrono::seconds(0)));
}

TEST(Random, TokensHaveTheUrlSafeForm) {
    const std::string a = random::token_urlsafe();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(
        a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(a, random::token_urlsafe());
    // The two bytes yield '-' and '_', the two characters where URL-safe base64 differs from the
    // standard alphabet.
    EXPECT_EQ(random::base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(random::base64url_encode("abc"), "YWJj");
    // Two bytes give three characters and no '=' padding.
    EXPECT_EQ(random::base64url_encode("ab"), "YWI");
    EXPECT_EQ(random::name_chars(8).size(), 8u);
}

}  // namespace
}  // namespace orvantix
