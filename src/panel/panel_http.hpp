// The control panel's HTTP pieces that need no sockets: reading a request
// head, the loopback Host and Origin checks, the CSRF comparison, the fixed
// header set every answer carries, and writing an answer out as bytes.
//
// The panel speaks a small, strict subset of HTTP/1.1 to the pilot's own
// browser on the loopback address. The head is parsed here rather than by a
// general HTTP library so that a request with an unusable `Content-Length`
// still reaches its route (which answers it in the panel's own words) and so
// that every decision about a request can be tested without a socket.
//
// Threads: pure functions and plain values; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::panel {

// Largest request head (request line and header fields) the panel reads.
inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// Largest request body the panel reads; a larger one is never read.
inline constexpr std::size_t MAX_BODY_BYTES = 65536;
// Host names the Host and Origin checks accept (exact, case-sensitive).
inline constexpr std::array<std::string_view, 4> PANEL_ALLOWED_HOSTS = {"::1", "[::1]", "localhost",
                                                                        "127.0.0.1"};
inline constexpr std::string_view CSRF_HEADER = "X-Panel-Csrf";
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the panel sees it.
struct Request {
  std::string method;     // as sent: "GET", "HEAD", "POST", ...
  std::string target;     // as sent, query included
  int minor_version = 1;  // HTTP/1.<minor>
  Headers headers;
  // The body when one was read; absent when there was none or it could not be
  // read (too large, bad length, short read).
  std::optional<std::string> body;

  // The first field named `name` (case-insensitive), or absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target without its query string.
  std::string_view path() const;
};

// Parses a request head: the bytes up to and including the first blank line
// ("\r\n\r\n"; bare "\n" line ends are accepted). Absent when the request
// line or a field is malformed.
std::optional<Request> parse_request_head(std::string_view head);

// Where the head ends in `buffer` (the index just past the blank line), or
// absent when it has not arrived whole yet.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// The announced body length: `Content-Length` as a plain decimal integer in
// 1..MAX_BODY_BYTES; absent for a missing, empty, non-numeric, zero, negative
// or too large value.
std::optional<std::size_t> readable_body_length(const Request& req);

// Whether the request announces body bytes at all (a non-zero or unusable
// `Content-Length`, or any `Transfer-Encoding`): when such a body is not read
// whole, the connection must close after the answer so that the unread bytes
// are never taken for the next request.
bool announces_body(const Request& req);

// Whether the client asked to keep the connection (HTTP/1.1 unless it sent
// "Connection: close"; HTTP/1.0 only with "Connection: keep-alive").
bool wants_keep_alive(const Request& req);

// The Host check: the header cut at its last ":" and trimmed must be an
// allowed host. A missing header fails.
bool host_allowed(std::optional<std::string_view> host);
// The Origin check: no or an empty Origin passes; otherwise the text after
// the first "://" cut at its last ":" must be an allowed host.
bool origin_allowed(std::optional<std::string_view> origin);
// The CSRF check: the header (empty when missing) equals `csrf`, compared in
// constant time.
bool csrf_matches(std::optional<std::string_view> sent, std::string_view csrf);

// One answer.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  bool head_only = false;  // HEAD: headers of the full body, no body
  bool close = false;      // close the connection after this answer
};

// The `Content-Type` of an asset by its suffix.
std::string_view content_type_for(std::string_view name);

// The headers every panel answer carries, in the order they are written:
// Server, Date (`date` as given), Content-Type, Content-Length, Cache-Control,
// X-Content-Type-Options, X-Frame-Options, Referrer-Policy,
// Content-Security-Policy, and "Connection: close" when the answer closes.
Headers response_headers(const Response& res, std::string_view date);

// The answer as bytes: status line, headers, blank line, and the body unless
// it is a HEAD answer.
std::string serialize_response(const Response& res, std::string_view date);

// The reason phrase of a status code ("OK", "Forbidden", ...).
std::string_view reason_phrase(int status);

// The current time as an HTTP date ("Wed, 16 Dec 2026 09:37:32 GMT").
std::string http_date_now();

}  // namespace ostrel::panel
