// Plain log lines on standard output.
//
// Every line is written whole under one process-wide mutex and flushed at
// once, so lines from different threads never interleave. There are no
// levels: each line starts with its subsystem's bracketed tag ("[pad] ...").
// Components take a `LogFn` so tests can capture what they would print.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

using LogFn = std::function<void(std::string_view line)>;

// Writes `line` and a newline to standard output, flushed. Thread-safe.
void log_line(std::string_view line);

// The default `LogFn`: `log_line`.
LogFn stdout_log();

}  // namespace ostrel
