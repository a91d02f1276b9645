// Test helper: runs tests/support/local_server.py (a real HTTP or HTTPS
// server on 127.0.0.1) for the life of one object, and reads back the
// requests it recorded.
//
// Header-only so any unit binary can use it. Not thread-safe: one test
// thread owns the object. The child is started with posix_spawn (no shell)
// and ended by its own pid when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "support/files.hpp"

extern char** environ;

namespace ostrel::testing {

class LocalServer {
 public:
  // `args` are local_server.py's own arguments ("--mode", "silent", ...).
  // Requests are recorded to a file of this object's own.
  explicit LocalServer(std::vector<std::string> args) {
    dir_ = make_temp_dir("ostrel-server");
    record_ = dir_ / "requests.jsonl";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     OSTREL_SOURCE_DIR "/tests/support/local_server.py", "--record",
                                     record_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("could not start local_server.py");
    }
    out_ = fds[0];

    // Wait (bounded) for "PORT <n>\n".
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      char buf[64];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("local_server.py did not start: '" + line + "'");
    }
    port_ = std::stoi(line.substr(5));
  }

  ~LocalServer() { stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string base_url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  // The certificate of an HTTPS server started with "--tls-dir <dir>".
  static std::filesystem::path cert_of(const std::filesystem::path& tls_dir) {
    return tls_dir / "cert.pem";
  }

  // Every recorded request: {"method", "path", "headers": [[name, value]...]}.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      if (auto v = json::parse_value(line)) out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path record_;
};

}  // namespace ostrel::testing
