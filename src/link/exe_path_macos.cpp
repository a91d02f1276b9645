/*
 * Finds the running executable on macOS: the first call learns the size needed, the second fills
 * the buffer, and the path is then canonicalised, falling back to the raw name if that fails.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "link/exe_path.hpp"

namespace ostrel::link {

std::filesystem::path executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size it needs
  std::string buffer(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  // The filled name may end before the size that was asked for, so the string is cut at its first
  // NUL.
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(buffer, ec);
  return ec ? std::filesystem::path(buffer) : resolved;
}

}  // namespace ostrel::link
