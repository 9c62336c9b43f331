// The clock-change check of the monitor tick as plain code: how far the
// system time was changed between two ticks. Any thread; no core.
#pragma once

#include <cstdint>

inline constexpr int64_t kSecondNs = 1'000'000'000;

// The change of the system time between two ticks, in whole seconds: how
// far the wall clock moved minus how far the steady clock moved, both in
// nanoseconds, rounded to the nearest second (halves away from zero). A
// tick that comes late moves both clocks alike, which is no change. 64-bit
// arithmetic throughout, saturating at its range.
int64_t ClockChangeSeconds(int64_t wallBeforeNs, int64_t wallNowNs, int64_t steadyBeforeNs,
                           int64_t steadyNowNs);

// Changes of more than one second, either way, are reported.
inline bool IsReportedClockChange(int64_t seconds) { return seconds > 1 || seconds < -1; }
