#include "shell/cli.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "pairing/pairing.hpp"
#include "support/local_server.hpp"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

// Holds the parser's result together with everything it wrote to standard output and standard
// error, so one value answers both "what was parsed" and "what was printed".
struct ParseRun {
  ParsedCommandLine parsed;
  std::string out, err;
};

// Calls the vector form of the parser on two string streams, then copies their text out once the
// call has returned.
ParseRun parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // The stream fields start empty and are filled only after the call, because the streams hold
  // nothing until parse_command_line has run.
  ParseRun r{parse_command_line(args, out, err), {}, {}};
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Help is a clean exit: code 0, no options to run with, nothing on standard error. Every public
// option must appear in the help text, and the hidden HID self-test must not.
TEST(CommandLine, HelpExitsZeroAndHidesTheHidSelfTest) {
  const ParseRun r = parse({"--help"});
  EXPECT_EQ(r.parsed.exit_code, 0);
  EXPECT_FALSE(r.parsed.options.has_value());
  EXPECT_TRUE(r.err.empty());
  // Each name is searched as a plain substring of the help text; streaming the name into the
  // failure message shows which one is missing.
  for (const char* option : {"--ws-port",
                             "--http-port",
                             "--no-http",
                             "--udp-host",
                             "--udp-port",
                             "--pad-hz",
                             "--gamepad",
                             "--no-mdns",
                             "--mdns-name",
                             "--mdns-interface",
                             "--no-usb",
                             "--usb-port",
                             "--gui",
                             "--no-gui",
                             "--panel-port",
                             "--no-panel",
                             "--open-panel",
                             "--autostart",
                             "--allow-second-instance",
                             "--no-pair-token",
                             "--readback-test",
                             "--readback-self-test",
                             "--no-update-check"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(r.out.find("--selftest-hid"), std::string::npos);
  EXPECT_NE(r.out.find("ostrel-companion"), std::string::npos);
  EXPECT_NE(r.out.find("8765"), std::string::npos);  // defaults are shown
  EXPECT_NE(r.out.find("On Windows, run it in the foreground of a remote shell"),
            std::string::npos);
  EXPECT_NE(r.out.find("kills background process trees"), std::string::npos);
}

// Every case must give EXIT_USAGE, no options and an empty standard output, plus an error text
// that names the bad piece and carries the usage line.
TEST(CommandLine, UnparseableCommandLinesExitTwoWithUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const char* says;  // part of the error message
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"stray"}, "stray"},
      {{"--ws"}, "--ws"},  // no abbreviations: they would not count as typed
      {{"--ws-port", "abc"}, "--ws-port"},
      {{"--ws-port"}, "--ws-port"},
      {{"--ws-port", "70000"}, "--ws-port"},
      {{"--gamepad", "joystick"}, "joystick"},
      {{"--gui", "qt"}, "qt"},
      {{"--pad-hz", "0"}, "the pad rate must be a positive number"},
      {{"--pad-hz", "-5"}, "the pad rate must be a positive number"},
      {{"--pad-hz=nan"}, "the pad rate must be a positive number"},
      {{"--pad-hz", "fast"}, "--pad-hz"},
      {{"--readback-test", "soon"}, "--readback-test"},
      {{"--selftest-hid"}, "N missing"},  // hidden, so named by its value only
  };
  for (const auto& c : cases) {
    const ParseRun r = parse(c.args);
    // The label joins the first two arguments, e.g. "--ws-port 70000", so failing cases that share
    // a first argument can be told apart.
    const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.parsed.exit_code, EXIT_USAGE) << label;
    EXPECT_FALSE(r.parsed.options.has_value()) << label;
    EXPECT_TRUE(r.out.empty()) << label;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << label << "\n" << r.err;
    EXPECT_NE(r.err.find("Usage: ostrel-companion"), std::string::npos) << label;
  }
}

// Absent gives no value, a bare flag gives 3.0 seconds, and a value may follow as the next
// argument or after "=". An argument that starts with "--" is never taken as the value.
TEST(CommandLine, ReadbackTestTakesAnOptionalNumberOfSeconds) {
  struct Case {
    std::vector<std::string> args;
    std::optional<double> seconds;
  } cases[] = {
      {{}, std::nullopt},
      {{"--readback-test"}, 3.0},
      {{"--readback-test", "5"}, 5.0},
      {{"--readback-test=7.5"}, 7.5},
      {{"--readback-test", "--readback-self-test"}, 3.0},  // the next option is not swallowed
      {{"--readback-self-test", "--readback-test"}, 3.0},
  };
  for (const auto& c : cases) {
    const ParseRun r = parse(c.args);
    // ASSERT ends the whole test at the first case that fails to parse, since the next line
    // dereferences options.
    ASSERT_TRUE(r.parsed.options.has_value()) << r.err;
    EXPECT_EQ(r.parsed.options->readback_test, c.seconds) << ::testing::PrintToString(c.args);
  }
  // Besides leaving the default of 3.0, the option after a bare --readback-test must still be
  // parsed as its own switch.
  EXPECT_TRUE(
      parse({"--readback-test", "--readback-self-test"}).parsed.options->readback_self_test);
}

// The defaults come first: ws_port 8765, the optional fields unset and no typed names. Then every
// option is given once, in both the separate-value and "=" forms, and each must land in its own
// field.
TEST(CommandLine, EveryOptionReachesItsField) {
  const ParseRun defaults = parse({});
  ASSERT_TRUE(defaults.parsed.options);
  const Options& d = *defaults.parsed.options;
  EXPECT_EQ(d.ws_port, 8765);
  EXPECT_EQ(d.readback_test, std::nullopt);
  EXPECT_EQ(d.selftest_hid, std::nullopt);
  EXPECT_EQ(d.mdns_name, std::nullopt);
  EXPECT_TRUE(d.typed.empty());

  const ParseRun r = parse({"--ws-port",
                            "9000",
                            "--http-port=9001",
                            "--no-http",
                            "--udp-host",
                            "0.0.0.0",
                            "--udp-port",
                            "9002",
                            "--pad-hz",
                            "250.5",
                            "--gamepad",
                            "mock",
                            "--no-mdns",
                            "--mdns-name",
                            "Sim PC",
                            "--mdns-interface=eth0",
                            "--no-usb",
                            "--usb-port",
                            "9003",
                            "--gui",
                            "none",
                            "--no-gui",
                            "--panel-port",
                            "0",
                            "--no-panel",
                            "--open-panel",
                            "--autostart",
                            "--allow-second-instance",
                            "--no-pair-token",
                            "--selftest-hid",
                            "4",
                            "--no-update-check"});
  ASSERT_TRUE(r.parsed.options) << r.err;
  const Options& o = *r.parsed.options;
  EXPECT_EQ(o.ws_port, 9000);
  EXPECT_EQ(o.http_port, 9001);
  EXPECT_TRUE(o.no_http);
  EXPECT_EQ(o.udp_host, "0.0.0.0");
  EXPECT_EQ(o.udp_port, 9002);
  EXPECT_DOUBLE_EQ(o.pad_hz, 250.5);
  EXPECT_EQ(o.gamepad, "mock");
  EXPECT_TRUE(o.no_mdns);
  EXPECT_EQ(o.mdns_name, "Sim PC");
  EXPECT_EQ(o.mdns_interface, "eth0");
  EXPECT_TRUE(o.no_usb);
  EXPECT_EQ(o.usb_port, 9003);
  EXPECT_EQ(o.gui, "none");
  EXPECT_TRUE(o.no_gui);
  EXPECT_EQ(o.panel_port, 0);
  EXPECT_TRUE(o.no_panel);
  EXPECT_TRUE(o.open_panel);
  EXPECT_TRUE(o.autostart);
  EXPECT_TRUE(o.allow_second_instance);
  EXPECT_TRUE(o.no_pair_token);
  EXPECT_EQ(o.selftest_hid, 4);
  EXPECT_TRUE(o.no_update_check);
  // Options written with "=" are recorded under the bare name; an option never given is not
  // recorded.
  EXPECT_TRUE(o.was_typed("--http-port"));
  EXPECT_TRUE(o.was_typed("--mdns-interface"));
  EXPECT_FALSE(o.was_typed("--readback-test"));

  // A repeated option: the last one wins, as with most long-option parsers.
  EXPECT_EQ(parse({"--ws-port", "1", "--ws-port", "2"}).parsed.options->ws_port, 2);
}

// The count of 3 includes the program name, which is dropped, so only the two options are parsed.
TEST(CommandLine, ArgvFormSkipsTheProgramName) {
  const char* argv[] = {"ostrel-companion", "--ws-port=9100", "--no-panel"};
  std::ostringstream out, err;
  const ParsedCommandLine p = parse_command_line(3, argv, out, err);
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->ws_port, 9100);
  EXPECT_TRUE(p.options->no_panel);
}

// Dereferences the options without checking, so it is only for argument lists that are expected to
// parse.
Options parsed(const std::vector<std::string>& args) { return *parse(args).parsed.options; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The settings file sits in a config folder that does not exist yet. The first resolve must mint a
// valid token, turn the requirement on, create the folder and save the token.
TEST(ResolveSettings, FirstRunMintsAndSavesATokenOnce) {
  const fs::path file = testing::make_temp_dir() / "config" / "settings.json";
  const ResolvedSettings first = resolve_settings(parsed({}), file);
  ASSERT_TRUE(first.settings.pair_token.has_value());
  EXPECT_TRUE(pairing::valid_token(*first.settings.pair_token));
  EXPECT_TRUE(first.settings.require_pair_token);
  EXPECT_FALSE(first.options.no_pair_token);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(load(file).pair_token, first.settings.pair_token);

  // The next start reads it back and does not mint again.
  const std::string saved = read_text(file);
  const ResolvedSettings second = resolve_settings(parsed({}), file);
  EXPECT_EQ(second.settings.pair_token, first.settings.pair_token);
  EXPECT_EQ(read_text(file), saved);
}

// Both ways of switching the gate off leave no token and set no_pair_token. The file also shows
// the order of precedence: built-in default, then file, then typed option.
TEST(ResolveSettings, NoTokenWhenTheGateIsOff) {
  const fs::path dir = testing::make_temp_dir();
  // Typed --no-pair-token: nothing minted, nothing written.
  const ResolvedSettings typed = resolve_settings(parsed({"--no-pair-token"}), dir / "a.json");
  EXPECT_FALSE(typed.settings.pair_token.has_value());
  EXPECT_TRUE(typed.options.no_pair_token);
  EXPECT_FALSE(fs::exists(dir / "a.json"));

  // The settings switch it off.
  std::ofstream(dir / "b.json")
      << R"({"version": 2, "require_pair_token": false, "ws_port": 9100})";
  const ResolvedSettings from_file = resolve_settings(parsed({}), dir / "b.json");
  EXPECT_FALSE(from_file.settings.pair_token.has_value());
  EXPECT_TRUE(from_file.options.no_pair_token);
  EXPECT_EQ(from_file.options.ws_port, 9100);  // the file beats the default...
  EXPECT_EQ(resolve_settings(parsed({"--ws-port", "9200"}), dir / "b.json").options.ws_port,
            9200);  // ...and a typed option beats the file
}

// The parent path is an ordinary file, so the folder cannot be created. Resolve must not throw,
// and this run still gets a valid token with the requirement on.
TEST(ResolveSettings, AFailedSaveStillGivesThisRunAToken) {
  const fs::path dir = testing::make_temp_dir();
  std::ofstream(dir / "not-a-folder") << "x";
  const fs::path file = dir / "not-a-folder" / "settings.json";  // cannot be created
  const ResolvedSettings r = resolve_settings(parsed({}), file);
  ASSERT_TRUE(r.settings.pair_token.has_value());
  EXPECT_TRUE(pairing::valid_token(*r.settings.pair_token));
  EXPECT_TRUE(r.settings.require_pair_token);
  EXPECT_FALSE(r.options.no_pair_token);
}

// A socket of ours holding a port on 0.0.0.0 (TCP listening, or UDP bound).
struct Held {
  // Descriptor of the socket, closed by the destructor.
  int fd = -1;
  // The port the system picked, read back after bind.
  int port = 0;
  // Binds with sin_port left at zero by the value-initialised address, so the system picks an
  // unused port, and throws if bind or, for TCP, listen fails.
  explicit Held(int type) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    if (type == SOCK_STREAM && listen(fd, 4) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    // getsockname is the only way to learn which port the system chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing releases the port, so a Held that leaves scope frees it for the code under test.
  ~Held() { close(fd); }
};

// A port that was free a moment ago.
int free_port(int type) {
  // The holder is destroyed on return, so the port is already unbound when the caller uses it.
  Held h(type);
  return h.port;
}

// The checks run in order (control link, controller page, telemetry) and report only the first
// port in use, naming its role and the option that changes it.
TEST(PreflightPorts, NamesTheFirstTakenPortInOnePlainSentence) {
  Held ws(SOCK_STREAM);
  Options o;
  o.ws_port = ws.port;
  o.http_port = free_port(SOCK_STREAM);
  o.udp_port = free_port(SOCK_DGRAM);
  EXPECT_EQ(preflight_ports(o),
            "port " + std::to_string(ws.port) +
                " is already in use, so the phone control link cannot start. another program "
                "holds it -- another copy of the companion, a simulator, or something unrelated. "
                "close that program, or start with --ws-port <number> to use a different port.");

  // Both the HTTP and the UDP port are now held, and the message names the HTTP one, which shows
  // it is checked before UDP.
  Held http(SOCK_STREAM);
  Held udp(SOCK_DGRAM);
  o.ws_port = free_port(SOCK_STREAM);
  o.http_port = http.port;
  o.udp_port = udp.port;
  EXPECT_EQ(preflight_ports(o),
            "port " + std::to_string(http.port) +
                " is already in use, so the browser controller page cannot start. another "
                "program holds it -- another copy of the companion, a simulator, or something "
                "unrelated. close that program, or start with --http-port <number> to use a "
                "different port.");

  o.no_http = true;  // the controller page is off: its port is not checked
  o.udp_host = "127.0.0.1";
  EXPECT_EQ(preflight_ports(o),
            "port " + std::to_string(udp.port) +
                " is already in use, so the simulator telemetry listener cannot start. another "
                "program holds it -- another copy of the companion, a simulator, or something "
                "unrelated. close that program, or start with --udp-port <number> to use a "
                "different port.");

  // The page is off and both remaining ports are 0, so nothing is checked and the result is empty.
  o.udp_port = 0;  // 0 is never checked
  o.ws_port = 0;
  EXPECT_EQ(preflight_ports(o), std::nullopt);
  o.ws_port = free_port(SOCK_STREAM);
  o.udp_port = free_port(SOCK_DGRAM);
  // With an explicit loopback bind address and freshly freed ports, no conflict is found.
  EXPECT_EQ(preflight_ports(o, "127.0.0.1"), std::nullopt);
}

// Only "already in use" becomes a sentence. An address this machine does not have, or a host name
// that cannot be resolved, makes the check throw std::system_error.
TEST(PreflightPorts, OtherBindFailuresAreErrors) {
  Options o;
  o.ws_port = free_port(SOCK_STREAM);
  o.no_http = true;
  o.udp_port = 0;
  // An address that is not this machine's.
  EXPECT_THROW(preflight_ports(o, "192.0.2.1"), std::system_error);
  EXPECT_THROW(preflight_ports(o, "no-such-host.invalid"), std::system_error);
}

// The line is printed every time. A box is shown only when a box function is given, with a fixed
// title and the same text, and an exception thrown by the box is swallowed.
TEST(NotifyPilot, PrintsAndShowsTheBoxOnlyWhenOneIsGiven) {
  std::vector<std::string> printed;
  std::vector<std::pair<std::string, std::string>> boxes;
  const LogFn print = [&](std::string_view line) { printed.emplace_back(line); };
  const MessageBoxFn box = [&](std::string_view title, std::string_view text) {
    boxes.emplace_back(title, text);
  };

  notify_pilot("[port] taken", print, box);
  EXPECT_EQ(printed, std::vector<std::string>{"[port] taken"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (std::pair<std::string, std::string>{"Varnel Companion", "[port] taken"}));

  // A default-constructed MessageBoxFn counts as no box: the line is printed and the box count
  // stays at one.
  notify_pilot("[pad] gone", print, MessageBoxFn{});
  EXPECT_EQ(printed.size(), 2u);
  EXPECT_EQ(boxes.size(), 1u);

  // A box that cannot be shown changes nothing.
  EXPECT_NO_THROW(notify_pilot("x", print, [](std::string_view, std::string_view) {
    throw std::runtime_error("no desktop");
  }));
  EXPECT_EQ(printed.size(), 3u);
  // This (Linux) build has no box at all.
  EXPECT_FALSE(platform_message_box());
}

// Windows uses LOCALAPPDATA and falls back to the home folder when it is empty or unset. macOS
// uses HOME/Library/Logs, and Linux uses XDG_CONFIG_HOME or HOME/.config plus the app folder and
// logs. OSTREL_CONFIG_DIR replaces all of that on Linux, with logs directly under it.
TEST(DefaultLogDir, PerPlatform) {
  std::map<std::string, std::string> vars;
  const EnvFn env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  vars = {{"HOME", "/home/pilot"}, {"USERPROFILE", "/home/pilot"}, {"LOCALAPPDATA", "/local"}};
  EXPECT_EQ(default_log_dir(env, "win32"), fs::path("/local/ostrel-companion/logs"));
  // An empty value counts as unset: the result is the same as after erasing the variable.
  vars["LOCALAPPDATA"] = "";
  EXPECT_EQ(default_log_dir(env, "win32"), fs::path("/home/pilot/ostrel-companion/logs"));
  vars.erase("LOCALAPPDATA");
  EXPECT_EQ(default_log_dir(env, "win32"), fs::path("/home/pilot/ostrel-companion/logs"));
  EXPECT_EQ(default_log_dir(env, "darwin"), fs::path("/home/pilot/Library/Logs/ostrel-companion"));
  EXPECT_EQ(default_log_dir(env, "linux"), fs::path("/home/pilot/.config/ostrel-companion/logs"));
  vars["XDG_CONFIG_HOME"] = "/xdg";
  EXPECT_EQ(default_log_dir(env, "linux"), fs::path("/xdg/ostrel-companion/logs"));
  vars["OSTREL_CONFIG_DIR"] = "/cfg";
  EXPECT_EQ(default_log_dir(env, "linux"), fs::path("/cfg/logs"));
}

// Runs `body` in a child process whose standard output and error are `out_fd`
// and `err_fd`; returns its exit code.
template <class F>
int in_child(int out_fd, int err_fd, F body) {
  // Flushing before fork keeps output still buffered in the parent from being copied into the
  // child and written twice.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard output and error in the child become the given descriptors. The body's result goes
    // to _exit, which does not flush stdio, so the body must flush for itself.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can produce.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both streams go to /dev/null, which is not a terminal. A non-packaged run must not redirect or
// create the log. Two packaged runs must create the missing nested folders and append, so the log
// holds both runs in call order, printf and iostream output alike.
TEST(RedirectStreams, PackagedBuildWithoutTerminalAppendsToCompanionLog) {
  const fs::path dir = testing::make_temp_dir() / "logs" / "deep";
  const int devnull = open("/dev/null", O_WRONLY);
  auto run = [&](bool packaged, const char* tag) {
    return in_child(devnull, devnull, [&] {
      const bool redirected = redirect_streams_when_packaged(dir, packaged);
      std::printf("%s printf\n", tag);
      std::cout << tag << " cout" << std::endl;
      std::fprintf(stderr, "%s stderr\n", tag);
      std::cerr << tag << " cerr" << std::endl;
      // Flushes every C stream before the child's _exit, which would otherwise drop buffered
      // printf text.
      std::fflush(nullptr);
      return redirected ? 0 : 1;
    });
  };
  EXPECT_EQ(run(false, "dev"), 1);
  EXPECT_FALSE(fs::exists(dir / "companion.log"));
  EXPECT_EQ(run(true, "one"), 0);
  EXPECT_EQ(run(true, "two"), 0);
  EXPECT_EQ(read_text(dir / "companion.log"),
            "one printf\none cout\none stderr\none cerr\n"
            "two printf\ntwo cout\ntwo stderr\ntwo cerr\n");
  close(devnull);
}

TEST(RedirectStreams, PackagedBuildOnATerminalKeepsItsStreams) {
  const fs::path dir = testing::make_temp_dir();
  // Opens a pseudo-terminal pair so a descriptor can pass as a terminal. grantpt and unlockpt must
  // run before the secondary side can be opened.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  // O_NOCTTY keeps the opened terminal from becoming the test process's controlling terminal.
  const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  // With both streams on the terminal, a packaged build keeps its streams and creates no log.
  EXPECT_EQ(in_child(tty, tty, [&] { return redirect_streams_when_packaged(dir, true) ? 0 : 1; }),
            1);
  EXPECT_FALSE(fs::exists(dir / "companion.log"));
  // One of the two streams not a terminal is enough.
  const int devnull = open("/dev/null", O_WRONLY);
  // Standard output on the terminal but standard error on /dev/null is enough to redirect and
  // create the log.
  EXPECT_EQ(
      in_child(tty, devnull, [&] { return redirect_streams_when_packaged(dir, true) ? 0 : 1; }), 0);
  EXPECT_TRUE(fs::exists(dir / "companion.log"));
  for (int fd : {devnull, tty, master}) close(fd);
}

}  // namespace
}  // namespace ostrel::shell
