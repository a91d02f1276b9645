// The tray: what the companion shows of itself without a terminal.
//
// Two halves:
//   - `TrayModel` turns one status map (the companion's published snapshot plus
//     "panel_url" and "panel_note" added by start-up) into the few lines a
//     person reads and a traffic-light colour. Pure: no window, thread or icon.
//   - `TrayBackend` is the platform's chrome around the model: `NullTray` (no
//     window at all; Linux, other systems and --no-gui), and the Windows
//     notification-area icon and macOS menu-bar item, which live in their own
//     platform files.
//
// Backends poll; nothing is pushed to them. A backend reads the status provider
// on its own timer (`POLL_S`), away from the companion's event loop and the pad
// writer's thread.
//
// Threads: `TrayModel` is an immutable value, safe to share once built.
// `TrayThread` runs one backend on a background thread named "tray";
// `run_tray_on_this_thread` gives the calling (main) thread to a backend that
// needs it and runs the companion on a thread named "companion". The callbacks
// handed to a backend (status provider, quit, open panel) are called from the
// thread that runs the backend, so they must be safe from there: the status
// provider reads only the published snapshot, the quit action failsafes the pad
// and posts the shutdown to the event loop.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"

namespace ostrel::tray {

// How often every backend refreshes its model, in seconds.
inline constexpr double POLL_S = 1.0;
// How long `TrayThread::stop` waits for the tray thread by default, in seconds.
inline constexpr double STOP_TIMEOUT_S = 2.0;

// Returns the status map to show; called from the backend's thread.
using StatusProvider = std::function<json::Value()>;
// A tray action (quit, open the panel). An empty function means "absent".
using Action = std::function<void()>;

// Traffic-light colours, by name; each backend maps them to pixels.
inline constexpr const char* RED = "red";
inline constexpr const char* YELLOW = "yellow";
inline constexpr const char* GREEN = "green";

// One status map and everything shown from it, computed on demand. Members
// that are missing or null take the defaults the companion would have before
// its first snapshot (no writer, pad ok, control stale, no telemetry, "?"
// where a name or address is unknown).
class TrayModel {
 public:
  explicit TrayModel(json::Value status);

  // "starting", "pad error", "driving (mock pad)", "idle (mock pad)",
  // "failsafed", "driving" or "idle".
  std::string state() const;
  // RED before the first snapshot or with a pad error, GREEN while driving,
  // else YELLOW.
  std::string colour() const;

  // The panel's URL, absent when missing or empty.
  std::optional<std::string> panel_url() const;
  // "control panel: not running", the panel's announcement, or
  // "control panel: {url}".
  std::string panel_line() const;
  // "{address}:{ws_port}", plus "  (browser: http://{address}:{http_port}/)".
  std::string address_line() const;
  std::string mdns_line() const;
  std::string link_line() const;
  std::string pad_line() const;
  // Receiving, wrong shape (datagrams of a length other than the frame's,
  // with no good frame yet) or silent.
  std::string telemetry_line() const;
  // The last eviction's text, absent when there was none.
  std::optional<std::string> eviction_line() const;

  // Everything above in display order: panel, state, address, mDNS, link,
  // pad, telemetry, and the eviction only when there is one (7 or 8 lines).
  std::vector<std::string> lines() const;

  const json::Value& status() const { return status_; }

 private:
  // No snapshot yet: nothing but (at most) the panel's two members.
  bool _no_snapshot() const;
  const json::Value* _get(std::string_view key) const;
  bool _flag(std::string_view key, bool missing) const;
  std::optional<std::string> _text(std::string_view key) const;
  std::optional<std::string> _writer() const;

  json::Value status_;
};

// Everything before the first ". " with the full stop kept; the whole text
// when it has none.
std::string first_sentence(std::string_view text);

// The status map a tray shows: the companion's snapshot plus "panel_url" and
// "panel_note" when a panel runs (either may be absent on its own).
json::Value tray_status(json::Value snapshot, const std::optional<std::string>& panel_url,
                        const std::optional<std::string>& panel_note);

// An exception's kind as shown in log lines and reasons: its class name
// without namespaces ("runtime_error", "TrayUnavailable").
std::string error_kind(const std::exception& error);

// A backend that cannot be created on this machine.
struct TrayUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The platform's chrome around the model.
//
// Lifecycle: created, running (`run`), stopped (`stop`). `stop` may come from
// any thread at any time, also before `run` starts: a stopped backend's `run`
// returns at once. A backend is run at most once.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // True when `run` must be called on the process's main thread (the macOS
  // menu bar); start-up then uses `run_tray_on_this_thread`.
  virtual bool needs_main_thread() const { return false; }
  // True when the backend offers its own quit item; the control panel reports
  // it as "tray_offers_quit".
  virtual bool offers_quit() const { return false; }

  // Blocks until `stop` is called or the user quits from the tray.
  // `status_provider` returns the status map; `on_quit` failsafes the pad and
  // asks the companion to stop; `on_open_panel` opens the control panel in the
  // browser and is the primary action. When `on_open_panel` is empty there is
  // no panel, and the backend must not offer to open it. May throw; the
  // runner logs the error and the companion keeps flying.
  virtual void run(StatusProvider status_provider, Action on_quit, Action on_open_panel) = 0;
  // Asks `run` to return. Safe from any thread; never blocks for long.
  virtual void stop() = 0;
};

// No window at all: `run` ignores its arguments and waits, doing nothing,
// until `stop`. Used wherever no real backend exists.
class NullTray final : public TrayBackend {
 public:
  NullTray();
  ~NullTray() override;
  void run(StatusProvider status_provider, Action on_quit, Action on_open_panel) override;
  void stop() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The real backends' constructors, one per platform. Each throws when its
// backend cannot be created (no desktop session, a framework that will not
// load, ...). The Windows one is defined in tray_win32.cpp and the macOS one in
// tray_macos.cpp; on any other system both throw `TrayUnavailable`.
std::unique_ptr<TrayBackend> create_win32_tray();
std::unique_ptr<TrayBackend> create_macos_tray();

// What `make_tray` chooses from; tests replace the platform and constructors.
struct TrayFactories {
  std::string platform = platform_name();  // "linux", "win32", "darwin", ...
  std::function<std::unique_ptr<TrayBackend>()> win32 = create_win32_tray;
  std::function<std::unique_ptr<TrayBackend>()> macos = create_macos_tray;
};

// Picks a backend by kind:
//   "none"  -> NullTray on every system;
//   "win32" / "macos" -> that backend; a failure to create it propagates;
//   "auto"  -> the macOS backend on macOS and the Windows backend on Windows,
//              falling back to NullTray with one line "[tray] {macos|win32}
//              backend unavailable ({error}); running headless" through `log`;
//              NullTray elsewhere, silently.
// Any other kind throws std::invalid_argument "unknown tray backend: '{kind}'".
std::unique_ptr<TrayBackend> make_tray(const std::string& kind = "auto",
                                       const LogFn& log = stdout_log(),
                                       const TrayFactories& factories = {});

// The shared polling loop for a backend without a timer of its own: until
// `should_stop()` answers true, builds a `TrayModel` from a fresh status,
// hands it to `on_status` and sleeps `interval` through `sleep`. Errors from
// the callbacks propagate to the caller (the backend's `run`).
void poll_forever(const StatusProvider& status_provider,
                  const std::function<void(const TrayModel&)>& on_status,
                  const std::function<bool()>& should_stop, double interval = POLL_S,
                  const SleepFn& sleep = plain_sleep());

// Runs one backend on a background thread named "tray".
//
// `start` calls the backend's `run` there with the status provider and the two
// actions. If `run` throws, the thread logs "[tray] backend stopped: {kind}:
// {message}" and ends; nothing else is affected. `stop` calls the backend's
// `stop` and waits for the thread at most `timeout` seconds. A thread that
// outlives the wait is left to finish on its own: it keeps the backend and
// copies of the callbacks alive, so a caller whose callbacks reference objects
// it is about to destroy should end the process soon after such a stop.
//
// `start` and `stop` are called from one owning thread; the destructor stops.
class TrayThread {
 public:
  TrayThread(std::shared_ptr<TrayBackend> backend, StatusProvider status_provider, Action on_quit,
             Action on_open_panel, LogFn log = stdout_log());
  ~TrayThread();
  TrayThread(const TrayThread&) = delete;
  TrayThread& operator=(const TrayThread&) = delete;

  // Starts the "tray" thread. Throws std::logic_error when already started.
  void start();
  // Stops the backend and waits up to `timeout` seconds. True when the thread
  // has ended (or never started), false when the wait timed out.
  bool stop(double timeout = STOP_TIMEOUT_S);

  TrayBackend& backend() const { return *backend_; }

 private:
  struct Runner;
  std::shared_ptr<TrayBackend> backend_;
  StatusProvider status_provider_;
  Action on_quit_;
  Action on_open_panel_;
  LogFn log_;
  std::unique_ptr<Runner> runner_;
};

// How `run_tray_on_this_thread` ended.
struct MainThreadRun {
  // The backend's `run` threw (already logged as "[tray] backend stopped: ...").
  bool backend_failed = false;
  // The companion thread has finished and been joined. When false it is still
  // running, detached, and still uses whatever `companion` references: the
  // caller must then end the process without destroying those objects.
  bool companion_ended = false;
  // What escaped `companion`, if it ended that way.
  std::exception_ptr companion_error;
};

// The start-up path for a backend that needs the main thread: runs `companion`
// (the companion's event loop and its own error reporting) on a new thread
// named "companion", and the backend's `run(status_provider, on_quit,
// on_open_panel)` on the calling thread.
//
//   - When `companion` returns or throws, the backend is stopped, so the
//     process never sits in a tray with no companion behind it (a taken port,
//     or a quit from the control panel).
//   - When `run` throws: logs "[tray] backend stopped: {kind}: {message}" and
//     waits for the companion thread without limit; the companion flies on
//     until it is told to stop.
//   - When `run` returns normally (the tray's quit item, or the stop above):
//     waits for the companion thread at most `companion_grace` seconds (its
//     shutdown was already asked for by the quit action, and the pad already
//     failsafed), then leaves it.
//
// The caller composes `on_quit` (failsafe, shutdown request, stopping the
// panel), stops the panel afterwards and returns exit code 0 in every case.
MainThreadRun run_tray_on_this_thread(const std::shared_ptr<TrayBackend>& backend,
                                      std::function<void()> companion,
                                      StatusProvider status_provider, Action on_quit,
                                      Action on_open_panel, const LogFn& log = stdout_log(),
                                      double companion_grace = STOP_TIMEOUT_S);

}  // namespace ostrel::tray
