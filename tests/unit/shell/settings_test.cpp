// The settings store: field rules and their problem texts, the file's exact
// layout, precedence under the command line, machine-wide defaults, and that
// a save never loses the previous file (full disk, read-only folder, a rename
// that fails, and a saving process killed at random moments).
#include "shell/settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "common/json_read.hpp"

#include "support/files.hpp"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

// Every test folder gets the same prefix, so stray folders are easy to find.
fs::path make_temp_dir() { return testing::make_temp_dir("ostrel-settings"); }
using testing::read_bytes;

// Truncates and writes in binary mode so a test controls the exact bytes on disk, including bytes
// that are not valid UTF-8.
void write_bytes(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Lists entries whose names start with ".settings-", the prefix these tests treat as a save's
// temporary file. rfind at position 0 is a prefix test.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".settings-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Throws on a bad literal, so a typo in a test case fails loudly instead of checking against an
// empty value.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) throw std::runtime_error("bad test json: " + std::string(text));
  return *v;
}

// Moves the map into the function so it outlives the argument. An unknown name gives nullopt,
// while a name set to "" gives an empty string, so tests can tell unset from empty.
EnvFn fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---- from_mapping ----

struct MappingCase {
  // Raw JSON text handed to from_mapping.
  const char* input;     // the parsed file
  // Only these keys are compared; any other field of to_json is not checked.
  const char* expected;  // fields to check, as JSON
  // The exact problem texts, in the order from_mapping reports them.
  std::vector<std::string> problems;
};

class FromMapping : public ::testing::TestWithParam<MappingCase> {};

// Each expected key is looked up in to_json's output and compared, and then the whole problem list
// is compared, order included.
TEST_P(FromMapping, ValidatesEachFieldWithItsProblemText) {
  const MappingCase& c = GetParam();
  Settings s = from_mapping(parse(c.input));
  json::Value got = s.to_json();
  const json::Value expected = parse(c.expected);
  for (const auto& [key, value] : expected.as_object()) {
    const json::Value* field = got.find(key);
    // Stops before dereferencing when to_json lacks the key.
    ASSERT_NE(field, nullptr) << key;
    EXPECT_EQ(*field, value) << key << " = " << json::dump(*field);
  }
  EXPECT_EQ(s.problems(), c.problems);
}

// Builds the version problem for any number other than 2, e.g. 3 gives "settings file version 3 !=
// 2; ...".
const std::string kVersionProblem(int v) {
  return "settings file version " + std::to_string(v) +
         " != 2; unknown keys ignored, known keys still read";
}

// Worked rules in the table: 9002.9 truncates to 9002, while 70000 or an oversized number text
// falls back to the default with a problem. panel_port allows 0 but udp_port does not. Problems
// list the version first, then unknown keys sorted ("Alpha" before "zeta"), then fields in field
// order. A non-object file is ignored whole.
INSTANTIATE_TEST_SUITE_P(
    Rules, FromMapping,
    ::testing::Values(
        // An empty object is the defaults; an absent version is no problem.
        MappingCase{"{}",
                    R"({"ws_port": 8765, "udp_host": "127.0.0.1", "pad_hz": 100.0,
                              "http_enabled": false, "mdns_name": null, "panel_port": 8766})",
                    {}},
        // Ports: numbers truncate, text spells a decimal integer.
        MappingCase{R"({"ws_port": "9000", "http_port": " 8081 ", "udp_port": 9002.9})",
                    R"({"ws_port": 9000, "http_port": 8081, "udp_port": 9002})",
                    {}},
        MappingCase{R"({"ws_port": 70000})",
                    R"({"ws_port": 8765})",
                    {"ws_port: out of range 1-65535; using default 8765"}},
        MappingCase{R"({"ws_port": "99999999999999999999999"})",
                    R"({"ws_port": 8765})",
                    {"ws_port: out of range 1-65535; using default 8765"}},
        MappingCase{R"({"panel_port": 0, "udp_port": 0})",
                    R"({"panel_port": 0, "udp_port": 9001})",
                    {"udp_port: out of range 1-65535; using default 9001"}},
        MappingCase{R"({"panel_port": -1})",
                    R"({"panel_port": 8766})",
                    {"panel_port: out of range 0-65535; using default 8766"}},
        MappingCase{R"({"http_port": "80a", "ws_port": [1], "udp_port": true})",
                    R"({"http_port": 8080, "ws_port": 8765, "udp_port": 9001})",
                    {"ws_port: expected an integer, got an array; using default 8765",
                     "http_port: not an integer: '80a'; using default 8080",
                     "udp_port: expected an integer, got a boolean; using default 9001"}},
        // pad_hz: a real in 1..1000; NaN is out of range.
        MappingCase{R"({"pad_hz": "250"})", R"({"pad_hz": 250.0})", {}},
        MappingCase{R"({"pad_hz": 1000})", R"({"pad_hz": 1000.0})", {}},
        MappingCase{R"({"pad_hz": 0.5})",
                    R"({"pad_hz": 100.0})",
                    {"pad_hz: out of range 1-1000; using default 100.0"}},
        MappingCase{R"({"pad_hz": NaN})",
                    R"({"pad_hz": 100.0})",
                    {"pad_hz: out of range 1-1000; using default 100.0"}},
        MappingCase{R"({"pad_hz": "fast"})",
                    R"({"pad_hz": 100.0})",
                    {"pad_hz: not a number: 'fast'; using default 100.0"}},
        // Choices: the file accepts fewer than the command line.
        MappingCase{R"({"gamepad": "uinput", "gui": "macos"})",
                    R"({"gamepad": "auto", "gui": "auto"})",
                    {"gamepad: expected one of ('auto', 'vgamepad', 'mock'); using default 'auto'",
                     "gui: expected one of ('auto', 'win32', 'none'); using default 'auto'"}},
        MappingCase{
            R"({"gamepad": "mock", "gui": "none"})", R"({"gamepad": "mock", "gui": "none"})", {}},
        // The token: null or the token shape.
        MappingCase{R"({"pair_token": "abcdefghijklmnop_-0123"})",
                    R"({"pair_token": "abcdefghijklmnop_-0123"})",
                    {}},
        MappingCase{R"({"pair_token": "short"})",
                    R"({"pair_token": null})",
                    {"pair_token: not a url-safe token of 16-128 chars; using default None"}},
        MappingCase{R"({"pair_token": "abcdefghijklmnop=0123"})",
                    R"({"pair_token": null})",
                    {"pair_token: not a url-safe token of 16-128 chars; using default None"}},
        MappingCase{R"({"pair_token": null})", R"({"pair_token": null})", {}},
        // Booleans must be JSON booleans.
        MappingCase{R"({"http_enabled": "yes", "mdns_enabled": 1, "start_with_os": true})",
                    R"({"http_enabled": false, "mdns_enabled": true, "start_with_os": true})",
                    {"http_enabled: expected true or false; using default False",
                     "mdns_enabled: expected true or false; using default True"}},
        // Texts: empty or null is absent, which leaves the command line's default.
        MappingCase{R"({"udp_host": "", "mdns_name": "", "mdns_interface": "eth0"})",
                    R"({"udp_host": null, "mdns_name": null, "mdns_interface": "eth0"})",
                    {}},
        MappingCase{R"({"udp_host": 5, "mdns_name": null})",
                    R"({"udp_host": "127.0.0.1", "mdns_name": null})",
                    {"udp_host: expected a string; using default '127.0.0.1'"}},
        // Versions: 2 in any number form is current; others are read like 2.
        MappingCase{R"({"version": 2.0, "ws_port": 9000})", R"({"ws_port": 9000})", {}},
        MappingCase{
            R"({"version": 3, "ws_port": 9000})", R"({"ws_port": 9000})", {kVersionProblem(3)}},
        MappingCase{R"({"version": "2"})",
                    "{}",
                    {"settings file version '2' != 2; unknown keys ignored, known keys still "
                     "read"}},
        // Version 1: the panel's port and open-on-start are not carried over.
        MappingCase{R"({"version": 1, "panel_port": 9000, "panel_open_on_start": false,
                        "ws_port": 9100})",
                    R"({"panel_port": 8766, "panel_open_on_start": true, "ws_port": 9100})",
                    {kVersionProblem(1),
                     "panel_open_on_start: not carried over from a version 1 settings file; "
                     "using the current default. set it again in the panel to keep it",
                     "panel_port: not carried over from a version 1 settings file; using the "
                     "current default. set it again in the panel to keep it"}},
        // Problem order: version, unknown keys (sorted), fields in field order.
        MappingCase{
            R"({"zeta": 1, "gui": "x", "Alpha": 2, "ws_port": 0, "version": 5})",
            R"({"ws_port": 8765, "gui": "auto"})",
            {kVersionProblem(5), "Alpha: unknown setting, ignored",
             "zeta: unknown setting, ignored", "ws_port: out of range 1-65535; using default 8765",
             "gui: expected one of ('auto', 'win32', 'none'); using default 'auto'"}},
        MappingCase{"[]",
                    R"({"ws_port": 8765})",
                    {"settings file is not a json object; ignoring all of it"}},
        MappingCase{"null", "{}", {"settings file is not a json object; ignoring all of it"}}));

// ---- the file ----

class SettingsFile : public ::testing::Test {
 protected:
  // Each test gets its own folder, removed in TearDown with everything saved in it.
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path() const { return dir_ / "settings.json"; }
  // An empty object means there are no machine defaults, so loading a missing file gives the
  // built-in defaults.
  static json::Value no_machine() { return json::Value(json::Object{}); }
  fs::path dir_;
};

TEST_F(SettingsFile, SavesTheExactLayoutOwnerOnlyAndReadsItBack) {
  Settings s;
  s.mdns_name = "Rig \xc3\xa9";  // é: written as a \u escape
  s.pair_token = "abcdefghijklmnopqrstuv";
  s.pad_hz = 250.0;
  fs::path sub = dir_ / "a" / "b" / "settings.json";  // missing parents are made
  // save returns the path it wrote, and it creates the two missing parent folders first.
  EXPECT_EQ(save(s, sub), sub);

  EXPECT_EQ(read_bytes(sub), R"({
  "gamepad": "auto",
  "gui": "auto",
  "gui_enabled": true,
  "http_enabled": false,
  "http_port": 8080,
  "mdns_enabled": true,
  "mdns_interface": null,
  "mdns_name": "Rig \u00e9",
  "pad_hz": 250.0,
  "pair_token": "abcdefghijklmnopqrstuv",
  "panel_enabled": true,
  "panel_open_on_start": true,
  "panel_port": 8766,
  "require_pair_token": true,
  "start_with_os": false,
  "udp_host": "127.0.0.1",
  "udp_port": 9001,
  "update_check": true,
  "version": 2,
  "ws_port": 8765
}
)");
  EXPECT_EQ(fs::status(sub).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(temp_files(sub.parent_path()).empty());

  Settings back = load(sub, no_machine);
  EXPECT_EQ(back, s);
  EXPECT_TRUE(back.problems().empty());
}

// to_json keeps field order: 20 members, ws_port first, pair_token at index 16 and version 2 last.
// The sorted layout of the file therefore comes from save. The redacted form shows null for no
// token and "<set>" for a token, and never the token text.
TEST_F(SettingsFile, JsonFormsKeepFieldOrderAndRedactTheToken) {
  Settings s;
  json::Value j = s.to_json();
  const json::Object& members = j.as_object();
  ASSERT_EQ(members.size(), 20u);
  EXPECT_EQ(members.front().first, "ws_port");
  EXPECT_EQ(members[16].first, "pair_token");
  EXPECT_EQ(members.back(), json::Member("version", 2));
  EXPECT_TRUE(s.redacted().find("pair_token")->is_null());

  s.pair_token = "abcdefghijklmnopqrstuv";
  EXPECT_EQ(*s.to_json().find("pair_token"), json::Value("abcdefghijklmnopqrstuv"));
  EXPECT_EQ(*s.redacted().find("pair_token"), json::Value("<set>"));
  EXPECT_EQ(json::dump(s.redacted()).find("abcdefghijklmnopqrstuv"), std::string::npos);
}

// load never throws. A missing file is seeded from machine defaults and not written. An existing
// file ignores machine defaults, e.g. "{}" gives 8765, not 9100. Broken JSON gives defaults and
// one problem. Bad UTF-8 or a folder in place of the file gives defaults and no problem.
TEST_F(SettingsFile, LoadNeverFails) {
  const json::Value machine = parse(R"({"ws_port": 9100})");
  // Passed to load as a function; it returns the captured object each time it is called.
  auto machine_fn = [&] { return machine; };

  // Missing: seeded from the machine defaults, and nothing is written.
  Settings missing = load(path(), machine_fn);
  EXPECT_EQ(missing.ws_port, 9100);
  EXPECT_FALSE(fs::exists(path()));

  // An existing file is never overridden by machine defaults.
  write_bytes(path(), "{}");
  EXPECT_EQ(load(path(), machine_fn).ws_port, 8765);

  write_bytes(path(), R"({"ws_port": 9001)");
  Settings broken = load(path(), machine_fn);
  EXPECT_EQ(broken, Settings{});
  ASSERT_EQ(broken.problems().size(), 1u);
  // The prefix and suffix are fixed, while the parser's message between them is not, so only the
  // two ends are compared.
  EXPECT_EQ(broken.problems()[0].rfind("settings file is not valid json (", 0), 0u)
      << broken.problems()[0];
  EXPECT_TRUE(broken.problems()[0].ends_with("); using defaults")) << broken.problems()[0];

  // Not UTF-8, or not a readable file: defaults and no problem.
  write_bytes(path(), "{\"mdns_name\": \"\xff\xfe\"}");
  Settings bad_utf8 = load(path(), machine_fn);
  EXPECT_EQ(bad_utf8, Settings{});
  EXPECT_TRUE(bad_utf8.problems().empty());

  fs::remove(path());
  fs::create_directory(path());
  Settings directory = load(path(), machine_fn);
  EXPECT_EQ(directory, Settings{});
  EXPECT_TRUE(directory.problems().empty());
}

// Linux uses OSTREL_CONFIG_DIR as is when non-empty, then XDG_CONFIG_HOME plus the app folder,
// then HOME/.config. macOS ignores XDG and uses Application Support. Windows uses APPDATA and
// falls back to HOME when it is empty.
TEST(ConfigDir, FollowsTheEnvironmentPerSystem) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* platform;
    const char* expected;
  };
  const Case cases[] = {
      {{{"OSTREL_CONFIG_DIR", "/cfg"}, {"XDG_CONFIG_HOME", "/x"}}, "linux", "/cfg"},
      {{{"OSTREL_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       "linux",
       "/x/ostrel-companion"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "linux", "/h/.config/ostrel-companion"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}},
       "darwin",
       "/h/Library/Application Support/ostrel-companion"},
      {{{"APPDATA", "/roaming"}, {"HOME", "/h"}}, "win32", "/roaming/ostrel-companion"},
      {{{"APPDATA", ""}, {"HOME", "/h"}}, "win32", "/h/ostrel-companion"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config_dir(fake_env(c.env), c.platform), fs::path(c.expected)) << c.expected;
  }
}

// ---- machine-wide defaults ----

TEST(MachineDefaults, OnlySeedABrandNewFile) {
  struct Case {
    // Raw text of the variable; nullopt leaves it out of the environment altogether.
    std::optional<std::string> env;  // OSTREL_MACHINE_DEFAULTS
    // What machine_defaults must return, before any validation.
    const char* expected_defaults;
    int ws_port;
    int udp_port;
    std::vector<std::string> problems;
  };
  // In the first case udp_port is not among the returned defaults, so seeding keeps 9001. In the
  // second case 70000 passes through raw, but seeding rejects it with a problem prefixed "machine
  // default: ". Empty, non-object or broken JSON gives an empty object and no problem.
  const Case cases[] = {
      {R"({"ws_port": 9100, "udp_port": 1, "http_enabled": true})",
       R"({"ws_port": 9100, "http_enabled": true})",
       9100,
       9001,
       {}},
      {R"({"ws_port": 70000})",
       R"({"ws_port": 70000})",
       8765,
       9001,
       {"machine default: ws_port: out of range 1-65535; using default 8765"}},
      {"", "{}", 8765, 9001, {}},
      {"[1, 2]", "{}", 8765, 9001, {}},
      {"{not json", "{}", 8765, 9001, {}},
      // Unset: the system's own source, which has none on this system.
      {std::nullopt, "{}", 8765, 9001, {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // Each case starts from an empty environment, so only this variable can affect the result.
    if (c.env) vars["OSTREL_MACHINE_DEFAULTS"] = *c.env;
    json::Value machine = machine_defaults(fake_env(vars));
    EXPECT_EQ(machine, parse(c.expected_defaults)) << c.env.value_or("(unset)");
    // Seeding validates like a file load, so an invalid machine value falls back to the built-in
    // default.
    Settings seeded = seeded_defaults(machine);
    EXPECT_EQ(seeded.ws_port, c.ws_port);
    EXPECT_EQ(seeded.udp_port, c.udp_port);
    EXPECT_EQ(seeded.problems(), c.problems);
  }
}

// Registry booleans become JSON booleans: 0 and "" give false, while 2 or a non-empty text give
// true. A port text stays text for later validation. update_check with 0 and the unknown key do
// not appear in the result.
TEST(MachineDefaults, RegistryValuesBecomeDefaults) {
  struct Case {
    const char* values;  // as read from the registry: numbers (DWORD) or texts
    const char* defaults;
  };
  const Case cases[] = {
      {R"({"ws_port": 9100, "http_port": "8090", "http_enabled": 0, "update_check": 0,
           "other": "x"})",
       R"({"ws_port": 9100, "http_port": "8090", "http_enabled": false})"},
      {R"({"http_enabled": 2})", R"({"http_enabled": true})"},
      {R"({"http_enabled": ""})", R"({"http_enabled": false})"},
      {R"({"http_enabled": "yes"})", R"({"http_enabled": true})"},
  };
  for (const Case& c : cases) {
    const json::Value values = parse(c.values);
    EXPECT_EQ(registry_values_to_defaults(values.as_object()), parse(c.defaults)) << c.values;
  }
}

// ---- precedence ----

TEST(ExplicitlySet, OnlyFullFlagsWithOrWithoutValue) {
  // The first entry is the program name. "--pan" is an abbreviation, and "none" and "8000" are
  // values.
  const std::vector<std::string> argv = {
      "ostrel-companion", "--ws-port=9000", "--no-mdns", "--gui", "none", "--pan", "8000"};
  // A name counts when written whole, with or without "=value".
  EXPECT_TRUE(explicitly_set(argv, {"--ws-port"}));
  EXPECT_TRUE(explicitly_set(argv, {"--http-port", "--no-mdns"}));
  EXPECT_TRUE(explicitly_set(argv, {"--gui"}));
  // "--pan" was typed, but a prefix never counts for the full --panel-port.
  EXPECT_FALSE(explicitly_set(argv, {"--panel-port"}));  // abbreviations do not count
  EXPECT_FALSE(explicitly_set(argv, {"--ws"}));
  EXPECT_FALSE(explicitly_set(argv, {"--http-port"}));
  // The parser's record agrees.
  auto typed = typed_flags(argv);
  EXPECT_EQ(typed,
            (std::set<std::string, std::less<>>{"--ws-port", "--no-mdns", "--gui", "--pan"}));
}

// A typed option beats the file, which beats the built-in default.
TEST(ApplyToNamespace, TypedOptionBeatsFileBeatsDefault) {
  // Each argv holds only option names. For each typed name the loop below sets a fixed value, so
  // the expectation can tell a typed value from the file's.
  struct Case {
    std::vector<std::string> argv;
    const char* file;
    int ws_port;
    std::string udp_host;
    std::optional<std::string> mdns_name;
    bool no_mdns;
    bool no_http;
    bool no_pair_token;
  };
  const Case cases[] = {
      // Nothing typed, fresh file: the page is off (http_enabled false).
      {{}, "{}", 8765, "127.0.0.1", std::nullopt, false, true, false},
      {{"--ws-port=9000"},
       R"({"ws_port": 9100})",
       9000,
       "127.0.0.1",
       std::nullopt,
       false,
       true,
       false},
      {{},
       R"({"ws_port": 9100, "http_enabled": true})",
       9100,
       "127.0.0.1",
       std::nullopt,
       false,
       false,
       false},
      {{"--no-mdns"},
       R"({"mdns_enabled": true})",
       8765,
       "127.0.0.1",
       std::nullopt,
       true,
       true,
       false},
      {{},
       R"({"mdns_enabled": false, "require_pair_token": false})",
       8765,
       "127.0.0.1",
       std::nullopt,
       true,
       true,
       true},
      // Absent texts leave the command line's values.
      {{},
       R"({"udp_host": "", "mdns_name": null})",
       8765,
       "127.0.0.1",
       std::nullopt,
       false,
       true,
       false},
      {{},
       R"({"udp_host": "0.0.0.0", "mdns_name": "Den"})",
       8765,
       "0.0.0.0",
       "Den",
       false,
       true,
       false},
      {{"--udp-host", "--mdns-name"},
       R"({"udp_host": "0.0.0.0", "mdns_name": "Den"})",
       8765,
       "10.0.0.9",
       "Rig",
       false,
       true,
       false},
  };
  for (const Case& c : cases) {
    Options args;
    // The typed set is built exactly as the parser records it, so was_typed below answers as it
    // would after a real parse.
    args.typed = typed_flags(c.argv);
    if (args.was_typed("--ws-port")) args.ws_port = 9000;
    if (args.was_typed("--udp-host")) args.udp_host = "10.0.0.9";
    if (args.was_typed("--mdns-name")) args.mdns_name = "Rig";
    if (args.was_typed("--no-mdns")) args.no_mdns = true;
    // Changes args in place; the returned value is not needed here.
    apply_to_namespace(from_mapping(parse(c.file)), args);
    SCOPED_TRACE(c.file);
    EXPECT_EQ(args.ws_port, c.ws_port);
    EXPECT_EQ(args.udp_host, c.udp_host);
    EXPECT_EQ(args.mdns_name, c.mdns_name);
    EXPECT_EQ(args.no_mdns, c.no_mdns);
    EXPECT_EQ(args.no_http, c.no_http);
    EXPECT_EQ(args.no_pair_token, c.no_pair_token);
  }
}

// Every settings-backed field gets a value that differs from its default, and the empty problem
// list shows that all of them are valid. A switch is the inverse of its *_enabled key, e.g.
// http_enabled true turns no_http off even though args had it on.
TEST(ApplyToNamespace, EveryValuedFieldAndSwitchComesFromTheFileWhenNotTyped) {
  Settings s = from_mapping(parse(R"({"ws_port": 1001, "http_port": 1002, "udp_host": "h",
      "udp_port": 1003, "pad_hz": 50, "gamepad": "mock", "mdns_name": "n",
      "mdns_interface": "i", "gui": "none", "panel_port": 1004, "http_enabled": true,
      "mdns_enabled": false, "gui_enabled": false, "panel_enabled": false,
      "require_pair_token": false, "update_check": false})"));
  ASSERT_TRUE(s.problems().empty());
  Options args;
  args.no_http = true;  // a switch's command-line value never survives an untyped flag
  apply_to_namespace(s, args);
  EXPECT_EQ(args.ws_port, 1001);
  EXPECT_EQ(args.http_port, 1002);
  EXPECT_EQ(args.udp_host, "h");
  EXPECT_EQ(args.udp_port, 1003);
  EXPECT_EQ(args.pad_hz, 50.0);
  EXPECT_EQ(args.gamepad, "mock");
  EXPECT_EQ(args.mdns_name, "n");
  EXPECT_EQ(args.mdns_interface, "i");
  EXPECT_EQ(args.gui, "none");
  EXPECT_EQ(args.panel_port, 1004);
  EXPECT_FALSE(args.no_http);
  EXPECT_TRUE(args.no_mdns);
  EXPECT_TRUE(args.no_gui);
  EXPECT_TRUE(args.no_panel);
  EXPECT_TRUE(args.no_pair_token);
  EXPECT_TRUE(args.no_update_check);
  EXPECT_FALSE(args.no_usb);  // not a settings-backed switch
}

// A typed --open-panel always opens the panel. Otherwise --autostart keeps it closed, and only
// then does panel_open_on_start decide. E.g. not typed, autostart and open-on-start together give
// false.
TEST(ApplyToNamespace, OpeningThePanelAtStart) {
  struct Case {
    bool typed_open, autostart, open_on_start, expected;
  };
  const Case cases[] = {
      {false, false, true, true}, {false, false, false, false}, {false, true, true, false},
      {true, true, false, true},  {true, false, false, true},
  };
  for (const Case& c : cases) {
    Options args;
    if (c.typed_open) {
      args.typed.insert("--open-panel");
      args.open_panel = true;
    }
    if (c.autostart) {
      args.typed.insert("--autostart");
      args.autostart = true;
    }
    Settings s;
    s.panel_open_on_start = c.open_on_start;
    EXPECT_EQ(apply_to_namespace(s, args).open_panel, c.expected)
        << c.typed_open << c.autostart << c.open_on_start;
  }
}

// ---- a save loses nothing ----

// A tiny tmpfs of our own, so the tests can fill it or make it read-only.
class SaveFailure : public ::testing::Test {
 protected:
  // Mounts a 16 KiB tmpfs over the test folder, so filling it or making it read-only is quick. The
  // baseline file (port 9100 with a token) is saved and its bytes kept, and fresh_ differs by its
  // port.
  void SetUp() override {
    dir_ = make_temp_dir();
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
      int err = errno;
      // Without a mount the empty folder is removed now. mounted_ stays false, so TearDown does
      // not try to unmount.
      fs::remove(dir_);
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(err)
                   << "); needs root or CAP_SYS_ADMIN";
    }
    mounted_ = true;
    old_.ws_port = 9100;
    old_.pair_token = "abcdefghijklmnopqrstuv";
    save(old_, path());
    old_bytes_ = read_bytes(path());
    fresh_.ws_port = 9200;
  }
  void TearDown() override {
    // MNT_DETACH unmounts even if something still holds the mount, after which remove_all deletes
    // the plain folder underneath.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }
  fs::path path() const { return dir_ / "settings.json"; }

  // The old file must be unchanged to the byte, with no temporary file beside it, and it must
  // still load as the old settings.
  void expect_old_file_intact() {
    EXPECT_EQ(read_bytes(path()), old_bytes_);
    EXPECT_TRUE(temp_files(dir_).empty());
    EXPECT_EQ(load(path()), old_);
  }

  fs::path dir_;
  bool mounted_ = false;
  Settings old_, fresh_;
  std::string old_bytes_;
};

// The filler writes up to 64 blocks of 1 KiB, far more than 16 KiB, so the disk is full before
// save runs. Save must then fail with ENOSPC, and the filler is removed before the old file is
// checked.
TEST_F(SaveFailure, FullDiskKeepsTheOldFile) {
  {
    // Fill every remaining block.
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    std::string block(1024, 'x');
    // Flushing after each block makes a full disk show up inside the loop, so the stream turns
    // false and the loop stops.
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size()), filler.flush();
  }
  try {
    save(fresh_, path());
    FAIL() << "save succeeded on a full file system";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
  }
  fs::remove(dir_ / "filler");
  expect_old_file_intact();
}

TEST_F(SaveFailure, ReadOnlyFolderKeepsTheOldFile) {
  // Remounting read-only in place keeps the saved file but refuses any new write, so save must
  // fail with EROFS.
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=16k"), 0)
      << std::strerror(errno);
  try {
    save(fresh_, path());
    FAIL() << "save succeeded in a read-only folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EROFS) << e.what();
  }
  expect_old_file_intact();
}

// The last step failing (the target is a folder) still removes the temporary file.
TEST(SaveFailureNoMount, FailedRenameRemovesTheTemporaryFile) {
  // A folder named like the target makes the final rename fail. The folder inside it lets the test
  // confirm the target folder survives with its content.
  fs::path dir = make_temp_dir();
  fs::create_directories(dir / "settings.json" / "keep");
  EXPECT_THROW(save(Settings{}, dir / "settings.json"), std::system_error);
  EXPECT_TRUE(temp_files(dir).empty());
  EXPECT_TRUE(fs::is_directory(dir / "settings.json" / "keep"));
  fs::remove_all(dir);
}

// Kill a process that saves in a loop, many times, at random moments: the
// file is always one of the versions written, complete.
TEST(SaveStress, SigkillAtRandomMomentsNeverLeavesAPartialFile) {
  constexpr int KILLS = 300;
  // Kills land anywhere in the first few saves of each child: the delay is
  // drawn up to this many times the time one save takes on this machine.
  constexpr int SAVES_SPANNED = 2;
  fs::path dir = make_temp_dir();
  fs::path path = dir / "settings.json";

  // Two versions whose texts differ, the first padded by a 300-character name so a save spends
  // longer writing.
  Settings a, b;
  a.ws_port = 1111;
  a.mdns_name = std::string(300, 'a');  // a few hundred bytes more to write
  b.ws_port = 2222;
  b.pair_token = "abcdefghijklmnopqrstuv";
  // The exact bytes a save of each version writes, which every file seen after a kill must equal.
  const std::string text_a = settings_file_text(a), text_b = settings_file_text(b);
  // The file exists as version a before any child runs, so every read finds one of the two texts.
  save(a, path);

  // Placed in a shared anonymous mapping so that counters the children write are visible to the
  // parent after fork. Atomics because both processes touch them at once.
  struct Shared {
    // Total saves completed across all children.
    std::atomic<std::uint64_t> saves;
    // 1 while a child is inside save, so the parent can count kills that landed mid-save.
    std::atomic<int> in_save;
    // Set after each completed save; the parent waits for it to start timing.
    std::atomic<int> started;
  };
  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // Constructs the counters in the mapping; {} starts all three at zero.
  auto* shared = new (mem) Shared{};

  std::random_device seed_source;
  // The seed goes into every failure message and the summary so a run can be repeated.
  const unsigned seed = seed_source();
  std::mt19937 rng(seed);
  constexpr int TIMED_SAVES = 5;
  auto start = std::chrono::steady_clock::now();
  // The average of five saves sets the delay range: 0 to twice the larger of that time and 100 µs,
  // e.g. 300 µs per save gives 0–600 µs.
  for (int i = 0; i < TIMED_SAVES; ++i) save(a, path);
  const auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count() /
                       TIMED_SAVES;
  std::uniform_int_distribution<long> delay(0, SAVES_SPANNED * std::max<long>(save_us, 100));
  int saw_a = 0, saw_b = 0;
  int mid_save = 0;
  for (int i = 0; i < KILLS; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child saves b, a, b, ... until it is killed. Any exception exits with 3, so the parent's
    // WIFSIGNALED check fails instead of passing quietly.
    if (pid == 0) {
      try {
        for (std::uint64_t n = 0;; ++n) {
          shared->in_save.store(1);
          save(n % 2 == 0 ? b : a, path);
          shared->in_save.store(0);
          shared->saves.fetch_add(1);
          shared->started.store(1);
        }
      } catch (...) {
        ::_exit(3);  // the parent sees an exit, not the kill it expects
      }
    }
    // The delay counts from the end of the child's first save, not from the
    // fork: a new process's first save is slow in ways that vary with the
    // machine's load and the build (page faults, sanitizers).
    while (shared->started.load() == 0) ::usleep(20);
    // Cleared before the delay, so the next round's wait sees only the next child's signal.
    shared->started.store(0);
    ::usleep(static_cast<useconds_t>(delay(rng)));  // picks the moment of the kill
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // exchange reads and clears the flag, so a killed child's 1 is counted once and not carried
    // into the next round.
    mid_save += shared->in_save.exchange(0);

    std::string now = read_bytes(path);
    // After every kill the file must be one complete version, never a mix or a truncation.
    ASSERT_TRUE(now == text_a || now == text_b) << "after kill " << i << " (seed " << seed << "):\n"
                                                << now;
    (now == text_a ? saw_a : saw_b) += 1;
  }
  // The last surviving file must also load without any problem.
  EXPECT_EQ(load(path).problems(), std::vector<std::string>{});
  // A killed save cannot remove its own temporary file; count what was left.
  std::size_t left = temp_files(dir).size();
  std::cout << "[stress] " << KILLS << " kills (seed " << seed << "), " << mid_save
            << " inside a save, " << shared->saves.load() << " saves completed, one save "
            << save_us << " us; file held the first version " << saw_a << " times, the second "
            << saw_b << " times; " << left << " temporary files left by killed saves\n";
  RecordProperty("kills", KILLS);
  RecordProperty("kills_inside_save", mid_save);
  // Shows that kills really landed inside save, where a partial file could appear, so the test
  // exercised the case it guards.
  EXPECT_GT(mid_save, 0);
  EXPECT_GT(saw_b, 0);  // some kills came after a completed rename
  ::munmap(mem, sizeof(Shared));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::shell
