#include "shell/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "control/gamepad.hpp"
#include "link/companion.hpp"
#include "panel/instance.hpp"
#include "shell/cli.hpp"
#include "shell/settings.hpp"
#include "shell/update.hpp"

namespace ostrel::shell {

namespace detail {
void raise_open_file_limit();  // per platform
}  // namespace detail

bool hand_off_to_running_instance(const Options& options) {
  if (options.no_panel || options.allow_second_instance) return false;
  const auto url = panel::find_running_panel(config_dir(), options.panel_port);
  if (!url) return false;
  log_line(fmt::format("[panel] a companion is already running; opening {}", *url));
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
  cfg.ws_port = static_cast<std::uint16_t>(o.ws_port);
  if (o.no_http) {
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
  if (!o.no_pair_token) cfg.pair_token = settings.pair_token;
  return cfg;
}

int run(int argc, char** argv) {
  redirect_streams_when_packaged(default_log_dir());

  auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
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
  if (hand_off_to_running_instance(options)) return 0;

  std::unique_ptr<control::Gamepad> pad;
  try {
    pad = control::make_gamepad(options.gamepad);
  } catch (const control::GamepadUnavailable& e) {
    notify_pilot(fmt::format("[pad] {}", e.what()));
    return 1;
  }

  if (auto taken = preflight_ports(options)) {
    pad->close();
    notify_pilot(fmt::format("[port] {}", *taken));
    return 1;
  }

  detail::raise_open_file_limit();
  link::Companion companion(std::move(pad), companion_config(options, settings));

  // Asked once, before the panel starts (the panel shows the answer).
  std::optional<UpdateCheck> update;
  if (!options.no_update_check) update = check_for_update(version());

  int code = 0;
  try {
    companion.serve_forever();
  } catch (const PortInUse& e) {
    notify_pilot(fmt::format("[port] {}", e.what()));
    code = 1;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-companion: unexpected error: %s\n", e.what());
    return 1;
  }
}

}  // namespace ostrel::shell
