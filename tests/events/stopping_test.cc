// The event path around the stop: what is accepted is delivered or freed,
// nothing waits for ever, and no payload outlives the core.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "ipc/ipc.h"
#include "tests/events/events_fixture.h"

namespace eventstest {
namespace {

constexpr uint32_t kCamera = 0x00010000;
constexpr uint32_t kReader = 0x00010000;
constexpr uint32_t kKeeper = 0x00020000;

// Payload copies handed out and freed by the event path while a test runs.
std::mutex copiesMutex;
std::set<void*> liveCopies;  // guarded by copiesMutex
TestCore* stoppingCore = nullptr;

void* TrackedAllocate(size_t bytes) {
  void* copy = std::malloc(bytes);
  std::lock_guard<std::mutex> lock(copiesMutex);
  liveCopies.insert(copy);
  return copy;
}

void TrackedFree(void* payload) {
  if (payload != nullptr) {
    std::lock_guard<std::mutex> lock(copiesMutex);
    liveCopies.erase(payload);
  }
  std::free(payload);
}

size_t LiveCopies() {
  std::lock_guard<std::mutex> lock(copiesMutex);
  return liveCopies.size();
}

// Stops the core and lets its dispatch loop end while PluginEvent is between
// its stop test and its append: the loop's last look at the queue comes
// before the append.
void* StopWhileAllocating(size_t bytes) {
  stoppingCore->RequestStop();
  RunDispatchLoop(*stoppingCore);
  return TrackedAllocate(bytes);
}

class Stopping : public EventsTest {
 protected:
  void TearDown() override {
    EventsTest::TearDown();
    stoppingCore = nullptr;
  }

  // Every payload copy counted while the test and its core live.
  ScopedPayloadAllocator tracked_{TrackedAllocate, TrackedFree};
};

TEST_F(Stopping, AnEventThatMissesTheLoopsLastLookIsRefusedAndFreed) {
  stoppingCore = core.get();
  char payload[] = "late frame";
  {
    ScopedPayloadAllocator stopping(StopWhileAllocating);
    EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0, payload, sizeof payload)),
              DVR_RESULT_REFUSED);
  }
  EXPECT_EQ(core->QueueSize(), 0u);
  EXPECT_EQ(LiveCopies(), 0u);
}

TEST_F(Stopping, EventsNoLoopTookAreFreedWithTheCore) {
  char payload[] = "never delivered";
  ASSERT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0, payload, sizeof payload)), 0);
  ASSERT_EQ(LogMessage(kCamera, CoreEventForwarder, 50, "%s", "queued message"), 0);
  EXPECT_EQ(LiveCopies(), 2u);
  core.reset();
  EXPECT_EQ(LiveCopies(), 0u);
  core = std::make_unique<TestCore>();  // for TearDown
}

// A request thread whose previous payload is kept by a plugin that never
// releases it waits in the event path; the stop must end that wait.
TEST_F(Stopping, RequestThreadWaitingForAReleaseIsRefusedAtTheStop) {
  FakePlugin& reader = AddPlugin({"reader.so", kReader, MasksFor({{0x8, 0}}), false, true});
  FakePlugin& keeper = AddPlugin({"keeper.so", kKeeper, MasksFor({{0x10, 0}})});
  keeper.keepWrites = true;
  std::atomic<int> results[3] = {-9, -9, -9};
  Checkpoints steps;
  reader.onRead = [&](const _ReadParmsIn& in) {
    char one[] = "one", two[] = "two";
    results[0] = Send(MakeEvent(kReader, 0x10, 0, one, sizeof one, in.requestID));
    steps.Reach(1);
    results[1] = Send(MakeEvent(kReader, 0x10, 0, two, sizeof two, in.requestID));  // waits
    // Arriving after the stop: refused at once.
    results[2] = Send(MakeEvent(kReader, 0x10, 0, two, sizeof two, in.requestID));
    steps.Reach(2);
  };
  StartLoop();
  ASSERT_EQ(Send(MakeEvent(0, 0x8, 0, nullptr, 0, 5)), 0);
  ASSERT_TRUE(keeper.WaitForCalls(Call::Kind::kWrite, 1));
  ASSERT_TRUE(steps.WaitReached(1));

  core->RequestStop();
  ASSERT_TRUE(steps.WaitReached(2));
  EXPECT_EQ(results[0], DVR_RESULT_ACCEPTED);
  EXPECT_EQ(results[1], DVR_RESULT_REFUSED);
  EXPECT_EQ(results[2], DVR_RESULT_REFUSED);
  StopAndDrain();
  // Only the kept payload is left; the refused copies were freed.
  EXPECT_EQ(LiveCopies(), 1u);
  EXPECT_EQ(keeper.Calls().size(), 1u);
}

// A packet for the parent without data (no buffer, or no length: a record of
// 0 bytes would end the parent's stream) is refused before the send path,
// its buffer freed; a real one is handed to the I/O thread.
TEST_F(Stopping, APacketWithoutDataNeverReachesTheSendPath) {
  core->parentLink.OpenSendPath();
  const struct {
    void* data;
    uint32_t len;
  } empty[] = {{nullptr, 64}, {nullptr, 0}, {std::malloc(8), 0}};
  for (const auto& packet : empty) {
    EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_TO_PARENT, 0, packet.data, packet.len)),
              DVR_RESULT_REFUSED)
        << packet.len;
    EXPECT_EQ(core->io.poll(), 0u);
    core->io.restart();  // poll ran out of work
  }
  EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_TO_PARENT, 0, std::malloc(8), 8)),
            DVR_RESULT_ACCEPTED);
  EXPECT_EQ(core->io.poll(), 1u);
  ASSERT_EQ(core->parentLink.SendQueue().size(),
            1u);  // no socket: stays queued, freed with the core
  EXPECT_EQ(core->parentLink.SendQueue().front().second, 8u);
}

// Once the teardown has closed the send path, a packet is refused and its
// buffer freed by the event path instead of being posted to a stopped I/O
// thread.
TEST_F(Stopping, PacketsAfterTheSendPathClosedAreRefused) {
  core->parentLink.OpenSendPath();
  core->parentLink.FinishSending(std::chrono::milliseconds(100));
  EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_TO_PARENT, 0, std::malloc(8), 8)),
            DVR_RESULT_REFUSED);
  core->io.run();  // the drain finds nothing to write and stops io
  EXPECT_TRUE(core->parentLink.SendQueue().empty());
}

}  // namespace
}  // namespace eventstest
