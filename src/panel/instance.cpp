/*
 * Backs the running-panel discovery and the terminal pairing block. URL-file reads and writes
 * swallow every exception, and whatever is read must pass `is_loopback_url`, the same check every
 * probe and browser launch passes first. `probe_panel` sends one libcurl HEAD request whose header
 * callback sets a flag when a `Server` header carries the panel's token; `find_running_panel`
 * tries the recorded URL, then the default port. `headless_pairing_report` prints the link, code
 * and terminal QR only when allowed.
 */
#include "panel/instance.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace ostrel::panel {

namespace {

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// Returns a view into the caller's text, empty when it is all white space.
std::string_view _trim(std::string_view s) {
  const auto first = s.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(WHITESPACE);
  return s.substr(first, last - first + 1);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool _valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or a byte from 0xF8 up cannot start a sequence.
      return false;
    }
    // A sequence cut short by the end of the text is invalid.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point each length may carry: C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void _init_curl_once() {
  static std::once_flag once;
  // `curl_global_init` must run once per process before any handle; `call_once` keeps concurrent
  // first probes from racing it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Header lines of the last response seen (a new status line starts over).
std::size_t _scan_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
  // `user` is the probe's `found` flag.
  auto* found = static_cast<bool*>(user);
  const std::size_t n = size * nmemb;
  std::string_view line(data, n);
  // A status line starts a new response, so only headers after the last one decide `found`.
  if (line.starts_with("HTTP/")) {
    *found = false;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = _trim(line.substr(0, colon));
  constexpr std::string_view SERVER = "server";
  // Header names are compared without regard to case, and trimmed, so "SERVER :" matches too.
  bool is_server = name.size() == SERVER.size();
  for (std::size_t k = 0; is_server && k < name.size(); ++k) {
    is_server = static_cast<char>(std::tolower(static_cast<unsigned char>(name[k]))) == SERVER[k];
  }
  // A substring search: a value such as the token followed by a version still counts.
  if (is_server && line.substr(colon + 1).find(PANEL_SERVER_TOKEN) != std::string_view::npos) {
    *found = true;
  }
  // Returning the full byte count tells curl the header was consumed; any other value would abort
  // the transfer.
  return n;
}

}  // namespace

std::filesystem::path url_file_path(const std::filesystem::path& config_dir) {
  return config_dir / URL_FILENAME;
}

void write_url_file(const std::filesystem::path& config_dir, std::string_view url) {
  try {
    std::error_code ec;
    // The error_code overload does not throw; if the folder cannot be made, the stream fails to
    // open and nothing is written.
    std::filesystem::create_directories(config_dir, ec);
    std::ofstream out(url_file_path(config_dir), std::ios::binary | std::ios::trunc);
    out << url << '\n';
  } catch (...) {
    // A companion that cannot record its URL still flies; only the next
    // launch falls back to the default port.
  }
}

std::optional<std::string> read_url_file(const std::filesystem::path& config_dir) {
  try {
    std::ifstream in(url_file_path(config_dir), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Text that is not valid UTF-8 is refused whole rather than trimmed.
    if (in.bad() || !_valid_utf8(text)) return std::nullopt;
    std::string_view url = _trim(text);
    // Checked here so a tampered file can never send the probe anywhere but loopback.
    if (url.empty() || !is_loopback_url(url)) return std::nullopt;
    return std::string(url);
  } catch (...) {
    return std::nullopt;
  }
}

void clear_url_file(const std::filesystem::path& config_dir, std::optional<std::string_view> url) {
  try {
    // With `url` given, a file naming another URL, or one that no longer reads as a valid URL
    // (absent never equals `url`), is left in place.
    if (url && read_url_file(config_dir) != std::optional<std::string>(std::string(*url))) return;
    std::error_code ec;
    std::filesystem::remove(url_file_path(config_dir), ec);
  } catch (...) {
  }
}

bool is_loopback_url(std::string_view url) {
  constexpr std::string_view SCHEME = "http://";
  if (!url.starts_with(SCHEME)) return false;
  std::string_view rest = url.substr(SCHEME.size());
  const std::string_view host_port = rest.substr(0, rest.find('/'));
  for (std::string_view host : ALLOWED_HOSTS) {
    if (!host_port.starts_with(host)) continue;
    std::string_view tail = host_port.substr(host.size());
    if (tail.empty()) return true;
    // A bare ":" with no port digits is refused.
    if (tail.front() != ':' || tail.size() < 2) continue;
    tail.remove_prefix(1);
    bool digits = true;
    for (char ch : tail) digits = digits && ch >= '0' && ch <= '9';
    if (digits) return true;
  }
  return false;
}

bool probe_panel(std::string_view url, double timeout) {
  if (!is_loopback_url(url)) return false;
  try {
    _init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return false;
    CURL* c = h.get();
    // The host-and-port part followed by "/": a HEAD request for "/", with
    // curl's Host header carrying that same part.
    std::string_view rest = url.substr(7);
    const std::string target = "http://" + std::string(rest.substr(0, rest.find('/'))) + "/";
    // A non-finite, zero or negative timeout falls back to PROBE_TIMEOUT (600 ms); a tiny one such
    // as 0.0001 s rounds up to 1 ms instead of 0.
    const long limit_ms = std::isfinite(timeout) && timeout > 0
                              ? static_cast<long>(std::ceil(timeout * 1000.0))
                              : static_cast<long>(PROBE_TIMEOUT * 1000.0);
    bool found = false;

    // Each option is set only while the previous ones succeeded; any failure ends the probe as
    // false.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, target.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // Straight to the loopback address, whatever proxy the environment names.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_ms) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK;
    // Keeps curl from using signals for its timeouts, which matters in a program with several
    // threads.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &_scan_header) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HEADERDATA, &found) == CURLE_OK;
    if (!ok) return false;
    // Connection refused, timeout or a malformed answer all read as no panel; an answer without
    // the token leaves `found` false.
    if (curl_easy_perform(c) != CURLE_OK) return false;
    return found;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> find_running_panel(const std::filesystem::path& config_dir, int port,
                                              double timeout) {
  const std::optional<std::string> recorded = read_url_file(config_dir);
  if (recorded && probe_panel(*recorded, timeout)) return recorded;
  if (port != 0) {
    const std::string candidate = "http://127.0.0.1:" + std::to_string(port) + "/";
    // A recorded URL equal to the default one has already failed its probe and is not tried again.
    if (candidate != recorded && probe_panel(candidate, timeout)) return candidate;
  }
  return std::nullopt;
}

bool open_url(std::string_view url) {
  if (!is_loopback_url(url)) return false;
  try {
    return detail::launch_url_opener(std::string(url));
  } catch (...) {
    return false;
  }
}

// `isatty` answers 1 only for a terminal, 0 for anything else, including a closed descriptor.
bool is_a_terminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

bool is_a_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  return is_a_terminal(fileno(stream));
}

bool secrets_may_be_written() { return is_a_terminal(STDOUT_FILENO); }

std::string headless_pairing_report(const pairing::PairingInfo& info,
                                    const std::optional<std::string>& code, bool allow_secrets,
                                    pairing::QrEncoder encoder) {
  if (!allow_secrets) {
    return "  pair:        (withheld -- this output is being written to a file)\n"
           "  open the control panel to see the pairing link, code and QR.";
  }
  const std::string link = info.url();
  std::string out = "  pair:        " + link;
  if (code && !code->empty()) out += "\n  or type:     " + *code;
  std::string drawing;
  try {
    // Catching std::exception covers `QrUnavailable`, the encoder's std::length_error and
    // std::invalid_argument alike.
    drawing = pairing::qr_ascii(link, pairing::QR_ASCII_BORDER, encoder);
  } catch (const std::exception& e) {
    // No encoder, or a link too long for any QR version: the typed link
    // above is enough to pair.
    return out + "\n  qr:          unavailable (" + e.what() + ")";
  }
  // With each QR line prefixed by "\n  ", this newline leaves one empty line before the code;
  // `getline` drops the drawing's final newline, so none follows the last line.
  out += "\n";
  std::istringstream lines(drawing);
  for (std::string line; std::getline(lines, line);) out += "\n  " + line;
  return out;
}

}  // namespace ostrel::panel
