/*
 * Backs the clock seam with the platform's own calls through one shared, stateless object, and
 * builds a full sleep by feeding each interrupted sleep's remainder back in.
 */
#include "core/clock.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace {

constexpr int64_t kClockSecondNs = 1'000'000'000;

class PlatformClock final : public Clock {
 public:
  int64_t SteadyNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t WallNs() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * kClockSecondNs + now.tv_nsec;
  }
  int64_t Sleep(int64_t ns) override {
    if (ns <= 0) return 0;
    // nanosleep rejects a nanosecond part of a second or more, so 1'500'000'000 splits into 1 s
    // and 500'000'000 ns.
    timespec left{static_cast<time_t>(ns / kClockSecondNs), static_cast<long>(ns % kClockSecondNs)};
    // Any failure but EINTR answers 0, which ends SleepFully's loop.
    if (nanosleep(&left, &left) == 0 || errno != EINTR) return 0;
    return static_cast<int64_t>(left.tv_sec) * kClockSecondNs + left.tv_nsec;
  }
  bool WaitUntil(Mutex& mutex, std::condition_variable& cond, int64_t deadlineNs) override
      REQUIRES(mutex) {
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    const bool woken = cond.wait_until(lock, deadline) == std::cv_status::no_timeout;
    // The caller still owns the adopted mutex; without this the destructor would unlock it.
    lock.release();
    return woken;
  }
};

}  // namespace

void SleepFully(Clock& clock, int64_t ns) {
  // Zero or negative `ns` returns without sleeping.
  for (int64_t left = ns; left > 0;) left = clock.Sleep(left);
}

Clock& SystemClock() {
  static PlatformClock clock;
  return clock;
}
