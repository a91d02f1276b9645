// The virtual pad interface every backend implements, the shared axis
// scaling, the in-memory mock pad, and the choice of backend.
//
// Backends may assume calls into them are serialised by the pad writer's
// device mutex. `MockGamepad` guards its own state nevertheless, since tests
// and diagnostics read it from other threads.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/log.hpp"

namespace ostrel::control {

class Gamepad {
 public:
  virtual ~Gamepad() = default;
  // "mock", "vgamepad", "uinput" or "macos".
  virtual std::string name() const = 0;
  // Stage the four axes, each -1..1 (lx = yaw, ly = throttle, rx = roll,
  // ry = pitch). Nothing reaches the device yet.
  virtual void set_sticks(double lx, double ly, double rx, double ry) = 0;
  // Send the staged report. Throws on failure (the pad writer records it).
  virtual void update() = 0;
  // Release the device. Never throws.
  virtual void close() = 0;

  // Optional: the aux button page. A pad without it flies the four sticks.
  virtual bool has_buttons() const { return false; }
  virtual void set_buttons(std::uint32_t /*mask*/) {}
  // Optional: why the system runs on a no-op pad (only the fallback mock).
  virtual std::optional<std::string> degraded_reason() const { return std::nullopt; }
};

// -1..1 to signed 16 bits: clamp, x32767, round half to even, clamp.
std::int16_t xinput_raw16(double value);

// In-memory pad: records what it is asked to send. Keeps the last report,
// the last mask, the count and a bounded history of the most recent reports
// (it receives 100 reports a second for the life of the process when it is
// the fallback pad). Thread-safe.
class MockGamepad : public Gamepad {
 public:
  using Sticks = std::array<double, 4>;
  static constexpr std::size_t HISTORY = 1024;  // reports kept for snapshot()

  explicit MockGamepad(std::optional<std::string> degraded_reason = std::nullopt);

  std::string name() const override { return "mock"; }
  void set_sticks(double lx, double ly, double rx, double ry) override;
  void update() override;
  void close() override;
  bool has_buttons() const override { return true; }
  void set_buttons(std::uint32_t mask) override;
  std::optional<std::string> degraded_reason() const override { return degraded_reason_; }

  std::optional<Sticks> last() const;
  std::optional<std::uint32_t> last_buttons() const;
  std::uint64_t count() const;
  bool closed() const;
  // The most recent reports (at most HISTORY), oldest first.
  std::deque<Sticks> snapshot() const;
  std::deque<std::uint32_t> button_snapshot() const;

 private:
  const std::optional<std::string> degraded_reason_;
  mutable std::mutex mu_;
  Sticks staged_{0.0, 0.0, 0.0, 0.0};
  std::uint32_t staged_buttons_ = 0;
  std::deque<Sticks> reports_;
  std::deque<std::uint32_t> button_reports_;
  std::uint64_t count_ = 0;
  bool closed_ = false;
};

// Failure of an explicitly requested pad: the pilot-readable sentence is
// what(). The underlying error is kept as the nested exception's text.
struct GamepadUnavailable : std::runtime_error {
  GamepadUnavailable(const std::string& sentence, std::string cause)
      : std::runtime_error(sentence), cause(std::move(cause)) {}
  std::string cause;
};
struct ViGEmBusUnavailable : GamepadUnavailable {
  using GamepadUnavailable::GamepadUnavailable;
};
struct UInputUnavailable : GamepadUnavailable {
  using GamepadUnavailable::GamepadUnavailable;
};
struct MacOSGamepadUnavailable : GamepadUnavailable {
  using GamepadUnavailable::GamepadUnavailable;
};

// Builds a backend: "auto" (this platform's real pad, else a mock carrying
// the reason; never fails), "mock", "vgamepad", "uinput" or "macos" (throw
// their *Unavailable error). Any other kind throws std::invalid_argument
// "unknown gamepad backend: '{kind}'".
std::unique_ptr<Gamepad> make_gamepad(const std::string& kind = "auto",
                                      const LogFn& log = stdout_log());

// The constructors behind `make_gamepad`, one per real backend, and the
// platform that "auto" chooses by. Each constructor throws when its pad
// cannot be built. Replaceable so that the choice and its fallback can be
// exercised with pads that fail on purpose.
struct GamepadBackends {
  using Factory = std::function<std::unique_ptr<Gamepad>()>;
  std::string platform;  // platform_name(): "linux", "win32", "darwin", ...
  Factory vgamepad;
  Factory uinput;
  Factory macos;
};

// This build's backends on this machine.
GamepadBackends default_gamepad_backends();

// `make_gamepad` over the given backends.
std::unique_ptr<Gamepad> make_gamepad(const std::string& kind, const LogFn& log,
                                      const GamepadBackends& backends);

// The pilot-facing failure sentence for a backend: "vgamepad" ->
// describe_pad_failure, "uinput" -> describe_uinput_failure, any other kind
// -> describe_macos_pad_failure.
std::string _describe_for(const std::string& kind, const std::exception& error);

}  // namespace ostrel::control
