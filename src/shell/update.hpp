// The start-up update check: one anonymous HTTPS request for the maker's
// release manifest, so the control panel can offer a newer release.
//
// This is the only request the program sends to the internet on its own, so
// it is kept as small as an update check can be: GET of the manifest address
// with no query string, the `User-Agent` header as the only header the
// program sets, TLS verified against the system's trusted roots (never
// switched off), and a 3-second limit on the whole exchange. Every failure,
// of the network or of the manifest, gives the not-checked result; nothing is
// logged or reported.
//
// Threads: every function is stateless and safe from any thread. The
// start-up code calls `check_for_update` once on the main thread and blocks
// for at most the time-out. libcurl is initialised once, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ostrel::shell {

// https://<host set at build time>/varnel/manifest.json
extern const std::string_view MANIFEST_URL;
// Seconds allowed for the connection and for the whole answer.
inline constexpr double DEFAULT_TIMEOUT = 3.0;
// A manifest is a few hundred bytes; anything beyond this is not one.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

// The outcome of the check, handed unchanged to the control panel.
struct UpdateCheck {
  std::optional<std::string> latest;  // newest released version
  std::optional<std::string> url;     // this OS's download, from the manifest
  bool is_newer = false;              // latest > the running version
  bool checked = false;               // the manifest was fetched and understood

  // {"latest", "url", "is_newer", "checked"}, in that order.
  json::Value to_json() const;
  bool operator==(const UpdateCheck&) const = default;
};

// "Varnel-Companion/" + version, and nothing else, so that every companion
// of one version sends the identical header.
std::string user_agent(std::string_view version);

// Whether `candidate` is a higher version than `current`. Both must be three
// runs of ASCII digits separated by dots, nothing else; if either is not,
// the answer is false (an update that may not exist is worse than a missed
// one). Compared as integers of any length, major first.
bool is_newer(std::string_view candidate, std::string_view current);

// The manifest as a JSON object, or absent on any failure. Never throws.
std::optional<json::Value> fetch_manifest(std::string_view current_version,
                                          double timeout = DEFAULT_TIMEOUT);

// Fetches the manifest and reads it for this OS. Never throws.
UpdateCheck check_for_update(std::string_view current_version, double timeout = DEFAULT_TIMEOUT);

// This OS's key in the manifest's "platforms": "windows", "macos", or absent
// (the manifest has no entry for other systems).
std::optional<std::string> manifest_os_key();

// Reads a fetched manifest (absent: the fetch failed) for the OS `os_key`.
// Pure; the OS is a parameter so every system's reading can be tested.
UpdateCheck read_manifest(const std::optional<json::Value>& manifest,
                          std::string_view current_version,
                          const std::optional<std::string>& os_key);

namespace detail {

// The fetch behind `fetch_manifest`, with the address as a parameter.
//
// `ca_file_for_tests` exists only so the tests can trust the certificate of
// an HTTPS server they start on 127.0.0.1: when not empty it replaces the
// system's trusted roots (verification itself stays on). Nothing in the
// program passes it: it is not reachable from the command line, the settings
// file or the environment.
std::optional<json::Value> fetch_manifest_from(const std::string& url,
                                               std::string_view current_version, double timeout,
                                               const std::string& ca_file_for_tests = {});

}  // namespace detail

}  // namespace ostrel::shell
