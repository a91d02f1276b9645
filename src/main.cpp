// Entry point. The start-up flow lives in the shell subsystem; until the
// companion service exists this answers --help and --version only.
#include <cstdio>
#include <cstring>

#include "common/platform.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", ostrel::PROGRAM_NAME, ostrel::version());
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: %s [--help] [--version]\n", ostrel::PROGRAM_NAME);
      return 0;
    }
    std::fprintf(stderr, "%s: unknown option '%s'\nusage: %s [--help] [--version]\n",
                 ostrel::PROGRAM_NAME, argv[i], ostrel::PROGRAM_NAME);
    return 2;
  }
  std::printf("%s %s: the companion service is not built yet; see README.md\n",
              ostrel::PROGRAM_NAME, ostrel::version());
  return 0;
}
