// The status report: when it comes and its two lines.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/events/events_fixture.h"

namespace eventstest {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr char kQueueLine[] = "core event queue size: ";
constexpr char kTopLine[] = "Top - ";

TEST(TopHolders, KeepsTheFiveLargestWithTheFirstMetAheadOnTies) {
  const struct {
    std::vector<HolderCount> met;  // in histogram order
    std::vector<HolderCount> top;
  } cases[] = {
      {{}, {}},
      {{{0xa, 1}, {0xb, 6}, {0xc, 3}, {0xd, 5}, {0xe, 2}, {0xf, 4}},
       {{0xb, 6}, {0xd, 5}, {0xf, 4}, {0xc, 3}, {0xe, 2}}},
      {{{0xa, 3}, {0xb, 5}, {0xc, 3}, {0xd, 5}}, {{0xb, 5}, {0xd, 5}, {0xa, 3}, {0xc, 3}}},
      // A sixth equal count is dropped; a larger one pushes the last out.
      {{{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}}, {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}},
      {{{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}}, {{6, 3}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}},
  };
  for (const auto& c : cases) {
    std::vector<HolderCount> top;
    for (const HolderCount& entry : c.met) InsertTopHolder(top, entry);
    EXPECT_EQ(top, c.top);
  }
}

class StatusReport : public EventsTest {
 protected:
  // A payload held directly in the table by `holder`.
  void HoldFor(uint32_t holder, uint32_t length) {
    void* payload = std::malloc(length);
    core->leakTable.holdBuffer(payload, length, holder);
    held_.push_back({payload, holder});
  }
  void SetUp() override {
    EventsTest::SetUp();
    core->UseManualClock();
  }
  void TearDown() override {
    StopAndDrain();
    for (const auto& [payload, holder] : held_) core->leakTable.releaseBuffer(payload, holder);
    EventsTest::TearDown();
  }

 private:
  std::vector<std::pair<void*, uint32_t>> held_;
};

TEST_F(StatusReport, ComesOnceAtTheFirstEventAMinuteAfterTheLast) {
  FakePlugin& recorder = AddPlugin({"rec.so", 0x10000, MasksFor({{0x8, 0}})});
  StartLoop();
  ASSERT_EQ(Send(MakeEvent(0x20000, 0x8, 0)), 0);
  ASSERT_TRUE(recorder.WaitForCalls(Call::Kind::kWrite, 1));
  core->AdvanceClock(seconds(60) - nanoseconds(1));
  ASSERT_EQ(Send(MakeEvent(0x20000, 0x8, 0)), 0);
  ASSERT_TRUE(recorder.WaitForCalls(Call::Kind::kWrite, 2));
  // Five idle minutes: the report waits for the next event, and comes once.
  core->AdvanceClock(minutes(5));
  EXPECT_TRUE(core->LinesStartingWith(kQueueLine).empty());
  ASSERT_EQ(Send(MakeEvent(0x20000, 0x8, 0)), 0);
  ASSERT_TRUE(recorder.WaitForCalls(Call::Kind::kWrite, 3));
  ASSERT_EQ(Send(MakeEvent(0x20000, 0x8, 0)), 0);
  ASSERT_TRUE(recorder.WaitForCalls(Call::Kind::kWrite, 4));
  StopAndDrain();

  EXPECT_EQ(core->LinesStartingWith(kQueueLine),
            std::vector<std::string>{"core event queue size: 0, throttledframes:[v:0 a:0], "
                                     "events:3, refblks: 0 (0 bytes)"});
  // Nothing held: nothing after the dash.
  EXPECT_EQ(core->LinesStartingWith(kTopLine), std::vector<std::string>{"Top - "});
  for (const LogLine& line : core->Lines()) {
    EXPECT_EQ(line.providerID, kCoreProviderID);
    EXPECT_EQ(line.level, 25);
  }
}

TEST_F(StatusReport, CoreHoldsTheEventBeingHandledBesideEarlierKeptPayloads) {
  FakePlugin& keeper = AddPlugin({"keeper.so", 0x10000, MasksFor({{0x8, 0x1}})});
  keeper.keepWrites = true;
  StartLoop();
  std::vector<char> payload(1000, 'k');
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Send(MakeEvent(0x20000, 0x8, 0x1, payload.data(), 1000)), 0);
  }
  ASSERT_TRUE(keeper.WaitForCalls(Call::Kind::kWrite, 3));
  core->AdvanceClock(seconds(60));
  // Matches no plugin: held and released by the core alone.
  std::vector<char> unmatched(2500, 'u');
  ASSERT_EQ(Send(MakeEvent(0x20000, 0x20, 0x1, unmatched.data(), 2500)), 0);
  ASSERT_TRUE(core->WaitForLines(kTopLine, 1));
  StopAndDrain();

  EXPECT_EQ(core->LinesStartingWith(kQueueLine),
            std::vector<std::string>{"core event queue size: 0, throttledframes:[v:0 a:0], "
                                     "events:4, refblks: 4 (5,500 bytes)"});
  EXPECT_EQ(core->LinesStartingWith(kTopLine),
            std::vector<std::string>{"Top - 10000:3, 80000000:1"});
  EXPECT_EQ(core->leakTable.blockCount(), 3u);  // the unmatched payload is gone
  EXPECT_EQ(core->leakTable.byteCount(), 3000u);
  for (const Call& call : keeper.Calls()) Release(0x10000, call.data);
}

TEST_F(StatusReport, QueueSizeIsPlainCountsAreGroupedAndDropsStartOver) {
  // Six holders with 1 to 6 blocks of 100 bytes.
  for (uint32_t holder = 1; holder <= 6; ++holder) {
    for (uint32_t block = 0; block < holder; ++block) HoldFor(holder << 16, 100);
  }
  core->memoryMonitor.throttled = true;
  _EventParmsIn video = MakeEvent(0x20000, DVR_EVENT_VIDEO, DVR_FLAG_FRAME);
  _EventParmsIn audio = MakeEvent(0x20000, DVR_EVENT_AUDIO, DVR_FLAG_FRAME);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(Send(video), DVR_RESULT_THROTTLED);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(audio), DVR_RESULT_THROTTLED);
  core->memoryMonitor.throttled = false;

  // The gate holds the loop in its first Write while 1,501 events queue up.
  FakePlugin& gate = AddPlugin({"gate.so", 0x30000, MasksFor({{0x10, 0x1}})});
  FakePlugin& recorder = AddPlugin({"rec.so", 0x40000, MasksFor({{0x8, 0x1}, {0x40, 0x2000002}})});
  Checkpoints entered, open;
  gate.onWrite = [&](const _WriteParmsIn&) {
    entered.Reach(1);
    open.WaitReached(1);
  };
  StartLoop();
  ASSERT_EQ(Send(MakeEvent(0x50000, 0x10, 0x1)), 0);
  ASSERT_TRUE(entered.WaitReached(1));
  std::vector<char> payload(1000, 'p');
  ASSERT_EQ(Send(MakeEvent(0x50000, 0x8, 0x1, payload.data(), 1000)), 0);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(Send(MakeEvent(0x50000, 0x8, 0x1)), 0);
  core->AdvanceClock(seconds(60));
  open.Reach(1);

  // The report's own two lines are queued behind the 1,500 events; once the
  // recorder has had the second, the queue is empty.
  ASSERT_TRUE(core->WaitForLines(kTopLine, 1));
  ASSERT_TRUE(recorder.WaitForCalls(Call::Kind::kWrite, 1501 + 2));
  ASSERT_EQ(recorder.Calls().back().payload.rfind(kTopLine, 0), 0u);
  core->AdvanceClock(seconds(60));
  ASSERT_EQ(Send(MakeEvent(0x50000, 0x8, 0x1)), 0);
  ASSERT_TRUE(core->WaitForLines(kTopLine, 2));
  StopAndDrain();

  const std::string top = "Top - 60000:6, 50000:5, 40000:4, 30000:3, 20000:2";
  EXPECT_EQ(core->LinesStartingWith(kQueueLine),
            (std::vector<std::string>{
                "core event queue size: 1500, throttledframes:[v:1,200 a:3], events:2, "
                "refblks: 22 (3,100 bytes)",
                "core event queue size: 0, throttledframes:[v:0 a:0], events:1,503, "
                "refblks: 21 (2,100 bytes)"}));
  EXPECT_EQ(core->LinesStartingWith(kTopLine), (std::vector<std::string>{top, top}));
}

// One payload copy watched through the allocator seam: the copy of
// `length` bytes is noted; once armed, the next allocation of another
// length (on the loop's thread: a line of the status report) first sends a
// release of that copy in the core's name. The copy is never freed by the
// seam, only counted, so that a wrong free shows as a count, not as a use
// after free.
struct WatchedCopy {
  uint32_t length = 0;
  std::atomic<void*> copy{nullptr};
  std::atomic<bool> armed{false};
  std::atomic<int> frees{0};
};
WatchedCopy watched;

void* WatchingAllocate(size_t bytes) {
  void* copy = std::malloc(bytes);
  if (bytes == watched.length) {
    watched.copy = copy;
  } else if (watched.armed.exchange(false)) {
    Release(kCoreProviderID, watched.copy);
  }
  return copy;
}

void WatchingFree(void* payload) {
  if (payload != nullptr && payload == watched.copy.load()) {
    ++watched.frees;
    return;
  }
  std::free(payload);
}

// A release event in the core's name gives back no hold: the core's hold is
// the dispatch loop's. Here it comes while the report is written, when the
// core alone holds the event being handled (its receivers' holds come
// after), and names that event's payload, as a stale pointer of a plugin
// can once its address is reused: the payload must still be there for the
// receiver, and be freed once, after it.
TEST_F(StatusReport, AReleaseInTheCoresNameLeavesThePayloadBeingHandled) {
  constexpr uint32_t kLength = 777;
  watched.length = kLength;
  watched.copy = nullptr;
  watched.frees = 0;
  ScopedPayloadAllocator seam(WatchingAllocate, WatchingFree);
  FakePlugin& receiver = AddPlugin({"receiver.so", 0x10000, MasksFor({{0x8, 0x1}})});
  std::atomic<int> freesAtWrite{-1};
  receiver.onWrite = [&](const _WriteParmsIn& in) {
    if (in.data == watched.copy.load()) freesAtWrite = watched.frees.load();
  };
  StartLoop();
  // The loop has begun its minute once it has handled an event.
  ASSERT_EQ(Send(MakeEvent(0x20000, 0x8, 0x1)), 0);
  ASSERT_TRUE(receiver.WaitForCalls(Call::Kind::kWrite, 1));
  core->AdvanceClock(seconds(60));
  watched.armed = true;
  std::vector<char> payload(kLength, 'w');
  ASSERT_EQ(Send(MakeEvent(0x20000, 0x8, 0x1, payload.data(), kLength)), 0);
  ASSERT_TRUE(receiver.WaitForCalls(Call::Kind::kWrite, 2));
  StopAndDrain();

  EXPECT_FALSE(watched.armed);  // the release was sent during the report
  ASSERT_EQ(core->LinesStartingWith(kQueueLine).size(), 1u);
  const std::vector<Call> writes = receiver.CallsOf(Call::Kind::kWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].payload, std::string(kLength, 'w'));
  EXPECT_EQ(freesAtWrite, 0);
  EXPECT_EQ(watched.frees, 1);
  EXPECT_EQ(core->leakTable.blockCount(), 0u);
  std::free(watched.copy.load());
  watched.copy = nullptr;
}

}  // namespace
}  // namespace eventstest
