/*
 * Starts the companion program. main calls run, which parses the command line, resolves settings,
 * may defer to an instance that is already running, creates the gamepad, checks ports, builds the
 * Companion, picks a tray backend, optionally checks for an update, starts the control panel, then
 * serves until shutdown. Serving happens either inside the tray on the main thread or with the
 * tray on a thread of its own. The panel's callbacks hold the companion by reference; the panel is
 * declared after the companion in run, so it is destroyed first. Early failures tell the pilot and
 * return 1.
 */
#include "shell/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "control/gamepad.hpp"
#include "link/companion.hpp"
#include "link/controller_page.hpp"
#include "panel/instance.hpp"
#include "panel/panel.hpp"
#include "panel/panel_server.hpp"
#include "shell/autostart.hpp"
#include "shell/cli.hpp"
#include "shell/settings.hpp"
#include "shell/update.hpp"
#include "tray/tray.hpp"

namespace ostrel::shell {

namespace detail {
// Called once in run, before the Companion and its sockets are created.
void raise_open_file_limit();  // per platform
}  // namespace detail

// True means this process should exit because a running panel took over. --no-panel and
// --allow-second-instance skip the lookup entirely.
bool hand_off_to_running_instance(const Options& options) {
  if (options.no_panel || options.allow_second_instance) return false;
  const auto url = panel::find_running_panel(config_dir(), options.panel_port);
  if (!url) return false;
  log_line(fmt::format("[panel] a companion is already running; opening {}", *url));
  // Even when no browser opens, the hand-off still counts; the pilot is told the URL instead.
  if (!panel::open_url(*url)) {
    notify_pilot(fmt::format(
        "Varnel Companion is already running.\n\nits control panel is at {}\n\nopen that in a "
        "browser, or use --allow-second-instance to start another copy.",
        *url));
  }
  return true;
}

namespace {

link::CompanionConfig companion_config(const Options& o, const Settings& settings) {
  link::CompanionConfig cfg;
  // static_cast keeps only the low 16 bits of each port, so 70000 would become 4464.
  cfg.ws_port = static_cast<std::uint16_t>(o.ws_port);
  if (o.no_http) {
    // An absent http_port is how --no-http turns HTTP off.
    cfg.http_port.reset();
  } else {
    cfg.http_port = static_cast<std::uint16_t>(o.http_port);
  }
  cfg.udp_addr = std::make_pair(o.udp_host, static_cast<std::uint16_t>(o.udp_port));
  cfg.pad_hz = o.pad_hz;
  cfg.mdns = !o.no_mdns;
  cfg.instance_name = o.mdns_name;
  cfg.mdns_interface = o.mdns_interface;
  cfg.usb = !o.no_usb;
  cfg.usb_port = static_cast<std::uint16_t>(o.usb_port);
  // With --no-pair-token, pair_token keeps whatever default the config type gives it.
  if (!o.no_pair_token) cfg.pair_token = settings.pair_token;
  return cfg;
}

// The control panel, or absent with --no-panel or when it cannot start (the
// companion flies on without it).
std::unique_ptr<panel::PanelServer> start_panel(const Options& options, const Settings& settings,
                                                link::Companion& companion,
                                                std::function<void()> on_quit,
                                                bool tray_offers_quit,
                                                const std::optional<UpdateCheck>& update) {
  if (options.no_panel) return nullptr;
  panel::PanelConfig cfg;
  // These providers capture the companion by reference, so the panel must stop before the
  // companion goes away.
  cfg.status_provider = [&companion] { return *companion.snapshot(); };
  cfg.sticks_provider = [&companion] { return companion.control_snapshot(); };
  cfg.tray_offers_quit = tray_offers_quit;
  cfg.app_version = version();
  if (update) cfg.update_check = update->to_json();
  cfg.settings = {settings.to_json(), settings.problems()};
  // Converts a mapping to a record with its problems without saving; saving goes through
  // save_settings.
  cfg.settings_from_mapping = [](const json::Value& v) {
    const Settings record = from_mapping(v);
    return panel::SettingsRecord{record.to_json(), record.problems()};
  };
  cfg.save_settings = [](const json::Value& fields) { save(from_mapping(fields)); };
  cfg.config_path = settings_path().string();
  // Takes effect for the next connection; ports and backends wait for a restart.
  cfg.on_settings_saved = [&companion](const json::Value& fields) {
    // Only the pair token is applied to the running companion.
    companion.set_pair_token(panel::running_token(fields));
  };
  cfg.autostart_enabled = [] { return autostart_enabled(); };
  cfg.autostart_backend = autostart_backend();
  cfg.set_autostart = [](bool on) {
    const AutostartResult r = set_autostart(on);
    return std::pair{r.ok, r.message};
  };
  cfg.on_quit = std::move(on_quit);
  cfg.on_disconnect_all = [&companion] { companion.request_disconnect_all(); };
  cfg.on_new_pair_code = [&companion] { companion.new_pair_code(); };
  cfg.on_pairing_open = [&companion] { return companion.open_pairing_window(); };
  cfg.asset_dir = link::find_static_dir("panel_static");

  // The PanelState is held by shared pointer, so request threads can keep it after the server
  // object is gone.
  auto server = std::make_unique<panel::PanelServer>(
      std::make_shared<panel::PanelState>(std::move(cfg)), options.panel_port, config_dir());
  // A panel that cannot bind does not stop the program; null is returned and the companion runs
  // without it.
  if (!server->start()) {
    notify_pilot(fmt::format(
        "[panel] could not start the control panel ({}). the companion is still running; pair "
        "from the url printed in the log.",
        server->reason().value_or("unknown error")));
    return nullptr;
  }
  log_line(fmt::format("[panel] {}", server->announcement()));
  // The browser opens on its own after a port fallback, unless launched by autostart, or whenever
  // --open-panel is given.
  if ((server->fell_back() && !options.autostart) || options.open_panel) {
    server->open_in_browser();
  }
  return server;
}

int run(int argc, char** argv) {
  // Done before parsing so that the parser's output already goes to the redirected streams.
  redirect_streams_when_packaged(default_log_dir());

  auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  // No options means parsing ended the run, as for help or an error, and its exit code is used.
  if (!parsed.options) return parsed.exit_code;
  if (parsed.options->selftest_hid) {
    notify_pilot("[self-test] the macOS HID creation self-test is not part of this build.");
    return 1;
  }
  if (parsed.options->readback_test) {
    notify_pilot("[readback] the readback diagnostic is not part of this build.");
    return 1;
  }

  auto [options, settings] = resolve_settings(*parsed.options);
  // Returns before any gamepad or port is taken.
  if (hand_off_to_running_instance(options)) return 0;

  std::unique_ptr<control::Gamepad> pad;
  try {
    pad = control::make_gamepad(options.gamepad);
  } catch (const control::GamepadUnavailable& e) {
    notify_pilot(fmt::format("[pad] {}", e.what()));
    return 1;
  }

  if (auto taken = preflight_ports(options)) {
    // The pad already exists here, so it is closed before exiting.
    pad->close();
    notify_pilot(fmt::format("[port] {}", *taken));
    return 1;
  }

  detail::raise_open_file_limit();
  link::Companion companion(std::move(pad), companion_config(options, settings));

  std::shared_ptr<tray::TrayBackend> tray_backend;
  try {
    // --no-gui forces the "none" backend.
    tray_backend = tray::make_tray(options.no_gui ? "none" : options.gui);
  } catch (const std::exception& e) {
    // An explicitly named backend that cannot be created: say so and run
    // headless, as "auto" does.
    log_line(
        fmt::format("[tray] {} backend unavailable ({}); running headless", options.gui, e.what()));
    tray_backend = std::make_shared<tray::NullTray>();
  }

  // Asked once, before the panel starts (the panel shows the answer).
  std::optional<UpdateCheck> update;
  if (!options.no_update_check) update = check_for_update(version());

  // Fails the pad safe before asking the companion to shut down; the panel, the tray and the
  // tray's quit path all use this.
  auto on_quit = [&companion] {
    companion.pad().failsafe_now();
    companion.request_shutdown();
  };
  const std::unique_ptr<panel::PanelServer> panel =
      start_panel(options, settings, companion, on_quit, tray_backend->offers_quit(), update);
  // Captured once at start; the tray status shows these copies, not live values.
  std::optional<std::string> panel_url, panel_note;
  if (panel) {
    panel_url = panel->url();
    panel_note = panel->announcement();
  }
  auto stop_panel = [&panel] {
    if (panel) panel->stop();
  };
  auto tray_status = [&companion, &panel_url, &panel_note] {
    return tray::tray_status(*companion.snapshot(), panel_url, panel_note);
  };
  auto open_panel = [&panel] {
    if (panel) panel->open_in_browser();
  };

  if (tray_backend->needs_main_thread()) {
    const auto result = tray::run_tray_on_this_thread(
        tray_backend,
        [&companion, &stop_panel] {
          try {
            companion.serve_forever();
          } catch (const PortInUse& e) {
            notify_pilot(fmt::format("[port] {}", e.what()));
            stop_panel();
          }
        },
        tray_status,
        [&on_quit, &stop_panel] {
          on_quit();
          stop_panel();
        },
        open_panel);
    // Calling stop again is harmless; PanelServer::stop returns at once when it is not running.
    stop_panel();
    // The companion thread still uses the companion: end without tearing it
    // down (the quit already failed the pad safe).
    if (!result.companion_ended) std::_Exit(0);
    return 0;
  }

  tray::TrayThread tray_thread(tray_backend, tray_status, on_quit, open_panel);
  tray_thread.start();
  int code = 0;
  try {
    companion.serve_forever();
  } catch (const PortInUse& e) {
    notify_pilot(fmt::format("[port] {}", e.what()));
    code = 1;
  }
  // The tray stops first, then the panel, and only then do the companion's destructors run.
  tray_thread.stop();
  stop_panel();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Only std::exception is caught here; any other thrown type passes through.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-companion: unexpected error: %s\n", e.what());
    return 1;
  }
}

}  // namespace ostrel::shell
