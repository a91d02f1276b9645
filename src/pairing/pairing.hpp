// Pairing credentials and the pairing link.
//
// The pairing token gates who may become the control writer: a phone gets it
// by scanning the pairing link (drawn as a QR code), by typing a nine-digit
// pair code that buys it once, or through the one-tap pairing window
// (pairing_window.hpp). This module defines the token, the pair code
// (`PairCode`), the record the link carries (`PairingInfo`), the link, its
// parser and the host test. Checking these against live connections is the
// session handler's business.
//
// Threads: every free function is pure apart from drawing secure random
// numbers, and safe from any thread. `PairCode` is a plain record without a
// lock: its holder serialises minting, `alive` and `redeem`. `PairingInfo` is
// an immutable value, built afresh whenever it is needed.
//
// Nothing here opens a socket, reads a clock or keeps global state: a
// `PairCode` is handed the time by its caller.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ostrel::pairing {

// Base of the pairing link: an https address on the maker's public site, path
// /pair, fixed when the program is built.
extern const std::string_view PAIR_URL_BASE;
// Value of the link's `v` key.
inline constexpr std::string_view PAIR_PAYLOAD_VERSION = "1";

// Random bytes in a new token (22 characters of URL-safe Base64).
inline constexpr std::size_t TOKEN_BYTES = 16;
// Lengths `valid_token` accepts.
inline constexpr std::size_t TOKEN_MIN_CHARS = 16;
inline constexpr std::size_t TOKEN_MAX_CHARS = 128;

inline constexpr int PAIR_CODE_DIGITS = 9;
// Lifetime of a pair code, seconds.
inline constexpr double PAIR_CODE_TTL_S = 600.0;
// Wrong tries a pair code survives.
inline constexpr int PAIR_CODE_MAX_ATTEMPTS = 5;

// ---- Token ----

// A fresh token: TOKEN_BYTES from the secure random source, URL-safe Base64
// without padding.
std::string new_token();

// Whether `value` has the token's shape: 16 to 128 characters of A-Z, a-z,
// 0-9, "_" and "-", nothing before or after. A shape check, not an
// authorisation.
bool valid_token(std::string_view value);

// Whether `offered` satisfies the gate. No `expected` token means the gate is
// off: true, even without an offer. Otherwise a missing offer is false and a
// present one is compared byte for byte in constant time.
bool tokens_match(std::optional<std::string_view> expected,
                  std::optional<std::string_view> offered);

// ---- Pair code ----

// Nine digits with leading zeros, one uniform draw from 0..999,999,999.
std::string new_pair_code();

// Display form, groups of three from the left joined by single spaces
// ("004 112 900"). For showing only; never compared.
std::string format_pair_code(std::string_view code);

// The comparable form of a typed code: every character other than the ASCII
// digits is dropped (spaces, dashes of any kind, anything else) and exactly
// nine digits must remain; otherwise absent. Never cut to fit.
std::optional<std::string> normalise_pair_code(std::optional<std::string_view> raw);

// False without an expected code (a missing code never opens anything) and
// when the offer does not normalise; otherwise a constant-time comparison.
bool pair_codes_match(std::optional<std::string_view> expected,
                      std::optional<std::string_view> offered);

// A displayed pair code. It dies for good when redeemed correctly, after its
// fifth wrong try, or at `expires_at`. Not locked: see the threads note above.
struct PairCode {
  std::string digits{};     // nine digits
  double expires_at = 0.0;  // seconds on the caller's monotonic clock
  int attempts_left = PAIR_CODE_MAX_ATTEMPTS;
  bool used = false;

  static PairCode mint(double now, double ttl = PAIR_CODE_TTL_S);

  std::string display() const;
  // Not used, at least one attempt left, and `now` before `expires_at`.
  bool alive(double now) const;
  // Whole seconds until expiry, rounded down, never below 0.
  int seconds_left(double now) const;
  // Whether `offered` buys the token. Spends either the code (a match) or one
  // attempt (anything else, even an offer that does not normalise), never
  // both; a dead code answers false and changes nothing.
  bool redeem(std::optional<std::string_view> offered, double now);
};

// ---- Pairing link ----

// Everything a phone needs to reach and pair with this companion, and nothing
// else.
struct PairingInfo {
  std::string host{};                  // IPv4 literal or local host name
  int ws_port = 0;                     // WebSocket control port
  std::optional<int> http_port{};      // controller page port; absent when off
  std::optional<std::string> name{};   // display label (the mDNS instance label)
  std::optional<std::string> token{};  // absent when the gate is off

  // "v=1&h=...&ws=..." with "http", "n" and "t" when present and not 0/empty,
  // each value form-encoded.
  std::string fragment() const;
  // base + "#" + fragment().
  std::string url(std::string_view base = PAIR_URL_BASE) const;
  // {"v", "host", "ws_port", "http_port", "name", "token", "url"} in that
  // order, as the control panel's API sends it.
  json::Value to_json() const;
  // One line for logs and debugging output; the token is left out (only
  // whether there is one is shown).
  std::string log_form() const;

  bool operator==(const PairingInfo&) const = default;
};

// Printing a record (gtest messages, streams) always uses `log_form`, so the
// token cannot reach a log by accident.
std::ostream& operator<<(std::ostream& os, const PairingInfo& info);

// The inverse of `url`: the record a link carries, or absent for anything
// malformed (a QR code can be any sticker on any wall). Only what follows the
// first "#" is read, so the demo page link parses too.
std::optional<PairingInfo> parse_pair_url(std::string_view url);

// "http://host:http_port/#" + fragment, or absent without an http port.
std::optional<std::string> demo_page_url(const PairingInfo& info);

// Whether `value` is a private IPv4 literal (10/8, 172.16/12, 192.168/16,
// 169.254/16, 127/8) or a single host-name label, optionally followed by
// ".local". Public addresses are refused: a phone dials what a link names.
bool is_local_host(std::string_view value);

// application/x-www-form-urlencoded: ASCII letters, digits and "_.-~" as they
// are, space as "+", every other byte as "%XX" (upper-case hex).
std::string form_encode(std::string_view text);
// "+" to space and "%XX" escapes to bytes; absent on a malformed escape or
// when the bytes are not valid UTF-8.
std::optional<std::string> form_decode(std::string_view encoded);

}  // namespace ostrel::pairing
