/*
 * Decodes and encodes the fixed-size little-endian telemetry frame, and keeps a store's latest
 * frame, counters and receive rate. decode and encode walk the members in the same order, so they
 * stay exact inverses only while both list the same fields. TelemetryStore::ingest is the only
 * writer of the store's state. alive and payload only read that state, both consulting the
 * injected clock, and payload rounds its arrays and rate through round_decimals.
 */
#include "link/telemetry.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace ostrel::link {

namespace {

// bit_cast between float and a 32-bit integer needs a 4-byte IEEE single; otherwise the build
// stops here.
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

// Reads and writes little-endian singles byte by byte, so the frame means the
// same on any host.
double get_f32(std::string_view bytes, std::size_t index) {
  std::uint32_t bits = 0;
  // Bytes are read from offset 3 down to 0, so the first byte ends lowest; for example, bytes 00
  // 00 80 3F give bits 0x3F800000, which is 1.0f. The caller must ensure index*4+3 is in range.
  for (int b = 3; b >= 0; --b) {
    bits = (bits << 8) | static_cast<unsigned char>(bytes[index * 4 + static_cast<std::size_t>(b)]);
  }
  return static_cast<double>(std::bit_cast<float>(bits));
}

void put_f32(std::string& out, double value) {
  // The value is narrowed to float first, so decode returns the float value rather than the
  // original double.
  auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
  for (int b = 0; b < 4; ++b) {
    out.push_back(static_cast<char>(bits & 0xFF));
    bits >>= 8;
  }
}

// Rounds each element for the broadcast body; only q, g and in use it.
template <std::size_t N>
json::Value rounded(const std::array<double, N>& values, int decimals) {
  json::Array out;
  out.reserve(N);
  for (double v : values) out.emplace_back(round_decimals(v, decimals));
  return out;
}

// Copies the values unrounded; used for pos.
template <std::size_t N>
json::Value exact(const std::array<double, N>& values) {
  return json::Array(values.begin(), values.end());
}

}  // namespace

std::optional<TelemetryFrame> decode(std::string_view datagram) {
  // A datagram of any other length is rejected whole, with no partial read.
  if (datagram.size() != FRAME_BYTES) return std::nullopt;
  TelemetryFrame f;
  // i is a running field index from 0 to 14, shared by all the loops below.
  std::size_t i = 0;
  f.timestamp = get_f32(datagram, i++);
  for (auto& v : f.pos) v = get_f32(datagram, i++);
  for (auto& v : f.quat) v = get_f32(datagram, i++);
  for (auto& v : f.gyro) v = get_f32(datagram, i++);
  for (auto& v : f.inputs) v = get_f32(datagram, i++);
  return f;
}

std::string encode(const TelemetryFrame& frame) {
  std::string out;
  out.reserve(FRAME_BYTES);
  put_f32(out, frame.timestamp);
  for (double v : frame.pos) put_f32(out, v);
  for (double v : frame.quat) put_f32(out, v);
  for (double v : frame.gyro) put_f32(out, v);
  for (double v : frame.inputs) put_f32(out, v);
  return out;
}

double round_decimals(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  // glibc's printf converts the exact binary value and rounds it correctly
  // (to nearest, ties to even), so printing with `decimals` places and
  // reading back gives the nearest double to the correctly rounded decimal.
  char small[64];
  // snprintf returns the length the full text needs, even when it is truncated, which decides
  // whether a second pass is needed.
  int n = std::snprintf(small, sizeof small, "%.*f", decimals, x);
  if (n < 0) return x;
  if (static_cast<std::size_t>(n) < sizeof small) return std::strtod(small, nullptr);
  // Large magnitudes overflow the stack buffer; for example, 1e300 with %f prints 301 integer
  // digits, so the text is formatted again into an exact-size buffer.
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", decimals, x);
  return std::strtod(big.data(), nullptr);
}

// clock_ is declared before window_start_, so it is already set when window_start_ reads it; the
// first window is timed from construction.
TelemetryStore::TelemetryStore(ClockFn clock, double alive_timeout)
    : clock_(std::move(clock)), alive_timeout_(alive_timeout), window_start_(clock_()) {}

std::optional<TelemetryFrame> TelemetryStore::ingest(std::string_view datagram) {
  auto decoded = decode(datagram);
  // A bad datagram leaves the frame, last receive time and rate window untouched.
  if (!decoded) {
    ++dropped_;
    last_bad_len_ = static_cast<std::int64_t>(datagram.size());
    return std::nullopt;
  }
  const double now = clock_();
  frame_ = decoded;
  ++frames_;
  last_receive_ = now;
  // The counted frame includes the one that closes the window. For example, with a window opened
  // at t=0 and the 72nd frame arriving at t=1.2, rate becomes 72/1.2 = 60, and a new window opens
  // at 1.2.
  ++window_count_;
  const double elapsed = now - window_start_;
  if (elapsed >= 1.0) {
    rate_ = static_cast<double>(window_count_) / elapsed;
    window_start_ = now;
    window_count_ = 0;
  }
  return decoded;
}

bool TelemetryStore::alive() const {
  // Before any good frame the store is never alive, however large the timeout.
  if (!last_receive_) return false;
  return clock_() - *last_receive_ <= alive_timeout_;
}

json::Value TelemetryStore::payload() const {
  json::Object body;
  body.reserve(11);  // the companion appends "clients", "writer" and "aux"
  if (frame_) {
    body.emplace_back("ts", frame_->timestamp);
    body.emplace_back("alt", frame_->alt());
    body.emplace_back("q", rounded(frame_->quat, 5));
    body.emplace_back("g", rounded(frame_->gyro, 2));
    body.emplace_back("in", rounded(frame_->inputs, 3));
    body.emplace_back("pos", exact(frame_->pos));
  } else {
    body.emplace_back("ts", nullptr);
    body.emplace_back("alt", 0.0);
    body.emplace_back("q", json::Array{0.0, 0.0, 0.0, 1.0});
    body.emplace_back("g", json::Array{0.0, 0.0, 0.0});
    body.emplace_back("in", json::Array{0.0, 0.0, 0.0, 0.0});
    body.emplace_back("pos", json::Array{0.0, 0.0, 0.0});
  }
  // rate and alive are appended in both cases, after the frame fields.
  body.emplace_back("rate", round_decimals(rate_, 1));
  body.emplace_back("alive", alive());
  return body;
}

}  // namespace ostrel::link
