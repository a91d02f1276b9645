// The running service: WebSocket control sessions, the telemetry listener and
// broadcast, the controller page server, and the control path they feed.
//
// The `Companion` owns the arbiter, the pad writer (and through it the pad),
// the telemetry store, the pairing window and the displayed pair code for its
// whole life; while started it also owns the listeners.
//
// Threads: `serve_forever` runs the companion's event loop on the calling
// thread; every session, the UDP listener and the broadcast loop run there.
// From other threads only these are safe: `request_shutdown`,
// `request_disconnect_all`, `pair_code`, `new_pair_code`,
// `open_pairing_window`, `set_pair_token`, `pair_token`, `ws_port`,
// `http_port`, `udp_port`, `pad` (its failsafe), and `arbiter()` reads.
// Boost stays out of this header; the event loop lives in the implementation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "control/control.hpp"
#include "control/gamepad.hpp"
#include "control/padout.hpp"
#include "pairing/pairing.hpp"
#include "pairing/pairing_window.hpp"

namespace ostrel::link {

inline constexpr std::uint16_t DEFAULT_WS_PORT = 8765;
inline constexpr std::uint16_t DEFAULT_HTTP_PORT = 8080;
inline constexpr const char* DEFAULT_UDP_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_UDP_PORT = 9001;
inline constexpr double TELEMETRY_HZ = 30.0;
inline constexpr int PROTO_VERSION = 1;
inline constexpr const char* ROLE_CONTROL = "control";
inline constexpr const char* ROLE_WATCH = "watch";
inline constexpr std::uint16_t CLOSE_CONTROL_TAKEOVER = 4001;
inline constexpr const char* CLOSE_TAKEOVER_REASON = "control taken over by another client";
inline constexpr std::uint16_t CLOSE_UNPAIRED = 4002;
inline constexpr const char* CLOSE_UNPAIRED_REASON = "unpaired from the companion window";
inline constexpr const char* NO_TOKEN_REASON =
    "pairing token required -- scan the qr code in the companion window";
inline constexpr const char* PAIRING_CLOSED_REASON =
    "pairing window is not open -- press pair a new phone on the companion";

inline constexpr const char* REFUSAL_UNPAIRED = "unpaired";
inline constexpr const char* REFUSAL_BAD_TOKEN = "bad_token";
inline constexpr const char* REFUSAL_BAD_CODE = "bad_code";
inline constexpr const char* REFUSAL_PAIRING_CLOSED = "pairing_closed";
inline constexpr const char* REFUSAL_WATCH = "watch";
// The text sent as "detail" for a refusal cause; empty for an unknown cause.
std::string refusal_text(std::string_view cause);

struct CompanionConfig {
  std::uint16_t ws_port = DEFAULT_WS_PORT;
  std::optional<std::uint16_t> http_port = DEFAULT_HTTP_PORT;  // absent: no controller page
  // Absent: no telemetry listener.
  std::optional<std::pair<std::string, std::uint16_t>> udp_addr =
      std::make_pair(std::string(DEFAULT_UDP_HOST), DEFAULT_UDP_PORT);
  std::string host = "0.0.0.0";
  double pad_hz = control::PadWriter::DEFAULT_HZ;
  double telemetry_hz = TELEMETRY_HZ;
  bool verbose = true;
  bool mdns = true;
  std::optional<std::string> instance_name;
  std::optional<std::string> pair_token;  // absent: the token gate is off
  std::optional<std::string> mdns_interface;
  bool usb = true;
  std::uint16_t usb_port = 8767;
  // The controller page's files; empty: looked up beside the executable.
  std::filesystem::path static_dir;
};

class Companion {
 public:
  Companion(std::unique_ptr<control::Gamepad> gamepad, CompanionConfig config,
            ClockFn clock = monotonic_clock(), LogFn log = stdout_log());
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Starts, prints the banner, serves until `request_shutdown` (or SIGINT /
  // SIGTERM when `handle_signals`), then stops in order. Throws PortInUse
  // (after stopping whatever had started) when a listener's port is taken.
  void serve_forever(bool handle_signals = true);

  // Any thread. Nothing happens before the event loop runs.
  void request_shutdown();
  void request_disconnect_all();

  // The displayed pair code (minted on first need), or absent while the
  // token gate is off. Any thread.
  std::optional<pairing::PairCode> pair_code();
  std::optional<pairing::PairCode> new_pair_code();
  // Opens the one-tap window; the window's JSON form, or absent while the
  // gate is off. Any thread.
  std::optional<json::Value> open_pairing_window();

  std::optional<std::string> pair_token() const;
  void set_pair_token(std::optional<std::string> token);

  // Bound ports once started (configured values before; udp absent before).
  std::uint16_t ws_port() const;
  std::optional<std::uint16_t> http_port() const;
  std::optional<std::uint16_t> udp_port() const;

  control::ControlArbiter& arbiter();
  control::PadWriter& pad();
  control::Gamepad& gamepad();
  pairing::PairingWindow& pairing_window();

  // The pairing banner: the pairing record and the current code, printed
  // only to an interactive terminal.
  std::string pairing_banner();

  // The last status map (an empty object before the first pass), replaced
  // whole twice a second. Any thread.
  std::shared_ptr<const json::Value> snapshot() const;
  // What the pad holds now, read live from the arbiter. Any thread.
  json::Value control_snapshot() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::link
