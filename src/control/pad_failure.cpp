/*
 * Turns an exception raised while building a virtual pad into the sentence shown to the pilot.
 * Each function tests the exception's dynamic type against its specific error kinds and falls
 * through to a general sentence, so any exception at all gets a description. Every sentence ends
 * with the exception's own what() text as its detail. Both functions read nothing but their
 * argument and keep no state.
 */
#include "control/pad_failure.hpp"

#include <fmt/format.h>

namespace ostrel::control {

std::string describe_pad_failure(const std::exception& error) {
  // A pointer dynamic_cast yields null instead of throwing when the type does not match. A plain
  // std::runtime_error, or any other type not derived from ViGEmClientMissing, therefore falls
  // through to the driver sentence below.
  if (dynamic_cast<const ViGEmClientMissing*>(&error) != nullptr) {
    return fmt::format(
        "the ViGEmBus client library is missing from this build of ostrel-companion. this is a "
        "packaging fault, not a driver problem: reinstall ostrel-companion to restore it, then "
        "start it again. (detail: {})",
        error.what());
  }
  // Reached by every error that is not a ViGEmClientMissing, whatever step raised it.
  return fmt::format(
      "ViGEmBus driver not found, not running, or blocked. the sim will receive no stick input "
      "until this is fixed. install ViGEmBus (bundled with the ostrel-companion installer) or "
      "re-run the installer's driver repair step, then restart ostrel-companion. (detail: {})",
      error.what());
}

std::string describe_macos_pad_failure(const std::exception& error) {
  // EntitlementLikelyMissing and NotDarwin are sibling runtime_error types, so at most one of
  // these two tests can match a given error.
  if (dynamic_cast<const EntitlementLikelyMissing*>(&error) != nullptr) {
    return fmt::format(
        "macOS refused to create the virtual gamepad: every IOHIDUserDevice creation entry point "
        "returned NULL. this is NOT a signing or entitlement problem -- "
        "com.apple.developer.hid.virtual.device is granted to this team, and a build without it "
        "would have been killed at launch rather than get this far. it is a known open case "
        "(#135): the device has come up on this exact code and then been refused on the next "
        "run. leading explanation, untested: a stale kernel-side HID resource left by an earlier "
        "hard kill, so a reboot is the cheapest thing to try. this is not a bug in your setup and "
        "there is nothing to reinstall; sudo does not help (the call is refused as root too) and "
        "no Accessibility or Input Monitoring grant changes it. there is no keyboard/mouse "
        "fallback, deliberately: synthesised key events cannot express a continuous analog "
        "stick, so a fallback would fly worse than no pad at all. until the pad comes up, run the "
        "companion on windows (--gamepad vgamepad) or linux (--gamepad uinput) for a real pad, or "
        "--gamepad mock to work on the protocol and the telemetry HUD without one. (detail: {})",
        error.what());
  }
  if (dynamic_cast<const NotDarwin*>(&error) != nullptr) {
    return fmt::format(
        "the macOS gamepad backend was requested on a non-macOS host. use --gamepad vgamepad on "
        "windows, --gamepad uinput on linux, or --gamepad mock elsewhere. (detail: {})",
        error.what());
  }
  // Catch-all for any other exception type, including a bare std::runtime_error thrown by the
  // macOS binding.
  return fmt::format(
      "could not create the macOS virtual gamepad, and not because of the entitlement -- this "
      "looks like a real problem (wrong macOS version, a corrupted framework, or a bug here) and "
      "is worth reporting. (detail: {})",
      error.what());
}

}  // namespace ostrel::control
