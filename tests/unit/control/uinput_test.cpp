/*
 * Tests the uinput virtual gamepad by giving it RecordingSyscalls, which logs each open, ioctl,
 * write and close as a Call and can fail chosen steps with an errno. Each test then compares that
 * log with the exact sequence expected. Packing helpers are checked byte by byte against fixed
 * layouts, and read_at pulls fields out of a packed report at known offsets. Staging sticks and
 * buttons makes no system call; only update writes, as one 360-byte write. Failure tests check
 * that a setup error closes the node once and that describe_uinput_failure picks its text by
 * errno; on Linux the real system calls also run against a missing path and /dev/null.
 */
#include "control/uinput.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

namespace ostrel::control {
namespace {

using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One system call as the pad made it.
struct Call {
  std::string op;  // "open", "ioctl_int", "ioctl_struct", "write", "close"
  unsigned long request = 0;
  long value = 0;
  std::string bytes;  // path for open, payload for ioctl_struct and write
  // Defaulted equality compares all four fields, which ElementsAreArray and EXPECT_EQ rely on when
  // matching the log.
  bool operator==(const Call&) const = default;
};

// gtest uses this overload to print a Call in failure messages; the request is shown in hex and
// the payload only by its length, since payloads are raw bytes.
void PrintTo(const Call& c, std::ostream* os) {
  *os << c.op << "(0x" << std::hex << c.request << std::dec << ", " << c.value << ", "
      << c.bytes.size() << " bytes)";
}

// Records every call; fails the open, or a given request, with an errno.
class RecordingSyscalls : public UInputSyscalls {
 public:
  // Descriptor returned by every successful open; each later call checks that it receives this
  // value, so a pad passing any other descriptor fails the test.
  static constexpr int FD = 7;

  int open(const std::string& path) override {
    calls.push_back({"open", 0, 0, path});
    // The open is recorded before it throws, so a failed open still leaves exactly one entry in
    // the log.
    if (open_errno != 0) throw std::system_error(open_errno, std::generic_category(), "open");
    return FD;
  }
  void ioctl_int(int fd, unsigned long request, long value) override {
    EXPECT_EQ(fd, FD);
    calls.push_back({"ioctl_int", request, value, ""});
    maybe_fail(request);
  }
  void ioctl_struct(int fd, unsigned long request, std::string_view bytes) override {
    EXPECT_EQ(fd, FD);
    calls.push_back({"ioctl_struct", request, 0, std::string(bytes)});
    maybe_fail(request);
  }
  std::size_t write(int fd, std::string_view bytes) override {
    EXPECT_EQ(fd, FD);
    calls.push_back({"write", 0, 0, std::string(bytes)});
    if (write_errno != 0) throw std::system_error(write_errno, std::generic_category(), "write");
    // With short_write set, one byte fewer than requested is reported as written, which the pad
    // must treat as an error.
    return short_write ? bytes.size() - 1 : bytes.size();
  }
  void close(int fd) override {
    EXPECT_EQ(fd, FD);
    calls.push_back({"close", 0, 0, ""});
  }

  std::size_t count(const std::string& op) const {
    std::size_t n = 0;
    for (const Call& c : calls) n += c.op == op;
    return n;
  }

  std::vector<Call> calls;
  int open_errno = 0;
  int write_errno = 0;
  bool short_write = false;
  std::map<unsigned long, int> fail_request;  // request -> errno

 private:
  // Runs after the call is recorded, so the failing request stays in the log; the error text is
  // the request's name from uinput_request_name.
  void maybe_fail(unsigned long request) {
    auto it = fail_request.find(request);
    if (it != fail_request.end()) {
      throw std::system_error(it->second, std::generic_category(), uinput_request_name(request));
    }
  }
};

// Each int is narrowed to char, so values from 128 to 255 give the matching raw byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

template <typename T>
T read_at(const std::string& buf, std::size_t offset) {
  // memcpy reads the field at any offset with no alignment requirement; the value comes out in
  // host byte order.
  T v;
  std::memcpy(&v, buf.data() + offset, sizeof v);
  return v;
}

TEST(UInputGamepad, CreationIssuesTheDeclaredSequence) {
  auto sys = std::make_shared<RecordingSyscalls>();
  UInputGamepad pad("/dev/test-uinput", sys);
  EXPECT_EQ(pad.name(), "uinput");
  EXPECT_TRUE(pad.has_buttons());

  // Request numbers written out as the kernel defines them.
  std::vector<Call> expected = {{"open", 0, 0, "/dev/test-uinput"},
                                {"ioctl_int", 0x40045564, 1, ""}};
  // Each listed key code is enabled with its own request, in exactly this order.
  for (long key : {304, 305, 307, 308, 310, 311, 314, 315, 316, 317, 318}) {
    expected.push_back({"ioctl_int", 0x40045565, key, ""});
  }
  expected.push_back({"ioctl_int", 0x40045564, 3, ""});
  // Each axis is enabled and then given its range by a packed abs-setup struct, the pair repeated
  // per axis.
  for (int axis : {0, 1, 3, 4}) {
    expected.push_back({"ioctl_int", 0x40045567, axis, ""});
    expected.push_back({"ioctl_struct", 0x401C5504, 0, _pack_abs_setup(axis)});
  }
  // The identity block comes after all capabilities, followed by one final request with value 0.
  expected.push_back({"ioctl_struct", 0x405C5503, 0, _pack_uinput_setup("Varnel Transmitter")});
  expected.push_back({"ioctl_int", 0x5501, 0, ""});
  EXPECT_THAT(sys->calls, ElementsAreArray(expected));
}

TEST(UInputPacking, StructuresHaveTheKernelsLayout) {
  const std::string setup = _pack_uinput_setup();
  // 92 bytes: 8 leading bytes, an 80-byte name field from offset 8 to 87, and 4 trailing bytes
  // from offset 88.
  ASSERT_EQ(setup.size(), 92u);
  EXPECT_EQ(setup.substr(0, 8), bytes({0x03, 0x00, 0x5E, 0x04, 0x8E, 0x02, 0x01, 0x00}));
  EXPECT_EQ(setup.substr(8, 18), "Varnel Transmitter");
  EXPECT_EQ(setup.substr(26, 62), std::string(62, '\0'));  // NUL up to offset 88
  EXPECT_EQ(setup.substr(88), std::string(4, '\0'));       // no force-feedback effects

  const std::string abs_ry = _pack_abs_setup(4);
  EXPECT_EQ(abs_ry,
            bytes({0x04, 0x00, 0x00, 0x00,                             // code, padding
                   0x00, 0x00, 0x00, 0x00,                             // value
                   0x00, 0x80, 0xFF, 0xFF,                             // minimum -32768
                   0xFF, 0x7F, 0x00, 0x00,                             // maximum 32767
                   0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0}));  // fuzz, flat, resolution

  // Sixteen zero bytes of timestamp, then type 3, code 1 and value -2, which appears as FE FF FF
  // FF in little-endian order.
  EXPECT_EQ(_pack_input_event(3, 1, -2),
            std::string(16, '\0') + bytes({0x03, 0x00, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(UInputPacking, ALongNameIsCutTo79BytesAndStillEndsInNul) {
  const std::string name(100, 'n');
  // A 100-byte name keeps its first 79 bytes so that byte 87, the last of the name field, stays
  // NUL; a name of exactly 79 bytes therefore packs to the same block.
  const std::string setup = _pack_uinput_setup(name);
  ASSERT_EQ(setup.size(), 92u);
  EXPECT_EQ(setup.substr(8, 79), std::string(79, 'n'));
  EXPECT_EQ(setup[87], '\0');
  EXPECT_EQ(setup.substr(88), std::string(4, '\0'));
  EXPECT_EQ(_pack_uinput_setup(std::string(79, 'n')), setup);
}

TEST(UInputGamepad, UpdateWritesOneFifteenEventReport) {
  auto sys = std::make_shared<RecordingSyscalls>();
  UInputGamepad pad("/dev/uinput", sys);
  // Creation calls are cleared so the log holds only what update sends.
  sys->calls.clear();

  // Sticks scale onto -32767..32767: 0.0 gives 0, -1.0 gives -32767, 1.0 gives 32767, and 0.5
  // gives 16383.5, expected as 16384.
  pad.set_sticks(0.0, -1.0, 1.0, 0.5);
  // Mask 0b1001 sets bits 0 and 3, which show up as value 1 on the first and fourth button events,
  // codes 304 and 308.
  pad.set_buttons(0b1001);
  EXPECT_TRUE(sys->calls.empty()) << "staging reaches nothing";
  pad.update();

  ASSERT_EQ(sys->calls.size(), 1u);
  const std::string& report = sys->calls[0].bytes;
  // Fifteen events of 24 bytes each: 4 axes, 10 buttons and a closing type-0 event.
  ASSERT_EQ(report.size(), 360u);
  struct Event {
    int type, code, value;
  };
  const Event expected[15] = {
      {3, 0, 0},   {3, 1, -32767}, {3, 3, 32767}, {3, 4, 16384}, {1, 304, 1},
      {1, 305, 0}, {1, 307, 0},    {1, 308, 1},   {1, 310, 0},   {1, 311, 0},
      {1, 314, 0}, {1, 315, 0},    {1, 317, 0},   {1, 318, 0},   {0, 0, 0},
  };
  for (std::size_t i = 0; i < 15; ++i) {
    // Per event: two zero 64-bit time fields, then a 16-bit type at +16, a 16-bit code at +18 and
    // a 32-bit value at +20.
    const std::size_t at = i * 24;
    EXPECT_EQ(read_at<std::int64_t>(report, at), 0) << i;
    EXPECT_EQ(read_at<std::int64_t>(report, at + 8), 0) << i;
    EXPECT_EQ(read_at<std::uint16_t>(report, at + 16), expected[i].type) << i;
    EXPECT_EQ(read_at<std::uint16_t>(report, at + 18), expected[i].code) << i;
    EXPECT_EQ(read_at<std::int32_t>(report, at + 20), expected[i].value) << i;
  }

  // Every report restates every button: an empty mask releases them all.
  pad.set_buttons(0);
  pad.update();
  const std::string& second = sys->calls.back().bytes;
  // Events 4 to 13 are the ten buttons; with the mask cleared, each must carry 0.
  for (std::size_t i = 4; i < 14; ++i) EXPECT_EQ(read_at<std::int32_t>(second, i * 24 + 20), 0);
}

TEST(UInputGamepad, AFailedOrShortWriteIsReported) {
  auto sys = std::make_shared<RecordingSyscalls>();
  UInputGamepad pad("/dev/uinput", sys);
  // A short write is a runtime_error and an errno from write surfaces as a system_error; once both
  // are cleared, update succeeds again.
  sys->short_write = true;
  EXPECT_THROW(pad.update(), std::runtime_error);
  sys->short_write = false;
  sys->write_errno = ENODEV;
  EXPECT_THROW(pad.update(), std::system_error);
  sys->write_errno = 0;
  EXPECT_NO_THROW(pad.update());
}

TEST(UInputGamepad, AFailedSetupStepClosesTheNodeOnce) {
  auto sys = std::make_shared<RecordingSyscalls>();
  sys->fail_request[0x405C5503] = EPERM;  // UI_DEV_SETUP
  try {
    UInputGamepad pad("/dev/uinput", sys);
    FAIL() << "constructor succeeded";
  } catch (const std::system_error& e) {
    // The constructor lets the step's system_error through with its errno intact, and EPERM maps
    // to the same "can't open" text as a permission failure.
    EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    EXPECT_THAT(describe_uinput_failure(e),
                StartsWith("/dev/uinput exists but this user can't open it."));
  }
  // The node is closed once, as the very last call, directly after the failing setup request.
  EXPECT_EQ(sys->count("close"), 1u);
  EXPECT_EQ(sys->calls.back().op, "close");
  EXPECT_EQ(sys->calls[sys->calls.size() - 2].request, 0x405C5503u) << "nothing after the failure";
}

TEST(UInputGamepad, AMissingNodeFailsAtOpenWithoutAClose) {
  auto sys = std::make_shared<RecordingSyscalls>();
  sys->open_errno = ENOENT;
  try {
    UInputGamepad pad("/dev/uinput", sys);
    FAIL() << "constructor succeeded";
  } catch (const std::system_error& e) {
    EXPECT_THAT(describe_uinput_failure(e),
                StartsWith("/dev/uinput does not exist on this system. load the kernel module "
                           "with `sudo modprobe uinput`"));
  }
  // Only the open is logged: no descriptor was obtained, so none is closed.
  EXPECT_EQ(sys->calls.size(), 1u);
}

TEST(UInputGamepad, CloseDestroysThenClosesOnceIgnoringFailures) {
  auto sys = std::make_shared<RecordingSyscalls>();
  {
    UInputGamepad pad("/dev/uinput", sys);
    sys->calls.clear();
    // Destroy fails with ENODEV; close swallows the error and still closes the descriptor.
    sys->fail_request[0x5502] = ENODEV;  // UI_DEV_DESTROY
    EXPECT_NO_THROW(pad.close());
    // A second close issues no call, and update after close throws instead of writing.
    pad.close();
    EXPECT_THROW(pad.update(), std::runtime_error);
  }  // the destructor finds nothing left to close
  // Two calls in all: one destroy and one close, with nothing from the second close or the
  // destructor.
  ASSERT_EQ(sys->calls.size(), 2u);
  EXPECT_EQ(sys->calls[0], (Call{"ioctl_int", 0x5502, 0, ""}));
  EXPECT_EQ(sys->calls[1].op, "close");
}

TEST(DescribeUInputFailure, ClassifiesByErrorNumber) {
  struct Case {
    std::exception_ptr error;
    std::string start;
  };
  auto sys_error = [](int err) {
    return std::make_exception_ptr(std::system_error(err, std::generic_category(), "step"));
  };
  // EACCES gets the full udev-rule advice and EPERM shares its opening sentence. ENOENT gets the
  // modprobe advice, while any other errno or any non-system error gets the generic text.
  const Case cases[] = {
      {sys_error(EACCES),
       "/dev/uinput exists but this user can't open it. install the udev rule "
       "(packaging/linux/99-ostrel-companion-uinput.rules -> "
       "/etc/udev/rules.d/, then `sudo udevadm control --reload-rules && sudo "
       "udevadm trigger`)"},
      {sys_error(EPERM), "/dev/uinput exists but this user can't open it."},
      {sys_error(ENOENT), "/dev/uinput does not exist on this system."},
      {sys_error(EINVAL),
       "the uinput virtual gamepad could not be created. the sim will receive "
       "no stick input until this is fixed -- see packaging/linux/README.md"},
      {std::make_exception_ptr(std::runtime_error("step: odd")),
       "the uinput virtual gamepad could not be created."},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      const std::string text = describe_uinput_failure(e);
      EXPECT_THAT(text, StartsWith(c.start));
      // Whatever the class, the error's own what() is appended as " (detail: ...)".
      EXPECT_THAT(text, EndsWith(std::string(" (detail: ") + e.what() + ")"));
    }
  }
}

#if defined(__linux__)
// The real system calls against real nodes of this machine.
TEST(RealUInputSyscalls, ErrorsCarryTheErrnoAndTheTarget) {
  try {
    // A missing path fails at open with ENOENT; the message quotes the path and the errno number.
    UInputGamepad pad("/nonexistent/uinput");
    FAIL() << "opened a missing node";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), HasSubstr("'/nonexistent/uinput'"));
    EXPECT_THAT(e.what(), HasSubstr("errno 2"));
    EXPECT_THAT(describe_uinput_failure(e), StartsWith("/dev/uinput does not exist"));
  }
  // /dev/null opens but knows no uinput request: the first ioctl fails.
  try {
    UInputGamepad pad("/dev/null");
    FAIL() << "created a pad on /dev/null";
  } catch (const std::system_error& e) {
    // The ioctl fails with ENOTTY, and the message names the request; this errno falls through to
    // the generic text.
    EXPECT_EQ(e.code(), std::errc::inappropriate_io_control_operation);
    EXPECT_THAT(e.what(), HasSubstr("UI_SET_EVBIT"));
    EXPECT_THAT(describe_uinput_failure(e),
                StartsWith("the uinput virtual gamepad could not be created."));
  }
}
#endif

}  // namespace
}  // namespace ostrel::control
