// Simulator telemetry: the 60-byte UDP frame, its decoding, and the store
// that keeps the latest good frame, a receive rate and the broadcast body.
//
// The frame is fifteen little-endian IEEE-754 single floats with no header,
// length or checksum (the layout Liftoff emits): timestamp, position x/y/z
// (y is up: the altitude), attitude quaternion x/y/z/w (w last), gyro
// pitch/roll/yaw, inputs throttle/yaw/pitch/roll. Values are kept in the
// simulator's own units, each single widened to double.
//
// Threads: `decode`, `encode` and `round_decimals` are pure functions. A
// `TelemetryStore` is not thread-safe: the companion's event loop alone
// ingests datagrams and builds the broadcast body, so it holds no lock. The
// store owns its frame; the clock is shared with the rest of the companion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace ostrel::link {

// Floats in one frame, and the frame's exact size in bytes.
inline constexpr int FIELD_COUNT = 15;
inline constexpr std::size_t FRAME_BYTES = FIELD_COUNT * 4;
// A store is alive while its latest good frame is at most this old, seconds.
inline constexpr double ALIVE_TIMEOUT_S = 1.0;

// One decoded frame. Members hold the single-precision values widened to
// double, in the frame's field order.
struct TelemetryFrame {
  double timestamp = 0.0;
  std::array<double, 3> pos{};     // x, y (up), z
  std::array<double, 4> quat{};    // x, y, z, w
  std::array<double, 3> gyro{};    // pitch, roll, yaw
  std::array<double, 4> inputs{};  // throttle, yaw, pitch, roll

  // The altitude: position y (the world is y-up).
  double alt() const { return pos[1]; }

  bool operator==(const TelemetryFrame&) const = default;
};

// The frame in a datagram, or nullopt when the datagram is not exactly
// FRAME_BYTES long (a datagram of another length has no locatable fields, so
// none of it is read).
std::optional<TelemetryFrame> decode(std::string_view datagram);

// The FRAME_BYTES bytes of `frame` (each member narrowed to single
// precision): the exact inverse of `decode`. Tests use it to build frames.
std::string encode(const TelemetryFrame& frame);

// `x` rounded to `decimals` decimal places, to the nearest such value with
// ties to even on the exact binary value (what Python's round(x, n) gives:
// 2.675 -> 2.67, 0.125 -> 0.12). NaN and infinities pass through unchanged.
double round_decimals(double x, int decimals);

// The latest good frame, receive counters and a frames-per-second rate.
class TelemetryStore {
 public:
  explicit TelemetryStore(ClockFn clock, double alive_timeout = ALIVE_TIMEOUT_S);

  // Takes one datagram. A good frame replaces the latest frame, counts, and
  // advances the rate window; it is returned. Anything else only counts in
  // `dropped` and `last_bad_len` (the latest frame, its receive time and the
  // rate window stay as they were) and gives nullopt.
  std::optional<TelemetryFrame> ingest(std::string_view datagram);

  // True when a good frame arrived at most `alive_timeout` seconds ago.
  bool alive() const;

  // The broadcast body: {"ts", "alt", "q", "g", "in", "pos", "rate",
  // "alive"} in that order ("q" rounded to 5 decimals, "g" to 2, "in" to 3,
  // "rate" to 1; "ts", "alt" and "pos" unrounded). Before the first frame:
  // ts null, alt 0.0, q [0.0, 0.0, 0.0, 1.0], other arrays zeros. The caller
  // appends its own keys.
  json::Value payload() const;

  const std::optional<TelemetryFrame>& frame() const { return frame_; }
  std::int64_t frames() const { return frames_; }
  std::int64_t dropped() const { return dropped_; }
  // Length in bytes of the last rejected datagram; nullopt before any.
  std::optional<std::int64_t> last_bad_len() const { return last_bad_len_; }
  // Good frames per second over the last closed window (a window closes at
  // the first good frame at least one second after it opened). Keeps its
  // value when frames stop; `alive` is what goes false.
  double rate() const { return rate_; }

 private:
  ClockFn clock_;
  double alive_timeout_;
  std::optional<TelemetryFrame> frame_;
  std::int64_t frames_ = 0;
  std::int64_t dropped_ = 0;
  std::optional<std::int64_t> last_bad_len_;
  std::optional<double> last_receive_;
  double window_start_;
  std::int64_t window_count_ = 0;
  double rate_ = 0.0;
};

}  // namespace ostrel::link
