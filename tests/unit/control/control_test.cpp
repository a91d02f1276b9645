// The control sample (packet reading, arm gate, button mask) and the
// single-writer arbiter (staleness, rest selection, writer changes).
#include "control/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::control {
namespace {

using ::testing::ElementsAre;
using Axes = std::array<double, 4>;

rapidjson::Document parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNanAndInfFlag>(text.data(), text.size());
  EXPECT_FALSE(doc.HasParseError()) << text;
  return doc;
}

ControlState from_text(const std::string& text) { return ControlState::from_packet(parse(text)); }

// ---- stick values ----------------------------------------------------------

struct StickCase {
  std::string packet;
  double throttle, yaw, pitch, roll;
};

class StickReading : public ::testing::TestWithParam<StickCase> {};

TEST_P(StickReading, ConvertsAndClamps) {
  const StickCase& c = GetParam();
  const ControlState s = from_text(c.packet);
  EXPECT_EQ(s.throttle, c.throttle) << c.packet;
  EXPECT_EQ(s.yaw, c.yaw) << c.packet;
  EXPECT_EQ(s.pitch, c.pitch) << c.packet;
  EXPECT_EQ(s.roll, c.roll) << c.packet;
  EXPECT_EQ(s.aux, AUX_ZERO) << c.packet;
}

constexpr double INF = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Packets, StickReading,
    ::testing::Values(
        StickCase{R"({})", 0, 0, 0, 0},
        StickCase{R"({"t": 0.42, "y": -0.1, "p": 0.25, "r": 0.75, "x": 9})", 0.42, -0.1, 0.25,
                  0.75},
        // Out of range: clamped; infinities on the nearer bound.
        StickCase{R"({"t": 2, "y": -5, "p": 1.5, "r": -1.0000001})", 1, -1, 1, -1},
        StickCase{R"({"t": -1, "y": Infinity, "p": -Infinity, "r": 1e308})", 0, 1, -1, 1},
        StickCase{R"({"t": 18446744073709551615, "y": -9223372036854775808})", 1, -1, 0, 0},
        // Not-a-number and unconvertible values read 0.0.
        StickCase{R"({"t": NaN, "y": NaN, "p": null, "r": []})", 0, 0, 0, 0},
        StickCase{R"({"t": null})", 0, 0, 0, 0}, StickCase{R"({"t": []})", 0, 0, 0, 0},
        StickCase{R"({"t": {}, "y": {"v": 1}})", 0, 0, 0, 0},
        StickCase{R"({"t": true, "y": true, "p": false})", 1, 1, 0, 0},
        // Strings holding decimal numbers, with white space and the words.
        StickCase{R"({"t": "0.5", "y": " -0.25 ", "p": "\t1e-1\n", "r": "+.5"})", 0.5, -0.25, 0.1,
                  0.5},
        StickCase{R"({"t": "5.", "y": "-1E+0", "p": "007", "r": "0.0"})", 1, -1, 1, 0},
        StickCase{R"({"t": "Infinity", "y": "-inf", "p": "+INF", "r": "-InFiNiTy"})", 1, -1, 1, -1},
        StickCase{R"({"t": "nan", "y": "-NaN", "p": " NAN "})", 0, 0, 0, 0},
        // Beyond a double: infinity; below the smallest: zero.
        StickCase{R"({"t": "1e999", "y": "-1e999", "p": "0.0001e-99999999999999999999"})", 1, -1, 0,
                  0},
        // Strings that are not decimal numbers: hexadecimal, partial, digit
        // separators, nan payloads, empty, embedded NUL.
        StickCase{R"j({"t": "0x10", "y": "0.5abc", "p": "1_0", "r": "nan(1)"})j", 0, 0, 0, 0},
        StickCase{R"({"t": "abc", "y": "1e", "p": ".", "r": "e5"})", 0, 0, 0, 0},
        StickCase{R"({"t": "", "y": "  ", "p": "1 0", "r": "--1"})", 0, 0, 0, 0},
        StickCase{R"({"t": "0.75\u0000", "y": "infinityy", "p": "+", "r": "1.2.3"})", 0, 0, 0, 0},
        // A key given twice counts with its last value.
        StickCase{R"({"t": 0.2, "y": 0.3, "t": 0.7})", 0.7, 0.3, 0, 0}));

TEST(ControlState, PacketThatIsNotAnObjectReadsAsEmpty) {
  for (const char* text : {"[1, 2]", "0.5", "\"t\"", "null", "true"}) {
    const ControlState s = from_text(text);
    EXPECT_TRUE(s.same_values(FAILSAFE)) << text;
    EXPECT_EQ(s.kind, SampleKind::Sample) << text;
  }
}

// ---- aux array -------------------------------------------------------------

struct AuxCase {
  std::string a;  // the value of "a"
  Aux expected;
};

class AuxReading : public ::testing::TestWithParam<AuxCase> {};

TEST_P(AuxReading, ReadsFivePositionsFailingToZero) {
  const AuxCase& c = GetParam();
  EXPECT_EQ(from_text(R"({"a": )" + c.a + "}").aux, c.expected) << c.a;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, AuxReading,
    ::testing::Values(
        AuxCase{"[1]", {1, 0, 0, 0, 0}}, AuxCase{"[1, 2, 2, 1, 1]", {1, 2, 2, 1, 1}},
        // At or above a channel's limit reads 0: 2 on the arm channel disarms.
        AuxCase{"[2, 2, 2, 2, 2]", {0, 2, 2, 0, 0}}, AuxCase{"[3, 3, 3, 3, 3]", {0, 0, 0, 0, 0}},
        // Truncation toward zero.
        AuxCase{"[1.9, 2.99, 0.999, 1.0, -0.5]", {1, 2, 0, 1, 0}},
        AuxCase{"[-0.5]", {0, 0, 0, 0, 0}}, AuxCase{"[-1, -2, 1e300, -1e300, 1]", {0, 0, 0, 0, 1}},
        // Booleans: true 1, false 0.
        AuxCase{"[true]", {1, 0, 0, 0, 0}},
        AuxCase{"[false, true, true, true, true]", {0, 1, 1, 1, 1}},
        // Anything but a number or a boolean reads 0; strings are not converted.
        AuxCase{R"(["1", null, [1], {"a": 1}, "2"])", {0, 0, 0, 0, 0}},
        AuxCase{"[NaN, Infinity, -Infinity, 1, 1]", {0, 0, 0, 1, 1}},
        AuxCase{"[1, 18446744073709551615, -9223372036854775808, 1, 1]", {1, 0, 0, 1, 1}},
        // Not an array, or empty: all zero.
        AuxCase{"{}", AUX_ZERO}, AuxCase{R"({"0": 1})", AUX_ZERO}, AuxCase{"[]", AUX_ZERO},
        AuxCase{"1", AUX_ZERO}, AuxCase{R"("11111")", AUX_ZERO}, AuxCase{"null", AUX_ZERO},
        // Elements beyond the fifth are ignored.
        AuxCase{"[1, 2, 1, 1, 1, 1, 1]", {1, 2, 1, 1, 1}}));

// ---- buttons ---------------------------------------------------------------

TEST(AuxButtonMask, SetsOneBitPerChannelInItsTwoBitSlot) {
  struct Case {
    Aux aux;
    std::uint32_t mask;
  };
  for (const Case& c : {
           Case{AUX_ZERO, 0},
           Case{{1, 0, 0, 0, 0}, 1u << 0},
           Case{{1, 2, 0, 0, 0}, (1u << 0) | (1u << 3)},
           Case{{0, 1, 2, 0, 0}, (1u << 2) | (1u << 5)},
           Case{{1, 1, 1, 1, 1}, 0b01'01'01'01'01},
           Case{{0, 0, 0, 1, 0}, 1u << 6},
           Case{{0, 0, 0, 0, 1}, 1u << 8},
           // Positions wider than a slot never spill into the next channel.
           Case{{3, 0, 0, 0, 0}, 0},
           Case{{255, 0, 0, 0, 255}, 0},
       }) {
    EXPECT_EQ(aux_button_mask(c.aux), c.mask);
  }
}

TEST(ButtonBudget, FiveChannelsFitAndSixDoNot) {
  EXPECT_EQ(AUX_BUTTONS, 10);
  EXPECT_EQ(check_button_budget(5), 10);
  EXPECT_EQ(check_button_budget(0), 0);
  try {
    check_button_budget(6);
    FAIL() << "six channels must not fit";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "6 aux channels need 12 pad buttons, but only 10 are safe to use (15 x360 bits, "
                 "minus GUIDE, minus the 4 d-pad bits). growing past 5 channels means giving up "
                 "the d-pad or the fixed two-button slot -- pick one deliberately, in "
                 "docs/aux-channels.md, not here.");
  }
  // The message sends the reader to this document.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(OSTREL_SOURCE_DIR) / "docs" /
                                      "aux-channels.md"));
}

TEST(AuxCapabilities, BlockForHelloInWireOrder) {
  const json::Value caps = aux_capabilities();
  ASSERT_TRUE(caps.is_object());
  const json::Object& o = caps.as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0], json::Member("channels", 5));
  EXPECT_EQ(o[1], json::Member("positions", 3));
  EXPECT_EQ(o[2], json::Member("positions_per_channel", json::Array{2, 3, 3, 2, 2}));
  EXPECT_EQ(o[3], json::Member("functions", json::Array{"arm", "rate", "turtle", "beeper", ""}));
}

// ---- arm gate and axes -----------------------------------------------------

TEST(ArmGate, BlocksOnlyTheArmingEdgeAboveTheThrottleLimit) {
  struct Case {
    double throttle;
    bool armed, previous_armed, expect_armed;
  };
  for (const Case& c : {
           Case{0.05, true, false, true},  // at the limit: arms
           Case{0.0, true, false, true},
           Case{0.06, true, false, false},  // above: arrives disarmed
           Case{1.0, true, true, true},     // already armed: stays armed at any throttle
           Case{0.9, false, true, false},   // disarming is never blocked
           Case{0.9, false, false, false},
       }) {
    ControlState s;
    s.throttle = c.throttle;
    s.yaw = 0.3;
    s.aux = {static_cast<std::uint8_t>(c.armed ? 1 : 0), 2, 1, 1, 1};
    ControlState prev = FAILSAFE;
    prev.aux[AUX_ARM] = c.previous_armed ? 1 : 0;
    const ControlState g = s.arm_gated(prev);
    EXPECT_EQ(g.armed(), c.expect_armed) << c.throttle << " " << c.armed << c.previous_armed;
    // Sticks and the other channels are never touched.
    EXPECT_EQ(g.throttle, s.throttle);
    EXPECT_EQ(g.yaw, s.yaw);
    EXPECT_THAT(g.aux, ElementsAre(c.expect_armed ? 1 : 0, 2, 1, 1, 1));
  }
}

TEST(ControlState, AxesPutThrottleOnTheLeftStickVertical) {
  ControlState s;
  s.throttle = 0.25;
  s.yaw = -0.5;
  s.pitch = 0.75;
  s.roll = 0.125;
  EXPECT_EQ(s.axes(), (Axes{-0.5, -0.5, 0.125, 0.75}));
  EXPECT_EQ(FAILSAFE.axes(), (Axes{0.0, -1.0, 0.0, 0.0}));
  EXPECT_EQ(NEUTRAL.axes(), (Axes{0.0, 0.0, 0.0, 0.0}));
}

// ---- arbiter ---------------------------------------------------------------

constexpr Axes FAILSAFE_AXES{0.0, -1.0, 0.0, 0.0};
constexpr Axes NEUTRAL_AXES{0.0, 0.0, 0.0, 0.0};

using Change = std::pair<std::optional<std::string>, std::optional<std::string>>;

class Arbiter : public ::testing::Test {
 protected:
  static constexpr double T0 = 100.0;

  bool send(const std::string& id, const std::string& text) { return arb.apply(id, parse(text)); }
  // Acquires `id` and sends an armed packet at low throttle, at time `t`.
  void fly_armed(const std::string& id, double t) {
    clock.set(t);
    arb.acquire(id);
    ASSERT_TRUE(send(id, R"({"t": 0.0, "y": 0.5, "p": -0.25, "r": 0.125, "a": [1, 2]})"));
    ASSERT_TRUE(arb.status().state.armed());
  }
  SampleKind kind_at(double t) {
    clock.set(t);
    return arb.status().state.kind;
  }

  ManualClock clock{T0};
  std::vector<Change> changes;
  ControlArbiter arb{clock.fn(), FAILSAFE_MS, [this](const auto& prev, const auto& next) {
                       changes.emplace_back(prev, next);
                     }};
};

TEST_F(Arbiter, StartsWithoutWriterAtTheNeutralRest) {
  const ArbiterStatus st = arb.status();
  EXPECT_EQ(st.writer, std::nullopt);
  EXPECT_TRUE(st.stale);
  EXPECT_EQ(st.state.kind, SampleKind::Neutral);
  EXPECT_EQ(st.generation, 0u);
  EXPECT_EQ(st.packets, 0u);
  const PadOutput out = arb.output();
  EXPECT_EQ(out.axes, NEUTRAL_AXES);
  EXPECT_EQ(out.buttons, 0u);
}

TEST_F(Arbiter, OnlyTheWriterMovesTheSticks) {
  EXPECT_FALSE(send("c1", R"({"t": 0.0, "a": [1]})"));  // nobody holds the slot
  EXPECT_EQ(arb.acquire("c1"), std::nullopt);
  EXPECT_FALSE(send("c2", R"({"t": 0.0, "a": [1]})"));
  EXPECT_EQ(arb.packets(), 0u);
  EXPECT_EQ(arb.status().state.kind, SampleKind::Neutral);

  // A second acquire by the writer changes nothing.
  EXPECT_EQ(arb.acquire("c1"), std::nullopt);
  // A release by somebody else changes nothing.
  EXPECT_FALSE(arb.release("c2"));
  EXPECT_THAT(changes, ElementsAre(Change{std::nullopt, "c1"}));
  EXPECT_EQ(arb.status().generation, 1u);
  EXPECT_EQ(arb.writer(), "c1");

  EXPECT_TRUE(send("c1", R"({"t": 0.0, "a": [1]})"));
  EXPECT_EQ(arb.packets(), 1u);
}

TEST_F(Arbiter, DisarmedWriterNeverReachesThePad) {
  arb.acquire("c1");
  for (const char* pkt : {R"({"t": 0.9, "y": 0.7, "p": -0.4, "r": 0.2, "a": [0, 2, 2, 1, 1]})",
                          R"({"t": 0.0, "y": -1, "a": [0, 1]})"}) {
    ASSERT_TRUE(send("c1", pkt));
    const ArbiterStatus st = arb.status();
    EXPECT_FALSE(st.stale);
    EXPECT_EQ(st.state.kind, SampleKind::Neutral) << pkt;
    const PadOutput out = arb.output();
    EXPECT_EQ(out.axes, NEUTRAL_AXES) << pkt;
    EXPECT_EQ(out.buttons, 0u) << pkt;
  }
}

TEST_F(Arbiter, ArmedWriterFliesItsSticksAndSwitches) {
  arb.acquire("c1");
  ASSERT_TRUE(send("c1", R"({"t": 0, "y": 0.5, "p": -0.25, "r": 0.125, "a": [1, 2]})"));
  PadOutput out = arb.output();
  EXPECT_EQ(out.axes, (Axes{0.5, -1.0, 0.125, -0.25}));
  EXPECT_EQ(out.buttons, 9u);  // bits 0 (armed) and 3 (rate at 2)
  EXPECT_EQ(arb.status().state.kind, SampleKind::Sample);

  // Once armed, the throttle may go up.
  ASSERT_TRUE(send("c1", R"({"t": 1, "a": [1, 0, 0, 1]})"));
  out = arb.output();
  EXPECT_EQ(out.axes, (Axes{0.0, 1.0, 0.0, 0.0}));
  EXPECT_EQ(out.buttons, 0b1000001u);

  // The pilot's own disarm goes straight to the neutral rest.
  ASSERT_TRUE(send("c1", R"({"t": 1, "a": [0, 0, 0, 1]})"));
  EXPECT_EQ(arb.status().state.kind, SampleKind::Neutral);
  EXPECT_EQ(arb.output().buttons, 0u);
}

TEST_F(Arbiter, CannotArmWithTheThrottleUp) {
  arb.acquire("c1");
  ASSERT_TRUE(send("c1", R"({"t": 0.06, "a": [1, 1]})"));
  EXPECT_FALSE(arb.status().state.armed());
  EXPECT_EQ(arb.output().axes, NEUTRAL_AXES);
  ASSERT_TRUE(send("c1", R"({"t": 0.05, "a": [1, 1]})"));
  EXPECT_TRUE(arb.status().state.armed());
  EXPECT_EQ(arb.output().buttons, 0b101u);
}

// An armed writer that falls silent: live up to exactly 0.5 s, then the
// failsafe for 50 ms, then the neutral rest.
TEST_F(Arbiter, SilentArmedWriterFailsSafeThenRests) {
  fly_armed("c1", T0);
  struct Step {
    double dt;
    SampleKind kind;
    bool stale;
  };
  for (const Step& s : {
           Step{0.0, SampleKind::Sample, false},
           Step{0.5, SampleKind::Sample, false},  // exactly the limit: still live
           Step{0.5001, SampleKind::Failsafe, true},
           Step{0.549, SampleKind::Failsafe, true},
           Step{0.551, SampleKind::Neutral, true},
           Step{60.0, SampleKind::Neutral, true},
       }) {
    clock.set(T0 + s.dt);
    const ArbiterStatus st = arb.status();
    EXPECT_EQ(st.state.kind, s.kind) << "t+" << s.dt;
    EXPECT_EQ(st.stale, s.stale) << "t+" << s.dt;
    const PadOutput out = arb.output();
    if (s.kind == SampleKind::Failsafe) {
      EXPECT_EQ(out.axes, FAILSAFE_AXES) << "t+" << s.dt;
    } else if (s.kind == SampleKind::Neutral) {
      EXPECT_EQ(out.axes, NEUTRAL_AXES) << "t+" << s.dt;
    } else {
      EXPECT_EQ(out.axes, (Axes{0.5, -1.0, 0.125, -0.25})) << "t+" << s.dt;
    }
    EXPECT_EQ(out.buttons, s.kind == SampleKind::Sample ? 9u : 0u) << "t+" << s.dt;
  }
}

TEST_F(Arbiter, PacketAfterASilenceIsGatedAsIfDisarmed) {
  fly_armed("c1", T0);
  clock.set(T0 + 0.6);
  ASSERT_TRUE(send("c1", R"({"t": 0.5, "a": [1]})"));  // still "armed", throttle up
  EXPECT_FALSE(arb.status().state.armed());
  EXPECT_EQ(arb.status().state.kind, SampleKind::Neutral);
  ASSERT_TRUE(send("c1", R"({"t": 0.0, "a": [1]})"));  // re-arms at low throttle
  EXPECT_TRUE(arb.status().state.armed());
}

TEST_F(Arbiter, NewWriterFindsThePadFailedSafe) {
  fly_armed("c1", T0);
  clock.set(T0 + 0.2);
  EXPECT_EQ(arb.acquire("c2"), "c1");
  EXPECT_THAT(changes, ElementsAre(Change{std::nullopt, "c1"}, Change{"c1", "c2"}));
  const ArbiterStatus st = arb.status();
  EXPECT_EQ(st.writer, "c2");
  EXPECT_TRUE(st.stale);  // no packet from c2 yet
  EXPECT_EQ(st.generation, 2u);

  // Failsafe for 50 ms from the change, then the neutral rest until c2 sends.
  EXPECT_EQ(kind_at(T0 + 0.2), SampleKind::Failsafe);
  EXPECT_EQ(arb.output().axes, FAILSAFE_AXES);
  EXPECT_EQ(arb.output().buttons, 0u);
  EXPECT_EQ(kind_at(T0 + 0.249), SampleKind::Failsafe);
  EXPECT_EQ(kind_at(T0 + 0.251), SampleKind::Neutral);
  EXPECT_EQ(kind_at(T0 + 5.0), SampleKind::Neutral);

  // The old writer is shut out; the new writer's first packet is gated
  // against a disarmed craft although c1 was armed.
  EXPECT_FALSE(send("c1", R"({"t": 0.0, "a": [1]})"));
  EXPECT_TRUE(send("c2", R"({"t": 0.5, "a": [1, 1]})"));
  EXPECT_FALSE(arb.status().state.armed());
  EXPECT_EQ(arb.output().axes, NEUTRAL_AXES);
  EXPECT_EQ(arb.packets(), 2u);
}

TEST_F(Arbiter, WriterChangeHoldsTheFailsafeOnlyWhileThePadStillShowsAnArmedCraft) {
  struct Case {
    double change_at;  // seconds after the last armed packet
    SampleKind at_change, after_50ms;
  };
  for (const Case& c : {
           Case{0.3, SampleKind::Failsafe, SampleKind::Neutral},   // live
           Case{0.52, SampleKind::Failsafe, SampleKind::Neutral},  // stale, inside the hold
           Case{0.6, SampleKind::Neutral, SampleKind::Neutral},    // already at rest: no new hold
       }) {
    ControlArbiter a(clock.fn());
    clock.set(T0);
    a.acquire("c1");
    ASSERT_TRUE(a.apply("c1", parse(R"({"t": 0, "a": [1]})")));
    clock.set(T0 + c.change_at);
    a.acquire("c2");
    EXPECT_EQ(a.status().state.kind, c.at_change) << c.change_at;
    clock.set(T0 + c.change_at + 0.049);
    EXPECT_EQ(a.status().state.kind, c.at_change) << c.change_at;
    clock.set(T0 + c.change_at + 0.051);
    EXPECT_EQ(a.status().state.kind, c.after_50ms) << c.change_at;
  }
}

TEST_F(Arbiter, ReleaseByAnArmedWriterFailsSafe) {
  fly_armed("c1", T0);
  clock.set(T0 + 0.1);
  EXPECT_TRUE(arb.release("c1"));
  EXPECT_FALSE(arb.release("c1"));
  EXPECT_THAT(changes, ElementsAre(Change{std::nullopt, "c1"}, Change{"c1", std::nullopt}));
  const ArbiterStatus st = arb.status();
  EXPECT_EQ(st.writer, std::nullopt);
  EXPECT_TRUE(st.stale);
  EXPECT_EQ(st.state.kind, SampleKind::Failsafe);
  EXPECT_EQ(kind_at(T0 + 0.151), SampleKind::Neutral);
  EXPECT_EQ(st.generation, 2u);
  EXPECT_EQ(st.packets, 1u);
}

TEST_F(Arbiter, DisarmedWriterChangeGoesStraightToRest) {
  arb.acquire("c1");
  ASSERT_TRUE(send("c1", R"({"t": 0.7, "y": 1})"));
  EXPECT_EQ(arb.acquire("c2"), "c1");
  EXPECT_EQ(arb.status().state.kind, SampleKind::Neutral);
}

// The writer-change callback runs under the arbiter's mutex: a packet from
// the new writer, sent while the callback is failing the pad safe, cannot be
// applied before the callback returns.
TEST(ArbiterConcurrency, NewWritersPacketWaitsForTheWriterChangeCallback) {
  ManualClock clock(10.0);
  rapidjson::Document packet = parse(R"({"t": 0.0, "a": [1]})");
  std::atomic<bool> sender_started{false};
  std::atomic<bool> applied{false};
  std::vector<std::string> events;  // written by the callback, then by the test after join
  std::thread sender;
  ControlArbiter* self = nullptr;

  ControlArbiter arb(clock.fn(), FAILSAFE_MS, [&](const auto&, const auto& next) {
    if (next != "c2") return;
    events.push_back("failsafe-begin");
    sender = std::thread([&] {
      sender_started = true;
      applied = self->apply("c2", packet);
    });
    // Give the sender every chance to run; it must stay blocked.
    while (!sender_started) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until && !applied) std::this_thread::yield();
    events.push_back(applied ? "applied-during-callback" : "failsafe-end");
  });
  self = &arb;
  arb.acquire("c1");
  arb.acquire("c2");
  sender.join();
  EXPECT_TRUE(applied);
  EXPECT_THAT(events, ElementsAre("failsafe-begin", "failsafe-end"));
  EXPECT_EQ(arb.packets(), 1u);
  EXPECT_TRUE(arb.status().state.armed());
}

// The pad writer's read gives sticks and buttons of one and the same sample
// while the event loop hands the slot back and forth.
TEST(ArbiterConcurrency, OutputNeverMixesTwoWritersHalves) {
  ManualClock clock(10.0);  // never advanced: read-only across threads
  ControlArbiter arb(clock.fn());
  const rapidjson::Document p1 = parse(R"({"t": 0, "y": 0.25, "a": [1, 1]})");
  const rapidjson::Document p2 = parse(R"({"t": 0, "y": -0.75, "a": [1, 0, 2]})");
  const PadOutput o1{{0.25, -1.0, 0.0, 0.0}, 0b101};
  const PadOutput o2{{-0.75, -1.0, 0.0, 0.0}, 0b100001};
  const PadOutput fs{FAILSAFE_AXES, 0};
  const PadOutput neutral{NEUTRAL_AXES, 0};
  auto same = [](const PadOutput& a, const PadOutput& b) {
    return a.axes == b.axes && a.buttons == b.buttons;
  };

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const PadOutput o = arb.output();
      if (!same(o, o1) && !same(o, o2) && !same(o, fs) && !same(o, neutral)) ++torn;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const bool first = i % 2 == 0;
    const std::string id = first ? "c1" : "c2";
    arb.acquire(id);
    arb.apply(id, first ? p1 : p2);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(arb.packets(), 20000u);
  EXPECT_EQ(arb.status().generation, 20000u);
}

}  // namespace
}  // namespace ostrel::control
