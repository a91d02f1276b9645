// The command line of ostrel-companion and the start-up helpers that need no
// running companion: parsing, folding the saved settings under the options,
// the port pre-flight check, telling the pilot about a problem, and the log
// file of a packaged build that has no terminal.
//
// Threads: all of this runs on the main thread during start-up, before any
// other thread exists (`notify_pilot` may also be called later from the
// thread that runs the companion's event loop; it only prints, and on Windows
// shows a box). Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "shell/options.hpp"
#include "shell/settings.hpp"

namespace CLI {
class App;
}

namespace ostrel::shell {

// Exit code of a command line that cannot be parsed.
inline constexpr int EXIT_USAGE = 2;
// Seconds of the readback diagnostic when --readback-test has no value.
inline constexpr double DEFAULT_READBACK_SECONDS = 3.0;
inline constexpr std::string_view LOG_FILENAME = "companion.log";

// The option table, program name "ostrel-companion", writing into `out`
// (whose current values are the defaults shown in the help). `out` must
// outlive the parser. Include <CLI/CLI.hpp> to use the result.
std::unique_ptr<CLI::App> build_parser(Options& out);

// The outcome of parsing: the options, or the exit code to stop with (0 after
// --help, EXIT_USAGE for a command line that cannot be parsed).
struct ParsedCommandLine {
  std::optional<Options> options;
  int exit_code = 0;
};

// Parses `args` (without the program name). The help goes to `out`; an error
// and the usage go to `err`. `typed` of the result records the flags written
// out in full. Never throws for a bad command line.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);
ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err);

// The options with the settings folded under them, and the settings record.
struct ResolvedSettings {
  Options options;
  Settings settings;
};

// Loads the settings file at `settings_file` and folds it under `parsed`
// (typed options win, then the file, then the defaults). When the token gate
// is then on and the record holds no pairing token, mints one, sets
// `require_pair_token`, and saves the file; a failed save is ignored (the
// token still serves this run), so the gate is never on without a token.
ResolvedSettings resolve_settings(Options parsed, const std::filesystem::path& settings_file);
ResolvedSettings resolve_settings(Options parsed);

// Binds each port the companion is about to listen on once and lets it go,
// before any window opens: the WebSocket port (TCP on `host`), the HTTP port
// unless --no-http (TCP on `host`), the telemetry port (UDP on --udp-host).
// A port of 0 is not checked; neither is the panel's (it falls back by
// itself). Returns the `PortInUse` sentence of the first taken port, or
// absent when all are free. Any other failure (an address that is not this
// machine's, a host that does not resolve) throws std::system_error.
std::optional<std::string> preflight_ports(const Options& options,
                                           const std::string& host = "0.0.0.0");

// A modal warning box (title, message); empty where the system has none.
using MessageBoxFn = std::function<void(std::string_view title, std::string_view message)>;
// The system's warning box: supplied on Windows only (an empty function
// elsewhere). Defined per platform.
MessageBoxFn platform_message_box();

// Prints `message` to standard output (flushed) and, in a packaged build,
// also shows it in the system's warning box titled "Varnel Companion",
// ignoring any failure to show it. A development build never shows the box:
// nobody may be there to dismiss it.
void notify_pilot(std::string_view message);
// The same with the printer and the box given (an empty box: none).
void notify_pilot(std::string_view message, const LogFn& print, const MessageBoxFn& box);

// In a packaged build whose standard output or standard error is not an
// interactive terminal: creates `log_dir` (with parents), opens
// "companion.log" in it for appending, and sends both streams there,
// line-buffered. Returns whether it did. A development build, or a packaged
// one run from a terminal, keeps its streams; so does one whose log file
// cannot be opened. Defined per platform.
bool redirect_streams_when_packaged(const std::filesystem::path& log_dir);
bool redirect_streams_when_packaged(const std::filesystem::path& log_dir, bool packaged);

// Where the log file goes: on Windows %LOCALAPPDATA% (the home folder when it
// is unset or empty), then ostrel-companion\logs; on macOS
// ~/Library/Logs/ostrel-companion; elsewhere the configuration folder's
// "logs". `platform` is a `platform_name()` value.
std::filesystem::path default_log_dir(const EnvFn& env, std::string_view platform);
std::filesystem::path default_log_dir();

namespace detail {

enum class Transport { tcp, udp };
enum class BindResult { free, in_use };

// Binds an IPv4 socket of `transport` to (host, port) once and closes it.
// TCP allows address reuse first where the system has it, so a port in the
// timed-wait state of an earlier run is free. `host` is an IPv4 literal or a
// name resolved to IPv4. Throws std::system_error for any failure other than
// the address being in use. Defined per platform.
BindResult try_bind_once(Transport transport, const std::string& host, std::uint16_t port);

}  // namespace detail

}  // namespace ostrel::shell
