// The browser controller page server: a small HTTP/1.1 server on the LAN
// that serves the controller page's files from the static folder, plus
// "/config.json", which tells the page the WebSocket port to connect to.
//
// What it answers:
//   - GET /config.json (any query ignored): 200 {"ws_port": N} from the port
//     source; 404 "no control port to report" when there is no source or it
//     gives 0. HEAD /config.json is an ordinary static path.
//   - GET or HEAD of any other path: that file under the static folder, with
//     its content type; a folder gives its index.html or, without one, a
//     listing; a folder named without its trailing slash is redirected to it;
//     404 otherwise.
//   - any other method: 501.
// Every response, errors included, carries "Cache-Control: no-store". The
// server prints nothing: no access log, no error lines.
//
// It faces the LAN, so no request reaches anything outside the static
// folder: the path is percent-decoded once, "..", backslashes and NUL are
// refused, and the resolved (symlink-free) path must lie under the resolved
// folder. A client cannot hold the server: each request header must arrive
// whole within `Limits::header_timeout` and fit `Limits::header_bytes`,
// each response must drain within `Limits::write_timeout`, a connection
// serves at most `Limits::requests_per_connection` requests, and at most
// `Limits::max_connections` connections are open at once (further ones are
// closed at accept).
//
// Threads: start() and stop() are called by the owner (the companion's
// start-up and shutdown), not concurrently. All connections are served
// asynchronously on one background thread named "http"; the port source is
// called on that thread and must be thread-safe (the companion reads an
// atomic). port() may be read from any thread. The server owns its socket
// and thread; the destructor stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace ostrel::link {

// The path of the one dynamic answer.
inline constexpr const char* CONTROLLER_CONFIG_PATH = "/config.json";

class ControllerPageServer {
 public:
  // Bounds on what one client can take from the server.
  struct Limits {
    std::chrono::milliseconds header_timeout{10'000};  // whole request head, from first wait
    std::chrono::milliseconds write_timeout{30'000};   // one whole response
    std::size_t header_bytes = 8 * 1024;
    std::size_t body_bytes = 16 * 1024;  // a request body is read and ignored
    int max_connections = 64;
    int requests_per_connection = 100;
  };

  // Serves `static_dir` on `host`:`port` (port 0: the system chooses).
  // `ws_port_source` gives the WebSocket port for "/config.json" at the
  // moment of each request; it may be empty. Binds nothing yet.
  ControllerPageServer(std::string host, std::uint16_t port, std::filesystem::path static_dir,
                       std::function<int()> ws_port_source);
  ControllerPageServer(std::string host, std::uint16_t port, std::filesystem::path static_dir,
                       std::function<int()> ws_port_source, Limits limits);
  ~ControllerPageServer();
  ControllerPageServer(const ControllerPageServer&) = delete;
  ControllerPageServer& operator=(const ControllerPageServer&) = delete;

  // Binds (address reuse on), listens and starts the "http" thread. Throws
  // `PortInUse` ("the browser controller page", "--http-port") when the
  // port is taken, std::system_error for any other socket failure.
  void start();

  // Closes the listening socket and every connection, stops the thread and
  // waits for it at most 2 seconds. Safe to call twice or without start().
  void stop();

  // The bound port once started (a configured 0 becomes the real one); the
  // configured port before.
  std::uint16_t port() const { return port_.load(); }

 private:
  struct State;
  std::string host_;
  std::atomic<std::uint16_t> port_;
  std::filesystem::path static_dir_;
  std::function<int()> ws_port_source_;
  Limits limits_;
  std::shared_ptr<State> state_;  // shared with the "http" thread
  std::thread thread_;
  std::future<void> done_;  // ready once the thread has let go of the state
};

// The folder `name` beside the running executable, else
// ../share/ostrel-companion/`name` relative to it (the installed layout);
// empty when neither exists.
std::filesystem::path find_static_dir(const std::string& name);
// The same search from a given executable folder.
std::filesystem::path find_static_dir(const std::string& name,
                                      const std::filesystem::path& exe_dir);

}  // namespace ostrel::link
