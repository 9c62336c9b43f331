// The core's clocks behind one seam: the steady clock that times and bounds
// waits, and the wall clock. Code that waits or measures takes a Clock& from
// its owner, so that tests can run it on a clock they move.
//
// Threads: SystemClock() may be used from any thread without a lock; a test
// clock says what it allows.
#pragma once

#include <cstdint>

class Clock {
 public:
  // The steady clock, in nanoseconds since an unspecified start.
  virtual int64_t SteadyNs() = 0;
  // The wall clock, in nanoseconds since the epoch.
  virtual int64_t WallNs() = 0;

 protected:
  ~Clock() = default;
};

// The platform's clocks: std::chrono::steady_clock and CLOCK_REALTIME.
Clock& SystemClock();
