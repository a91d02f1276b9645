// Names the calling thread as the process's threads are documented
// ("pad-writer", "http", "panel", ...), so debuggers and `top -H` show them.
#pragma once

namespace ostrel {

// Best effort: a name the system cannot take is ignored.
void set_thread_name(const char* name);

}  // namespace ostrel
