// The per-user settings store: settings.json in the configuration folder.
//
// Every option the command line offers can also be set from the control
// panel; those choices live here. The file is untrusted input (hand-edited,
// restored from backups, carried across upgrades): every field is validated on
// the way in and a bad value falls back to its default with a recorded
// "problem" instead of failing, so `load` never fails. The file holds the
// pairing token, so `save` writes it atomically and owner-only.
//
// Precedence between the sources of a value is decided in one place,
// `apply_to_namespace`: an option typed on the command line, else the
// settings file, else the built-in default. Machine-wide defaults chosen by an
// installer only seed a brand-new file (`seeded_defaults`).
//
// Threads: `load` runs once on the main thread at start-up; `save` runs there
// and later on control-panel request threads. Each save uses its own uniquely
// named temporary file, so concurrent saves never corrupt the file (the last
// rename wins). A `Settings` is a plain value; guarding a shared record is the
// owner's job (the control panel holds the live one under its lock).
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "shell/options.hpp"

namespace ostrel::shell {

inline constexpr std::string_view APP_DIR_NAME = "ostrel-companion";
inline constexpr std::string_view SETTINGS_FILENAME = "settings.json";
inline constexpr int SETTINGS_VERSION = 2;
inline constexpr std::array<std::string_view, 3> MACHINE_DEFAULT_FIELDS = {"ws_port", "http_port",
                                                                           "http_enabled"};
inline constexpr std::string_view MACHINE_DEFAULTS_SUBKEY = "Software\\ostrel-companion";
inline constexpr std::string_view MACHINE_DEFAULTS_ENV = "OSTREL_MACHINE_DEFAULTS";

// The persisted settings record. Fields in the file's canonical order (the
// order of `to_json` and of field problems); defaults equal the command line's.
class Settings {
 public:
  int ws_port = 8765;
  int http_port = 8080;
  bool http_enabled = false;
  std::optional<std::string> udp_host = "127.0.0.1";
  int udp_port = 9001;
  double pad_hz = 100.0;
  std::string gamepad = "auto";  // in the file: auto, vgamepad, mock
  bool mdns_enabled = true;
  std::optional<std::string> mdns_name;
  std::optional<std::string> mdns_interface;
  std::string gui = "auto";  // in the file: auto, win32, none
  bool gui_enabled = true;
  bool panel_enabled = true;
  int panel_port = 8766;  // 0: any free port
  bool panel_open_on_start = true;
  bool require_pair_token = true;
  std::optional<std::string> pair_token;
  bool start_with_os = false;  // the panel's memory of the last switch; the OS holds the truth
  bool update_check = true;

  // The nineteen fields in order, then "version": 2. Token included.
  json::Value to_json() const;
  // `to_json` with a present token replaced by "<set>": the form for logs.
  json::Value redacted() const;
  // A copy of the problems recorded while this record was built.
  std::vector<std::string> problems() const { return problems_; }

  // Compares the fields only; problems take no part.
  bool operator==(const Settings& other) const;

 private:
  friend Settings from_mapping(const json::Value& data);
  friend Settings seeded_defaults(const json::Value& machine);
  friend Settings load(const std::filesystem::path& path,
                       const std::function<json::Value()>& machine);
  std::vector<std::string> problems_;
};

// ---- Environment ----

// Looks up an environment variable: absent when unset (set-but-empty is "").
using EnvFn = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvFn process_env();
// The user's home folder: HOME (USERPROFILE on Windows), else the account's
// home from the system.
std::filesystem::path home_dir(const EnvFn& env);

// The configuration folder: OSTREL_CONFIG_DIR when set and not empty; else on
// Windows %APPDATA%\ostrel-companion (home when APPDATA is unset or empty); on
// macOS ~/Library/Application Support/ostrel-companion; elsewhere
// $XDG_CONFIG_HOME/ostrel-companion (when set and not empty) or
// ~/.config/ostrel-companion. `platform` is a `platform_name()` value.
std::filesystem::path config_dir(const EnvFn& env, std::string_view platform);
std::filesystem::path config_dir();
std::filesystem::path settings_path();

// ---- Building and reading ----

// Builds a record from any parsed JSON value, recording a problem for each
// bad or unknown member. Never fails.
Settings from_mapping(const json::Value& data);

// The machine-wide defaults: an object with at most ws_port, http_port and
// http_enabled. From OSTREL_MACHINE_DEFAULTS when it is set (even empty: then
// there are none unless it parses as a JSON object); otherwise from the
// system's own source (`registry_machine_defaults`). Never fails.
json::Value machine_defaults(const EnvFn& env);
json::Value machine_defaults();

// The installer's machine-wide defaults kept by the operating system: on
// Windows HKLM\Software\ostrel-companion in the 64-bit view, read with
// `registry_values_to_defaults`; an empty object elsewhere or when the key
// cannot be opened. Defined per platform (settings_posix.cpp, settings_win32.cpp).
json::Value registry_machine_defaults();

// Turns the registry values read (name -> number or text) into machine
// defaults: only the machine-default names are kept; a name ending in
// "_enabled" becomes a boolean (a number true when not zero, a text when not
// empty); the others stay as stored, to be validated by `from_mapping`.
json::Value registry_values_to_defaults(const json::Object& values);

// The record a brand-new file starts from: the built-in defaults, or the
// machine defaults (given as `machine`) read through `from_mapping`, each of
// their problems prefixed with "machine default: ".
Settings seeded_defaults(const json::Value& machine);
Settings seeded_defaults();

// Reads the file. Missing: `seeded_defaults(machine())` (nothing is written;
// `machine` is asked only then). Unreadable or not UTF-8: built-in defaults,
// no problem. Not JSON: built-in defaults and one problem. Otherwise
// `from_mapping`. Never fails.
Settings load(const std::filesystem::path& path, const std::function<json::Value()>& machine);
Settings load(const std::filesystem::path& path);
Settings load();

// Writes the record atomically: an exclusive owner-only temporary file
// ".settings-<random>.tmp" beside the target, data forced to storage, mode
// 0600, renamed over the target, folder synced. On any failure the temporary
// file is removed, the previous file is untouched, and std::system_error is
// thrown. Returns the path written.
std::filesystem::path save(const Settings& settings, const std::filesystem::path& path);
std::filesystem::path save(const Settings& settings);

// The atomic write under `save`, for any small file that must never be seen
// half-written: creates `target`'s folder with missing parents, writes `data`
// to a new temporary file `<temp_prefix><random>.tmp` in that folder (created
// exclusively, mode 0600), forces it to storage, renames it over `target` and
// syncs the folder. On failure the temporary file is gone, `target` is
// untouched and std::system_error (or std::filesystem::filesystem_error) is
// thrown. Defined per platform (settings_posix.cpp).
void write_file_atomically(const std::filesystem::path& target, std::string_view data,
                           std::string_view temp_prefix);

// The file's exact text for a record: sorted keys, two-space indent, one
// trailing newline.
std::string settings_file_text(const Settings& settings);

// ---- Folding under the command line ----

// Whether any of `flags` was typed in the raw argument list: an argument's
// text before its first "=" (or all of it) equals the flag. Only a flag
// written out in full counts.
bool explicitly_set(const std::vector<std::string>& argv,
                    std::initializer_list<std::string_view> flags);

// Folds the record under the parsed options, in place; `args.typed` tells
// typed options from defaults. A typed valued option keeps its value, else a
// present field replaces it. A negated switch (--no-http, ...) is on when
// typed, else the opposite of its field. Opening the panel at start: on when
// --open-panel was typed, else off under --autostart, else
// `panel_open_on_start`. Returns `args`.
Options& apply_to_namespace(const Settings& settings, Options& args);

}  // namespace ostrel::shell
