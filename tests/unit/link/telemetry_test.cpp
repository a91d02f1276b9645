// The telemetry frame codec and store, on a hand-driven clock.
#include "link/telemetry.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace ostrel::link {
namespace {

// A datagram built by hand, independently of `encode`: `values[k]` as a
// little-endian single at offset 4k.
std::string raw_frame(const std::vector<float>& values) {
  std::string out;
  for (float v : values) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
  }
  return out;
}

std::vector<float> distinct_fields() {
  std::vector<float> v;
  for (int k = 0; k < FIELD_COUNT; ++k) v.push_back(static_cast<float>(k) + 0.5f);
  return v;
}

TEST(RoundDecimals, TiesToEvenOnTheExactBinaryValue) {
  struct Case {
    double x;
    int n;
    double want;
  };
  const Case cases[] = {
      {0.125, 2, 0.12},  // exact tie: to even
      {0.375, 2, 0.38},  // exact tie: to even (up)
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-0.125, 2, -0.12},
      {2.675, 2, 2.67},  // 2.675 is 2.67499999... in binary
      {1.005, 2, 1.0},   // 1.00499999...
      {static_cast<double>(0.123456789f), 5, 0.12346},
      {12.3456, 2, 12.35},
      {static_cast<double>(12.3456f), 2, 12.35},
      {0.0005, 3, 0.001},  // 0.000500000000000000010... rounds up
      {59.99, 1, 60.0},
      {-1.23456, 3, -1.235},
      {1e300, 5, 1e300},  // a long fixed-point form still reads back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_decimals(c.x, c.n), c.want) << c.x << " to " << c.n;
  }
  EXPECT_TRUE(std::signbit(round_decimals(-0.0001, 2)));  // -0.0, as Python gives
  EXPECT_TRUE(std::isnan(round_decimals(std::nan(""), 3)));
  EXPECT_EQ(round_decimals(std::numeric_limits<double>::infinity(), 2),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_decimals(-std::numeric_limits<double>::infinity(), 2),
            -std::numeric_limits<double>::infinity());
}

TEST(TelemetryFrame, FieldsComeFromTheirOffsets) {
  // Every field a different value: a member read from the wrong offset (the
  // quaternion w-first, say) cannot pass.
  auto f = decode(raw_frame(distinct_fields()));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 0.5);
  EXPECT_EQ(f->pos, (std::array<double, 3>{1.5, 2.5, 3.5}));
  EXPECT_EQ(f->alt(), 2.5);                                         // position y, offset 8
  EXPECT_EQ(f->quat, (std::array<double, 4>{4.5, 5.5, 6.5, 7.5}));  // x, y, z, w
  EXPECT_EQ(f->gyro, (std::array<double, 3>{8.5, 9.5, 10.5}));
  EXPECT_EQ(f->inputs, (std::array<double, 4>{11.5, 12.5, 13.5, 14.5}));
}

TEST(TelemetryFrame, WrongLengthsAreNotFrames) {
  const std::string good = raw_frame(distinct_fields());
  for (std::size_t len : {0u, 4u, 56u, 59u, 61u, 64u, 1500u}) {
    std::string d = good;
    d.resize(len, '\0');
    EXPECT_FALSE(decode(d)) << len;
  }
}

TEST(TelemetryFrame, EncodeIsTheExactInverseOfDecode) {
  const std::string bytes = raw_frame(distinct_fields());
  EXPECT_EQ(encode(*decode(bytes)), bytes);
  EXPECT_EQ(encode(TelemetryFrame{}).size(), FRAME_BYTES);

  // Doubles go through single precision: what comes back is each value as
  // a single, widened.
  TelemetryFrame f;
  f.timestamp = 12345.678;
  f.pos = {0.1, -250.25, 1e-3};
  f.quat = {0.123456789, -0.5, 0.25, 0.8};
  f.gyro = {12.3456, -720.0, 3.0};
  f.inputs = {1.0, -1.0, 0.333, 0.0};
  auto back = decode(encode(f));
  ASSERT_TRUE(back);
  auto single = [](double x) { return static_cast<double>(static_cast<float>(x)); };
  EXPECT_EQ(back->timestamp, single(f.timestamp));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back->pos[i], single(f.pos[i]));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back->quat[i], single(f.quat[i]));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back->gyro[i], single(f.gyro[i]));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back->inputs[i], single(f.inputs[i]));
  EXPECT_EQ(decode(encode(*back)), back);
  // Little-endian on the wire: 1.0f is 00 00 80 3f.
  TelemetryFrame one;
  one.timestamp = 1.0;
  EXPECT_EQ(encode(one).substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
}

TEST(TelemetryStore, BodyBeforeTheFirstFrame) {
  ManualClock clock(50.0);
  TelemetryStore store(clock.fn());
  EXPECT_EQ(json::dump(store.payload()),
            R"({"ts": null, "alt": 0.0, "q": [0.0, 0.0, 0.0, 1.0], "g": [0.0, 0.0, 0.0], )"
            R"("in": [0.0, 0.0, 0.0, 0.0], "pos": [0.0, 0.0, 0.0], "rate": 0.0, "alive": false})");
  EXPECT_FALSE(store.frame());
  EXPECT_FALSE(store.alive());
  EXPECT_EQ(store.frames(), 0);
  EXPECT_EQ(store.dropped(), 0);
  EXPECT_EQ(store.last_bad_len(), std::nullopt);
}

TEST(TelemetryStore, BodyRoundsOnlyTheValueFields) {
  ManualClock clock(0.0);
  TelemetryStore store(clock.fn());
  TelemetryFrame f;
  f.timestamp = 1234.5678;                 // not rounded: clients differentiate it
  f.pos = {0.1, 2.0, -3.3};                // not rounded
  f.quat = {0.123456789, -0.5, 0.0, 1.0};  // 5 decimals
  f.gyro = {12.3456, -0.004, 100.0};       // 2 decimals
  f.inputs = {0.5005, -1.0, 0.25, 0.0};    // 3 decimals; 0.5005f is 0.50050002...
  clock.advance(0.5);
  ASSERT_TRUE(store.ingest(encode(f)));
  EXPECT_EQ(
      json::dump(store.payload()),
      R"({"ts": 1234.5677490234375, "alt": 2.0, "q": [0.12346, -0.5, 0.0, 1.0], )"
      R"("g": [12.35, -0.0, 100.0], "in": [0.501, -1.0, 0.25, 0.0], )"
      R"("pos": [0.10000000149011612, 2.0, -3.299999952316284], "rate": 0.0, "alive": true})");
}

TEST(TelemetryStore, NonFiniteValuesAreWrittenAsBareTokens) {
  ManualClock clock;
  TelemetryStore store(clock.fn());
  TelemetryFrame f;
  f.quat = {std::nan(""), 0.0, 0.0, 1.0};
  f.gyro = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.0};
  ASSERT_TRUE(store.ingest(encode(f)));
  const std::string text = json::dump(store.payload());
  EXPECT_NE(text.find(R"("q": [NaN, 0.0, 0.0, 1.0])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("g": [Infinity, -Infinity, 0.0])"), std::string::npos) << text;
}

TEST(TelemetryStore, RejectedDatagramsOnlyCount) {
  ManualClock clock(10.0);
  TelemetryStore store(clock.fn());
  const std::string good = raw_frame(distinct_fields());
  ASSERT_TRUE(store.ingest(good));
  const auto frame_before = store.frame();

  struct Case {
    std::size_t len;
    std::int64_t dropped;
  };
  for (const Case c : {Case{56, 1}, Case{64, 2}, Case{0, 3}}) {
    std::string d(c.len, '\x7f');
    clock.advance(0.4);
    EXPECT_FALSE(store.ingest(d));
    EXPECT_EQ(store.dropped(), c.dropped);
    EXPECT_EQ(store.last_bad_len(), static_cast<std::int64_t>(c.len));
    EXPECT_EQ(store.frame(), frame_before);
    EXPECT_EQ(store.frames(), 1);
  }
  // Garbage never refreshes the receive time: 1.2 s after the last good
  // frame the store is not alive, though datagrams kept arriving.
  EXPECT_FALSE(store.alive());
  EXPECT_EQ(store.rate(), 0.0);
}

TEST(TelemetryStore, AliveUpToTheTimeoutInclusive) {
  struct Case {
    double age;
    bool alive;
  };
  for (double origin : {0.0, 1000.25}) {
    for (const Case c : {Case{0.0, true}, Case{0.999, true}, Case{1.0, true},
                         Case{1.0 + 1e-9, false}, Case{5.0, false}}) {
      ManualClock clock(origin);
      TelemetryStore store(clock.fn());
      ASSERT_TRUE(store.ingest(encode(TelemetryFrame{})));
      clock.advance(c.age);
      EXPECT_EQ(store.alive(), c.alive) << "origin " << origin << " age " << c.age;
    }
  }
  // The time-out is a constructor parameter.
  ManualClock clock;
  TelemetryStore store(clock.fn(), 0.25);
  ASSERT_TRUE(store.ingest(encode(TelemetryFrame{})));
  clock.advance(0.3);
  EXPECT_FALSE(store.alive());
}

TEST(TelemetryStore, RateOverOneSecondWindows) {
  ManualClock clock(7.0);  // the window opens at construction
  TelemetryStore store(clock.fn());
  const std::string frame = encode(TelemetryFrame{});
  for (int k = 1; k <= 60; ++k) {
    clock.set(7.0 + k / 60.0);
    ASSERT_TRUE(store.ingest(frame));
    if (k < 60) {
      ASSERT_EQ(store.rate(), 0.0) << "window still open at frame " << k;
    }
  }
  EXPECT_EQ(store.rate(), 60.0);  // the 60th frame closes the window at exactly 1.0 s
  EXPECT_EQ(store.frames(), 60);

  // Frames stop: the rate keeps its value, alive goes false after a second.
  clock.advance(1.0);
  EXPECT_TRUE(store.alive());
  EXPECT_EQ(store.rate(), 60.0);
  clock.advance(0.01);
  EXPECT_FALSE(store.alive());
  EXPECT_EQ(store.rate(), 60.0);
  const json::Value body = store.payload();
  EXPECT_EQ(*body.find("rate"), json::Value(60.0));
  EXPECT_EQ(*body.find("alive"), json::Value(false));

  // The next window opened at the 60th frame (t = 8.0); one frame 2.5 s
  // later closes it at 1 frame / 2.5 s.
  clock.set(10.5);
  ASSERT_TRUE(store.ingest(frame));
  EXPECT_EQ(store.rate(), 1.0 / 2.5);
  EXPECT_EQ(*store.payload().find("rate"), json::Value(0.4));
}

}  // namespace
}  // namespace ostrel::link
