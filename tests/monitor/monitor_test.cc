// The monitor tick over a core, on a clock the test moves and with the
// resident size steered: the limit, the measurement once a wall second,
// throttling and its documents, the usage report, clock jumps, and
// throttling switched off.
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/monitor_glue.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_core.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr size_t kLimit = 199'229'440;
constexpr long kPage = 4096;

// The resident size as the test sets it, in bytes.
size_t resident = 0;

MonitorPlatform FakePlatform() {
  MonitorPlatform fake{};
  fake.readFile = [](const char*, std::string& text) {
    text = "100000 " + std::to_string(resident / kPage) + " 10 1 0 50 0\n";
    return true;
  };
  fake.pageSize = [] { return kPage; };
  return fake;
}

class MonitorTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resident = 0;
    saved_ = Monitor();
    Monitor() = FakePlatform();
    core_.logLevels[0] = 0;  // the level-0 lines are wanted
    core_.UseClock(clock_);
  }
  void TearDown() override { Monitor() = saved_; }

  // One tick at `wall` seconds (steady time moves with it) with `bytes`
  // resident.
  void TickAt(int64_t wall, size_t bytes) {
    clock_.SetWallNs(wall * kSecond);
    clock_.SetSteadyNs((wall - 1'700'000'000 + 1000) * kSecond);
    resident = bytes;
    MonitorTick(core_, {});
  }
  // One tick `steadyNs` after the last on the steady clock, at `wall`
  // seconds and `wallFraction` ns on the wall clock.
  void TickAfter(int64_t steadyNs, int64_t wall, int64_t wallFraction = 0) {
    clock_.SetSteadyNs(clock_.SteadyNs() + steadyNs);
    clock_.SetWallNs(wall * kSecond + wallFraction);
    MonitorTick(core_, {});
  }
  std::vector<std::string> Lines(int level) {
    std::vector<std::string> texts;
    for (const auto& line : core_.Lines()) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }
  // The memory status documents published so far.
  std::vector<std::string> Documents() {
    std::vector<std::string> documents;
    for (const _EventParmsIn& event : core_.Queue()) {
      if (event.eventType == DVR_EVENT_CLASS_4) {
        documents.emplace_back(static_cast<const char*>(event.data), event.len);
      }
    }
    return documents;
  }
  static std::string Status(int throttling, int64_t wall) {
    return "<?xml ?><Ovix><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" Time=\"" + std::to_string(wall) + "\" /></Ovix>";
  }

  coretest::TestClock clock_;  // outlives core_, which reads it
  coretest::TestCore core_;

 private:
  MonitorPlatform saved_{};
};

TEST_F(MonitorTickTest, TheFirstTickSetsTheLimitAndSendsAStatusBeforeMeasuring) {
  TickAt(1'700'000'000, kLimit);
  EXPECT_EQ(Lines(0), std::vector<std::string>{"memory limit set to 199229440"});
  EXPECT_EQ(Documents(), std::vector<std::string>{Status(0, 1'700'000'000)});
  EXPECT_FALSE(core_.memoryMonitor.throttled);  // exactly the limit is not over it
  EXPECT_EQ(Lines(25), std::vector<std::string>{"memory usage changed 190MB (total usage: 190MB)"});
  TickAt(1'700'000'001, kLimit + kPage);  // one page more is
  EXPECT_TRUE(core_.memoryMonitor.throttled);
  EXPECT_EQ(Lines(50),
            std::vector<std::string>{"available system memory is low, throttling video"});
  EXPECT_EQ(Documents().back(), Status(1, 1'700'000'001));
  EXPECT_EQ(Lines(0).size(), 1u);  // the limit is logged once
}

TEST_F(MonitorTickTest, OkComesSixtySecondsAfterTheLastMeasurementOverTheLimit) {
  TickAt(1'700'000'000, kLimit + kPage);
  ASSERT_TRUE(core_.memoryMonitor.throttled);
  TickAt(1'700'000'001, 1000);
  EXPECT_FALSE(core_.memoryMonitor.throttled);  // at once
  for (int64_t s = 2; s < 60; ++s) TickAt(1'700'000'000 + s, 1000);
  const auto warnings = Lines(50);
  EXPECT_EQ(warnings, std::vector<std::string>{"available system memory is low, throttling video"});
  const size_t documents = Documents().size();
  TickAt(1'700'000'060, 1000);
  EXPECT_EQ(Lines(50).back(), "available system memory ok, not throttling video");
  EXPECT_EQ(Documents().size(), documents + 1);
  EXPECT_EQ(Documents().back(), Status(0, 1'700'000'060));
}

TEST_F(MonitorTickTest, MeasuresOnceAWallSecondAndReportsUseOnceAMinute) {
  TickAt(1'700'000'000, 100 << 20);
  resident = kLimit + kPage;  // the same wall second: no measurement
  MonitorTick(core_, {});
  EXPECT_FALSE(core_.memoryMonitor.throttled);
  TickAt(1'700'000'030, 100 << 20);
  TickAt(1'700'000'060, 150 << 20);
  EXPECT_EQ(Lines(25),
            (std::vector<std::string>{"memory usage changed 100MB (total usage: 100MB)",
                                      "memory usage changed 50MB (total usage: 150MB)"}));
  TickAt(1'700'000'120, 110 << 20);
  EXPECT_EQ(Lines(25).back(), "memory usage changed -40MB (total usage: 110MB)");
}

// A change of the system time is the wall clock moving otherwise than the
// steady clock between two ticks.
TEST_F(MonitorTickTest, WallClockJumpsOfMoreThanASecondAreReported) {
  constexpr int64_t kTick = 100'000'000;
  TickAt(1'700'000'000, 1000);
  TickAfter(kTick, 1'700'000'001, kTick);  // set on by exactly one second: never
  TickAfter(kTick, 1'700'000'003, 2 * kTick);
  TickAfter(kTick, 1'699'999'993, 3 * kTick);
  EXPECT_EQ(Lines(50), (std::vector<std::string>{"system time changed by 2 seconds",
                                                 "system time changed by -10 seconds"}));
}

// A tick that comes late, by as much on both clocks, is no change of the
// system time, however late.
TEST_F(MonitorTickTest, ALateTickIsNoClockChange) {
  constexpr int64_t kLate = 31 * kSecond + 250'000'000;
  TickAt(1'700'000'000, 1000);
  TickAfter(kLate, 1'700'000'031, 250'000'000);
  TickAfter(3600 * kSecond, 1'700'003'631, 250'000'000);
  EXPECT_TRUE(Lines(50).empty()) << Lines(50)[0];
  // The wall clock set on by 5 s during a late tick is a change of 5 s.
  TickAfter(kLate, 1'700'003'667, 500'000'000);
  EXPECT_EQ(Lines(50), std::vector<std::string>{"system time changed by 5 seconds"});
}

// Changes of 2^31 s and more read in full, either way.
TEST_F(MonitorTickTest, ChangesBeyondThirtyTwoBitsAreReportedInFull) {
  TickAt(1'700'000'000, 1000);
  TickAfter(0, 1'700'000'000 + (int64_t{1} << 31));
  TickAfter(0, 1'700'000'000 + (int64_t{1} << 31) - (int64_t{1} << 32));
  TickAfter(0, 1'700'000'000 + (int64_t{1} << 31) - 1);
  EXPECT_EQ(Lines(50), (std::vector<std::string>{"system time changed by 2147483648 seconds",
                                                 "system time changed by -4294967296 seconds",
                                                 "system time changed by 4294967295 seconds"}));
}

TEST_F(MonitorTickTest, WithThrottlingOffOnlyTheLimitAndTheClockAreWatched) {
  core_.throttlingEnabled = false;
  TickAt(1'700'000'000, kLimit * 2);
  TickAt(1'700'000'001, kLimit * 2);
  TickAfter(kSecond, 1'700'000'011);  // set on by 9 s
  EXPECT_FALSE(core_.memoryMonitor.throttled);
  EXPECT_TRUE(Documents().empty());
  EXPECT_TRUE(Lines(25).empty());
  EXPECT_EQ(Lines(0), std::vector<std::string>{"memory limit set to 199229440"});
  EXPECT_EQ(Lines(50), std::vector<std::string>{"system time changed by 9 seconds"});
}

TEST_F(MonitorTickTest, ThrottlingDropsKeyFramesAndThenWaitsForOne) {
  const auto frame = [](bool key) {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.providerID = 0x00010000;
    event.eventType = DVR_EVENT_VIDEO;
    event.flags = DVR_FLAG_FRAME;
    event.keyFrame = key ? 1 : 0;
    _EventParmsOut out{12, 1, 0};
    CoreEventForwarder(&event, &out);
    return out.result;
  };
  EXPECT_EQ(frame(true), DVR_RESULT_ACCEPTED);
  TickAt(1'700'000'000, kLimit + kPage);
  EXPECT_EQ(frame(true), DVR_RESULT_THROTTLED);
  TickAt(1'700'000'001, 1000);
  EXPECT_EQ(frame(false), DVR_RESULT_NO_KEY_FRAME);
  EXPECT_EQ(frame(true), DVR_RESULT_ACCEPTED);
  EXPECT_EQ(core_.droppedVideoFrames.load(), 1u);
}

TEST_F(MonitorTickTest, ACancelledWaitEndsTheTicks) {
  MonitorTick(core_, boost::asio::error::operation_aborted);
  EXPECT_TRUE(core_.Lines().empty());
  EXPECT_EQ(core_.memoryMonitor.monitorState.memoryLimit, 0u);
}

}  // namespace
