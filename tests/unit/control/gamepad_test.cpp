/*
 * Tests for the virtual gamepad layer. They cover the stick scaling to signed 16-bit values and
 * the MockGamepad, which records a report only on update() and keeps a bounded history. They cover
 * make_gamepad, driven through injected GamepadBackends whose factories record each attempt and
 * can be made to throw. The "auto" kind picks one backend per platform string and falls back to a
 * degraded mock with two log lines. An explicit kind instead throws a typed GamepadUnavailable.
 * The last tests use this host's real backends and the failure-sentence helpers.
 */
#include "control/gamepad.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "common/platform.hpp"
#include "control/pad_failure.hpp"
#include "control/uinput.hpp"

namespace ostrel::control {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected values are the input times 32767, rounded half to even. For example, 0.5 gives
// 16383.5, which becomes 16384. 1.5/32767 and 2.5/32767 both give 2, and 0.75 gives 24575.25,
// which becomes 24575. Out-of-range inputs and infinities clamp to ±32767, so -1 maps to -32767,
// not -32768. NaN reads 0.
TEST(XinputRaw16, ScalesClampsAndRoundsHalfToEven) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int raw;
  };
  const Case cases[] = {
      {-1.0, -32767},   {0.0, 0},         {1.0, 32767},       {0.5, 16384},
      {-0.5, -16384},   {0.75, 24575},    {0.25, 8192},       {0.5 / 32767, 0},
      {1.5 / 32767, 2}, {2.5 / 32767, 2}, {-2.5 / 32767, -2}, {5.0, 32767},
      {-5.0, -32767},   {inf, 32767},     {-inf, -32767},     {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(xinput_raw16(c.value), c.raw) << "value " << c.value;
}

// set_sticks and set_buttons only stage values, and each update() records them. The staged mask is
// not cleared by update(), so the second report still carries 0b101.
TEST(MockGamepad, RecordsStagedValuesOnUpdateOnly) {
  MockGamepad pad;
  EXPECT_EQ(pad.name(), "mock");
  EXPECT_EQ(pad.degraded_reason(), std::nullopt);
  EXPECT_EQ(pad.last(), std::nullopt);
  EXPECT_EQ(pad.last_buttons(), std::nullopt);

  pad.set_sticks(0.1, -0.2, 0.3, -0.4);
  pad.set_buttons(0b101);
  EXPECT_EQ(pad.count(), 0u);  // staged, not sent
  pad.update();
  pad.set_sticks(0.5, 0.5, 0.5, 0.5);
  pad.update();  // the mask stays staged

  EXPECT_EQ(pad.count(), 2u);
  EXPECT_EQ(pad.last(), (MockGamepad::Sticks{0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(pad.last_buttons(), 0b101u);
  EXPECT_THAT(pad.snapshot(), ElementsAre(MockGamepad::Sticks{0.1, -0.2, 0.3, -0.4},
                                          MockGamepad::Sticks{0.5, 0.5, 0.5, 0.5}));
  EXPECT_FALSE(pad.closed());
  pad.close();
  EXPECT_TRUE(pad.closed());
}

// count() keeps counting past HISTORY, but both snapshots keep only the newest HISTORY entries.
// With HISTORY+5 updates, the oldest kept entry is therefore index 5. The constructor's string
// becomes degraded_reason().
TEST(MockGamepad, HistoryIsBoundedWhileCountKeepsGoing) {
  MockGamepad pad("why");
  const std::size_t total = MockGamepad::HISTORY + 5;
  for (std::size_t i = 0; i < total; ++i) {
    pad.set_sticks(static_cast<double>(i), 0, 0, 0);
    pad.set_buttons(static_cast<std::uint32_t>(i));
    pad.update();
  }
  EXPECT_EQ(pad.count(), total);
  const auto reports = pad.snapshot();
  const auto masks = pad.button_snapshot();
  ASSERT_EQ(reports.size(), MockGamepad::HISTORY);
  ASSERT_EQ(masks.size(), MockGamepad::HISTORY);
  EXPECT_EQ(reports.front()[0], 5.0);  // the five oldest were dropped
  EXPECT_EQ(masks.front(), 5u);
  EXPECT_EQ((*pad.last())[0], static_cast<double>(total - 1));
  EXPECT_EQ(pad.last_buttons(), total - 1);
  EXPECT_EQ(pad.degraded_reason(), "why");
}

// --- make_gamepad -------------------------------------------------------------

// A stand-in for a real backend that was built successfully.
class NamedPad : public MockGamepad {
 public:
  // Gives a successfully built backend its kind as its name. The test can then tell it apart from
  // the fallback mock, whose name is "mock".
  explicit NamedPad(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

// Records, in call order, each factory that ran. The tests use it to prove how many backends were
// attempted.
struct Calls {
  std::vector<std::string> made;  // kinds whose constructor ran
};

// Backends that succeed unless given an error to throw.
GamepadBackends fake_backends(const std::string& platform, Calls& calls,
                              std::exception_ptr failure = nullptr) {
  // Each builder holds calls by reference, so the Calls object must outlive the returned backends.
  // The kind is recorded before the optional rethrow, so a failed attempt still counts.
  GamepadBackends b;
  b.platform = platform;
  auto factory = [&calls, failure](std::string kind) {
    return [&calls, failure, kind]() -> std::unique_ptr<Gamepad> {
      calls.made.push_back(kind);
      if (failure) std::rethrow_exception(failure);
      return std::make_unique<NamedPad>(kind);
    };
  };
  b.vgamepad = factory("vgamepad");
  b.uinput = factory("uinput");
  b.macos = factory("macos");
  return b;
}

struct CapturedLog {
  std::vector<std::string> lines;
  // The returned LogFn captures this, so the CapturedLog must outlive every call to it.
  LogFn fn() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// Uses the generic category so that make_gamepad can tell errno values such as EACCES and ENOENT
// apart.
std::exception_ptr sys_error(int err, const char* what) {
  return std::make_exception_ptr(std::system_error(err, std::generic_category(), what));
}

// Platform strings map as win32 to vgamepad, linux to uinput and darwin to macos. A successful
// build makes exactly one factory call and logs nothing.
TEST(MakeGamepad, AutoBuildsExactlyThePlatformsOwnPad) {
  for (const std::string kind : {"vgamepad", "uinput", "macos"}) {
    const std::string platform =
        kind == "vgamepad" ? "win32" : (kind == "uinput" ? "linux" : "darwin");
    Calls calls;
    CapturedLog log;
    auto pad = make_gamepad("auto", log.fn(), fake_backends(platform, calls));
    EXPECT_EQ(pad->name(), kind) << platform;
    EXPECT_THAT(calls.made, ElementsAre(kind)) << platform;
    EXPECT_TRUE(log.lines.empty()) << platform;
  }
}

// Under "auto", a thrown error becomes a mock whose reason sentence is chosen by platform and
// error. On linux, EACCES and ENOENT get different sentences. The reason is logged with a "[pad] "
// prefix, followed by a fixed second line.
TEST(MakeGamepad, AutoFallsBackToADegradedMockWithTheFailureSentence) {
  struct Case {
    std::string platform;
    std::exception_ptr error;
    std::string reason_start;
  };
  const std::vector<Case> cases = {
      {"linux", sys_error(EACCES, "open('/dev/uinput')"),
       "/dev/uinput exists but this user can't open it."},
      {"linux", sys_error(ENOENT, "open('/dev/uinput')"),
       "/dev/uinput does not exist on this system."},
      {"win32", std::make_exception_ptr(std::runtime_error("bus busy")),
       "ViGEmBus driver not found, not running, or blocked."},
      {"darwin", std::make_exception_ptr(EntitlementLikelyMissing("all NULL")),
       "macOS refused to create the virtual gamepad"},
  };
  for (const Case& c : cases) {
    Calls calls;
    CapturedLog log;
    auto pad = make_gamepad("auto", log.fn(), fake_backends(c.platform, calls, c.error));
    ASSERT_EQ(pad->name(), "mock");
    ASSERT_TRUE(pad->degraded_reason().has_value());
    const std::string reason = *pad->degraded_reason();
    EXPECT_THAT(reason, StartsWith(c.reason_start));
    EXPECT_THAT(reason, EndsWith(")"));
    EXPECT_EQ(calls.made.size(), 1u) << "exactly one attempt";
    EXPECT_THAT(log.lines, ElementsAre("[pad] " + reason,
                                       "[pad] continuing with a no-op pad; the sim will not arm."));
  }
}

// No factory is tried for an unlisted platform. The reason names the platform, and a single log
// line is written.
TEST(MakeGamepad, AutoOnAPlatformWithoutABackendNamesThePlatform) {
  Calls calls;
  CapturedLog log;
  auto pad = make_gamepad("auto", log.fn(), fake_backends("freebsd", calls));
  EXPECT_EQ(pad->name(), "mock");
  EXPECT_EQ(pad->degraded_reason(), "no gamepad backend for platform 'freebsd'");
  EXPECT_TRUE(calls.made.empty());
  EXPECT_THAT(log.lines, ElementsAre("[pad] no gamepad backend for platform 'freebsd'; "
                                     "continuing with a no-op pad."));
}

// An unknown kind is refused with invalid_argument before any factory runs and before anything is
// logged.
TEST(MakeGamepad, MockHasNoDegradedReasonAndUnknownKindsAreRefused) {
  Calls calls;
  CapturedLog log;
  auto pad = make_gamepad("mock", log.fn(), fake_backends("linux", calls));
  EXPECT_EQ(pad->name(), "mock");
  EXPECT_EQ(pad->degraded_reason(), std::nullopt);

  try {
    make_gamepad("joystick", log.fn(), fake_backends("linux", calls));
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown gamepad backend: 'joystick'");
  }
  EXPECT_TRUE(calls.made.empty());
  EXPECT_TRUE(log.lines.empty());
}

// The error type and sentence follow the requested kind, not the platform. vgamepad and macos are
// both requested under "linux" here and still get their own sentences. The full message ends with
// the cause text in a detail suffix, and e.cause holds that text alone.
TEST(MakeGamepad, AnExplicitKindThatFailsThrowsItsOwnErrorWithSentenceAndCause) {
  const auto failure = sys_error(EPERM, "ioctl(UI_DEV_SETUP)");
  std::string cause;
  // The cause is read back from the thrown system_error rather than written out, because its
  // what() text depends on the standard library.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    cause = e.what();
  }
  struct Case {
    std::string kind;
    std::string sentence_start;
  };
  const Case cases[] = {
      {"uinput", "/dev/uinput exists but this user can't open it."},
      {"vgamepad", "ViGEmBus driver not found"},
      {"macos", "could not create the macOS virtual gamepad"},
  };
  for (const Case& c : cases) {
    Calls calls;
    CapturedLog log;
    try {
      make_gamepad(c.kind, log.fn(), fake_backends("linux", calls, failure));
      ADD_FAILURE() << c.kind << " did not throw";
    } catch (const GamepadUnavailable& e) {
      const bool right_type =
          (c.kind == "uinput" && dynamic_cast<const UInputUnavailable*>(&e)) ||
          (c.kind == "vgamepad" && dynamic_cast<const ViGEmBusUnavailable*>(&e)) ||
          (c.kind == "macos" && dynamic_cast<const MacOSGamepadUnavailable*>(&e));
      EXPECT_TRUE(right_type) << c.kind;
      EXPECT_THAT(e.what(), StartsWith(c.sentence_start)) << c.kind;
      EXPECT_THAT(e.what(), EndsWith("(detail: " + cause + ")")) << c.kind;
      EXPECT_EQ(e.cause, cause);
    }
    EXPECT_THAT(calls.made, ElementsAre(c.kind));
    EXPECT_TRUE(log.lines.empty()) << "an explicit request is not swallowed";
  }
}

// The backends of this build on this machine, as a pilot would meet them.
TEST(MakeGamepad, ForeignBackendsFailCleanlyOnThisMachine) {
  // These calls use the real backends of this build, with no backends argument. Each branch runs
  // only where that backend does not belong to the host. The "auto" check also needs /dev/uinput
  // to be absent, so on a given machine some or all of the branches may be skipped.
  if (platform_name() != "darwin") {
    try {
      make_gamepad("macos", [](std::string_view) {});
      ADD_FAILURE() << "macos pad built off macOS";
    } catch (const MacOSGamepadUnavailable& e) {
      EXPECT_THAT(e.what(), StartsWith("the macOS gamepad backend was requested on a non-macOS "
                                       "host."));
      EXPECT_THAT(e.what(), HasSubstr("'" + platform_name() + "'"));
    }
  }
  if (platform_name() != "win32") {
    EXPECT_THROW(make_gamepad("vgamepad", [](std::string_view) {}), ViGEmBusUnavailable);
  }
  if (platform_name() == "linux" && !std::filesystem::exists("/dev/uinput")) {
    CapturedLog log;
    auto pad = make_gamepad("auto", log.fn());
    EXPECT_EQ(pad->name(), "mock");
    EXPECT_THAT(pad->degraded_reason().value_or(""),
                StartsWith("/dev/uinput does not exist on this system."));
    // The two lines expected here are the reason and the no-op-pad notice, as in the degraded
    // fallback above.
    EXPECT_EQ(log.lines.size(), 2u);
  }
}

// The sentence is chosen by exception type. ViGEmClientMissing, EntitlementLikelyMissing and
// NotDarwin each get their own sentence. A plain runtime_error gets the driver sentence from
// describe_pad_failure, and the "not because of the entitlement" sentence from the macOS variant.
// Every result ends with " (detail: " followed by the exception's what() text and ")".
TEST(DescribePadFailure, PicksTheSentenceByErrorKind) {
  struct Case {
    std::string text;
    std::string start;
    std::string detail;
  };
  const Case cases[] = {
      {describe_pad_failure(ViGEmClientMissing("ViGEmClient.dll not found")),
       "the ViGEmBus client library is missing from this build of ostrel-companion. this is a "
       "packaging fault, not a driver problem: reinstall ostrel-companion",
       "ViGEmClient.dll not found"},
      {describe_pad_failure(std::runtime_error("VIGEM_ERROR_BUS_NOT_FOUND")),
       "ViGEmBus driver not found, not running, or blocked. the sim will receive no stick input "
       "until this is fixed.",
       "VIGEM_ERROR_BUS_NOT_FOUND"},
      {describe_macos_pad_failure(EntitlementLikelyMissing("a; b")),
       "macOS refused to create the virtual gamepad: every IOHIDUserDevice creation entry point "
       "returned NULL. this is NOT a signing or entitlement problem",
       "a; b"},
      {describe_macos_pad_failure(NotDarwin("platform is 'linux'")),
       "the macOS gamepad backend was requested on a non-macOS host. use --gamepad vgamepad on "
       "windows, --gamepad uinput on linux, or --gamepad mock elsewhere.",
       "platform is 'linux'"},
      {describe_macos_pad_failure(std::runtime_error("dlopen failed")),
       "could not create the macOS virtual gamepad, and not because of the entitlement",
       "dlopen failed"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.text, StartsWith(c.start));
    EXPECT_THAT(c.text, EndsWith(" (detail: " + c.detail + ")"));
  }
}

}  // namespace
}  // namespace ostrel::control
