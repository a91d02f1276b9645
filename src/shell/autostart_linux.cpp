// Linux: the XDG autostart desktop entry, and the executable from /proc.
#include <system_error>

#include "shell/autostart.hpp"

namespace ostrel::shell {

std::unique_ptr<AutostartMechanism> system_autostart(const EnvFn& env) {
  return xdg_autostart(env);
}

std::filesystem::path own_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace ostrel::shell
