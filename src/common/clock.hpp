// Monotonic time in seconds, as an injectable collaborator.
//
// Every component that keeps time (the arbiter, the pad writer, the pairing
// window, ...) takes a `ClockFn` so tests can drive time by hand.
#pragma once

#include <functional>

namespace ostrel {

// Monotonic seconds since an arbitrary origin.
using ClockFn = std::function<double()>;
// Sleeps for the given number of seconds (non-positive: returns at once).
using SleepFn = std::function<void(double seconds)>;

// The system's monotonic clock (std::chrono::steady_clock) in seconds.
double monotonic_seconds();
ClockFn monotonic_clock();
// A plain thread sleep.
void sleep_seconds(double seconds);
SleepFn plain_sleep();

// A hand-driven clock for tests and simulations. Not thread-safe on its own:
// tests that share it between threads advance it from one thread only.
class ManualClock {
 public:
  explicit ManualClock(double start = 0.0) : now_(start) {}
  double now() const { return now_; }
  void set(double t) { now_ = t; }
  void advance(double dt) { now_ += dt; }
  ClockFn fn() {
    return [this] { return now_; };
  }

 private:
  double now_;
};

}  // namespace ostrel
