/*
 * Subtracts the steady clock's movement from the wall clock's and rounds the rest to whole
 * seconds, clamping each subtraction at the 64-bit limits.
 */
#include "monitor/clock_change.h"

#include <limits>

namespace {

// a - b, held at the range's ends instead of overflowing.
int64_t SaturatingDifference(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // Subtracting a negative b can only overflow upward, any other b only downward.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

int64_t ClockChangeSeconds(int64_t wallBeforeNs, int64_t wallNowNs, int64_t steadyBeforeNs,
                           int64_t steadyNowNs) {
  const int64_t change = SaturatingDifference(SaturatingDifference(wallNowNs, wallBeforeNs),
                                              SaturatingDifference(steadyNowNs, steadyBeforeNs));
  // Rounding after the division cannot overflow, even for a clamped change. 1.5 s splits into 1
  // and 0.5 s and gives 2; -1.5 s gives -2.
  const int64_t seconds = change / kSecondNs;
  const int64_t rest = change % kSecondNs;  // the sign of `change`
  if (rest >= kSecondNs / 2) return seconds + 1;
  if (rest <= -kSecondNs / 2) return seconds - 1;
  return seconds;
}
