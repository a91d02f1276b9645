/*
 * Fetches the release manifest over HTTPS with libcurl and turns it into an UpdateCheck for the
 * running version. check_for_update passes the result of fetch_manifest to read_manifest, together
 * with manifest_os_key; fetch_manifest calls detail::fetch_manifest_from with the build-time
 * address. Any failure on the way gives an absent manifest, and so a default result with checked
 * false. Versions are compared by _parse_version and _compare_runs as three digit runs without
 * leading zeros. The only shared state is the once-flag that guards libcurl's global
 * initialisation.
 */
#include "shell/update.hpp"

#include <curl/curl.h>

#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "common/json_read.hpp"

#ifndef OSTREL_UPDATE_HOST
#error "OSTREL_UPDATE_HOST must be set by the build"
#endif

namespace ostrel::shell {

namespace {

// The address is joined at compile time from adjacent string literals, so OSTREL_UPDATE_HOST must
// expand to a string literal; the #error above stops a build that lacks it.
constexpr const char MANIFEST_URL_TEXT[] = "https://" OSTREL_UPDATE_HOST "/varnel/manifest.json";

// curl_global_init must not run on two threads at once, so call_once lets the first caller on any
// thread run it while the others wait; its return value is not checked.
void _init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr release the easy handle and the header list on every return path,
// including the one through the catch.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The body shared with _collect: text gathers the received chunks, and too_large records that the
// size limit cut the transfer short.
struct Body {
  std::string text;
  bool too_large = false;
};

// This is libcurl's write callback. Returning a count other than n aborts the transfer. Example:
// with 1 048 000 bytes held, a 1 000-byte chunk would make 1 049 000, which is more than 1 048 576
// (1 << 20), so the chunk is refused and the body is flagged.
std::size_t _collect(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  if (body->text.size() + n > MAX_MANIFEST_BYTES) {
    body->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  body->text.append(data, n);
  return n;
}

// Three runs of ASCII digits separated by dots, each run without its leading
// zeros (so runs of any length compare as integers by length, then text).
std::optional<std::array<std::string_view, 3>> _parse_version(std::string_view text) {
  std::array<std::string_view, 3> parts;
  std::size_t start = 0;
  // For example, "1.02.0" gives the runs "1", "2" and "0". "1.2" fails at the missing second dot,
  // "1.2.3-rc" fails because text follows the third run, and "1..3" fails on the empty run.
  for (int i = 0; i < 3; ++i) {
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == start) return std::nullopt;
    std::string_view run = text.substr(start, end - start);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    parts[i] = run;
    if (i < 2) {
      if (end >= text.size() || text[end] != '.') return std::nullopt;
      start = end + 1;
    } else if (end != text.size()) {
      return std::nullopt;
    }
  }
  return parts;
}

// Returns -1, 0 or 1. With no leading zeros left, the longer run is the larger number; runs of
// equal length compare as text, which matches numeric order for digits. So "10" beats "9" without
// conversion, and runs too long for any integer type still compare.
int _compare_runs(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

const std::string_view MANIFEST_URL = MANIFEST_URL_TEXT;

json::Value UpdateCheck::to_json() const {
  return json::object({{"latest", json::Value(latest)},
                       {"url", json::Value(url)},
                       {"is_newer", is_newer},
                       {"checked", checked}});
}

std::string user_agent(std::string_view version) {
  return "Varnel-Companion/" + std::string(version);
}

// False when either string fails to parse or when all three runs are equal. Otherwise the first
// unequal run decides: 1.10.0 against 1.9.5 is newer at the second run.
bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = _parse_version(candidate);
  const auto b = _parse_version(current);
  if (!a || !b) return false;
  for (int i = 0; i < 3; ++i) {
    const int c = _compare_runs((*a)[i], (*b)[i]);
    if (c != 0) return c > 0;
  }
  return false;
}

std::optional<std::string> manifest_os_key() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return std::nullopt;
#endif
}

// An absent or non-object manifest, or a missing, non-string or unparsable "latest", gives a
// default UpdateCheck. Otherwise checked is true even without a download address; url stays absent
// when os_key is absent, or when this OS's entry has no string url.
UpdateCheck read_manifest(const std::optional<json::Value>& manifest,
                          std::string_view current_version,
                          const std::optional<std::string>& os_key) {
  if (!manifest || !manifest->is_object()) return {};
  const json::Value* latest = manifest->find("latest");
  if (!latest || !latest->is_string() || !_parse_version(latest->as_string())) return {};

  UpdateCheck result;
  result.latest = latest->as_string();
  result.checked = true;
  result.is_newer = is_newer(latest->as_string(), current_version);
  // Only this OS's own entry: `latest` may name a version whose build for
  // another OS is not out yet, and a pilot must never get another OS's file.
  const json::Value* platforms = manifest->find("platforms");
  if (os_key && platforms && platforms->is_object()) {
    const json::Value* entry = platforms->find(*os_key);
    if (entry && entry->is_object()) {
      const json::Value* url = entry->find("url");
      if (url && url->is_string()) result.url = url->as_string();
    }
  }
  return result;
}

namespace detail {

// The whole body sits in try, so any exception, such as std::bad_alloc from building strings,
// becomes an absent result and the function never throws.
std::optional<json::Value> fetch_manifest_from(const std::string& url,
                                               std::string_view current_version, double timeout,
                                               const std::string& ca_file_for_tests) {
  try {
    _init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return std::nullopt;
    CURL* c = h.get();

    // curl adds "Accept: */*" by itself; an empty "Accept:" removes it, so
    // User-Agent stays the only header we set (Host is the protocol's).
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept:"));
    if (!headers) return std::nullopt;

    const std::string agent = user_agent(current_version);
    // A timeout that is not finite, or not positive, falls back to DEFAULT_TIMEOUT. Otherwise
    // seconds round up to whole milliseconds: 0.0015 gives 2 ms, not 1.
    const long limit_ms = std::isfinite(timeout) && timeout > 0
                              ? static_cast<long>(std::ceil(timeout * 1000.0))
                              : static_cast<long>(DEFAULT_TIMEOUT * 1000.0);
    Body body;

    // Each option is set only while every one before it succeeded; the first refused option skips
    // the rest, and the request is never sent.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    // HTTPS only, also after a redirect: a hop to plain http would let anyone
    // on the path forge the answer.
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!ca_file_for_tests.empty()) {
      ok = ok && curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_for_tests.c_str()) == CURLE_OK;
      // Clearing CAPATH leaves the given file as the only source of trusted roots.
      ok = ok && curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    // The limit covers connecting and the whole answer, so a server that
    // accepts and then trickles or stalls cannot hold start-up longer.
    ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_ms) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK;
    // NOSIGNAL keeps libcurl from using signals for its time-outs, which it could not do safely
    // off the main thread.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &_collect) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!ok) return std::nullopt;

    // too_large is checked as well, so a body that _collect cut short is never parsed.
    if (curl_easy_perform(c) != CURLE_OK || body.too_large) return std::nullopt;
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
    // The code is that of the last answer after any redirects; only a 2xx counts, so an error page
    // with a JSON body is rejected.
    if (status < 200 || status > 299) return std::nullopt;

    std::optional<json::Value> value = json::parse_value(body.text);
    // A valid JSON value that is not an object, such as an array or a number, counts as no
    // manifest.
    if (!value || !value->is_object()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

std::optional<json::Value> fetch_manifest(std::string_view current_version, double timeout) {
  return detail::fetch_manifest_from(std::string(MANIFEST_URL), current_version, timeout);
}

UpdateCheck check_for_update(std::string_view current_version, double timeout) {
  return read_manifest(fetch_manifest(current_version, timeout), current_version,
                       manifest_os_key());
}

}  // namespace ostrel::shell
