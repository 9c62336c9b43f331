// The monitor tick: the memory limit, the report of changes of the system
// time, the once-a-wall-second measurement and throttling, the usage report.
// I/O thread.
#include "monitor/monitor.h"

#include <unistd.h>

#include <chrono>

#include "config/settings.h"
#include "core/files.h"
#include "log/core_log.h"
#include "monitor/clock_change.h"

namespace {

constexpr int64_t kTickNs = 100'000'000;
constexpr int64_t kUsageReportNs = 60'000'000'000;
constexpr int64_t kMiB = 1'048'576;

long PageSize() { return sysconf(_SC_PAGESIZE); }
// Whole seconds since the epoch of a wall-clock reading, rounded down.
int64_t WallSeconds(int64_t wallNs) {
  return wallNs / kSecondNs - (wallNs % kSecondNs < 0 ? 1 : 0);
}

// Now + 100 ms on the timer's clock, saturating instead of overflowing.
boost::asio::steady_timer::time_point NextExpiry() {
  using TimerClock = boost::asio::steady_timer::clock_type;
  const auto now = TimerClock::now();
  const auto step =
      std::chrono::duration_cast<TimerClock::duration>(std::chrono::nanoseconds(kTickNs));
  if (now > TimerClock::time_point::max() - step) return TimerClock::time_point::max();
  return now + step;
}

}  // namespace

MonitorPlatform& Monitor() {
  static MonitorPlatform platform{ReadWholeFile, PageSize};
  return platform;
}

size_t ResidentBytes() {
  std::string text;
  if (!Monitor().readFile("/proc/self/statm", text)) return 0;
  return ResidentBytesFromStatm(text, Monitor().pageSize());
}

namespace monitor {

MemoryMonitor::MemoryMonitor(boost::asio::io_context& io, Clock& clock,
                             const bool& throttlingEnabled, std::function<void()> sendMemoryStatus)
    : monitorTimer(io),
      clock_(clock),
      throttlingEnabled_(throttlingEnabled),
      sendMemoryStatus_(std::move(sendMemoryStatus)) {
  monitorTimer.expires_at(NextExpiry());
}

void MemoryMonitor::Arm() {
  monitorTimer.async_wait([this](const boost::system::error_code& error) { Tick(error); });
}

void MemoryMonitor::Stop() {
  monitorState.stopped = true;
  monitorTimer.cancel();
}

void MemoryMonitor::ThrottleDecision(bool overLimit) {
  ThrottleState state{throttled.load(), throttledSince};
  const ThrottleChange change = DecideThrottling(state, overLimit, clock_.SteadyNs());
  throttled = state.throttled;  // at once, in both directions
  throttledSince = state.throttledSince;
  if (change == ThrottleChange::kLow) {
    CORE_LOG(50, "available system memory is low, throttling video");
    sendMemoryStatus_();
  } else if (change == ThrottleChange::kOk) {
    CORE_LOG(50, "available system memory ok, not throttling video");
    sendMemoryStatus_();
  }
}

void MemoryMonitor::Tick(const boost::system::error_code& error) {
  if (error || monitorState.stopped) return;  // cancelled: the tick sequence ends
  MonitorState& state = monitorState;
  if (state.memoryLimit == 0) {
    state.memoryLimit = kMemoryLimit;
    CORE_LOG(0, "memory limit set to %zu", state.memoryLimit);
  }

  const int64_t wallNs = clock_.WallNs();
  const int64_t steadyNs = clock_.SteadyNs();
  const int64_t now = WallSeconds(wallNs);
  if (state.lastWallTime != 0) {
    const int64_t change =
        ClockChangeSeconds(state.lastWallNs, wallNs, state.lastTickSteadyNs, steadyNs);
    if (IsReportedClockChange(change)) {
      CORE_LOG(50, "system time changed by %lld seconds", static_cast<long long>(change));
    }
  } else if (throttlingEnabled_) {
    sendMemoryStatus_();
  }

  // At most once a wall-clock second, and always on the first tick.
  if (throttlingEnabled_ && now != state.lastWallTime) {
    const size_t usage = ResidentBytes();
    ThrottleDecision(usage > state.memoryLimit);
    if (clock_.SteadyNs() - state.lastUsageReport >= kUsageReportNs) {
      const long long change =
          (static_cast<int64_t>(usage) - static_cast<int64_t>(state.lastReportedUsage)) / kMiB;
      CORE_LOG(25, "memory usage changed %lldMB (total usage: %zuMB)", change,
               usage / static_cast<size_t>(kMiB));
      state.lastReportedUsage = usage;
      state.lastUsageReport = clock_.SteadyNs();
    }
  }
  state.lastWallTime = now;
  state.lastWallNs = wallNs;
  state.lastTickSteadyNs = steadyNs;

  monitorTimer.cancel();
  monitorTimer.expires_at(NextExpiry());
  Arm();
}

void MemoryMonitor::BuildStatus(TiXmlDocument& document) {
  BuildMemoryStatus(throttled.load(), WallSeconds(clock_.WallNs()), document);
}

}  // namespace monitor
