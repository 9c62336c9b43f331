// The core object under test, shared by the in-process suites: WriteConsole
// is captured instead of printed, and Now can be steered. No dispatch loop
// runs unless a test starts one.
//
// Threads: any thread may log into it; a test reads the lines from its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "events/payload.h"

namespace coretest {

// One line that reached the core's sink.
struct LogLine {
  uint32_t providerID;
  int level;
  std::string text;
};

class TestCore : public dvrcore {
 public:
  explicit TestCore(std::string exePath = "/nonexistent/bin/core");

  // The steady clock plus an offset the test moves; or the offset alone once
  // the clock is manual; or, when `clock` is set, what it answers.
  int64_t Now() override;
  void WriteConsole(uint32_t providerID, int level, const char* text) override;

  // Set before the core is used from other threads.
  std::function<int64_t()> clock;
  // Before the loop starts: Now stands still (at an hour) until advanced.
  void UseManualClock() {
    clockOffset_ = std::chrono::nanoseconds(std::chrono::hours(1)).count();
    manualClock_ = true;
  }
  void AdvanceClock(std::chrono::nanoseconds by) { clockOffset_ += by.count(); }
  // Before the core is used from other threads: Now, and the wall clock,
  // the sleeps and the waits of the core's clock, are those of `base`.
  void UseClock(Clock& base) {
    dvrcore::clock.UseBase(base);
    clock = [&base] { return base.SteadyNs(); };
  }

  std::vector<LogLine> Lines();
  // The texts of the lines that start with `prefix`.
  std::vector<std::string> LinesStartingWith(const std::string& prefix);
  // Index of the first line with this level and text, or -1.
  int IndexOf(int level, const std::string& text);
  // Waits (at most `timeout`) until `count` lines start with `prefix`.
  bool WaitForLines(const std::string& prefix, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  size_t QueueSize() { return eventQueue.Size(); }
  // A copy of the queued events (their payloads still belong to the core).
  std::vector<_EventParmsIn> Queue() { return eventQueue.Snapshot(); }

 private:
  std::atomic<bool> manualClock_{false};
  std::atomic<int64_t> clockOffset_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogLine> lines_;  // guarded by mutex_
};

// Replaces the payload allocator seam (and, if given, its free) for its
// lifetime, and puts back what it replaced.
class ScopedPayloadAllocator {
 public:
  explicit ScopedPayloadAllocator(PayloadAllocator allocate, PayloadFree release = nullptr);
  ~ScopedPayloadAllocator();
  ScopedPayloadAllocator(const ScopedPayloadAllocator&) = delete;
  ScopedPayloadAllocator& operator=(const ScopedPayloadAllocator&) = delete;

 private:
  PayloadAllocator savedAllocate_;
  PayloadFree savedFree_;
};

}  // namespace coretest
