// The clock-change check as plain code: the wall clock against the steady
// clock between two ticks.
#include "monitor/clock_change.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Checks by how many whole seconds the wall clock moved otherwise than the steady clock between
// two readings, and whether such a change is reported. ClockChangeSeconds takes both wall
// readings, then both steady ones, in nanoseconds, and its result alone goes to
// IsReportedClockChange. One test walks a table of movements, the other uses readings at the ends
// of the 64-bit range.
constexpr int64_t kMs = 1'000'000;
// Leaves room for the largest case: 2^32 s adds about 4.3e18 ns to 1.7e18, still below the 64-bit
// limit of about 9.2e18.
constexpr int64_t kWall = 1'700'000'000 * kSecondNs;
constexpr int64_t kSteady = 5'000 * kSecondNs;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Halves round away from zero, so 1.5 s gives 2 and -1.5 s gives -2, both reported, while 1.4 s
// gives 1 and is not. Wall 2 s against steady 5 s gives -3.
TEST(ClockChange, TheWallClockAgainstTheSteadyClock) {
  const struct {
    const char* label;
    int64_t wallMoved;    // ns
    int64_t steadyMoved;  // ns
    int64_t seconds;
    bool reported;
  } cases[] = {
      {"an ordinary tick", 100 * kMs, 100 * kMs, 0, false},
      {"a tick 31 s late", 31 * kSecondNs + 40 * kMs, 31 * kSecondNs + 40 * kMs, 0, false},
      {"a tick an hour late", 3600 * kSecondNs, 3600 * kSecondNs + 3 * kMs, 0, false},
      {"set on by exactly 1 s", kSecondNs + 100 * kMs, 100 * kMs, 1, false},
      {"set back by exactly 1 s", -kSecondNs + 100 * kMs, 100 * kMs, -1, false},
      {"set on by 2 s", 2 * kSecondNs + 100 * kMs, 100 * kMs, 2, true},
      {"set on by 2 s, a hair short", 2 * kSecondNs - 1, 0, 2, true},
      {"set on by 1.4 s", 1400 * kMs, 0, 1, false},
      {"set on by 1.5 s", 1500 * kMs, 0, 2, true},
      {"set back by 10 s", -10 * kSecondNs + 100 * kMs, 100 * kMs, -10, true},
      {"set back by 1.5 s", -1500 * kMs, 0, -2, true},
      {"set back by 3 s during a late tick", 2 * kSecondNs, 5 * kSecondNs, -3, true},
      {"set on by 2^31 - 1 s", (int64_t{1} << 31) * kSecondNs - kSecondNs, 0,
       (int64_t{1} << 31) - 1, true},
      {"set on by 2^31 s", (int64_t{1} << 31) * kSecondNs, 0, int64_t{1} << 31, true},
      {"set back by 2^31 + 1 s", -((int64_t{1} << 31) + 1) * kSecondNs, 0,
       -((int64_t{1} << 31) + 1), true},
      {"set on by 2^32 s", (int64_t{1} << 32) * kSecondNs, 0, int64_t{1} << 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t seconds =
        ClockChangeSeconds(kWall, kWall + c.wallMoved, kSteady, kSteady + c.steadyMoved);
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(IsReportedClockChange(seconds), c.reported);
  }
}

TEST(ClockChange, ReadingsAtTheEndsOfTheRangeSaturate) {
  constexpr int64_t kMostSeconds = 9'223'372'037;  // (2^63 - 1) ns, rounded
  // The true difference is 2^64 - 1 ns, which does not fit in 64 signed bits, so it must be
  // clamped rather than wrap.
  EXPECT_EQ(ClockChangeSeconds(kMin, kMax, 0, 0), kMostSeconds);
  EXPECT_EQ(ClockChangeSeconds(kMax, kMin, 0, 0), -kMostSeconds);
  // The steady movement is subtracted, so a full forward run of that clock alone gives the
  // negative limit.
  EXPECT_EQ(ClockChangeSeconds(0, 0, kMin, kMax), -kMostSeconds);
  EXPECT_EQ(ClockChangeSeconds(kMin, kMax, kMax, kMin), kMostSeconds);
}

}  // namespace
