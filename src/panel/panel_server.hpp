// The control panel's HTTP server: bound to 127.0.0.1 only, one background
// thread ("panel") that accepts, and one background thread per connection
// that reads requests and answers them through `PanelState::respond`.
//
// Binding: the requested port, then (only when that was not 0) any free
// port; a fallback is announced and noted. Once bound, the panel URL file in
// the configuration folder names this server; `stop` clears it when it still
// does.
//
// Connections: HTTP/1.1 with keep-alive. A request head must arrive whole
// within `HEAD_TIMEOUT` and fit MAX_HEAD_BYTES; a connection idle longer than
// `IDLE_TIMEOUT` is closed. A body is read only when the route takes one and
// its length is usable; when a request announced body bytes that were not
// read, the connection is closed after the answer, so those bytes are never
// taken for the next request. Nothing is logged per request.
//
// Threads: `start`, `stop` and the destructor are called by the owner, not
// concurrently. `port`, `url`, `announcement`, `active`, `reason`, `fell_back`
// may be read from any thread (the tray reads them). The accept loop sees a
// stop within 0.02 s; request threads see it within 0.02 s too and end, but
// `stop` does not wait for them. Request threads share the `PanelState`
// (held by shared pointer), never the server.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "panel/panel.hpp"

namespace ostrel::panel {

inline constexpr std::string_view PANEL_HOST = "127.0.0.1";

class PanelServer {
 public:
  // `config_dir`: where the URL file goes (shell's `config_dir()`).
  PanelServer(std::shared_ptr<PanelState> state, int requested_port,
              std::filesystem::path config_dir);
  ~PanelServer();

  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Binds and starts serving; never throws. False with `reason` set when no
  // port of the plan could be bound.
  bool start();
  // Stops accepting, closes the listening socket, waits up to 2 s for the
  // accepting thread, then clears the URL file if it still names this server.
  void stop();

  std::optional<int> port() const;
  // "http://127.0.0.1:<port>/", absent when not bound.
  std::optional<std::string> url() const;
  std::string announcement() const;
  // Hands `url` to the default browser; false when not bound or it failed.
  bool open_in_browser() const;

  int requested_port() const { return requested_port_; }
  bool active() const { return active_; }
  bool fell_back() const { return fell_back_; }
  std::optional<std::string> reason() const;

 private:
  struct Loop;

  const std::shared_ptr<PanelState> state_;
  const int requested_port_;
  const std::filesystem::path config_dir_;

  std::atomic<bool> active_{false};
  std::atomic<bool> fell_back_{false};
  std::atomic<int> port_{0};  // 0 while not bound
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;  // guarded by mutex_
  std::shared_ptr<Loop> loop_;         // owner's thread only
  std::thread thread_;                 // owner's thread only
};

}  // namespace ostrel::panel
