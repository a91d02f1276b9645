// macOS: the per-user LaunchAgent, and the executable from dyld.
#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "shell/autostart.hpp"

namespace ostrel::shell {

std::unique_ptr<AutostartMechanism> system_autostart(const EnvFn& env) {
  return launch_agent_autostart(env);
}

std::filesystem::path own_executable() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "executable path");
  }
  buf.resize(buf.find('\0'));
  return std::filesystem::weakly_canonical(buf);
}

}  // namespace ostrel::shell
