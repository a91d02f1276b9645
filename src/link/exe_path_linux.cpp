/*
 * Finds the running executable on Linux by reading the /proc/self/exe link, and gives an empty
 * path when that read fails.
 */
#include <system_error>

#include "link/exe_path.hpp"

namespace ostrel::link {

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace ostrel::link
