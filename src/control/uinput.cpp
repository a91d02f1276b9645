/*
 * Builds the byte structures the kernel's uinput node takes and drives a virtual pad through an
 * injected syscalls object. The constructor opens the node, enables key and absolute events,
 * declares each button and each axis with its range, writes the identity, and then creates the
 * device. If any step fails, it closes the descriptor and rethrows. set_sticks and set_buttons
 * only store values; update packs the whole report into one buffer and writes it in one call.
 * describe_uinput_failure maps the error number to a pilot sentence.
 */
#include "control/uinput.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ostrel::control {

namespace {

// Writes `v` at `out + offset` in host byte order.
template <typename T>
void put(char* out, std::size_t offset, T v) {
  // memcpy into the char buffer avoids unaligned or aliasing stores, and no byte swap is done, so
  // the value lands in host order.
  std::memcpy(out + offset, &v, sizeof v);
}

// Layout of a 24-byte event: two 8-byte time fields at 0 and 8, type at 16, code at 18, value at
// 20; the total matches INPUT_EVENT_SIZE.
void put_input_event(char* out, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  put<std::int64_t>(out, 0, 0);  // seconds: the kernel stamps the event
  put<std::int64_t>(out, 8, 0);  // microseconds
  put<std::uint16_t>(out, 16, type);
  put<std::uint16_t>(out, 18, code);
  put<std::int32_t>(out, 20, value);
}

#if !defined(__linux__)
// Stands in for the kernel where there is no uinput: the pad fails at open,
// and the failure is described like any other.
class NoUInputSyscalls : public UInputSyscalls {
 public:
  // function_not_supported matches neither errno test in describe_uinput_failure, so on these
  // hosts the pilot gets the general sentence.
  int open(const std::string& path) override {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                            fmt::format("open('{}'): uinput exists only on linux", path));
  }
  void ioctl_int(int, unsigned long, long) override { unsupported(); }
  void ioctl_struct(int, unsigned long, std::string_view) override { unsupported(); }
  std::size_t write(int, std::string_view) override { unsupported(); }
  // Nothing to release, since open never hands out a descriptor here.
  void close(int) override {}

 private:
  [[noreturn]] static void unsupported() {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "uinput");
  }
};
#endif

}  // namespace

#if !defined(__linux__)
std::shared_ptr<UInputSyscalls> real_uinput_syscalls() {
  return std::make_shared<NoUInputSyscalls>();
}
#endif

// Known requests map to their names; any other number is printed with a 0x prefix, e.g. 0x5505
// gives "0x5505".
std::string uinput_request_name(unsigned long request) {
  switch (request) {
    case UI_DEV_CREATE:
      return "UI_DEV_CREATE";
    case UI_DEV_DESTROY:
      return "UI_DEV_DESTROY";
    case UI_DEV_SETUP:
      return "UI_DEV_SETUP";
    case UI_ABS_SETUP:
      return "UI_ABS_SETUP";
    case UI_SET_EVBIT:
      return "UI_SET_EVBIT";
    case UI_SET_KEYBIT:
      return "UI_SET_KEYBIT";
    case UI_SET_ABSBIT:
      return "UI_SET_ABSBIT";
    default:
      return fmt::format("{:#x}", request);
  }
}

std::string _pack_uinput_setup(std::string_view name) {
  std::string out(UINPUT_SETUP_SIZE, '\0');
  put<std::uint16_t>(out.data(), 0, UINPUT_BUS_USB);
  put<std::uint16_t>(out.data(), 2, UINPUT_VENDOR);
  put<std::uint16_t>(out.data(), 4, UINPUT_PRODUCT);
  put<std::uint16_t>(out.data(), 6, UINPUT_VERSION);
  // Clamps the copy to 79 bytes so the last byte of the 80-byte name field stays NUL; a
  // 100-character name keeps its first 79.
  const std::size_t n = std::min(name.size(), UINPUT_MAX_NAME_SIZE - 1);
  std::memcpy(out.data() + 8, name.data(), n);
  // Offsets 8 + n .. 87 stay NUL, and so does ff_effects_max at 88.
  return out;
}

std::string _pack_abs_setup(std::uint16_t axis) {
  std::string out(UINPUT_ABS_SETUP_SIZE, '\0');
  put<std::uint16_t>(out.data(), 0, axis);
  put<std::int32_t>(out.data(), 4, 0);  // value
  put<std::int32_t>(out.data(), 8, UINPUT_AXIS_MIN);
  put<std::int32_t>(out.data(), 12, UINPUT_AXIS_MAX);
  // fuzz, flat and resolution (16, 20, 24) stay 0.
  return out;
}

std::string _pack_input_event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  std::string out(INPUT_EVENT_SIZE, '\0');
  put_input_event(out.data(), type, code, value);
  return out;
}

UInputGamepad::UInputGamepad(std::string dev_path, std::shared_ptr<UInputSyscalls> syscalls)
    : sys_(std::move(syscalls)) {
  if (!sys_) throw std::invalid_argument("UInputGamepad needs a syscalls object");
  // open is outside the try because a failed open leaves no descriptor to close.
  const int fd = sys_->open(dev_path);
  try {
    // Event types, button bits and axis setups must all be in place before UI_DEV_SETUP and
    // UI_DEV_CREATE, because the device is created with the capabilities declared up to then.
    sys_->ioctl_int(fd, UI_SET_EVBIT, EV_KEY);
    for (std::uint16_t code : _GAMEPAD_BUTTONS) sys_->ioctl_int(fd, UI_SET_KEYBIT, code);
    sys_->ioctl_int(fd, UI_SET_EVBIT, EV_ABS);
    for (std::uint16_t axis : UINPUT_AXES) {
      sys_->ioctl_int(fd, UI_SET_ABSBIT, axis);
      sys_->ioctl_struct(fd, UI_ABS_SETUP, _pack_abs_setup(axis));
    }
    sys_->ioctl_struct(fd, UI_DEV_SETUP, _pack_uinput_setup());
    sys_->ioctl_int(fd, UI_DEV_CREATE, 0);
  } catch (...) {
    // The nested try keeps a failing close from replacing the step's exception; the bare throw
    // then rethrows that original error.
    try {
      sys_->close(fd);
    } catch (...) {
      // The step's error is the one worth reporting.
    }
    throw;
  }
  // fd_ is set only after creation succeeds, so update and close treat a half-built pad as closed.
  fd_ = fd;
}

UInputGamepad::~UInputGamepad() { close(); }

// Only stored; nothing reaches the kernel until update.
void UInputGamepad::set_sticks(double lx, double ly, double rx, double ry) {
  sticks_ = {lx, ly, rx, ry};
}

void UInputGamepad::set_buttons(std::uint32_t mask) { mask_ = mask; }

void UInputGamepad::update() {
  if (fd_ < 0) throw std::runtime_error("the uinput pad is closed");
  // 15 events of 24 bytes make 360 bytes. The axes fill 0..95, the ten buttons 96..335, and the
  // sync marker starts at 336.
  std::array<char, UINPUT_REPORT_SIZE> report;
  char* out = report.data();
  for (std::size_t i = 0; i < UINPUT_AXES.size(); ++i, out += INPUT_EVENT_SIZE) {
    put_input_event(out, EV_ABS, UINPUT_AXES[i], xinput_raw16(sticks_[i]));
  }
  for (std::size_t i = 0; i < UINPUT_AUX_BUTTONS.size(); ++i, out += INPUT_EVENT_SIZE) {
    // Bit i of the mask sets button i, and bits 10 and up are ignored. A mask of 0b101 presses
    // BTN_SOUTH and BTN_NORTH and releases the rest. Every button is sent in every report, so no
    // state is carried over from the previous report.
    put_input_event(out, EV_KEY, UINPUT_AUX_BUTTONS[i], (mask_ >> i) & 1u);
  }
  put_input_event(out, EV_SYN, SYN_REPORT, 0);

  // One write carries the whole report ending in SYN_REPORT, so the kernel receives the axes and
  // buttons as one frame.
  const std::size_t n = sys_->write(fd_, std::string_view(report.data(), report.size()));
  if (n != report.size()) {
    throw std::runtime_error(
        fmt::format("short write to the uinput pad: {} of {} bytes", n, report.size()));
  }
}

void UInputGamepad::close() {
  if (fd_ < 0) return;
  // fd_ goes to -1 before either call, so a second close or the destructor does nothing even if
  // these calls fail.
  const int fd = std::exchange(fd_, -1);
  try {
    sys_->ioctl_int(fd, UI_DEV_DESTROY, 0);
  } catch (...) {
    // Closing the node destroys the device anyway.
  }
  try {
    sys_->close(fd);
  } catch (...) {
  }
}

std::string describe_uinput_failure(const std::exception& error) {
  // Only std::system_error carries an error code; every other exception type skips both errno
  // tests and gets the general sentence.
  const auto* sys = dynamic_cast<const std::system_error*>(&error);
  // Comparing the error_code with std::errc goes through the generic category, so EACCES or EPERM
  // from open selects the permission sentence.
  if (sys != nullptr && (sys->code() == std::errc::permission_denied ||
                         sys->code() == std::errc::operation_not_permitted)) {
    return fmt::format(
        "/dev/uinput exists but this user can't open it. install the udev rule "
        "(packaging/linux/99-ostrel-companion-uinput.rules -> /etc/udev/rules.d/, then `sudo "
        "udevadm control --reload-rules && sudo udevadm trigger`), or add yourself to the `input` "
        "group and log out and back in, then restart ostrel-companion. see "
        "packaging/linux/README.md for the full steps. (detail: {})",
        error.what());
  }
  if (sys != nullptr && sys->code() == std::errc::no_such_file_or_directory) {
    return fmt::format(
        "/dev/uinput does not exist on this system. load the kernel module with `sudo modprobe "
        "uinput` (add `uinput` to /etc/modules-load.d/ to survive reboot), then restart "
        "ostrel-companion. (detail: {})",
        error.what());
  }
  // Reached by any other errno, by non-system errors such as a short write, and by
  // function_not_supported on hosts without uinput.
  return fmt::format(
      "the uinput virtual gamepad could not be created. the sim will receive no stick input until "
      "this is fixed -- see packaging/linux/README.md for setup, or run with --gamepad mock for "
      "protocol work. (detail: {})",
      error.what());
}

}  // namespace ostrel::control
