#include "control/control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace ostrel::control {

int check_button_budget(int channels) {
  const int needed = channels * AUX_BUTTONS_PER_CHANNEL;
  if (needed > AUX_SAFE_PAD_BUTTONS) {
    throw std::runtime_error(fmt::format(
        "{} aux channels need {} pad buttons, but only {} are safe to use (15 x360 bits, minus "
        "GUIDE, minus the 4 d-pad bits). growing past 5 channels means giving up the d-pad or the "
        "fixed two-button slot -- pick one deliberately, in docs/aux-channels.md, not here.",
        channels, needed, AUX_SAFE_PAD_BUTTONS));
  }
  return needed;
}

// Evaluated while the program is being loaded: an aux layout that does not
// fit the pad ends the program before main() runs.
const int AUX_BUTTONS = check_button_budget(AUX_CHANNELS);

std::uint32_t aux_button_mask(const Aux& aux) {
  std::uint32_t mask = 0;
  for (int ch = 0; ch < AUX_CHANNELS; ++ch) {
    const int pos = aux[ch];
    // A position wider than the channel's slot would land in the next
    // channel's bits; valid samples never carry one.
    if (pos > 0 && pos <= AUX_BUTTONS_PER_CHANNEL) {
      mask |= std::uint32_t{1} << (ch * AUX_BUTTONS_PER_CHANNEL + pos - 1);
    }
  }
  return mask;
}

json::Value aux_capabilities() {
  json::Array per_channel;
  json::Array functions;
  for (int ch = 0; ch < AUX_CHANNELS; ++ch) {
    per_channel.emplace_back(AUX_POSITIONS_PER_CHANNEL[ch]);
    functions.emplace_back(AUX_FUNCTIONS[ch]);
  }
  return json::object({{"channels", AUX_CHANNELS},
                       {"positions", AUX_POSITIONS},
                       {"positions_per_channel", std::move(per_channel)},
                       {"functions", std::move(functions)}});
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A string holding a decimal floating-point literal: optional white space,
// an optional sign, then "inf", "infinity" or "nan" in any case, or
// digits[.digits][e[sign]digits] with at least one mantissa digit, then
// optional white space. Hexadecimal and "nan(...)" forms are refused.
// Magnitudes beyond a double become infinity; below the smallest one, zero.
std::optional<double> parse_decimal(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the shape, and note where the first significant digit sits
  // relative to the decimal point (needed only when the value is out of
  // range, to tell overflow from underflow).
  std::size_t i = 0;
  const std::size_t n = s.size();
  std::int64_t first_sig = 0;  // decimal exponent of the first non-zero digit
  bool seen_sig = false;
  std::size_t int_digits = 0;
  for (; i < n && is_digit(s[i]); ++i, ++int_digits) {
    if (!seen_sig && s[i] != '0') seen_sig = true;
    if (seen_sig) ++first_sig;
  }
  if (seen_sig) --first_sig;  // d.ddd: one digit before the point is 10^0
  std::size_t frac_digits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    for (; i < n && is_digit(s[i]); ++i, ++frac_digits) {
      if (!seen_sig) {
        --first_sig;
        if (s[i] != '0') seen_sig = true;
      }
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i >= n || !is_digit(s[i])) return std::nullopt;
    constexpr std::int64_t SATURATE = 1'000'000'000;  // far beyond any double's exponent
    for (; i < n && is_digit(s[i]); ++i) {
      exponent = std::min<std::int64_t>(SATURATE, exponent * 10 + (s[i] - '0'));
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, value);
  if (ec == std::errc::result_out_of_range) {
    const bool overflow = seen_sig && first_sig + exponent >= 0;
    return sign * (overflow ? std::numeric_limits<double>::infinity() : 0.0);
  }
  // Not expected after the shape check, but never trust it blindly.
  if (ec != std::errc() || ptr != s.data() + n) return std::nullopt;
  return sign * value;
}

// A JSON value as a double, when it can be converted (see read_stick).
std::optional<double> to_double(const rapidjson::Value& v) {
  if (v.IsNumber()) return v.GetDouble();
  if (v.IsBool()) return v.GetBool() ? 1.0 : 0.0;
  if (v.IsString()) return parse_decimal(std::string_view(v.GetString(), v.GetStringLength()));
  return std::nullopt;
}

// One stick value clamped into lo..hi. Anything unreadable degrades to lo
// when lo is above 0, else to 0.0.
double read_stick(const rapidjson::Value* v, double lo, double hi) {
  const double fallback = lo > 0.0 ? lo : 0.0;
  if (v == nullptr) return 0.0;  // a missing key reads as 0.0
  const std::optional<double> d = to_double(*v);
  if (!d) return fallback;
  if (std::isnan(*d)) return lo < 0.0 ? 0.0 : lo;
  return std::clamp(*d, lo, hi);
}

// One aux element as a position below `limit`; every failure reads 0.
std::uint8_t read_position(const rapidjson::Value& v, int limit) {
  if (v.IsBool()) return v.GetBool() ? 1 : 0;
  if (!v.IsNumber()) return 0;
  if (v.IsInt64()) {
    const std::int64_t i = v.GetInt64();
    return i >= 0 && i < limit ? static_cast<std::uint8_t>(i) : 0;
  }
  if (v.IsUint64()) return 0;  // above INT64_MAX: beyond every limit
  const double t = std::trunc(v.GetDouble());
  if (!std::isfinite(t) || t < 0.0 || t >= limit) return 0;
  return static_cast<std::uint8_t>(t);
}

Aux read_aux(const rapidjson::Value* v) {
  Aux aux = AUX_ZERO;
  if (v == nullptr || !v->IsArray()) return aux;
  const rapidjson::SizeType size = v->Size();
  for (int ch = 0; ch < AUX_CHANNELS && static_cast<rapidjson::SizeType>(ch) < size; ++ch) {
    aux[ch] =
        read_position((*v)[static_cast<rapidjson::SizeType>(ch)], AUX_POSITIONS_PER_CHANNEL[ch]);
  }
  return aux;
}

}  // namespace

ControlState ControlState::from_packet(const rapidjson::Value& packet) {
  // One pass over the members. A key given twice counts with its last value,
  // as the phone's own JSON reader would take it.
  const rapidjson::Value* t = nullptr;
  const rapidjson::Value* y = nullptr;
  const rapidjson::Value* p = nullptr;
  const rapidjson::Value* r = nullptr;
  const rapidjson::Value* a = nullptr;
  if (packet.IsObject()) {
    for (const auto& m : packet.GetObject()) {
      if (m.name.GetStringLength() != 1) continue;
      switch (m.name.GetString()[0]) {
        case 't':
          t = &m.value;
          break;
        case 'y':
          y = &m.value;
          break;
        case 'p':
          p = &m.value;
          break;
        case 'r':
          r = &m.value;
          break;
        case 'a':
          a = &m.value;
          break;
        default:
          break;
      }
    }
  }
  ControlState s;
  s.throttle = read_stick(t, 0.0, 1.0);
  s.yaw = read_stick(y, -1.0, 1.0);
  s.pitch = read_stick(p, -1.0, 1.0);
  s.roll = read_stick(r, -1.0, 1.0);
  s.aux = read_aux(a);
  return s;
}

std::array<double, 4> ControlState::axes() const {
  return {yaw, throttle * 2.0 - 1.0, roll, pitch};
}

ControlState ControlState::arm_gated(const ControlState& previous) const {
  if (!armed()) return *this;
  if (previous.armed()) return *this;  // an armed craft stays armed at any throttle
  if (throttle <= ARM_THROTTLE_MAX) return *this;
  ControlState gated = *this;
  gated.aux[AUX_ARM] = 0;
  return gated;
}

ControlArbiter::ControlArbiter(ClockFn clock, double failsafe_ms, WriterChangeFn on_writer_change)
    : clock_(std::move(clock)),
      stale_limit_s_(failsafe_ms / 1000.0),
      on_writer_change_(std::move(on_writer_change)) {}

bool ControlArbiter::_is_stale_locked(double now) const {
  return !_writer || !_last_rx || now - *_last_rx > stale_limit_s_;
}

ControlState ControlArbiter::_rest_locked(bool stale, double now) const {
  double disarmed_at = 0.0;
  if (_state.armed()) {
    if (!stale) return _state;
    // An armed link that fell silent: the craft counts as disarmed from the
    // moment the link went stale.
    disarmed_at = _last_rx ? *_last_rx + stale_limit_s_ : now;
  } else {
    if (!_disarmed_at) return NEUTRAL;
    disarmed_at = *_disarmed_at;
  }
  return now - disarmed_at > DISARM_HOLD_MS / 1000.0 ? NEUTRAL : FAILSAFE;
}

void ControlArbiter::_reset_locked(double now) {
  if (_state.armed() && _rest_locked(_is_stale_locked(now), now).kind != SampleKind::Neutral) {
    _disarmed_at = now;
  }
  _state = FAILSAFE;
  _last_rx.reset();
}

void ControlArbiter::_changed_locked(const std::optional<std::string>& previous) {
  _reset_locked(clock_());
  ++_generation;
  if (on_writer_change_) on_writer_change_(previous, _writer);
}

std::optional<std::string> ControlArbiter::acquire(const std::string& client_id) {
  std::lock_guard lock(mu_);
  if (_writer == client_id) return std::nullopt;
  std::optional<std::string> previous = std::move(_writer);
  _writer = client_id;
  _changed_locked(previous);
  return previous;
}

bool ControlArbiter::release(const std::string& client_id) {
  std::lock_guard lock(mu_);
  if (_writer != client_id) return false;
  std::optional<std::string> previous = std::move(_writer);
  _writer.reset();
  _changed_locked(previous);
  return true;
}

bool ControlArbiter::apply(const std::string& client_id, const rapidjson::Value& packet) {
  // Reading the packet needs no lock; the gate and the bookkeeping do.
  return apply_state(client_id, ControlState::from_packet(packet));
}

bool ControlArbiter::apply_state(const std::string& client_id, const ControlState& sample) {
  std::lock_guard lock(mu_);
  if (_writer != client_id) return false;
  const double now = clock_();
  // The first packet after a writer change or a silence is gated against a
  // disarmed craft, so it cannot arm with the throttle up.
  const ControlState& previous = _is_stale_locked(now) ? FAILSAFE : _state;
  _state = sample.arm_gated(previous);
  _state.kind = SampleKind::Sample;
  if (_state.armed()) _disarmed_at.reset();
  _last_rx = now;
  ++_packets;
  return true;
}

std::optional<std::string> ControlArbiter::writer() const {
  std::lock_guard lock(mu_);
  return _writer;
}

std::uint64_t ControlArbiter::packets() const {
  std::lock_guard lock(mu_);
  return _packets;
}

ArbiterStatus ControlArbiter::status() const {
  std::lock_guard lock(mu_);
  const double now = clock_();
  const bool stale = _is_stale_locked(now);
  return ArbiterStatus{_rest_locked(stale, now), _writer, stale, _generation, _packets};
}

PadOutput ControlArbiter::output() const {
  ControlState state;
  {
    std::lock_guard lock(mu_);
    const double now = clock_();
    state = _rest_locked(_is_stale_locked(now), now);
  }
  return PadOutput{state.axes(), aux_button_mask(state.aux)};
}

std::array<double, 4> ControlArbiter::output_axes() const { return output().axes; }

}  // namespace ostrel::control
