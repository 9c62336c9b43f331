// When core.xml is written as updates come: once shortly after a change,
// however many follow in that time, and at once at the teardown's finish;
// what it lists: the plugins as they were once open, whatever the teardown
// does to the table; and what a burst of updates costs the I/O thread when
// every sync is slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/xml_file.h"
#include "core/clock.h"
#include "core/config_glue.h"
#include "monitor/monitor.h"
#include "tests/config/config_fixture.h"
#include "tests/config/plugin_entries.h"
#include "tests/support/test_core.h"

namespace configtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kA = 0x00040000;      // a.so
constexpr uint32_t kEarly = 0x00080000;  // e.so, the plugin the teardown takes out first
constexpr uint32_t kW = 0x00050000;      // w.so
// The monitor's period, and how late a tick may come.
constexpr auto kTick = 100ms;
constexpr auto kLateness = 250ms;

std::string Update(uint32_t id, int level) {
  return "<Update Delta=\"1\"><Modules><Module><Plugin ID=\"" +
         std::to_string(static_cast<int32_t>(id)) + "\" LogLevel=\"" + std::to_string(level) +
         "\"/></Module></Modules></Update>";
}

// "file:LogLevel:OpenTimeMs" of each plugin entry of a configuration
// document, in document order; the core's own entry is left out.
std::vector<std::string> Entries(const std::string& text) {
  const auto plugins = PluginEntries(text);
  if (!plugins) return {"no parse"};
  std::vector<std::string> entries;
  for (auto plugin : *plugins) {
    entries.push_back(plugin["Filename"] + ":" + plugin["LogLevel"] + ":" + plugin["OpenTimeMs"]);
  }
  return entries;
}

class ConfigurationSaves : public ::testing::Test {
 protected:
  ConfigurationSaves() { core_.version = kCoreVersion; }

  void AddPlugin(uint32_t id, const std::string& fileName, int64_t openTimeMs = 0) {
    PLUGININFO plugin;
    plugin.fileName = fileName;
    plugin.loadOut.ID = id;
    plugin.openTimeMs = openTimeMs;
    core_.plugins.Append(std::move(plugin));
  }
  // The configuration documents published so far.
  std::vector<std::string> Published() {
    std::vector<std::string> documents;
    for (const _EventParmsIn& event : core_.Queue()) {
      if (event.eventType == DVR_EVENT_CONFIG) {
        documents.emplace_back(static_cast<const char*>(event.data), event.len);
      }
    }
    return documents;
  }

  WorkingDirectory dir_;
  coretest::TestCore core_{"/opt/dvr/bin/core"};
};

TEST_F(ConfigurationSaves, ChangesAreSavedOnceShortlyAfterAndEachIsPublished) {
  AddPlugin(kA, "a.so");
  KeepPluginEntries(core_);
  FilesSpy spy;
  for (const int level : {10, 20, 30}) ApplyConfigurationUpdate(core_, Update(kA, level));
  ApplyConfigurationUpdate(core_, Update(kA, 30));  // no change: neither published nor saved
  const std::vector<std::string> published = Published();
  ASSERT_EQ(published.size(), 3u);
  for (size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(Entries(published[i]),
              std::vector<std::string>{"a.so:" + std::to_string(10 * (i + 1)) + ":0"});
  }
  EXPECT_FALSE(dir_.Exists("core.xml"));

  // The save comes when the I/O context runs the timer: one for the three.
  core_.io.run();
  core_.io.restart();
  EXPECT_EQ(spy.Calls("create"), 1);
  EXPECT_EQ(Entries(dir_.Read("core.xml")), std::vector<std::string>{"a.so:30:0"});

  // The teardown's finish saves a waiting change at once, and every change
  // after it too.
  ApplyConfigurationUpdate(core_, Update(kA, 40));
  FinishConfigurationSaves(core_);
  EXPECT_EQ(spy.Calls("create"), 2);
  EXPECT_EQ(Entries(dir_.Read("core.xml")), std::vector<std::string>{"a.so:40:0"});
  ApplyConfigurationUpdate(core_, Update(kA, 50));
  EXPECT_EQ(spy.Calls("create"), 3);
  EXPECT_EQ(Entries(dir_.Read("core.xml")), std::vector<std::string>{"a.so:50:0"});
  EXPECT_EQ(Published().size(), 5u);
}

TEST_F(ConfigurationSaves, SavesListEveryPluginAsTheTableWasOnceOpenWhateverTheTeardownDid) {
  AddPlugin(kA, "a.so");
  AddPlugin(kEarly, "e.so", 1500);
  AddPlugin(kW, "w.so");
  KeepPluginEntries(core_);
  {
    // As the teardown does: e.so taken out, the rest in closing order.
    core_.plugins.TakeOut(1);
    core_.plugins.SortStable(
        [](const PLUGININFO& a, const PLUGININFO& b) { return a.fileName > b.fileName; });
  }
  ApplyConfigurationUpdate(core_, Update(kEarly, 60));
  ApplyConfigurationUpdate(core_, Update(kA, 20));
  FinishConfigurationSaves(core_);
  const std::vector<std::string> expected = {"a.so:20:0", "e.so:60:1500", "w.so:-1:0"};
  EXPECT_EQ(Entries(dir_.Read("core.xml")), expected);
  ASSERT_FALSE(Published().empty());
  EXPECT_EQ(Entries(Published().back()), expected);
}

// The monitor tick's starts, as the moments it reads the wall clock.
std::mutex tickMutex;
std::vector<Clock::time_point> ticks;
int64_t RecordTick() {
  std::lock_guard<std::mutex> lock(tickMutex);
  ticks.push_back(Clock::now());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// The platform's clocks, with each reading of the wall clock recorded.
class TickRecordingClock final : public ::Clock {
 public:
  int64_t SteadyNs() override { return SystemClock().SteadyNs(); }
  int64_t WallNs() override { return RecordTick(); }
  int64_t Sleep(int64_t ns) override { return SystemClock().Sleep(ns); }
  bool WaitUntil(Mutex& mutex, std::condition_variable& cond, int64_t deadlineNs) override
      REQUIRES(mutex) {
    return SystemClock().WaitUntil(mutex, cond, deadlineNs);
  }
};
TickRecordingClock tickRecordingClock;
size_t TickCount() {
  std::lock_guard<std::mutex> lock(tickMutex);
  return ticks.size();
}

// 1,000 level-changing updates handed over at once, as the dispatch loop
// hands them over, while every sync takes 10 ms longer: the monitor tick
// (every 100 ms on the same I/O thread) is never more than 250 ms late, and
// the burst costs a few saves, not one each. Each update is still published,
// and the last one's level reaches core.xml.
TEST_F(ConfigurationSaves, ABurstOfUpdatesWithSlowSyncsLeavesTheMonitorTickOnTime) {
  constexpr int kUpdates = 1000;
  AddPlugin(kA, "a.so");
  AddPlugin(kW, "w.so");
  KeepPluginEntries(core_);
  core_.throttlingEnabled = false;  // the tick reads the wall clock once and nothing else
  FilesSpy spy;
  spy.SlowSyncs(10ms);
  core_.UseClock(tickRecordingClock);
  ticks.clear();

  auto work = boost::asio::make_work_guard(core_.io);
  std::thread ioThread([this] { core_.io.run(); });
  boost::asio::post(core_.io, [this] {
    core_.memoryMonitor.monitorTimer.expires_after(kTick);
    core_.memoryMonitor.Arm();
  });
  const auto waitFor = [](const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(waitFor([] { return TickCount() >= 3; }, 30s));

  const auto burst = Clock::now();
  // Consecutive levels always differ: every update changes a.so's level.
  for (int i = 1; i <= kUpdates; ++i) QueueConfigurationUpdate(core_, Update(kA, i % 101));
  const bool applied = waitFor([this] { return core_.QueueSize() >= kUpdates; }, 120s);
  const auto burstEnd = Clock::now();
  const std::string last = "a.so:" + std::to_string(kUpdates % 101) + ":0";
  const bool saved = waitFor(
      [&] {
        const std::vector<std::string> entries = Entries(dir_.Read("core.xml"));
        return !entries.empty() && entries[0] == last;
      },
      30s);
  const size_t ticksAfter = TickCount() + 2;
  waitFor([&] { return TickCount() >= ticksAfter; }, 30s);
  boost::asio::post(core_.io, [this] {
    core_.memoryMonitor.Stop();
    core_.io.stop();
  });
  ioThread.join();

  ASSERT_TRUE(applied) << core_.QueueSize() << " of " << kUpdates << " published";
  EXPECT_TRUE(saved) << dir_.Read("core.xml");
  const std::vector<std::string> published = Published();
  ASSERT_EQ(published.size(), static_cast<size_t>(kUpdates));
  for (int i = 1; i <= kUpdates; ++i) {
    const std::vector<std::string> entries = Entries(published[i - 1]);
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(entries[0], "a.so:" + std::to_string(i % 101) + ":0") << "document " << i;
  }

  // How late each tick came: its start after the one before, less the
  // period. The gap also holds the earlier tick's own run, which only makes
  // the measure stricter.
  auto latest = Clock::duration::zero();
  for (size_t i = 1; i < ticks.size(); ++i) {
    latest = std::max(latest, ticks[i] - ticks[i - 1] - kTick);
  }
  EXPECT_LE(latest, kLateness)
      << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count() << " ms late";
  // Saves: at most one per delay over the burst, plus the last one.
  const auto burstMs = std::chrono::duration_cast<std::chrono::milliseconds>(burstEnd - burst);
  EXPECT_LE(spy.Calls("create"), burstMs / kSaveDelay + 2) << burstMs.count() << " ms of burst";
  std::printf("%d updates in %lld ms, %d saves, the latest tick %lld ms late\n", kUpdates,
              static_cast<long long>(burstMs.count()), spy.Calls("create"),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(latest).count()));
}

}  // namespace
}  // namespace configtest
