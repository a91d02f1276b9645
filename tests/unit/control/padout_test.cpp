#include "control/padout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace ostrel::control {
namespace {

using ::testing::ElementsAre;

constexpr MockGamepad::Sticks FAILSAFE_STICKS{0.0, -1.0, 0.0, 0.0};

// An armed writer's live sample, so reports differ from any rest value.
ControlState armed_sample() {
  ControlState s;
  s.throttle = 0.0;
  s.yaw = 0.25;
  s.pitch = -0.5;
  s.roll = 0.75;
  s.aux = {1, 2, 0, 0, 0};
  return s;
}

// A mock whose update can fail on demand and can make time pass while it
// works (a tick that overruns its period).
class ScriptedPad : public MockGamepad {
 public:
  explicit ScriptedPad(ManualClock* clock = nullptr) : clock_(clock) {}
  void update() override {
    ++updates;
    if (clock_ != nullptr) {
      update_times.push_back(clock_->now());
      if (updates == overrun_at) clock_->advance(overrun_by);
    }
    if (fail) throw std::runtime_error(fail_text);
    MockGamepad::update();
  }
  int updates = 0;
  std::vector<double> update_times;
  int overrun_at = -1;
  double overrun_by = 0.0;
  bool fail = false;
  std::string fail_text = "device removed";

 private:
  ManualClock* clock_;
};

TEST(PadWriter, TickWritesTheArbitersOutputAndFailsafeIsNotATick) {
  ManualClock clock(10.0);
  ControlArbiter arbiter(clock.fn());
  MockGamepad pad;
  PadWriter writer(pad, arbiter, PadWriter::DEFAULT_HZ, clock.fn(), [](double) {});
  EXPECT_TRUE(writer.buttons_supported());
  EXPECT_DOUBLE_EQ(writer.period(), 0.01);

  arbiter.acquire("c1");
  ASSERT_TRUE(arbiter.apply_state("c1", armed_sample()));
  writer.tick();
  EXPECT_EQ(pad.last(), (MockGamepad::Sticks{0.25, -1.0, 0.75, -0.5}));
  EXPECT_EQ(pad.last_buttons(), 0b1001u);  // arm position 1, rate position 2
  EXPECT_EQ(writer.ticks(), 1u);

  writer.failsafe_now();
  EXPECT_EQ(pad.last(), FAILSAFE_STICKS);
  EXPECT_EQ(pad.last_buttons(), 0u);
  EXPECT_EQ(pad.count(), 2u);
  EXPECT_EQ(writer.ticks(), 1u);
}

TEST(PadWriter, RejectsARateThatIsNotPositive) {
  ControlArbiter arbiter;
  MockGamepad pad;
  for (double hz : {0.0, -100.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(PadWriter(pad, arbiter, hz), std::invalid_argument) << hz;
  }
  EXPECT_DOUBLE_EQ(PadWriter(pad, arbiter, 250.0).period(), 0.004);
}

// Time stands still during a tick except for the one tick that overruns by
// two and a half periods; the sleep function advances the clock.
TEST(PadWriter, RunSleepsToAbsoluteDeadlinesAndResetsAfterAnOverrun) {
  ManualClock clock(100.0);
  ControlArbiter arbiter(clock.fn());
  ScriptedPad pad(&clock);
  pad.overrun_at = 3;
  pad.overrun_by = 0.025;
  std::vector<double> sleeps;
  PadWriter* self = nullptr;
  PadWriter writer(pad, arbiter, 100.0, clock.fn(), [&](double seconds) {
    sleeps.push_back(seconds);
    clock.advance(seconds);
    if (sleeps.size() == 5) self->stop();
  });
  self = &writer;

  writer.run();

  ASSERT_EQ(sleeps.size(), 5u);
  for (double s : sleeps) EXPECT_NEAR(s, 0.01, 1e-9);
  EXPECT_EQ(writer.ticks(), 6u);
  // Ticks at 0, 10 and 20 ms; the third ends at 45 ms, so the fourth follows
  // at once and the next deadlines are counted from 45 ms. The last report is
  // stop's failsafe.
  const std::vector<double> expected = {0.0, 0.01, 0.02, 0.045, 0.055, 0.065, 0.075};
  ASSERT_EQ(pad.update_times.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(pad.update_times[i] - 100.0, expected[i], 1e-9) << "report " << i;
  }
  EXPECT_EQ(pad.last(), FAILSAFE_STICKS);
}

TEST(PadWriter, AFailedWriteIsRecordedAndALaterSuccessKeepsTheText) {
  ManualClock clock;
  ControlArbiter arbiter(clock.fn());
  ScriptedPad pad;
  PadWriter writer(pad, arbiter, 100.0, clock.fn(), [](double) {});
  EXPECT_TRUE(writer.ok());
  EXPECT_EQ(writer.last_error(), std::nullopt);

  pad.fail = true;
  writer.tick();
  EXPECT_FALSE(writer.ok());
  EXPECT_EQ(writer.last_error(), "device removed");
  EXPECT_EQ(writer.ticks(), 1u);  // the cadence goes on

  pad.fail_text = "still gone";
  writer.failsafe_now();
  EXPECT_EQ(writer.last_error(), "still gone");

  pad.fail = false;
  writer.tick();
  EXPECT_TRUE(writer.ok());
  EXPECT_EQ(writer.last_error(), "still gone");
  EXPECT_EQ(pad.count(), 1u);
}

TEST(PadWriter, StopOnANeverStartedWriterSendsOneFailsafe) {
  ControlArbiter arbiter;
  MockGamepad pad;
  PadWriter writer(pad, arbiter);
  writer.stop();
  EXPECT_EQ(pad.count(), 1u);
  EXPECT_EQ(pad.last(), FAILSAFE_STICKS);
  EXPECT_EQ(pad.last_buttons(), 0u);
  EXPECT_EQ(writer.ticks(), 0u);
}

// A pad without the button page still flies its sticks.
TEST(PadWriter, APadWithoutButtonsGetsSticksOnly) {
  class SticksOnly : public MockGamepad {
   public:
    bool has_buttons() const override { return false; }
    void set_buttons(std::uint32_t) override { ADD_FAILURE() << "set_buttons called"; }
  };
  ManualClock clock;
  ControlArbiter arbiter(clock.fn());
  SticksOnly pad;
  PadWriter writer(pad, arbiter, 100.0, clock.fn(), [](double) {});
  EXPECT_FALSE(writer.buttons_supported());
  arbiter.acquire("c1");
  arbiter.apply_state("c1", armed_sample());
  writer.tick();
  EXPECT_EQ(pad.last(), (MockGamepad::Sticks{0.25, -1.0, 0.75, -0.5}));
}

// For loops on a real thread: time stands still, so every pass of the loop
// asks for a sleep, and the injected sleep decides what happens then.
double still_clock() { return 0.0; }

TEST(PadWriter, StartsOneNamedThreadAtATime) {
  ControlArbiter arbiter(still_clock);
  class NamingPad : public MockGamepad {
   public:
    void update() override {
      if (count() == 0) {
#if defined(__linux__)
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        first_thread_name = name;  // read after stop() joined the thread
#endif
      }
      MockGamepad::update();
    }
    std::string first_thread_name;
  } pad;
  PadWriter writer(pad, arbiter, 100.0, still_clock, [](double) { std::this_thread::yield(); });

  writer.start();
  try {
    writer.start();
    ADD_FAILURE() << "second start accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "pad writer already started");
  }
  while (writer.ticks() < 3) std::this_thread::yield();
  writer.stop();
  const std::uint64_t ticks = writer.ticks();
  EXPECT_EQ(pad.count(), ticks + 1);  // every tick, then the final failsafe
  EXPECT_EQ(pad.last(), FAILSAFE_STICKS);
#if defined(__linux__)
  EXPECT_EQ(pad.first_thread_name, "pad-writer");
#endif

  writer.start();  // a stopped writer can start again
  while (writer.ticks() == ticks) std::this_thread::yield();
  writer.stop();
  EXPECT_EQ(pad.count(), writer.ticks() + 2);
}

// stop() gives up waiting after its timeout; the loop, told to stop, ends
// later, and a new start waits for it instead of running two loops.
TEST(PadWriter, StartAfterAStopThatTimedOutWaitsForTheOldLoop) {
  ControlArbiter arbiter(still_clock);
  MockGamepad pad;
  std::mutex mu;
  std::condition_variable cv;
  bool sleeping = false;
  bool gate_open = false;
  PadWriter writer(pad, arbiter, 100.0, still_clock, [&](double) {
    std::unique_lock lock(mu);
    sleeping = true;
    cv.notify_all();
    cv.wait(lock, [&] { return gate_open; });
  });

  writer.start();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sleeping; });
  }
  writer.stop(0.0);  // the loop is held in its sleep: stop stops waiting
  EXPECT_EQ(pad.last(), FAILSAFE_STICKS);
  {
    std::lock_guard lock(mu);
    gate_open = true;
  }
  cv.notify_all();
  writer.start();
  const std::uint64_t ticks = writer.ticks();
  while (writer.ticks() == ticks) std::this_thread::yield();
  writer.stop();
  EXPECT_EQ(pad.count(), writer.ticks() + 2);
}

// The tick is parked inside the arbiter's output() (its clock waits there);
// a failsafe from another thread must still get the device at once, which
// it cannot if the tick took the device mutex before reading the arbiter.
TEST(PadWriter, TickReadsTheArbiterBeforeTakingTheDeviceMutex) {
  std::mutex mu;
  std::condition_variable cv;
  bool park = false;
  bool parked = false;
  bool released = false;
  bool gave_up = false;
  ControlArbiter arbiter([&] {
    std::unique_lock lock(mu);
    if (park) {
      park = false;
      parked = true;
      cv.notify_all();
      // Bounded only so that a wrong lock order fails instead of hanging.
      gave_up = !cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    }
    return 0.0;
  });
  MockGamepad pad;
  PadWriter writer(
      pad, arbiter, 100.0, [] { return 0.0; }, [](double) {});

  {
    std::lock_guard lock(mu);
    park = true;
  }
  std::thread ticker([&] { writer.tick(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return parked; });
  }
  writer.failsafe_now();  // the tick holds the arbiter, not the device
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ticker.join();

  EXPECT_FALSE(gave_up) << "the failsafe waited for a tick that was reading the arbiter";
  EXPECT_EQ(pad.count(), 2u);
  EXPECT_EQ(writer.ticks(), 1u);
}

// The writer-change callback fails the pad safe with the arbiter mutex held
// while the pad-writer thread ticks: the lock order (arbiter, then device)
// must hold on both sides or this deadlocks.
TEST(PadWriter, WriterChangeFailsafeUnderTheArbiterLockDoesNotDeadlock) {
  MockGamepad pad;
  PadWriter* writer_ptr = nullptr;
  std::uint64_t changes = 0;
  ControlArbiter arbiter(still_clock, FAILSAFE_MS,
                         [&](const std::optional<std::string>&, const std::optional<std::string>&) {
                           ++changes;
                           writer_ptr->failsafe_now();
                         });
  PadWriter writer(pad, arbiter, 100.0, still_clock, [](double) { std::this_thread::yield(); });
  writer_ptr = &writer;
  writer.start();

  auto churn = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i) {
      arbiter.acquire(i % 2 == 0 ? "c1" : "c2");
      arbiter.apply_state(i % 2 == 0 ? "c1" : "c2", armed_sample());
    }
  });
  if (churn.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: writer changes did not finish within 30 s\n");
    std::abort();  // the threads cannot be unwound from a deadlock
  }
  churn.get();
  writer.stop();

  EXPECT_EQ(changes, 300u);
  EXPECT_EQ(pad.count(), writer.ticks() + changes + 1);  // ticks, failsafes, the final one
  EXPECT_EQ(pad.last(), FAILSAFE_STICKS);
}

}  // namespace
}  // namespace ostrel::control
