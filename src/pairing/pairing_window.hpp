// The one-tap pairing window: for 60 seconds after the pilot presses "pair a
// new phone", the first phone that asks to pair is given the token.
//
// The window bounds exposure in time (it expires) and in count (one
// redemption closes it). Nothing opens it on its own: no timer, no setting,
// no phone; only the control panel's "pair a new phone" action, through the
// companion. Expiry is observed whenever the window is asked, never driven by
// a timer, so there is nothing to cancel when the companion stops.
//
// The window only answers whether a connection gets the token; the session
// handler decides what to do with a yes, so a connection refused for another
// reason never spends a window.
//
// Threads: the panel's request threads open it (through the companion) while
// the companion's event loop redeems it and reads its JSON form. Every public
// operation takes the one mutex once and answers atomically; the mutex is held
// only while reading the clock and the window's own fields. The pad writer
// never touches the window. The clock is called with the mutex held and must
// not call back into the window.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace ostrel::pairing {

// How long a window stays open, seconds.
inline constexpr double PAIRING_WINDOW_S = 60.0;
// Why a window is not open.
inline constexpr std::string_view CLOSED_REDEEMED = "redeemed";
inline constexpr std::string_view CLOSED_EXPIRED = "expired";
inline constexpr std::string_view CLOSED_NEVER_OPENED = "never opened";
inline constexpr std::string_view CLOSED_BY_HAND = "closed";

class PairingWindow {
 public:
  // `clock`: monotonic seconds; the system's monotonic clock by default.
  explicit PairingWindow(ClockFn clock = monotonic_clock());

  PairingWindow(const PairingWindow&) = delete;
  PairingWindow& operator=(const PairingWindow&) = delete;

  // Opens the window for `duration` seconds, or restarts it when open; clears
  // `paired`. The duration parameter exists for tests.
  void open(double duration = PAIRING_WINDOW_S);
  // Shuts an open window with `reason`; a closed window keeps its first reason.
  void close(std::string_view reason = CLOSED_BY_HAND);
  // If the window is open now: records `client_id` as paired, closes the
  // window ("redeemed") and answers true. Otherwise false, nothing changes.
  // Test and close are one atomic step: two phones can never both win.
  bool redeem(std::string_view client_id);

  bool is_open();
  // 0 when closed; else whole seconds to expiry rounded up (never 0 while open).
  int seconds_left();
  // Who redeemed the last opened window; kept after closing, cleared by open.
  std::optional<std::string> paired();
  // Clock reading of the last open, absent before the first.
  std::optional<double> opened_at();
  // Empty while open; else "redeemed", "expired", "never opened" or the
  // reason given to close.
  std::string closed_reason();
  // {"open": bool, "seconds_left": int, "paired": text or null}, read under
  // one acquisition of the mutex so the fields agree.
  json::Value to_json();

 private:
  // Folds expiry into the state; whether the window is open at `now`.
  bool _observe_locked(double now);
  void _close_locked(std::string_view reason);
  int _seconds_left_locked(double now);

  const ClockFn clock_;
  std::mutex mutex_;
  std::optional<double> opened_at_;  // guarded by mutex_
  // End of the open window; absent while closed (any clock origin works,
  // including readings at or below 0).
  std::optional<double> expires_at_;         // guarded by mutex_
  std::optional<std::string> paired_;        // guarded by mutex_
  std::string reason_{CLOSED_NEVER_OPENED};  // guarded by mutex_
};

}  // namespace ostrel::pairing
