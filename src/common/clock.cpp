/*
 * Supplies the real time source and sleep behind ClockFn and SleepFn: steady_clock seconds as a
 * double, and a thread sleep.
 */
#include "common/clock.hpp"

#include <chrono>
#include <thread>

namespace ostrel {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ClockFn monotonic_clock() { return &monotonic_seconds; }

void sleep_seconds(double seconds) {
  // Zero or negative durations return at once without calling sleep_for.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

SleepFn plain_sleep() { return &sleep_seconds; }

}  // namespace ostrel
