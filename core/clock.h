// The core's clocks behind one seam: the steady clock that times and bounds
// waits, the wall clock, and the two ways code waits on time (a sleep, and a
// condition wait bounded by a steady deadline). Code that waits or measures
// takes a Clock& from its owner, so that tests can run it on a clock they
// move.
//
// Threads: SystemClock() may be used from any thread without a lock; a test
// clock says what it allows.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "core/sync.h"

class Clock {
 public:
  // The steady clock, in nanoseconds since an unspecified start.
  virtual int64_t SteadyNs() = 0;
  // The wall clock, in nanoseconds since the epoch.
  virtual int64_t WallNs() = 0;
  // One sleep of `ns` on the steady clock. Answers the time that remained
  // when a signal cut it short, 0 once it has all passed (or the sleep could
  // not be made).
  virtual int64_t Sleep(int64_t ns) = 0;
  // One wait on `cond`, which releases `mutex` (the caller holds it; it is
  // held again on return), until `cond` is notified or the steady clock
  // reads `deadlineNs`. False when the deadline has passed. Like every
  // condition wait it may also end early without a notification, so the
  // caller looks at its condition again.
  virtual bool WaitUntil(Mutex& mutex, std::condition_variable& cond, int64_t deadlineNs)
      REQUIRES(mutex) = 0;

 protected:
  ~Clock() = default;
};

// Sleeps the whole `ns` on `clock`: a sleep cut short resumes for the time
// that remains.
void SleepFully(Clock& clock, int64_t ns);

// The platform's clocks: std::chrono::steady_clock and CLOCK_REALTIME;
// nanosleep for the sleep, std::condition_variable's wait on the steady
// clock for the wait.
Clock& SystemClock();
