// The Linux virtual gamepad: a real input device made through the kernel's
// user-level input node, /dev/uinput, with no library in between.
//
// `UInputGamepad` opens the node, declares eleven buttons and four absolute
// axes, creates the device ("Varnel Transmitter", USB 045e:028e, the identity
// of an Xbox 360 controller) and writes one 15-event report per `update`.
// Every system call goes through `UInputSyscalls`, so the pad can be driven
// by a recording fake in tests; `RealUInputSyscalls` (Linux only) is the
// kernel. The packing helpers and `describe_uinput_failure` are plain
// functions of their arguments and build on every platform.
//
// The constants carry the kernel's names (EV_KEY, BTN_SOUTH, UI_DEV_SETUP,
// ...), which <linux/input.h> and <linux/uinput.h> define as macros: a file
// that needs both includes this header first and uses the kernel's macros
// unqualified after that.
//
// Threads: the pad has no lock of its own; the pad writer's device mutex
// serialises every call into it. The pad owns its descriptor (closed by
// `close` or the destructor) and shares ownership of its syscalls object.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "control/gamepad.hpp"

namespace ostrel::control {

// --- Identity and event codes -------------------------------------------

inline constexpr const char* DEV_PATH = "/dev/uinput";
inline constexpr const char* UINPUT_DEVICE_NAME = "Varnel Transmitter";
inline constexpr std::uint16_t UINPUT_BUS_USB = 3;
inline constexpr std::uint16_t UINPUT_VENDOR = 0x045E;   // Microsoft
inline constexpr std::uint16_t UINPUT_PRODUCT = 0x028E;  // Xbox 360 controller
inline constexpr std::uint16_t UINPUT_VERSION = 1;
// The name field is 80 bytes; the last one is always NUL.
inline constexpr std::size_t UINPUT_MAX_NAME_SIZE = 80;

inline constexpr std::uint16_t EV_SYN = 0;
inline constexpr std::uint16_t EV_KEY = 1;
inline constexpr std::uint16_t EV_ABS = 3;
inline constexpr std::uint16_t SYN_REPORT = 0;

inline constexpr std::uint16_t ABS_X = 0;   // lx, yaw
inline constexpr std::uint16_t ABS_Y = 1;   // ly, throttle
inline constexpr std::uint16_t ABS_RX = 3;  // rx, roll
inline constexpr std::uint16_t ABS_RY = 4;  // ry, pitch
inline constexpr std::array<std::uint16_t, 4> UINPUT_AXES = {ABS_X, ABS_Y, ABS_RX, ABS_RY};
inline constexpr std::int32_t UINPUT_AXIS_MIN = -32768;
inline constexpr std::int32_t UINPUT_AXIS_MAX = 32767;

inline constexpr std::uint16_t BTN_SOUTH = 304;
inline constexpr std::uint16_t BTN_EAST = 305;
inline constexpr std::uint16_t BTN_NORTH = 307;
inline constexpr std::uint16_t BTN_WEST = 308;
inline constexpr std::uint16_t BTN_TL = 310;
inline constexpr std::uint16_t BTN_TR = 311;
inline constexpr std::uint16_t BTN_SELECT = 314;
inline constexpr std::uint16_t BTN_START = 315;
inline constexpr std::uint16_t BTN_MODE = 316;
inline constexpr std::uint16_t BTN_THUMBL = 317;
inline constexpr std::uint16_t BTN_THUMBR = 318;

// Every button the device declares, in declaration order.
inline constexpr std::array<std::uint16_t, 11> _GAMEPAD_BUTTONS = {
    BTN_SOUTH,  BTN_EAST,  BTN_NORTH, BTN_WEST,   BTN_TL,    BTN_TR,
    BTN_SELECT, BTN_START, BTN_MODE,  BTN_THUMBL, BTN_THUMBR};
// Aux mask bit i presses UINPUT_AUX_BUTTONS[i]. The guide button (BTN_MODE)
// is declared but never pressed.
inline constexpr std::array<std::uint16_t, 10> UINPUT_AUX_BUTTONS = {
    BTN_SOUTH, BTN_EAST,   BTN_NORTH, BTN_WEST,   BTN_TL,
    BTN_TR,    BTN_SELECT, BTN_START, BTN_THUMBL, BTN_THUMBR};

// --- Ioctl request numbers, built the Linux _IOC way ----------------------

inline constexpr unsigned long IOC_DIR_NONE = 0;
inline constexpr unsigned long IOC_DIR_WRITE = 1;
inline constexpr unsigned long _UINPUT_IOCTL_BASE = 'U';

constexpr unsigned long _ioc(unsigned long dir, unsigned long type, unsigned long nr,
                             unsigned long size) {
  return (dir << 30) | (size << 16) | (type << 8) | nr;
}

inline constexpr std::size_t UINPUT_SETUP_SIZE = 92;
inline constexpr std::size_t UINPUT_ABS_SETUP_SIZE = 28;
inline constexpr std::size_t INPUT_EVENT_SIZE = 24;  // 64-bit Linux
// One report: four axes, ten buttons, the report marker.
inline constexpr std::size_t UINPUT_REPORT_EVENTS = 15;
inline constexpr std::size_t UINPUT_REPORT_SIZE = UINPUT_REPORT_EVENTS * INPUT_EVENT_SIZE;

inline constexpr unsigned long UI_DEV_CREATE = _ioc(IOC_DIR_NONE, _UINPUT_IOCTL_BASE, 1, 0);
inline constexpr unsigned long UI_DEV_DESTROY = _ioc(IOC_DIR_NONE, _UINPUT_IOCTL_BASE, 2, 0);
inline constexpr unsigned long UI_DEV_SETUP =
    _ioc(IOC_DIR_WRITE, _UINPUT_IOCTL_BASE, 3, UINPUT_SETUP_SIZE);
inline constexpr unsigned long UI_ABS_SETUP =
    _ioc(IOC_DIR_WRITE, _UINPUT_IOCTL_BASE, 4, UINPUT_ABS_SETUP_SIZE);
inline constexpr unsigned long UI_SET_EVBIT = _ioc(IOC_DIR_WRITE, _UINPUT_IOCTL_BASE, 100, 4);
inline constexpr unsigned long UI_SET_KEYBIT = _ioc(IOC_DIR_WRITE, _UINPUT_IOCTL_BASE, 101, 4);
inline constexpr unsigned long UI_SET_ABSBIT = _ioc(IOC_DIR_WRITE, _UINPUT_IOCTL_BASE, 103, 4);

static_assert(UI_DEV_CREATE == 0x5501);
static_assert(UI_DEV_DESTROY == 0x5502);
static_assert(UI_DEV_SETUP == 0x405C5503);
static_assert(UI_ABS_SETUP == 0x401C5504);
static_assert(UI_SET_EVBIT == 0x40045564);
static_assert(UI_SET_KEYBIT == 0x40045565);
static_assert(UI_SET_ABSBIT == 0x40045567);

// The request's name ("UI_DEV_SETUP"), or its number in hex when unknown.
std::string uinput_request_name(unsigned long request);

// --- Structures, in the host's byte order --------------------------------

// struct uinput_setup: identity and name (first 79 bytes at most, NUL-padded
// to 80), no force-feedback effects. 92 bytes.
std::string _pack_uinput_setup(std::string_view name = UINPUT_DEVICE_NAME);
// struct uinput_abs_setup for one axis: value 0, range -32768..32767, fuzz,
// flat and resolution 0. 28 bytes.
std::string _pack_abs_setup(std::uint16_t axis);
// struct input_event with a zero time stamp (the kernel stamps it). 24 bytes.
std::string _pack_input_event(std::uint16_t type, std::uint16_t code, std::int32_t value);

// --- System calls ---------------------------------------------------------

// The five calls the pad makes. Each throws std::system_error (carrying the
// errno) on failure.
class UInputSyscalls {
 public:
  virtual ~UInputSyscalls() = default;
  // Opens `path` write-only and non-blocking; returns the descriptor.
  virtual int open(const std::string& path) = 0;
  // An ioctl whose argument is a plain integer.
  virtual void ioctl_int(int fd, unsigned long request, long value) = 0;
  // An ioctl whose argument points to a copy of `bytes`.
  virtual void ioctl_struct(int fd, unsigned long request, std::string_view bytes) = 0;
  // Returns the number of bytes written.
  virtual std::size_t write(int fd, std::string_view bytes) = 0;
  virtual void close(int fd) = 0;
};

// The kernel. Defined on Linux only (uinput_syscalls_linux.cpp).
class RealUInputSyscalls : public UInputSyscalls {
 public:
  int open(const std::string& path) override;
  void ioctl_int(int fd, unsigned long request, long value) override;
  void ioctl_struct(int fd, unsigned long request, std::string_view bytes) override;
  std::size_t write(int fd, std::string_view bytes) override;
  void close(int fd) override;
};

// The real calls on Linux; elsewhere an object whose `open` fails with
// "function not supported", so "uinput" fails cleanly on every platform.
std::shared_ptr<UInputSyscalls> real_uinput_syscalls();

// --- The pad ----------------------------------------------------------------

class UInputGamepad : public Gamepad {
 public:
  // Opens `dev_path` and creates the device. Throws the failing step's error
  // (std::system_error from the syscalls), after closing the descriptor.
  explicit UInputGamepad(std::string dev_path = DEV_PATH,
                         std::shared_ptr<UInputSyscalls> syscalls = real_uinput_syscalls());
  ~UInputGamepad() override;
  UInputGamepad(const UInputGamepad&) = delete;
  UInputGamepad& operator=(const UInputGamepad&) = delete;

  std::string name() const override { return "uinput"; }
  void set_sticks(double lx, double ly, double rx, double ry) override;
  bool has_buttons() const override { return true; }
  void set_buttons(std::uint32_t mask) override;
  // One write of the 15-event report. Throws on a failed or short write.
  void update() override;
  // Destroys the device and closes the node, ignoring failures. Idempotent.
  void close() override;

 private:
  std::shared_ptr<UInputSyscalls> sys_;
  int fd_ = -1;
  std::array<double, 4> sticks_{0.0, 0.0, 0.0, 0.0};
  std::uint32_t mask_ = 0;
};

// The pilot-facing sentence for a pad that could not be built, chosen by the
// error number (EACCES/EPERM, ENOENT, anything else) whatever step failed.
std::string describe_uinput_failure(const std::exception& error);

}  // namespace ostrel::control
