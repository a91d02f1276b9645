/*
 * Keeps the catalogue of known simulators and detects which one is running from the names of the
 * running processes. list_processes runs tasklist on Windows, or ps twice elsewhere, through a
 * CommandRunner. match lowercases those names and looks up each catalogue entry's names for the OS
 * among them. SimDetector repeats this pass on a background thread every options.interval_s. The
 * current detection is a shared_ptr swapped atomically, so readers never take the mutex; the mutex
 * guards only the stop flag, the done flag and the thread object.
 */
#include "sims/sims.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"
#include "common/thread_name.hpp"

#ifndef _WIN32
#endif

#include "common/platform.hpp"

namespace ostrel::sims {

namespace {

// Splits on '\n' and keeps empty pieces: "a\nb\n" yields "a", "b" and a final "", and "" yields
// one empty piece. Callers skip the empty ones. The loop ends once start moves past the end of the
// text.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Any value other than yes or no, unknown included, becomes the text "unknown".
json::Value support_json(Support s) {
  switch (s) {
    case Support::yes:
      return true;
    case Support::no:
      return false;
    default:
      return "unknown";
  }
}

// Every entry passes through validate, so a bad telemetry value throws std::logic_error on the
// first call to SIMS, while the catalogue is being built.
Sim entry(std::string key, std::string name, ProcessNames names, std::string controls,
          std::string telemetry, std::optional<std::string> hint, Support w, Support m, Support l) {
  Sim s{std::move(key),
        std::move(name),
        std::move(names),
        std::move(controls),
        std::move(telemetry),
        std::move(hint),
        w,
        m,
        l};
  validate(s);
  return s;
}

// Any os other than windows or macos gets the linux names, the same fallback os_field uses.
const std::vector<std::string>& names_for(const Sim& sim, const std::string& os) {
  if (os == "windows") return sim.process_names.windows;
  if (os == "macos") return sim.process_names.macos;
  return sim.process_names.linux;
}

}  // namespace

json::Value Sim::os_support() const {
  return json::object({{"windows", support_json(windows)},
                       {"macos", support_json(macos)},
                       {"linux", support_json(linux)}});
}

// Only the telemetry values emits, none and unknown are accepted.
void validate(const Sim& sim) {
  if (sim.telemetry != "emits" && sim.telemetry != "none" && sim.telemetry != "unknown") {
    throw std::logic_error("simulator catalogue entry '" + sim.key + "' has telemetry '" +
                           sim.telemetry + "'");
  }
}

// The catalogue is built on the first call (static initialisation is thread-safe) and is const
// afterwards, so the Sim pointers that match hands out stay valid. Each entry gives key, name,
// process names for windows, macos and linux, controls text, telemetry, hint, then support on the
// three systems. An entry with {} process names can never be matched.
const std::vector<Sim>& SIMS() {
  constexpr Support Y = Support::yes, N = Support::no, U = Support::unknown;
  static const std::vector<Sim> catalogue = {
      entry("liftoff", "Liftoff", {{"Liftoff.exe"}, {"Liftoff"}, {"Liftoff.x86_64"}},
            "unknown -- doc: 'everything about the control path...is undocumented'; the one "
            "line on record is the steam page's 'only playable with a game or radio controller'",
            "emits",
            "set `EndPoint` in `TelemetryConfiguration.Json` to this phone's ip, port 9001 "
            "(loopback if the companion runs on the same box as liftoff); `StreamFormat` must "
            "match the 15-field order in docs/telemetry-frame.md or every datagram arrives at the "
            "wrong length and gets dropped",
            Y, Y, Y),
      entry("velocidrone", "VelociDrone", {},
            "unknown -- the manual's 'move the sticks' binding wizard could not be confirmed on "
            "two direct fetches; 'control sticks display' (mode 1-4) is documented but the manual "
            "reads it as cosmetic, not a remap",
            "emits",
            "race/lap data only, no attitude in the payload -- the horizon stays off even when "
            "this is configured correctly; enable telemetry in velocidrone's own settings and "
            "hold race-manager status in the lobby; `ws://<ip>:60003/velocidrone`",
            U, U, U),
      entry("uncrashed", "Uncrashed FPV Simulator",
            {{"Uncrashed-Win64-Shipping.exe"}, {"Uncrashed-Mac-Shipping"}, {}},
            "unknown -- no menu path documented; controller behaviour is reported conditional on "
            "steam input on/off, and reset was hardcoded to a keyboard key in one report",
            "none",
            "no api -- the developer has confirmed there is none; ctrl-shift-i shows an "
            "on-screen display of orientation, location and rotation speed, but it is not "
            "exported anywhere, so the horizon stays off, permanently, until that changes",
            Y, Y, N),
      entry("drl", "DRL Simulator", {}, "unknown -- no controls menu documented anywhere",
            "unknown", std::nullopt, Y, Y, N),
      entry("freerider", "FPV Freerider / Recharged", {},
            "in-game menu -> \"calibrate controller\" (input system reworked mar 2021); a steam "
            "community guide describes a four-circle stick-test screen -- one poster called it "
            "\"completely unusable\" for their controller, so it exists, reliability varies",
            "unknown", std::nullopt, Y, Y, Y),
      entry("tryp_fpv", "TRYP FPV", {{"TrypFPV-Win64-Shipping.exe"}, {"TrypFPV-Mac-Shipping"}, {}},
            "unknown -- there is no manual and no faq, and the maker's support page answers "
            "with 404",
            "unknown", std::nullopt, Y, Y, N),
      entry("orqa_skydive", "ORQA FPV.SkyDive", {},
            "settings -> controls -> \"follow a simple step-by-step guide\" (orqa kb, the "
            "\"calibration\" article); no further detail given",
            "unknown", std::nullopt, Y, Y, Y),
      entry("rotor_rush", "Rotor Rush", {},
            "unknown -- both official pages fetched and searched, no controls-menu text found",
            "unknown",
            "browser-delivered, so a network capture would answer this quickly -- not done yet", U,
            U, U),
      entry("dcl", "DCL \u2013 The Game", {},
            "unknown -- no controls menu documented; only steam's controller-support category "
            "(28, full) and store copy ('keyboard, gamepad or...transmitter') are sourced",
            "unknown", std::nullopt, Y, Y, N),
      entry("kestrune", "Kestrune", {},
            "n/a -- touch-only control model, no controller-selection menu exists", "none",
            "no flight model emits telemetry yet; the udp code in the tree "
            "(`UdpTelemetryListener`) is a receiver for external sims, not a sender",
            N, N, N),
  };
  return catalogue;
}

// A platform beginning with "win" is windows and "darwin" is macos; everything else, the empty
// string included, is linux.
std::string os_field(std::string_view platform) {
  if (platform.rfind("win", 0) == 0) return "windows";
  if (platform == "darwin") return "macos";
  return "linux";
}

// Strips everything up to the last '/', then everything up to the last '\\', so "/usr/bin/x" and
// "C:\\Games\\x.exe" both give the bare name; a path that ends in a separator gives "".
std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto back = path.rfind('\\');
  if (back != std::string_view::npos) path.remove_prefix(back + 1);
  return std::string(path);
}

// The match ignores case: the listed names are lowercased and sorted once, so each catalogue name
// costs one binary search. Catalogue order settles ties: the first entry with any name present
// wins, even when a later entry is running too.
const Sim* match(const std::vector<Sim>& catalogue, const std::string& os,
                 const std::vector<std::string>& listed) {
  std::vector<std::string> seen;
  seen.reserve(listed.size());
  for (const auto& n : listed) seen.push_back(to_lower_ascii(n));
  std::sort(seen.begin(), seen.end());
  for (const auto& sim : catalogue) {
    for (const auto& name : names_for(sim, os)) {
      if (std::binary_search(seen.begin(), seen.end(), to_lower_ascii(name))) return &sim;
    }
  }
  return nullptr;
}

// Keeps the first field of each line, the image name. Trailing CR and spaces are trimmed first. A
// quoted field ends at its first lone quote and an unquoted one at the first comma. Example:
// "a""b.exe","12" gives a"b.exe. Lines whose field is empty are dropped.
std::vector<std::string> parse_tasklist_csv(std::string_view csv) {
  std::vector<std::string> out;
  for (auto raw : lines(csv)) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::string field;
    if (line.front() == '"') {
      // Quoted field: "" inside stands for one quote.
      for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            ++i;
          } else {
            break;
          }
        } else {
          field.push_back(line[i]);
        }
      }
    } else {
      field = std::string(line.substr(0, line.find(',')));
    }
    if (!field.empty()) out.push_back(std::move(field));
  }
  return out;
}

// A runner failure or an exception gives an empty list, which reads as no simulator running; on
// the ps path a failure of either run empties the whole list. The names from comm and the base
// name of command's first word are both kept, so duplicates appear; they only cost extra searches
// in match.
std::vector<std::string> list_processes(const std::string& os, const CommandRunner& run) {
  try {
    if (os == "windows") {
      auto out = run({"tasklist", "/FO", "CSV", "/NH"}, LIST_LIMIT);
      if (!out) return {};
      return parse_tasklist_csv(*out);
    }
    std::vector<std::string> names;
    auto comm = run({"ps", "-axo", "comm="}, LIST_LIMIT);
    if (!comm) return {};
    for (auto line : lines(*comm)) {
      auto t = trim(line);
      if (!t.empty()) names.push_back(base_name(t));
    }
    auto command = run({"ps", "-axo", "command="}, LIST_LIMIT);
    if (!command) return {};
    for (auto line : lines(*command)) {
      auto t = trim(line);
      if (t.empty()) continue;
      names.push_back(base_name(t.substr(0, t.find(' '))));
    }
    return names;
  } catch (...) {
    return {};
  }
}

// ---- detector ---------------------------------------------------------------

struct SimDetector::Core {
  ClockFn clock;
  Options options;
  // Null while nothing is detected. A Detection is replaced as a whole and never changed in place,
  // so a reader keeps a consistent snapshot.
  std::atomic<std::shared_ptr<const Detection>> current;

  std::mutex mu;  // stop flag, done, thread start/stop
  std::condition_variable cv;
  bool stop_flag = false;
  // done starts true so that start and stop see no running pass loop; run sets it back to true
  // under mu as its last step.
  bool done = true;
  std::thread thread;

  // A source in options replaces list_processes, and a source that throws counts as no processes.
  // If the same sim is still found, the stored Detection stays, so since keeps the first sighting.
  // A first find or a different sim gets a new Detection stamped with clock().
  void pass() {
    std::vector<std::string> names;
    try {
      names = options.source ? options.source(options.os) : list_processes(options.os);
    } catch (...) {
      names.clear();
    }
    const Sim* found = match(options.catalogue, options.os, names);
    if (!found) {
      current.store(nullptr);
      return;
    }
    auto now_held = current.load();
    if (now_held && now_held->sim->key == found->key) return;
    current.store(std::make_shared<const Detection>(Detection{found, clock()}));
  }

  // Waits one interval before the first pass, so a freshly started detector reports nothing until
  // then. wait_for with the predicate returns true only once stop_flag is set, and spurious
  // wake-ups are absorbed. The pass runs outside the lock, so stop can set the flag while a
  // listing is still in progress.
  void run() {
    set_thread_name("sim-detect");
    const auto interval = std::chrono::duration<double>(options.interval_s);
    while (true) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, interval, [this] { return stop_flag; })) break;
      }
      pass();
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

SimDetector::SimDetector(ClockFn clock) : SimDetector(std::move(clock), Options{}) {}

// A null clock falls back to monotonic_clock, and an empty os is derived from platform_name
// through os_field.
SimDetector::SimDetector(ClockFn clock, Options options) : core_(std::make_shared<Core>()) {
  core_->clock = clock ? std::move(clock) : monotonic_clock();
  if (options.os.empty()) options.os = os_field(platform_name());
  core_->options = std::move(options);
}

SimDetector::~SimDetector() { stop(); }

// A start while the thread is running does nothing. A thread that has ended but was never joined
// is joined first, so a restart works. The lambda copies the shared_ptr, so the thread owns the
// Core as well.
void SimDetector::start() {
  std::lock_guard lock(core_->mu);
  if (core_->thread.joinable() && !core_->done) return;
  if (core_->thread.joinable()) core_->thread.join();
  core_->stop_flag = false;
  core_->done = false;
  auto core = core_;
  core_->thread = std::thread([core] { core->run(); });
}

// Sets the flag and waits up to two seconds for done. The thread object is moved out either way,
// so the detector is left with no joinable thread; the join or detach happens after the lock is
// released. The destructor also calls this.
void SimDetector::stop() {
  std::unique_lock lock(core_->mu);
  if (!core_->thread.joinable()) return;
  core_->stop_flag = true;
  core_->cv.notify_all();
  const bool ended =
      core_->cv.wait_for(lock, std::chrono::seconds(2), [this] { return core_->done; });
  std::thread t = std::move(core_->thread);
  lock.unlock();
  if (ended) {
    t.join();
  } else {
    t.detach();  // a listing still running; it holds the core and ends at its limit
  }
}

// Runs one pass on the caller's thread, whether or not the background thread was started.
void SimDetector::poll_once() { core_->pass(); }

std::shared_ptr<const Detection> SimDetector::detection() const { return core_->current.load(); }

// null while nothing is detected; otherwise the entry's text fields, plus since, the clock value
// at its first sighting.
json::Value SimDetector::status() const {
  auto d = detection();
  if (!d) return nullptr;
  const Sim& s = *d->sim;
  return json::object({{"key", s.key},
                       {"name", s.name},
                       {"controls_path", s.controls_path},
                       {"telemetry", s.telemetry},
                       {"telemetry_hint", json::Value(s.telemetry_hint)},
                       {"since", d->since}});
}

}  // namespace ostrel::sims
