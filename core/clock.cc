#include "core/clock.h"

#include <time.h>

#include <chrono>

namespace {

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
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
};

}  // namespace

Clock& SystemClock() {
  static PlatformClock clock;
  return clock;
}
