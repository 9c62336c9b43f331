/*
 * Turns statm text into bytes and over-limit measurements into throttling changes, keeping no
 * state outside the caller's ThrottleState.
 */
#include "monitor/throttling.h"

#include <cstdio>

size_t ResidentBytesFromStatm(const std::string& text, long pageSize) {
  unsigned long total = 0, resident = 0;
  if (std::sscanf(text.c_str(), "%lu %lu", &total, &resident) < 2) resident = 0;
  // A page size of -1, sysconf's failure value, gives 0 bytes instead of wrapping to a huge size.
  return static_cast<size_t>(resident) * static_cast<size_t>(pageSize > 0 ? pageSize : 0);
}

ThrottleChange DecideThrottling(ThrottleState& state, bool overLimit, int64_t nowNs) {
  state.throttled = overLimit;
  if (overLimit) {
    const bool starting = state.throttledSince == kNotThrottling;
    // Every over-limit measurement restarts the hold: after ones at 0 s and 50 s, kOk comes at 110
    // s at the earliest.
    state.throttledSince = nowNs;
    return starting ? ThrottleChange::kLow : ThrottleChange::kNone;
  }
  // Also covers "not throttling": nothing is later than the largest value.
  if (nowNs - kThrottleHoldNs < state.throttledSince) return ThrottleChange::kNone;
  state.throttledSince = kNotThrottling;
  return ThrottleChange::kOk;
}
