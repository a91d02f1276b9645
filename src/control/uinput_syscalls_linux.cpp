// The kernel behind UInputSyscalls: open(2), ioctl(2), write(2), close(2).
// Each failure becomes a std::system_error carrying errno, with the call, its
// target and the error number in the message.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "control/uinput.hpp"

namespace ostrel::control {
namespace {

// Our request numbers and layouts, captured before the kernel's headers turn
// these names into macros, to be checked against them below.
namespace ours {
constexpr unsigned long dev_create = UI_DEV_CREATE;
constexpr unsigned long dev_destroy = UI_DEV_DESTROY;
constexpr unsigned long dev_setup = UI_DEV_SETUP;
constexpr unsigned long abs_setup = UI_ABS_SETUP;
constexpr unsigned long set_evbit = UI_SET_EVBIT;
constexpr unsigned long set_keybit = UI_SET_KEYBIT;
constexpr unsigned long set_absbit = UI_SET_ABSBIT;
constexpr std::size_t setup_size = UINPUT_SETUP_SIZE;
constexpr std::size_t abs_setup_size = UINPUT_ABS_SETUP_SIZE;
constexpr std::size_t event_size = INPUT_EVENT_SIZE;
}  // namespace ours

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(),
                          fmt::format("{} failed with errno {}", what, err));
}

}  // namespace
}  // namespace ostrel::control

#include <linux/input.h>
#include <linux/uinput.h>

namespace ostrel::control {
namespace {

static_assert(ours::dev_create == UI_DEV_CREATE);
static_assert(ours::dev_destroy == UI_DEV_DESTROY);
static_assert(ours::dev_setup == UI_DEV_SETUP);
static_assert(ours::abs_setup == UI_ABS_SETUP);
static_assert(ours::set_evbit == UI_SET_EVBIT);
static_assert(ours::set_keybit == UI_SET_KEYBIT);
static_assert(ours::set_absbit == UI_SET_ABSBIT);
static_assert(ours::setup_size == sizeof(struct uinput_setup));
static_assert(ours::abs_setup_size == sizeof(struct uinput_abs_setup));
static_assert(ours::event_size == sizeof(struct input_event),
              "the report layout assumes 64-bit Linux");

}  // namespace

int RealUInputSyscalls::open(const std::string& path) {
  // Close-on-exec: a child process (the simulator detector runs `ps`) must
  // not keep the device alive after this process ends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(errno, fmt::format("open('{}')", path));
  return fd;
}

void RealUInputSyscalls::ioctl_int(int fd, unsigned long request, long value) {
  if (::ioctl(fd, request, value) < 0) {
    fail(errno, fmt::format("ioctl({}, {})", uinput_request_name(request), value));
  }
}

void RealUInputSyscalls::ioctl_struct(int fd, unsigned long request, std::string_view bytes) {
  std::string copy(bytes);
  if (::ioctl(fd, request, copy.data()) < 0) {
    fail(errno, fmt::format("ioctl({})", uinput_request_name(request)));
  }
}

std::size_t RealUInputSyscalls::write(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail(errno, fmt::format("write({} bytes to uinput)", bytes.size()));
  }
}

void RealUInputSyscalls::close(int fd) {
  // A close interrupted by a signal has still released the descriptor on
  // Linux, so it is never retried.
  if (::close(fd) < 0 && errno != EINTR) fail(errno, "close(uinput)");
}

std::shared_ptr<UInputSyscalls> real_uinput_syscalls() {
  return std::make_shared<RealUInputSyscalls>();
}

}  // namespace ostrel::control
