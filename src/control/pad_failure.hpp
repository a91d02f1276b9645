// The pilot-facing sentences for a virtual pad that could not be built on
// Windows (ViGEmBus) and macOS (IOHIDUserDevice), and the error kinds those
// sentences tell apart.
//
// Each description is a pure function of the error, so that it can be
// exercised on any platform: `make_gamepad` uses them for an explicit request
// (the sentence becomes the *Unavailable error's text) and for the automatic
// fallback to the no-op pad (the sentence becomes its degraded reason). The
// Linux sentence lives beside the uinput pad (`describe_uinput_failure`).
// Stateless; safe from any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ostrel::control {

// The ViGEmBus client library is not part of the installed program: a
// packaging fault, not a driver problem.
struct ViGEmClientMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every IOHIDUserDevice creation entry point returned null. (The name is
// historical: a null there is not evidence of a missing entitlement.)
struct EntitlementLikelyMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The macOS binding was constructed on another system.
struct NotDarwin : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why the virtual Xbox 360 pad is missing: the packaging sentence for
// `ViGEmClientMissing`, the driver sentence for anything else.
std::string describe_pad_failure(const std::exception& error);

// Why the macOS virtual HID pad is missing: one sentence each for
// `EntitlementLikelyMissing`, `NotDarwin` and any other error.
std::string describe_macos_pad_failure(const std::exception& error);

}  // namespace ostrel::control
