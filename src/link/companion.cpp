/*
 * Runs the companion service on one single-threaded io_context. The acceptor hands each TCP
 * connection to handshake, which reads the HTTP upgrade and spawns a session around a
 * BeastConnection. A session decides from the query string whether the client may control (wired
 * link, token, pairing code or pairing window) or only watch. It registers the client, asks the
 * arbiter for the writer slot, and feeds each inbound frame to the arbiter until the read ends. A
 * UDP loop ingests telemetry, a broadcast loop fans it out to every client, and snapshot and
 * report loops publish status. Public Companion methods reach the loop only by posting work, or
 * through the mutex-guarded token, code and snapshot; stop closes sessions before listeners and
 * pad.
 */
#include "link/companion.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "common/errors.hpp"
#include "common/json_read.hpp"
#include "discovery/mdns.hpp"
#include "link/controller_page.hpp"
#include "link/status.hpp"
#include "link/telemetry.hpp"
#include "panel/instance.hpp"
#include "sims/sims.hpp"

namespace ostrel::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
// Completion token that returns the error code in a tuple instead of throwing, so every await
// checks errors by value.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Any cause not listed yields an empty string.
std::string refusal_text(std::string_view cause) {
  if (cause == REFUSAL_UNPAIRED)
    return "this device sent no pairing credential at all. it has never been paired with this "
           "computer, or it was paired before the token was rotated";
  if (cause == REFUSAL_BAD_TOKEN)
    return "this device sent a pairing token this computer does not recognise. almost always a "
           "token left over from before the last rotation";
  if (cause == REFUSAL_BAD_CODE)
    return "this device sent a numeric pairing code that is wrong, already used, or expired. "
           "read the current code off the pairing page and try again";
  if (cause == REFUSAL_PAIRING_CLOSED)
    return "this device asked for one-tap pairing while no pairing window was open, or another "
           "phone had already taken the one that was. press pair a new phone on the companion "
           "and try again";
  if (cause == REFUSAL_WATCH)
    return "this device asked for a watch-only connection. it is reading telemetry by its own "
           "choice and was never going to fly";
  return {};
}

namespace {

// Limits on what one peer can cost us.
constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;  // one control frame, far above any packet
// Beast keeps a write buffer per connection; ours are one small frame at a
// time, and a thousand watchers each holding the 4 KiB default add up.
constexpr std::size_t WRITE_BUFFER_BYTES = 512;
// Bounds only the wait for the upgrade request; the stream's timer is switched off once the
// request is read.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
// Messages waiting for one client. Telemetry alone fills 30 a second, so a
// client that has read nothing for about two seconds is dropped like a
// client whose send failed, instead of holding up everybody else's telemetry.
constexpr std::size_t SEND_QUEUE_LIMIT = 64;
// A close that has not gone out by then is followed by abort().
constexpr auto CLOSE_WAIT = std::chrono::seconds(2);  // eviction / drop waits this long at most
// How long stop() waits for every session to end before aborting the connections still open.
constexpr auto STOP_SESSIONS_WAIT = std::chrono::seconds(3);

// A one-shot event on the event loop: waiters suspend until `set`.
class Event {
 public:
  // The timer expires at the end of time, so a wait on it ends only when set() cancels it.
  explicit Event(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }
  // Waits until set, or at most `limit`. True when set.
  awaitable<bool> wait(asio::steady_timer::duration limit) {
    // cancel() wakes only waits already pending, so a wait begun after set() must return here, or
    // it would sleep until the deadline.
    if (set_) co_return true;
    asio::steady_timer deadline(timer_.get_executor(), limit);
    // The || operator resumes on whichever wait finishes first and cancels the other; set_ then
    // tells a set from a timeout.
    co_await (timer_.async_wait(use_nothrow) || deadline.async_wait(use_nothrow));
    co_return set_;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Turns '+' into a space and %XX into its byte, but only when two hex digits follow. "a%20b" gives
// "a b", while "50%" and "%zz" stay as they are.
std::string query_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);  // a malformed escape stands as it is
    }
  }
  return out;
}

// The query keys of a request target: the first value of each key; a key
// whose first value is empty counts as absent.
std::map<std::string, std::string> parse_query(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  const auto hash = rest.find('#');
  // The fragment is cut off first, so it never leaks into the last value.
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Keys are recorded on first sight even when their value is empty, so the first occurrence wins.
  // "token=&token=abc" leaves token absent, and "role=watch&role=control" keeps watch.
  std::map<std::string, bool> seen;
  while (!rest.empty()) {
    // Both '&' and ';' separate pairs; the empty pieces from "&&" are skipped.
    const auto amp = rest.find_first_of("&;");
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string key = query_decode(piece.substr(0, eq));
    // A key without '=' gets an empty value, so it counts as absent.
    std::string value = eq == std::string_view::npos ? "" : query_decode(piece.substr(eq + 1));
    if (seen.emplace(key, true).second && !value.empty()) out.emplace(std::move(key), value);
  }
  return out;
}

std::optional<std::string> get(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

// ---- One WebSocket connection, whatever carries it ----------------------

struct OutItem {
  std::shared_ptr<const std::string> text;                     // a message, or
  std::optional<std::pair<std::uint16_t, std::string>> close;  // a close frame
  std::shared_ptr<Event> done;  // set once the close has been sent (or failed)
};

// A WebSocket connection as the session handler sees it. Sends are queued
// and written by one writer coroutine per connection, so the session, the
// broadcast loop and an eviction never write at once.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next message; false at the end of the connection (`error` set when it
  // ended with an error rather than a close).
  virtual awaitable<bool> read(std::string& text, bool& binary, std::string& error) = 0;
  // Queues a message. False when the connection is closing or its queue is
  // full (the caller treats that as a failed send).
  virtual bool send(std::shared_ptr<const std::string> text) = 0;
  // Queues a close frame after whatever is queued; waits at most `limit` for
  // it to go out.
  virtual awaitable<void> close(std::uint16_t code, std::string reason,
                                asio::steady_timer::duration limit) = 0;
  // Drops the transport at once.
  virtual void abort() = 0;
  // May be empty when the remote address was unknown; the session shows that as "?".
  virtual std::string peer() const = 0;
  // Set by the cable transport only; no client can claim it.
  virtual bool wired() const = 0;
};

// Owned through shared_ptr, so completion handlers keep it alive with shared_from_this while
// writes are in flight; it must therefore be made with make_shared.
template <class NextLayer>
class BeastConnection final : public WsConnection,
                              public std::enable_shared_from_this<BeastConnection<NextLayer>> {
 public:
  BeastConnection(websocket::stream<NextLayer> ws, std::string peer, bool wired)
      : ws_(std::move(ws)), peer_(std::move(peer)), wired_(wired) {
    // Every outgoing frame is marked as text.
    ws_.text(true);
  }

  // buffer_ is cleared so each call yields exactly one message. Ordinary endings, and any error
  // after this side began closing or failing, leave error empty, so the session logs only
  // unexpected failures.
  awaitable<bool> read(std::string& text, bool& binary, std::string& error) override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, use_nothrow);
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::operation_aborted &&
          ec != asio::error::eof && ec != asio::error::connection_reset && !closing_ && !failed_) {
        error = ec.message();
      }
      co_return false;
    }
    binary = ws_.got_binary();
    text.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    co_return true;
  }

  bool send(std::shared_ptr<const std::string> text) override {
    // A queue already holding SEND_QUEUE_LIMIT messages means the peer has fallen behind;
    // returning false lets the broadcast loop drop it.
    if (closing_ || failed_ || queue_.size() >= SEND_QUEUE_LIMIT) return false;
    queue_.push_back(OutItem{std::move(text), {}, {}});
    start_writing();
    return true;
  }

  // Only the first call acts. closing_ is set before the close frame is queued, so later sends are
  // refused and the close stays last.
  awaitable<void> close(std::uint16_t code, std::string reason,
                        asio::steady_timer::duration limit) override {
    if (closing_ || failed_) co_return;
    closing_ = true;
    auto done = std::make_shared<Event>(ws_.get_executor());
    // The close goes after what is queued, but is never waited for past the
    // limit.
    queue_.push_back(OutItem{nullptr, std::make_pair(code, std::move(reason)), done});
    start_writing();
    // If the close was neither written nor failed within the limit, the transport is dropped
    // outright.
    if (!co_await done->wait(limit)) abort();
  }

  // fail() runs first, so a pending close waiter wakes and no new write starts. The lowest layer
  // is closed through socket() when it has one, chosen at compile time.
  void abort() override {
    fail();
    boost::system::error_code ignored;
    auto& lowest = beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.socket(); }) {
      lowest.socket().close(ignored);
    } else {
      lowest.close(ignored);
    }
  }

  std::string peer() const override { return peer_; }
  bool wired() const override { return wired_; }

 private:
  // The first write of a burst starts from the event loop rather than inside
  // the caller, so a broadcast pass only queues (the writes go out while the
  // loop sleeps until its next pass).
  void start_writing() {
    // writing_ stays true from this post until the queue drains or fails, so a send during a
    // running chain only appends.
    if (writing_) return;
    writing_ = true;
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->write_next(); });
  }

  // Writes the front of the queue; each completion starts the next, so only
  // one write is ever in flight. Plain completion handlers: this runs for
  // every telemetry message of every client.
  void write_next() {
    // An empty queue ends the chain; the next send posts a new one.
    if (queue_.empty() || failed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    OutItem& item = queue_.front();
    auto self = this->shared_from_this();
    // Whatever its outcome, a close ends the connection: fail() wakes the waiter and discards
    // anything queued behind it.
    if (item.close) {
      websocket::close_reason cr(static_cast<websocket::close_code>(item.close->first),
                                 item.close->second);
      ws_.async_close(cr, [self](const boost::system::error_code&) { self->fail(); });
      return;
    }
    // The front item stays queued until its write completes; its shared_ptr keeps the text alive
    // for async_write.
    ws_.async_write(asio::buffer(*item.text),
                    [self](const boost::system::error_code& ec, std::size_t) {
                      if (ec) {
                        self->fail();
                        return;
                      }
                      // Only a successful write pops and continues; an error ends the chain
                      // through fail().
                      self->queue_.pop_front();
                      self->write_next();
                    });
  }

  // Nothing more will be written: wake whoever waits for a queued close.
  void fail() {
    // Sets done on every queued close, so no waiter in close() sleeps until its limit.
    failed_ = true;
    writing_ = false;
    for (auto& item : queue_) {
      if (item.done) item.done->set();
    }
    queue_.clear();
  }

  websocket::stream<NextLayer> ws_;
  const std::string peer_;
  const bool wired_;
  beast::flat_buffer buffer_;
  std::deque<OutItem> queue_;  // the front is being written while writing_
  bool writing_ = false;
  bool closing_ = false;
  bool failed_ = false;
};

// Shared by the session, the broadcast loop and evictions. refusal is REFUSAL_WATCH for a chosen
// watcher, otherwise the refusal cause; ignored counts this client's packets the arbiter rejected.
struct Client {
  std::string id;
  std::shared_ptr<WsConnection> ws;
  std::string role;
  std::string peer;
  std::optional<std::string> refusal;
  std::uint64_t ignored = 0;
};

std::string id_or_dash(const std::optional<std::string>& id) { return id ? *id : "-"; }

// Returns the first IPv4 address the host name resolves to, for display only; any failure gives
// 127.0.0.1.
std::string banner_address() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return "127.0.0.1";
  char buf[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const char* ok = ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  return ok ? std::string(buf) : std::string("127.0.0.1");
}

}  // namespace

// ---- The service ---------------------------------------------------------

struct Companion::Impl {
  // Members initialise in declaration order: the arbiter needs clock, and pad needs gamepad and
  // arbiter, so those fields must stay declared first. The arbiter's callback captures this.
  Impl(std::unique_ptr<control::Gamepad> pad_in, CompanionConfig cfg_in, ClockFn clock_in,
       LogFn log_in)
      : cfg(std::move(cfg_in)),
        clock(std::move(clock_in)),
        log_fn(std::move(log_in)),
        gamepad(std::move(pad_in)),
        arbiter(clock, control::FAILSAFE_MS,
                [this](const std::optional<std::string>& prev,
                       const std::optional<std::string>& next) { on_writer_change(prev, next); }),
        pad(*gamepad, arbiter, cfg.pad_hz, clock),
        telemetry(clock),
        pairing_window(clock),
        detector(clock),
        token(cfg.pair_token),
        bound_ws_port(cfg.ws_port) {
    // bound_http_port stays -1 without a page server; otherwise it holds the configured port until
    // bind_listeners stores the bound one.
    if (cfg.http_port) bound_http_port = *cfg.http_port;
  }

  // Configuration and collaborators.
  CompanionConfig cfg;
  ClockFn clock;
  LogFn log_fn;
  std::unique_ptr<control::Gamepad> gamepad;
  control::ControlArbiter arbiter;
  control::PadWriter pad;
  TelemetryStore telemetry;
  pairing::PairingWindow pairing_window;
  sims::SimDetector detector;
  // Present from start to stop when multicast DNS is on (also when it
  // failed to start: it keeps the reason).
  std::unique_ptr<discovery::MdnsAdvertiser> mdns;

  // Shared with other threads.
  mutable std::mutex token_mu;
  std::optional<std::string> token;  // guarded by token_mu
  std::mutex code_mu;
  std::optional<pairing::PairCode> code;  // guarded by code_mu
  std::mutex eviction_mu;
  std::optional<std::string> last_eviction;  // guarded by eviction_mu
  // Atomic because ws_port() and the page server's callback read it off the loop thread.
  std::atomic<int> bound_ws_port;
  std::atomic<int> bound_http_port{-1};
  std::atomic<int> bound_udp_port{-1};
  // True only while ioc.run() executes; the posted request methods do nothing otherwise.
  std::atomic<bool> loop_running{false};

  // Event-loop state.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<udp::socket> udp_sock;
  std::unique_ptr<ControllerPageServer> http;
  std::optional<asio::steady_timer> broadcast_timer;
  std::shared_ptr<Event> shutdown;
  std::shared_ptr<Event> sessions_done;
  std::vector<std::shared_ptr<Client>> clients;  // in connection order
  std::uint64_t next_id = 0;
  // Counts running sessions. It can exceed clients.size(), because a client removed by a failed
  // broadcast or by disconnect_all keeps its session until its read ends.
  int sessions = 0;
  bool stopping = false;
  std::uint64_t refused_control = 0;
  // Pre-filled so every counted cause shows in status with zero; watchers are never counted.
  std::map<std::string, std::uint64_t> refusals{{REFUSAL_UNPAIRED, 0},
                                                {REFUSAL_BAD_TOKEN, 0},
                                                {REFUSAL_BAD_CODE, 0},
                                                {REFUSAL_PAIRING_CLOSED, 0}};
  std::uint64_t ignored_packets = 0;

  // Dropped unless verbose is set and a log function was given.
  void log(const std::string& line) {
    if (cfg.verbose && log_fn) log_fn(line);
  }

  std::optional<std::string> current_token() const {
    std::lock_guard lock(token_mu);
    return token;
  }

  // Runs with the arbiter's mutex held, on whatever thread changed the writer.
  void on_writer_change(const std::optional<std::string>& prev,
                        const std::optional<std::string>& next) {
    // The pad is failsafed on every change, a release included.
    pad.failsafe_now();
    // Only a direct replacement of one writer by another records an eviction.
    if (prev && next) {
      std::lock_guard lock(eviction_mu);
      last_eviction = fmt::format("{} evicted by {}: {}", *prev, *next, CLOSE_TAKEOVER_REASON);
    }
    log(fmt::format("[ctrl] writer {} -> {} (pad failsafed)", id_or_dash(prev), id_or_dash(next)));
  }

  // Caller must hold code_mu. Without a token, any old code is discarded. Otherwise a code is
  // minted when none exists or it has expired, so callers always see a live code.
  std::optional<pairing::PairCode> pair_code_locked(double now) {
    if (!current_token()) {
      code.reset();
      return std::nullopt;
    }
    if (!code || !code->alive(now)) code = pairing::PairCode::mint(now);
    return code;
  }

  bool redeem_pair_code(const std::string& offered) {
    std::lock_guard lock(code_mu);
    const double now = clock();
    if (!pair_code_locked(now)) return false;
    const bool ok = code->redeem(offered, now);
    // A code no longer alive after the attempt is dropped, so the next reader mints a fresh one.
    if (!code->alive(now)) code.reset();
    return ok;
  }

  void sync_pairing_txt() {
    // Mirrors the window's open state into the mDNS record; does nothing while mDNS is off.
    if (mdns) mdns->set_pairing(pairing_window.is_open());
  }

  // ---- messages ----

  static std::shared_ptr<const std::string> text_of(const json::Value& v) {
    return std::make_shared<const std::string>(json::dump(v));
  }

  json::Value hello(const Client& c) const {
    return json::object({{"type", "hello"},
                         {"id", c.id},
                         {"role", c.role},
                         {"proto", PROTO_VERSION},
                         {"aux", control::aux_capabilities()}});
  }

  // Only a closed-window refusal gets PAIRING_CLOSED_REASON; every other cause, a wrong code
  // included, carries NO_TOKEN_REASON, with cause and detail telling them apart.
  static json::Value refused_message(const std::string& cause) {
    return json::object(
        {{"type", "control"},
         {"granted", false},
         {"reason", cause == REFUSAL_PAIRING_CLOSED ? PAIRING_CLOSED_REASON : NO_TOKEN_REASON},
         {"cause", cause},
         {"detail", refusal_text(cause)}});
  }

  // ---- sessions ----

  awaitable<void> session(std::shared_ptr<WsConnection> ws, std::string target) {
    // Counted before any suspension so stop() sees this session; the session's last step
    // decrements it.
    ++sessions;
    auto client = std::make_shared<Client>();
    // next_id only grows, so ids c1, c2, ... never repeat within a process.
    client->id = fmt::format("c{}", ++next_id);
    client->ws = ws;
    client->peer = ws->peer().empty() ? "?" : ws->peer();
    const auto query = parse_query(target);
    const auto role = get(query, "role");
    // Only an exact role=watch asks for watch-only; any other or missing role asks for control.
    client->role = role && *role == ROLE_WATCH ? ROLE_WATCH : ROLE_CONTROL;

    std::optional<std::string> granted_token;
    if (client->role == ROLE_WATCH) {
      client->refusal = REFUSAL_WATCH;
    } else {
      const auto offered_token = get(query, "token");
      const auto offered_code = get(query, "code");
      const bool asks_pair = get(query, "pair").has_value();
      const auto expected = current_token();
      // Admission is tried in order: the wired transport or a matching token, then a pairing code,
      // then a pair request against the window. A wrong code refuses even when pair is also asked,
      // so "?code=123456&pair=1" with a bad code ends as REFUSAL_BAD_CODE. A bad token is blamed
      // only when neither code nor pair was given.
      if (ws->wired() || pairing::tokens_match(expected, offered_token)) {
        // admitted
      } else if (offered_code && redeem_pair_code(*offered_code)) {
        // Admission through a code or the window returns the current token in the grant.
        granted_token = expected;
      } else if (offered_code) {
        client->refusal = REFUSAL_BAD_CODE;
      } else if (asks_pair && pairing_window.redeem(client->id)) {
        granted_token = expected;
        sync_pairing_txt();
      } else if (asks_pair) {
        client->refusal = REFUSAL_PAIRING_CLOSED;
      } else if (offered_token) {
        client->refusal = REFUSAL_BAD_TOKEN;
      } else {
        client->refusal = REFUSAL_UNPAIRED;
      }
    }
    // A chosen watcher carries a cause but is not a refusal; only failed control requests are
    // counted and demoted.
    const bool refused = client->refusal && *client->refusal != REFUSAL_WATCH;
    if (refused) {
      // A refused client stays connected as a watcher and still gets telemetry.
      client->role = ROLE_WATCH;
      ++refused_control;
      ++refusals[*client->refusal];
      last_refusal =
          LastRefusal{client->id, client->peer, *client->refusal, refusal_text(*client->refusal)};
    }

    // Registered before any message is queued, so the next broadcast already includes it.
    clients.push_back(client);
    log(fmt::format("[ws] + {} {} role={} (clients={})", client->id, client->peer, client->role,
                    clients.size()));
    ws->send(text_of(hello(*client)));

    if (refused) {
      log(fmt::format("[ctrl] {} {} refused control: {}", client->id, client->peer,
                      *client->refusal));
      ws->send(text_of(refused_message(*client->refusal)));
    } else if (client->role == ROLE_CONTROL) {
      // acquire may return the previous writer's id; that client is told and closed only after the
      // grant is queued.
      const auto evicted = arbiter.acquire(client->id);
      json::Value granted = json::object({{"type", "control"}, {"granted", true}});
      if (granted_token) granted.set("token", *granted_token);
      ws->send(text_of(granted));
      if (evicted) co_await evict(*evicted, client->id);
    } else {
      ws->send(text_of(json::object({{"type", "control"},
                                     {"granted", false},
                                     {"reason", "watch-only connection"},
                                     {"cause", REFUSAL_WATCH},
                                     {"detail", refusal_text(REFUSAL_WATCH)}})));
    }

    std::string text, error;
    bool binary = false;
    while (co_await ws->read(text, binary, error)) handle_packet(*client, text, binary);
    if (!error.empty()) log(fmt::format("[ws] {} error: {}", client->id, error));

    // The client may already be gone from clients, in which case erase does nothing.
    std::erase(clients, client);
    arbiter.release(client->id);
    log(fmt::format("[ws] - {} {} (clients={})", client->id, client->peer, clients.size()));
    // A session that returns closes normally (a no-op when already closing).
    co_await ws->close(1000, "", CLOSE_WAIT);
    // While stop() waits, the last session to finish wakes it.
    if (--sessions == 0 && sessions_done) sessions_done->set();
  }

  // One frame from a client: JSON objects go to the arbiter; anything else is
  // skipped without being counted. A plain function, so its parse pool lives
  // on the thread's stack rather than in every session's frame.
  void handle_packet(Client& client, std::string& text, bool binary) {
    // A binary frame that does not decode is dropped without counting as ignored.
    if (binary) {
      auto decoded = json::decode_binary_frame(text);
      if (!decoded) return;
      text = std::move(*decoded);
    }
    // A fresh pool per packet: a reused document would keep every earlier
    // packet's memory until it is destroyed, and a session lives for hours at
    // 100 packets a second.
    char pool[2048];
    // rapidjson allocates from the 2048-byte stack array first and takes heap chunks only when a
    // packet needs more.
    rapidjson::MemoryPoolAllocator<> values(pool, sizeof pool);
    rapidjson::Document doc(&values);
    // Parse errors and non-objects are dropped uncounted; only packets the arbiter refuses add to
    // both ignored counters.
    if (!json::parse(text, doc).empty() || !doc.IsObject()) return;
    if (!arbiter.apply(client.id, doc)) {
      ++ignored_packets;
      ++client.ignored;
    }
  }

  // Does nothing if the old writer already left. Otherwise it gets a not-granted message, then a
  // takeover close that waits at most CLOSE_WAIT behind what is queued.
  awaitable<void> evict(const std::string& old_id, const std::string& new_id) {
    log(fmt::format("[ctrl] {} took control from {}", new_id, old_id));
    auto it = std::find_if(clients.begin(), clients.end(),
                           [&](const auto& c) { return c->id == old_id; });
    if (it == clients.end()) co_return;
    auto old = *it;
    old->ws->send(text_of(json::object(
        {{"type", "control"}, {"granted", false}, {"reason", CLOSE_TAKEOVER_REASON}})));
    co_await old->ws->close(CLOSE_CONTROL_TAKEOVER, CLOSE_TAKEOVER_REASON, CLOSE_WAIT);
  }

  // Emptying clients at once stops broadcasts to them. Every client is released from the arbiter
  // before any close starts, and each close runs in its own coroutine, so this returns without
  // waiting.
  std::size_t disconnect_all() {
    auto dropped = std::move(clients);
    // A moved-from vector is only guaranteed valid, so it is cleared explicitly.
    clients.clear();
    for (const auto& c : dropped) arbiter.release(c->id);
    for (const auto& c : dropped) {
      asio::co_spawn(
          ioc,
          [c]() -> awaitable<void> {
            c->ws->send(text_of(json::object(
                {{"type", "control"},
                 {"granted", false},
                 {"reason", "disconnected from the companion window -- pair again to fly"}})));
            co_await c->ws->close(CLOSE_UNPAIRED, CLOSE_UNPAIRED_REASON, CLOSE_WAIT);
          },
          asio::detached);
    }
    if (!dropped.empty())
      log(fmt::format("[ctrl] dropped {} client(s) on request", dropped.size()));
    return dropped.size();
  }

  // ---- listeners and loops ----

  awaitable<void> handshake(tcp::socket socket) {
    boost::system::error_code ec;
    // Turns off Nagle so small frames go out without delay; a failure is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    auto remote = socket.remote_endpoint(ec);
    // An unknown remote address becomes an empty string.
    std::string peer = ec ? "" : remote.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Upgrade requests carry no body, so any body is refused; headers are capped at 16 KiB.
    parser.header_limit(16 * 1024);
    parser.body_limit(0);
    stream.expires_after(HANDSHAKE_TIMEOUT);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    // On a read error, a non-upgrade request or a stop in progress, the socket closes as the
    // stream goes out of scope.
    if (rec || !websocket::is_upgrade(parser.get()) || stopping) co_return;
    auto req = parser.release();
    stream.expires_never();
    // From here the WebSocket layer keeps its own handshake timer; the plain
    // socket underneath costs less per message than a timed stream.
    websocket::stream<tcp::socket> ws(stream.release_socket());
    // Beast's suggested server timeouts take over from the stream timer switched off above.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A message larger than MAX_MESSAGE_BYTES fails the read, which ends the session.
    ws.read_message_max(MAX_MESSAGE_BYTES);
    ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
    auto [aec] = co_await ws.async_accept(req, use_nothrow);
    // A failed WebSocket handshake, or one finished after stop began, starts no session.
    if (aec || stopping) co_return;
    auto conn = std::make_shared<BeastConnection<tcp::socket>>(std::move(ws), peer, false);
    // The session runs on in a coroutine of its own, so the handshake's
    // buffers are freed now rather than held for the connection's life.
    asio::co_spawn(ioc, session(conn, std::string(req.target())), asio::detached);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
      if (ec) {
        // operation_aborted arrives when stop() closes the acceptor.
        if (ec == asio::error::operation_aborted || stopping) co_return;
        continue;  // a connection that died while queued; keep accepting
      }
      asio::co_spawn(ioc, handshake(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> udp_loop() {
    // 65536 bytes is at least the largest UDP datagram, so no frame is truncated.
    std::vector<char> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await udp_sock->async_receive_from(asio::buffer(buf), from, use_nothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || stopping) co_return;
        continue;
      }
      telemetry.ingest(std::string_view(buf.data(), n));
    }
  }

  awaitable<void> broadcast_loop() {
    // One tick per 1/telemetry_hz seconds; at 30 Hz about 33.3 ms.
    const auto period = std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(1.0 / cfg.telemetry_hz));
    for (;;) {
      broadcast_timer->expires_after(period);
      co_await broadcast_timer->async_wait(use_nothrow);
      if (stopping) co_return;
      // With nobody connected the payload is not built.
      if (clients.empty()) continue;
      const auto st = arbiter.status();
      json::Value body = telemetry.payload();
      body.set("clients", static_cast<long long>(clients.size()));
      body.set("writer", st.writer);
      json::Array aux;
      for (auto a : st.state.aux) aux.emplace_back(static_cast<int>(a));
      body.set("aux", std::move(aux));
      const auto text = text_of(body);
      // Iterates a copy, because a failed send erases from clients mid-loop. The dropped client
      // only stops getting broadcasts; its session runs until its read ends.
      const auto snapshot = clients;
      for (const auto& c : snapshot) {
        if (!c->ws->send(text)) std::erase(clients, c);
      }
    }
  }

  static bool in_use(const boost::system::error_code& ec) {
    return ec == asio::error::address_in_use;
  }

  // Binds the page server, then telemetry, then the control port, throwing any bind error;
  // address-in-use becomes PortInUse naming the flag to change. shutdown is created here, before
  // serve_forever's handlers can touch it.
  void bind_listeners() {
    if (cfg.http_port) {
      auto dir = cfg.static_dir.empty() ? find_static_dir("static") : cfg.static_dir;
      http = std::make_unique<ControllerPageServer>(cfg.host, *cfg.http_port, dir,
                                                    [this] { return bound_ws_port.load(); });
      http->start();
      bound_http_port = http->port();
    }
    shutdown = std::make_shared<Event>(ioc.get_executor());
    boost::system::error_code ec;
    if (cfg.udp_addr) {
      udp_sock.emplace(ioc);
      udp::endpoint ep(asio::ip::make_address(cfg.udp_addr->first), cfg.udp_addr->second);
      udp_sock->open(ep.protocol());
      udp_sock->bind(ep, ec);
      if (in_use(ec)) {
        throw PortInUse(cfg.udp_addr->second, "the simulator telemetry listener", "--udp-port", ec);
      }
      if (ec) throw boost::system::system_error(ec);
      bound_udp_port = udp_sock->local_endpoint().port();
    }
    acceptor.emplace(ioc);
    tcp::endpoint ep(asio::ip::make_address(cfg.host), cfg.ws_port);
    acceptor->open(ep.protocol());
    // Lets a restart bind while old connections linger in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep, ec);
    if (in_use(ec)) throw PortInUse(cfg.ws_port, "the phone control link", "--ws-port", ec);
    if (ec) throw boost::system::system_error(ec);
    acceptor->listen(asio::socket_base::max_listen_connections);
    // Read back, so a configured port of 0 reports the port the OS picked.
    bound_ws_port = acceptor->local_endpoint().port();
  }

  // The pad starts before binding, and a bind failure stops everything started so far before
  // rethrowing. mDNS is created after binding so it advertises the real ports. The spawned loops
  // first run once ioc.run() starts.
  void start() {
    pad.start();
    try {
      bind_listeners();
    } catch (...) {
      stop_listeners_and_pad();
      throw;
    }
    if (cfg.mdns) {
      std::optional<std::uint16_t> http_port;
      if (bound_http_port >= 0) http_port = static_cast<std::uint16_t>(bound_http_port.load());
      mdns = std::make_unique<discovery::MdnsAdvertiser>(
          static_cast<std::uint16_t>(bound_ws_port.load()), http_port, cfg.instance_name,
          cfg.mdns_interface, [this](std::string_view line) { log(std::string(line)); });
      mdns->start();  // logs what it advertises, or why it cannot
    }
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    if (udp_sock) asio::co_spawn(ioc, udp_loop(), asio::detached);
    broadcast_timer.emplace(ioc);
    asio::co_spawn(ioc, broadcast_loop(), asio::detached);
    report_timer.emplace(ioc);
    asio::co_spawn(ioc, report_loop(), asio::detached);
    snapshot_timer.emplace(ioc);
    asio::co_spawn(ioc, snapshot_loop(), asio::detached);
    detector.start();
  }

  // The part of stop that needs no running event loop.
  void stop_listeners_and_pad() {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (udp_sock) udp_sock->close(ignored);
    if (http) {
      http->stop();
      http.reset();
    }
    pad.stop();
    detector.stop();
  }

  // Order matters. stopping is set first so loops and handshakes bail out, timers are cancelled so
  // loops wake to see it, and the acceptor closes so no session starts. Listeners and pad stop
  // only after the sessions had their chance to close.
  awaitable<void> stop() {
    stopping = true;
    if (broadcast_timer) broadcast_timer->cancel();
    if (report_timer) report_timer->cancel();
    if (snapshot_timer) snapshot_timer->cancel();
    if (mdns) {
      mdns->stop();
      mdns.reset();
    }
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    // Close every connection; each session then releases the arbiter.
    if (sessions > 0) {
      // Created only when there is something to wait for.
      sessions_done = std::make_shared<Event>(ioc.get_executor());
      for (const auto& c : clients) {
        asio::co_spawn(
            ioc, [c]() { return c->ws->close(1001, "going away", CLOSE_WAIT); }, asio::detached);
      }
      // Sessions still open after STOP_SESSIONS_WAIT have their transports dropped.
      if (!co_await sessions_done->wait(STOP_SESSIONS_WAIT)) {
        for (const auto& c : clients) c->ws->abort();
      }
    }
    stop_listeners_and_pad();
  }

  void banner() {
    const std::string rule(62, '=');
    log(rule);
    if (bound_http_port >= 0) {
      log(fmt::format("  controller:  http://{}:{}/", banner_address(), bound_http_port.load()));
    }
    log(fmt::format("  control ws:  ws://{}:{}   (exactly one writer)", banner_address(),
                    bound_ws_port.load()));
    if (cfg.udp_addr) {
      log(fmt::format("  telemetry:   udp ('{}', {})  60-byte frames", cfg.udp_addr->first,
                      bound_udp_port.load()));
    }
    if (mdns && mdns->active()) {
      log(fmt::format("  mdns:        {}  (_ostrel._tcp)", mdns->instance_fqdn()));
      log(fmt::format("  mdns iface:  {}", mdns->interface_detail()));
    } else {
      log(fmt::format("  mdns:        unavailable ({}) -- type the ip manually",
                      mdns ? mdns->reason().value_or("not running") : "disabled"));
    }
    // The pairing report is logged line by line; a trailing newline adds no empty line.
    std::string pairing = pairing_banner();
    std::size_t start = 0;
    while (start < pairing.size()) {
      auto end = pairing.find('\n', start);
      if (end == std::string::npos) end = pairing.size();
      log(pairing.substr(start, end - start));
      start = end + 1;
    }
    log(rule);
  }

  std::string pairing_banner() {
    pairing::PairingInfo info;
    info.host = discovery::local_ip();
    if (mdns) {
      const std::string fqdn = mdns->instance_fqdn();
      // The instance name is the FQDN up to its first dot; reading the code below may mint a new
      // one.
      info.name = fqdn.substr(0, fqdn.find('.'));
    }
    info.ws_port = bound_ws_port.load();
    if (bound_http_port >= 0) info.http_port = bound_http_port.load();
    info.token = current_token();
    std::optional<std::string> display;
    {
      std::lock_guard lock(code_mu);
      if (auto c = pair_code_locked(clock())) display = c->display();
    }
    return panel::headless_pairing_report(info, display);
  }

  struct LastRefusal {
    std::string id, peer, cause, text;
  };
  std::optional<LastRefusal> last_refusal;

  // ---- status ----

  mutable std::mutex snapshot_mu;
  // Starts as an empty object, so a read before the first publish still gets a value.
  std::shared_ptr<const json::Value> snapshot =
      std::make_shared<const json::Value>(json::Object{});  // guarded by snapshot_mu
  std::optional<asio::steady_timer> snapshot_timer;
  std::optional<asio::steady_timer> report_timer;

  // Copies the fields status and reports need, so neither keeps Client pointers.
  std::vector<ClientView> client_views() const {
    std::vector<ClientView> out;
    out.reserve(clients.size());
    for (const auto& c : clients) out.push_back({c->id, c->peer, c->role, c->refusal, c->ignored});
    return out;
  }

  // Reading the pair code here can mint a fresh one. A missing pad error falls back to the
  // gamepad's degraded reason.
  json::Value status() {
    StatusInputs in;
    in.clients = client_views();
    in.arbiter = arbiter.status();
    in.refusals = refusals;
    if (last_refusal) {
      in.last_refusal = json::object({{"id", last_refusal->id},
                                      {"peer", last_refusal->peer},
                                      {"cause", last_refusal->cause},
                                      {"text", last_refusal->text}});
    }
    in.ignored_packets = ignored_packets;
    in.refused_control = refused_control;
    {
      std::lock_guard lock(code_mu);
      const double now = clock();
      if (auto c = pair_code_locked(now)) {
        in.pair_code = c->digits;
        in.pair_code_display = c->display();
        in.pair_code_expires_in = c->seconds_left(now);
      }
    }
    in.pair_token_required = current_token().has_value();
    {
      std::lock_guard lock(eviction_mu);
      in.last_eviction = last_eviction;
    }
    in.pad_ticks = pad.ticks();
    in.pad_backend = gamepad->name();
    in.pad_ok = pad.ok();
    auto pad_error = pad.last_error();
    in.pad_error = pad_error ? pad_error : gamepad->degraded_reason();
    in.pad_buttons = pad.buttons_supported();
    in.telem_frames = telemetry.frames();
    in.telem_rate = telemetry.rate();
    in.telem_alive = telemetry.alive();
    in.telem_dropped = telemetry.dropped();
    if (auto bad = telemetry.last_bad_len()) in.telem_bad_len = static_cast<long long>(*bad);
    if (cfg.udp_addr) {
      in.udp_addr = json::Array{cfg.udp_addr->first, cfg.udp_addr->second};
    }
    in.ws_port = bound_ws_port.load();
    if (bound_http_port >= 0) in.http_port = bound_http_port.load();
    in.address = discovery::local_ip();
    json::Object block = discovery::mdns_status_block(mdns.get());
    block.emplace_back("mdns_rejected", discovery::mdns_rejected_json(mdns.get()));
    in.mdns = std::move(block);
    in.sim = detector.status();
    in.pairing_window = pairing_window.to_json();
    in.usb = usb_absent_block(!cfg.usb, cfg.usb_port);
    return build_status(in);
  }

  void publish_snapshot() {
    // The status is built outside the lock and only the pointer swap is locked; readers keep the
    // previous snapshot as long as they hold it.
    auto next = std::make_shared<const json::Value>(status());
    sync_pairing_txt();
    std::lock_guard lock(snapshot_mu);
    snapshot = std::move(next);
  }

  std::shared_ptr<const json::Value> current_snapshot() const {
    std::lock_guard lock(snapshot_mu);
    return snapshot;
  }

  awaitable<void> snapshot_loop() {
    const auto period = std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(1.0 / SNAPSHOT_HZ));
    while (!stopping) {
      // Publishes before the first wait, so a snapshot exists as soon as the loop runs.
      publish_snapshot();
      snapshot_timer->expires_after(period);
      co_await snapshot_timer->async_wait(use_nothrow);
    }
  }

  awaitable<void> report_loop() {
    const auto period = std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(REPORT_INTERVAL_S));
    std::uint64_t last_packets = 0;
    for (;;) {
      report_timer->expires_after(period);
      co_await report_timer->async_wait(use_nothrow);
      if (stopping) co_return;
      const auto views = client_views();
      const auto st = arbiter.status();
      // The rate is the arbiter's packet delta over the interval: 1000 to 1500 over a 5 s interval
      // reports 100 per second.
      const double rate = static_cast<double>(st.packets - last_packets) / REPORT_INTERVAL_S;
      last_packets = st.packets;
      std::size_t watchers = 0;
      for (const auto& c : views) watchers += c.role == ROLE_WATCH;
      log(report_line(rate, telemetry.rate(), views.size(), watchers, st.writer,
                      link_state(views, st.writer.has_value()).first, ignored_packets,
                      ignored_cause(views, ignored_packets)));
    }
  }
};

Companion::Companion(std::unique_ptr<control::Gamepad> gamepad, CompanionConfig config,
                     ClockFn clock, LogFn log)
    : impl_(std::make_unique<Impl>(std::move(gamepad), std::move(config), std::move(clock),
                                   std::move(log))) {}

// Defined here, where Impl is complete, so unique_ptr can destroy it.
Companion::~Companion() = default;

// Blocks the calling thread: starts, prints the banner, optionally maps SIGINT and SIGTERM onto
// the shutdown event, and runs the loop until the shutdown coroutine has run stop() and stopped
// ioc.
void Companion::serve_forever(bool handle_signals) {
  Impl& m = *impl_;
  m.start();
  m.banner();
  std::optional<asio::signal_set> signals;
  if (handle_signals) {
    signals.emplace(m.ioc, SIGINT, SIGTERM);
    signals->async_wait([&m](const boost::system::error_code& ec, int) {
      if (!ec) m.shutdown->set();
    });
  }
  asio::co_spawn(
      m.ioc,
      [&m, &signals]() -> awaitable<void> {
        // The wait is bounded, so it repeats every 24 hours until the event is set.
        while (!co_await m.shutdown->wait(std::chrono::hours(24))) {
        }
        if (signals) signals->cancel();
        co_await m.stop();
        m.ioc.stop();
      },
      asio::detached);
  // Set just before running; requests made earlier are ignored.
  m.loop_running = true;
  m.ioc.run();
  m.loop_running = false;
}

void Companion::request_shutdown() {
  Impl& m = *impl_;
  if (!m.loop_running) return;
  // Callable from any thread; the set is posted so it happens on the loop thread.
  asio::post(m.ioc, [&m] {
    if (m.shutdown) m.shutdown->set();
  });
}

void Companion::request_disconnect_all() {
  Impl& m = *impl_;
  if (!m.loop_running) return;
  // Posted because clients may only be touched on the loop thread.
  asio::post(m.ioc, [&m] { m.disconnect_all(); });
}

std::optional<pairing::PairCode> Companion::pair_code() {
  std::lock_guard lock(impl_->code_mu);
  return impl_->pair_code_locked(impl_->clock());
}

std::optional<pairing::PairCode> Companion::new_pair_code() {
  std::lock_guard lock(impl_->code_mu);
  // Discarding the code forces a fresh mint; without a token the result is absent.
  impl_->code.reset();
  return impl_->pair_code_locked(impl_->clock());
}

std::optional<json::Value> Companion::open_pairing_window() {
  // Refused without a token, since admission through the window hands that token out.
  if (!impl_->current_token()) return std::nullopt;
  impl_->pairing_window.open();
  impl_->log("[pair] pairing window open -- 60s, one phone, one tap");
  impl_->sync_pairing_txt();
  return impl_->pairing_window.to_json();
}

std::optional<std::string> Companion::pair_token() const { return impl_->current_token(); }

void Companion::set_pair_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->token_mu);
  // Any existing code is kept until the next read, which discards it if the token is now absent.
  impl_->token = std::move(token);
}

std::uint16_t Companion::ws_port() const {
  // The configured port before binding, the bound one after.
  return static_cast<std::uint16_t>(impl_->bound_ws_port.load());
}

std::optional<std::uint16_t> Companion::http_port() const {
  // -1 means no page server was configured.
  const int p = impl_->bound_http_port.load();
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

std::optional<std::uint16_t> Companion::udp_port() const {
  // -1 until a telemetry socket binds, so absent when none is configured or it is not yet bound.
  const int p = impl_->bound_udp_port.load();
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

control::ControlArbiter& Companion::arbiter() { return impl_->arbiter; }
control::PadWriter& Companion::pad() { return impl_->pad; }
control::Gamepad& Companion::gamepad() { return *impl_->gamepad; }
pairing::PairingWindow& Companion::pairing_window() { return impl_->pairing_window; }
std::string Companion::pairing_banner() { return impl_->pairing_banner(); }

// The caller keeps this snapshot even after the next publish replaces it.
std::shared_ptr<const json::Value> Companion::snapshot() const { return impl_->current_snapshot(); }

json::Value Companion::control_snapshot() const {
  return link::control_snapshot(impl_->arbiter.status());
}

}  // namespace ostrel::link
