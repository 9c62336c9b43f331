// A clock that moves only when the test moves it, for the code that waits
// and measures (core/clock.h): the monitor tick, Start's waits, the status
// report's minute. A new case of such code then costs no real time.
//
// Threads: any thread may read, move, sleep or wait on it. A waiter's
// mutex must not be held by the thread that moves the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace coretest {

class TestClock final : public Clock {
 public:
  // Steady time starts at an hour, wall time at 2023-11-14 22:13:20 UTC.
  static constexpr int64_t kStartSteadyNs = 3'600'000'000'000;
  static constexpr int64_t kStartWallNs = 1'700'000'000'000'000'000;

  int64_t SteadyNs() override;
  int64_t WallNs() override;
  // Moves both clocks on by the time slept, at once, and answers 0; or, when
  // CutNextSleep was called, only by that much, and answers the rest, as a
  // signal would cut the sleep short.
  int64_t Sleep(int64_t ns) override;
  // Blocks until `cond` is notified or the clock is moved to `deadlineNs`;
  // every move of the clock wakes the waiter, which answers true while the
  // deadline is still ahead.
  bool WaitUntil(Mutex& mutex, std::condition_variable& cond, int64_t deadlineNs) override
      REQUIRES(mutex);

  // Both clocks on by `by`; wakes every waiter.
  void Advance(std::chrono::nanoseconds by);
  // One clock alone set to a reading: a late tick, a change of the system
  // time. Wakes every waiter.
  void SetSteadyNs(int64_t ns);
  void SetWallNs(int64_t ns);

  void CutNextSleep(std::chrono::nanoseconds after);
  // The lengths asked of Sleep, in order.
  std::vector<int64_t> Sleeps();
  // How many waits have begun since the clock was made.
  size_t Waits();

 private:
  struct Waiter {
    Mutex* mutex;
    std::condition_variable* cond;
  };
  void WakeWaiters();

  std::mutex mutex_;  // guards everything below
  int64_t steadyNs_ = kStartSteadyNs;
  int64_t wallNs_ = kStartWallNs;
  int64_t cutNextSleepNs_ = -1;
  std::vector<int64_t> sleeps_;
  std::vector<Waiter> waiters_;
  size_t waits_ = 0;
};

}  // namespace coretest
