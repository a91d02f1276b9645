// The URL opener on Linux and macOS: the desktop's own command, started
// directly with posix_spawnp (no shell ever sees the URL).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "panel/instance.hpp"

extern char** environ;

namespace ostrel::panel::detail {

namespace {

#if defined(__APPLE__)
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif

// How long to wait for the opener's verdict. xdg-open normally hands the URL
// to a running browser and exits at once, but on a bare desktop it may run
// the browser itself and stay until it closes; still running then counts as
// opened.
constexpr auto VERDICT_WAIT = std::chrono::seconds(5);

}  // namespace

bool launch_url_opener(const std::string& url) {
  std::string program = OPENER;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;  // the browser outlives this launch and its terminal
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  // The opener's own chatter (which browsers it tried) is not ours to print.
  posix_spawn_file_actions_t files;
  if (posix_spawn_file_actions_init(&files) != 0) {
    posix_spawnattr_destroy(&attr);
    return false;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, OPENER, &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;  // no opener installed (ENOENT) or not runnable

  const auto deadline = std::chrono::steady_clock::now() + VERDICT_WAIT;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    const timespec step{0, 10'000'000};  // 10 ms
    nanosleep(&step, nullptr);
  }
}

}  // namespace ostrel::panel::detail
