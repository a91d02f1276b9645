// A stand-alone control panel with made-up collaborators, for trying the page
// in a browser and for the browser tests: a status that looks like a
// companion with one phone flying, sticks that move on their own, a real
// pairing window, and a small settings store that checks ports and keeps
// the record in <config-dir>/settings.json.
//
//   panel_demo [--port N] [--assets DIR] [--config-dir DIR] [--no-pair-token]
//
// Prints "panel: <url>" once serving, then runs until its standard input
// closes or the page's quit action is pressed.
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "pairing/pairing.hpp"
#include "pairing/pairing_window.hpp"
#include "panel/panel.hpp"
#include "panel/panel_server.hpp"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

// Holds the default for each setting as JSON text, converted by default_value. The order of this
// table becomes the field order of every record, and a key missing here is reported as unknown by
// demo_from_mapping.
const char* const DEFAULT_FIELDS[][2] = {{"ws_port", "8765"},
                                         {"http_port", "8080"},
                                         {"http_enabled", "true"},
                                         {"udp_host", "\"127.0.0.1\""},
                                         {"udp_port", "9001"},
                                         {"pad_hz", "100.0"},
                                         {"gamepad", "\"auto\""},
                                         {"mdns_enabled", "true"},
                                         {"mdns_name", "null"},
                                         {"mdns_interface", "null"},
                                         {"gui", "\"auto\""},
                                         {"gui_enabled", "true"},
                                         {"panel_enabled", "true"},
                                         {"panel_port", "8766"},
                                         {"panel_open_on_start", "true"},
                                         {"require_pair_token", "true"},
                                         {"pair_token", "null"},
                                         {"start_with_os", "false"},
                                         {"update_check", "true"}};

// Reads one table entry: the words true, false and null; a quoted text with both quotes dropped
// ("\"auto\"" gives auto); text containing a dot as a double ("100.0"); and anything else as an
// int ("8765"). std::stoi throws on text that fits none of these.
json::Value default_value(const char* text) {
  if (std::strcmp(text, "true") == 0) return true;
  if (std::strcmp(text, "false") == 0) return false;
  if (std::strcmp(text, "null") == 0) return nullptr;
  if (text[0] == '"') return std::string(text + 1, std::strlen(text) - 2);
  if (std::strchr(text, '.')) return std::stod(text);
  return std::stoi(text);
}

// A small stand-in for the settings store's validation.
panel::SettingsRecord demo_from_mapping(const json::Value& data) {
  // Starts from the full default set and appends "version": 2, then lays each key of `data` over
  // it. Non-object data yields the defaults with no problems. Each rejected key keeps its default
  // and adds exactly one problem line.
  panel::SettingsRecord rec;
  json::Object fields;
  for (const auto& f : DEFAULT_FIELDS) fields.emplace_back(f[0], default_value(f[1]));
  rec.fields = json::Value(std::move(fields));
  rec.fields.set("version", 2);
  if (!data.is_object()) return rec;
  for (const auto& [key, value] : data.as_object()) {
    // An incoming version is ignored, so the record always carries 2.
    if (key == "version") continue;
    const json::Value* def = rec.fields.find(key);
    if (!def) {
      rec.problems.push_back(key + ": unknown setting, ignored");
      continue;
    }
    // Keys ending in "_port" must hold an int in range. For example, {"udp_port": 70000} keeps
    // 9001 and adds "udp_port: out of range 1-65535; using default 9001".
    const bool port = key.size() > 5 && key.substr(key.size() - 5) == "_port";
    if (port) {
      // Only panel_port accepts 0; the other ports need at least 1.
      const int min = key == "panel_port" ? 0 : 1;
      if (!value.is_int() || value.as_int() < min || value.as_int() > 65535) {
        rec.problems.push_back(key + ": out of range " + std::to_string(min) +
                               "-65535; using default " + json::dump(*def));
        continue;
      }
    } else if (def->is_bool() && !value.is_bool()) {
      // A setting whose default is a bool needs a bool, so {"gui_enabled": "yes"} keeps true.
      // Settings that are neither ports nor bools take the incoming value with no type check.
      rec.problems.push_back(key + ": expected true or false; using default " + json::dump(*def));
      continue;
    }
    // set replaces the existing field in place, so the record keeps the table's order.
    rec.fields.set(key, value);
  }
  return rec;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  fs::path assets = fs::path(OSTREL_SOURCE_DIR) / "web" / "panel";
  fs::path config = fs::temp_directory_path() / "ostrel-panel-demo";
  bool gate = true;
  // Options may come in any order. An unknown option, or one whose value is missing at the end, is
  // skipped without error.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc)
      port = std::stoi(argv[++i]);
    else if (a == "--assets" && i + 1 < argc)
      assets = argv[++i];
    else if (a == "--config-dir" && i + 1 < argc)
      config = argv[++i];
    else if (a == "--no-pair-token")
      gate = false;
  }
  // Creates the folder along with its parents; a folder that already exists is fine.
  fs::create_directories(config);

  pairing::PairingWindow window;
  const ClockFn clock = monotonic_clock();
  const double started = clock();
  // The mutex guards running_token, code and quit, which the server's callbacks, the stdin watcher
  // and main all share.
  std::mutex mutex;
  std::optional<std::string> running_token;
  pairing::PairCode code = pairing::PairCode::mint(clock());
  std::condition_variable quit_cv;
  bool quit = false;

  panel::PanelConfig cfg;
  // Each run starts with a fresh pair token. --no-pair-token only adds require_pair_token false,
  // and panel::running_token then decides from the fields whether a token is in force.
  json::Value initial = json::object({{"pair_token", pairing::new_token()}});
  if (!gate) initial.set("require_pair_token", false);
  cfg.settings = demo_from_mapping(initial);
  // When running_token is empty, the status carries null pair-code fields and on_pairing_open
  // refuses to open the window.
  running_token = panel::running_token(cfg.settings.fields);
  cfg.settings_from_mapping = demo_from_mapping;
  // Each save truncates settings.json and rewrites it in pretty form. A file that cannot be opened
  // throws runtime_error back to the caller.
  cfg.save_settings = [config](const json::Value& fields) {
    std::ofstream out(config / "settings.json", std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + (config / "settings.json").string());
    out << json::dump_pretty(fields) << "\n";
  };
  cfg.config_path = (config / "settings.json").string();
  // Recomputes the token under the lock right after a save, so the next status poll and pairing
  // request follow the saved settings.
  cfg.on_settings_saved = [&](const json::Value& f) {
    std::lock_guard lock(mutex);
    running_token = panel::running_token(f);
  };
  cfg.app_version = "0.2.6";
  cfg.update_check = json::object({{"latest", "0.2.7"},
                                   {"url", "https://varnel.app/varnel/"},
                                   {"is_newer", true},
                                   {"checked", true}});
  // Builds the whole status anew on each call, under the lock. Only the pair-code fields, the
  // pairing window and the time left vary; the rest is fixed.
  cfg.status_provider = [&] {
    std::lock_guard lock(mutex);
    const double now = clock();
    // The code is re-minted lazily, only when a poll finds it no longer alive while a token is in
    // force. With no token the old code stays untouched.
    if (running_token && !code.alive(now)) code = pairing::PairCode::mint(now);
    return json::object({
        {"clients", 1},
        {"client_ids", json::Array{"c1"}},
        {"clients_detail", json::Array{json::object({{"id", "c1"},
                                                     {"peer", "192.168.1.23"},
                                                     {"role", "control"},
                                                     {"can_control", true},
                                                     {"refusal", nullptr},
                                                     {"refusal_text", nullptr},
                                                     {"ignored", 0}})}},
        {"watchers", 0},
        {"link_state", "controlling"},
        {"link_reason", "a device holds the control slot"},
        {"ignored_reason", nullptr},
        {"pair_code", running_token ? json::Value(code.digits) : json::Value()},
        {"pair_code_display", running_token ? json::Value(code.display()) : json::Value()},
        {"pair_code_expires_in",
         running_token ? json::Value(code.seconds_left(now)) : json::Value()},
        {"writer", "c1"},
        {"control_stale", false},
        {"pad_backend", "uinput"},
        {"pad_ok", true},
        {"pad_error", nullptr},
        {"telem_frames", 1200},
        {"telem_rate", 60.0},
        {"telem_alive", true},
        {"udp_addr", json::Array{"127.0.0.1", 9001}},
        {"ws_port", 8765},
        {"http_port", 8080},
        {"address", "192.168.1.5"},
        {"mdns_active", true},
        {"mdns_reason", nullptr},
        {"mdns_name", "varnel-pc._ostrel._tcp.local."},
        {"sim", json::object({{"key", "liftoff"},
                              {"name", "Liftoff"},
                              {"controls_path", "Settings > Controls"},
                              {"telemetry", "full"},
                              {"telemetry_hint", "enable UDP telemetry to 127.0.0.1:9001."},
                              {"since", 3.0}})},
        {"pairing_window", window.to_json()},
        {"usb", json::object({{"daemon", "running"},
                              {"devices", json::Array{}},
                              {"connected", nullptr},
                              {"port", 8767},
                              {"note", "no iPhone on the cable"}})},
    });
  };
  cfg.sticks_provider = [&] {
    // t is seconds since start, so the sticks trace smooth curves: throttle stays within 0.1 to
    // 0.9. At t = 0 throttle is 0.5, yaw 0.6, pitch 0 and roll 0.7. packets truncates t × 100, for
    // example 250 at t = 2.5. Only clock and started are read, so no lock is taken.
    const double t = clock() - started;
    return json::object({{"throttle", 0.5 + 0.4 * std::sin(t)},
                         {"yaw", 0.6 * std::cos(t)},
                         {"pitch", 0.7 * std::sin(t * 1.3)},
                         {"roll", 0.7 * std::cos(t * 0.7)},
                         {"aux", json::Array{1, 2, 0, 0, 0}},
                         {"writer", "c1"},
                         {"stale", false},
                         {"packets", static_cast<int>(t * 100)},
                         {"armed", true}});
  };
  cfg.autostart_backend = "XDG autostart entry";
  // The autostart flag lives only in memory. set_autostart always reports success, with a message
  // naming the new state.
  bool autostart = false;
  cfg.autostart_enabled = [&] { return autostart; };
  cfg.set_autostart = [&](bool on) {
    autostart = on;
    return std::pair<bool, std::string>(true,
                                        on ? "start with session: on" : "start with session: off");
  };
  cfg.on_disconnect_all = [] {};
  // A new code is minted on request even when no token is in force. The status simply does not
  // show it in that case.
  cfg.on_new_pair_code = [&] {
    std::lock_guard lock(mutex);
    code = pairing::PairCode::mint(clock());
  };
  // The lock covers only the token check. Without a token the call returns nothing; otherwise it
  // opens the window and returns the window's state.
  cfg.on_pairing_open = [&]() -> std::optional<json::Value> {
    {
      std::lock_guard lock(mutex);
      if (!running_token) return std::nullopt;
    }
    window.open();
    return window.to_json();
  };
  // Ends the run in the same way as the standard input closing.
  cfg.on_quit = [&] {
    std::lock_guard lock(mutex);
    quit = true;
    quit_cv.notify_all();
  };
  cfg.asset_dir = assets;

  // cfg moves into the shared state, but its callbacks still refer to main's locals, so the server
  // has to be stopped before main returns.
  auto state = std::make_shared<panel::PanelState>(std::move(cfg));
  panel::PanelServer server(state, port, config);
  // On failure the reason is printed, or nothing if there is none, and the exit code is 1.
  if (!server.start()) {
    std::cerr << "panel: could not start (" << server.reason().value_or("") << ")\n";
    return 1;
  }
  // std::endl flushes, so a process reading this program's output sees the URL line at once.
  std::cout << "panel: " << *server.url() << std::endl;

  // Lines are read and thrown away; only the end of input sets quit. The thread is detached
  // because getline can block for as long as input stays open.
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::lock_guard lock(mutex);
    quit = true;
    quit_cv.notify_all();
  });
  stdin_watch.detach();
  std::unique_lock lock(mutex);
  // The predicate covers a quit that was set before the wait began, as well as spurious wakeups.
  quit_cv.wait(lock, [&] { return quit; });
  // The lock is released before stopping, so callbacks that take the same mutex while the server
  // shuts down are not held up behind main.
  lock.unlock();
  server.stop();
  return 0;
}
