#include <sys/resource.h>

namespace ostrel::shell::detail {

// Every phone and browser is one open socket: lift the soft limit on open
// files to the hard one, so a room full of watchers does not hit the usual
// default of 1024.
void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace ostrel::shell::detail
