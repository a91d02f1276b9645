// Facts about the running build and operating system.
#pragma once

#include <string>

namespace ostrel {

inline constexpr const char* PROGRAM_NAME = "ostrel-companion";
inline constexpr const char* DISPLAY_NAME = "Varnel Companion";

// The program's version ("0.2.6").
const char* version();

// The platform's short name: "linux", "win32" or "darwin" (others: the
// compiler's idea of the system, in lower case).
std::string platform_name();

// True in the installed (packaged) build, false in a development build. Set
// at build time by the CMake option OSTREL_PACKAGED.
bool is_packaged_build();

}  // namespace ostrel
