// Where the running executable lives, so installed resources beside it (the
// controller page's "static" folder) can be found without a configured path.
//
// One implementation per operating system (exe_path_linux.cpp,
// exe_path_win32.cpp, exe_path_macos.cpp). Thread-safe; owns nothing.
#pragma once

#include <filesystem>

namespace ostrel::link {

// The absolute path of the running executable, or empty when the system
// will not say.
std::filesystem::path executable_path();

}  // namespace ostrel::link
