// The start-up helpers' system calls on Linux and macOS: the pre-flight bind,
// the (absent) warning box and the log-file redirection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "shell/cli.hpp"

namespace ostrel::shell {

namespace detail {

// Takes an IPv4 literal directly; anything else goes through getaddrinfo, restricted to IPv4 and
// the socket type in use.
BindResult try_bind_once(Transport transport, const std::string& host, std::uint16_t port) {
  const int type = transport == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // `inet_pton` returns 1 only for a valid dotted IPv4 literal; anything else is treated as a name
  // to resolve.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      throw std::system_error(std::make_error_code(std::errc::address_not_available),
                              "cannot resolve '" + host + "' (" + gai_strerror(rc) + ")");
    }
    // Only the first resolved address is checked.
    addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }

  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (type == SOCK_STREAM) {
    const int on = 1;
    // Lets a port left in TIME_WAIT by an earlier run bind, so it counts as free.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is captured before `close`, which may change it.
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  if (err == 0) return BindResult::free;
  if (err == EADDRINUSE) return BindResult::in_use;
  throw std::system_error(err, std::generic_category(),
                          "cannot bind " + host + ":" + std::to_string(port));
}

}  // namespace detail

// An empty function: `notify_pilot` then only prints here.
MessageBoxFn platform_message_box() { return {}; }

bool redirect_streams_when_packaged(const std::filesystem::path& log_dir, bool packaged) {
  if (!packaged) return false;
  // Both streams have to be terminals to skip the redirect; if either one is not, both are sent to
  // the file.
  if (isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1) return false;

  std::error_code ec;
  // A failure here is not reported on its own; it shows up as `open` failing below.
  std::filesystem::create_directories(log_dir, ec);
  const std::filesystem::path file = log_dir / LOG_FILENAME;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;  // nowhere better to write: keep the streams we have

  // Output already buffered goes to the old destinations before the descriptors are replaced.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // After both `dup2` calls the file stays open through descriptors 1 and 2, so the original
  // descriptor can be closed.
  const bool ok = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
  close(fd);
  // Line-buffered: every line reaches the file as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  return ok;
}

}  // namespace ostrel::shell
