// The control path's per-packet and per-tick costs: parsing a typical packet,
// turning it into a sample and applying it (the event loop, ~100 a second),
// and the pad writer's output() read (~100 a second).
//
// output() must not touch the heap: this binary counts every operator new and
// fails the OutputAllocations benchmark when output() allocates.
#include "control/control.hpp"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/clock.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacement new above is malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using ostrel::control::ControlArbiter;
using ostrel::control::ControlState;

constexpr char TYPICAL[] = R"({"t":0.42,"y":-0.1,"p":0.25,"r":0.0,"a":[1,2,0,0,1]})";
constexpr char ARM[] = R"({"t":0.0,"y":0.0,"p":0.0,"r":0.0,"a":[1,0,0,0,0]})";

rapidjson::Document parse(const char* text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNanAndInfFlag>(text);
  return doc;
}

// A writer that armed at low throttle and now flies the typical packet.
struct Flying {
  ControlArbiter arb{ostrel::monotonic_clock()};
  rapidjson::Document packet = parse(TYPICAL);
  Flying() {
    arb.acquire("c1");
    arb.apply("c1", parse(ARM));
    arb.apply("c1", packet);
  }
};

void BM_ParsePacket(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseNanAndInfFlag>(TYPICAL, sizeof TYPICAL - 1);
    benchmark::DoNotOptimize(doc.HasParseError());
  }
}
BENCHMARK(BM_ParsePacket);

void BM_FromPacket(benchmark::State& state) {
  const rapidjson::Document doc = parse(TYPICAL);
  for (auto _ : state) {
    ControlState s = ControlState::from_packet(doc);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FromPacket);

// from_packet + the arm gate + bookkeeping under the mutex.
void BM_FromPacketApply(benchmark::State& state) {
  Flying f;
  const std::string id = "c1";
  for (auto _ : state) benchmark::DoNotOptimize(f.arb.apply(id, f.packet));
  if (!f.arb.status().state.armed()) state.SkipWithError("the writer is not armed");
}
BENCHMARK(BM_FromPacketApply);

void BM_Output(benchmark::State& state) {
  Flying f;
  for (auto _ : state) {
    ostrel::control::PadOutput out = f.arb.output();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Output);

// The same read with a long writer id (beyond the small-string buffer), which
// would allocate if output() copied the status with its writer.
void BM_OutputAllocations(benchmark::State& state) {
  ControlArbiter arb{ostrel::monotonic_clock()};
  const std::string id = "a-writer-id-longer-than-any-small-string-buffer";
  arb.acquire(id);
  arb.apply(id, parse(ARM));
  // The counter itself must see status() copy the long id.
  std::uint64_t before = g_allocations.load();
  benchmark::DoNotOptimize(arb.status());
  if (g_allocations.load() == before) state.SkipWithError("the allocation counter is not counting");
  before = g_allocations.load();
  for (auto _ : state) {
    ostrel::control::PadOutput out = arb.output();
    benchmark::DoNotOptimize(out);
  }
  const std::uint64_t allocations = g_allocations.load() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("output() allocated on the heap");
}
BENCHMARK(BM_OutputAllocations);

}  // namespace

BENCHMARK_MAIN();
