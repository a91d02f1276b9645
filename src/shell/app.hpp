// Start-up and shutdown: the program's main flow.
//
// Runs on the process's main thread: parses the command line, folds the
// settings under it, hands off to a running copy, builds the pad, checks the
// ports, builds the companion and serves until Ctrl-C (or a stop request),
// then shuts down in order.
#pragma once

#include "shell/options.hpp"

namespace ostrel::shell {

// The whole program; returns the process's exit code (0 normal end or
// hand-off, 1 a pad or port failure or any unexpected error, 2 a command
// line that cannot be parsed).
int main(int argc, char** argv);

// Opens a running companion's control panel instead of starting a second
// copy. False (start normally) with --no-panel, --allow-second-instance, or
// when no running panel answers.
bool hand_off_to_running_instance(const Options& options);

}  // namespace ostrel::shell
