/*
 * Keeps steady and wall time as plain numbers under one mutex. Sleep returns at once by advancing
 * them, while WaitUntil really blocks and registers itself as a waiter. Every change of a clock
 * then calls WakeWaiters, so that each waiter compares its deadline again.
 */
#include "tests/support/test_clock.h"

#include <algorithm>

namespace coretest {

int64_t TestClock::SteadyNs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return steadyNs_;
}

int64_t TestClock::WallNs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wallNs_;
}

int64_t TestClock::Sleep(int64_t ns) {
  int64_t slept = ns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(ns);
    // With a cut of 30, Sleep(100) advances 30 and answers 70. A cut not shorter than the sleep
    // changes nothing, but is used up all the same.
    if (cutNextSleepNs_ >= 0 && cutNextSleepNs_ < ns) slept = cutNextSleepNs_;
    cutNextSleepNs_ = -1;
  }
  Advance(std::chrono::nanoseconds(slept));
  return ns - slept;
}

bool TestClock::WaitUntil(Mutex& mutex, std::condition_variable& cond, int64_t deadlineNs) {
  // Entered before the clock is read, both under `mutex`: a move either
  // comes before the read, or finds the waiter and takes `mutex` (which the
  // wait releases) before it notifies.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (steadyNs_ >= deadlineNs) return false;
    waiters_.push_back({&mutex, &cond});
    ++waits_;
  }
  {
    // The caller already holds `mutex`, so it is adopted here, and released from the guard
    // afterwards to stay locked for the caller.
    std::unique_lock<std::mutex> wait(mutex.native(), std::adopt_lock);
    cond.wait(wait);
    wait.release();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto self = std::find_if(waiters_.begin(), waiters_.end(),
                                 [&](const Waiter& w) { return w.cond == &cond; });
  if (self != waiters_.end()) waiters_.erase(self);
  return steadyNs_ < deadlineNs;
}

void TestClock::Advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    steadyNs_ += by.count();
    wallNs_ += by.count();
  }
  WakeWaiters();
}

void TestClock::SetSteadyNs(int64_t ns) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    steadyNs_ = ns;
  }
  WakeWaiters();
}

void TestClock::SetWallNs(int64_t ns) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wallNs_ = ns;
  }
  WakeWaiters();
}

void TestClock::CutNextSleep(std::chrono::nanoseconds after) {
  std::lock_guard<std::mutex> lock(mutex_);
  cutNextSleepNs_ = after.count();
}

std::vector<int64_t> TestClock::Sleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

size_t TestClock::Waits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waits_;
}

void TestClock::WakeWaiters() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is copied so that mutex_ is free before a waiter's mutex is taken: WaitUntil locks
    // them in the opposite order, and holding both here could deadlock.
    waiters = waiters_;
  }
  for (const Waiter& waiter : waiters) {
    MutexLock hold(*waiter.mutex);
    waiter.cond->notify_all();
  }
}

}  // namespace coretest
