// The memory side of the monitor as plain code: the resident size from the
// text of /proc/self/statm, and the throttling decision as a function of
// the measurement, the state and the time. Any thread; no core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

// The resident set of a /proc/self/statm text ("%lu %lu": total and
// resident, in pages) in bytes; 0 pages when fewer than two numbers read.
size_t ResidentBytesFromStatm(const std::string& text, long pageSize);

// Throttling: `throttled` follows every measurement; `throttledSince` is the
// time of the latest measurement over the limit, or the largest value while
// not throttling.
inline constexpr int64_t kNotThrottling = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kThrottleHoldNs = 60'000'000'000;

struct ThrottleState {
  bool throttled = false;
  int64_t throttledSince = kNotThrottling;
};

// What a decision asks the monitor to say.
enum class ThrottleChange {
  kNone,
  kLow,  // throttling begins: "available system memory is low, throttling video"
  kOk,   // 60 s at or below the limit: "available system memory ok, not throttling video"
};

// One measurement at steady time `nowNs`: over the limit or not.
ThrottleChange DecideThrottling(ThrottleState& state, bool overLimit, int64_t nowNs);

// The tick's own state, one per core (I/O thread only).
struct MonitorState {
  size_t memoryLimit = 0;        // set on the first tick
  int64_t lastWallTime = 0;      // seconds since the epoch; 0: no tick yet
  int64_t lastWallNs = 0;        // the same reading in nanoseconds
  int64_t lastTickSteadyNs = 0;  // the steady clock at that reading
  int64_t lastUsageReport = 0;   // steady ns; the clock's zero point at first
  size_t lastReportedUsage = 0;
  bool stopped = false;  // the teardown ended the tick sequence
};

// 190 MiB: above this resident size, media frames are turned away.
inline constexpr size_t kMemoryLimit = 199'229'440;
