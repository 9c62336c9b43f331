// Start's two waits on a clock the test moves: the identification wait of
// the start-up and the teardown's watchdog minute; and the platform's sleep
// cut short by a signal, which the minute resumes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_core.h"

namespace {

using namespace std::chrono_literals;
using coretest::TestClock;
using coretest::TestCore;

constexpr int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }

// What reaches the waiting main thread meanwhile: the parent link's
// identification (an empty one) and RequestStop.
void Identify(TestCore& core) {
  const uint8_t none = 0;
  core.parentLink.TakeIdentification(&none, 0);
}
void Stop(TestCore& core) { core.RequestStop(); }

// The identification wait of a test core on its own thread, on a test
// clock; what is still waiting at the end is released by an hour's move.
class WaitRun {
 public:
  WaitRun() { core.UseClock(clock); }
  ~WaitRun() {
    if (waiter_.joinable()) {
      clock.Advance(1h);
      waiter_.join();
    }
  }

  // Starts the wait and lets it begin.
  void Begin() {
    start_ = clock.SteadyNs();
    waiter_ = std::thread([this] {
      core.AwaitIdentification();
      endedAfter_ = clock.SteadyNs() - start_;
      ended_ = true;
    });
    Settle();
  }
  // Waits (in real time, bounded) until the waiter has begun one more wait
  // than before, or has ended.
  void Settle() {
    const size_t next = waits_ + 1;
    for (int i = 0; i < 30'000 && !ended_ && clock.Waits() < next; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    waits_ = clock.Waits();
  }
  void Advance(std::chrono::nanoseconds by) {
    clock.Advance(by);
    Settle();
  }
  bool Ended() const { return ended_; }
  // Ends the wait at the latest an hour on, and answers how much of the
  // clock's time it took.
  int64_t Finish() {
    if (!ended_) clock.Advance(1h);
    waiter_.join();
    return endedAfter_;
  }

  TestClock clock;  // outlives core, which reads it
  TestCore core;

 private:
  std::thread waiter_;
  int64_t start_ = 0;
  size_t waits_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> endedAfter_{-1};
};

TEST(IdentificationWait, WithoutIdentificationItEndsAfterTenSecondsOfTheClock) {
  WaitRun run;
  run.Begin();
  run.Advance(3s);
  run.Advance(10s - 3s - 1ns);
  EXPECT_FALSE(run.Ended()) << "ended before the ten seconds had passed";
  run.Advance(1ns);
  EXPECT_EQ(run.Finish(), Ns(10s));
}

TEST(IdentificationWait, EndsAsSoonAsTheParentIdentifiesItselfOrAStopIsRequested) {
  const struct {
    const char* name;
    void (*meanwhile)(TestCore&);
  } cases[] = {{"identification", Identify}, {"stop request", Stop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitRun run;
    run.Begin();
    run.Advance(3s);
    c.meanwhile(run.core);
    run.Settle();
    EXPECT_EQ(run.Finish(), Ns(3s));
  }
}

TEST(IdentificationWait, DoesNotWaitWhenTheParentHasIdentifiedItselfAlready) {
  WaitRun run;
  Identify(run.core);
  run.Begin();
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.clock.Waits(), 0u);
}

TEST(WatchdogMinute, SleepsSixtySecondsOfTheClockAndResumesASleepCutShort) {
  TestClock clock;
  TestCore core;
  core.UseClock(clock);
  const int64_t start = clock.SteadyNs();
  core.WatchdogMinute();
  EXPECT_EQ(clock.SteadyNs() - start, Ns(60s));
  clock.CutNextSleep(25s);  // a signal 25 s into the minute
  core.WatchdogMinute();
  EXPECT_EQ(clock.SteadyNs() - start, Ns(120s));
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{Ns(60s), Ns(60s), Ns(35s)}));
}

// The platform's sleep, cut short by a signal, answers what remained: the
// minute then resumes instead of ending early.
std::atomic<int> signalsCaught{0};
TEST(SystemClock, ASleepCutShortBySignalAnswersTheTimeThatRemained) {
  struct sigaction caught {};
  caught.sa_handler = [](int) { ++signalsCaught; };
  sigemptyset(&caught.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR2, &caught, &saved), 0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> awake{false};
  // Until the sleep has ended: a signal that came before it began is not
  // the one that cuts it short.
  std::thread signaller([&] {
    while (!awake) {
      std::this_thread::sleep_for(50ms);
      if (!awake) pthread_kill(sleeper, SIGUSR2);
    }
  });
  const int64_t left = SystemClock().Sleep(Ns(30s));
  awake = true;
  signaller.join();
  sigaction(SIGUSR2, &saved, nullptr);
  EXPECT_GT(signalsCaught.load(), 0);
  EXPECT_GT(left, 0);
  EXPECT_LT(left, Ns(30s));
}

}  // namespace
