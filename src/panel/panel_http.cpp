/*
 * Turns raw request bytes into a Request and a Response back into bytes, with the checks that sit
 * between them. find_head_end scans a growing receive buffer for the blank line,
 * parse_request_head splits that head into a request line and fields, and the body, keep-alive,
 * Host, Origin and CSRF helpers only read fields of the parsed Request. serialize_response writes
 * the status line, the fixed set from response_headers and the body. No mutable state is shared;
 * the only tables are constants.
 */
#include "panel/panel_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "common/random.hpp"
#include "panel/instance.hpp"

namespace ostrel::panel {
namespace {

// Lengths are compared first; each byte is cast to unsigned char before std::tolower, because
// passing a negative char is undefined. This lets a lookup for "Content-Length" match
// "content-length".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only space, tab, CR and LF from both ends; other whitespace stays, and an all-space input
// becomes empty.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Exact and case-sensitive, so "LOCALHOST" or "localhost." fails.
bool is_allowed_host(std::string_view host) {
  return std::find(PANEL_ALLOWED_HOSTS.begin(), PANEL_ALLOWED_HOSTS.end(), host) !=
         PANEL_ALLOWED_HOSTS.end();
}

// An HTTP token character (method and field names).
bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Cuts at the last colon so a bracketed IPv6 host keeps its inner colons: "[::1]:9000" gives
// "[::1]", "localhost:8080" gives "localhost", and text without a colon is returned unchanged.
std::string_view cut_at_last_colon(std::string_view s) {
  const auto colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(0, colon);
}

}  // namespace

// Linear scan in arrival order, so with duplicate fields the first wins. The view points into
// `headers` and is valid only while this Request lives unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // "/api/x?y=1" gives "/api/x"; with no '?', find returns npos and substr keeps the whole target.
  return t.substr(0, t.find('?'));
}

// Returns the index just past the LF of the empty line. For "GET / HTTP/1.1\r\n\r\n" the first LF
// is at 15, the next line "\r" is empty once its CR is dropped, so the result is 18.
std::optional<std::size_t> find_head_end(std::string_view buffer) {
  // The first empty line ends the head, whether lines end in CRLF or LF.
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    std::string_view line = buffer.substr(line_start, i - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && line_start > 0) return i + 1;
    // Only an empty line at offset 0 is skipped; a second one then ends the head, and
    // parse_request_head finds no lines and rejects it.
    if (line.empty()) {
      line_start = i + 1;  // tolerate a stray empty line before the request line
      continue;
    }
    line_start = i + 1;
  }
  return std::nullopt;
}

std::optional<Request> parse_request_head(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    auto nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Leading empty lines are dropped only while no line has been kept.
    if (!(lines.empty() && line.empty())) lines.push_back(line);
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::nullopt;

  Request req;
  // Request line: METHOD SP target SP HTTP/1.x
  const std::string_view first = lines.front();
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  // sp1 is the first space and sp2 the last; if they coincide there is only one space. Anything
  // between them is the target, so "GET /a b HTTP/1.1" yields "/a b", rejected below.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  const std::string_view method = first.substr(0, sp1);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = first.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_tchar)) return std::nullopt;
  if (target.empty() || target.front() != '/' ||
      target.find_first_of(" \t") != std::string_view::npos) {
    return std::nullopt;
  }
  // Exactly eight characters "HTTP/1.x"; "HTTP/2.0" and "HTTP/1.10" both fail.
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return std::nullopt;
  }
  req.method = std::string(method);
  req.target = std::string(target);
  req.minor_version = version[7] - '0';

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Continuation lines are refused outright rather than joined to the previous field.
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;  // obsolete folding
    const auto colon = line.find(':');
    // A colon at index 0 means an empty field name.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    // A space before the colon makes the name fail the token check. Values are stored trimmed, and
    // duplicates are kept in order.
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return std::nullopt;
    req.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  return req;
}

std::optional<std::size_t> readable_body_length(const Request& req) {
  const auto raw = req.header("Content-Length");
  if (!raw) return std::nullopt;
  const std::string_view text = trim(*raw);
  std::size_t value = 0;
  // std::from_chars for an unsigned type accepts neither '-' nor '+', so "-5" fails; "12abc" stops
  // at 'a' and fails the end check; a value too big for size_t reports result_out_of_range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "65537" parses but exceeds MAX_BODY_BYTES, so it is treated like a missing length.
  if (value == 0 || value > MAX_BODY_BYTES) return std::nullopt;
  return value;
}

bool announces_body(const Request& req) {
  // Any Transfer-Encoding value counts, even an empty one.
  if (req.header("Transfer-Encoding")) return true;
  const auto raw = req.header("Content-Length");
  if (!raw) return false;
  // Only the exact text "0" means no body; "00" or "abc" counts as announcing one.
  return trim(*raw) != "0";
}

bool wants_keep_alive(const Request& req) {
  const auto conn = req.header("Connection");
  // The whole value is compared, so "keep-alive, Upgrade" is not taken as keep-alive.
  if (req.minor_version >= 1) return !(conn && iequals(trim(*conn), "close"));
  return conn && iequals(trim(*conn), "keep-alive");
}

bool host_allowed(std::optional<std::string_view> host) {
  // A missing header becomes "", which no allowed host matches. The value is cut before it is
  // trimmed: "localhost:8080" gives "localhost".
  return is_allowed_host(trim(cut_at_last_colon(host.value_or(""))));
}

bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin || origin->empty()) return true;
  std::string_view rest = *origin;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    rest = rest.substr(sep + 3);
  }
  return is_allowed_host(cut_at_last_colon(rest));
}

bool csrf_matches(std::optional<std::string_view> sent, std::string_view csrf) {
  // A missing header is compared as the empty string.
  return constant_time_equal(sent.value_or(""), csrf);
}

std::string_view content_type_for(std::string_view name) {
  const auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  // Suffixes are case-sensitive; "INDEX.HTML" falls through to application/octet-stream.
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

Headers response_headers(const Response& res, std::string_view date) {
  Headers h = {
      {"Server", std::string(PANEL_SERVER_TOKEN)},
      {"Date", std::string(date)},
      {"Content-Type", res.content_type},
      {"Content-Length", std::to_string(res.body.size())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)},
  };
  // Keep-alive is never announced; HTTP/1.1 keeps connections open by default.
  if (res.close) h.emplace_back("Connection", "close");
  return h;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      // Any code not listed, such as 405, gets "Unknown".
      return "Unknown";
  }
}

std::string serialize_response(const Response& res, std::string_view date) {
  // The status line is always HTTP/1.1, whatever minor version the request used.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
  for (const auto& [name, value] : response_headers(res, date)) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!res.head_only) out += res.body;
  return out;
}

std::string http_date_now() {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); tm_year counts years since 1900.
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // The Windows gmtime_s takes the result first and the time second, the reverse of gmtime_r.
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  // "{:02}" pads to two digits, so day 5 prints as "05".
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", DAYS[tm.tm_wday], tm.tm_mday,
                     MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace ostrel::panel
