// The held-buffer table on its own: who holds a payload, when it is freed,
// what the counts, the holder histogram and the per-holder totals say.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "events/events.h"
#include "tests/events/events_fixture.h"

namespace eventstest {
namespace {

constexpr uint32_t kCore = DVR_ID_CORE;
constexpr uint32_t kA = 0x00010000;
constexpr uint32_t kB = 0x00020000;

class HeldBuffers : public ::testing::Test {
 protected:
  void* Held(uint32_t length, std::initializer_list<uint32_t> holders) {
    void* payload = std::malloc(length);
    for (uint32_t holder : holders) table.holdBuffer(payload, length, holder);
    return payload;
  }

  RequestRegistry requests;
  HeldBufferTable table{requests};
};

TEST_F(HeldBuffers, PayloadOfThreeHoldersGoesOnTheLastReleaseInAnyOrder) {
  std::array<uint32_t, 3> order = {kCore, kA, kB};
  do {
    SCOPED_TRACE(testing::Message() << std::hex << order[0] << " " << order[1] << " " << order[2]);
    void* payload = Held(100, {kCore, kA, kB});
    ASSERT_EQ(table.blockCount(), 1u);
    ASSERT_EQ(table.byteCount(), 100u);
    table.releaseBuffer(payload, order[0]);
    table.releaseBuffer(payload, order[1]);
    EXPECT_EQ(table.blockCount(), 1u);
    EXPECT_EQ(table.HolderHistogram(), (std::unordered_map<uint32_t, uint32_t>{{order[2], 1}}));
    table.releaseBuffer(payload, order[2]);
    EXPECT_EQ(table.blockCount(), 0u);
    EXPECT_EQ(table.byteCount(), 0u);
    EXPECT_TRUE(table.HolderHistogram().empty());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(HeldBuffers, AHolderHoldsOnceAndOnlyHoldersRelease) {
  void* payload = Held(10, {kA, kA});
  table.holdBuffer(payload, 10, kB);
  table.releaseBuffer(payload, 0x00770000);  // never held it
  EXPECT_EQ(table.HolderHistogram(), (std::unordered_map<uint32_t, uint32_t>{{kA, 1}, {kB, 1}}));
  table.releaseBuffer(payload, kA);  // one release undoes both holds of kA
  EXPECT_EQ(table.blockCount(), 1u);
  table.releaseBuffer(payload, kB);
  EXPECT_EQ(table.blockCount(), 0u);

  // Payloads the table does not hold are never freed: a second release of
  // the freed address, a buffer on the stack, null.
  table.releaseBuffer(payload, kB);
  char onStack[8];
  table.releaseBuffer(onStack, kA);
  table.releaseBuffer(nullptr, kA);
  table.holdBuffer(nullptr, 10, kA);
  EXPECT_EQ(table.blockCount(), 0u);
  EXPECT_EQ(table.byteCount(), 0u);
}

TEST_F(HeldBuffers, ManyHoldersOfOnePayloadAllCount) {
  for (uint32_t holders : {1u, 5u, 6u, 7u, 13u}) {
    for (bool fromTheMiddle : {false, true}) {
      SCOPED_TRACE(testing::Message() << holders << " holders, middle first " << fromTheMiddle);
      std::vector<uint32_t> order;
      for (uint32_t i = 0; i < holders; ++i) order.push_back((i + 1) << 16);
      void* payload = std::malloc(8);
      for (uint32_t holder : order) table.holdBuffer(payload, 8, holder);
      for (uint32_t holder : order) table.holdBuffer(payload, 8, holder);
      auto histogram = table.HolderHistogram();
      ASSERT_EQ(histogram.size(), holders);
      for (uint32_t holder : order) EXPECT_EQ(histogram[holder], 1u);

      if (fromTheMiddle) {
        std::rotate(order.begin(), order.begin() + holders / 2, order.end());
      } else {
        std::reverse(order.begin(), order.end());
      }
      for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(table.blockCount(), 1u) << "after " << i << " releases";
        EXPECT_EQ(table.HolderHistogram().size(), holders - i);
        table.releaseBuffer(payload, order[i]);
      }
      EXPECT_EQ(table.blockCount(), 0u);
    }
  }
}

TEST_F(HeldBuffers, CountsAndHistogramCoverEveryBlock) {
  void* a1 = Held(1000, {kA});
  void* a2 = Held(2000, {kA, kCore});
  void* b1 = Held(30, {kB});
  EXPECT_EQ(table.blockCount(), 3u);
  EXPECT_EQ(table.byteCount(), 3030u);
  EXPECT_EQ(table.HolderHistogram(),
            (std::unordered_map<uint32_t, uint32_t>{{kA, 2}, {kCore, 1}, {kB, 1}}));
  using Totals = std::unordered_map<uint32_t, HeldTotals>;
  EXPECT_EQ(table.TotalsByHolder(), (Totals{{kA, {2, 3000}}, {kCore, {1, 2000}}, {kB, {1, 30}}}));
  table.releaseBuffer(a2, kA);
  // The block stays, and counts for its remaining holder alone.
  EXPECT_EQ(table.TotalsByHolder(), (Totals{{kA, {1, 1000}}, {kCore, {1, 2000}}, {kB, {1, 30}}}));
  table.releaseBuffer(a2, kCore);
  EXPECT_EQ(table.byteCount(), 1030u);
  // A freed block's place is reused for the next payload.
  void* c1 = Held(5, {kCore});
  EXPECT_EQ(table.blockCount(), 3u);
  EXPECT_EQ(table.byteCount(), 1035u);
  EXPECT_EQ(table.HolderHistogram(),
            (std::unordered_map<uint32_t, uint32_t>{{kA, 1}, {kCore, 1}, {kB, 1}}));
  for (auto [payload, holder] : {std::pair{a1, kA}, {b1, kB}, {c1, kCore}}) {
    table.releaseBuffer(payload, holder);
  }
  EXPECT_EQ(table.blockCount(), 0u);
  EXPECT_EQ(table.byteCount(), 0u);
}

// Thousands of payloads held and released one holder at a time, in a
// shuffled order, checked after every step against a plain map of what must
// be held: the table grows past its first size and closes the gaps that
// releases leave, and neither loses nor invents a payload or a holder.
TEST_F(HeldBuffers, ManyPayloadsInAnyOrderMatchAPlainMap) {
  constexpr uint32_t kHolders[] = {kCore, kA, kB};
  std::mt19937 random(7);
  std::map<void*, std::pair<uint32_t, std::vector<uint32_t>>> model;  // length, holders
  std::vector<void*> live;
  uint64_t bytes = 0;
  for (int step = 0; step < 30000; ++step) {
    // Mostly holds in the first half, mostly releases in the second.
    const bool hold = live.empty() || random() % 100 < (step < 15000 ? 60u : 30u);
    if (hold) {
      const uint32_t length = 1 + random() % 5000;
      void* payload = std::malloc(length);
      const size_t count = 1 + random() % 3;
      table.holdBuffer(payload, length, kHolders, count);
      model[payload] = {length, std::vector<uint32_t>(kHolders, kHolders + count)};
      live.push_back(payload);
      bytes += length;
    } else {
      const size_t pick = random() % live.size();
      void* payload = live[pick];
      auto& [length, holders] = model[payload];
      const size_t which = random() % holders.size();
      table.releaseBuffer(payload, holders[which]);
      holders.erase(holders.begin() + which);
      if (holders.empty()) {
        bytes -= length;
        model.erase(payload);
        live[pick] = live.back();
        live.pop_back();
      }
    }
    ASSERT_EQ(table.blockCount(), live.size()) << "step " << step;
    ASSERT_EQ(table.byteCount(), bytes) << "step " << step;
  }
  ASSERT_GT(live.size(), 1000u);  // several times the table's first size held at once

  // What the table says it holds is what the map holds, holders and all.
  auto expectSameAsModel = [&] {
    const std::vector<HeldPayload> held = table.StillHeld();
    ASSERT_EQ(held.size(), model.size());
    for (const HeldPayload& entry : held) {
      const auto found = model.find(const_cast<void*>(entry.payload));
      ASSERT_NE(found, model.end());
      std::vector<uint32_t> holders = entry.holders;
      std::vector<uint32_t> expected = found->second.second;
      std::sort(holders.begin(), holders.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(holders, expected);
    }
  };
  expectSameAsModel();
  // Drained payload by payload (the table shrinks on the way), looked at
  // again every so often.
  for (size_t left = model.size(); left > 0; --left) {
    auto first = model.begin();
    for (uint32_t holder : first->second.second) table.releaseBuffer(first->first, holder);
    model.erase(first);
    ASSERT_EQ(table.blockCount(), left - 1);
    if (left % 97 == 0) expectSameAsModel();
  }
  EXPECT_EQ(table.blockCount(), 0u);
  EXPECT_EQ(table.byteCount(), 0u);
}

TEST_F(HeldBuffers, ConcurrentHoldersReleaseEverything) {
  constexpr int kThreads = 4;
  constexpr int kPayloads = 400;
  // Every payload is held by every thread's holder; each thread releases
  // its own holds while the others do the same and add payloads of theirs.
  std::vector<void*> shared;
  for (int i = 0; i < kPayloads; ++i) {
    void* payload = std::malloc(16);
    for (int t = 0; t < kThreads; ++t) table.holdBuffer(payload, 16, uint32_t(t + 1) << 16);
    shared.push_back(payload);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint32_t holder = uint32_t(t + 1) << 16;
      for (int i = 0; i < kPayloads; ++i) {
        table.releaseBuffer(shared[(i + t * 97) % kPayloads], holder);
        void* own = std::malloc(4);
        table.holdBuffer(own, 4, holder);
        table.holdBuffer(own, 4, kCore);
        table.releaseBuffer(own, kCore);
        table.releaseBuffer(own, holder);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(table.blockCount(), 0u);
  EXPECT_EQ(table.byteCount(), 0u);
}

}  // namespace
}  // namespace eventstest
