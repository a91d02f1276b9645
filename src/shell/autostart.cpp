/*
 * Builds the text of each start-at-login entry and the file-based mechanisms that write it.
 * launch_command gives the argument list, and windows_run_value, launch_agent_plist or
 * desktop_entry renders it for one system. FileMechanism pairs one path with one renderer, and
 * writes or deletes that single file. set_autostart(bool) looks up the running system's mechanism
 * and this executable, then hands off to the four-argument overload, which applies the
 * packaged-build rule and turns any exception into a failed AutostartResult. Nothing is cached, so
 * every call asks the system afresh.
 */
#include "shell/autostart.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "common/platform.hpp"
#include "common/text.hpp"

namespace ostrel::shell {
namespace fs = std::filesystem;

namespace {

// Characters that force an Exec= argument into double quotes.
constexpr std::string_view DESKTOP_RESERVED = " \t\n\r\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside such quotes.
constexpr std::string_view DESKTOP_QUOTE_ESCAPED = "\"`$\\";

// A desktop entry's value-level escapes, undone before the Exec quoting is.
std::string desktop_string_escaped(std::string_view s) {
  // Backslashes are doubled in the same single pass, so the escapes added for newline, tab and
  // carriage return are not escaped a second time. Quotes and every other character pass through
  // unchanged.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An entry that is one file: written atomically, removed with the file.
class FileMechanism : public AutostartMechanism {
 public:
  // render is a plain function pointer, so only capture-free functions such as desktop_entry or
  // launch_agent_plist fit here. backend is the panel label, and system is the word used in the
  // on/off message.
  FileMechanism(std::string backend, fs::path path, std::string system,
                std::string (*render)(const std::vector<std::string>&))
      : backend_(std::move(backend)),
        path_(std::move(path)),
        system_(std::move(system)),
        render_(render) {}

  std::string backend_name() const override { return backend_; }

  // The error_code overload keeps exists from throwing. A directory that cannot be read sets ec
  // and reads as not enabled, as the interface requires.
  bool enabled() const override {
    std::error_code ec;
    return fs::exists(path_, ec) && !ec;
  }

  // The whole text is rendered before anything is written. A write failure throws out of add and
  // is caught by set_autostart.
  std::string add(const std::vector<std::string>& command) override {
    write_file_atomically(path_, render_(command), ".ostrel-companion-");
    return fmt::format("start with {}: on", system_);
  }

  std::string remove() override {
    fs::remove(path_);  // false, not an error, when there is nothing to remove
    return fmt::format("start with {}: off", system_);
  }

 private:
  std::string backend_;
  fs::path path_;
  std::string system_;  // "session", "macos"
  std::string (*render_)(const std::vector<std::string>&);
};

}  // namespace

// ---- Entry texts ----

std::vector<std::string> launch_command(const fs::path& executable) {
  // The char8_t units are copied byte for byte into a plain std::string, so the bytes stay UTF-8.
  std::u8string path = executable.u8string();  // UTF-8 on every system
  return {std::string(path.begin(), path.end()), std::string(AUTOSTART_FLAG)};
}

// The arguments C:\Apps\o.exe and --autostart become "C:\Apps\o.exe" "--autostart", with no
// escaping inside the quotes.
std::string windows_run_value(const std::vector<std::string>& command) {
  std::string out;
  for (const std::string& arg : command) {
    if (!out.empty()) out += ' ';
    out += '"' + arg + '"';
  }
  return out;
}

std::string launch_agent_plist(const std::vector<std::string>& command) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n";
  // The label constant is inserted as it stands; each argument passes through markup_escape before
  // it goes into its string element.
  out += fmt::format("  <key>Label</key><string>{}</string>\n", LAUNCH_AGENT_LABEL);
  out += "  <key>ProgramArguments</key><array>\n";
  for (const std::string& arg : command) {
    out += fmt::format("    <string>{}</string>\n", markup_escape(arg));
  }
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "</dict></plist>\n";
  return out;
}

std::string desktop_exec_argument(std::string_view arg) {
  // An empty argument is quoted too, so it stays as an empty word instead of vanishing from the
  // Exec line. By contrast, 50% has no reserved character and is written unquoted as 50%%.
  bool quote = arg.empty() || arg.find_first_of(DESKTOP_RESERVED) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && DESKTOP_QUOTE_ESCAPED.find(c) != std::string_view::npos) out += '\\';
    if (c == '%') out += '%';  // a literal percent, not a field code
    out += c;
  }
  if (quote) out += '"';
  // The value escaping runs last, over the quotes and backslashes just added, so a reader undoes
  // it first and the Exec quoting second.
  return desktop_string_escaped(out);
}

// Each argument is already quoted and escaped on its own, so joining them with single spaces needs
// no further escaping.
std::string desktop_entry(const std::vector<std::string>& command) {
  std::string exec;
  for (const std::string& arg : command) {
    if (!exec.empty()) exec += ' ';
    exec += desktop_exec_argument(arg);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      DESKTOP_ENTRY_NAME, exec);
}

std::string autostart_refusal_message(const fs::path& executable) {
  return fmt::format(
      "start-with-OS is only available in the installed build of {}. from a development build "
      "the startup entry would have to point at the build's own executable ({}) in a source or "
      "build folder rather than at the installed app, which means a firewall prompt for that "
      "executable at every login and a startup item nobody can identify. install the packaged "
      "build, or launch the companion from a shell.",
      DISPLAY_NAME, executable.filename().string());
}

// ---- Mechanisms ----

fs::path xdg_autostart_path(const EnvFn& env) {
  fs::path base;
  // An XDG_CONFIG_HOME that is set but empty counts as unset, as the XDG base-directory rules say.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = fs::path(*xdg);
  } else {
    base = home_dir(env) / ".config";
  }
  return base / "autostart" / (std::string(APP_DIR_NAME) + ".desktop");
}

fs::path launch_agent_path(const EnvFn& env) {
  return home_dir(env) / "Library" / "LaunchAgents" / (std::string(LAUNCH_AGENT_LABEL) + ".plist");
}

// The two file mechanisms differ only in their label, path, message word and renderer.
std::unique_ptr<AutostartMechanism> xdg_autostart(const EnvFn& env) {
  return std::make_unique<FileMechanism>("XDG autostart entry", xdg_autostart_path(env), "session",
                                         desktop_entry);
}

std::unique_ptr<AutostartMechanism> launch_agent_autostart(const EnvFn& env) {
  return std::make_unique<FileMechanism>("LaunchAgent", launch_agent_path(env), "macos",
                                         launch_agent_plist);
}

AutostartResult set_autostart(bool enabled, AutostartMechanism& mechanism, bool packaged,
                              const fs::path& executable) {
  // The packaged check comes before the try, so a refusal never touches the mechanism. Disabling
  // skips this check.
  if (enabled && !packaged) return {false, autostart_refusal_message(executable)};
  try {
    if (enabled) return {true, mechanism.add(launch_command(executable))};
    return {true, mechanism.remove()};
  } catch (const std::exception& e) {
    return {false, fmt::format("could not change start-with-OS: {}", e.what())};
  }
}

std::string autostart_backend() { return system_autostart(process_env())->backend_name(); }

bool autostart_enabled() { return system_autostart(process_env())->enabled(); }

// own_executable matters only when registering. If it throws while disabling, the error is dropped
// and the empty path goes on to remove, which never reads it.
AutostartResult set_autostart(bool enabled) {
  auto mechanism = system_autostart(process_env());
  fs::path executable;
  try {
    executable = own_executable();
  } catch (const std::exception& e) {
    if (enabled) return {false, fmt::format("could not change start-with-OS: {}", e.what())};
  }
  return set_autostart(enabled, *mechanism, is_packaged_build(), executable);
}

}  // namespace ostrel::shell
