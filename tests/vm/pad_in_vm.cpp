// The uinput pad against a real kernel: run inside the uinput VM
// (shared/tools/uinput-vm/uinput-vm.sh), which boots a kernel with uinput
// and evdev and runs this program as root.
//
// It creates the pad with the real system calls, writes reports, finds the
// device among /dev/input/event* by its name and reads it back through evdev
// (EVIOCGID, EVIOCGBIT, EVIOCGABS, EVIOCGKEY), as a simulator would see it.
// Then it drives the pad through the pad writer at its real rate, closes it,
// and checks that automatic selection picks this pad and not the no-op one.
// Prints one PASS/FAIL line per check; exits 1 when any check fails.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "control/control.hpp"
#include "control/gamepad.hpp"
#include "control/padout.hpp"
#include "control/uinput.hpp"

// The kernel's macros come last: they share their names with constants in
// control/uinput.hpp. From here on EV_KEY, BTN_SOUTH, ... are the kernel's.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using ostrel::control::ControlArbiter;
using ostrel::control::ControlState;
using ostrel::control::MockGamepad;
using ostrel::control::PadWriter;
using ostrel::control::RealUInputSyscalls;
using ostrel::control::UInputGamepad;

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The pad's buttons by aux bit ordinal, from the kernel's own names.
constexpr std::array<int, 10> AUX_KEYS = {BTN_SOUTH, BTN_EAST,   BTN_NORTH, BTN_WEST,   BTN_TL,
                                          BTN_TR,    BTN_SELECT, BTN_START, BTN_THUMBL, BTN_THUMBR};
constexpr std::array<int, 4> AXES = {ABS_X, ABS_Y, ABS_RX, ABS_RY};
constexpr const char* NAME = "Varnel Transmitter";

bool test_bit(const unsigned char* bits, int n) { return (bits[n / 8] >> (n % 8)) & 1; }

// An evdev node of the device named `name`, opened read-only, or -1 when
// none shows up within `wait`.
int find_device(const std::string& name, std::chrono::milliseconds wait, std::string* path) {
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    if (DIR* dir = opendir("/dev/input")) {
      while (dirent* e = readdir(dir)) {
        if (std::string(e->d_name).rfind("event", 0) != 0) continue;
        const std::string p = std::string("/dev/input/") + e->d_name;
        const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        char got[256] = {};
        if (ioctl(fd, EVIOCGNAME(sizeof got - 1), got) >= 0 && name == got) {
          closedir(dir);
          if (path != nullptr) *path = p;
          return fd;
        }
        close(fd);
      }
      closedir(dir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

struct State {
  std::array<int, 4> axes{};
  std::uint32_t aux_mask = 0;  // pressed aux buttons as a mask by ordinal
  bool mode_pressed = false;   // the guide button, never pressed
};

State read_state(int fd) {
  State s;
  for (std::size_t i = 0; i < AXES.size(); ++i) {
    input_absinfo info{};
    if (ioctl(fd, EVIOCGABS(AXES[i]), &info) == 0) s.axes[i] = info.value;
  }
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  if (ioctl(fd, EVIOCGKEY(sizeof keys), keys) >= 0) {
    for (std::size_t i = 0; i < AUX_KEYS.size(); ++i) {
      if (test_bit(keys, AUX_KEYS[i])) s.aux_mask |= 1u << i;
    }
    s.mode_pressed = test_bit(keys, BTN_MODE);
  }
  return s;
}

std::string describe(const State& s) {
  return fmt::format("axes ({}, {}, {}, {}) buttons {:#05x}{}", s.axes[0], s.axes[1], s.axes[2],
                     s.axes[3], s.aux_mask, s.mode_pressed ? " +guide" : "");
}

void check_state(int fd, const std::string& label, std::array<int, 4> axes, std::uint32_t mask) {
  const State got = read_state(fd);
  const bool ok = got.axes == axes && got.aux_mask == mask && !got.mode_pressed;
  State want;
  want.axes = axes;
  want.aux_mask = mask;
  check(ok, fmt::format("{}: read back {}{}", label, describe(got),
                        ok ? "" : fmt::format(", expected {}", describe(want))));
}

void check_identity(int fd) {
  input_id id{};
  ioctl(fd, EVIOCGID, &id);
  check(id.bustype == 3 && id.vendor == 0x045E && id.product == 0x028E && id.version == 1,
        fmt::format("identity bus {} vendor {:04x} product {:04x} version {}", id.bustype,
                    id.vendor, id.product, id.version));

  unsigned char keybits[KEY_MAX / 8 + 1] = {};
  ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keybits), keybits);
  std::vector<int> keys;
  for (int k = 0; k <= KEY_MAX; ++k) {
    if (test_bit(keybits, k)) keys.push_back(k);
  }
  const std::vector<int> want_keys = {BTN_SOUTH, BTN_EAST,   BTN_NORTH,  BTN_WEST,
                                      BTN_TL,    BTN_TR,     BTN_SELECT, BTN_START,
                                      BTN_MODE,  BTN_THUMBL, BTN_THUMBR};
  check(keys == want_keys, fmt::format("declared keys {}", fmt::join(keys, " ")));

  unsigned char absbits[ABS_MAX / 8 + 1] = {};
  ioctl(fd, EVIOCGBIT(EV_ABS, sizeof absbits), absbits);
  std::vector<int> axes;
  for (int a = 0; a <= ABS_MAX; ++a) {
    if (test_bit(absbits, a)) axes.push_back(a);
  }
  bool ranges = true;
  for (int a : AXES) {
    input_absinfo info{};
    ioctl(fd, EVIOCGABS(a), &info);
    ranges = ranges && info.minimum == -32768 && info.maximum == 32767 && info.fuzz == 0 &&
             info.flat == 0;
  }
  check(axes == std::vector<int>(AXES.begin(), AXES.end()) && ranges,
        fmt::format("declared axes {}, each -32768..32767 with no fuzz or flat: {}",
                    fmt::join(axes, " "), ranges ? "yes" : "no"));
}

struct Report {
  std::array<double, 4> sticks;
  std::uint32_t mask;
  std::array<int, 4> raw;
};

}  // namespace

int main() {
  std::printf("pad_in_vm: the uinput pad in a real kernel\n");
  std::unique_ptr<UInputGamepad> pad;
  try {
    pad = std::make_unique<UInputGamepad>(ostrel::control::DEV_PATH,
                                          std::make_shared<RealUInputSyscalls>());
    check(true, "created the pad through /dev/uinput");
  } catch (const std::exception& e) {
    check(false, "create the pad: " + ostrel::control::describe_uinput_failure(e));
    return 1;
  }

  std::string path;
  int fd = find_device(NAME, std::chrono::seconds(3), &path);
  check(fd >= 0, fmt::format("found \"{}\" at {}", NAME, fd >= 0 ? path : "(nowhere)"));
  if (fd < 0) return 1;
  check_identity(fd);
  check_state(fd, "before any report", {0, 0, 0, 0}, 0);

  // Every aux ordinal is pressed in at least one report and released in
  // another; the last report is the failsafe.
  const Report reports[] = {
      {{0.0, -1.0, 1.0, 0.5}, 0b1001, {0, -32767, 32767, 16384}},
      {{-1.0, -1.0, -1.0, -1.0}, 0x155, {-32767, -32767, -32767, -32767}},
      {{1.0, 1.0, 1.0, 1.0}, 0x2AA, {32767, 32767, 32767, 32767}},
      {{0.25, -0.5, 0.75, -0.75}, 0x3FF, {8192, -16384, 24575, -24575}},
      {{5.0, -5.0, 0.5 / 32767, 2.5 / 32767}, 0x200, {32767, -32767, 0, 2}},
      {{0.0, -1.0, 0.0, 0.0}, 0, {0, -32767, 0, 0}},
  };
  for (const Report& r : reports) {
    try {
      pad->set_sticks(r.sticks[0], r.sticks[1], r.sticks[2], r.sticks[3]);
      pad->set_buttons(r.mask);
      pad->update();
    } catch (const std::exception& e) {
      check(false, fmt::format("update: {}", e.what()));
      continue;
    }
    check_state(fd,
                fmt::format("report sticks ({}, {}, {}, {}) mask {:#05x}", r.sticks[0], r.sticks[1],
                            r.sticks[2], r.sticks[3], r.mask),
                r.raw, r.mask);
  }

  // The pad writer at its real rate: an armed writer's sample, then stop's
  // failsafe (throttle minimum, every button released).
  {
    ControlArbiter arbiter;
    PadWriter writer(*pad, arbiter);
    arbiter.acquire("c1");
    ControlState armed;
    armed.throttle = 0.0;
    armed.yaw = 0.25;
    armed.pitch = -0.5;
    armed.roll = 0.75;
    armed.aux = {1, 2, 0, 0, 0};
    arbiter.apply_state("c1", armed);
    const auto t0 = std::chrono::steady_clock::now();
    writer.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    check_state(fd, "pad writer, armed writer's sample", {8192, -32767, 24575, -16384}, 0b1001);
    writer.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    check(writer.ok() && writer.ticks() > 0,
          fmt::format("pad writer wrote {} reports in {:.3f} s ({:.0f} Hz), ok {}, error '{}'",
                      writer.ticks(), seconds, writer.ticks() / seconds, writer.ok(),
                      writer.last_error().value_or("")));
    check_state(fd, "pad writer stop, failsafe", {0, -32767, 0, 0}, 0);
  }

  close(fd);
  pad->close();
  const int gone = find_device(NAME, std::chrono::milliseconds(0), nullptr);
  check(gone < 0, "close removed the device");
  if (gone >= 0) close(gone);

  std::vector<std::string> log;
  auto chosen = ostrel::control::make_gamepad(
      "auto", [&log](std::string_view line) { log.emplace_back(line); });
  check(chosen->name() == "uinput" && dynamic_cast<MockGamepad*>(chosen.get()) == nullptr &&
            log.empty(),
        fmt::format("make_gamepad(\"auto\") chose the \"{}\" pad, {} log lines", chosen->name(),
                    log.size()));
  fd = find_device(NAME, std::chrono::seconds(3), nullptr);
  check(fd >= 0, "the automatically chosen pad is visible to evdev");
  if (fd >= 0) {
    chosen->set_sticks(-1.0, -1.0, 0.0, 1.0);
    chosen->set_buttons(0b1);
    chosen->update();
    check_state(fd, "automatically chosen pad", {-32767, -32767, 0, 32767}, 0b1);
    close(fd);
  }
  chosen->close();

  std::printf("RESULT: %s (%d failed)\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}
