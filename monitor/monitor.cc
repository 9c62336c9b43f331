// The monitor tick over the core's members: the memory limit, the report of
// changes of the system time, the once-a-wall-second measurement and throttling, the usage
// report, the memory status document. I/O thread.
#include "monitor/monitor.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "config/config.h"
#include "config/settings.h"
#include "core/dvrcore.h"
#include "core/files.h"
#include "monitor/clock_change.h"
#include "monitor/throttling.h"

namespace {

constexpr int64_t kTickNs = 100'000'000;
constexpr int64_t kUsageReportNs = 60'000'000'000;
constexpr int64_t kMiB = 1'048'576;

long PageSize() { return sysconf(_SC_PAGESIZE); }
int64_t WallClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kSecondNs + now.tv_nsec;
}
// Whole seconds since the epoch of a wall-clock reading, rounded down.
int64_t WallSeconds(int64_t wallNs) {
  // Division truncates toward zero, so a negative reading with a remainder needs one less: -1.5 s
  // gives -1, then -2.
  return wallNs / kSecondNs - (wallNs % kSecondNs < 0 ? 1 : 0);
}
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Now + 100 ms on the timer's clock, saturating instead of overflowing.
boost::asio::steady_timer::time_point NextExpiry() {
  using Clock = boost::asio::steady_timer::clock_type;
  const auto now = Clock::now();
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(kTickNs));
  // Compares with the maximum less the step, because now + step could itself overflow.
  if (now > Clock::time_point::max() - step) return Clock::time_point::max();
  return now + step;
}

// Stores the new state in the core before it logs or sends anything, because SendMemoryStatus
// reads core.throttled for its document. The status goes out only when the decision reports a
// change.
void ThrottleDecision(dvrcore& core, bool overLimit) {
  ThrottleState state{core.throttled.load(), core.throttledSince};
  const ThrottleChange change = DecideThrottling(state, overLimit, core.Now());
  core.throttled = state.throttled;  // at once, in both directions
  core.throttledSince = state.throttledSince;
  if (change == ThrottleChange::kLow) {
    CORE_LOG(50, "available system memory is low, throttling video");
    core.SendMemoryStatus();
  } else if (change == ThrottleChange::kOk) {
    CORE_LOG(50, "available system memory ok, not throttling video");
    core.SendMemoryStatus();
  }
}

}  // namespace

// Returned by reference, so a replaced reader or clock serves every later call in the tick.
MonitorPlatform& Monitor() {
  static MonitorPlatform platform{ReadWholeFile, PageSize, WallClockNs, SteadyNs};
  return platform;
}

// An unreadable statm counts as 0 bytes, which is never over the limit.
size_t ResidentBytes() {
  std::string text;
  if (!Monitor().readFile("/proc/self/statm", text)) return 0;
  return ResidentBytesFromStatm(text, Monitor().pageSize());
}

// Runs one tick, then arms the timer with itself as the handler. The handler holds a reference to
// the core, which must therefore outlive it. The previous tick's readings stay in the state until
// the comparisons are done and are overwritten just before the timer is armed.
void MonitorTick(dvrcore& core, const boost::system::error_code& error) {
  // Cancelling a timer does not reach a handler already queued to run, which still arrives without
  // an error; the stopped flag ends that one.
  if (error || core.monitorState.stopped) return;  // cancelled: the tick sequence ends
  MonitorState& state = core.monitorState;
  if (state.memoryLimit == 0) {
    state.memoryLimit = kMemoryLimit;
    CORE_LOG(0, "memory limit set to %zu", state.memoryLimit);
  }

  const int64_t wallNs = Monitor().wallClockNs();
  const int64_t steadyNs = Monitor().steadyNs();
  const int64_t now = WallSeconds(wallNs);
  if (state.lastWallTime != 0) {
    // With 100 ms of steady time and 3.1 s of wall time between two ticks the change is 3 and is
    // logged; a change of 1 is not.
    const int64_t change =
        ClockChangeSeconds(state.lastWallNs, wallNs, state.lastTickSteadyNs, steadyNs);
    if (IsReportedClockChange(change)) {
      CORE_LOG(50, "system time changed by %lld seconds", static_cast<long long>(change));
    }
  } else if (core.throttlingEnabled) {
    core.SendMemoryStatus();
  }

  // At most once a wall-clock second, and always on the first tick.
  if (core.throttlingEnabled && now != state.lastWallTime) {
    const size_t usage = ResidentBytes();
    ThrottleDecision(core, usage > state.memoryLimit);
    // The minute is measured on the steady clock, so setting the system time neither hastens nor
    // delays the report.
    if (Monitor().steadyNs() - state.lastUsageReport >= kUsageReportNs) {
      // Both values become signed first, so a fall comes out negative: from 50 MiB to 47.5 MiB
      // gives -2, truncated toward zero.
      const long long change =
          (static_cast<int64_t>(usage) - static_cast<int64_t>(state.lastReportedUsage)) / kMiB;
      CORE_LOG(25, "memory usage changed %lldMB (total usage: %zuMB)", change,
               usage / static_cast<size_t>(kMiB));
      state.lastReportedUsage = usage;
      state.lastUsageReport = Monitor().steadyNs();
    }
  }
  // Saved even with throttling off, since the clock check runs either way.
  state.lastWallTime = now;
  state.lastWallNs = wallNs;
  state.lastTickSteadyNs = steadyNs;

  // A wait still pending ends with an error, and its handler returns without arming another.
  core.monitorTimer.cancel();
  core.monitorTimer.expires_at(NextExpiry());
  core.monitorTimer.async_wait(
      [&core](const boost::system::error_code& next) { MonitorTick(core, next); });
}

void dvrcore::SendMemoryStatus() {
  TiXmlDocument document;
  BuildMemoryStatus(throttled.load(), WallSeconds(Monitor().wallClockNs()), document);
  PublishDocument(document, DVR_EVENT_CLASS_4);
}
