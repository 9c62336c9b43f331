#include "core/dvrcore.h"

#include <chrono>
#include <limits>

dvrcore* coreInstance = nullptr;

namespace {

// Construction time + 100 ms on the steady clock, saturating instead of
// overflowing.
boost::asio::steady_timer::time_point FirstMonitorExpiry() {
  using Clock = boost::asio::steady_timer::clock_type;
  const auto now = Clock::now();
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100));
  if (now > Clock::time_point::max() - step) return Clock::time_point::max();
  return now + step;
}

}  // namespace

dvrcore::dvrcore(std::string canonicalExePath)
    : monitorTimer(io), ipcSocket(io), leakTable(requests), exePath(std::move(canonicalExePath)) {
  monitorTimer.expires_at(FirstMonitorExpiry());
  coreInstance = this;
  InitLevelTable(logLevels);
  InitLevelTable(defaultLogLevels);
}

dvrcore::~dvrcore() = default;

int64_t dvrcore::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void dvrcore::SendMemoryStatus() {
  // Filled in by the memory monitor.
}

void dvrcore::WriteConsole(uint32_t providerID, int level, const char* text) {
  std::lock_guard<std::mutex> names(providerNamesMutex);
  console.Write(providerNames, consoleOutput, background.load(), providerID, level, text);
}

void dvrcore::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(coreMutex);
    stopRequested = true;
  }
  coreCond.notify_one();
}

extern "C" int CoreEventForwarder(_EventParmsIn* in, _EventParmsOut* out) noexcept {
  return coreInstance->PluginEvent(in, out);
}
