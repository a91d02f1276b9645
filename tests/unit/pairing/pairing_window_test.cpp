// The one-tap pairing window, on a hand-driven clock.
#include "pairing/pairing_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace ostrel::pairing {
namespace {

std::string json_of(PairingWindow& w) { return json::dump(w.to_json()); }

TEST(PairingWindow, FreshWindowIsClosedAndNeverOpened) {
  ManualClock clock(100.0);
  PairingWindow w(clock.fn());
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.seconds_left(), 0);
  EXPECT_EQ(w.paired(), std::nullopt);
  EXPECT_EQ(w.opened_at(), std::nullopt);
  EXPECT_EQ(w.closed_reason(), "never opened");
  EXPECT_EQ(json_of(w), R"({"open": false, "seconds_left": 0, "paired": null})");
  EXPECT_FALSE(w.redeem("c1"));
  w.close();
  EXPECT_EQ(w.closed_reason(), "never opened");  // closing a closed window changes nothing
}

// The same timeline from several clock origins: 0 and below must not read as
// "closed", and sums like 4.635 + 60 must not read as 61 seconds.
class PairingWindowTimeline : public ::testing::TestWithParam<double> {};

TEST_P(PairingWindowTimeline, OpensForSixtySecondsThenExpires) {
  const double t0 = GetParam();
  ManualClock clock(t0);
  PairingWindow w(clock.fn());
  w.open();
  EXPECT_EQ(w.opened_at(), t0);
  EXPECT_TRUE(w.is_open());
  EXPECT_EQ(w.seconds_left(), 60);
  EXPECT_EQ(w.closed_reason(), "");

  clock.set(t0 + 0.2);
  EXPECT_EQ(w.seconds_left(), 60);
  EXPECT_EQ(json_of(w), R"({"open": true, "seconds_left": 60, "paired": null})");
  clock.set(t0 + 59.01);
  EXPECT_EQ(w.seconds_left(), 1);
  EXPECT_TRUE(w.is_open());
  clock.set(t0 + 59.999999);
  EXPECT_EQ(w.seconds_left(), 1);  // a live window never reports 0

  clock.set(t0 + 60.0);
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.seconds_left(), 0);
  EXPECT_EQ(w.closed_reason(), "expired");
  EXPECT_FALSE(w.redeem("c1"));
  EXPECT_EQ(w.paired(), std::nullopt);
  EXPECT_EQ(json_of(w), R"({"open": false, "seconds_left": 0, "paired": null})");
  w.close();
  EXPECT_EQ(w.closed_reason(), "expired");  // the first reason wins
  EXPECT_EQ(w.opened_at(), t0);
}

INSTANTIATE_TEST_SUITE_P(ClockOrigins, PairingWindowTimeline,
                         ::testing::Values(100.0, 0.0, -500.0, 4.635, 4.12, 3.7e7 + 0.123));

TEST(PairingWindow, ExpiryIsSeenWithoutAnyQueryInBetween) {
  ManualClock clock(100.0);
  PairingWindow w(clock.fn());
  w.open();
  clock.set(200.0);
  EXPECT_EQ(json_of(w), R"({"open": false, "seconds_left": 0, "paired": null})");
  EXPECT_EQ(w.closed_reason(), "expired");
}

TEST(PairingWindow, RedeemsOnceAndReopeningClearsPaired) {
  ManualClock clock(100.0);
  PairingWindow w(clock.fn());
  w.open();
  clock.set(110.0);
  EXPECT_TRUE(w.redeem("c7"));
  EXPECT_EQ(w.paired(), "c7");
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.closed_reason(), "redeemed");
  clock.set(110.5);  // a moment later, well within the 60 seconds
  EXPECT_FALSE(w.redeem("c8"));
  EXPECT_EQ(w.paired(), "c7");
  EXPECT_EQ(json_of(w), R"({"open": false, "seconds_left": 0, "paired": "c7"})");
  clock.set(500.0);
  EXPECT_EQ(w.paired(), "c7");  // stays after the window would have expired
  EXPECT_EQ(w.closed_reason(), "redeemed");

  w.open();
  EXPECT_EQ(w.paired(), std::nullopt);
  EXPECT_EQ(w.seconds_left(), 60);
  EXPECT_EQ(w.opened_at(), 500.0);
  EXPECT_TRUE(w.redeem("c9"));
  EXPECT_EQ(w.paired(), "c9");
}

TEST(PairingWindow, OpeningAgainWhileOpenRestartsTheFullMinute) {
  ManualClock clock(100.0);
  PairingWindow w(clock.fn());
  w.open();
  clock.set(130.0);
  EXPECT_EQ(w.seconds_left(), 30);
  w.open();
  EXPECT_EQ(w.seconds_left(), 60);
  clock.set(185.0);
  EXPECT_TRUE(w.is_open());
  EXPECT_EQ(w.opened_at(), 130.0);
}

TEST(PairingWindow, CloseByHandKeepsTheFirstReason) {
  ManualClock clock(100.0);
  PairingWindow w(clock.fn());
  w.open();
  w.close();
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.closed_reason(), "closed");
  EXPECT_FALSE(w.redeem("c1"));
  w.close("shutdown");
  EXPECT_EQ(w.closed_reason(), "closed");

  w.open();
  w.close("token rotated");
  EXPECT_EQ(w.closed_reason(), "token rotated");
}

TEST(PairingWindow, QueriesNeverSpendAnOpenWindow) {
  ManualClock clock(100.0);
  PairingWindow w(clock.fn());
  w.open(10.0);  // a shorter window, as only tests ask for
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.is_open());
    EXPECT_EQ(w.seconds_left(), 10);
    EXPECT_EQ(w.closed_reason(), "");
    EXPECT_EQ(json_of(w), R"({"open": true, "seconds_left": 10, "paired": null})");
    EXPECT_EQ(w.paired(), std::nullopt);
  }
  EXPECT_TRUE(w.redeem("c1"));
}

TEST(PairingWindow, WorksOnTheSystemClock) {
  PairingWindow w;
  w.open();
  EXPECT_TRUE(w.is_open());
  EXPECT_EQ(w.seconds_left(), 60);
  EXPECT_TRUE(w.redeem("c1"));
}

TEST(PairingWindow, TwoPhonesAskingAtOnceNeverBothWin) {
  constexpr int ROUNDS = 2000;
  // A clock that gives up the processor on every reading widens the gap
  // between one phone's test and its close, where the other would slip in.
  auto yielding_clock = [] {
    std::this_thread::yield();
    return 100.0;
  };
  for (int round = 0; round < ROUNDS; ++round) {
    PairingWindow w(yielding_clock);
    w.open();
    std::barrier start(2);
    std::atomic<int> granted{0};
    auto phone = [&](const char* id) {
      start.arrive_and_wait();
      if (w.redeem(id)) granted.fetch_add(1);
    };
    std::thread a(phone, "c1"), b(phone, "c2");
    a.join();
    b.join();
    ASSERT_EQ(granted.load(), 1) << "round " << round;
    const auto winner = w.paired();
    ASSERT_TRUE(winner == "c1" || winner == "c2");
    ASSERT_EQ(w.closed_reason(), "redeemed");
  }
}

}  // namespace
}  // namespace ostrel::pairing
