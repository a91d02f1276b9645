#include "control/padout.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "common/thread_name.hpp"

namespace ostrel::control {

namespace {

constexpr std::array<double, 4> FAILSAFE_AXES = {0.0, -1.0, 0.0, 0.0};

double checked_period(double hz) {
  if (!(hz > 0.0) || !std::isfinite(hz)) {
    throw std::invalid_argument("pad writer rate must be a positive number of Hz");
  }
  return 1.0 / hz;
}

}  // namespace

PadWriter::PadWriter(Gamepad& gamepad, const ControlArbiter& arbiter, double hz, ClockFn clock,
                     SleepFn sleep)
    : pad_(gamepad),
      arbiter_(arbiter),
      buttons_supported_(gamepad.has_buttons()),
      period_(checked_period(hz)),
      clock_(std::move(clock)),
      sleep_(std::move(sleep)) {}

PadWriter::~PadWriter() {
  stop_flag_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PadWriter::_write(const std::array<double, 4>& axes, std::uint32_t buttons) {
  std::lock_guard device(device_mu_);
  try {
    pad_.set_sticks(axes[0], axes[1], axes[2], axes[3]);
    if (buttons_supported_) pad_.set_buttons(buttons);
    pad_.update();
    ok_.store(true);
  } catch (const std::exception& e) {
    _failed(e.what());
  } catch (...) {
    _failed("unknown error");
  }
}

void PadWriter::_failed(const char* text) {
  {
    std::lock_guard lock(error_mu_);
    last_error_ = text;
  }
  ok_.store(false);  // after the text, so a reader seeing false finds it
}

void PadWriter::tick() {
  // The arbiter first, outside the device mutex (lock order: arbiter, device).
  const PadOutput out = arbiter_.output();
  _write(out.axes, out.buttons);
  ticks_.fetch_add(1);
}

void PadWriter::failsafe_now() { _write(FAILSAFE_AXES, 0); }

void PadWriter::run() {
  double next = clock_();
  while (!stop_flag_.load()) {
    tick();
    next += period_;
    const double now = clock_();
    const double delay = next - now;
    if (delay > 0.0) {
      sleep_(delay);
    } else {
      next = now;  // late: start afresh rather than burst to catch up
    }
  }
}

void PadWriter::_thread_main() {
  set_thread_name("pad-writer");
  run();
  std::lock_guard lock(thread_mu_);
  thread_done_ = true;
  thread_done_cv_.notify_all();
}

void PadWriter::start() {
  std::unique_lock lock(thread_mu_);
  if (running_) throw std::logic_error("pad writer already started");
  // A thread that outlived an earlier stop's timeout has been told to stop;
  // it must be gone before the flag is reset for the new one. (Waiting
  // releases the lock, which the thread takes to say it is done.)
  if (thread_.joinable()) {
    thread_done_cv_.wait(lock, [this] { return thread_done_; });
    thread_.join();
  }
  stop_flag_.store(false);
  thread_done_ = false;
  running_ = true;
  thread_ = std::jthread([this] { _thread_main(); });
}

void PadWriter::stop(double timeout) {
  stop_flag_.store(true);
  {
    std::unique_lock lock(thread_mu_);
    running_ = false;
    if (thread_.joinable()) {
      const auto limit = std::chrono::duration<double>(std::max(timeout, 0.0));
      if (thread_done_cv_.wait_for(lock, limit, [this] { return thread_done_; })) {
        thread_.join();
      }
      // Otherwise the thread is left to finish its last tick; the next start
      // or the destructor joins it.
    }
  }
  failsafe_now();
}

std::optional<std::string> PadWriter::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

}  // namespace ostrel::control
