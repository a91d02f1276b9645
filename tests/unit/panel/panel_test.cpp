/*
 * Exercises the local control panel at three levels: the pure Host, Origin and CSRF checks with
 * the HTTP head parser and serializer; PanelState, driven through respond() with a Fixture whose
 * callbacks record every call into the companion and the settings store; and PanelServer on a real
 * loopback socket. Fixture builds a PanelConfig whose lambdas write into its own counters and
 * vectors, so a test can read back exactly what an action triggered. The socket tests send raw
 * request bytes in one go and read until the server closes or goes quiet. Counting the answers on
 * one connection shows whether hidden bytes were ever parsed as a second request.
 */
#include "panel/panel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/json_read.hpp"
#include "panel/instance.hpp"
#include "panel/panel_http.hpp"
#include "panel/panel_server.hpp"

namespace ostrel::panel {
namespace {

namespace fs = std::filesystem;

// ---- Pure checks ----

TEST(PanelChecks, HostTable) {
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {"127.0.0.1:8766", true},  {"localhost:8766", true},     {"localhost", true},
      {"[::1]:8766", true},      {" 127.0.0.1:1 ", true},      {"127.0.0.2:8766", false},
      {"LOCALHOST:8766", false}, {"evil.example:8766", false}, {"", false},
      {std::nullopt, false},     {"127.0.0.1.nip.io", false}};
  for (const auto& [host, ok] : cases) {
    // The streamed text names the failing case; a missing header prints as <missing> because
    // nullopt has no text of its own.
    EXPECT_EQ(host_allowed(host), ok) << (host ? *host : "<missing>");
  }
}

TEST(PanelChecks, OriginTable) {
  // Unlike Host, a missing or empty Origin passes. The literal string null is refused, as is any
  // non-loopback or uppercase origin. Both http and https schemes are accepted.
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {std::nullopt, true},
      {"", true},
      {"http://127.0.0.1:8766", true},
      {"https://localhost:1", true},
      {"http://[::1]:8766", true},
      {"null", false},
      {"http://192.168.1.20:8080", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://LOCALHOST:8766", false}};
  for (const auto& [origin, ok] : cases) {
    EXPECT_EQ(origin_allowed(origin), ok) << (origin ? *origin : "<missing>");
  }
}

TEST(PanelChecks, CsrfNeedsAnExactMatch) {
  // Only an identical string matches: no header, an empty value, a longer value sharing the
  // prefix, or a different case all fail.
  EXPECT_TRUE(csrf_matches("abc", "abc"));
  EXPECT_FALSE(csrf_matches(std::nullopt, "abc"));
  EXPECT_FALSE(csrf_matches("", "abc"));
  EXPECT_FALSE(csrf_matches("abcd", "abc"));
  EXPECT_FALSE(csrf_matches("ABC", "abc"));
}

TEST(PanelHttp, ParsesHeadsAndBodyLengths) {
  // Header lookup ignores case (HOST finds Host), path() drops the query string, and the spaces
  // around the Content-Length value are trimmed so 12 is read.
  auto req = parse_request_head(
      "POST /api/settings?x=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\ncontent-length:  12 \r\n\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->path(), "/api/settings");
  EXPECT_EQ(req->header("HOST"), "127.0.0.1:1");
  EXPECT_EQ(readable_body_length(*req), 12u);
  EXPECT_TRUE(announces_body(*req));
  // An HTTP/1.1 head with no Connection header counts as keep-alive.
  EXPECT_TRUE(wants_keep_alive(*req));

  // Each of these heads is rejected: a request line without its parts, a target not starting with
  // a slash, an HTTP/2.0 version, a header line without a colon, and a folded continuation line
  // that starts with a space.
  for (std::string_view bad :
       {"GARBAGE\r\n\r\n", "GET index HTTP/1.1\r\n\r\n", "GET / HTTP/2.0\r\n\r\n",
        "GET / HTTP/1.1\r\nno colon\r\n\r\n", "GET / HTTP/1.1\r\n folded: x\r\n\r\n"}) {
    EXPECT_FALSE(parse_request_head(bad)) << bad;
  }
  // Readable lengths run from 1 to 65536 inclusive. Zero gives nullopt because there is nothing to
  // read. Anything signed, partly or wholly non-numeric, empty, or above 65536 has no readable
  // length.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> lengths = {
      {"1", 1},
      {"65536", 65536},
      {"65537", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, want] : lengths) {
    Request r;
    r.headers = {{"Content-Length", text}};
    EXPECT_EQ(readable_body_length(r), want) << text;
  }
  Request chunked;
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  // Chunked encoding announces a body even though readable_body_length has no number for it, which
  // tells the server there are bytes it will not consume.
  EXPECT_TRUE(announces_body(chunked));
  Request zero;
  zero.headers = {{"Content-Length", "0"}};
  // A zero length announces nothing, so such a request does not count as carrying a body.
  EXPECT_FALSE(announces_body(zero));
  // The offset points just past the blank line. The 16-byte request line, the 9-byte Host line and
  // the closing CRLF add up to 27, which is the index where rest begins.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n\r\nrest"), 27u);
  // Without the closing blank line the head is incomplete and no end is reported.
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"));
}

TEST(PanelHttp, EveryAnswerCarriesTheFixedHeaderSet) {
  // The serialized text ends at the blank line and does not contain the body, yet Content-Length
  // still states the body's 9 bytes. The date is passed in, so the expected text is fixed.
  Response res{404, "text/plain; charset=utf-8", "not found", true, true};
  const std::string text = serialize_response(res, "Wed, 16 Dec 2026 09:37:32 GMT");
  EXPECT_EQ(text,
            "HTTP/1.1 404 Not Found\r\n"
            "Server: ostrel-companion-panel\r\n"
            "Date: Wed, 16 Dec 2026 09:37:32 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Security-Policy: default-src 'self'; img-src 'self' data:; style-src 'self'; "
            "script-src 'self'; connect-src 'self'; form-action 'none'; base-uri 'none'; "
            "frame-ancestors 'none'\r\n"
            "Connection: close\r\n\r\n");
}

// ---- The state, with fakes for the companion and the settings store ----

// A stand-in for the settings store: known keys are kept, others become
// problems; ws_port out of range falls back like the real store.
SettingsRecord fake_from_mapping(const json::Value& data) {
  // Defaults are filled first, so every returned record carries all five keys. A key counts as
  // known only if it is already among these defaults.
  SettingsRecord rec;
  rec.fields = json::object({{"ws_port", 8765},
                             {"require_pair_token", true},
                             {"pair_token", nullptr},
                             {"start_with_os", false},
                             {"version", 2}});
  for (const auto& [key, value] : data.as_object()) {
    if (key == "ws_port") {
      // Only an integer within 1..65535 replaces the default; a string or an out-of-range number
      // leaves 8765 in place.
      if (value.is_int() && value.as_int() >= 1 && value.as_int() <= 65535) {
        rec.fields.set(key, value);
      } else {
        // The bad value is dropped and the problem is appended at the end of the list.
        rec.problems.push_back("ws_port: out of range 1-65535; using default 8765");
      }
    } else if (rec.fields.find(key)) {
      rec.fields.set(key, value);
    } else {
      // Unknown keys go to the front of the problem list. That is why, in the settings test, the
      // colour note comes before the ws_port note even though ws_port was posted first.
      rec.problems.insert(rec.problems.begin(), key + ": unknown setting, ignored");
    }
  }
  return rec;
}

// Owns a temporary directory and the observable side of every callback. saved holds each mapping
// passed to save_settings, and running holds the token the companion would run with after each
// save. The counters tally quit, disconnect and new-code calls. The three flags steer save
// failure, the pairing gate and the autostart answer.
struct Fixture {
  fs::path dir;
  // The status provider returns this object on every call, so a test that edits it changes what
  // the next snapshot sees.
  json::Value status = json::object({{"address", "192.168.1.5"},
                                     {"ws_port", 8765},
                                     {"http_port", 8080},
                                     {"mdns_name", "varnel-pc._ostrel._tcp.local."},
                                     {"pair_code", "004112900"},
                                     {"pair_code_display", "004 112 900"},
                                     {"pair_code_expires_in", 599}});
  std::vector<json::Value> saved;
  std::vector<std::optional<std::string>> running;
  int disconnects = 0, new_codes = 0, quits = 0;
  bool save_fails = false;
  bool gate_on = true;
  bool autostart_on = false;

  Fixture() {
    // The pid keeps parallel test processes apart, and rand() keeps two fixtures in one process
    // apart.
    dir = fs::temp_directory_path() /
          ("panel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir / "assets");
    // The page holds the placeholder twice, so the serving test can check that every occurrence is
    // replaced, not just the first.
    std::ofstream(dir / "assets" / "index.html")
        << "<meta name=csrf content=\"__CSRF_TOKEN__\">__CSRF_TOKEN__";
    std::ofstream(dir / "assets" / "panel.js") << "// js";
    // These two files exist so the asset test can show that a present file is still refused:
    // .hidden sits outside the asset folder, and settings.json is inside it but not one of the
    // served names.
    std::ofstream(dir / ".hidden") << "secret";
    std::ofstream(dir / "assets" / "settings.json") << "{}";
  }
  ~Fixture() { fs::remove_all(dir); }

  // Each call builds a fresh PanelConfig whose lambdas capture this. The Fixture must therefore
  // outlive any PanelState made from it.
  PanelConfig config() {
    PanelConfig c;
    c.status_provider = [this] { return status; };
    c.sticks_provider = [] {
      return json::object({{"throttle", 0.5}, {"yaw", 0.0}, {"armed", false}});
    };
    c.app_version = "0.2.6";
    // The starting settings carry a pair token, and the settings test expects it to survive a save
    // that posts a different one.
    c.settings = fake_from_mapping(json::object({{"pair_token", "AAAAAAAAAAAAAAAAAAAAAA"}}));
    c.settings_from_mapping = fake_from_mapping;
    c.save_settings = [this](const json::Value& f) {
      // The thrown text is what the action messages later report after could not write settings:.
      if (save_fails) throw std::runtime_error("disk full");
      saved.push_back(f);
    };
    c.config_path = (dir / "settings.json").string();
    // running_token decides which token the running companion gets; after require_pair_token is
    // set to false, it yields none.
    c.on_settings_saved = [this](const json::Value& f) { running.push_back(running_token(f)); };
    c.autostart_enabled = [this] { return autostart_on; };
    c.autostart_backend = "XDG autostart entry";
    c.set_autostart = [this](bool on) {
      autostart_on = on;
      return std::pair<bool, std::string>(
          true, on ? "start with session: on" : "start with session: off");
    };
    c.on_quit = [this] { ++quits; };
    c.on_disconnect_all = [this] { ++disconnects; };
    c.on_new_pair_code = [this] { ++new_codes; };
    // Returning nullopt stands for the gate being off, which the pairing-window test expects to
    // turn into a 409.
    c.on_pairing_open = [this]() -> std::optional<json::Value> {
      if (!gate_on) return std::nullopt;
      return json::object({{"open", true}, {"seconds_left", 60}, {"paired", nullptr}});
    };
    c.asset_dir = dir / "assets";
    return c;
  }
};

// Every request starts with the loopback Host that the checks accept, so a test only adds what it
// varies. Extra headers are appended after Host; a test that needs a different Host replaces the
// whole list.
Request make(std::string method, std::string target, std::optional<std::string> body = {},
             Headers extra = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = {{"Host", "127.0.0.1:8766"}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

// Dereferences the parse result without a check, so it only suits answers whose body is JSON.
json::Value body_of(const Routed& r) { return *json::parse_value(r.response.body); }

TEST(PanelState, RefusesInTheStatedOrder) {
  Fixture fx;
  PanelState state(fx.config());
  // The CSRF token is 32 characters long.
  ASSERT_EQ(state.csrf().size(), 32u);
  // Host first, even for the page.
  Request page = make("GET", "/");
  page.headers = {{"Host", "127.0.0.2:8766"}};
  // A bad Host is checked first, even on a plain GET of the page, and it is refused with the same
  // cross-origin JSON that an API call would get.
  auto r = state.respond(page);
  EXPECT_EQ(r.response.status, 403);
  EXPECT_EQ(r.response.body, R"({"ok": false, "message": "refused: cross-origin request"})");
  // A LAN Origin is refused before the CSRF check (no token sent).
  r = state.respond(make("POST", "/api/quit", {}, {{"Origin", "http://192.168.1.20:8080"}}));
  // The request carries no token, yet it gets the cross-origin message rather than the stale-panel
  // one, which shows the Origin check runs before the CSRF check.
  EXPECT_EQ(body_of(r).find("message")->as_string(), REFUSED_CROSS_ORIGIN);
  // Right host, no token.
  r = state.respond(make("POST", "/api/quit"));
  EXPECT_EQ(r.response.status, 403);
  EXPECT_EQ(body_of(r).find("message")->as_string(), REFUSED_STALE);
  EXPECT_EQ(fx.quits, 0);
  // A refused request hands back no follow-up work.
  EXPECT_FALSE(r.after);
  // With the token: answered, and quit runs after the answer.
  r = state.respond(make("POST", "/api/quit", {}, {{"X-Panel-Csrf", state.csrf()}}));
  EXPECT_EQ(r.response.body, R"({"ok": true, "message": "shutting down"})");
  // Quit comes back as after, to be run once the answer has been written, so the reply still
  // reaches the client before shutdown.
  ASSERT_TRUE(r.after);
  EXPECT_EQ(fx.quits, 0);
  r.after();
  EXPECT_EQ(fx.quits, 1);
  // Refused bodies are never read.
  Request refused = make("POST", "/api/settings", {}, {{"Content-Length", "10"}});
  // body_to_read gives the number of body bytes the server may consume. It is zero for a request
  // that will be refused (no token here), the declared 10 once the token is added, and zero for
  // quit, which takes no body even with a valid token.
  EXPECT_EQ(state.body_to_read(refused), 0u);
  refused.headers.emplace_back("X-Panel-Csrf", state.csrf());
  EXPECT_EQ(state.body_to_read(refused), 10u);
  EXPECT_EQ(state.body_to_read(make("POST", "/api/quit", {},
                                    {{"Content-Length", "10"}, {"X-Panel-Csrf", state.csrf()}})),
            0u);
}

TEST(PanelState, ServesOnlyTheFourAssetsWithTheTokenPutIn) {
  Fixture fx;
  PanelState state(fx.config());
  // The root path and index.html with a query string both serve the page.
  for (const char* target : {"/", "/index.html?x=1"}) {
    auto r = state.respond(make("GET", target));
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r.response.body.find("__CSRF_TOKEN__"), std::string::npos);
    // Both placeholders are replaced by the state's own token.
    EXPECT_EQ(r.response.body, "<meta name=csrf content=\"" + state.csrf() + "\">" + state.csrf());
  }
  EXPECT_EQ(state.respond(make("GET", "/panel.js")).response.content_type,
            "text/javascript; charset=utf-8");
  // Only the fixed set of names is served. A file that exists in the asset folder, a path climbing
  // out of it, a dot file, unlisted names and a nested path all get the same plain 404.
  for (const char* target : {"/settings.json", "/../settings.json", "/.hidden", "/panel.css",
                             "/logo.svg", "/assets/panel.js", "/nope"}) {
    auto r = state.respond(make("GET", target));
    EXPECT_EQ(r.response.status, 404) << target;
    EXPECT_EQ(r.response.body, "not found") << target;
  }
  // HEAD answers the GET route with status 200 and marks the response head-only.
  auto head = state.respond(make("HEAD", "/api/state"));
  EXPECT_TRUE(head.response.head_only);
  EXPECT_EQ(head.response.status, 200);
  // An unsupported method gets 501 rather than 404.
  EXPECT_EQ(state.respond(make("DELETE", "/")).response.status, 501);
  // An unknown action under /api with a valid token gets a JSON refusal, not the plain-text 404
  // used for assets.
  EXPECT_EQ(body_of(state.respond(make("POST", "/api/nope", {}, {{"X-Panel-Csrf", state.csrf()}}))),
            json::object({{"ok", false}, {"message", "no such action"}}));

  // The page is read again on this request, so deleting it now turns into a 500 with a fixed
  // message.
  fs::remove(fx.dir / "assets" / "index.html");
  auto missing = state.respond(make("GET", "/"));
  EXPECT_EQ(missing.response.status, 500);
  EXPECT_EQ(missing.response.body, "panel assets missing from this build");
}

TEST(PanelState, StateObjectAndPairing) {
  Fixture fx;
  PanelState state(fx.config());
  json::Value snap = state.snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.as_object()) keys.push_back(k);
  // The vector comparison checks the order of the top-level keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "pairing", "settings", "settings_problems",
                                            "autostart", "meta"}));
  const json::Value& pair = *snap.find("pairing");
  keys.clear();
  for (const auto& [k, v] : pair.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "host", "ws_port", "http_port", "name", "token",
                                            "url", "demo_url", "qr_svg", "qr_error", "demo_qr_svg",
                                            "demo_qr_error", "code", "code_display",
                                            "code_expires_in", "can_disconnect"}));
  EXPECT_EQ(pair.find("host")->as_string(), "192.168.1.5");
  // name keeps only the leading label of mdns_name, without the service suffix.
  EXPECT_EQ(pair.find("name")->as_string(), "varnel-pc");
  // With the gate on, the pairing object carries the configured pair token.
  EXPECT_EQ(pair.find("token")->as_string(), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(pair.find("code_display")->as_string(), "004 112 900");
  EXPECT_NE(pair.find("qr_svg")->as_string().find("<svg"), std::string::npos);
  EXPECT_TRUE(pair.find("qr_error")->is_null());
  EXPECT_NE(pair.find("demo_qr_svg")->as_string().find("<svg"), std::string::npos);
  EXPECT_EQ(*snap.find("autostart"),
            json::object({{"enabled", false}, {"backend", "XDG autostart entry"}}));
  EXPECT_EQ(snap.find("meta")->find("csrf")->as_string(), state.csrf());
  EXPECT_TRUE(snap.find("meta")->find("update")->is_null());

  // No QR encoder, and an empty snapshot before the companion's first pass.
  auto cfg = fx.config();
  cfg.qr_encoder = nullptr;
  cfg.status_provider = [] { return json::Value(json::Object{}); };
  PanelState bare(std::move(cfg));
  json::Value p = bare.pairing();
  EXPECT_EQ(p.find("host")->as_string(), "127.0.0.1");
  EXPECT_EQ(p.find("ws_port")->as_int(), 8765);
  EXPECT_TRUE(p.find("http_port")->is_null());
  // With no http_port there is no demo URL to encode, so both demo_url and demo_qr_error stay
  // null.
  EXPECT_TRUE(p.find("demo_url")->is_null());
  EXPECT_TRUE(p.find("qr_svg")->is_null());
  EXPECT_FALSE(p.find("qr_error")->as_string().empty());
  EXPECT_TRUE(p.find("demo_qr_error")->is_null());
  EXPECT_TRUE(p.find("code")->is_null());
}

TEST(PanelState, SettingsActionMessagesAndToken) {
  Fixture fx;
  PanelState state(fx.config());
  const std::string csrf = state.csrf();
  auto post = [&](std::string path, std::optional<std::string> body) {
    return body_of(state.respond(make("POST", path, std::move(body), {{"X-Panel-Csrf", csrf}})));
  };
  // Here ws_port 70000 falls back to 8765, colour is ignored, and the posted pair_token does not
  // replace the stored one. The problem messages are joined with semicolons after the fixed
  // restart sentence.
  EXPECT_EQ(post("/api/settings",
                 R"({"ws_port": 70000, "colour": "red", "pair_token": "BBBBBBBBBBBBBBBBBBBBBB"})"),
            json::object({{"ok", true},
                          {"message",
                           "saved. ports, the controller and the network options apply on "
                           "restart. colour: unknown setting, ignored; ws_port: out of range "
                           "1-65535; using default 8765"}}));
  // The single save holds the fallback port and the original token, and the running companion
  // receives that token too.
  ASSERT_EQ(fx.saved.size(), 1u);
  EXPECT_EQ(fx.saved[0].find("ws_port")->as_int(), 8765);
  EXPECT_EQ(fx.saved[0].find("pair_token")->as_string(), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(fx.running.back(), "AAAAAAAAAAAAAAAAAAAAAA");

  for (std::optional<std::string> bad :
       {std::optional<std::string>{}, std::optional<std::string>{"[1]"},
        std::optional<std::string>{"{nope"}}) {
    // A missing body, a JSON array and broken JSON all get the same expected-object refusal.
    EXPECT_EQ(post("/api/settings", bad),
              json::object({{"ok", false}, {"message", EXPECTED_OBJECT}}));
  }
  // The gate off: the running companion gets no token, the pairing object none.
  EXPECT_TRUE(post("/api/settings", R"({"require_pair_token": false})").find("ok")->as_bool());
  EXPECT_EQ(fx.running.back(), std::nullopt);
  EXPECT_TRUE(state.pairing().find("token")->is_null());

  // While saving fails, both a plain save and a rotate report the thrown text, and the rotate
  // drops no devices.
  fx.save_fails = true;
  EXPECT_EQ(post("/api/settings", "{}"),
            json::object({{"ok", false}, {"message", "could not write settings: disk full"}}));
  EXPECT_EQ(post("/api/token/rotate", std::nullopt).find("message")->as_string(),
            "could not write settings: disk full");
  EXPECT_EQ(fx.disconnects, 0);
  fx.save_fails = false;

  EXPECT_EQ(post("/api/token/rotate", std::nullopt),
            json::object({{"ok", true},
                          {"message",
                           "new pairing key, new number. connected devices were dropped. pair the "
                           "phone again."}}));
  // The new token passes pairing::valid_token and differs from the starting one. Rotating also
  // disconnects everyone once and requests one new code.
  const std::string rotated = fx.saved.back().find("pair_token")->as_string();
  EXPECT_NE(rotated, "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_TRUE(pairing::valid_token(rotated));
  EXPECT_EQ(fx.disconnects, 1);
  EXPECT_EQ(fx.new_codes, 1);

  EXPECT_EQ(post("/api/pair/unpair", std::nullopt).find("message")->as_string(),
            "dropped every connected device. the phone can reconnect on its own.");
  // Unpairing and asking for a new code leave the stored token as it was.
  EXPECT_EQ(post("/api/pair/code", std::nullopt),
            json::object({{"ok", true}, {"message", "new number."}}));
  EXPECT_EQ(fx.saved.back().find("pair_token")->as_string(), rotated);

  // Start with the OS: a missing or falsy body means off.
  EXPECT_EQ(post("/api/autostart", R"({"enabled": "yes"})").find("message")->as_string(),
            "start with session: on");
  // Any truthy enabled value, here a string, turns it on. The choice is also stored as
  // start_with_os in the saved settings.
  EXPECT_TRUE(fx.autostart_on);
  EXPECT_TRUE(fx.saved.back().find("start_with_os")->as_bool());
  // Posting no body at all turns it off.
  post("/api/autostart", std::nullopt);
  EXPECT_FALSE(fx.autostart_on);

  auto notes = state.notes();
  // By now the actions above have left six notes, with the key-rotation note in third place.
  EXPECT_EQ(notes.size(), 6u);
  EXPECT_EQ(notes[2], "pairing key replaced -- the phone has to pair again");
  // Only the most recent NOTES_SHOWN notes are shown. Six plus ten makes sixteen, and the oldest
  // one still shown is n2, so the list holds n2 through n9, eight notes in all.
  for (int i = 0; i < 10; ++i) state.add_note("n" + std::to_string(i));
  notes = state.notes();
  ASSERT_EQ(notes.size(), NOTES_SHOWN);
  EXPECT_EQ(notes.front(), "n2");
  EXPECT_EQ(notes.back(), "n9");
}

TEST(PanelState, WithoutCollaboratorsActionsSayWhy) {
  Fixture fx;
  auto cfg = fx.config();
  cfg.on_disconnect_all = nullptr;
  cfg.on_new_pair_code = nullptr;
  cfg.on_pairing_open = nullptr;
  cfg.sticks_provider = nullptr;
  PanelState state(std::move(cfg));
  // Each missing collaborator turns its action into a message that says why, instead of making a
  // call.
  EXPECT_EQ(state.unpair_all().find("message")->as_string(), "this build cannot drop connections");
  EXPECT_EQ(state.new_pair_code().find("message")->as_string(),
            "this build has no typed pairing number");
  auto [answer, opened] = state.open_pairing_window();
  EXPECT_FALSE(opened);
  EXPECT_EQ(answer.find("message")->as_string(), "this build cannot open a pairing window");
  // Rotating still works without a disconnect hook; only the sentence about dropped devices is
  // left out of the message.
  EXPECT_EQ(state.rotate_token().find("message")->as_string(),
            "new pairing key, new number. pair the phone again.");
  EXPECT_EQ(state.sticks(),
            json::object({{"available", false}, {"reason", "no control arbiter in this build"}}));
  // can_disconnect follows whether on_disconnect_all was supplied.
  EXPECT_FALSE(state.pairing().find("can_disconnect")->as_bool());
}

TEST(PanelState, PairingWindowAnswers) {
  Fixture fx;
  PanelState state(fx.config());
  auto r = state.respond(make("POST", "/api/pairing/open", {}, {{"X-Panel-Csrf", state.csrf()}}));
  EXPECT_EQ(r.response.status, 200);
  // The hook's object is passed through unchanged as pairing_window, and its 60 seconds_left
  // matches the 60 seconds named in the message.
  EXPECT_EQ(r.response.body,
            R"({"ok": true, "message": "pairing window open for 60 seconds. one phone, one tap.", )"
            R"("pairing_window": {"open": true, "seconds_left": 60, "paired": null}})");
  // When the hook returns nullopt, the answer is a 409, not a 200 with ok false.
  fx.gate_on = false;
  r = state.respond(make("POST", "/api/pairing/open", {}, {{"X-Panel-Csrf", state.csrf()}}));
  EXPECT_EQ(r.response.status, 409);
  EXPECT_EQ(body_of(r).find("message")->as_string(),
            "pairing is off on this companion, so a window would buy a phone nothing -- anything "
            "on the network can already fly");
}

TEST(PanelState, SticksAndReadbackNeverFail) {
  Fixture fx;
  auto cfg = fx.config();
  // A throwing provider is caught, and the exception's type name and message become the reason.
  cfg.sticks_provider = []() -> json::Value { throw std::runtime_error("arbiter gone"); };
  int opens = 0;
  // The open hook counts its calls and always fails, returning no device together with a reason.
  cfg.open_readback = [&opens] {
    ++opens;
    return ReadbackOpened{nullptr, "uinput device not found"};
  };
  PanelState state(std::move(cfg));
  EXPECT_EQ(state.sticks(),
            json::object({{"available", false}, {"reason", "runtime_error: arbiter gone"}}));
  const json::Value want =
      json::object({{"available", false}, {"reason", "uinput device not found"}});
  EXPECT_EQ(state.readback(), want);
  EXPECT_EQ(state.readback(), want);
  // The failure is remembered, so a second readback reuses the reason without opening again.
  // close_readback forgets it, and the next readback opens once more.
  EXPECT_EQ(opens, 1) << "a failed open is never retried";
  state.close_readback();
  state.readback();
  EXPECT_EQ(opens, 2);

  PanelState plain(fx.config());
  // Without open_readback there is a fixed reason. The working sticks provider gets available true
  // appended as the last member.
  EXPECT_EQ(plain.readback(),
            json::object({{"available", false}, {"reason", "no readback on this platform"}}));
  json::Value s = plain.sticks();
  EXPECT_EQ(s.as_object().back(), json::Member("available", true));
}

// ---- The real server on a real socket ----

int connect_to(int port) {
  // Returns -1 instead of failing the test when nothing listens, so the stop test can check that
  // the port is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may write only part of the data, so the loop resumes where it stopped. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the test
    // process.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes or goes quiet for `quiet_ms`.
std::string read_until_quiet(int fd, int quiet_ms = 300) {
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout ends the read, so a kept-alive connection returns after quiet_ms of silence.
    // A recv of zero or less means the server closed or failed.
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int count(const std::string& text, std::string_view what) {
  int n = 0;
  // Each search restarts one byte past the last hit, so overlapping matches are counted too.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Members are built in declaration order: fx first, then the shared state from its config, then a
// server asked for port 0, which writes its URL file under fx.dir/config. Port 0 makes start pick
// a free port, and port() reads the port actually bound.
struct ServerFixture : ::testing::Test {
  Fixture fx;
  std::shared_ptr<PanelState> state = std::make_shared<PanelState>(fx.config());
  PanelServer server{state, 0, fx.dir / "config"};

  void SetUp() override { ASSERT_TRUE(server.start()) << server.reason().value_or(""); }
  int port() { return *server.port(); }
  // Uses one connection per exchange: send everything, read until quiet, then close. A test that
  // wants several requests on one connection puts them all in one string.
  std::string exchange(std::string_view request) {
    int fd = connect_to(port());
    send_all(fd, request);
    std::string got = read_until_quiet(fd);
    ::close(fd);
    return got;
  }
};

TEST_F(ServerFixture, SecurityHeadersOnEveryAnswerAndNeverCors) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // Covers each kind of answer: the page, a HEAD, an API GET with a loopback Origin, a 404, the
  // two Host refusals, the Origin refusal, the missing-token refusal, an unsupported method and an
  // unparseable head.
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\n" + host + "\r\n",
      "HEAD /api/state HTTP/1.1\r\n" + host + "\r\n",
      "GET /api/sticks HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1\r\n\r\n",
      "GET /nope HTTP/1.1\r\n" + host + "\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port()) + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n",
      "POST /api/quit HTTP/1.1\r\n" + host + "Origin: http://192.168.1.20:8080\r\n\r\n",
      "POST /api/quit HTTP/1.1\r\n" + host + "\r\n",
      "PUT / HTTP/1.1\r\n" + host + "\r\n",
      "BROKEN\r\n\r\n",
  };
  const std::vector<std::string> statuses = {"200", "200", "200", "404", "403",
                                             "403", "403", "403", "501", "400"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string got = exchange(requests[i]);
    SCOPED_TRACE(requests[i]);
    // Only the first 12 bytes are compared: HTTP/1.1 plus a space is 9 bytes, followed by the
    // three-digit status.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + statuses[i]);
    for (std::string_view h :
         {"Server: ostrel-companion-panel\r\n", "\r\nDate: ", "Cache-Control: no-store\r\n",
          "X-Content-Type-Options: nosniff\r\n", "X-Frame-Options: DENY\r\n",
          "Referrer-Policy: no-referrer\r\n", "Content-Security-Policy: default-src 'self'; ",
          "\r\nContent-Length: "}) {
      EXPECT_NE(got.find(h), std::string::npos) << h;
    }
    // No answer, whether refused or not, carries a CORS allow header.
    EXPECT_EQ(got.find("Access-Control-Allow-Origin"), std::string::npos);
  }
  EXPECT_NE(
      exchange(requests[4]).find(R"({"ok": false, "message": "refused: cross-origin request"})"),
      std::string::npos);
  EXPECT_NE(exchange(requests[6]).find("refused: cross-origin request"), std::string::npos);
  EXPECT_NE(exchange(requests[7]).find("refused: stale panel, reload the page"), std::string::npos);
  // Neither refused quit ran.
  EXPECT_EQ(fx.quits, 0);

  // HEAD: the GET's Content-Length, no body.
  const std::string get = exchange("GET /api/readback HTTP/1.1\r\n" + host + "\r\n");
  const std::string head = exchange("HEAD /api/readback HTTP/1.1\r\n" + host + "\r\n");
  const auto length_of = [](const std::string& r) {
    // 16 is the length of Content-Length: including its trailing space.
    const auto at = r.find("Content-Length: ") + 16;
    return r.substr(at, r.find("\r\n", at) - at);
  };
  EXPECT_EQ(length_of(get), length_of(head));
  // The HEAD answer states the GET's length but has nothing after the blank line.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  EXPECT_NE(get.find(R"({"available": false, "reason": "no readback on this platform"})"),
            std::string::npos);
}

TEST_F(ServerFixture, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string csrf = "X-Panel-Csrf: " + state->csrf() + "\r\n";
  // This is a complete quit request with a valid token. Each case below hides it after a head,
  // either as a body or as what would be the next request.
  const std::string smuggled = "POST /api/quit HTTP/1.1\r\n" + host + csrf + "\r\n";
  // A body on a route that takes none, a refused POST's body, a length that
  // is not a number, a body over the limit, a chunked body: each hides a
  // whole quit request; none may run.
  const std::vector<std::string> heads = {
      "POST /api/pair/code HTTP/1.1\r\n" + host + csrf +
          "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n",
      "POST /api/settings HTTP/1.1\r\n" + host +
          "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n",
      "POST /api/settings HTTP/1.1\r\n" + host + csrf + "Content-Length: abc\r\n\r\n",
      "POST /api/settings HTTP/1.1\r\n" + host + csrf + "Content-Length: 65537\r\n\r\n",
      "POST /api/settings HTTP/1.1\r\n" + host + csrf + "Transfer-Encoding: chunked\r\n\r\n",
  };
  // Each case must produce exactly one answer and a closed connection, so the hidden bytes are
  // never parsed as a second request.
  for (const auto& h : heads) {
    SCOPED_TRACE(h);
    const std::string got = exchange(h + smuggled);
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    EXPECT_EQ(got.find("shutting down"), std::string::npos);
  }
  // A non-numeric length is still answered, with the expected-object message, so the head was
  // accepted and the body treated as absent.
  EXPECT_NE(exchange(heads[2] + smuggled).find(R"("message": "expected a json object")"),
            std::string::npos);
  // Gives any wrongly queued quit time to run before checking that none did.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fx.quits, 0);

  // A body that was read keeps the connection: two answers on one socket.
  const std::string body = R"({"ws_port": 9000})";
  // A body of exactly the declared length is consumed, so the GET that follows on the same
  // connection is parsed and answered, giving two 200 answers.
  const std::string got = exchange("POST /api/settings HTTP/1.1\r\n" + host + csrf +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                   body + "GET /api/sticks HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(count(got, "HTTP/1.1 200"), 2);
  EXPECT_NE(got.find("saved. ports"), std::string::npos);
  EXPECT_EQ(fx.saved.back().find("ws_port")->as_int(), 9000);
}

TEST_F(ServerFixture, UrlFileFollowsTheServerAndStopIsPrompt) {
  // While the server runs, the URL file under the config directory holds its URL.
  EXPECT_EQ(read_url_file(fx.dir / "config"), server.url());
  EXPECT_EQ(server.announcement(), "control panel: " + *server.url());
  EXPECT_FALSE(server.fell_back());
  // An idle kept-alive connection must not hold the stop.
  int idle = connect_to(port());
  const auto t0 = std::chrono::steady_clock::now();
  server.stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("stop_ms", std::to_string(took * 1000));
  EXPECT_LT(took, 0.1);  // the loops look every 0.02 s; allow for a loaded machine
  EXPECT_FALSE(server.active());
  // Stopping removes the URL file.
  EXPECT_FALSE(read_url_file(fx.dir / "config"));
  // The idle client sees end-of-stream rather than data.
  EXPECT_EQ(read_until_quiet(idle, 500), "") << "the idle connection is closed";
  ::close(idle);
  // Nothing listens on the port any more.
  EXPECT_EQ(connect_to(port()), -1);
}

TEST(PanelServer, FallsBackToAFreePortAndSaysSo) {
  Fixture fx;
  auto state = std::make_shared<PanelState>(fx.config());
  PanelServer first(state, 0, fx.dir / "a");
  ASSERT_TRUE(first.start());
  const int taken = *first.port();
  // Asking for the port the first server holds forces the second one onto another port.
  PanelServer second(state, taken, fx.dir / "b");
  ASSERT_TRUE(second.start());
  EXPECT_TRUE(second.fell_back());
  EXPECT_NE(*second.port(), taken);
  const std::string want = "control panel: " + *second.url() + " -- port " + std::to_string(taken) +
                           " was busy, so this launch is on a different one";
  EXPECT_EQ(second.announcement(), want);
  // The fallback announcement is also added to the state's notes, as the newest one.
  EXPECT_EQ(state->notes().back(), want);
  // probe_panel recognises the panel at the fallback URL.
  EXPECT_TRUE(probe_panel(*second.url())) << "the discovery probe recognises the panel";
  second.stop();
  // Once stopped, the announcement says the panel is not running.
  EXPECT_EQ(second.announcement(), "control panel: not running");
}

}  // namespace
}  // namespace ostrel::panel
