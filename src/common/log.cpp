/*
 * Writes log lines to stdout, each call holding a process-wide mutex so lines never interleave,
 * and flushing at once.
 */
#include "common/log.hpp"

#include <cstdio>
#include <mutex>

namespace ostrel {
namespace {
std::mutex& log_mutex() {
  // A function-local static is created on first use, so logging works even during static
  // initialization.
  static std::mutex mu;
  return mu;
}
}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

LogFn stdout_log() { return [](std::string_view line) { log_line(line); }; }

}  // namespace ostrel
