/*
 * Reads, checks and writes the companion's JSON settings file and folds it under the parsed
 * command line. `load` checks the file's status, reads its bytes, checks UTF-8 and parses JSON,
 * then `from_mapping` walks the FIELDS table. Each entry pairs a key with a reader that checks a
 * value and stores it only when it is valid, and a getter that turns the field back into JSON. A
 * bad value becomes a sentence in `problems_` and leaves the default in place, so nothing is
 * rejected outright. `to_json`, `redacted`, `save` and `operator==` all go through the same table,
 * and `apply_to_namespace` then lets every option typed on the command line win over the record.
 */
#include "shell/settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "common/json_read.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "pairing/pairing.hpp"

namespace ostrel::shell {
namespace fs = std::filesystem;

namespace {

// ---- Printing values in problem texts ----

std::string printed_text(std::string_view s) {
  // Wraps the text in single quotes and escapes backslash and quote, so a'b prints as 'a\'b'.
  std::string out = "'";
  for (unsigned char c : s) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Any other control byte prints as two hex digits, so byte 0x01 gives \x01. Bytes of 0x80
      // and above pass through unchanged, because `c` is unsigned.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// Integers in decimal, reals with a fraction digit (100.0), text in single
// quotes, True/False, None for absent; anything else as compact JSON.
std::string printed(const json::Value& v) {
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  // Integers are tested before reals, so 8080 prints without a fraction and 100.0 keeps one.
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) {
    double d = v.as_double();
    // NaN and the infinities are spelled out here and never reach `append_double`.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string out;
    json::append_double(out, d);
    return out;
  }
  if (v.is_string()) return printed_text(v.as_string());
  return json::dump(v);
}

// Feeds the "expected ..., got ..." sentences, so a number given where a string belongs reads "got
// a number".
const char* kind_name(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

// ---- Converters of rules 1 and 2 ----

enum class Conv { ok, out_of_range, failed };

struct IntResult {
  Conv status;
  std::int64_t value = 0;
  std::string error;
};

// A JSON number truncated toward zero, or a text spelling a decimal integer
// with white space around it allowed. Values too large to hold are simply
// out of range.
IntResult to_integer(const json::Value& v) {
  // JSON integers are taken as they are; the port readers check the range afterwards.
  if (v.is_int()) return {Conv::ok, v.as_int(), {}};
  if (v.is_double()) {
    double d = v.as_double();
    if (std::isnan(d)) return {Conv::failed, 0, "cannot convert nan to an integer"};
    if (std::isinf(d)) return {Conv::failed, 0, "cannot convert infinity to an integer"};
    d = std::trunc(d);
    // Truncation goes toward zero (8080.9 gives 8080, -3.7 gives -3). Magnitudes above 1e15 are
    // reported as out of range instead of being cast, because casting a double beyond the int64
    // range is undefined.
    if (std::fabs(d) > 1e15) return {Conv::out_of_range, 0, {}};
    return {Conv::ok, static_cast<std::int64_t>(d), {}};
  }
  if (v.is_string()) {
    std::string_view t = trim(v.as_string());
    std::string_view digits = t;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // An optional sign must be followed by at least one decimal digit. "+", "", "0x10" and "1_000"
    // fail, while "  42 " passes because of the trim.
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (!all_digits) {
      return {Conv::failed, 0, fmt::format("not an integer: {}", printed_text(v.as_string()))};
    }
    std::int64_t n = 0;
    // Only an overflow can fail here, since the digits were already checked. A string of too many
    // digits therefore becomes out_of_range, and the port reader reports a range problem, not a
    // spelling one.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return {Conv::out_of_range, 0, {}};
    // The sign is applied after parsing, so "-0" gives 0 and "-5" gives -5.
    return {Conv::ok, negative ? -n : n, {}};
  }
  return {Conv::failed, 0, fmt::format("expected an integer, got {}", kind_name(v))};
}

struct RealResult {
  bool ok;
  double value = 0;
  std::string error;
};

// A JSON number, or a text spelling a real number (white space around it
// allowed; "nan" and "inf" are numbers here and fail the range check).
RealResult to_real(const json::Value& v) {
  if (v.is_number()) return {true, v.as_double(), {}};
  if (v.is_string()) {
    std::string_view t = trim(v.as_string());
    std::string_view body = t;
    // `from_chars` does not take a leading '+', so one '+' is stripped. It is kept when another
    // sign follows, so "+-1" and "++1" still fail.
    if (body.size() > 1 && body[0] == '+' && body[1] != '-' && body[1] != '+')
      body.remove_prefix(1);
    double d = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (!body.empty() && ptr == body.data() + body.size() &&
        (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      // Overflow ("1e999") becomes +infinity, which `read_pad_hz` then rejects through its upper
      // bound.
      if (ec == std::errc::result_out_of_range) d = HUGE_VAL;  // far outside any range
      return {true, d, {}};
    }
    return {false, 0, fmt::format("not a number: {}", printed_text(v.as_string()))};
  }
  return {false, 0, fmt::format("expected a number, got {}", kind_name(v))};
}

// ---- The field table ----

using Reason = std::optional<std::string>;

template <int Settings::*M, int Lo>
Reason read_port(const json::Value& v, Settings& s) {
  // `Lo` is 1 for every port except panel_port, which allows 0.
  IntResult r = to_integer(v);
  if (r.status == Conv::failed) return r.error;
  // For example, 70000 gives "out of range 1-65535" and the field keeps its current value.
  if (r.status == Conv::out_of_range || r.value < Lo || r.value > 65535) {
    return fmt::format("out of range {}-65535", Lo);
  }
  s.*M = static_cast<int>(r.value);
  return std::nullopt;
}

Reason read_pad_hz(const json::Value& v, Settings& s) {
  RealResult r = to_real(v);
  if (!r.ok) return r.error;
  // NaN fails both comparisons, so it needs its own test. "inf" is caught by the upper bound.
  if (std::isnan(r.value) || r.value < 1.0 || r.value > 1000.0) return "out of range 1-1000";
  s.pad_hz = r.value;
  return std::nullopt;
}

template <std::string Settings::*M, const std::array<std::string_view, 3>& Choices>
Reason read_choice(const json::Value& v, Settings& s) {
  // Only an exact, case-sensitive string match is stored, so "Auto" or a number gives the
  // "expected one of" sentence listing all three choices.
  if (v.is_string()) {
    for (std::string_view c : Choices) {
      if (v.as_string() == c) {
        s.*M = v.as_string();
        return std::nullopt;
      }
    }
  }
  return fmt::format("expected one of ('{}', '{}', '{}')", Choices[0], Choices[1], Choices[2]);
}

constexpr std::array<std::string_view, 3> GAMEPAD_CHOICES = {"auto", "vgamepad", "mock"};
constexpr std::array<std::string_view, 3> GUI_CHOICES = {"auto", "win32", "none"};

Reason read_token(const json::Value& v, Settings& s) {
  // A JSON null clears the token. Any other value must be a string that `pairing::valid_token`
  // accepts.
  if (v.is_null()) {
    s.pair_token.reset();
    return std::nullopt;
  }
  if (!v.is_string() || !pairing::valid_token(v.as_string())) {
    return "not a url-safe token of 16-128 chars";
  }
  s.pair_token = v.as_string();
  return std::nullopt;
}

template <bool Settings::*M>
Reason read_bool(const json::Value& v, Settings& s) {
  if (!v.is_bool()) return "expected true or false";
  s.*M = v.as_bool();
  return std::nullopt;
}

template <std::optional<std::string> Settings::*M>
Reason read_text(const json::Value& v, Settings& s) {
  // Null and the empty string both clear the field, so "" in the file means absent.
  if (v.is_null()) {
    (s.*M).reset();
    return std::nullopt;
  }
  if (!v.is_string()) return "expected a string";
  if (v.as_string().empty()) {
    (s.*M).reset();
  } else {
    s.*M = v.as_string();
  }
  return std::nullopt;
}

// Each field type must be convertible to `json::Value`; the table below uses this for every kind
// of member.
template <auto M>
json::Value get(const Settings& s) {
  return json::Value(s.*M);
}

// One table row: the JSON key, the reader that checks and stores a value (returning a reason when
// it fails), and the getter used for writing and comparing.
struct Field {
  std::string_view name;
  Reason (*read)(const json::Value& v, Settings& s);
  json::Value (*value)(const Settings& s);
};

// The nineteen fields in their canonical order.
const std::array<Field, 19> FIELDS = {{
    {"ws_port", read_port<&Settings::ws_port, 1>, get<&Settings::ws_port>},
    {"http_port", read_port<&Settings::http_port, 1>, get<&Settings::http_port>},
    {"http_enabled", read_bool<&Settings::http_enabled>, get<&Settings::http_enabled>},
    {"udp_host", read_text<&Settings::udp_host>, get<&Settings::udp_host>},
    {"udp_port", read_port<&Settings::udp_port, 1>, get<&Settings::udp_port>},
    {"pad_hz", read_pad_hz, get<&Settings::pad_hz>},
    {"gamepad", read_choice<&Settings::gamepad, GAMEPAD_CHOICES>, get<&Settings::gamepad>},
    {"mdns_enabled", read_bool<&Settings::mdns_enabled>, get<&Settings::mdns_enabled>},
    {"mdns_name", read_text<&Settings::mdns_name>, get<&Settings::mdns_name>},
    {"mdns_interface", read_text<&Settings::mdns_interface>, get<&Settings::mdns_interface>},
    {"gui", read_choice<&Settings::gui, GUI_CHOICES>, get<&Settings::gui>},
    {"gui_enabled", read_bool<&Settings::gui_enabled>, get<&Settings::gui_enabled>},
    {"panel_enabled", read_bool<&Settings::panel_enabled>, get<&Settings::panel_enabled>},
    {"panel_port", read_port<&Settings::panel_port, 0>, get<&Settings::panel_port>},
    {"panel_open_on_start", read_bool<&Settings::panel_open_on_start>,
     get<&Settings::panel_open_on_start>},
    {"require_pair_token", read_bool<&Settings::require_pair_token>,
     get<&Settings::require_pair_token>},
    {"pair_token", read_token, get<&Settings::pair_token>},
    {"start_with_os", read_bool<&Settings::start_with_os>, get<&Settings::start_with_os>},
    {"update_check", read_bool<&Settings::update_check>, get<&Settings::update_check>},
}};

// Members a version 1 file may hold but whose meaning changed since.
constexpr std::array<std::string_view, 2> NOT_CARRIED_FROM_V1 = {"panel_open_on_start",
                                                                 "panel_port"};

// A linear scan of the table; it is used only to report unknown keys.
bool is_field(std::string_view key) {
  for (const Field& f : FIELDS) {
    if (f.name == key) return true;
  }
  return false;
}

// Compares numbers as doubles, so 2 and 2.0 both match version 2, but the string "2" does not.
bool number_equals(const json::Value& v, double n) { return v.is_number() && v.as_double() == n; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  // Lead bytes 0xC0, 0xC1 and 0xF5 or above are refused at once. Bytes E0 80 80 decode to 0, which
  // is below 0x800, and are refused as overlong.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// ---- Settings ----

json::Value Settings::to_json() const {
  json::Object out;
  out.reserve(FIELDS.size() + 1);
  // Keys come out in table order, with "version" last.
  for (const Field& f : FIELDS) out.emplace_back(std::string(f.name), f.value(*this));
  out.emplace_back("version", SETTINGS_VERSION);
  return json::Value(std::move(out));
}

json::Value Settings::redacted() const {
  json::Value out = to_json();
  // When a token is present only its presence is shown; when it is absent the field stays as
  // `to_json` wrote it.
  if (pair_token) out.set("pair_token", "<set>");
  return out;
}

// Compares only the table's fields, so two records that differ only in their problem lists are
// equal.
bool Settings::operator==(const Settings& other) const {
  for (const Field& f : FIELDS) {
    if (!(f.value(*this) == f.value(other))) return false;
  }
  return true;
}

// ---- Environment ----

EnvFn process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // An unset variable gives nullopt, while a set but empty one gives "". `config_dir` treats
    // both as unset.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

fs::path config_dir(const EnvFn& env, std::string_view platform) {
  auto non_empty = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  // The override variable beats every platform rule.
  if (auto dir = non_empty("OSTREL_CONFIG_DIR")) return fs::path(*dir);
  if (platform == "win32") {
    if (auto appdata = non_empty("APPDATA")) return fs::path(*appdata) / APP_DIR_NAME;
    return home_dir(env) / APP_DIR_NAME;
  }
  if (platform == "darwin") {
    return home_dir(env) / "Library" / "Application Support" / APP_DIR_NAME;
  }
  if (auto xdg = non_empty("XDG_CONFIG_HOME")) return fs::path(*xdg) / APP_DIR_NAME;
  return home_dir(env) / ".config" / APP_DIR_NAME;
}

fs::path config_dir() { return config_dir(process_env(), platform_name()); }

fs::path settings_path() { return config_dir() / SETTINGS_FILENAME; }

// ---- Building ----

Settings from_mapping(const json::Value& data) {
  Settings s;
  // A top-level array or number yields all the defaults plus a single problem.
  if (!data.is_object()) {
    s.problems_.push_back("settings file is not a json object; ignoring all of it");
    return s;
  }
  // Sorted by character code; a key given twice keeps its last value, as a
  // JSON object read into a dictionary would.
  std::map<std::string, const json::Value*, std::less<>> members;
  // The map sorts the keys, so unknown-key problems come out in character order.
  for (const auto& [key, value] : data.as_object()) members[key] = &value;

  std::optional<json::Value> version;
  // A null version counts as no version, so it gives no mismatch sentence.
  if (auto it = members.find("version"); it != members.end() && !it->second->is_null()) {
    version = *it->second;
  }
  // A mismatched version is only reported; every known key is still read below.
  if (version && !number_equals(*version, SETTINGS_VERSION)) {
    s.problems_.push_back(
        fmt::format("settings file version {} != 2; unknown keys ignored, known keys still read",
                    printed(*version)));
  }
  std::set<std::string_view> dropped;
  // Only a version of exactly 1 drops these two keys, and only when they are present, with one
  // problem for each.
  if (version && number_equals(*version, 1)) {
    for (std::string_view key : NOT_CARRIED_FROM_V1) {
      if (members.count(key) == 0) continue;
      dropped.insert(key);
      s.problems_.push_back(
          fmt::format("{}: not carried over from a version 1 settings file; using the current "
                      "default. set it again in the panel to keep it",
                      key));
    }
  }
  for (const auto& [key, value] : members) {
    if (key != "version" && !is_field(key)) {
      s.problems_.push_back(fmt::format("{}: unknown setting, ignored", key));
    }
  }
  // Used only to name the fallback value in each problem text. The field itself was never written
  // by the failed reader.
  const Settings defaults;
  for (const Field& f : FIELDS) {
    auto it = members.find(f.name);
    if (it == members.end() || dropped.count(f.name) != 0) continue;
    // Fields are read in table order, not in the file's order.
    if (Reason reason = f.read(*it->second, s)) {
      s.problems_.push_back(
          fmt::format("{}: {}; using default {}", f.name, *reason, printed(f.value(defaults))));
    }
  }
  return s;
}

json::Value machine_defaults(const EnvFn& env) {
  // When the variable is set, its JSON object is used, filtered to the known fields. If it does
  // not parse, or is not an object, the result is an empty object; the registry is consulted only
  // when the variable is unset.
  auto raw = env(MACHINE_DEFAULTS_ENV);
  if (!raw) return registry_machine_defaults();
  json::Value out{json::Object{}};
  auto parsed = json::parse_value(*raw);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [key, value] : parsed->as_object()) {
    for (std::string_view field : MACHINE_DEFAULT_FIELDS) {
      if (key == field) out.set(key, value);
    }
  }
  return out;
}

json::Value machine_defaults() { return machine_defaults(process_env()); }

json::Value registry_values_to_defaults(const json::Object& values) {
  json::Value out{json::Object{}};
  for (const auto& [name, value] : values) {
    bool known = false;
    for (std::string_view field : MACHINE_DEFAULT_FIELDS) known = known || name == field;
    if (!known) continue;
    // Switches are coerced, so 0 gives false and 1 gives true. A non-empty string gives true;
    // anything else passes through unchanged, and `from_mapping` rejects it if it is not a
    // boolean.
    if (name.ends_with("_enabled")) {
      if (value.is_number()) {
        out.set(name, value.as_double() != 0);
      } else if (value.is_string()) {
        out.set(name, !value.as_string().empty());
      } else {
        out.set(name, value);
      }
    } else {
      out.set(name, value);
    }
  }
  return out;
}

Settings seeded_defaults(const json::Value& machine) {
  // With no machine defaults this is the plain default record, with no problems.
  if (!machine.is_object() || machine.as_object().empty()) return Settings{};
  json::Value data = machine;
  // The current version is added so that `from_mapping` reports no version mismatch for these
  // values.
  data.set("version", SETTINGS_VERSION);
  Settings s = from_mapping(data);
  for (std::string& p : s.problems_) p = "machine default: " + p;
  return s;
}

Settings seeded_defaults() { return seeded_defaults(machine_defaults()); }

// ---- Reading ----

Settings load(const fs::path& path, const std::function<json::Value()>& machine) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // Only a file that does not exist is seeded from the machine defaults. Any other status error, a
  // directory, or an unreadable file gives plain defaults with no problem recorded.
  if (st.type() == fs::file_type::not_found) return seeded_defaults(machine());
  if (ec || !fs::is_regular_file(st)) return Settings{};

  std::ifstream in(path, std::ios::binary);
  if (!in) return Settings{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Text that is not valid UTF-8 is also dropped silently, before any JSON parsing.
  if (in.bad() || !valid_utf8(text)) return Settings{};

  std::string error;
  auto parsed = json::parse_value(text, &error);
  if (!parsed) {
    Settings s;
    s.problems_.push_back(
        fmt::format("settings file is not valid json ({}); using defaults", error));
    return s;
  }
  return from_mapping(*parsed);
}

Settings load(const fs::path& path) {
  return load(path, [] { return machine_defaults(); });
}

Settings load() { return load(settings_path()); }

// ---- Writing ----

std::string settings_file_text(const Settings& settings) {
  // A final newline is added after the pretty-printed object.
  return json::dump_pretty(settings.to_json()) + "\n";
}

fs::path save(const Settings& settings, const fs::path& path) {
  write_file_atomically(path, settings_file_text(settings), ".settings-");
  return path;
}

fs::path save(const Settings& settings) { return save(settings, settings_path()); }

// ---- Folding under the command line ----

bool explicitly_set(const std::vector<std::string>& argv,
                    std::initializer_list<std::string_view> flags) {
  // Checks every argument, with any "=value" cut off, against the flags, so "--ws-port=9000"
  // matches "--ws-port".
  for (const std::string& arg : argv) {
    std::string_view head = std::string_view(arg).substr(0, arg.find('='));
    for (std::string_view flag : flags) {
      if (head == flag) return true;
    }
  }
  return false;
}

Options& apply_to_namespace(const Settings& settings, Options& args) {
  // Valued options: the flag is "--" and the field name with "_" as "-".
  auto valued = [&](std::string_view flag, auto& option, const auto& field) {
    // A typed flag keeps its command-line value, and the saved field is not read.
    if (args.was_typed(flag)) return;
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
      // An absent saved text leaves the option as it is, whether that is its default or absent.
      if (field) option = *field;
    } else {
      option = field;
    }
  };
  valued("--ws-port", args.ws_port, settings.ws_port);
  valued("--http-port", args.http_port, settings.http_port);
  valued("--udp-host", args.udp_host, settings.udp_host);
  valued("--udp-port", args.udp_port, settings.udp_port);
  valued("--pad-hz", args.pad_hz, settings.pad_hz);
  valued("--gamepad", args.gamepad, settings.gamepad);
  valued("--mdns-name", args.mdns_name, settings.mdns_name);
  valued("--mdns-interface", args.mdns_interface, settings.mdns_interface);
  valued("--gui", args.gui, settings.gui);
  valued("--panel-port", args.panel_port, settings.panel_port);

  // Negated switches: on when typed, else the opposite of the field.
  auto negated = [&](std::string_view flag, bool& option, bool field) {
    // This always overwrites the option. For example, http_enabled=false with no --no-http typed
    // gives no_http=true.
    option = args.was_typed(flag) || !field;
  };
  negated("--no-http", args.no_http, settings.http_enabled);
  negated("--no-mdns", args.no_mdns, settings.mdns_enabled);
  negated("--no-gui", args.no_gui, settings.gui_enabled);
  negated("--no-panel", args.no_panel, settings.panel_enabled);
  negated("--no-pair-token", args.no_pair_token, settings.require_pair_token);
  negated("--no-update-check", args.no_update_check, settings.update_check);

  // A typed --open-panel wins. A login start (autostart) never opens the panel, whatever
  // panel_open_on_start says; otherwise the saved choice applies.
  if (args.was_typed("--open-panel")) {
    args.open_panel = true;
  } else if (args.autostart) {
    args.open_panel = false;
  } else {
    args.open_panel = settings.panel_open_on_start;
  }
  return args;
}

}  // namespace ostrel::shell
