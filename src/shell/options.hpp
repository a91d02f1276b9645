// The command-line options of ostrel-companion as one plain struct.
//
// The command-line parser (shell/cli) fills an `Options` from argv; the saved
// settings are then folded under it by `apply_to_namespace` (shell/settings),
// which needs to know which options the pilot actually typed: an option typed
// on the command line beats the settings file, which beats the defaults below.
// `typed` is that record: every long flag written out in full on the command
// line, whether as "--ws-port 9000" or "--ws-port=9000".
//
// A plain value type with no shared state: build it on one thread, then copy
// it or read it from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::shell {

struct Options {
  // The phone control link, the browser controller page and telemetry.
  int ws_port = 8765;                  // --ws-port
  int http_port = 8080;                // --http-port
  bool no_http = false;                // --no-http
  std::string udp_host = "127.0.0.1";  // --udp-host
  int udp_port = 9001;                 // --udp-port

  // The virtual pad.
  double pad_hz = 100.0;         // --pad-hz, reports per second
  std::string gamepad = "auto";  // --gamepad: auto, vgamepad, uinput, macos, mock

  // Discovery and the cable.
  bool no_mdns = false;                       // --no-mdns
  std::optional<std::string> mdns_name;       // --mdns-name (absent: the host name)
  std::optional<std::string> mdns_interface;  // --mdns-interface (absent: automatic)
  bool no_usb = false;                        // --no-usb
  int usb_port = 8767;                        // --usb-port

  // Tray and control panel.
  std::string gui = "auto";  // --gui: auto, win32, macos, none
  bool no_gui = false;       // --no-gui
  int panel_port = 8766;     // --panel-port (0: any free port)
  bool no_panel = false;     // --no-panel
  bool open_panel = false;   // --open-panel

  // Start-up behaviour.
  bool autostart = false;              // --autostart (the OS started this copy at login)
  bool allow_second_instance = false;  // --allow-second-instance
  bool no_pair_token = false;          // --no-pair-token
  bool no_update_check = false;        // --no-update-check

  // Diagnostics instead of the companion.
  std::optional<int> selftest_hid;      // --selftest-hid N (hidden from the help)
  std::optional<double> readback_test;  // --readback-test [seconds], 3.0 when bare
  bool readback_self_test = false;      // --readback-self-test

  // Every flag typed on the command line in full ("--ws-port"), with any
  // "=value" cut off. Filled by the parser with `typed_flags(argv)`.
  std::set<std::string, std::less<>> typed;

  bool was_typed(std::string_view flag) const { return typed.find(flag) != typed.end(); }
};

// The flags of a raw argument list (without the program name, or with it: it
// never starts with "-"): each argument that starts with "-", up to its first
// "=". An abbreviated flag is recorded as typed, so it matches no full name.
inline std::set<std::string, std::less<>> typed_flags(const std::vector<std::string>& argv) {
  std::set<std::string, std::less<>> out;
  for (const std::string& arg : argv) {
    if (arg.empty() || arg[0] != '-') continue;
    out.insert(arg.substr(0, arg.find('=')));
  }
  return out;
}

}  // namespace ostrel::shell
