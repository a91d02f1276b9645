// The control sample, the aux switch channels, and the single-writer arbiter.
//
// `ControlState` is one sample of the sticks and switches. `ControlArbiter`
// stands between every network client and the virtual pad: exactly one client
// (the writer) may move the sticks; it decides what the pad holds when nobody
// is flying and when the writer's link counts as lost.
//
// Threads: the companion's event loop calls acquire/apply/release/writer/
// status; the pad writer thread calls output() about 100 times a second; the
// panel's request threads call status(). One mutex guards everything, held for
// the whole of every public operation. The writer-change callback runs with
// that mutex held (so the pad is failed safe before the new writer's first
// packet can be applied) and must not call back into the arbiter. Lock order:
// the arbiter's mutex, then the pad writer's device mutex.
#pragma once

#include <rapidjson/document.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace ostrel::control {

inline constexpr double FAILSAFE_MS = 500.0;
inline constexpr double DISARM_HOLD_MS = 50.0;
inline constexpr int AUX_CHANNELS = 5;
inline constexpr int AUX_POSITIONS = 3;
inline constexpr std::array<int, AUX_CHANNELS> AUX_POSITIONS_PER_CHANNEL = {2, 3, 3, 2, 2};
inline constexpr int AUX_BUTTONS_PER_CHANNEL = AUX_POSITIONS - 1;
inline constexpr int AUX_SAFE_PAD_BUTTONS = 10;
inline constexpr int AUX_ARM = 0;
inline constexpr const char* AUX_UNASSIGNED = "";
inline constexpr std::array<const char*, AUX_CHANNELS> AUX_FUNCTIONS = {"arm", "rate", "turtle",
                                                                        "beeper", AUX_UNASSIGNED};
inline constexpr double ARM_THROTTLE_MAX = 0.05;
inline constexpr double THROTTLE_NEUTRAL = 0.5;

using Aux = std::array<std::uint8_t, AUX_CHANNELS>;
inline constexpr Aux AUX_ZERO = {0, 0, 0, 0, 0};

// `channels` x 2; throws std::runtime_error with the pilot-facing sentence
// when that exceeds the 10 safe pad buttons.
int check_button_budget(int channels);
// Buttons the aux channels use, computed by check_button_budget(AUX_CHANNELS)
// when the program starts (a failure there stops the program).
extern const int AUX_BUTTONS;

// The aux positions as a button bit mask: bit ch*2 + (pos-1) for every
// channel whose position is above 0.
std::uint32_t aux_button_mask(const Aux& aux);

// The aux capability block sent in hello ("channels", "positions",
// "positions_per_channel", "functions", in that order).
json::Value aux_capabilities();

// Which of the named samples a value is. Tags, not values, tell FAILSAFE and
// NEUTRAL apart from a writer's sample that happens to equal them.
enum class SampleKind : std::uint8_t { Sample, Failsafe, Neutral };

// One control sample: an immutable value.
struct ControlState {
  double throttle = 0.0;  // 0..1
  double yaw = 0.0;       // -1..1
  double pitch = 0.0;     // -1..1
  double roll = 0.0;      // -1..1
  Aux aux = AUX_ZERO;
  SampleKind kind = SampleKind::Sample;

  // Builds a sample from a parsed packet. Never throws; anything that is not
  // an object reads as an empty object, and a key given twice counts with its
  // last value.
  static ControlState from_packet(const rapidjson::Value& packet);

  // The four pad axes (lx, ly, rx, ry) = (yaw, throttle*2-1, roll, pitch).
  std::array<double, 4> axes() const;

  bool armed() const { return aux[AUX_ARM] != 0; }

  // The arm gate: blocks only the edge from disarmed to armed with the
  // throttle above ARM_THROTTLE_MAX. Returns *this when nothing changes.
  ControlState arm_gated(const ControlState& previous) const;

  // Same sticks and switches (the tag is not compared).
  bool same_values(const ControlState& o) const {
    return throttle == o.throttle && yaw == o.yaw && pitch == o.pitch && roll == o.roll &&
           aux == o.aux;
  }
};

inline constexpr ControlState FAILSAFE{.kind = SampleKind::Failsafe};
inline constexpr ControlState NEUTRAL{.throttle = THROTTLE_NEUTRAL, .kind = SampleKind::Neutral};

// What the pad must hold, as the pad writer consumes it: one status read.
struct PadOutput {
  std::array<double, 4> axes;  // lx, ly, rx, ry
  std::uint32_t buttons;       // aux_button_mask of the sample's aux
};

// One consistent reading of the arbiter, taken under its lock.
struct ArbiterStatus {
  ControlState state;                 // what the pad must hold now
  std::optional<std::string> writer;  // who holds the control slot
  bool stale = true;                  // writer's link counts as lost (also with no writer)
  std::uint64_t generation = 0;       // writer changes so far
  std::uint64_t packets = 0;          // packets accepted so far
};

class ControlArbiter {
 public:
  using WriterChangeFn = std::function<void(const std::optional<std::string>& previous,
                                            const std::optional<std::string>& next)>;

  explicit ControlArbiter(ClockFn clock = monotonic_clock(), double failsafe_ms = FAILSAFE_MS,
                          WriterChangeFn on_writer_change = {});

  ControlArbiter(const ControlArbiter&) = delete;
  ControlArbiter& operator=(const ControlArbiter&) = delete;

  // Takes the control slot (last connection wins). Returns the evicted
  // writer's id; the caller tells and closes that client itself.
  std::optional<std::string> acquire(const std::string& client_id);
  // Gives up the slot; false when `client_id` did not hold it.
  bool release(const std::string& client_id);
  // Applies one packet; false (and nothing changes) unless `client_id` is
  // the writer.
  bool apply(const std::string& client_id, const rapidjson::Value& packet);
  // The same with an already parsed sample (before the arm gate). The sample
  // must be in range, as from_packet makes it.
  bool apply_state(const std::string& client_id, const ControlState& sample);

  std::optional<std::string> writer() const;
  std::uint64_t packets() const;
  ArbiterStatus status() const;
  // Sticks and buttons from a single status read. No heap allocation.
  PadOutput output() const;
  std::array<double, 4> output_axes() const;

 private:
  bool _is_stale_locked(double now) const;
  ControlState _rest_locked(bool stale, double now) const;
  void _reset_locked(double now);
  void _changed_locked(const std::optional<std::string>& previous);

  mutable std::mutex mu_;
  ClockFn clock_;
  double stale_limit_s_;
  WriterChangeFn on_writer_change_;
  std::optional<std::string> _writer;
  ControlState _state = FAILSAFE;
  std::optional<double> _last_rx;
  std::optional<double> _disarmed_at;
  std::uint64_t _generation = 0;
  std::uint64_t _packets = 0;
};

}  // namespace ostrel::control
