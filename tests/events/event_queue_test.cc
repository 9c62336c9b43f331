// The event queue on its own, without a core: order, batches, the stop rule
// and the wake of a sleeping taker.
#include "events/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_core.h"

namespace {

_EventParmsIn EventNumber(uint32_t n, void* data = nullptr) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.requestID = n;
  event.data = data;
  event.len = data != nullptr ? 1 : 0;
  return event;
}

std::atomic<int> frees{0};
void CountingFree(void* payload) {
  if (payload != nullptr) ++frees;
  std::free(payload);
}

class EventQueueTest : public ::testing::Test {
 protected:
  // Stops the queue as RequestStop does: the flag under the mutex, then the
  // queue's wake.
  void Stop() {
    {
      MutexLock lock(mutex);
      stop = true;
    }
    queue.Wake();
  }

  Mutex mutex;
  std::atomic<bool> stop{false};
  EventQueue queue{mutex, stop};
};

TEST_F(EventQueueTest, TakesEverythingWaitingInOrderUntilStoppedAndDrained) {
  for (uint32_t n = 1; n <= 3; ++n)
    ASSERT_EQ(queue.Push(EventNumber(n)), EventQueue::Append::kQueued);
  EXPECT_EQ(queue.Size(), 3u);
  std::vector<_EventParmsIn> batch;
  ASSERT_TRUE(queue.TakeBatch(batch));
  ASSERT_EQ(batch.size(), 3u);
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(batch[n - 1].requestID, n);
  EXPECT_EQ(queue.Size(), 0u);

  ASSERT_EQ(queue.Push(EventNumber(4)), EventQueue::Append::kQueued);
  Stop();
  // Stopped: nothing more is appended, what waits is still taken.
  EXPECT_EQ(queue.Push(EventNumber(5)), EventQueue::Append::kStopping);
  ASSERT_TRUE(queue.TakeBatch(batch));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].requestID, 4u);
  EXPECT_FALSE(queue.TakeBatch(batch));
  EXPECT_TRUE(batch.empty());
}

TEST_F(EventQueueTest, ASleepingTakerWakesForAnEventAndForTheStop) {
  std::vector<uint32_t> taken;
  std::thread taker([&] {
    std::vector<_EventParmsIn> batch;
    while (queue.TakeBatch(batch)) {
      for (const auto& event : batch) taken.push_back(event.requestID);
    }
  });
  // Long enough for the taker to stop spinning and sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(queue.Push(EventNumber(7)), EventQueue::Append::kQueued);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Stop();
  taker.join();
  EXPECT_EQ(taken, std::vector<uint32_t>{7});
}

// One event at a time, each sent only once the taker has had the previous
// one, after a gap: none (the taker is still busy or spinning), a few
// microseconds (it spins and finds the event), or long enough for it to
// sleep, so that it alternates between spinning first and sleeping at once.
// Every event must be taken however the gaps come: a taker that sleeps through
// an append, in either way of waiting, leaves the sender waiting here. The
// stop then ends it whichever way it waits.
TEST_F(EventQueueTest, EveryEventIsTakenWhateverTheGapsBeforeIt) {
  constexpr uint32_t kEvents = 400;
  constexpr std::chrono::microseconds kGaps[] = {
      std::chrono::microseconds(0), std::chrono::microseconds(5),
      std::chrono::microseconds(0), std::chrono::microseconds(2000),
      std::chrono::microseconds(0), std::chrono::microseconds(300)};
  std::mutex takenMutex;
  std::condition_variable takenCond;
  uint32_t taken = 0;  // the last number taken, in order
  bool outOfOrder = false;
  std::thread taker([&] {
    std::vector<_EventParmsIn> batch;
    while (queue.TakeBatch(batch)) {
      std::lock_guard<std::mutex> lock(takenMutex);
      for (const auto& event : batch) {
        if (event.requestID != taken + 1) outOfOrder = true;
        taken = event.requestID;
      }
      takenCond.notify_all();
    }
  });
  uint32_t sent = 0;
  for (uint32_t n = 1; n <= kEvents; ++n) {
    std::this_thread::sleep_for(kGaps[n % std::size(kGaps)]);
    ASSERT_EQ(queue.Push(EventNumber(n)), EventQueue::Append::kQueued);
    sent = n;
    std::unique_lock<std::mutex> lock(takenMutex);
    // Far beyond any wake-up, even under a sanitizer on a loaded machine.
    if (!takenCond.wait_for(lock, std::chrono::seconds(20), [&] { return taken == n; })) break;
  }
  {
    std::lock_guard<std::mutex> lock(takenMutex);
    EXPECT_EQ(taken, sent) << "the taker slept through event " << sent;
    EXPECT_FALSE(outOfOrder);
  }
  EXPECT_EQ(sent, kEvents);
  // Stopped while it sleeps (it has slept before the last event, or after
  // its spin).
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Stop();
  taker.join();
}

TEST(EventQueue, PayloadsOfEventsNoOneTookAreFreedWithTheQueue) {
  coretest::ScopedPayloadAllocator counting(std::malloc, CountingFree);
  frees = 0;
  {
    Mutex mutex;
    std::atomic<bool> stop{false};
    EventQueue queue(mutex, stop);
    queue.Push(EventNumber(1, std::malloc(1)));
    queue.Push(EventNumber(2));
    queue.Push(EventNumber(3, std::malloc(1)));
  }
  EXPECT_EQ(frees, 2);
}

}  // namespace
