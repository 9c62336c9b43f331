// The core's sink as every logging thread reaches it: a system log that
// blocks holds up the thread that waits for it, and no other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/dvrcore.h"

namespace {

using namespace std::chrono_literals;

// The system log, stopped at its first call until released.
struct BlockedLog {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};
BlockedLog blocked;

void BlockingSyslog(const char*) {
  std::unique_lock<std::mutex> lock(blocked.mutex);
  blocked.entered = true;
  blocked.changed.notify_all();
  // Bounded, so that a fault makes the test fail rather than hang.
  blocked.changed.wait_for(lock, 60s, [] { return blocked.released; });
}

// The core's own WriteConsole, not a capture of it.
class SinkCore : public dvrcore {
 public:
  SinkCore() : dvrcore("/nonexistent/bin/core") {
    providerNames.Set(kCoreProviderID, "core");
    providerNames.Set(0x00010000u, "camera");
  }
};

TEST(WriteConsole, ASystemLogThatBlocksHoldsUpNoOtherLoggingThread) {
  const ConsoleSink::SyslogFn saved = SystemLog();
  SystemLog() = BlockingSyslog;
  SinkCore core;
  std::thread critical([&] { core.WriteConsole(kCoreProviderID, 100, "critical"); });
  {
    std::unique_lock<std::mutex> lock(blocked.mutex);
    ASSERT_TRUE(blocked.changed.wait_for(lock, 20s, [] { return blocked.entered; }));
  }
  // Another thread's line, and a line of a provider without a name.
  auto other = std::async(std::launch::async, [&] {
    core.WriteConsole(0x00010000u, 50, "warning");
    core.WriteConsole(0x00020000u, 25, "status");
  });
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready)
      << "a line waited for another thread's system log";
  {
    std::lock_guard<std::mutex> lock(blocked.mutex);
    blocked.released = true;
  }
  blocked.changed.notify_all();
  critical.join();
  other.wait();
  SystemLog() = saved;
}

}  // namespace
