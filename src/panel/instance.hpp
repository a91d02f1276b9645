// Finding the companion that is already running, and the pairing text block
// for a terminal.
//
// Every shortcut starts the same windowless program, so a second launch must
// find the first one's control panel and show it instead of fighting it for
// its ports. The running panel names itself in a small URL file in the
// configuration folder ("panel-url"); a launch probes that URL (and the
// default panel port) with one HEAD request and recognises the panel only by
// its own `Server` header, so a stranger's web server is never taken for it.
// The URL file is untrusted input: nothing read from it is probed or opened
// unless it is a loopback URL.
//
// This module also holds the one rule for whether a pairing secret may be
// written to standard output (only to an interactive terminal) and the
// pairing block of the start-up banner.
//
// Threads: no shared state besides the URL file. Discovery runs on the main
// thread at start-up; the panel clears the file from whichever thread stops
// it; the banner builds its report on the companion's event loop. Two
// companions may race for the file: the later writer wins, and each clears it
// only while it still names its own URL. Nothing here throws.
//
// The configuration folder (shell's `config_dir()`) is passed in by the
// caller, so tests can use a folder of their own.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/pairing.hpp"
#include "pairing/qr.hpp"

namespace ostrel::panel {

inline constexpr std::string_view URL_FILENAME = "panel-url";
// The panel's default port (the control panel server listens there unless
// told otherwise).
inline constexpr int DEFAULT_PANEL_PORT = 8766;
// Seconds allowed for connecting to a panel and for its answer.
inline constexpr double PROBE_TIMEOUT = 0.6;
// What the panel puts in its `Server` header, and what the probe looks for.
inline constexpr std::string_view PANEL_SERVER_TOKEN = "ostrel-companion-panel";
// Host names a URL may carry to be probed or opened.
inline constexpr std::array<std::string_view, 4> ALLOWED_HOSTS = {"::1", "[::1]", "localhost",
                                                                  "127.0.0.1"};

// ---- The URL file ----

std::filesystem::path url_file_path(const std::filesystem::path& config_dir);

// Creates the folder if needed and writes `url` and a newline, replacing the
// file. Best effort: failures are ignored.
void write_url_file(const std::filesystem::path& config_dir, std::string_view url);

// The recorded URL, trimmed of white space; absent when the file is missing,
// unreadable, not UTF-8, empty, or not a loopback URL.
std::optional<std::string> read_url_file(const std::filesystem::path& config_dir);

// Deletes the file. With `url`, only while the file still names exactly that
// URL (a companion started later owns it otherwise). Failures are ignored.
void clear_url_file(const std::filesystem::path& config_dir,
                    std::optional<std::string_view> url = std::nullopt);

// ---- Discovery ----

// "http://" exactly, then one of ALLOWED_HOSTS, optionally ":" and decimal
// digits, then the end or "/" and anything. Nothing else may stand in the
// host-and-port part (no user part, no other characters).
bool is_loopback_url(std::string_view url);

// Whether a panel of this program answers at `url`: one HEAD request for "/"
// with `timeout` for connecting and for the answer, true when the answer's
// `Server` header contains PANEL_SERVER_TOKEN. False without connecting when
// the URL is not a loopback URL; false on any error.
bool probe_panel(std::string_view url, double timeout = PROBE_TIMEOUT);

// The URL of a running panel: the URL file's, when its probe succeeds; else
// "http://127.0.0.1:<port>/" when `port` is not 0, differs from the recorded
// URL and its probe succeeds; else absent.
std::optional<std::string> find_running_panel(const std::filesystem::path& config_dir,
                                              int port = DEFAULT_PANEL_PORT,
                                              double timeout = PROBE_TIMEOUT);

// Hands a loopback URL to the pilot's default browser (the desktop's opener,
// started directly, never through a shell). False for any other URL, when
// there is no opener, or when it reports failure.
bool open_url(std::string_view url);

// ---- Terminals and secrets ----

// Whether the descriptor / stream is an interactive terminal. A negative
// descriptor, a null stream, a closed descriptor or anything that cannot
// answer is not a terminal.
bool is_a_terminal(int fd);
bool is_a_terminal(std::FILE* stream);

// True exactly when standard output is a terminal: a terminal is transient
// and watched by the machine's owner; a file (the log pilots send in for
// support) is neither.
bool secrets_may_be_written();

// The banner's pairing block, lines joined by "\n" with none after the last.
// Without `allow_secrets`, two fixed lines that carry neither link nor code.
// Otherwise the link, the code (its display form) when given and not empty,
// then the link as a terminal QR code (quiet zone 2) after an empty line,
// each QR line indented by two spaces; a QR that cannot be drawn (no
// `encoder`, or a link too long) gives a "qr: unavailable (reason)" line.
std::string headless_pairing_report(const pairing::PairingInfo& info,
                                    const std::optional<std::string>& code,
                                    bool allow_secrets = secrets_may_be_written(),
                                    pairing::QrEncoder encoder = pairing::default_qr_encoder());

namespace detail {

// Starts the platform's URL opener ("xdg-open", or "open" on macOS) with the
// URL as its only argument, and answers its result. Defined per platform.
bool launch_url_opener(const std::string& url);

}  // namespace detail

}  // namespace ostrel::panel
