// The control panel's state and its routes: everything the loopback panel
// can read or change, behind one object, and the answer to every request.
//
// The panel never touches the companion's internals. It reads the status
// snapshot and the live stick read-out through providers, keeps the live
// settings record, and calls a few explicit actions; all of them are
// callbacks handed in by the start-up code, so this module links neither the
// companion nor the settings store. The settings record travels as its JSON
// form (`Settings::to_json`, token included) with its problem list; the
// start-up code supplies validation (`from_mapping`), saving and the
// start-with-OS mechanism as callbacks.
//
// Security (all required, see `respond`): Host and Origin must name a
// loopback host, every POST carries the per-run CSRF token, and every answer
// carries the fixed header set of panel_http.hpp. Nothing is logged per
// request.
//
// Threads: `respond` and every operation run on the panel's request threads,
// several at once. One panel lock guards the live settings record and the
// notes; each state-changing action holds it from its first read of the
// record to its last write, save included, so actions never interleave. The
// readback handle has its own lock, held only while opening. The panel lock
// may be held while calling the callbacks; they must not call back into the
// panel. Callbacks must be callable from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "pairing/pairing.hpp"
#include "pairing/qr.hpp"
#include "panel/panel_http.hpp"

namespace ostrel::panel {

// How many notes the state keeps and shows.
inline constexpr std::size_t NOTES_SHOWN = 8;
// Random bytes in the CSRF token (32 URL-safe Base64 characters).
inline constexpr std::size_t CSRF_BYTES = 24;
// The placeholder in index.html that the token replaces.
inline constexpr std::string_view CSRF_PLACEHOLDER = "__CSRF_TOKEN__";
// The only asset names served.
inline constexpr std::string_view PANEL_ASSETS[] = {"index.html", "panel.css", "panel.js",
                                                    "logo.svg"};

// Fixed texts the pilot reads.
inline constexpr std::string_view REFUSED_CROSS_ORIGIN = "refused: cross-origin request";
inline constexpr std::string_view REFUSED_STALE = "refused: stale panel, reload the page";
inline constexpr std::string_view EXPECTED_OBJECT = "expected a json object";
inline constexpr std::string_view SAVED_MESSAGE =
    "saved. ports, the controller and the network options apply on restart.";
inline constexpr std::string_view NO_STICKS_REASON = "no control arbiter in this build";
inline constexpr std::string_view NO_READBACK_REASON = "no readback on this platform";

// A settings record in its JSON form (the nineteen fields and "version",
// token included) with the problems recorded while it was built.
struct SettingsRecord {
  json::Value fields;
  std::vector<std::string> problems;
};

// The running token a record asks for: its "pair_token" when
// "require_pair_token" is true, else absent (the gate off).
std::optional<std::string> running_token(const json::Value& fields);

// An opened readback source: `sample` takes one sample (the
// readback source must allow it to be called from several threads at once; may
// throw). Without `sample`, `reason` says why the source could not be opened.
struct ReadbackOpened {
  std::function<json::Value()> sample;
  std::string reason;
};

// Everything the start-up code hands the panel.
struct PanelConfig {
  // The companion's latest status snapshot (an object; empty before the
  // first pass).
  std::function<json::Value()> status_provider;
  // The live stick read-out; absent in a build without an arbiter.
  std::function<json::Value()> sticks_provider;
  bool tray_offers_quit = false;
  std::string app_version;
  // The result of the start-up update check ("latest", "url", "is_newer",
  // "checked"); null when the check was off.
  json::Value update_check;

  // The record loaded at start-up; the panel owns it from then on.
  SettingsRecord settings;
  // Validates any JSON value into a record, recording problems. Never throws.
  std::function<SettingsRecord(const json::Value&)> settings_from_mapping;
  // Writes a record's fields to the settings file; throws on failure (its
  // what() is shown after "could not write settings: ").
  std::function<void(const json::Value&)> save_settings;
  // The settings file's full path, shown on the page.
  std::string config_path;
  // Called with the new live record after a save (put `running_token` of it
  // into the companion). Optional.
  std::function<void(const json::Value&)> on_settings_saved;

  // Start with the OS: whether the entry exists now, the mechanism's name,
  // and the switch (answers ok and the pilot's message; never throws).
  std::function<bool()> autostart_enabled;
  std::string autostart_backend;
  std::function<std::pair<bool, std::string>(bool)> set_autostart;

  // Companion actions; each optional.
  std::function<void()> on_quit;
  std::function<void()> on_disconnect_all;
  std::function<void()> on_new_pair_code;
  // The pairing window's JSON form, or absent when the gate is off.
  std::function<std::optional<json::Value>()> on_pairing_open;

  // Opens the platform's readback source; optional (absent: no readback on
  // this platform).
  std::function<ReadbackOpened()> open_readback;

  // The folder holding the page's four assets.
  std::filesystem::path asset_dir;
  // The QR encoder for the pairing object; null gives the QR error members.
  pairing::QrEncoder qr_encoder = pairing::default_qr_encoder();
};

// "kind: message" for an exception, the form every reason uses.
std::string describe_error(const std::exception& e);

// A panel answer plus work to start once it has been written (the quit
// action).
struct Routed {
  Response response;
  std::function<void()> after;
};

class PanelState {
 public:
  explicit PanelState(PanelConfig config);

  PanelState(const PanelState&) = delete;
  PanelState& operator=(const PanelState&) = delete;

  // Answers one request: the Host and Origin checks, then the CSRF check for
  // POST, then the route. Never throws.
  Routed respond(const Request& req);
  // How many body bytes the server should read for a request head before
  // calling `respond`: the announced length for a POST that passes the checks
  // and goes to a route that takes a body, when the length is usable; else 0.
  std::size_t body_to_read(const Request& head) const;

  const std::string& csrf() const { return csrf_; }

  // The operations behind the routes; each returns the JSON the route sends.
  pairing::PairingInfo pairing_info();
  json::Value pairing();
  json::Value sticks();
  json::Value readback();
  void close_readback();
  json::Value snapshot();
  json::Value update_settings(const std::optional<json::Value>& patch);
  json::Value rotate_token();
  json::Value unpair_all();
  json::Value new_pair_code();
  // The window's answer and whether it opened (200) or not (409).
  std::pair<json::Value, bool> open_pairing_window();
  json::Value set_autostart(bool enabled);

  void add_note(std::string note);
  std::vector<std::string> notes();
  SettingsRecord settings();

 private:
  json::Value status_();
  void _add_note_locked(std::string note);
  Response _asset(std::string_view name, bool head);
  Routed _get(const Request& req, bool head);
  Routed _post(const Request& req);

  PanelConfig config_;
  const std::string csrf_;

  std::mutex mutex_;
  SettingsRecord settings_;        // guarded by mutex_
  std::deque<std::string> notes_;  // guarded by mutex_

  std::mutex readback_mutex_;
  bool readback_tried_ = false;                   // guarded by readback_mutex_
  std::function<json::Value()> readback_sample_;  // guarded by readback_mutex_
  std::string readback_reason_;                   // guarded by readback_mutex_
};

}  // namespace ostrel::panel
