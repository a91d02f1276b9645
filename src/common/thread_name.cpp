/*
 * Names the calling thread through pthreads on Linux and macOS and does nothing elsewhere. Only
 * Linux takes a thread handle.
 */
#include "common/thread_name.hpp"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace ostrel {

void set_thread_name([[maybe_unused]] const char* name) {
#if defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name);
#elif defined(__APPLE__)
  ::pthread_setname_np(name);
#endif
}

}  // namespace ostrel
