/*
 * Keeps the window's whole state behind one mutex: `expires_at_` present means open, `reason_`
 * says why it is not, and `paired_` names the last winner. Each public method locks, reads the
 * clock, and lets `_observe_locked` turn an elapsed expiry into a close with "expired" before
 * answering. `_close_locked` does nothing on a closed window, so the first reason recorded sticks
 * until the next `open`.
 */
#include "pairing/pairing_window.hpp"

#include <cmath>
#include <utility>

namespace ostrel::pairing {

namespace {
// Clock readings are sums of doubles: now + 60 - now can come out a hair
// above 60, which must not read as 61 seconds left.
constexpr double SECONDS_ROUNDING_SLACK = 1e-6;
}  // namespace

PairingWindow::PairingWindow(ClockFn clock) : clock_(std::move(clock)) {}

bool PairingWindow::_observe_locked(double now) {
  if (!expires_at_) return false;
  // At exactly `expires_at_` the window already counts as closed.
  if (now >= *expires_at_) {
    _close_locked(CLOSED_EXPIRED);
    return false;
  }
  return true;
}

void PairingWindow::_close_locked(std::string_view reason) {
  if (!expires_at_) return;
  expires_at_.reset();
  reason_ = std::string(reason);
}

int PairingWindow::_seconds_left_locked(double now) {
  if (!_observe_locked(now)) return 0;
  // With 59.2 seconds left this gives ceil(59.1999990) = 60; with 60.0000001 left the slack pulls
  // it to 59.9999991, which also rounds up to 60 rather than 61.
  const double left = std::ceil(*expires_at_ - now - SECONDS_ROUNDING_SLACK);
  // A window still open by less than the slack rounds to 0, and is reported as 1 so an open window
  // never shows 0.
  return left < 1.0 ? 1 : static_cast<int>(left);
}

void PairingWindow::open(double duration) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  opened_at_ = now;
  // A duration of 0 or less puts expiry at or before `now`, so the next observation closes it as
  // "expired".
  expires_at_ = now + duration;
  paired_.reset();
  reason_.clear();
}

void PairingWindow::close(std::string_view reason) {
  std::lock_guard lock(mutex_);
  // Observing first lets an already expired window keep "expired" instead of taking the reason
  // given here.
  _observe_locked(clock_());
  _close_locked(reason);
}

bool PairingWindow::redeem(std::string_view client_id) {
  std::lock_guard lock(mutex_);
  if (!_observe_locked(clock_())) return false;
  paired_ = std::string(client_id);
  _close_locked(CLOSED_REDEEMED);
  return true;
}

bool PairingWindow::is_open() {
  std::lock_guard lock(mutex_);
  return _observe_locked(clock_());
}

int PairingWindow::seconds_left() {
  std::lock_guard lock(mutex_);
  return _seconds_left_locked(clock_());
}

std::optional<std::string> PairingWindow::paired() {
  std::lock_guard lock(mutex_);
  return paired_;
}

std::optional<double> PairingWindow::opened_at() {
  std::lock_guard lock(mutex_);
  return opened_at_;
}

std::string PairingWindow::closed_reason() {
  std::lock_guard lock(mutex_);
  _observe_locked(clock_());
  return reason_;
}

json::Value PairingWindow::to_json() {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  const int left = _seconds_left_locked(now);
  // "open" is derived from `left`, which is at least 1 exactly while open, so it agrees with
  // "seconds_left" from the same reading.
  return json::object({
      {"open", json::Value(left > 0)},
      {"seconds_left", json::Value(left)},
      {"paired", json::Value(paired_)},
  });
}

}  // namespace ostrel::pairing
