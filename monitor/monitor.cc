// The monitor tick: filled in by the memory monitor work. Until then the
// first tick ends without re-arming.
#include "monitor/monitor.h"

#include <time.h>
#include <unistd.h>

#include <chrono>

#include "core/files.h"
#include "core/dvrcore.h"

namespace {

long PageSize() { return sysconf(_SC_PAGESIZE); }
int64_t WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MonitorPlatform& Monitor() {
  static MonitorPlatform platform{ReadWholeFile, PageSize, WallClockSeconds, SteadyNs};
  return platform;
}

void MonitorTick(dvrcore&, const boost::system::error_code&) {}
