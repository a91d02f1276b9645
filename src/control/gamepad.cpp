/*
 * Scales stick values to signed 16-bit pad units, implements the recording mock pad, and chooses a
 * pad backend. make_gamepad dispatches on the requested kind. Explicit kinds run one factory
 * through attempt, which turns any exception into a pilot-facing sentence plus the raw cause, then
 * throw that kind's Unavailable error. "auto" picks the factory by platform name and, on failure,
 * logs why and returns a MockGamepad that carries the reason. The mock stages values under its
 * mutex, and only update() commits them to its bounded history.
 */
#include "control/gamepad.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/platform.hpp"
#include "control/pad_failure.hpp"
#include "control/uinput.hpp"

namespace ostrel::control {

std::int16_t xinput_raw16(double value) {
  if (std::isnan(value)) return 0;  // no direction at all: centre
  // NaN returned above; the clamp folds infinities and out-of-range values to -1 or 1, so scaled
  // stays within -32767..32767.
  const double scaled = std::clamp(value, -1.0, 1.0) * 32767.0;
  // Round half to even without depending on the floating-point environment.
  double r = std::floor(scaled);
  const double frac = scaled - r;
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -0.5 floors to -1 with fmod -1,
  // so it rounds up to 0.
  if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  // Since scaled never leaves -32767..32767, -32768 is never produced.
  return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// --- MockGamepad -------------------------------------------------------------

MockGamepad::MockGamepad(std::optional<std::string> degraded_reason)
    : degraded_reason_(std::move(degraded_reason)) {}

void MockGamepad::set_sticks(double lx, double ly, double rx, double ry) {
  std::lock_guard lock(mu_);
  staged_ = {lx, ly, rx, ry};
}

void MockGamepad::set_buttons(std::uint32_t mask) {
  std::lock_guard lock(mu_);
  staged_buttons_ = mask;
}

void MockGamepad::update() {
  std::lock_guard lock(mu_);
  // Stick and button deques are pushed and popped together, so both keep equal length and never
  // exceed HISTORY; the oldest report goes first.
  if (reports_.size() == HISTORY) {
    reports_.pop_front();
    button_reports_.pop_front();
  }
  reports_.push_back(staged_);
  button_reports_.push_back(staged_buttons_);
  // count_ counts every update, including reports already dropped from the history.
  ++count_;
}

void MockGamepad::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::optional<MockGamepad::Sticks> MockGamepad::last() const {
  std::lock_guard lock(mu_);
  if (reports_.empty()) return std::nullopt;
  return reports_.back();
}

std::optional<std::uint32_t> MockGamepad::last_buttons() const {
  std::lock_guard lock(mu_);
  if (button_reports_.empty()) return std::nullopt;
  return button_reports_.back();
}

std::uint64_t MockGamepad::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool MockGamepad::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::deque<MockGamepad::Sticks> MockGamepad::snapshot() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::deque<std::uint32_t> MockGamepad::button_snapshot() const {
  std::lock_guard lock(mu_);
  return button_reports_;
}

// --- Choosing a backend ------------------------------------------------------

std::string _describe_for(const std::string& kind, const std::exception& error) {
  if (kind == "vgamepad") return describe_pad_failure(error);
  if (kind == "uinput") return describe_uinput_failure(error);
  // Any kind not matched above, including unknown ones, gets the macOS sentence.
  return describe_macos_pad_failure(error);
}

GamepadBackends default_gamepad_backends() {
  GamepadBackends b;
  b.platform = platform_name();
  // The UInputGamepad constructor does the device setup, so a failure surfaces here as an
  // exception for attempt to catch.
  b.uinput = []() -> std::unique_ptr<Gamepad> { return std::make_unique<UInputGamepad>(); };
  // The Windows and macOS pads are not part of this build yet; asking for
  // them fails the way a missing backend does on a foreign platform.
  b.vgamepad = [platform = b.platform]() -> std::unique_ptr<Gamepad> {
    throw std::runtime_error(
        fmt::format("no ViGEmBus client in this build (platform '{}')", platform));
  };
  b.macos = [platform = b.platform]() -> std::unique_ptr<Gamepad> {
    // A non-darwin host throws NotDarwin, so its failure is told apart from a darwin host that
    // lacks the binding.
    if (platform != "darwin") {
      throw NotDarwin(fmt::format("this host's platform is '{}', not 'darwin'", platform));
    }
    throw std::runtime_error("no IOHIDUserDevice binding in this build");
  };
  return b;
}

namespace {

struct Attempt {
  std::unique_ptr<Gamepad> pad;
  std::string reason;  // the failure sentence when `pad` is empty
  std::string cause;   // the underlying error's text
};

// Runs one backend constructor, turning any failure into its sentence.
Attempt attempt(const std::string& kind, const GamepadBackends::Factory& factory) {
  Attempt a;
  try {
    // An empty factory and a null pad become ordinary exceptions, so they take the same sentence
    // path as a failing constructor.
    if (!factory) throw std::runtime_error(fmt::format("no constructor for backend '{}'", kind));
    a.pad = factory();
    if (!a.pad) throw std::runtime_error(fmt::format("backend '{}' produced no pad", kind));
  } catch (const std::exception& e) {
    a.pad.reset();
    a.reason = _describe_for(kind, e);
    a.cause = e.what();
  } catch (...) {
    // Anything not derived from std::exception is described and recorded as "unknown error".
    const std::runtime_error unknown("unknown error");
    a.pad.reset();
    a.reason = _describe_for(kind, unknown);
    a.cause = unknown.what();
  }
  return a;
}

// Unavailable is the kind's exception type, built from the failure sentence and the raw cause.
template <typename Unavailable>
std::unique_ptr<Gamepad> explicit_pad(const std::string& kind,
                                      const GamepadBackends::Factory& factory) {
  Attempt a = attempt(kind, factory);
  if (!a.pad) throw Unavailable(a.reason, a.cause);
  return std::move(a.pad);
}

std::unique_ptr<Gamepad> auto_gamepad(const LogFn& log, const GamepadBackends& backends) {
  const GamepadBackends::Factory* factory = nullptr;
  std::string kind;
  // Platform names are compared exactly. Any other name skips all factories and goes straight to
  // the mock.
  if (backends.platform == "win32") {
    kind = "vgamepad";
    factory = &backends.vgamepad;
  } else if (backends.platform == "linux") {
    kind = "uinput";
    factory = &backends.uinput;
  } else if (backends.platform == "darwin") {
    kind = "macos";
    factory = &backends.macos;
  } else {
    std::string reason = fmt::format("no gamepad backend for platform '{}'", backends.platform);
    log(fmt::format("[pad] {}; continuing with a no-op pad.", reason));
    return std::make_unique<MockGamepad>(std::move(reason));
  }
  Attempt a = attempt(kind, *factory);
  if (a.pad) return std::move(a.pad);
  log(fmt::format("[pad] {}", a.reason));
  // Both lines are logged, and the mock keeps the failure sentence as its degraded_reason.
  log("[pad] continuing with a no-op pad; the sim will not arm.");
  return std::make_unique<MockGamepad>(std::move(a.reason));
}

}  // namespace

std::unique_ptr<Gamepad> make_gamepad(const std::string& kind, const LogFn& log,
                                      const GamepadBackends& backends) {
  // Kinds match exactly and case-sensitively; "mock" builds a mock with no degraded reason.
  if (kind == "auto") return auto_gamepad(log, backends);
  if (kind == "mock") return std::make_unique<MockGamepad>();
  if (kind == "vgamepad") return explicit_pad<ViGEmBusUnavailable>(kind, backends.vgamepad);
  if (kind == "uinput") return explicit_pad<UInputUnavailable>(kind, backends.uinput);
  if (kind == "macos") return explicit_pad<MacOSGamepadUnavailable>(kind, backends.macos);
  throw std::invalid_argument(fmt::format("unknown gamepad backend: '{}'", kind));
}

// Fresh default backends are built on every call.
std::unique_ptr<Gamepad> make_gamepad(const std::string& kind, const LogFn& log) {
  // Unknown kinds are refused before any backend is looked at.
  return make_gamepad(kind, log, default_gamepad_backends());
}

}  // namespace ostrel::control
