/*
 * Reports build and host facts: the version string and packaged flag come from macros the build
 * must define, the platform from compiler-predefined system macros.
 */
#include "common/platform.hpp"

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION is set by the build"
#endif

namespace ostrel {

const char* version() { return OSTREL_VERSION; }

std::string platform_name() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

bool is_packaged_build() { return OSTREL_PACKAGED_BUILD != 0; }

}  // namespace ostrel
