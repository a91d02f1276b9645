// Fuzzes the control packet reader and the arbiter behind it.
//
// 1. Any bytes, parsed as JSON text with NaN/Infinity allowed: when they
//    parse, ControlState::from_packet must not throw and must give sticks and
//    switches in range; applying the packet through a ControlArbiter must give
//    pad output in range with buttons only on bits valid positions can set.
// 2. The same bytes as the string value of "t": the stick reader must agree
//    with strtod (C locale) on every decimal literal, and read 0.0 for
//    everything strtod does not consume whole.
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/clock.hpp"
#include "control/control.hpp"

namespace {

using namespace ostrel::control;

// Bits that positions inside each channel's limit can set: 0, 2, 3, 4, 5, 6, 8.
constexpr std::uint32_t VALID_BITS = 0b1'0111'1101;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_state(const ControlState& s) {
  check(s.throttle >= 0.0 && s.throttle <= 1.0);
  for (double v : {s.yaw, s.pitch, s.roll}) check(v >= -1.0 && v <= 1.0);
  for (int ch = 0; ch < AUX_CHANNELS; ++ch) check(s.aux[ch] < AUX_POSITIONS_PER_CHANNEL[ch]);
  check((aux_button_mask(s.aux) & ~VALID_BITS) == 0);
}

void check_output(const PadOutput& out) {
  for (double v : out.axes) check(v >= -1.0 && v <= 1.0);
  check((out.buttons & ~VALID_BITS) == 0);
}

void fuzz_packet(const rapidjson::Value& packet) {
  const ControlState s = ControlState::from_packet(packet);
  check_state(s);
  check(s.same_values(ControlState::from_packet(packet)));

  ostrel::ManualClock clock(1.0);
  ControlArbiter arb(clock.fn());
  check(!arb.apply("c1", packet));
  arb.acquire("c1");
  // The first packet of a writer can only arm at low throttle.
  check(arb.apply("c1", packet));
  check(!arb.status().state.armed() || s.throttle <= ARM_THROTTLE_MAX);
  check_output(arb.output());
  clock.advance(0.01);
  check(arb.apply("c1", packet));
  const ArbiterStatus st = arb.status();
  check_state(st.state);
  check(st.packets == 2 && !st.stale);
  check_output(arb.output());
  // Silence, then a writer change: never anything but the two rests.
  clock.advance(0.6);
  check(arb.status().state.kind != SampleKind::Sample);
  arb.acquire("c2");
  check(arb.status().state.kind != SampleKind::Sample);
  check_output(arb.output());
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void fuzz_stick_string(const char* data, std::size_t size) {
  rapidjson::Document doc;
  doc.SetObject();
  rapidjson::Value text;
  text.SetString(data, static_cast<rapidjson::SizeType>(size), doc.GetAllocator());
  doc.AddMember("t", text, doc.GetAllocator());
  const ControlState s = ControlState::from_packet(doc);
  check_state(s);

  std::string trimmed(data, size);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.pop_back();
  std::size_t start = 0;
  while (start < trimmed.size() && is_space(trimmed[start])) ++start;
  trimmed.erase(0, start);
  // strtod also reads hexadecimal and nan(...) forms, which are not decimal
  // literals; and it stops at an embedded NUL.
  if (trimmed.find_first_of(std::string("xX(\0", 4)) != std::string::npos) return;
  char* end = nullptr;
  const double d = std::strtod(trimmed.c_str(), &end);
  const bool whole = !trimmed.empty() && end == trimmed.c_str() + trimmed.size();
  if (!whole) {
    check(s.throttle == 0.0);
    return;
  }
  const double expected = std::isnan(d) ? 0.0 : std::clamp(d, 0.0, 1.0);
  // Below the smallest normal double, strtod and the reader may round a
  // subnormal differently; both are as good as zero for a stick.
  check(s.throttle == expected || (s.throttle < 1e-300 && expected < 1e-300));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNanAndInfFlag>(text, size);
  if (!doc.HasParseError()) fuzz_packet(doc);
  if (size < 4096) fuzz_stick_string(text, size);
  return 0;
}
