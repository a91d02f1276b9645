// The tray model over status maps, choosing a backend, and running backends
// on the "tray" thread or on the calling thread beside a "companion" thread.
#include "tray/tray.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "common/json.hpp"
#include "common/json_read.hpp"

namespace ostrel::tray {
namespace {

using ::testing::ElementsAre;

// ---- status maps --------------------------------------------------------

// A companion flying a real pad: one writer, one watcher, telemetry arriving.
constexpr const char* FLYING = R"({
  "clients": 2, "watchers": 1, "writer": "c3", "control_stale": false,
  "last_eviction": null, "pad_backend": "uinput", "pad_ok": true, "pad_error": null,
  "telem_frames": 1200, "telem_rate": 29.6, "telem_alive": true, "telem_bad_len": null,
  "udp_addr": ["127.0.0.1", 9001], "ws_port": 8765, "http_port": 8080,
  "address": "192.168.1.20", "mdns_active": true, "mdns_reason": null,
  "mdns_name": "Varnel desk._ostrel._tcp.local.", "mdns_interface_detail": "eth0 192.168.1.20"
})";

// Throws on unparsable text, so a typo in a test map fails the test at once instead of becoming an
// empty or null status.
json::Value parse(const std::string& text) {
  auto v = json::parse_value(text);
  if (!v) throw std::invalid_argument("bad test JSON: " + text);
  return *v;
}

// `base` with each member of `overrides` set (null stands for "missing").
json::Value status_of(const std::string& overrides, const std::string& base = FLYING) {
  json::Value out = parse(base);
  const json::Value changes = parse(overrides);
  // Each member of the overrides replaces the base's or is added to it; for example `{"writer":
  // null}` over FLYING gives the flying map with no writer, and `{"panel_url": ...}` over `{}`
  // adds a member the base never had.
  for (const auto& [key, value] : changes.as_object()) out.set(key, value);
  return out;
}

// ---- state and colour ---------------------------------------------------

struct StateCase {
  // Used as the instance's name suffix, so it must stay a plain identifier.
  const char* name;
  // A std::string rather than a pointer so a case can hold either `{}` or FLYING as its starting
  // map.
  std::string base;
  const char* overrides;
  const char* state;
  const char* colour;
};

class TrayState : public ::testing::TestWithParam<StateCase> {};

// Both outputs come from one model built from the merged map, so each case pins the state and its
// colour together.
TEST_P(TrayState, StateAndColour) {
  const auto& c = GetParam();
  const TrayModel m(status_of(c.overrides, c.base));
  EXPECT_EQ(m.state(), c.state);
  EXPECT_EQ(m.colour(), c.colour);
}

// The cases fix the precedence: a failed pad wins over everything, even a mock pad with a writer;
// a mock pad reports driving or idle in its own words; missing pad_ok counts as ok; missing
// control_stale counts as stale, so "RealPadStalenessMissing" is failsafed and yellow; a stale
// control is failsafed even with no writer; only no writer and not stale gives idle.
INSTANTIATE_TEST_SUITE_P(
    StatusMaps, TrayState,
    ::testing::Values(
        StateCase{"NoSnapshotYet", "{}", "{}", "starting", "red"},
        // The panel's members are added before the first snapshot exists.
        StateCase{"OnlyThePanelMembers", "{}",
                  R"({"panel_url": "http://127.0.0.1:8766/", "panel_note": "note"})", "starting",
                  "red"},
        StateCase{"PadErrorWithAWriter", FLYING, R"({"pad_ok": false, "pad_error": "EIO"})",
                  "pad error", "red"},
        StateCase{"MockPadWithAWriter", FLYING, R"({"pad_backend": "mock"})", "driving (mock pad)",
                  "green"},
        StateCase{"MockPadWithoutAWriter", FLYING,
                  R"({"pad_backend": "mock", "writer": null, "control_stale": true})",
                  "idle (mock pad)", "yellow"},
        StateCase{"MockPadThatFailed", FLYING, R"({"pad_backend": "mock", "pad_ok": false})",
                  "pad error", "red"},
        StateCase{"RealPadStaleWriter", FLYING, R"({"control_stale": true})", "failsafed",
                  "yellow"},
        StateCase{"RealPadStalenessMissing", FLYING, R"({"control_stale": null})", "failsafed",
                  "yellow"},
        StateCase{"RealPadLiveWriter", FLYING, "{}", "driving", "green"},
        StateCase{"PadOkMissing", FLYING, R"({"pad_ok": null})", "driving", "green"},
        StateCase{"NoWriterStale", FLYING, R"({"writer": null, "control_stale": true})",
                  "failsafed", "yellow"},
        StateCase{"NoWriterNotStale", FLYING, R"({"writer": null})", "idle", "yellow"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- every line ---------------------------------------------------------

struct LineCase {
  const char* name;
  // A pointer to any of TrayModel's const line getters, so one table covers every line.
  std::string (TrayModel::*line)() const;
  const char* overrides;
  const char* expected;
};

class TrayLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(TrayLine, Text) {
  const auto& c = GetParam();
  // The model is a temporary built from FLYING plus the overrides, and `.*` calls the chosen
  // getter on it.
  EXPECT_EQ((TrayModel(status_of(c.overrides)).*c.line)(), c.expected);
}

// Worked values: telem_rate 29.6 reads "30 hz" and 59.4 reads "59 hz", so the rate is rounded to
// the nearest whole number; a bad datagram length only gives "wrong shape" while no good frame has
// arrived (frames 0 or missing), and after 12 good frames it reads "silent"; http_port null or 0
// drops the browser page; a non-empty panel_note replaces the URL line entirely; a mock pad shows
// only the first sentence of its error.
INSTANTIATE_TEST_SUITE_P(
    StatusMaps, TrayLine,
    ::testing::Values(
        // panel
        LineCase{"PanelMissing", &TrayModel::panel_line, "{}", "control panel: not running"},
        LineCase{"PanelUrlEmpty", &TrayModel::panel_line, R"({"panel_url": "", "panel_note": "x"})",
                 "control panel: not running"},
        LineCase{
            "PanelNoteWins", &TrayModel::panel_line,
            R"j({"panel_url": "http://127.0.0.1:8767/", "panel_note": "control panel: http://127.0.0.1:8767/ (8766 was taken)"})j",
            "control panel: http://127.0.0.1:8767/ (8766 was taken)"},
        LineCase{"PanelNoteEmpty", &TrayModel::panel_line,
                 R"({"panel_url": "http://127.0.0.1:8766/", "panel_note": ""})",
                 "control panel: http://127.0.0.1:8766/"},
        // address
        LineCase{"AddressWithBrowserPage", &TrayModel::address_line, "{}",
                 "192.168.1.20:8765  (browser: http://192.168.1.20:8080/)"},
        LineCase{"AddressPageOff", &TrayModel::address_line, R"({"http_port": null})",
                 "192.168.1.20:8765"},
        LineCase{"AddressPageZero", &TrayModel::address_line, R"({"http_port": 0})",
                 "192.168.1.20:8765"},
        LineCase{"AddressUnknown", &TrayModel::address_line,
                 R"({"address": null, "ws_port": null, "http_port": null})", "?:?"},
        // mDNS
        LineCase{"MdnsActive", &TrayModel::mdns_line, "{}",
                 "mdns: Varnel desk._ostrel._tcp.local.  via eth0 192.168.1.20"},
        LineCase{"MdnsActiveNoDetail", &TrayModel::mdns_line, R"({"mdns_interface_detail": ""})",
                 "mdns: Varnel desk._ostrel._tcp.local."},
        LineCase{
            "MdnsOff", &TrayModel::mdns_line,
            R"j({"mdns_active": false, "mdns_name": null, "mdns_reason": "disabled (--no-mdns)", "mdns_interface_detail": "disabled"})j",
            "mdns: unavailable (disabled (--no-mdns)) -- use the address above"},
        LineCase{"MdnsMissing", &TrayModel::mdns_line,
                 R"({"mdns_active": null, "mdns_name": null})",
                 "mdns: unavailable (?) -- use the address above"},
        // link
        LineCase{"LinkWriter", &TrayModel::link_line, "{}",
                 "transmitter: c3  (clients: 2, watchers: 1)"},
        LineCase{"LinkNoWriter", &TrayModel::link_line, R"({"writer": null})",
                 "no transmitter connected  (watchers: 1)"},
        LineCase{"LinkCountsMissing", &TrayModel::link_line,
                 R"({"clients": null, "watchers": null})",
                 "transmitter: c3  (clients: 0, watchers: 0)"},
        // pad
        LineCase{"PadOk", &TrayModel::pad_line, "{}", "pad: uinput (ok)"},
        LineCase{"PadError", &TrayModel::pad_line,
                 R"({"pad_ok": false, "pad_error": "OSError: [Errno 5] I/O error. try again"})",
                 "pad: uinput (error: OSError: [Errno 5] I/O error. try again)"},
        LineCase{"PadBackendMissing", &TrayModel::pad_line, R"({"pad_backend": null})",
                 "pad: ? (ok)"},
        LineCase{"MockFirstSentence", &TrayModel::pad_line,
                 R"({"pad_backend": "mock", "pad_error": "First part. Second part."})",
                 "pad: mock (First part.)"},
        LineCase{"MockOneSentence", &TrayModel::pad_line,
                 R"({"pad_backend": "mock", "pad_error": "no /dev/uinput."})",
                 "pad: mock (no /dev/uinput.)"},
        LineCase{"MockNoError", &TrayModel::pad_line, R"({"pad_backend": "mock"})",
                 "pad: mock (no ViGEmBus/uinput/macOS pad -- dev/mock pad)"},
        LineCase{"MockEmptyError", &TrayModel::pad_line,
                 R"({"pad_backend": "mock", "pad_error": ""})",
                 "pad: mock (no ViGEmBus/uinput/macOS pad -- dev/mock pad)"},
        // telemetry: receiving, wrong shape, silent
        LineCase{"TelemetryReceivingRoundsUp", &TrayModel::telemetry_line, "{}",
                 "telemetry: receiving  30 hz  (udp ('127.0.0.1', 9001))"},
        LineCase{"TelemetryReceivingRoundsDown", &TrayModel::telemetry_line,
                 R"({"telem_rate": 59.4})",
                 "telemetry: receiving  59 hz  (udp ('127.0.0.1', 9001))"},
        LineCase{"TelemetryReceivingDespiteBadLength", &TrayModel::telemetry_line,
                 R"({"telem_bad_len": 48})",
                 "telemetry: receiving  30 hz  (udp ('127.0.0.1', 9001))"},
        LineCase{"TelemetryWrongShape", &TrayModel::telemetry_line,
                 R"({"telem_alive": false, "telem_frames": 0, "telem_bad_len": 48})",
                 "telemetry: wrong shape  48-byte datagrams, need 60  (udp ('127.0.0.1', 9001)) -- "
                 "check StreamFormat"},
        LineCase{
            "TelemetryWrongShapeFramesMissing", &TrayModel::telemetry_line,
            R"({"telem_alive": null, "telem_frames": null, "telem_bad_len": 64, "udp_addr": ["0.0.0.0", 9100]})",
            "telemetry: wrong shape  64-byte datagrams, need 60  (udp ('0.0.0.0', 9100)) -- "
            "check StreamFormat"},
        LineCase{"TelemetryBadLengthAfterGoodFrames", &TrayModel::telemetry_line,
                 R"({"telem_alive": false, "telem_frames": 12, "telem_bad_len": 48})",
                 "telemetry: silent  (udp ('127.0.0.1', 9001))"},
        LineCase{"TelemetrySilent", &TrayModel::telemetry_line,
                 R"({"telem_alive": false, "telem_frames": 0})",
                 "telemetry: silent  (udp ('127.0.0.1', 9001))"},
        LineCase{"TelemetryNoListener", &TrayModel::telemetry_line,
                 R"({"telem_alive": false, "udp_addr": null})", "telemetry: silent  (udp ?)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayModel, LinesInDisplayOrderWithTheEvictionOnlyWhenThereIsOne) {
  // The expected order is panel, state, address, mdns, link, pad, telemetry; "state: " and
  // "address: " are prefixes added by lines(), while the other getters already carry their own
  // label.
  const TrayModel flying(status_of(R"({"panel_url": "http://127.0.0.1:8766/"})"));
  EXPECT_THAT(flying.lines(),
              ElementsAre("control panel: http://127.0.0.1:8766/", "state: driving",
                          "address: 192.168.1.20:8765  (browser: http://192.168.1.20:8080/)",
                          "mdns: Varnel desk._ostrel._tcp.local.  via eth0 192.168.1.20",
                          "transmitter: c3  (clients: 2, watchers: 1)", "pad: uinput (ok)",
                          "telemetry: receiving  30 hz  (udp ('127.0.0.1', 9001))"));
  // A null last_eviction gives no eviction line at all.
  EXPECT_EQ(flying.eviction_line(), std::nullopt);

  const TrayModel evicted(
      status_of(R"({"last_eviction": "c2 evicted by c3: control taken over by another client"})"));
  // With an eviction on record, it is appended as an eighth line after telemetry.
  ASSERT_EQ(evicted.lines().size(), 8u);
  EXPECT_EQ(evicted.lines().back(),
            "last eviction: c2 evicted by c3: control taken over by another client");
  // An empty eviction text counts as none, leaving the usual seven lines.
  EXPECT_EQ(TrayModel(status_of(R"({"last_eviction": ""})")).lines().size(), 7u);

  // Before the first snapshot every line still reads sensibly.
  EXPECT_THAT(TrayModel(json::Value(json::Object{})).lines(),
              ElementsAre("control panel: not running", "state: starting", "address: ?:?",
                          "mdns: unavailable (?) -- use the address above",
                          "no transmitter connected  (watchers: 0)", "pad: ? (ok)",
                          "telemetry: silent  (udp ?)"));
}

// The cut falls at the first full stop followed by a space or by the end, so the dot inside
// "uinput.rules" is kept; with no full stop the whole text comes back, and a leading ". " yields
// just ".".
TEST(TrayModel, FirstSentence) {
  EXPECT_EQ(first_sentence("First part. Second part."), "First part.");
  EXPECT_EQ(first_sentence("see /dev/uinput.rules. then retry"), "see /dev/uinput.rules.");
  EXPECT_EQ(first_sentence("one sentence."), "one sentence.");
  EXPECT_EQ(first_sentence("no full stop at all"), "no full stop at all");
  EXPECT_EQ(first_sentence(". leading"), ".");
  EXPECT_EQ(first_sentence(""), "");
}

TEST(TrayModel, TrayStatusAddsThePanelMembersToTheSnapshot) {
  // The note, when given, becomes the whole panel line, and adding the panel members does not
  // disturb the state read from the rest of the snapshot.
  const auto with_panel = tray_status(parse(FLYING), "http://127.0.0.1:8766/", "note line");
  EXPECT_EQ(TrayModel(with_panel).panel_line(), "note line");
  EXPECT_EQ(TrayModel(with_panel).state(), "driving");
  const auto headless = tray_status(parse(FLYING), std::nullopt, std::nullopt);
  // With neither URL nor note the snapshot comes back equal to its input, with no members added.
  EXPECT_EQ(headless, parse(FLYING));
  // An empty snapshot with a panel is still "starting".
  EXPECT_EQ(TrayModel(tray_status(json::Value(), "http://127.0.0.1:8766/", std::nullopt)).state(),
            "starting");
}

// ---- choosing a backend -------------------------------------------------

class FakeBackend : public TrayBackend {
 public:
  // run and stop do nothing; the name is how `chosen` tells which factory produced the backend.
  explicit FakeBackend(std::string name) : name(std::move(name)) {}
  void run(StatusProvider, Action, Action) override {}
  void stop() override {}
  std::string name;
};

std::function<std::unique_ptr<TrayBackend>()> creates(const std::string& name) {
  // The name is captured by value, so the factory stays valid after the argument is gone.
  return [name] { return std::make_unique<FakeBackend>(name); };
}
std::function<std::unique_ptr<TrayBackend>()> fails(const std::string& why) {
  // Stands for a backend whose platform refuses it; the thrown text is what make_tray must log or
  // pass on.
  return [why]() -> std::unique_ptr<TrayBackend> { throw std::runtime_error(why); };
}

// Which backend came out: "null", a fake's name, or the error's text.
std::string chosen(const std::string& kind, const TrayFactories& f, std::vector<std::string>& log) {
  // Errors thrown by make_tray come back as text, so the table below compares successes and
  // failures in one column.
  try {
    auto b = make_tray(
        kind, [&](std::string_view line) { log.emplace_back(line); }, f);
    // NullTray is tested first; anything that is neither NullTray nor a fake reads "other", which
    // no case expects.
    if (dynamic_cast<NullTray*>(b.get()) != nullptr) return "null";
    if (auto* fake = dynamic_cast<FakeBackend*>(b.get())) return fake->name;
    return "other";
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(MakeTray, ChoosesByKindAndPlatform) {
  struct Case {
    const char* kind;
    // Built from a platform name, then the win32 factory, then the macos factory, in that order.
    TrayFactories factories;
    const char* result;
    const char* log;  // "" for no line
  };
  // The rules these rows pin: "none" is always the null tray and logs nothing; "auto" on linux or
  // any other unlisted platform is null without trying a factory; "auto" uses the platform's own
  // factory and falls back to null with one log line naming the backend and its error; an explicit
  // kind ignores the platform and lets its factory's error escape unlogged; any other kind, even
  // an empty one, throws with the kind quoted.
  const Case cases[] = {
      {"none", {"darwin", creates("win32"), creates("macos")}, "null", ""},
      {"none", {"win32", creates("win32"), creates("macos")}, "null", ""},
      {"auto", {"linux", creates("win32"), creates("macos")}, "null", ""},
      {"auto", {"freebsd", fails("x"), fails("x")}, "null", ""},
      {"auto", {"darwin", fails("no"), creates("macos")}, "macos", ""},
      {"auto", {"win32", creates("win32"), fails("no")}, "win32", ""},
      {"auto",
       {"darwin", creates("win32"), fails("no window server")},
       "null",
       "[tray] macos backend unavailable (no window server); running headless"},
      {"auto",
       {"win32", fails("Shell_NotifyIconW failed"), creates("macos")},
       "null",
       "[tray] win32 backend unavailable (Shell_NotifyIconW failed); running headless"},
      {"win32", {"linux", creates("win32"), fails("no")}, "win32", ""},
      {"macos", {"linux", fails("no"), creates("macos")}, "macos", ""},
      {"macos",
       {"darwin", creates("win32"), fails("no window server")},
       "error: no window server",
       ""},
      {"gtk",
       {"linux", creates("win32"), creates("macos")},
       "error: unknown tray backend: 'gtk'",
       ""},
      {"", {"linux", creates("win32"), creates("macos")}, "error: unknown tray backend: ''", ""},
  };
  for (const auto& c : cases) {
    // Labels any failure in the loop with its kind and platform, since all rows share one test.
    SCOPED_TRACE(std::string(c.kind) + " on " + c.factories.platform);
    std::vector<std::string> log;
    EXPECT_EQ(chosen(c.kind, c.factories, log), c.result);
    // An empty expected log means no line may be written at all.
    if (*c.log == '\0') {
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_THAT(log, ElementsAre(c.log));
    }
  }
}

TEST(MakeTray, ThisSystemsDefaults) {
  std::vector<std::string> log;
  // Default factories describe the running system.
  const TrayFactories here;
  EXPECT_EQ(here.platform, platform_name());
#if defined(__linux__)
  EXPECT_EQ(chosen("auto", here, log), "null");
  EXPECT_TRUE(log.empty());
  // On Linux the real win32 and macos factories refuse with TrayUnavailable rather than falling
  // back, since the kind is explicit.
  EXPECT_THROW(make_tray("win32", stdout_log()), TrayUnavailable);
  EXPECT_THROW(make_tray("macos", stdout_log()), TrayUnavailable);
#endif
  EXPECT_EQ(chosen("none", here, log), "null");
  auto backend = make_tray("none");
  // The null tray can run on any thread and gives the user no quit item.
  EXPECT_FALSE(backend->needs_main_thread());
  EXPECT_FALSE(backend->offers_quit());
}

TEST(ErrorKind, ClassNameWithoutNamespaces) {
  // For example std::runtime_error gives "runtime_error": the namespace is dropped, the class name
  // kept.
  EXPECT_EQ(error_kind(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(error_kind(TrayUnavailable("x")), "TrayUnavailable");
  EXPECT_EQ(error_kind(std::invalid_argument("x")), "invalid_argument");
}

// ---- threads ------------------------------------------------------------

// A one-shot event. `wait` gives up after a generous limit so that a broken
// build fails instead of hanging.
class Event {
 public:
  // The flag is set under the lock and the waiters woken after it is released; because `wait`
  // tests the flag, a `set` that comes before `wait` is not missed.
  void set() {
    {
      std::lock_guard lock(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Returns false when the limit passes with the event still unset, which the callers turn into a
  // test failure.
  bool wait(double limit_s = 10.0) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::duration<double>(limit_s), [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(m_);
    return set_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

std::string this_thread_name() {
#if defined(__linux__)
  // The buffer is larger than Linux's 16-byte thread-name limit; off Linux the name is empty, so
  // every name check is guarded by __linux__.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#else
  return "";
#endif
}

// Log lines from any thread.
struct Captured {
  // The mutex lets a backend or companion thread log while the test reads; `get` returns a copy
  // taken under the lock.
  std::mutex m;
  std::vector<std::string> lines;
  LogFn fn() {
    // The function captures `this`, so the Captured object must outlive every thread that may
    // still log through it.
    return [this](std::string_view line) {
      std::lock_guard lock(m);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return lines;
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Polls through `poll_forever` (its sleeps recorded, not slept), then picks
// "quit" as a user would, then waits for `stop`.
class PollingBackend : public TrayBackend {
 public:
  // Records where it runs and whether an open-panel action was passed, then polls with a stop test
  // that is true after three models; the sleep hook records each interval so the test takes no
  // real time.
  void run(StatusProvider status, Action on_quit, Action on_open_panel) override {
    thread_name = this_thread_name();
    had_open_panel = static_cast<bool>(on_open_panel);
    poll_forever(
        status, [this](const TrayModel& m) { seen.push_back(m.lines()); },
        [this] { return seen.size() >= 3 || stopped.is_set(); }, POLL_S,
        [this](double s) { sleeps.push_back(s); });
    // Quits the way a user would, then blocks until TrayThread's stop, so the test can check that
    // stop reaches the backend.
    on_quit();
    stopped.wait();
  }
  void stop() override { stopped.set(); }

  Event stopped;
  std::string thread_name;
  bool had_open_panel = false;
  std::vector<std::vector<std::string>> seen;
  std::vector<double> sleeps;
};

TEST(TrayThread, RunsTheBackendOnTheTrayThreadAndQuitReachesTheCaller) {
  auto backend = std::make_shared<PollingBackend>();
  // Needs no lock because only the tray thread calls the provider, and the test reads it only
  // after stop.
  int polls = 0;  // the provider runs on the tray thread only
  Event quit;
  std::thread::id quit_thread;
  TrayThread tray(
      backend,
      [&] {
        ++polls;
        // Doubled braces are literal braces in fmt, so the first poll gives `{"clients": 1}`, the
        // second `{"clients": 2}`, and so on.
        return status_of(fmt::format(R"({{"clients": {}}})", polls));
      },
      [&] {
        quit_thread = std::this_thread::get_id();
        quit.set();
      },
      [] {});
  tray.start();
  // Fails rather than hangs if quit never arrives within Event's ten-second limit.
  ASSERT_TRUE(quit.wait());
  const auto t0 = std::chrono::steady_clock::now();
  // True means the tray thread has ended; it should be quick because stop sets the event the
  // backend waits on.
  EXPECT_TRUE(tray.stop());
  EXPECT_LT(seconds_since(t0), 1.0);

  // on_quit runs on the tray thread, not on the caller's.
  EXPECT_NE(quit_thread, std::this_thread::get_id());
#if defined(__linux__)
  EXPECT_EQ(backend->thread_name, "tray");
#endif
  EXPECT_TRUE(backend->had_open_panel);
  // Index 4 of lines() is the link line, so clients 1 and 3 show that each poll built a new model
  // from a new status.
  ASSERT_EQ(backend->seen.size(), 3u);  // a fresh model from a fresh status each time
  EXPECT_EQ(backend->seen[0][4], "transmitter: c3  (clients: 1, watchers: 1)");
  EXPECT_EQ(backend->seen[2][4], "transmitter: c3  (clients: 3, watchers: 1)");
  // Three recorded sleeps for three models: each render is followed by one sleep of POLL_S, which
  // is 1.0 here.
  EXPECT_THAT(backend->sleeps, ElementsAre(1.0, 1.0, 1.0));
  EXPECT_TRUE(tray.stop());  // a second stop is harmless
}

TEST(TrayThread, NullTrayWaitsForStop) {
  auto backend = std::make_shared<NullTray>();
  TrayThread tray(
      backend, [] { return json::Value(); }, [] {}, {});
  tray.start();
  // A second start on a running TrayThread is refused with logic_error.
  EXPECT_THROW(tray.start(), std::logic_error);
  EXPECT_TRUE(tray.stop());

  // A stop that comes before `run` (a quick shutdown) is not lost.
  NullTray early;
  // Stop before run: run must return at once, or this test hangs.
  early.stop();
  early.run({}, {}, {});
}

// Ignores `stop` and blocks until the test lets it go.
class StubbornBackend : public TrayBackend {
 public:
  // Bounded at 30 seconds so a failing test cannot leave the thread blocked forever.
  void run(StatusProvider, Action, Action) override { release.wait(30.0); }
  void stop() override {}
  Event release;
};

TEST(TrayThread, StopReturnsWithinTheTimeoutWhenTheBackendIgnoresIt) {
  auto backend = std::make_shared<StubbornBackend>();
  TrayThread tray(
      backend, [] { return json::Value(); }, [] {}, {});
  tray.start();
  const auto t0 = std::chrono::steady_clock::now();
  // The 0.1-second timeout expires and stop reports false; the backend is still running.
  EXPECT_FALSE(tray.stop(0.1));
  const double waited = seconds_since(t0);
  // The lower bound shows that stop actually waited out its timeout instead of returning at once.
  EXPECT_GE(waited, 0.09);
  EXPECT_LT(waited, 1.0);
  backend->release.set();  // the thread, left on its own, still ends cleanly
  // After the backend returns, a later stop with the default timeout finds the thread ended and
  // reports true.
  EXPECT_TRUE(tray.stop());
}

class ThrowingBackend : public TrayBackend {
 public:
  explicit ThrowingBackend(std::function<void()> fail) : fail_(std::move(fail)) {}
  void run(StatusProvider, Action, Action) override { fail_(); }
  void stop() override {}

 private:
  std::function<void()> fail_;
};

TEST(TrayThread, ABackendThatThrowsIsLoggedAndNothingElseStops) {
  struct Case {
    std::function<void()> fail;
    const char* line;
  };
  // Standard exceptions are logged as their unqualified class name and what(); anything else, such
  // as a thrown int, is logged as "unknown: an error of unknown type".
  const Case cases[] = {
      {[] { throw std::runtime_error("no display"); },
       "[tray] backend stopped: runtime_error: no display"},
      {[] { throw TrayUnavailable("icon refused"); },
       "[tray] backend stopped: TrayUnavailable: icon refused"},
      {[] { throw 42; }, "[tray] backend stopped: unknown: an error of unknown type"},
  };
  for (const auto& c : cases) {
    Captured log;
    bool quit = false;
    {
      // The inner scope destroys the TrayThread before the log is read, and `log` is declared
      // outside it because its function is captured.
      TrayThread tray(
          std::make_shared<ThrowingBackend>(c.fail), [] { return json::Value(); },
          [&] { quit = true; }, {}, log.fn());
      tray.start();
      EXPECT_TRUE(tray.stop());
    }
    EXPECT_THAT(log.get(), ElementsAre(c.line));
    // A failing backend only logs; it does not call on_quit, so the rest of the program keeps
    // running.
    EXPECT_FALSE(quit);
  }
}

// ---- the main-thread path -----------------------------------------------

// A backend that must own the main thread (as the macOS menu bar does).
class MainThreadBackend : public TrayBackend {
 public:
  enum class Mode { quit_when_serving, wait_for_stop, fail };
  explicit MainThreadBackend(Mode mode) : mode(mode) {}
  bool needs_main_thread() const override { return true; }
  bool offers_quit() const override { return true; }
  // quit_when_serving waits until the companion says it is serving and then quits; wait_for_stop
  // blocks until the companion's end stops it; fail throws on the caller's thread.
  void run(StatusProvider, Action on_quit, Action) override {
    run_thread = std::this_thread::get_id();
    switch (mode) {
      case Mode::quit_when_serving:
        serving.wait();
        on_quit();
        return;
      case Mode::wait_for_stop:
        stopped.wait();
        return;
      case Mode::fail:
        throw std::runtime_error("no status bar");
    }
  }
  void stop() override { stopped.set(); }

  Mode mode;
  Event serving;
  Event stopped;
  std::thread::id run_thread;
};

TEST(RunTrayOnThisThread, QuitFromTheTrayEndsBothSides) {
  auto backend = std::make_shared<MainThreadBackend>(MainThreadBackend::Mode::quit_when_serving);
  // Shared ownership lets the companion and the on_quit action each hold the event by value.
  auto shutdown = std::make_shared<Event>();
  std::string companion_thread;
  Captured log;
  // The arguments are the backend, the companion's body, the status provider, on_quit,
  // on_open_panel, the log function and an optional join timeout.
  const auto out = run_tray_on_this_thread(
      backend,
      [&, shutdown] {
        companion_thread = this_thread_name();
        backend->serving.set();
        shutdown->wait();  // the event loop, until asked to stop
      },
      [] { return json::Value(); }, [shutdown] { shutdown->set(); }, [] {}, log.fn());

  // The backend runs on the calling thread, as a main-thread backend must.
  EXPECT_EQ(backend->run_thread, std::this_thread::get_id());
#if defined(__linux__)
  EXPECT_EQ(companion_thread, "companion");
#endif
  EXPECT_FALSE(out.backend_failed);
  EXPECT_TRUE(out.companion_ended);
  EXPECT_FALSE(out.companion_error);
  EXPECT_TRUE(log.get().empty());
}

// In wait_for_stop mode the backend returns only if the companion's end calls its stop.
TEST(RunTrayOnThisThread, ACompanionThatEndsStopsTheTray) {
  // A normal end (a quit from the panel) and a failure (a port taken at start).
  const std::function<void()> ends[] = {[] {}, [] { throw std::runtime_error("port taken"); }};
  for (const auto& end : ends) {
    auto backend = std::make_shared<MainThreadBackend>(MainThreadBackend::Mode::wait_for_stop);
    const auto out = run_tray_on_this_thread(
        backend, end, [] { return json::Value(); }, [] {}, {}, [](std::string_view) {});
    EXPECT_TRUE(backend->stopped.is_set());
    EXPECT_FALSE(out.backend_failed);
    EXPECT_TRUE(out.companion_ended);
    // Only the throwing companion leaves an exception_ptr, and it carries the original
    // runtime_error.
    if (out.companion_error) {
      EXPECT_THROW(std::rethrow_exception(out.companion_error), std::runtime_error);
    }
  }
}

TEST(RunTrayOnThisThread, AFailedBackendIsLoggedAndTheCompanionFliesOn) {
  auto backend = std::make_shared<MainThreadBackend>(MainThreadBackend::Mode::fail);
  Event logged;
  // A plain vector suffices: the log function runs on the calling thread, and the test reads it
  // only after the call has returned.
  std::vector<std::string> lines;  // written before `logged` is set
  bool companion_done = false;
  const auto out = run_tray_on_this_thread(
      backend,
      [&] {
        // Flies until the tray's failure is on record, which proves the caller
        // is still waiting for this thread after the failure.
        EXPECT_TRUE(logged.wait());
        companion_done = true;
      },
      [] { return json::Value(); }, [] {}, {},
      [&](std::string_view line) {
        lines.emplace_back(line);
        logged.set();
      });
  EXPECT_TRUE(out.backend_failed);
  EXPECT_TRUE(out.companion_ended);
  EXPECT_TRUE(companion_done);
  // A main-thread backend's failure uses the same log format as the tray thread's.
  EXPECT_THAT(lines, ElementsAre("[tray] backend stopped: runtime_error: no status bar"));
}

TEST(RunTrayOnThisThread, ACompanionThatDoesNotStopAfterQuitIsLeftBehind) {
  auto backend = std::make_shared<MainThreadBackend>(MainThreadBackend::Mode::quit_when_serving);
  auto release = std::make_shared<Event>();
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = run_tray_on_this_thread(
      backend,
      [backend, release] {
        backend->serving.set();
        release->wait(30.0);  // ignores the shutdown request
      },
      [] { return json::Value(); }, [] {}, [] {}, [](std::string_view) {}, 0.1);
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_FALSE(out.backend_failed);
  // The companion outlived the timeout, so it is reported as not ended and the call returns
  // anyway.
  EXPECT_FALSE(out.companion_ended);
  // Lets the thread left behind finish instead of running out its 30-second wait.
  release->set();  // the detached thread owns what it uses and ends on its own
}

}  // namespace
}  // namespace ostrel::tray
