/*
 * Finds the running executable on Windows by retrying with a doubled buffer while the name fills
 * it completely, giving up past 32768 wide characters.
 */
#include <windows.h>

#include <string>

#include "link/exe_path.hpp"

namespace ostrel::link {

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the name was cut short, so only a smaller count is
    // final.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};  // longer than any Windows path
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace ostrel::link
