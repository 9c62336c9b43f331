// Matching rules, and read requests: request threads, one payload in flight
// per request thread, cancellation.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "tests/events/events_fixture.h"

namespace eventstest {
namespace {

constexpr uint32_t kReader = 0x00010000;
constexpr uint32_t kKeeper = 0x00020000;

TEST(MatchingRules, DeliveryAndRequestRulesMoveTheHighFlagBitsApart) {
  const struct {
    uint32_t eventType;
    uint32_t flags;
    Masks masks;
    bool delivered;
    bool requested;
  } cases[] = {
      // The core's log messages: delivery needs 0x2000002, a request 0x800002.
      {0x40, 0x1000002, MasksFor({{0x40, 0x2000002}}), true, false},
      {0x40, 0x1000002, MasksFor({{0x40, 0x1000002}}), false, false},
      {0x40, 0x1000002, MasksFor({{0x40, 0x0800002}}), false, true},
      {0x40, 0x1000002, MasksFor({{0x40, 0xFFFFFFFF}}), true, true},
      // Bit 23 stays in place under both rules.
      {0x8, 0x0800000, MasksFor({{0x8, 0x0800000}}), true, true},
      // Bit 30 goes up to bit 31 for delivery, down to bit 29 for requests.
      {0x8, 0x40000000, MasksFor({{0x8, 0x80000000}}), true, false},
      {0x8, 0x40000000, MasksFor({{0x8, 0x20000000}}), false, true},
      // Bit 31 is dropped for delivery and lands on bit 30 for requests.
      {0x8, 0x80000000, MasksFor({}), true, false},
      {0x8, 0x80000000, MasksFor({{0x8, 0x40000000}}), true, true},
      // Every bit of m must be in the mask; low bits stay in place.
      {0x1, 0x0000000F, MasksFor({{0x1, 0x0000000E}}), false, false},
      {0x1, 0x0000000F, MasksFor({{0x1, 0x0000001F}}), true, true},
      {0x1, 0, MasksFor({}), true, true},
      // Any one of the event's classes may match, the last class included.
      {0x5, 0x3, MasksFor({{0x1, 0x1}, {0x4, 0x3}}), true, true},
      {0x401, 0x3, MasksFor({{0x400, 0x3}}), true, true},
      {0x401, 0x3, MasksFor({{0x80, 0x3}}), false, false},
      // No subscribable class set: nothing matches.
      {0x100, 0, MasksFor({{0x1, 0xFFFFFFFF}}), false, false},
      {0x800, 0, MasksFor({{0x400, 0xFFFFFFFF}}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "eventType 0x" << c.eventType << " flags 0x" << c.flags);
    EXPECT_EQ(DeliveryMatches(c.masks.data(), c.eventType, c.flags), c.delivered);
    EXPECT_EQ(RequestMatches(c.masks.data(), c.eventType, c.flags), c.requested);
  }
  // The header's mask macros are the rules' own m: a plugin whose mask is
  // DVR_MASK(flags) gets the event, one with a bit of it missing does not.
  for (const uint32_t flags : {0u, 0x2u, 0x1000000u, 0x1000002u, 0x40000000u, 0x80800001u}) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << flags);
    for (const bool request : {false, true}) {
      const uint32_t mask = request ? DVR_REQUEST_MASK(flags) : DVR_MASK(flags);
      const auto matches = request ? RequestMatches : DeliveryMatches;
      EXPECT_TRUE(matches(MasksFor({{0x8, mask}}).data(), 0x8, flags));
      if (mask != 0) {
        const uint32_t missing = mask & (mask - 1);  // the lowest bit cleared
        EXPECT_FALSE(matches(MasksFor({{0x8, missing}}).data(), 0x8, flags));
      }
    }
  }
  EXPECT_EQ(DVR_MASK_MEDIA_FRAMES, 0x2000000u);
  EXPECT_EQ(DVR_MASK_LOG_MESSAGES, 0x2000002u);
}

using ReadRequests = EventsTest;

TEST_F(ReadRequests, StartOneThreadPerMatchingReaderWithItsOwnCopy) {
  // Flags bit 24 means bit 23 for requests and bit 25 for deliveries.
  FakePlugin& served = AddPlugin({"served.so", kReader, MasksFor({{0x8, 0x800000}}), false, true});
  FakePlugin& wrongRule =
      AddPlugin({"wrongrule.so", 0x20000, MasksFor({{0x8, 0x2000000}}), false, true});
  FakePlugin& notReading =
      AddPlugin({"notreading.so", 0x30000, MasksFor({{0x8, 0x800000}}), true, false});
  FakePlugin& alsoServed =
      AddPlugin({"alsoserved.so", 0x40000, MasksFor({{0x8, 0xFFFFFFFF}}), false, true});

  // Both Reads run at once: distinct threads, distinct copies.
  std::atomic<int> inside{0};
  Checkpoints both;
  const auto meet = [&](const _ReadParmsIn&) {
    both.Reach(++inside);
    both.WaitReached(2);
  };
  served.onRead = meet;
  alsoServed.onRead = meet;

  // Requests work while stopping and are never queued.
  core->RequestStop();
  char payload[] = "want-data";
  EXPECT_EQ(Send(MakeEvent(0, 0x8, DVR_FLAG_FRAME, payload, sizeof payload, 9)), 0);
  std::memset(payload, 0, sizeof payload);
  ASSERT_TRUE(served.WaitForCalls(Call::Kind::kRead, 1));
  ASSERT_TRUE(alsoServed.WaitForCalls(Call::Kind::kRead, 1));
  StopAndDrain();

  const auto calls = served.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const _ReadParmsIn& in = calls[0].read;
  EXPECT_EQ(in.size, sizeof(_ReadParmsIn));
  EXPECT_EQ(in.version, 1u);
  EXPECT_EQ(in.reserved0, 0u);
  EXPECT_EQ(in.onThread, 1u);
  EXPECT_EQ(in.len, sizeof payload);
  EXPECT_EQ(in.requestID, 9u);
  EXPECT_EQ(calls[0].payload, std::string("want-data", sizeof payload));
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  const auto other = alsoServed.Calls();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0].data, calls[0].data);
  EXPECT_NE(other[0].thread, calls[0].thread);

  EXPECT_TRUE(wrongRule.Calls().empty());
  EXPECT_TRUE(notReading.Calls().empty());
  EXPECT_EQ(core->QueueSize(), 0u);
}

TEST_F(ReadRequests, RequestWithoutPayloadReadsLengthZero) {
  FakePlugin& served = AddPlugin({"served.so", kReader, MasksFor({{0x8, 0}}), false, true});
  char payload[] = "x";
  EXPECT_EQ(Send(MakeEvent(0, 0x8, 0, payload, 0, 2)), 0);
  ASSERT_TRUE(served.WaitForCalls(Call::Kind::kRead, 1));
  const Call call = served.Calls()[0];
  EXPECT_EQ(call.read.len, 0u);
  EXPECT_EQ(call.read.data, nullptr);
}

TEST_F(ReadRequests, NoMemoryForTheThreadsCopyStartsTheRequestWithoutPayload) {
  FakePlugin& served = AddPlugin({"served.so", kReader, MasksFor({{0x8, 0}}), false, true});
  char payload[] = "want-data";
  int result;
  {
    ScopedPayloadAllocator failing([](size_t) -> void* { return nullptr; });
    result = Send(MakeEvent(0, 0x8, 0, payload, sizeof payload, 3));
  }
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(served.WaitForCalls(Call::Kind::kRead, 1));
  const Call call = served.Calls()[0];
  EXPECT_EQ(call.read.requestID, 3u);
  EXPECT_EQ(call.read.len, 0u);
  EXPECT_EQ(call.read.data, nullptr);
}

TEST_F(ReadRequests, RequestThreadWaitsUntilItsPreviousPayloadIsReleased) {
  FakePlugin& reader = AddPlugin({"reader.so", kReader, MasksFor({{0x8, 0}}), false, true});
  FakePlugin& keeper = AddPlugin({"keeper.so", kKeeper, MasksFor({{0x10, 0}})});
  keeper.keepWrites = true;

  std::atomic<bool> firstReleased{false};
  std::atomic<bool> releasedBeforeSecondReturned{false};
  std::atomic<int> results[3] = {-9, -9, -9};
  Checkpoints steps;
  reader.onRead = [&](const _ReadParmsIn& in) {
    char one[] = "one", two[] = "two";
    results[0] = Send(MakeEvent(kReader, 0x10, 0, one, sizeof one, in.requestID));
    // No payload: goes through while "one" is still held.
    results[1] = Send(MakeEvent(kReader, 0x10, 0, nullptr, 0, in.requestID));
    steps.Reach(1);
    results[2] = Send(MakeEvent(kReader, 0x10, 0, two, sizeof two, in.requestID));
    releasedBeforeSecondReturned = firstReleased.load();
    steps.Reach(2);
  };
  StartLoop();
  ASSERT_EQ(Send(MakeEvent(0, 0x8, 0, nullptr, 0, 5)), 0);

  ASSERT_TRUE(keeper.WaitForCalls(Call::Kind::kWrite, 2));
  ASSERT_TRUE(steps.WaitReached(1));
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  // Not proof of blocking, but a second event that got through would most
  // likely be delivered within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(keeper.Calls().size(), 2u);
  EXPECT_EQ(results[2], -9);

  const auto calls = keeper.Calls();
  ASSERT_EQ(calls[0].payload, std::string("one", 4));
  firstReleased = true;
  Release(kKeeper, calls[0].data);
  ASSERT_TRUE(steps.WaitReached(2));
  EXPECT_EQ(results[2], 0);
  EXPECT_TRUE(releasedBeforeSecondReturned);
  ASSERT_TRUE(keeper.WaitForCalls(Call::Kind::kWrite, 3));
  EXPECT_EQ(keeper.Calls()[2].payload, std::string("two", 4));
  Release(kKeeper, keeper.Calls()[2].data);
  StopAndDrain();
  EXPECT_EQ(core->leakTable.blockCount(), 0u);
}

TEST_F(ReadRequests, RequestThreadStreamsAsTheLoopReleasesEachPayload) {
  constexpr int kPayloads = 50;
  FakePlugin& reader = AddPlugin({"reader.so", kReader, MasksFor({{0x8, 0}}), false, true});
  FakePlugin& consumer = AddPlugin({"consumer.so", kKeeper, MasksFor({{0x10, 0}})});
  std::atomic<int> accepted{0};
  reader.onRead = [&](const _ReadParmsIn& in) {
    for (int i = 0; i < kPayloads; ++i) {
      const int value = i;
      accepted += Send(MakeEvent(kReader, 0x10, 0, &value, sizeof value, in.requestID)) == 0;
    }
  };
  StartLoop();
  ASSERT_EQ(Send(MakeEvent(0, 0x8, 0, nullptr, 0, 6)), 0);
  ASSERT_TRUE(reader.WaitForCalls(Call::Kind::kRead, 1));
  EXPECT_EQ(accepted, kPayloads);
  ASSERT_TRUE(consumer.WaitForCalls(Call::Kind::kWrite, kPayloads));
  const auto calls = consumer.Calls();
  for (int i = 0; i < kPayloads; ++i) {
    EXPECT_EQ(calls[i].payload, std::string(reinterpret_cast<const char*>(&i), sizeof i));
  }
}

TEST_F(ReadRequests, CancelledRequestIsRefusedUntilStartedAgain) {
  FakePlugin& reader = AddPlugin({"reader.so", kReader, MasksFor({{0x8, 0}}), false, true});
  Checkpoints steps;
  Checkpoints go;
  std::atomic<int> results[5] = {-9, -9, -9, -9, -9};
  std::atomic<int> reads{0};
  reader.onRead = [&](const _ReadParmsIn& in) {
    if (reads++ > 0) {  // the request started again
      results[4] = Send(MakeEvent(kReader, 0x10, 0, nullptr, 0, in.requestID));
      return;
    }
    char data[] = "payload";
    results[0] = Send(MakeEvent(kReader, 0x10, 0, nullptr, 0, 7));
    steps.Reach(1);
    if (!go.WaitReached(1)) return;
    // Cancelled while this thread is still inside Read.
    results[1] = Send(MakeEvent(kReader, 0x10, 0, data, sizeof data, 7));
    results[2] = Send(MakeEvent(kReader, 0x10, 0, nullptr, 0, 7));
    // Request 8 was cancelled, then started again without a matching
    // plugin: that alone makes it admissible.
    results[3] = Send(MakeEvent(kReader, 0x10, 0, nullptr, 0, 8));
    steps.Reach(2);
  };

  ASSERT_EQ(Send(MakeEvent(0, 0x8, 0, nullptr, 0, 7)), 0);
  ASSERT_TRUE(steps.WaitReached(1));
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(Send(MakeEvent(0, DVR_EVENT_CANCEL, 0, nullptr, 0, 7)), 0);
  EXPECT_EQ(Send(MakeEvent(0, DVR_EVENT_CANCEL, 0, nullptr, 0, 8)), 0);
  EXPECT_EQ(Send(MakeEvent(0, 0x80, 0x1, nullptr, 0, 8)), 0);  // matches nobody
  go.Reach(1);
  ASSERT_TRUE(steps.WaitReached(2));
  EXPECT_EQ(results[1], DVR_RESULT_REFUSED);
  EXPECT_EQ(results[2], DVR_RESULT_REFUSED);
  EXPECT_EQ(results[3], DVR_RESULT_ACCEPTED);
  ASSERT_TRUE(reader.WaitForCalls(Call::Kind::kRead, 1));
  EXPECT_EQ(reader.Calls().size(), 1u);  // request 8 started no thread

  ASSERT_EQ(Send(MakeEvent(0, 0x8, 0, nullptr, 0, 7)), 0);
  ASSERT_TRUE(reader.WaitForCalls(Call::Kind::kRead, 2));
  EXPECT_EQ(results[4], DVR_RESULT_ACCEPTED);

  const auto queue = core->Queue();
  ASSERT_EQ(queue.size(), 3u);
  for (const _EventParmsIn& event : queue) EXPECT_EQ(event.data, nullptr);
}

TEST_F(ReadRequests, RequestIdFromAThreadTheCoreDidNotStartIsRefused) {
  char data[] = "payload";
  EXPECT_EQ(Send(MakeEvent(kReader, 0x10, 0, nullptr, 0, 3)), DVR_RESULT_REFUSED);
  int fromOwnThread = -9;
  std::thread own([&] { fromOwnThread = Send(MakeEvent(kReader, 0x10, 0, data, sizeof data, 3)); });
  own.join();
  EXPECT_EQ(fromOwnThread, DVR_RESULT_REFUSED);
  EXPECT_EQ(core->QueueSize(), 0u);
}

}  // namespace
}  // namespace eventstest
