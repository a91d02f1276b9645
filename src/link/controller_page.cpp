// The controller page server on Boost.Beast: one io_context on the "http"
// thread, one coroutine per connection, deadlines on every read and write.
#include "link/controller_page.hpp"

#include "common/thread_name.hpp"

#if !defined(_WIN32)
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "link/exe_path.hpp"
#include "link/static_files.hpp"

namespace ostrel::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Awaiting with this gives an (error, results...) tuple instead of throwing, so each await below
// checks its own error code.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* SERVER_NAME = "ostrel-companion";
constexpr const char* NO_CONTROL_PORT = "no control port to report";
// How long stop() waits for the "http" thread before detaching it.
constexpr std::chrono::seconds STOP_WAIT{2};

// Keeps the numeric value under the system category so std::system_error and PortInUse can carry
// it.
std::error_code to_std(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

// Headers every answer carries.
template <class Body>
void stamp(http::response<Body>& res) {
  res.set(http::field::server, SERVER_NAME);
  res.set(http::field::cache_control, "no-store");
}

// prepare_payload sets Content-Length from the body, which send() keeps when it answers a HEAD
// with the header alone.
StringResponse text_response(http::status status, unsigned version, std::string body,
                             std::string_view content_type) {
  StringResponse res{status, version};
  stamp(res);
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Without a message the body is the standard reason, e.g. "404 Not Found\n"; with one, say 501 and
// "unsupported method", both the body ("501 unsupported method\n") and the status line's reason
// use it.
StringResponse error_response(http::status status, unsigned version,
                              std::string_view message = {}) {
  const std::string_view reason =
      message.empty() ? std::string_view(http::obsolete_reason(status)) : message;
  auto res = text_response(
      status, version,
      std::to_string(static_cast<unsigned>(status)) + " " + std::string(reason) + "\n",
      "text/plain; charset=utf-8");
  if (!message.empty()) res.reason(message);
  return res;
}

}  // namespace

// Everything the "http" thread touches, owned jointly by the server and that thread so whichever
// lets go last destroys it.
struct ControllerPageServer::State {
  State(fs::path root_, std::function<int()> source, Limits limits_)
      : root(std::move(root_)), ws_port_source(std::move(source)), limits(limits_) {
    // A concurrency hint of 1 matches the single thread that runs it; both members sit in
    // optionals so the destructor can choose their order.
    ioc.emplace(1);
    acceptor.emplace(*ioc);
  }
  // Connections die with the io_context (their coroutine frames are owned by
  // its pending operations); do that while the rest of the state is alive.
  ~State() {
    // The acceptor refers to the io_context, so it goes first.
    acceptor.reset();
    ioc.reset();
  }

  // Gives back a connection's place (taken at accept) when its coroutine
  // frame goes.
  struct Release {
    // Being a local of serve(), it decrements the count on every way the coroutine ends, whether
    // it returns or its frame is destroyed unfinished, so `active` cannot leak places.
    explicit Release(State* s) : state(s) {}
    ~Release() { --state->active; }
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    State* state;
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  // Answers one parsed request. Both give true when the connection may go
  // on to another request (written whole, and kept alive).
  asio::awaitable<bool> respond(beast::tcp_stream& stream,
                                const http::request<http::string_body>& req, bool keep_alive);
  template <class Body>
  asio::awaitable<bool> send(beast::tcp_stream& stream, http::response<Body>& res, bool head_only);

  fs::path root;  // canonical static folder, or empty when there is none
  std::function<int()> ws_port_source;
  Limits limits;
  int active = 0;  // open connections; touched on the "http" thread only
  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
};

// A single accept coroutine for the server's lifetime; it hands each accepted socket to its own
// serve() coroutine.
asio::awaitable<void> ControllerPageServer::State::accept_loop() {
  asio::steady_timer backoff(*ioc);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
    // Cancellation or a closed acceptor ends the loop; any other accept error counts as passing.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: pause
      // briefly instead of spinning, then go on.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_nothrow);
      continue;
    }
    // Over the limit the socket is accepted and closed at once: with the default 64 open, a 65th
    // connection is dropped immediately rather than queued.
    if (active >= limits.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Counted here, before the coroutine exists, and given back by Release inside serve().
    ++active;
    asio::co_spawn(*ioc, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ControllerPageServer::State::serve(tcp::socket socket) {
  Release release(this);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // The buffer outlives each parser, so bytes of a next pipelined request read with the current
  // one are not lost.
  for (int served = 0; served < limits.requests_per_connection; ++served) {
    // A parser handles one message, so each request gets a fresh one with the limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    // One deadline for the whole read, set before it starts, so a client trickling bytes cannot
    // extend it; its expiry is a timeout error outside the HTTP category and is silently dropped.
    stream.expires_after(limits.header_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (ec) {
      // A malformed or oversized request gets one answer; a client that went
      // away or stalled past its deadline is simply dropped.
      std::optional<http::status> status;
      if (ec == http::error::header_limit) {
        status = http::status::request_header_fields_too_large;
      } else if (ec == http::error::body_limit) {
        status = http::status::payload_too_large;
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        status = http::status::bad_request;
      }
      if (status) {
        // HTTP/1.1 is assumed, as the request never parsed far enough to give its version.
        auto res = error_response(*status, 11);
        res.keep_alive(false);
        stream.expires_after(limits.write_timeout);
        co_await send(stream, res, false);
      }
      break;
    }
    // On the last allowed request the response says Connection: close; with 100 allowed, the 100th
    // (served is 99) gets keep_alive false.
    const bool keep_alive =
        parser.get().keep_alive() && served + 1 < limits.requests_per_connection;
    if (!co_await respond(stream, parser.get(), keep_alive)) break;
  }
  // Errors are ignored because the peer may already have gone.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

template <class Body>
asio::awaitable<bool> ControllerPageServer::State::send(beast::tcp_stream& stream,
                                                        http::response<Body>& res, bool head_only) {
  // Read before the HEAD branch moves the header out of `res`.
  const bool keep_alive = res.keep_alive();
  stream.expires_after(limits.write_timeout);
  if (head_only) {
    // The same header, Content-Length included, and no body.
    http::response<http::empty_body> head{std::move(res.base())};
    auto [ec, n] = co_await http::async_write(stream, head, use_nothrow);
    co_return !ec && keep_alive;
  }
  auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
  co_return !ec && keep_alive;
}

asio::awaitable<bool> ControllerPageServer::State::respond(
    beast::tcp_stream& stream, const http::request<http::string_body>& req, bool keep_alive) {
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  // Errors end the connection: nothing good follows a refused request.
  auto finish = [&](StringResponse& res) {
    // Any status of 400 or above forces Connection: close, e.g. a 404 ends the connection while a
    // 301 may keep it.
    res.keep_alive(keep_alive && res.result_int() < 400);
    return send(stream, res, head);
  };

  if (req.method() != http::verb::get && !head) {
    auto res = error_response(http::status::not_implemented, version, "unsupported method");
    res.set(http::field::allow, "GET, HEAD");
    co_return co_await finish(res);
  }

  std::string_view target = req.target();
  // Query and fragment are cut off, so "/config.json?x=1" matches the config path.
  const std::string_view path = target.substr(0, target.find_first_of("?#"));

  // Only GET gets the dynamic answer; HEAD of this path falls through to the static lookup.
  if (!head && path == CONTROLLER_CONFIG_PATH) {
    // Called on the "http" thread at each request; no source or a port of zero or below gives a
    // 404.
    const int port = ws_port_source ? ws_port_source() : 0;
    if (port <= 0) {
      auto res = error_response(http::status::not_found, version, NO_CONTROL_PORT);
      co_return co_await finish(res);
    }
    auto res = text_response(http::status::ok, version,
                             json::dump(json::object({{"ws_port", port}})), "application/json");
    co_return co_await finish(res);
  }

  // All path validation and symlink resolution happen in lookup_static; only its `file` case falls
  // out of the switch.
  const StaticLookup found = lookup_static(root, path);
  switch (found.kind) {
    case StaticLookup::Kind::bad_request: {
      auto res = error_response(http::status::bad_request, version);
      co_return co_await finish(res);
    }
    case StaticLookup::Kind::not_found: {
      auto res = error_response(http::status::not_found, version);
      co_return co_await finish(res);
    }
    case StaticLookup::Kind::redirect: {
      auto res = error_response(http::status::moved_permanently, version);
      res.set(http::field::location, found.location);
      co_return co_await finish(res);
    }
    case StaticLookup::Kind::listing: {
      auto res = text_response(http::status::ok, version, folder_listing(found.path, path),
                               "text/html; charset=utf-8");
      co_return co_await finish(res);
    }
    case StaticLookup::Kind::file:
      break;
  }

  FileResponse res{http::status::ok, version};
  boost::system::error_code open_ec;
  // A file that vanished or cannot be opened between lookup and open becomes a 404.
  res.body().open(found.path.string().c_str(), beast::file_mode::scan, open_ec);
  if (open_ec) {
    auto missing = error_response(http::status::not_found, version);
    co_return co_await finish(missing);
  }
  stamp(res);
  res.set(http::field::content_type, content_type_for(found.name));
  // No status test is needed here, as this response is always 200.
  res.keep_alive(keep_alive);
  res.prepare_payload();  // Content-Length from the open file's size
  co_return co_await send(stream, res, head);
}

ControllerPageServer::ControllerPageServer(std::string host, std::uint16_t port,
                                           fs::path static_dir, std::function<int()> ws_port_source)
    : ControllerPageServer(std::move(host), port, std::move(static_dir), std::move(ws_port_source),
                           Limits{}) {}

ControllerPageServer::ControllerPageServer(std::string host, std::uint16_t port,
                                           fs::path static_dir, std::function<int()> ws_port_source,
                                           Limits limits)
    : host_(std::move(host)),
      port_(port),
      static_dir_(std::move(static_dir)),
      ws_port_source_(std::move(ws_port_source)),
      limits_(limits) {}

ControllerPageServer::~ControllerPageServer() { stop(); }

// A second call while started does nothing; each socket step below runs only when the previous one
// succeeded, so `ec` holds the first failure.
void ControllerPageServer::start() {
  if (state_) return;
  std::error_code canon_ec;
  fs::path root = static_dir_.empty() ? fs::path() : fs::canonical(static_dir_, canon_ec);
  if (canon_ec) root.clear();  // no folder: every static path is a 404

  auto state = std::make_shared<State>(std::move(root), ws_port_source_, limits_);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host_, ec);
  if (ec) {
    throw std::system_error(to_std(ec), "controller page: bad bind address '" + host_ + "'");
  }
  const tcp::endpoint endpoint(address, port_.load());
  tcp::acceptor& acceptor = *state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Only a taken address becomes PortInUse; any other failure reaches the system_error below.
  if (ec == asio::error::address_in_use) {
    throw PortInUse(port_.load(), "the browser controller page", "--http-port", to_std(ec));
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(to_std(ec), "controller page: cannot listen");
  // A configured port 0 becomes the system's chosen port here, visible through port().
  port_ = acceptor.local_endpoint().port();

  // Spawned before the thread starts so run() has work and does not return at once.
  asio::co_spawn(*state->ioc, state->accept_loop(), asio::detached);
  std::promise<void> done;
  done_ = done.get_future();
  // The lambda holds its own shared_ptr to the state, so once stop() drops the server's copy this
  // thread is the last owner.
  thread_ = std::thread([state, done = std::move(done)]() mutable {
    set_thread_name("http");
    for (;;) {
      try {
        // run() returns normally after stop() or when no work is left; a handler's exception
        // escapes run(), is swallowed, and run() is entered again.
        state->ioc->run();
        break;
      } catch (...) {
        // A handler must never end the server; carry on serving.
      }
    }
    // Dropped before signalling, so a ready future means every connection is already gone.
    state.reset();  // the last owner tears the connections down here
    done.set_value();
  });
  state_ = std::move(state);
}

void ControllerPageServer::stop() {
  if (!state_) return;
  // Stopping the io_context makes run() return on the "http" thread.
  state_->ioc->stop();
  state_.reset();
  // Waits at most STOP_WAIT (2 seconds) for the thread to release the state.
  if (done_.wait_for(STOP_WAIT) == std::future_status::ready) {
    thread_.join();
  } else {
    thread_.detach();  // the thread owns what it still needs
  }
}

// ---------------------------------------------------------------------------

fs::path find_static_dir(const std::string& name, const fs::path& exe_dir) {
  // The first existing directory wins; e.g. from "/opt/x/bin" with "static", "/opt/x/bin/static"
  // is tried before "/opt/x/bin/../share/ostrel-companion/static", which canonicalises to
  // "/opt/x/share/ostrel-companion/static".
  std::error_code ec;
  for (const fs::path& candidate :
       {exe_dir / name, exe_dir / ".." / "share" / "ostrel-companion" / name}) {
    if (fs::is_directory(candidate, ec)) {
      fs::path resolved = fs::canonical(candidate, ec);
      // If canonicalisation fails the lexically normalised path is used instead.
      return ec ? candidate.lexically_normal() : resolved;
    }
  }
  return {};
}

fs::path find_static_dir(const std::string& name) {
  const fs::path exe = executable_path();
  // An executable path the system will not give means no folder is found.
  if (exe.empty()) return {};
  return find_static_dir(name, exe.parent_path());
}

}  // namespace ostrel::link
