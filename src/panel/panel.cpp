/*
 * Answers panel requests and keeps the panel's live state. `respond` checks Host and Origin for
 * every method, checks CSRF for POST, then hands GET and HEAD to `_get` (assets and JSON
 * read-outs) and POST to `_post` (actions). Read-outs call the config providers and turn anything
 * they throw into an `available: false` reason. Actions hold `mutex_` through validation, saving
 * and committing, so the live record changes only after `save_settings` succeeds. The readback
 * source is opened once, lazily, and cached under its own lock until `close_readback` clears it.
 */
#include "panel/panel.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "common/json_read.hpp"
#include "common/random.hpp"

namespace ostrel::panel {
namespace {

// The `{ok, message}` shape that every action route returns.
json::Value result(bool ok, std::string_view message) {
  return json::object({{"ok", ok}, {"message", message}});
}

Response json_response(int status, const json::Value& body) {
  return Response{status, "application/json", json::dump(body)};
}

Response text_response(int status, std::string_view text) {
  return Response{status, "text/plain; charset=utf-8", std::string(text)};
}

// Whether a JSON value counts as "on" for the start-with-OS switch.
bool truthy(const json::Value* v) {
  // Only emptiness is tested for strings, so "false" or "0" counts as on. A number counts as on
  // unless it is exactly zero.
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->as_double() != 0.0;
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_array()) return !v->as_array().empty();
  if (v->is_object()) return !v->as_object().empty();
  return false;
}

// The separator goes only between parts, so an empty vector gives "" and one part comes back
// unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Exact matches against the fixed list only, so "Panel.css" or "./panel.css" are not servable.
bool is_servable_asset(std::string_view name) {
  for (auto asset : PANEL_ASSETS) {
    if (asset == name) return true;
  }
  return false;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Binary mode keeps the asset bytes unchanged. A file that cannot be opened, or a stream that
  // goes bad while copying, gives nullopt.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(data).str();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // rescanned. For example, replacing "ab" with "xab" in "ab" gives "xab" and stops.
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

const json::Value* member(const json::Value& obj, std::string_view key) {
  // Any non-object gives nullptr, so callers can probe any value without checking its type first.
  return obj.is_object() ? obj.find(key) : nullptr;
}

// The two QR members for a link: (svg, null) or (null, the encoder's message).
std::pair<json::Value, json::Value> qr_members(const std::optional<std::string>& link,
                                               pairing::QrEncoder encoder) {
  // An absent link gives two nulls, so the page can tell "no link" apart from "encoder failed".
  if (!link) return {nullptr, nullptr};
  try {
    // Any std::exception thrown while encoding becomes the error member instead of escaping the
    // read-out.
    return {pairing::qr_svg(*link, pairing::QR_SVG_SCALE, pairing::QR_SVG_BORDER, pairing::QR_DARK,
                            pairing::QR_LIGHT, encoder),
            nullptr};
  } catch (const std::exception& e) {
    return {nullptr, std::string(e.what())};
  }
}

}  // namespace

std::string describe_error(const std::exception& e) {
  // On GCC and Clang, typeid names are mangled, so they are demangled here. The unique_ptr frees
  // the buffer with std::free. If demangling fails, the raw name is kept.
  std::string kind = typeid(e).name();
#if defined(__GNUC__) || defined(__clang__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(kind.c_str(), nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled) kind = demangled.get();
#endif
  // The type's own name, without its namespaces.
  if (const auto colons = kind.rfind("::"); colons != std::string::npos) {
    kind = kind.substr(colons + 2);
  }
  if (const auto space = kind.rfind(' '); space != std::string::npos) kind = kind.substr(space + 1);
  // For example, "runtime_error: disk full".
  return kind + ": " + e.what();
}

std::optional<std::string> running_token(const json::Value& fields) {
  const json::Value* require = member(fields, "require_pair_token");
  const json::Value* token = member(fields, "pair_token");
  // `require_pair_token` must be the boolean true, not merely truthy, and the token must be a
  // string. Otherwise the gate counts as off.
  if (require && require->is_bool() && require->as_bool() && token && token->is_string()) {
    return token->as_string();
  }
  return std::nullopt;
}

// `config_` is declared before `csrf_` and `settings_`, so `settings_` copies from the member
// after the move. The CSRF token is drawn once per PanelState, so it changes on every run.
PanelState::PanelState(PanelConfig config)
    : config_(std::move(config)),
      csrf_(base64url_encode(random_bytes(CSRF_BYTES))),
      settings_(config_.settings) {}

// ---- Notes ----

void PanelState::_add_note_locked(std::string note) {
  // The caller must hold `mutex_`. The oldest notes are dropped first, so at most NOTES_SHOWN
  // remain.
  notes_.push_back(std::move(note));
  while (notes_.size() > NOTES_SHOWN) notes_.pop_front();
}

void PanelState::add_note(std::string note) {
  std::lock_guard lock(mutex_);
  _add_note_locked(std::move(note));
}

std::vector<std::string> PanelState::notes() {
  std::lock_guard lock(mutex_);
  // The copy is taken under the lock, so callers iterate a stable list.
  return {notes_.begin(), notes_.end()};
}

SettingsRecord PanelState::settings() {
  std::lock_guard lock(mutex_);
  return settings_;
}

// ---- Read-outs ----

json::Value PanelState::status_() {
  // A missing provider, a non-object result or a thrown exception all give an empty object.
  // Callers' member lookups then simply find nothing.
  if (!config_.status_provider) return json::Value(json::Object{});
  try {
    json::Value status = config_.status_provider();
    return status.is_object() ? status : json::Value(json::Object{});
  } catch (const std::exception&) {
    return json::Value(json::Object{});
  }
}

pairing::PairingInfo PanelState::pairing_info() {
  const json::Value status = status_();
  // `settings()` locks `mutex_` briefly and returns a copy, so this read-out never holds the panel
  // lock.
  const json::Value fields = settings().fields;
  pairing::PairingInfo info;

  const json::Value* address = member(status, "address");
  info.host = address && address->is_string() && !address->as_string().empty()
                  ? address->as_string()
                  : "127.0.0.1";
  const json::Value* ws = member(status, "ws_port");
  if (ws && ws->is_int() && ws->as_int() != 0) {
    info.ws_port = static_cast<int>(ws->as_int());
  } else if (const json::Value* own = member(fields, "ws_port"); own && own->is_int()) {
    info.ws_port = static_cast<int>(own->as_int());
  }
  const json::Value* http = member(status, "http_port");
  if (http && http->is_int() && http->as_int() != 0)
    info.http_port = static_cast<int>(http->as_int());
  const json::Value* name = member(status, "mdns_name");
  if (name && name->is_string() && !name->as_string().empty()) {
    const std::string& full = name->as_string();
    // Only the first DNS label is kept, so "desk.local" becomes "desk". A name starting with '.'
    // gives an empty label, and the default name stays.
    std::string label = full.substr(0, full.find('.'));
    if (!label.empty()) info.name = std::move(label);
  }
  info.token = running_token(fields);
  return info;
}

// Starts from the pairing info's JSON, then adds the demo link, QR members for both links and the
// status's pair-code fields. The QR members use the (svg, error) pair convention.
json::Value PanelState::pairing() {
  const pairing::PairingInfo info = pairing_info();
  const json::Value status = status_();
  json::Value out = info.to_json();
  const std::optional<std::string> demo = pairing::demo_page_url(info);
  out.set("demo_url", demo);
  auto [qr, qr_error] = qr_members(info.url(), config_.qr_encoder);
  out.set("qr_svg", std::move(qr));
  out.set("qr_error", std::move(qr_error));
  auto [demo_qr, demo_qr_error] = qr_members(demo, config_.qr_encoder);
  out.set("demo_qr_svg", std::move(demo_qr));
  out.set("demo_qr_error", std::move(demo_qr_error));
  const auto copy = [&](std::string_view key) {
    const json::Value* v = member(status, key);
    // A key missing from the status becomes a default-constructed Value, so the page always
    // receives all three code members.
    return v ? *v : json::Value();
  };
  out.set("code", copy("pair_code"));
  out.set("code_display", copy("pair_code_display"));
  out.set("code_expires_in", copy("pair_code_expires_in"));
  out.set("can_disconnect", static_cast<bool>(config_.on_disconnect_all));
  return out;
}

json::Value PanelState::sticks() {
  if (!config_.sticks_provider) {
    // Every failure path returns `available: false` with a reason, so `/api/sticks` answers 200
    // either way.
    return json::object({{"available", false}, {"reason", NO_STICKS_REASON}});
  }
  try {
    json::Value sample = config_.sticks_provider();
    if (!sample.is_object()) {
      return json::object({{"available", false}, {"reason", "stick read-out is not an object"}});
    }
    sample.set("available", true);
    return sample;
  } catch (const std::exception& e) {
    return json::object({{"available", false}, {"reason", describe_error(e)}});
  }
}

json::Value PanelState::readback() {
  std::function<json::Value()> sample;
  std::string reason;
  {
    std::lock_guard lock(readback_mutex_);
    // The source is opened only on the first call. Its sample, its reason or the text of its
    // exception is cached, and later calls reuse it without retrying until `close_readback`.
    if (!readback_tried_) {
      readback_tried_ = true;
      if (config_.open_readback) {
        try {
          ReadbackOpened opened = config_.open_readback();
          readback_sample_ = std::move(opened.sample);
          readback_reason_ = std::move(opened.reason);
        } catch (const std::exception& e) {
          readback_reason_ = describe_error(e);
        }
      }
    }
    // The sample function is copied out and called after the lock is released. Concurrent callers
    // therefore sample at the same time instead of queueing.
    sample = readback_sample_;
    reason = readback_reason_;
  }
  if (!sample) {
    return json::object({{"available", false},
                         {"reason", reason.empty() ? std::string(NO_READBACK_REASON) : reason}});
  }
  json::Value got;
  try {
    got = sample();
  } catch (const std::exception& e) {
    return json::object({{"available", false}, {"reason", describe_error(e)}});
  }
  if (!got.is_object()) {
    return json::object({{"available", false}, {"reason", "readback sample is not an object"}});
  }
  const json::Value* axes = got.find("axes");
  // A sample without axes means no report yet. Unless the sample gives its own reason, one is
  // built from its members. For example, source "hid" and device 3 give "hid device 3 has sent no
  // report yet", because non-string values are dumped as JSON.
  if (axes == nullptr || axes->is_null()) {
    const auto text = [&](std::string_view key) {
      const json::Value* v = got.find(key);
      if (v == nullptr || v->is_null()) return std::string();
      return v->is_string() ? v->as_string() : json::dump(*v);
    };
    const json::Value* source = got.find("source");
    const json::Value* device = got.find("device");
    std::string why = text("reason");
    if (why.empty()) why = text("source") + " device " + text("device") + " has sent no report yet";
    return json::object({{"available", false},
                         {"reason", why},
                         {"source", source ? *source : json::Value()},
                         {"device", device ? *device : json::Value()}});
  }
  got.set("available", true);
  return got;
}

void PanelState::close_readback() {
  std::lock_guard lock(readback_mutex_);
  // The next `readback()` opens the source anew. A call that is already sampling keeps its own
  // copy of the function.
  readback_sample_ = nullptr;
  readback_reason_.clear();
  readback_tried_ = false;
}

json::Value PanelState::snapshot() {
  // `status_()` and `pairing()` run before the lock is taken. `pairing()` reaches `settings()`,
  // which locks `mutex_` itself, and std::mutex is not recursive.
  json::Value status = status_();
  json::Value pair = pairing();
  SettingsRecord record;
  std::vector<std::string> notes;
  {
    // The record and the notes are copied in one critical section, so the snapshot shows them
    // consistently.
    std::lock_guard lock(mutex_);
    record = settings_;
    notes.assign(notes_.begin(), notes_.end());
  }
  json::Array problems(record.problems.begin(), record.problems.end());
  json::Array note_list(notes.begin(), notes.end());
  bool autostart_on = false;
  if (config_.autostart_enabled) {
    try {
      // If the autostart query throws, the switch is shown as off.
      autostart_on = config_.autostart_enabled();
    } catch (const std::exception&) {
      autostart_on = false;
    }
  }
  return json::object({
      {"status", std::move(status)},
      {"pairing", std::move(pair)},
      {"settings", record.fields},
      {"settings_problems", json::Value(std::move(problems))},
      {"autostart",
       json::object({{"enabled", autostart_on}, {"backend", config_.autostart_backend}})},
      {"meta", json::object({{"tray_offers_quit", config_.tray_offers_quit},
                             {"version", config_.app_version},
                             {"config_path", config_.config_path},
                             {"csrf", csrf_},
                             {"notes", json::Value(std::move(note_list))},
                             {"update", config_.update_check}})},
  });
}

// ---- Actions ----

json::Value PanelState::update_settings(const std::optional<json::Value>& patch) {
  // An absent or non-object patch is rejected before the lock is taken.
  if (!patch || !patch->is_object()) return result(false, EXPECTED_OBJECT);
  std::lock_guard lock(mutex_);
  json::Value merged = settings_.fields;
  if (!merged.is_object()) merged = json::Value(json::Object{});
  // Patch keys overlay the live fields. Fields the patch leaves out keep their current values.
  for (const auto& [key, value] : patch->as_object()) {
    if (key == "pair_token") continue;  // the token is never set through the form
    merged.set(key, value);
  }
  // Without a validator, the merged value is accepted as is, with no problems.
  SettingsRecord candidate = config_.settings_from_mapping ? config_.settings_from_mapping(merged)
                                                           : SettingsRecord{merged, {}};
  const json::Value* live_token = member(settings_.fields, "pair_token");
  // The live token is restored even if the validator changed or dropped it. Then, if the gate is
  // on but no token exists, a fresh one is minted. This is what happens when `require_pair_token`
  // is first enabled.
  candidate.fields.set("pair_token", live_token ? *live_token : json::Value());
  const json::Value* require = member(candidate.fields, "require_pair_token");
  const json::Value* token = member(candidate.fields, "pair_token");
  if (require && require->is_bool() && require->as_bool() && (!token || token->is_null())) {
    candidate.fields.set("pair_token", pairing::new_token());
  }
  try {
    // The candidate is saved before it is committed. If the save fails, `settings_` and the notes
    // stay unchanged.
    if (config_.save_settings) config_.save_settings(candidate.fields);
  } catch (const std::exception& e) {
    return result(false, std::string("could not write settings: ") + e.what());
  }
  settings_ = candidate;
  // The callback runs while `mutex_` is still held.
  if (config_.on_settings_saved) config_.on_settings_saved(settings_.fields);
  std::string message(SAVED_MESSAGE);
  // For example, problems ["a", "b"] give SAVED_MESSAGE followed by " a; b".
  if (!candidate.problems.empty()) message += " " + join(candidate.problems, "; ");
  _add_note_locked(message);
  return result(true, message);
}

json::Value PanelState::rotate_token() {
  std::lock_guard lock(mutex_);
  // Same save-then-commit order as `update_settings`. Only the fields are replaced, and the
  // problem list carries over.
  SettingsRecord next = settings_;
  if (!next.fields.is_object()) next.fields = json::Value(json::Object{});
  next.fields.set("pair_token", pairing::new_token());
  try {
    if (config_.save_settings) config_.save_settings(next.fields);
  } catch (const std::exception& e) {
    return result(false, std::string("could not write settings: ") + e.what());
  }
  settings_.fields = next.fields;
  if (config_.on_settings_saved) config_.on_settings_saved(settings_.fields);
  // After the commit, a new pair code is issued and then, if possible, every device is dropped,
  // all under the lock. The note and the message both say whether connections were dropped.
  if (config_.on_new_pair_code) config_.on_new_pair_code();
  const bool dropped = static_cast<bool>(config_.on_disconnect_all);
  if (dropped) config_.on_disconnect_all();
  _add_note_locked("pairing key replaced -- the phone has to pair again");
  return result(true, dropped ? "new pairing key, new number. connected devices were dropped. "
                                "pair the phone again."
                              : "new pairing key, new number. pair the phone again.");
}

json::Value PanelState::unpair_all() {
  if (!config_.on_disconnect_all) return result(false, "this build cannot drop connections");
  // The callback runs without the panel lock. `add_note` takes the lock afterwards.
  config_.on_disconnect_all();
  add_note("dropped all connected devices");
  return result(true, "dropped every connected device. the phone can reconnect on its own.");
}

json::Value PanelState::new_pair_code() {
  // Unlike the other actions, a new code adds no note.
  if (!config_.on_new_pair_code) return result(false, "this build has no typed pairing number");
  config_.on_new_pair_code();
  return result(true, "new number.");
}

std::pair<json::Value, bool> PanelState::open_pairing_window() {
  if (!config_.on_pairing_open) {
    return {result(false, "this build cannot open a pairing window"), false};
  }
  std::optional<json::Value> window = config_.on_pairing_open();
  // The gate being off (nullopt) and the callback being missing both report failure, which `_post`
  // sends as 409.
  if (!window) {
    return {result(false,
                   "pairing is off on this companion, so a window would buy a phone nothing -- "
                   "anything on the network can already fly"),
            false};
  }
  add_note("pairing window open -- 60 seconds, one phone, one tap");
  json::Value out = result(true, "pairing window open for 60 seconds. one phone, one tap.");
  out.set("pairing_window", std::move(*window));
  return {std::move(out), true};
}

json::Value PanelState::set_autostart(bool enabled) {
  std::lock_guard lock(mutex_);
  // This default message is used when the build has no start-with-OS mechanism.
  std::pair<bool, std::string> outcome{false, "this build cannot start with the OS"};
  if (config_.set_autostart) outcome = config_.set_autostart(enabled);
  auto [ok, message] = outcome;
  // When the OS switch fails, the settings are left alone, but its message is still noted.
  if (ok) {
    if (!settings_.fields.is_object()) settings_.fields = json::Value(json::Object{});
    settings_.fields.set("start_with_os", enabled);
    try {
      if (config_.save_settings) config_.save_settings(settings_.fields);
    } catch (const std::exception&) {
      // The OS holds the truth about start-with-OS; the file only remembers it.
    }
  }
  _add_note_locked(message);
  return result(ok, message);
}

// ---- Routing ----

std::size_t PanelState::body_to_read(const Request& head) const {
  // Mirrors the checks in `respond`, so a refused request never has its body read. Only
  // `/api/settings` and `/api/autostart` take a body, and an unusable announced length gives 0.
  if (head.method != "POST") return 0;
  if (!host_allowed(head.header("Host")) || !origin_allowed(head.header("Origin"))) return 0;
  if (!csrf_matches(head.header(CSRF_HEADER), csrf_)) return 0;
  const std::string_view path = head.path();
  if (path != "/api/settings" && path != "/api/autostart") return 0;
  return readable_body_length(head).value_or(0);
}

Response PanelState::_asset(std::string_view name, bool head) {
  const bool page = name == "index.html";
  std::optional<std::string> data;
  // Names containing a slash or backslash, empty names and names starting with '.' are refused
  // before the file system is touched.
  const bool safe_name =
      name.find_first_of("/\\") == std::string_view::npos && !name.empty() && name.front() != '.';
  if (safe_name && is_servable_asset(name)) data = read_file(config_.asset_dir / std::string(name));
  if (!data) {
    // A missing index.html means the build lacks its page, so it answers 500. Any other missing
    // asset answers 404.
    Response res = page ? text_response(500, "panel assets missing from this build")
                        : text_response(404, "not found");
    res.head_only = head;
    return res;
  }
  // The token is injected each time the page is served. The file on disk keeps the placeholder.
  if (page) replace_all(*data, CSRF_PLACEHOLDER, csrf_);
  Response res{200, std::string(content_type_for(name)), std::move(*data)};
  res.head_only = head;
  return res;
}

Routed PanelState::_get(const Request& req, bool head) {
  const std::string_view path = req.path();
  Response res;
  if (path == "/" || path == "/index.html") {
    res = _asset("index.html", head);
  } else if (path == "/panel.css" || path == "/panel.js" || path == "/logo.svg") {
    // `substr(1)` strips the leading slash to get the asset name.
    res = _asset(path.substr(1), head);
  } else if (path == "/api/state") {
    // The JSON read-outs always answer 200. Whether something is unavailable is reported inside
    // the JSON.
    res = json_response(200, snapshot());
  } else if (path == "/api/sticks") {
    res = json_response(200, sticks());
  } else if (path == "/api/readback") {
    res = json_response(200, readback());
  } else {
    res = text_response(404, "not found");
  }
  // HEAD builds the same response. `head_only` tells the server to leave out the body.
  res.head_only = head;
  return {std::move(res), nullptr};
}

Routed PanelState::_post(const Request& req) {
  const std::string_view path = req.path();
  std::optional<json::Value> body;
  // The body is present only when `body_to_read` allowed it to be read. Otherwise `body` stays
  // empty, and `update_settings` rejects it.
  if (req.body) body = json::parse_value(*req.body);

  if (path == "/api/settings") return {json_response(200, update_settings(body)), nullptr};
  if (path == "/api/token/rotate") return {json_response(200, rotate_token()), nullptr};
  if (path == "/api/pair/unpair") return {json_response(200, unpair_all()), nullptr};
  if (path == "/api/pair/code") return {json_response(200, new_pair_code()), nullptr};
  if (path == "/api/autostart") {
    // A missing or non-object body, or a missing "enabled" member, switches start-with-OS off.
    const bool enabled = body && body->is_object() && truthy(body->find("enabled"));
    return {json_response(200, set_autostart(enabled)), nullptr};
  }
  if (path == "/api/quit") {
    // `on_quit` goes in `after`, so the server runs it only once this answer has been written. It
    // may be empty.
    return {json_response(200, result(true, "shutting down")), config_.on_quit};
  }
  if (path == "/api/pairing/open") {
    auto [answer, opened] = open_pairing_window();
    return {json_response(opened ? 200 : 409, answer), nullptr};
  }
  return {json_response(404, result(false, "no such action")), nullptr};
}

Routed PanelState::respond(const Request& req) {
  try {
    // The Host and Origin checks come before the method is looked at, so they apply to every
    // method. A HEAD refusal still leaves out its body.
    if (!host_allowed(req.header("Host")) || !origin_allowed(req.header("Origin"))) {
      Response res = json_response(403, result(false, REFUSED_CROSS_ORIGIN));
      res.head_only = req.method == "HEAD";
      return {std::move(res), nullptr};
    }
    if (req.method == "GET") return _get(req, false);
    if (req.method == "HEAD") return _get(req, true);
    if (req.method == "POST") {
      if (!csrf_matches(req.header(CSRF_HEADER), csrf_)) {
        return {json_response(403, result(false, REFUSED_STALE)), nullptr};
      }
      return _post(req);
    }
    Response res = text_response(501, "unsupported method");
    // The connection is closed after this answer, because any body sent with an unsupported method
    // was never read.
    res.close = true;
    return {std::move(res), nullptr};
  } catch (const std::exception& e) {
    // A route must never take the server down; the pilot sees why.
    return {json_response(500, result(false, describe_error(e))), nullptr};
  }
}

}  // namespace ostrel::panel
