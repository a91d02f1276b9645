// The catalogue of known flight simulators and the detector that tells which
// of them is running, from the local process list, about once a second.
//
// Threads: `SimDetector::start` runs the detector on its own thread
// "sim-detect"; the listing (`ps` or `tasklist`, each bounded at 5 s) runs only
// there, never on the companion's event loop. `status()` and `detection()` are
// safe from any thread: the detection is one immutable record published
// through an atomic shared pointer. `start`/`stop` come from one owner thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace ostrel::sims {

// true, false or "unknown".
enum class Support { no, yes, unknown };

struct ProcessNames {
  std::vector<std::string> windows;
  std::vector<std::string> macos;
  std::vector<std::string> linux;
};

// One catalogue entry.
struct Sim {
  std::string key;
  std::string name;
  ProcessNames process_names;
  std::string controls_path;
  std::string telemetry;  // "emits", "none" or "unknown"
  std::optional<std::string> telemetry_hint;
  Support windows = Support::unknown;
  Support macos = Support::unknown;
  Support linux = Support::unknown;

  // {"windows": ..., "macos": ..., "linux": ...}
  json::Value os_support() const;
};

// Throws std::logic_error when `telemetry` is not one of the three values.
void validate(const Sim& sim);

// The catalogue, in tie-breaking order (validated when first built).
const std::vector<Sim>& SIMS();

// "windows" for names starting with "win", "macos" for "darwin", else "linux".
std::string os_field(std::string_view platform);

// The part after the last "/" and then after the last "\".
std::string base_name(std::string_view path);

// The first entry (catalogue order) with a process name for `os` equal to one
// of `listed`, without regard to case; null when none.
const Sim* match(const std::vector<Sim>& catalogue, const std::string& os,
                 const std::vector<std::string>& listed);

// Runs `argv` (no shell; argv[0] looked up on PATH) and returns its standard
// output when it exits with 0 within `limit`; absent otherwise (not found,
// non-zero exit, killed at the limit). POSIX: posix_spawn + poll.
std::optional<std::string> run_command(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit);
using CommandRunner = std::function<std::optional<std::string>(const std::vector<std::string>&,
                                                               std::chrono::milliseconds)>;

// The image names of `tasklist /FO CSV /NH` output: the first column of every
// non-empty row.
std::vector<std::string> parse_tasklist_csv(std::string_view csv);

// The process base names for `os`: tasklist on Windows, `ps -axo comm=` then
// `ps -axo command=` elsewhere. Any failure at any step gives an empty list.
std::vector<std::string> list_processes(const std::string& os,
                                        const CommandRunner& run = run_command);

inline constexpr std::chrono::milliseconds LIST_LIMIT{5000};

// The current detection: the entry found and when it was first seen.
struct Detection {
  const Sim* sim;
  double since;
};

class SimDetector {
 public:
  using ProcessSource = std::function<std::vector<std::string>(const std::string& os)>;
  struct Options {
    std::vector<Sim> catalogue = SIMS();
    double interval_s = 1.0;
    std::string os;        // empty: the running OS
    ProcessSource source;  // empty: list_processes
  };

  explicit SimDetector(ClockFn clock = monotonic_clock());
  SimDetector(ClockFn clock, Options options);
  ~SimDetector();
  SimDetector(const SimDetector&) = delete;
  SimDetector& operator=(const SimDetector&) = delete;

  // Starts "sim-detect"; the first pass runs one interval later. A second
  // call while it runs does nothing.
  void start();
  // Sets the stop flag and waits up to 2 s for the thread.
  void stop();
  // One detection pass on the caller's thread.
  void poll_once();

  std::shared_ptr<const Detection> detection() const;
  // null, or {"key", "name", "controls_path", "telemetry", "telemetry_hint", "since"}.
  json::Value status() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace ostrel::sims
