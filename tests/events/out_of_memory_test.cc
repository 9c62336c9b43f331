// The event path when operator new fails: the event is answered with -1 and
// nothing of it is left behind. This binary replaces the global operator new
// so that a test can make it throw.
#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/events/events_fixture.h"

namespace {

std::atomic<bool> newFails{false};
// Allocations that still succeed once newFails is set.
std::atomic<int> newAllowed{0};

}  // namespace

void* operator new(std::size_t bytes) {
  if (newFails.load() && newAllowed.fetch_sub(1) <= 0) throw std::bad_alloc();
  if (void* memory = std::malloc(bytes != 0 ? bytes : 1)) return memory;
  throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace eventstest {
namespace {

constexpr uint32_t kCamera = 0x00010000;
constexpr uint32_t kReader = 0x00020000;

// operator new throws while this lives, after `allowed` more allocations.
class NewFails {
 public:
  explicit NewFails(int allowed = 0) {
    newAllowed = allowed;
    newFails = true;
  }
  ~NewFails() { newFails = false; }
};

std::atomic<int> payloadFrees{0};
void CountingFree(void* payload) {
  if (payload != nullptr) ++payloadFrees;
  std::free(payload);
}

class OutOfMemory : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    payloadFrees = 0;
  }

  ScopedPayloadAllocator counting_{std::malloc, CountingFree};
};

TEST_F(OutOfMemory, NoRoomForAFrameTrackingEntryAnswersMinusOne) {
  // Cameras enough to fill the places that every tracking shard keeps
  // beside its mutex, so that the next one needs an entry of a map. (1,000
  // events leave the queue room for one more without growing.)
  for (uint32_t i = 1; i <= 1000; ++i) {
    _EventParmsIn other = MakeEvent(i << 16, DVR_EVENT_VIDEO, DVR_FLAG_FRAME);
    other.keyFrame = 1;
    ASSERT_EQ(Send(other), DVR_RESULT_ACCEPTED);
  }
  _EventParmsIn key = MakeEvent(0x07770000, DVR_EVENT_VIDEO, DVR_FLAG_FRAME);
  key.keyFrame = 1;
  {
    NewFails failing;
    EXPECT_EQ(Send(key), DVR_RESULT_NO_MEMORY);
  }
  EXPECT_EQ(core->QueueSize(), 1000u);
  // No half-made entry: the provider still starts with its key frame.
  _EventParmsIn next = key;
  next.keyFrame = 0;
  EXPECT_EQ(Send(next), DVR_RESULT_NO_KEY_FRAME);
  EXPECT_EQ(Send(key), DVR_RESULT_ACCEPTED);
}

TEST_F(OutOfMemory, NoRoomInTheQueueAnswersMinusOneAndFreesTheCopy) {
  char payload[] = "frame";
  {
    NewFails failing;
    EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0, payload, sizeof payload)),
              DVR_RESULT_NO_MEMORY);
  }
  EXPECT_EQ(core->QueueSize(), 0u);
  EXPECT_EQ(payloadFrees, 1);
  EXPECT_EQ(Send(MakeEvent(kCamera, DVR_EVENT_CLASS_8, 0, payload, sizeof payload)),
            DVR_RESULT_ACCEPTED);
}

TEST_F(OutOfMemory, NoRoomForARequestThreadAnswersMinusOneAndLeavesTheLibraryIdle) {
  FakePlugin& reader = AddPlugin({"reader.so", kReader, MasksFor({{0x8, 0}}), false, true});
  char payload[] = "request";
  {
    // The list of threads to start is made; the thread's own state is not.
    NewFails failing(1);
    EXPECT_EQ(Send(MakeEvent(0, 0x8, 0, payload, sizeof payload, 4)), DVR_RESULT_NO_MEMORY);
  }
  EXPECT_EQ(payloadFrees, 1);  // the thread's copy
  // The library counts no thread inside: the host can unload it.
  core->plugins.MainThread()[0].users->WaitIdle();
  EXPECT_TRUE(reader.Calls().empty());
}

}  // namespace
}  // namespace eventstest
