#include "core/dvrcore.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>

#include "monitor/leak_report.h"

dvrcore* coreInstance = nullptr;

dvrcore::dvrcore(std::string canonicalExePath)
    : memoryMonitor(io, clock, throttlingEnabled, [this] { SendMemoryStatus(); }),
      leakTable(requests),
      exePath(std::move(canonicalExePath)) {
  coreInstance = this;
  SetCoreLogEntry(CoreEventForwarder);
  InitLevelTable(logLevels);
  InitLevelTable(defaultLogLevels);
}

dvrcore::~dvrcore() {
  // The leak report: written here, while every member (the level tables,
  // the sink) still lives, as one level-0 message of the core. Every plugin
  // has been unloaded, so the payloads no one released are freed too.
  const std::string leaks = LeakReportText(leakTable.StillHeld());
  if (!leaks.empty()) CORE_LOG(0, "%s", leaks.c_str());
  leakTable.FreeAll();
  // Packets that Start did not get to free (it never ran) are freed by
  // parentLink, events that no dispatch loop took by eventQueue.
}

int64_t CoreClock::SteadyNs() { return core_.Now(); }

int64_t dvrcore::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void dvrcore::WriteConsole(uint32_t providerID, int level, const char* text) {
  // The lock is held only to copy the name: the system log and the console
  // may block, and every logging thread comes through here.
  std::string name;
  const bool named = providerNames.Find(providerID, name);
  console.Write(named ? name.c_str() : nullptr, consoleOutput, parentLink.Background(), level,
                text);
}

void dvrcore::RequestStop() {
  {
    MutexLock lock(coreMutex);
    stopRequested = true;
  }
  eventQueue.Wake();
  coreCond.notify_one();
  // Request threads blocked until a keeper releases their previous payload
  // would otherwise hold the teardown for ever.
  requests.Stop();
}

extern "C" int CoreEventForwarder(_EventParmsIn* in, _EventParmsOut* out) noexcept {
  try {
    return coreInstance->PluginEvent(in, out);
  } catch (const std::bad_alloc&) {
    // The paths that allocate leave nothing behind when they throw; no
    // exception crosses into a plugin.
    out->result = DVR_RESULT_NO_MEMORY;
    return 0;
  }
}
