/*
 * Turns a status map into the tray's display text and traffic-light colour, and supplies the
 * backend plumbing around it: a headless backend, the choice of backend by kind, and a shared
 * polling loop. A backend polls its status provider, wraps each map in a `TrayModel`, and reads
 * `lines()` and `colour()` from it. `tray_status` builds that map by adding the panel fields to
 * the snapshot. `error_kind` gives the short exception names used in log lines. `NullTray` keeps
 * one mutex-guarded stop flag, so `stop` may come before `run`.
 */
#include "tray/tray.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <typeinfo>
#include <utility>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
// Without cxxabi.h, `error_kind` works on the raw `typeid` name, whose form is
// implementation-defined.
#define OSTREL_TRAY_DEMANGLE 1
#endif

namespace ostrel::tray {

namespace {

// The telemetry frame's size: datagrams of any other length are rejected.
constexpr int TELEMETRY_FRAME_BYTES = 60;

constexpr const char* MOCK_PAD_TAG = "no ViGEmBus/uinput/macOS pad -- dev/mock pad";

// A status value as display text: numbers without a fraction when they have
// none, text as it is.
std::string display(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_double()) {
    std::string out;
    const double d = v.as_double();
    // Whole-valued doubles print as integers: 60.0 gives "60", while 2.5 goes through
    // `append_double`.
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
    json::append_double(out, d);
    return out;
  }
  // Null, arrays and objects fall through to their JSON text.
  return json::dump(v);
}

// Only numbers can be zero, so a string "0" counts as non-zero, for example as an `http_port`.
bool is_zero(const json::Value& v) { return v.is_number() && v.as_double() == 0.0; }

// "('127.0.0.1', 9001)", the way the banner writes the telemetry listener.
std::string listener_text(const json::Value* addr) {
  if (addr == nullptr || !addr->is_array() || addr->as_array().size() != 2) return "?";
  const auto& a = addr->as_array();
  return fmt::format("('{}', {})", display(a[0]), display(a[1]));
}

}  // namespace

// ---- TrayModel ----------------------------------------------------------

TrayModel::TrayModel(json::Value status) : status_(std::move(status)) {}

const json::Value* TrayModel::_get(std::string_view key) const {
  if (!status_.is_object()) return nullptr;
  const json::Value* v = status_.find(key);
  // A null counts as missing, so every accessor applies the same default to both cases.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

bool TrayModel::_flag(std::string_view key, bool missing) const {
  const json::Value* v = _get(key);
  if (v == nullptr) return missing;
  if (v->is_bool()) return v->as_bool();
  // Any non-zero number is true. Other types, such as strings, fall back to `missing`.
  if (v->is_number()) return v->as_double() != 0.0;
  return missing;
}

std::optional<std::string> TrayModel::_text(std::string_view key) const {
  const json::Value* v = _get(key);
  if (v == nullptr) return std::nullopt;
  return display(*v);
}

std::optional<std::string> TrayModel::_writer() const {
  auto w = _text("writer");
  // An empty writer name means the same as no writer.
  if (w && w->empty()) return std::nullopt;
  return w;
}

// The start-up code adds the panel's two members to whatever snapshot there is,
// so a map holding only those still means "no snapshot yet".
bool TrayModel::_no_snapshot() const {
  if (!status_.is_object()) return true;
  for (const auto& [key, value] : status_.as_object()) {
    // Any other key, such as "pad_ok", means a snapshot has arrived.
    if (key != "panel_url" && key != "panel_note") return false;
  }
  return true;
}

std::string TrayModel::state() const {
  if (_no_snapshot()) return "starting";
  // The checks are in priority order: a pad error beats the mock backend, and the mock backend
  // beats staleness. A mock pad therefore never shows "failsafed".
  if (!_flag("pad_ok", true)) return "pad error";
  const bool writer = _writer().has_value();
  if (_text("pad_backend") == "mock") return writer ? "driving (mock pad)" : "idle (mock pad)";
  // `control_stale` defaults to true, so a snapshot without it reads "failsafed".
  if (_flag("control_stale", true)) return "failsafed";
  return writer ? "driving" : "idle";
}

std::string TrayModel::colour() const {
  // "starting" and "pad error" are red before `state()` is consulted. Only the two driving states
  // turn green.
  if (_no_snapshot() || !_flag("pad_ok", true)) return RED;
  const std::string s = state();
  if (s == "driving" || s == "driving (mock pad)") return GREEN;
  return YELLOW;
}

std::optional<std::string> TrayModel::panel_url() const {
  auto url = _text("panel_url");
  if (url && url->empty()) return std::nullopt;
  return url;
}

std::string TrayModel::panel_line() const {
  const auto url = panel_url();
  if (!url) return "control panel: not running";
  // A non-empty note replaces the whole line. The note is consulted only while a URL exists.
  if (auto note = _text("panel_note"); note && !note->empty()) return *note;
  return "control panel: " + *url;
}

std::string TrayModel::address_line() const {
  const std::string address = _text("address").value_or("?");
  std::string line = address + ":" + _text("ws_port").value_or("?");
  // A missing or zero `http_port` leaves out the browser hint. For example, ws_port 8765 with
  // http_port 0 gives "{address}:8765".
  if (const json::Value* http = _get("http_port"); http != nullptr && !is_zero(*http)) {
    line += fmt::format("  (browser: http://{}:{}/)", address, display(*http));
  }
  return line;
}

std::string TrayModel::mdns_line() const {
  if (_flag("mdns_active", false)) {
    std::string line = "mdns: " + _text("mdns_name").value_or("?");
    // The interface detail is added only when it is non-empty.
    if (auto detail = _text("mdns_interface_detail"); detail && !detail->empty()) {
      line += "  via " + *detail;
    }
    return line;
  }
  return "mdns: unavailable (" + _text("mdns_reason").value_or("?") + ") -- use the address above";
}

std::string TrayModel::link_line() const {
  const std::string watchers = _text("watchers").value_or("0");
  const auto writer = _writer();
  // Watchers are shown in both cases; the client count appears only when a writer is connected.
  if (!writer) return "no transmitter connected  (watchers: " + watchers + ")";
  return fmt::format("transmitter: {}  (clients: {}, watchers: {})", *writer,
                     _text("clients").value_or("0"), watchers);
}

std::string TrayModel::pad_line() const {
  const std::string backend = _text("pad_backend").value_or("?");
  const auto error = _text("pad_error");
  std::string tag;
  if (backend == "mock") {
    // A mock pad with error text shows only its first sentence: "No driver. Install it." becomes
    // "No driver.".
    tag = (error && !error->empty()) ? first_sentence(*error) : MOCK_PAD_TAG;
  } else if (_flag("pad_ok", true)) {
    tag = "ok";
  } else {
    // A failed write always records its error; "unknown" only guards a map
    // built by hand.
    tag = "error: " + error.value_or("unknown");
  }
  return "pad: " + backend + " (" + tag + ")";
}

std::string TrayModel::telemetry_line() const {
  const std::string listener = listener_text(_get("udp_addr"));
  if (_flag("telem_alive", false)) {
    const json::Value* rate = _get("telem_rate");
    // A missing or non-numeric rate shows as 0 hz.
    const double hz = (rate != nullptr && rate->is_number()) ? rate->as_double() : 0.0;
    // Correctly rounded, ties to even, as the "[stat]" line writes its rates.
    return fmt::format("telemetry: receiving  {:.0f} hz  (udp {})", hz, listener);
  }
  const json::Value* frames = _get("telem_frames");
  const json::Value* bad_len = _get("telem_bad_len");
  // Wrong shape is reported only while no good frame has been counted and a bad length is
  // recorded. For example, telem_frames 0 with telem_bad_len 64 gives "64-byte datagrams, need
  // 60".
  if ((frames == nullptr || is_zero(*frames)) && bad_len != nullptr) {
    return fmt::format(
        "telemetry: wrong shape  {}-byte datagrams, need {}  (udp {}) -- check StreamFormat",
        display(*bad_len), TELEMETRY_FRAME_BYTES, listener);
  }
  return "telemetry: silent  (udp " + listener + ")";
}

std::optional<std::string> TrayModel::eviction_line() const { return _text("last_eviction"); }

std::vector<std::string> TrayModel::lines() const {
  std::vector<std::string> out{
      panel_line(), "state: " + state(), "address: " + address_line(), mdns_line(), link_line(),
      pad_line(),   telemetry_line(),
  };
  // An eviction that is present but empty is skipped, which leaves 7 lines.
  if (auto eviction = eviction_line(); eviction && !eviction->empty()) {
    out.push_back("last eviction: " + *eviction);
  }
  return out;
}

std::string first_sentence(std::string_view text) {
  // The split needs a space after the dot, so "1.5" and a final "." do not split. For example, "a.
  // b. c" gives "a.".
  const auto end = text.find(". ");
  if (end == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, end)) + ".";
}

json::Value tray_status(json::Value snapshot, const std::optional<std::string>& panel_url,
                        const std::optional<std::string>& panel_note) {
  // A non-object snapshot becomes an empty object so the panel fields can be set. A result holding
  // only those fields reads as "starting" in `TrayModel`.
  if (!snapshot.is_object()) snapshot = json::Value(json::Object{});
  if (panel_url) snapshot.set("panel_url", *panel_url);
  if (panel_note) snapshot.set("panel_note", *panel_note);
  return snapshot;
}

std::string error_kind(const std::exception& error) {
  const char* raw = typeid(error).name();
  std::string name = raw;
#ifdef OSTREL_TRAY_DEMANGLE
  int status = 0;
  // A non-zero status keeps the mangled name. `std::free` accepts the null returned on failure.
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
#endif
  // Drop the namespaces, but not a template's arguments.
  const auto open = name.find('<');
  // Searching back from the first '<' finds the last "::" outside template arguments. With no '<',
  // `open` is npos and the whole name is searched. For example, "ostrel::tray::TrayUnavailable"
  // gives "TrayUnavailable".
  const auto last = name.rfind("::", open);
  if (last != std::string::npos) name.erase(0, last + 2);
  return name;
}

// ---- NullTray -----------------------------------------------------------

struct NullTray::State {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`. Once set it is never cleared, so a later `run` returns at once.
  bool stopped = false;
};

NullTray::NullTray() : s_(std::make_unique<State>()) {}
NullTray::~NullTray() = default;

void NullTray::run(StatusProvider, Action, Action) {
  std::unique_lock lock(s_->mutex);
  // The predicate covers spurious wake-ups and a `stop` that came before `run`.
  s_->cv.wait(lock, [this] { return s_->stopped; });
}

void NullTray::stop() {
  {
    std::lock_guard lock(s_->mutex);
    // The flag is set under the lock so `run` cannot miss it between checking and waiting.
    s_->stopped = true;
  }
  s_->cv.notify_all();
}

// ---- choosing a backend -------------------------------------------------

#if !defined(_WIN32)
std::unique_ptr<TrayBackend> create_win32_tray() {
  // The symbol still exists off Windows, so the default `TrayFactories` member links, and the
  // throw lets "auto" fall back.
  throw TrayUnavailable("the notification-area icon exists only on Windows");
}
#endif
#if !defined(__APPLE__)
std::unique_ptr<TrayBackend> create_macos_tray() {
  throw TrayUnavailable("the menu-bar item exists only on macOS");
}
#endif

namespace {

std::unique_ptr<TrayBackend> create_or_headless(
    const char* name, const std::function<std::unique_ptr<TrayBackend>()>& create,
    const LogFn& log) {
  // An empty factory and a null result are logged the same way as a thrown `std::exception`.
  // Exceptions of any other type propagate.
  std::string error;
  try {
    if (create) {
      if (auto backend = create()) return backend;
      error = "no backend was returned";
    } else {
      error = "not part of this build";
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (log) log(fmt::format("[tray] {} backend unavailable ({}); running headless", name, error));
  return std::make_unique<NullTray>();
}

std::unique_ptr<TrayBackend> create_explicit(
    const std::string& kind, const std::function<std::unique_ptr<TrayBackend>()>& create) {
  // Explicit kinds never fall back: an empty factory or a null result throws.
  if (!create) throw TrayUnavailable(fmt::format("the {} tray is not part of this build", kind));
  auto backend = create();
  if (!backend) throw TrayUnavailable(fmt::format("the {} tray could not be created", kind));
  return backend;
}

}  // namespace

std::unique_ptr<TrayBackend> make_tray(const std::string& kind, const LogFn& log,
                                       const TrayFactories& factories) {
  if (kind == "none") return std::make_unique<NullTray>();
  if (kind == "win32") return create_explicit(kind, factories.win32);
  if (kind == "macos") return create_explicit(kind, factories.macos);
  if (kind == "auto") {
    // Platform names are compared exactly; any other value, such as "linux", gets `NullTray`
    // without a log line.
    if (factories.platform == "darwin") return create_or_headless("macos", factories.macos, log);
    if (factories.platform == "win32") return create_or_headless("win32", factories.win32, log);
    return std::make_unique<NullTray>();
  }
  throw std::invalid_argument(fmt::format("unknown tray backend: '{}'", kind));
}

void poll_forever(const StatusProvider& status_provider,
                  const std::function<void(const TrayModel&)>& on_status,
                  const std::function<bool()>& should_stop, double interval, const SleepFn& sleep) {
  // The stop check runs before each pass, so a stop during `sleep` takes effect only after the
  // sleep ends. A stop that is true at the start never calls the status provider.
  while (!should_stop()) {
    on_status(TrayModel(status_provider()));
    sleep(interval);
  }
}

}  // namespace ostrel::tray
