// The one unit of the panel that includes Asio (compiled separately in
// src/net/asio_impl.cpp). Each connection runs its operations on an
// io_context of its own, driven in slices of POLL_SLICE so that a stop and
// every time-out are seen promptly without a timer per operation.
#include "panel/panel_server.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>

#include "common/thread_name.hpp"

#ifdef __linux__
#endif

#include "panel/instance.hpp"

namespace ostrel::panel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How often the loops look at the stop flag and their deadlines.
constexpr auto POLL_SLICE = std::chrono::milliseconds(20);
// A request head must arrive whole within this, once its first byte is in.
constexpr auto HEAD_TIMEOUT = std::chrono::seconds(10);
// A kept-alive connection with no new request for this long is closed.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
// Reading an announced body, and writing one whole answer.
constexpr auto BODY_TIMEOUT = std::chrono::seconds(10);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(10);
// How long `stop` waits for the accepting thread.
constexpr auto STOP_WAIT = std::chrono::seconds(2);

// Drives `ioc` until `done`, the stop flag or `deadline`. On stop or time-out
// the socket is closed and its cancelled handler drained; answers whether the
// operation completed.
bool drive(asio::io_context& ioc, tcp::socket& socket, const bool& done,
           const std::atomic<bool>& stop, Clock::time_point deadline) {
  while (!done) {
    if (stop || Clock::now() >= deadline) {
      boost::system::error_code ignored;
      socket.close(ignored);
      if (ioc.stopped()) ioc.restart();
      ioc.run();
      return false;
    }
    ioc.run_for(POLL_SLICE);
  }
  if (ioc.stopped()) ioc.restart();
  return true;
}

// One accepted connection with the io_context its socket lives on (declared
// first, so it outlives the socket).
struct Connection {
  std::shared_ptr<asio::io_context> ioc;
  tcp::socket socket;
  std::shared_ptr<PanelState> state;
  std::shared_ptr<std::atomic<bool>> stop;

  // Appends what arrives to `buffer`; false on error, end of stream, stop
  // or deadline.
  bool read_some(std::string& buffer, Clock::time_point deadline) {
    char chunk[4096];
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    if (!drive(*ioc, socket, done, *stop, deadline) || result) return false;
    buffer.append(chunk, got);
    return true;
  }

  bool write_all(const std::string& data) {
    bool done = false;
    boost::system::error_code result;
    asio::async_write(socket, asio::buffer(data), [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    return drive(*ioc, socket, done, *stop, Clock::now() + WRITE_TIMEOUT) && !result;
  }

  bool answer(Response res) { return write_all(serialize_response(res, http_date_now())); }

  void serve() {
    std::string buffer;
    for (;;) {
      // The head: wait for a request (idle limit), then for all of it.
      std::optional<std::size_t> head_end;
      Clock::time_point deadline = Clock::now() + IDLE_TIMEOUT;
      bool started = !buffer.empty();
      if (started) deadline = Clock::now() + HEAD_TIMEOUT;
      while (!(head_end = find_head_end(buffer))) {
        if (buffer.size() > MAX_HEAD_BYTES) {
          answer(Response{431, "text/plain; charset=utf-8", "request head too large", false, true});
          return;
        }
        if (!read_some(buffer, deadline)) return;
        if (!started) {
          started = true;
          deadline = Clock::now() + HEAD_TIMEOUT;
        }
      }
      if (*head_end > MAX_HEAD_BYTES) {
        answer(Response{431, "text/plain; charset=utf-8", "request head too large", false, true});
        return;
      }
      std::optional<Request> req =
          parse_request_head(std::string_view(buffer).substr(0, *head_end));
      buffer.erase(0, *head_end);
      if (!req) {
        answer(Response{400, "text/plain; charset=utf-8", "bad request", false, true});
        return;
      }

      // The body: read only when the route takes it and its length is usable.
      bool unread_body = announces_body(*req);
      if (const std::size_t want = state->body_to_read(*req); want > 0) {
        const auto body_deadline = Clock::now() + BODY_TIMEOUT;
        bool ok = true;
        while (ok && buffer.size() < want) ok = read_some(buffer, body_deadline);
        if (ok) {
          req->body = buffer.substr(0, want);
          buffer.erase(0, want);
          unread_body = false;
        } else if (*stop) {
          return;
        }
      }

      Routed routed = state->respond(*req);
      Response& res = routed.response;
      res.close = res.close || unread_body || !wants_keep_alive(*req);
      const bool written = answer(res);
      if (routed.after) std::thread(std::move(routed.after)).detach();
      if (!written || res.close) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

}  // namespace

struct PanelServer::Loop {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> finished;

  void run(const std::shared_ptr<PanelState>& state) {
    set_thread_name("panel");
    while (!*stop) {
      auto conn_ioc = std::make_shared<asio::io_context>(1);
      bool done = false;
      boost::system::error_code accept_ec;
      std::optional<tcp::socket> accepted;
      acceptor.async_accept(*conn_ioc, [&](boost::system::error_code ec, tcp::socket socket) {
        accept_ec = ec;
        if (!ec) accepted.emplace(std::move(socket));
        done = true;
      });
      while (!done && !*stop) ioc.run_for(POLL_SLICE);
      if (!done) {
        boost::system::error_code ignored;
        acceptor.cancel(ignored);
        if (ioc.stopped()) ioc.restart();
        ioc.run();  // the cancelled accept's handler
        break;
      }
      if (ioc.stopped()) ioc.restart();
      if (accept_ec) {
        if (!acceptor.is_open()) break;
        // Out of descriptors or a connection reset before accept: pause
        // briefly instead of spinning.
        std::this_thread::sleep_for(POLL_SLICE);
        continue;
      }
      std::thread([conn = std::make_shared<Connection>(
                       Connection{conn_ioc, std::move(*accepted), state, stop})] {
        set_thread_name("panel-req");
        try {
          conn->serve();
        } catch (...) {
          // A broken connection ends only itself.
        }
      }).detach();
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

PanelServer::PanelServer(std::shared_ptr<PanelState> state, int requested_port,
                         std::filesystem::path config_dir)
    : state_(std::move(state)),
      requested_port_(requested_port),
      config_dir_(std::move(config_dir)) {}

PanelServer::~PanelServer() { stop(); }

bool PanelServer::start() {
  if (active_) return true;
  auto loop = std::make_shared<Loop>();
  std::vector<int> plan{requested_port_};
  if (requested_port_ != 0) plan.push_back(0);

  std::string last_error = "system_error: no port to try";
  std::optional<int> bound_entry;
  for (std::size_t i = 0; i < plan.size() && !bound_entry; ++i) {
    boost::system::error_code ec;
    tcp::acceptor& acceptor = loop->acceptor;
    const tcp::endpoint endpoint(asio::ip::make_address_v4(std::string(PANEL_HOST)),
                                 static_cast<unsigned short>(plan[i]));
    std::string step = "open";
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    if (!ec) {
      step = "set reuse_address";
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
#endif
    if (!ec) {
      step = "bind";
      acceptor.bind(endpoint, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      last_error =
          fmt::format("system_error: {} {}:{}: {}", step, PANEL_HOST, plan[i], ec.message());
      boost::system::error_code ignored;
      acceptor.close(ignored);
      continue;
    }
    bound_entry = static_cast<int>(i);
    port_ = acceptor.local_endpoint().port();
  }
  if (!bound_entry) {
    std::lock_guard lock(mutex_);
    reason_ = last_error;
    active_ = false;
    return false;
  }

  fell_back_ = *bound_entry > 0;
  loop_ = loop;
  thread_ = std::thread([loop, state = state_] {
    loop->run(state);
    loop->finished.set_value();
  });
  {
    std::lock_guard lock(mutex_);
    reason_.reset();
  }
  active_ = true;
  write_url_file(config_dir_, *url());
  if (fell_back_) state_->add_note(announcement());
  return true;
}

void PanelServer::stop() {
  if (!loop_) return;
  const std::optional<std::string> was = url();
  *loop_->stop = true;
  if (thread_.joinable()) {
    if (loop_->finished.get_future().wait_for(STOP_WAIT) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();  // the loop owns its own state; it ends on its own
    }
  }
  loop_.reset();
  active_ = false;
  port_ = 0;
  if (was) clear_url_file(config_dir_, *was);
}

std::optional<int> PanelServer::port() const {
  const int p = port_;
  if (p == 0) return std::nullopt;
  return p;
}

std::optional<std::string> PanelServer::url() const {
  const auto p = port();
  if (!p) return std::nullopt;
  return fmt::format("http://{}:{}/", PANEL_HOST, *p);
}

std::string PanelServer::announcement() const {
  const auto u = url();
  if (!u) return "control panel: not running";
  if (fell_back_) {
    return fmt::format(
        "control panel: {} -- port {} was busy, so this launch is on a different one", *u,
        requested_port_);
  }
  return "control panel: " + *u;
}

bool PanelServer::open_in_browser() const {
  const auto u = url();
  return u && open_url(*u);
}

std::optional<std::string> PanelServer::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace ostrel::panel
