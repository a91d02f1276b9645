// Cadence of the real pad writer on the mock pad: 10 s at 100 Hz while a
// busy thread keeps the other core loaded. Reports the mean rate and the
// 99th-percentile deviation of the tick interval from the period.
//   bench_padout_cadence [--seconds=S]   (default 10)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "control/control.hpp"
#include "control/gamepad.hpp"
#include "control/padout.hpp"

namespace {

double g_seconds = 10.0;

// The mock pad, noting when each report reached it.
class TimedPad : public ostrel::control::MockGamepad {
 public:
  void update() override {
    MockGamepad::update();
    std::lock_guard lock(mu_);
    times.push_back(ostrel::monotonic_seconds());
  }
  std::mutex mu_;
  std::vector<double> times;
};

void BM_PadWriterCadence(benchmark::State& state) {
  const double hz = 100.0;
  for (auto _ : state) {
    ostrel::control::ControlArbiter arbiter;
    TimedPad pad;
    pad.times.reserve(static_cast<std::size_t>(g_seconds * hz * 2));
    std::atomic<bool> busy{true};
    std::thread hog([&] {
      volatile double x = 1.0;
      while (busy.load(std::memory_order_relaxed)) x = std::sqrt(x + 1.0);
    });
    ostrel::control::PadWriter writer(pad, arbiter, hz);
    writer.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
    writer.stop();
    busy = false;
    hog.join();

    std::vector<double> t;
    {
      std::lock_guard lock(pad.mu_);
      t = pad.times;
    }
    t.pop_back();  // the final failsafe report is not a tick
    std::vector<double> dev;
    for (std::size_t i = 1; i < t.size(); ++i) dev.push_back(std::abs(t[i] - t[i - 1] - 1.0 / hz));
    std::sort(dev.begin(), dev.end());
    const double rate = (t.size() - 1) / (t.back() - t.front());
    state.counters["ticks"] = static_cast<double>(t.size());
    state.counters["mean_hz"] = rate;
    state.counters["p50_dev_ms"] = dev[dev.size() / 2] * 1e3;
    state.counters["p99_dev_ms"] = dev[dev.size() * 99 / 100] * 1e3;
    state.counters["max_dev_ms"] = dev.back() * 1e3;
  }
}
BENCHMARK(BM_PadWriterCadence)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) g_seconds = std::atof(argv[i] + 10);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
