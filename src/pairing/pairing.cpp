/*
 * Produces and checks the pieces of pairing: random tokens, pair codes drawn from 10^9 values, the
 * form-encoded link fragment and a filter for local host names. PairingInfo::fragment builds the
 * link with form_encode, and parse_pair_url reads it back with form_decode, valid_token,
 * _parse_decimal and is_local_host. A PairCode is one-shot state: mint it, then redeem it until it
 * is used, runs out of attempts or expires. Token and code comparisons go through
 * constant_time_equal.
 */
#include "pairing/pairing.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <system_error>

#include "common/random.hpp"

#ifndef OSTREL_PAIR_URL_BASE
#error "OSTREL_PAIR_URL_BASE must be defined by the build"
#endif

namespace ostrel::pairing {

// The build must supply the base. The static_assert rejects at compile time a base that is not
// https or does not end in /pair.
constinit const std::string_view PAIR_URL_BASE = OSTREL_PAIR_URL_BASE;
static_assert(std::string_view(OSTREL_PAIR_URL_BASE).starts_with("https://") &&
                  std::string_view(OSTREL_PAIR_URL_BASE).ends_with("/pair"),
              "OSTREL_PAIR_URL_BASE must be an https address with the path /pair");

namespace {

// Clock readings are sums of doubles: now + 600 - now can come out a hair
// below 600. Whole-second read-outs forgive this much rounding.
constexpr double SECONDS_ROUNDING_SLACK = 1e-6;

// The number of pair codes: 10^9.
constexpr std::uint32_t PAIR_CODE_SPACE = 1'000'000'000;

bool _is_digit(char c) { return c >= '0' && c <= '9'; }
bool _is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The token alphabet is letters, digits, '_' and '-', the base64url set that new_token produces.
bool _is_token_char(char c) { return _is_alpha(c) || _is_digit(c) || c == '_' || c == '-'; }

int _hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool _valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // lo and hi narrow only the first continuation byte. E0 and F0 exclude overlong forms, ED
    // excludes surrogates and F4 excludes values above U+10FFFF. The else branch rejects C0, C1
    // and F5 upward. For example, ED A0 80 fails because A0 is above 9F.
    int extra = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // All extra continuation bytes must exist, so the last of them, at i+extra, must be a valid
    // index.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      const unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (cc < min || cc > max) return false;
    }
    i += extra + 1;
  }
  return true;
}

// A run of ASCII digits as a non-negative int; absent for anything else
// (signs, spaces, other digits) or a value that does not fit.
std::optional<int> _parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!_is_digit(c)) return std::nullopt;
  }
  int value = 0;
  // from_chars reports result_out_of_range for a digit run that does not fit in int, such as
  // eleven nines, so that case yields nullopt.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// One host-name label: 1 to 63 of A-Z a-z 0-9 "-", not starting or ending
// with "-".
bool _is_label(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    if (!_is_alpha(c) && !_is_digit(c) && c != '-') return false;
  }
  return s.front() != '-' && s.back() != '-';
}

}  // namespace

// ---- Token ----

std::string new_token() { return base64url_encode(random_bytes(TOKEN_BYTES)); }

// Only the length bounds and the character set are checked.
bool valid_token(std::string_view value) {
  if (value.size() < TOKEN_MIN_CHARS || value.size() > TOKEN_MAX_CHARS) return false;
  for (char c : value) {
    if (!_is_token_char(c)) return false;
  }
  return true;
}

bool tokens_match(std::optional<std::string_view> expected,
                  std::optional<std::string_view> offered) {
  // An unset expected token means none is required, so any offer, even none, passes; once one is
  // set, an offer is mandatory.
  if (!expected) return true;
  if (!offered) return false;
  return constant_time_equal(*expected, *offered);
}

// ---- Pair code ----

std::string new_pair_code() {
  // The draw is padded with leading zeros to PAIR_CODE_DIGITS characters, so small draws keep the
  // full width.
  return fmt::format("{:0{}}", random_uniform(PAIR_CODE_SPACE), PAIR_CODE_DIGITS);
}

std::string format_pair_code(std::string_view code) {
  std::string out;
  // Groups of three are taken from the left, and the last group may be shorter; for example,
  // "12345678" becomes "123 456 78".
  for (std::size_t i = 0; i < code.size(); i += 3) {
    if (i > 0) out += ' ';
    out += code.substr(i, 3);
  }
  return out;
}

// All non-digits are dropped, so "123 456-789" and "123456789" normalise alike. The result must
// have exactly PAIR_CODE_DIGITS digits.
std::optional<std::string> normalise_pair_code(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string digits;
  for (char c : *raw) {
    if (!_is_digit(c)) continue;
    // Stop collecting once the result is already too long: it is refused anyway.
    if (digits.size() > static_cast<std::size_t>(PAIR_CODE_DIGITS)) return std::nullopt;
    digits += c;
  }
  if (digits.size() != static_cast<std::size_t>(PAIR_CODE_DIGITS)) return std::nullopt;
  return digits;
}

bool pair_codes_match(std::optional<std::string_view> expected,
                      std::optional<std::string_view> offered) {
  // Unlike tokens_match, a missing expected code never matches.
  if (!expected) return false;
  const auto normalised = normalise_pair_code(offered);
  if (!normalised) return false;
  return constant_time_equal(*expected, *normalised);
}

PairCode PairCode::mint(double now, double ttl) {
  PairCode code;
  code.digits = new_pair_code();
  code.expires_at = now + ttl;
  return code;
}

std::string PairCode::display() const { return format_pair_code(digits); }

// All three must hold, and expiry is strict: at now == expires_at the code is already dead.
bool PairCode::alive(double now) const { return !used && attempts_left > 0 && now < expires_at; }

int PairCode::seconds_left(double now) const {
  // The slack keeps 599.9999999 seconds reading as 600. Past expiry the result is clamped to 0.
  const double left = std::floor(expires_at - now + SECONDS_ROUNDING_SLACK);
  return left > 0 ? static_cast<int>(left) : 0;
}

bool PairCode::redeem(std::optional<std::string_view> offered, double now) {
  // A dead code returns false before any attempt is spent.
  if (!alive(now)) return false;
  if (pair_codes_match(digits, offered)) {
    // A successful redeem marks the code used, so a second redeem of the same code fails.
    used = true;
    return true;
  }
  --attempts_left;
  return false;
}

// ---- Form encoding ----

std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Unreserved characters pass through and space becomes '+'. Every other byte is
    // percent-encoded with uppercase hex, so UTF-8 "é" becomes %C3%A9.
    if (_is_alpha(ch) || _is_digit(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> form_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // Because '+' decodes to a space, a literal plus must arrive as %2B.
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A truncated escape such as a trailing "%4" fails the whole value.
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int hi = _hex_value(encoded[i + 1]), lo = _hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Escapes can produce any byte, so the decoded text as a whole must be valid UTF-8.
  if (!_valid_utf8(out)) return std::nullopt;
  return out;
}

// ---- Pairing link ----

std::string PairingInfo::fragment() const {
  // v, h and ws are always written. http is left out when absent or 0, and n and t are left out
  // when absent or empty.
  std::string out =
      fmt::format("v={}&h={}&ws={}", form_encode(PAIR_PAYLOAD_VERSION), form_encode(host), ws_port);
  if (http_port && *http_port != 0) out += fmt::format("&http={}", *http_port);
  if (name && !name->empty()) out += "&n=" + form_encode(*name);
  if (token && !token->empty()) out += "&t=" + form_encode(*token);
  return out;
}

std::string PairingInfo::url(std::string_view base) const {
  return fmt::format("{}#{}", base, fragment());
}

json::Value PairingInfo::to_json() const {
  return json::object({
      {"v", json::Value(PAIR_PAYLOAD_VERSION)},
      {"host", json::Value(host)},
      {"ws_port", json::Value(ws_port)},
      {"http_port", json::Value(http_port)},
      {"name", json::Value(name)},
      {"token", json::Value(token)},
      {"url", json::Value(url())},
  });
}

std::string PairingInfo::log_form() const {
  // The token's value is never printed, only "(set)"; the name is quoted with fmt's debug form.
  return fmt::format("PairingInfo(host={}, ws_port={}, http_port={}, name={}, token={})", host,
                     ws_port, http_port ? std::to_string(*http_port) : "none",
                     name ? fmt::format("{:?}", *name) : "none", token ? "(set)" : "none");
}

std::ostream& operator<<(std::ostream& os, const PairingInfo& info) {
  return os << info.log_form();
}

std::optional<PairingInfo> parse_pair_url(std::string_view url) {
  const auto hash = url.find('#');
  // A link with no '#' or an empty fragment is rejected.
  if (hash == std::string_view::npos || hash + 1 == url.size()) return std::nullopt;
  const std::string_view fragment = url.substr(hash + 1);

  // Raw values by key; a later piece with the same key replaces an earlier one.
  std::map<std::string_view, std::string_view> raw;
  std::size_t start = 0;
  // The <= bound lets a trailing '&' yield one last empty piece. Pieces without '=' are skipped.
  while (start <= fragment.size()) {
    const auto amp = fragment.find('&', start);
    const std::string_view piece = fragment.substr(
        start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) raw[piece.substr(0, eq)] = piece.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }

  // Decoded value of `key`: absent when missing; a malformed value fails the
  // whole link.
  bool malformed = false;
  // All six keys are decoded before any other check, so a malformed value in any of them fails the
  // link. Keys outside these six are ignored.
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = raw.find(key);
    if (it == raw.end()) return std::nullopt;
    auto decoded = form_decode(it->second);
    if (!decoded) malformed = true;
    return decoded;
  };
  const auto v = value("v");
  const auto h = value("h");
  const auto ws = value("ws");
  const auto http = value("http");
  const auto n = value("n");
  const auto t = value("t");
  if (malformed) return std::nullopt;

  // The version must match exactly, and the host must pass is_local_host.
  if (!v || *v != PAIR_PAYLOAD_VERSION) return std::nullopt;
  if (!h || !is_local_host(*h)) return std::nullopt;

  const auto ws_port = ws ? _parse_decimal(*ws) : std::nullopt;
  // The ws port must be in 1 to 65535.
  if (!ws_port || *ws_port < 1 || *ws_port > 65535) return std::nullopt;
  std::optional<int> http_port;
  // An empty http value counts as absent; a non-empty one must be all digits.
  if (http && !http->empty()) {
    http_port = _parse_decimal(*http);
    if (!http_port) return std::nullopt;
  }
  if (t && !valid_token(*t)) return std::nullopt;

  PairingInfo info;
  info.host = *h;
  info.ws_port = *ws_port;
  info.http_port = http_port;
  // An empty name is dropped, while the token is kept as decoded.
  if (n && !n->empty()) info.name = *n;
  info.token = t;
  return info;
}

std::optional<std::string> demo_page_url(const PairingInfo& info) {
  // Without a nonzero HTTP port there is no demo page. Otherwise the page gets the same fragment
  // as the pairing link.
  if (!info.http_port || *info.http_port == 0) return std::nullopt;
  return fmt::format("http://{}:{}/#{}", info.host, *info.http_port, info.fragment());
}

bool is_local_host(std::string_view value) {
  if (value.empty()) return false;

  // An IPv4 literal: exactly four non-empty runs of digits.
  std::string_view parts[4];
  std::size_t count = 0, start = 0;
  bool all_digits = true;
  // Splits on every dot, counting the parts and noting whether all are non-empty digit runs. Only
  // the first four are stored.
  while (true) {
    const auto dot = value.find('.', start);
    const auto part =
        value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count < 4) parts[count] = part;
    ++count;
    if (part.empty()) all_digits = false;
    for (char c : part) {
      if (!_is_digit(c)) all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count == 4 && all_digits) {
    int octets[4];
    for (int i = 0; i < 4; ++i) {
      const auto part = parts[i];
      // Leading zeros such as "010" are refused outright.
      if (part.size() > 1 && part.front() == '0') return false;
      if (part.size() > 3) return false;  // no leading zero, so above 255
      octets[i] = std::stoi(std::string(part));
      if (octets[i] > 255) return false;
    }
    const int a = octets[0], b = octets[1];
    // Accepts the 10/8, 172.16-31, 192.168 and 169.254 ranges and loopback 127. Any other
    // four-part literal returns false here, without reaching the name checks.
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254) || a == 127;
  }

  constexpr std::string_view LOCAL_SUFFIX = ".local";
  // Only one label may come before ".local"; "a.b.local" fails because the remainder contains a
  // dot.
  if (value.ends_with(LOCAL_SUFFIX)) {
    return _is_label(value.substr(0, value.size() - LOCAL_SUFFIX.size()));
  }
  // Otherwise a single bare label is accepted. Anything with a dot fails here, including a
  // three-part digit literal.
  return _is_label(value);
}

}  // namespace ostrel::pairing
