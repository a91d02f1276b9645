/*
 * Turns the command line into Options with a CLI11 parser, merges it with the settings file and
 * runs the start-up checks. parse_command_line builds a parser bound to a fresh Options, parses,
 * and stores the result of typed_flags. resolve_settings loads the settings, applies the parsed
 * options to them, and mints and saves a pairing token when none is stored. preflight_ports probes
 * each listening port once before anything starts. notify_pilot prints a message and, in the
 * packaged build, also shows it in a message box; default_log_dir picks each system's log folder.
 */
#include "shell/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <ostream>
#include <system_error>

#include "common/errors.hpp"
#include "common/platform.hpp"
#include "pairing/pairing.hpp"

namespace ostrel::shell {

namespace {

constexpr const char* DESCRIPTION =
    "Varnel Companion: flies a simulator's virtual game controller from the varnel phone "
    "transmitter.\n"
    "On Windows, run it in the foreground of a remote shell (ssh, WinRM): the remote shell "
    "service kills background process trees when the connection closes.";

// Inclusive bounds: 0 is accepted, and preflight_ports skips port 0 because the system then picks
// the port.
const CLI::Range PORT_RANGE(0, 65535);

// The pad rate: a finite number above zero.
CLI::Validator positive_rate() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // lexical_cast rejects text that is not a number, and isfinite rejects inf and nan, which
        // do parse as doubles. Values such as 0 or -5 fail the last test. An empty return string
        // means the value passed.
        double rate = 0.0;
        if (!CLI::detail::lexical_cast(value, rate) || !std::isfinite(rate) || rate <= 0.0) {
          return "the pad rate must be a positive number of reports per second (such as 100), "
                 "not " +
                 value;
        }
        return {};
      },
      "POSITIVE");
}

// A text option whose absence means "not given" rather than empty text.
void add_optional_text(CLI::App& app, const char* name, std::optional<std::string>& target,
                       const char* help) {
  // A callback is used instead of binding the optional directly, so the field is set only when the
  // option appears. TakeLast keeps the last of repeated uses: --mdns-name a --mdns-name b gives b.
  app.add_option_function<std::string>(
         name, [&target](const std::string& v) { target = v; }, help)
      ->type_name("TEXT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

std::unique_ptr<CLI::App> build_parser(Options& out) {
  auto app = std::make_unique<CLI::App>(DESCRIPTION, "ostrel-companion");
  CLI::App& a = *app;
  a.failure_message(CLI::FailureMessage::help);  // the usage follows every error
  // This must come before the add_option calls, because option defaults apply only to options
  // created afterwards. With it, --ws-port 1 --ws-port 2 yields 2 instead of an error.
  a.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Options bind straight into out, so out must outlive the parser. capture_default_str shows
  // out's current value in the help text.
  a.add_option("--ws-port", out.ws_port, "port of the phone control link (WebSocket)")
      ->check(PORT_RANGE)
      ->capture_default_str();
  a.add_option("--http-port", out.http_port, "port of the browser controller page")
      ->check(PORT_RANGE)
      ->capture_default_str();
  a.add_flag("--no-http", out.no_http, "do not serve the browser controller page");
  a.add_option("--udp-host", out.udp_host, "address the telemetry listener binds")
      ->capture_default_str();
  a.add_option("--udp-port", out.udp_port, "port of the telemetry listener")
      ->check(PORT_RANGE)
      ->capture_default_str();
  a.add_option("--pad-hz", out.pad_hz, "rate of the pad writer, reports per second")
      ->check(positive_rate())
      ->capture_default_str();
  a.add_option("--gamepad", out.gamepad,
               "virtual pad backend; auto picks this system's pad and falls back to the mock pad "
               "when it cannot be opened")
      ->check(CLI::IsMember({"auto", "vgamepad", "uinput", "macos", "mock"}))
      ->capture_default_str();
  a.add_flag("--no-mdns", out.no_mdns,
             "do not advertise over multicast DNS; typing host and port on the phone still works");
  add_optional_text(a, "--mdns-name", out.mdns_name,
                    "instance name advertised over multicast DNS (default: the host name)");
  add_optional_text(a, "--mdns-interface", out.mdns_interface,
                    "interface for the announcement: an IPv4 address or an adapter name "
                    "(default: real Ethernet or Wi-Fi links only)");
  a.add_flag("--no-usb", out.no_usb,
             "do not look for a phone on the USB cable; Wi-Fi is unaffected");
  a.add_option("--usb-port", out.usb_port,
               "the loopback port the phone app listens on, on the phone; must match the app's")
      ->check(PORT_RANGE)
      ->capture_default_str();
  a.add_option("--gui", out.gui,
               "tray backend: auto is a notification-area icon on Windows, a menu-bar item on "
               "macOS and headless elsewhere")
      ->check(CLI::IsMember({"auto", "win32", "macos", "none"}))
      ->capture_default_str();
  a.add_flag("--no-gui", out.no_gui, "run headless: no tray icon, no status window (--gui none)");
  a.add_option("--panel-port", out.panel_port,
               "port of the local control panel, always on 127.0.0.1; 0 picks a free one; on a "
               "conflict the panel moves to a free port and says so")
      ->check(PORT_RANGE)
      ->capture_default_str();
  a.add_flag("--no-panel", out.no_panel,
             "do not run the control panel; pair from the link printed at start");
  a.add_flag("--open-panel", out.open_panel, "open the control panel in the browser at start-up");
  a.add_flag("--autostart", out.autostart,
             "started by the system at login: do not open the browser at start unless "
             "--open-panel is given too");
  a.add_flag("--allow-second-instance", out.allow_second_instance,
             "start even if another companion is already running");
  a.add_flag("--no-pair-token", out.no_pair_token,
             "do not require the pairing token to take the sticks: anything on the local network "
             "that connects can fly and arm");
  // Set through a callback, so selftest_hid changes only when the option is given.
  a.add_option_function<int>(
       "--selftest-hid", [&out](const int& n) { out.selftest_hid = n; },
       "run the macOS HID creation self-test")
      ->type_name("N")
      ->group("");  // hidden from the help
  // expected(0, 1) lets --readback-test appear with or without a value.
  a.add_option_function<double>(
       "--readback-test", [&out](const double& s) { out.readback_test = s; },
       "run the readback diagnostic for SECONDS (3.0 when no value is given) instead of the "
       "companion; exits 0 within tolerance, 2 when no device was found, 1 otherwise")
      ->expected(0, 1)
      ->default_str("3.0")
      ->type_name("[SECONDS]");
  a.add_flag("--readback-self-test", out.readback_self_test,
             "with --readback-test: also run the captured samples through a known-bad decoder "
             "and require that comparison to fail");
  a.add_flag("--no-update-check", out.no_update_check,
             "do not ask the maker's update manifest for a newer version at start-up (the only "
             "network request the program makes on its own)");
  return app;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
  Options options;
  std::unique_ptr<CLI::App> app = build_parser(options);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 reads from the back
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11's exit prints the help or the error and returns 0 for a help request. A help request
    // therefore ends with code 0 and no options, while a real parse error maps to EXIT_USAGE.
    const int code = app->exit(e, out, err);
    return {std::nullopt, code == 0 ? 0 : EXIT_USAGE};
  }
  // typed_flags receives the arguments in their original, unreversed order. Its result is stored
  // only after a successful parse.
  options.typed = typed_flags(args);
  return {std::move(options), 0};
}

ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
  std::vector<std::string> args;
  // Starts at 1 to skip argv[0], the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args, out, err);
}

ResolvedSettings resolve_settings(Options parsed, const std::filesystem::path& settings_file) {
  // The order matters: load first, then apply the parsed options, and only then check the merged
  // settings for a token.
  Settings settings = load(settings_file);
  apply_to_namespace(settings, parsed);
  // A token is minted only when --no-pair-token is absent and no token is stored. Minting also
  // turns require_pair_token on, and the settings are saved so the token is reused on later
  // starts.
  if (!parsed.no_pair_token && !settings.pair_token) {
    settings.pair_token = pairing::new_token();
    settings.require_pair_token = true;
    try {
      save(settings, settings_file);
    } catch (const std::exception&) {
      // The token serves this run; the next start mints another.
    }
  }
  return {std::move(parsed), std::move(settings)};
}

ResolvedSettings resolve_settings(Options parsed) {
  return resolve_settings(std::move(parsed), settings_path());
}

std::optional<std::string> preflight_ports(const Options& options, const std::string& host) {
  using detail::Transport;
  struct Check {
    Transport transport;
    const std::string& host;
    int port;
    const char* what;
    const char* flag;
  };
  // Checks run in a fixed order: phone link, browser page (unless --no-http), then telemetry. The
  // first port found in use returns its sentence, and later ports are not probed.
  std::vector<Check> checks = {
      {Transport::tcp, host, options.ws_port, "the phone control link", "--ws-port"}};
  if (!options.no_http) {
    checks.push_back(
        {Transport::tcp, host, options.http_port, "the browser controller page", "--http-port"});
  }
  checks.push_back({Transport::udp, options.udp_host, options.udp_port,
                    "the simulator telemetry listener", "--udp-port"});

  for (const Check& c : checks) {
    if (c.port == 0) continue;
    // Out-of-range values throw instead of returning a sentence; the uint16_t casts below depend
    // on this check.
    if (c.port < 0 || c.port > 65535) {
      throw std::system_error(
          std::make_error_code(std::errc::invalid_argument),
          std::string(c.flag) + " " + std::to_string(c.port) + " is not a port number");
    }
    // Only in_use stops start-up; any other bind result moves on to the next port.
    if (detail::try_bind_once(c.transport, c.host, static_cast<std::uint16_t>(c.port)) ==
        detail::BindResult::in_use) {
      return port_in_use_sentence(static_cast<std::uint16_t>(c.port), c.what, c.flag);
    }
  }
  return std::nullopt;
}

void notify_pilot(std::string_view message) {
  // Outside the packaged build an empty MessageBoxFn is passed, so development runs only print.
  notify_pilot(message, stdout_log(),
               is_packaged_build() ? platform_message_box() : MessageBoxFn{});
}

void notify_pilot(std::string_view message, const LogFn& print, const MessageBoxFn& box) {
  print(message);
  // The message is printed before the box check, so a run with no box still reports it.
  if (!box) return;
  try {
    box(DISPLAY_NAME, message);
  } catch (...) {
    // The message is already printed; a box that cannot be shown changes nothing.
  }
}

std::filesystem::path default_log_dir(const EnvFn& env, std::string_view platform) {
  if (platform == "win32") {
    const std::optional<std::string> local = env("LOCALAPPDATA");
    // A LOCALAPPDATA that is unset or empty falls back to the home directory, giving
    // <home>/APP_DIR_NAME/logs.
    const std::filesystem::path base =
        local && !local->empty() ? std::filesystem::path(*local) : home_dir(env);
    return base / APP_DIR_NAME / "logs";
  }
  if (platform == "darwin") return home_dir(env) / "Library" / "Logs" / APP_DIR_NAME;
  // Every platform other than win32 and darwin uses a logs folder under config_dir.
  return config_dir(env, platform) / "logs";
}

std::filesystem::path default_log_dir() { return default_log_dir(process_env(), platform_name()); }

// Passes this build's packaged state to the two-argument overload.
bool redirect_streams_when_packaged(const std::filesystem::path& log_dir) {
  return redirect_streams_when_packaged(log_dir, is_packaged_build());
}

}  // namespace ostrel::shell
