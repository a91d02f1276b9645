/*
 * Tests simulator detection from the catalogue down to the polling detector. `match` picks a
 * catalogue entry from a list of process names for one OS, and `list_processes` builds that list
 * from `ps` or `tasklist` output through an injectable command runner. `SimDetector` polls a
 * listing source and reports the matched simulator as JSON with a "since" time. The `Fixture`
 * supplies a fake clock and listing source that tests change between `poll_once` calls.
 */
#include "sims/sims.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace ostrel::sims {
namespace {

// An empty string stands for no simulator, since status is null then.
std::string key_of(const json::Value& status) {
  return status.is_null() ? "" : status.find("key")->as_string();
}

// Later tests index the catalogue by position, so this order is part of the contract. `validate`
// rejects a telemetry value outside its known set with `logic_error`.
TEST(Catalogue, OrderKeysAndTexts) {
  const auto& c = SIMS();
  std::vector<std::string> keys;
  for (const auto& s : c) keys.push_back(s.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"liftoff", "velocidrone", "uncrashed", "drl",
                                            "freerider", "tryp_fpv", "orqa_skydive", "rotor_rush",
                                            "dcl", "kestrune"}));
  EXPECT_EQ(c[8].name, "DCL \xE2\x80\x93 The Game");
  // A controls path may carry an "unknown -- " prefix in place of a real path.
  EXPECT_EQ(c[5].controls_path.rfind("unknown -- ", 0), 0u);
  // Each OS field is either a boolean or the string "unknown".
  EXPECT_EQ(json::dump(c[1].os_support()),
            R"({"windows": "unknown", "macos": "unknown", "linux": "unknown"})");
  EXPECT_EQ(json::dump(c[2].os_support()), R"({"windows": true, "macos": true, "linux": false})");
  Sim bad = c[0];
  bad.telemetry = "sometimes";
  EXPECT_THROW(validate(bad), std::logic_error);
}

// When several simulators are running, catalogue order wins. Uncrashed comes before TRYP in the
// catalogue, so it is chosen even though TRYP is listed first.
TEST(Matching, ByRunningOsOnlyCaseInsensitiveCatalogueOrder) {
  const auto& c = SIMS();
  struct Case {
    std::string os;
    std::vector<std::string> listed;
    std::string want;
  } cases[] = {
      {"windows", {"explorer.exe", "LIFTOFF.EXE"}, "liftoff"},
      {"linux", {"Liftoff.exe"}, ""},  // a Windows name is not matched on Linux
      {"linux", {"bash", "liftoff.x86_64"}, "liftoff"},
      {"macos", {"TrypFPV-Mac-Shipping"}, "tryp_fpv"},
      {"windows", {"TrypFPV-Win64-Shipping.exe", "Uncrashed-Win64-Shipping.exe"}, "uncrashed"},
      {"windows", {}, ""},
  };
  for (const auto& k : cases) {
    const Sim* s = match(c, k.os, k.listed);
    EXPECT_EQ(s ? s->key : "", k.want) << k.os;
  }
  // Any platform name other than win32 or darwin falls back to "linux".
  EXPECT_EQ(os_field("win32"), "windows");
  EXPECT_EQ(os_field("darwin"), "macos");
  EXPECT_EQ(os_field("freebsd"), "linux");
}

TEST(Listing, ParsesPsAndTasklistOutput) {
  // Both separators are handled, so Windows and POSIX paths give the bare file name.
  EXPECT_EQ(base_name("/Applications/TRYP.app/Contents/MacOS/TrypFPV-Mac-Shipping"),
            "TrypFPV-Mac-Shipping");
  EXPECT_EQ(base_name("C:\\Games\\Liftoff.exe"), "Liftoff.exe");
  // Only the first quoted field of each line is kept, and blank CRLF lines are skipped; the comma
  // inside "1,204 K" does not disturb this.
  EXPECT_EQ(parse_tasklist_csv("\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n\r\n"
                               "\"Liftoff.exe\",\"4242\",\"Console\",\"1\",\"1,204 K\"\r\n"),
            (std::vector<std::string>{"System Idle Process", "Liftoff.exe"}));

  std::vector<std::vector<std::string>> calls;
  CommandRunner fake = [&](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    calls.push_back(argv);
    EXPECT_EQ(limit, std::chrono::milliseconds(5000));
    if (argv[2] == "comm=")
      return std::optional<std::string>("  systemd\n/usr/bin/Liftoff.x86_6\n\n");
    return std::optional<std::string>(
        "/sbin/init splash\n/opt/Liftoff/Liftoff.x86_64 -screen-fullscreen 1\n");
  };
  // On Linux, ps runs twice, comm= then command=, and the results are joined in that order. comm
  // lines are trimmed; for command lines, the base name of the first word is kept. The comm name
  // arrives truncated ("Liftoff.x86_6"), so only the command pass yields a name that can match.
  EXPECT_EQ(list_processes("linux", fake),
            (std::vector<std::string>{"systemd", "Liftoff.x86_6", "init", "Liftoff.x86_64"}));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"ps", "-axo", "comm="},
                                                          {"ps", "-axo", "command="}}));
  CommandRunner second_fails = [](const std::vector<std::string>& argv, std::chrono::milliseconds) {
    return argv[2] == "comm=" ? std::optional<std::string>("Liftoff.x86_64\n") : std::nullopt;
  };
  // If either ps call fails, the listing is empty rather than partial.
  EXPECT_TRUE(list_processes("linux", second_fails).empty());
  CommandRunner tasklist = [](const std::vector<std::string>& argv, std::chrono::milliseconds) {
    EXPECT_EQ(argv, (std::vector<std::string>{"tasklist", "/FO", "CSV", "/NH"}));
    return std::optional<std::string>("\"Liftoff.exe\",\"1\"\n");
  };
  EXPECT_EQ(list_processes("windows", tasklist), (std::vector<std::string>{"Liftoff.exe"}));
}

TEST(RunCommand, RealProcessesWithoutShell) {
  using namespace std::chrono_literals;
  // The output is the program's stdout exactly, with printf expanding its own escape.
  EXPECT_EQ(run_command({"printf", "a b\\n"}, 5000ms), std::optional<std::string>("a b\n"));
  // A non-zero exit and a program that cannot be started both give nullopt.
  EXPECT_FALSE(run_command({"false"}, 5000ms));
  EXPECT_FALSE(run_command({"no-such-program-ostrel"}, 5000ms));
  // No shell: the arguments reach the program as they are.
  EXPECT_EQ(run_command({"echo", "$(id)", ";", "false"}, 5000ms),
            std::optional<std::string>("$(id) ; false\n"));
  const auto t0 = std::chrono::steady_clock::now();
  // The child is stopped at the 200 ms limit and yields nullopt; the 3 s bound shows it was not
  // left to run for 10 s.
  EXPECT_FALSE(run_command({"sleep", "10"}, 200ms));  // killed at the limit
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The real listing finds this very test binary.
  auto names = list_processes("linux");
  // Expects the test binary to be named "unit_sims".
  EXPECT_NE(std::find(names.begin(), names.end(), "unit_sims"), names.end());
}

struct Fixture {
  double now = 100.0;
  std::vector<std::string> listed;
  bool fail = false;
  // Atomic because the detector's own thread may call the source after `start()`.
  std::atomic<int> calls{0};

  SimDetector::Options options(std::string os = "windows") {
    SimDetector::Options o;
    o.os = std::move(os);
    // The source captures this, so the fixture must outlive the detector; it ignores the OS
    // argument.
    o.source = [this](const std::string&) -> std::vector<std::string> {
      ++calls;
      if (fail) throw std::runtime_error("listing failed");
      return listed;
    };
    return o;
  }
  ClockFn clock() {
    return [this] { return now; };
  }
};

// "since" is stamped when a simulator first appears and kept while the same key stays. A different
// key, or a poll that finds none in between, stamps it again.
TEST(Detector, SinceIsKeptWhileTheSameSimStays) {
  Fixture f;
  SimDetector d(f.clock(), f.options());
  EXPECT_TRUE(d.status().is_null());
  f.listed = {"LIFTOFF.EXE"};
  d.poll_once();
  auto s = d.status();
  EXPECT_EQ(json::dump(s), "{\"key\": \"liftoff\", \"name\": \"Liftoff\", \"controls_path\": " +
                               json::dump(json::Value(SIMS()[0].controls_path)) +
                               ", \"telemetry\": \"emits\", \"telemetry_hint\": " +
                               json::dump(json::Value(*SIMS()[0].telemetry_hint)) +
                               ", \"since\": 100.0}");
  f.now = 105.0;
  d.poll_once();
  EXPECT_EQ(d.status().find("since")->as_double(), 100.0);
  f.listed = {"Uncrashed-Win64-Shipping.exe"};  // a different simulator: new since
  d.poll_once();
  EXPECT_EQ(key_of(d.status()), "uncrashed");
  EXPECT_EQ(d.status().find("since")->as_double(), 105.0);
  f.listed = {};
  d.poll_once();
  EXPECT_TRUE(d.status().is_null());
  f.listed = {"Uncrashed-Win64-Shipping.exe"};
  f.now = 110.0;
  d.poll_once();
  EXPECT_EQ(d.status().find("since")->as_double(), 110.0);
  EXPECT_TRUE(d.status().find("telemetry_hint")->is_string());
}

TEST(Detector, FailingListingReadsAsNone) {
  Fixture f;
  SimDetector d(f.clock(), f.options());
  f.listed = {"Liftoff.exe"};
  d.poll_once();
  EXPECT_EQ(key_of(d.status()), "liftoff");
  f.fail = true;
  // A throwing source counts as an empty listing, so the earlier match is cleared rather than
  // kept.
  d.poll_once();
  EXPECT_TRUE(d.status().is_null());
}

// The test requires that a `stop()` issued before the first poll returns within 500 ms and that
// the source was never called.
TEST(Detector, StopRightAfterStartRunsNoListing) {
  Fixture f;
  SimDetector d(f.clock(), f.options());
  d.start();
  d.start();  // a second start while running does nothing
  const auto t0 = std::chrono::steady_clock::now();
  d.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(f.calls.load(), 0);
}

}  // namespace
}  // namespace ostrel::sims
