// The pad writer: writes the arbiter's output into the virtual pad at a fixed
// rate (100 Hz by default), independent of when packets arrive, and fails the
// pad safe on demand.
//
// Ownership: the writer borrows the pad and the arbiter; both must outlive
// it. It owns its thread ("pad-writer"), which it joins at `stop` or, at the
// latest, in its destructor.
//
// Threads: `tick` and `run` run on the pad-writer thread (or the caller's,
// when `run` is called directly). `failsafe_now` may be called from any
// thread: the companion's event loop (inside the arbiter's writer-change
// callback, with the arbiter mutex held), the tray or panel thread (quit),
// whoever calls `stop`. A device mutex serialises every call into the pad.
// Lock order: the arbiter's mutex, then the device mutex; `tick` reads the
// arbiter before it takes the device mutex, never inside it. The read-outs
// (`ticks`, `ok`, `last_error`) are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "control/control.hpp"
#include "control/gamepad.hpp"

namespace ostrel::control {

class PadWriter {
 public:
  static constexpr double DEFAULT_HZ = 100.0;

  // Throws std::invalid_argument when `hz` is not a positive number.
  PadWriter(Gamepad& gamepad, const ControlArbiter& arbiter, double hz = DEFAULT_HZ,
            ClockFn clock = monotonic_clock(), SleepFn sleep = plain_sleep());
  // Ends the loop if it still runs (without a failsafe report: call `stop`
  // for an orderly end).
  ~PadWriter();
  PadWriter(const PadWriter&) = delete;
  PadWriter& operator=(const PadWriter&) = delete;

  // Whether the pad has the aux button page (decided at construction).
  bool buttons_supported() const { return buttons_supported_; }
  double period() const { return period_; }

  // Writes one report from the arbiter's present output; counts a tick.
  void tick();
  // Writes the failsafe report (throttle minimum, every button released) at
  // once, from the calling thread. Not a tick.
  void failsafe_now();
  // The cadence loop against absolute deadlines; returns once `stop` is
  // called. A late loop resets its deadline instead of bursting to catch up.
  void run();
  // Runs the loop on a new thread named "pad-writer". Throws
  // std::logic_error "pad writer already started" when it already runs.
  void start();
  // Ends the loop, waiting at most `timeout` seconds for the thread, then
  // writes a final failsafe report (also when the writer never started).
  void stop(double timeout = 1.0);

  // Reports written by the cadence loop.
  std::uint64_t ticks() const { return ticks_.load(); }
  // Whether the last write succeeded (true before any write).
  bool ok() const { return ok_.load(); }
  // Text of the most recent failed write; a later success does not clear it.
  std::optional<std::string> last_error() const;

 private:
  void _write(const std::array<double, 4>& axes, std::uint32_t buttons);
  void _failed(const char* text);
  void _thread_main();

  Gamepad& pad_;
  const ControlArbiter& arbiter_;
  const bool buttons_supported_;
  const double period_;
  ClockFn clock_;
  SleepFn sleep_;

  std::mutex device_mu_;  // held around every call into the pad

  std::atomic<bool> stop_flag_{false};
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<bool> ok_{true};
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;  // guarded by error_mu_

  // Thread handle and its end signal, touched by start/stop callers only.
  std::mutex thread_mu_;
  std::condition_variable thread_done_cv_;
  bool thread_done_ = true;  // guarded by thread_mu_
  bool running_ = false;     // started and not stopped; guarded by thread_mu_
  std::jthread thread_;
};

}  // namespace ostrel::control
