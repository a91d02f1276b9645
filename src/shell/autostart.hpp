// Registration to start with the operating system at login.
//
// The control panel's start-with-OS switch registers the companion in the
// user's own per-user location, or removes that registration. One mechanism
// per system: the HKCU Run key on Windows, a LaunchAgent property list on
// macOS, an XDG autostart desktop entry elsewhere. The switch's state is
// always read from the system, never from the settings file: an uninstall or
// a user clearing startup items changes the truth behind the program's back.
//
// Registering is allowed only in the packaged build, whose entry names the
// installed executable; removing is always allowed, so a development build
// can clean up after an earlier packaged one.
//
// The entry texts are built by platform-neutral functions; each system's
// writer (`system_autostart`) is defined in autostart_<os>.cpp.
//
// Threads: called from control-panel request threads, which serialise their
// state-changing actions. Nothing here keeps state between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/settings.hpp"

namespace ostrel::shell {

inline constexpr std::string_view AUTOSTART_FLAG = "--autostart";
inline constexpr std::string_view LAUNCH_AGENT_LABEL = "com.tamsir.ostrel-companion";
inline constexpr std::string_view DESKTOP_ENTRY_NAME = "FPV Sim Controller Companion";

// ---- Entry texts ----

// The packaged build's launch command: the executable's full path, then
// "--autostart".
std::vector<std::string> launch_command(const std::filesystem::path& executable);

// The Run value: every argument in double quotes, separated by single spaces.
std::string windows_run_value(const std::vector<std::string>& command);

// The LaunchAgent property list (Label, ProgramArguments, RunAtLoad).
std::string launch_agent_plist(const std::vector<std::string>& command);

// One argument of a desktop entry's Exec= line, quoted where it holds a space
// or another reserved character, with "%" doubled and the string escapes of a
// desktop entry value applied (so a literal backslash in a quoted argument is
// written as four).
std::string desktop_exec_argument(std::string_view arg);

// The XDG autostart desktop entry.
std::string desktop_entry(const std::vector<std::string>& command);

// Why a development build refuses to register, naming its executable's file.
std::string autostart_refusal_message(const std::filesystem::path& executable);

// ---- Mechanisms ----

// One system's way of starting the program at login.
class AutostartMechanism {
 public:
  virtual ~AutostartMechanism() = default;
  // Shown beside the panel's switch: "XDG autostart entry", ...
  virtual std::string backend_name() const = 0;
  // Whether the entry exists now. Never throws: a failure reads as false.
  virtual bool enabled() const = 0;
  // Writes the entry for `command`, replacing an earlier one, and returns the
  // pilot's message ("start with session: on"). Throws on an OS error.
  virtual std::string add(const std::vector<std::string>& command) = 0;
  // Removes the entry (a missing entry is success) and returns the pilot's
  // message. Throws on an OS error, leaving the entry in place.
  virtual std::string remove() = 0;
};

// Where the XDG entry lives: $XDG_CONFIG_HOME (when set and not empty, else
// ~/.config), then autostart/ostrel-companion.desktop.
std::filesystem::path xdg_autostart_path(const EnvFn& env);
// ~/Library/LaunchAgents/com.tamsir.ostrel-companion.plist.
std::filesystem::path launch_agent_path(const EnvFn& env);

// The file-based mechanisms (they only touch files, so they work anywhere).
std::unique_ptr<AutostartMechanism> xdg_autostart(const EnvFn& env);
std::unique_ptr<AutostartMechanism> launch_agent_autostart(const EnvFn& env);

// The running system's mechanism. Defined per platform.
std::unique_ptr<AutostartMechanism> system_autostart(const EnvFn& env);

// The full path of the running program's own executable. Defined per platform.
std::filesystem::path own_executable();

struct AutostartResult {
  bool ok = false;
  std::string message;  // for the panel's notes
};

// Registers (`enabled`) or removes the entry through `mechanism`. Registering
// outside the packaged build is refused with the refusal message and changes
// nothing. An OS error answers false with "could not change start-with-OS: "
// and the error's text. Never throws.
AutostartResult set_autostart(bool enabled, AutostartMechanism& mechanism, bool packaged,
                              const std::filesystem::path& executable);

// The same against the running system, this build and this process.
std::string autostart_backend();
bool autostart_enabled();
AutostartResult set_autostart(bool enabled);

}  // namespace ostrel::shell
