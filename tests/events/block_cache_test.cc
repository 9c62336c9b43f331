// The cache of free key-frame blocks on its own: how many it keeps, that a
// block comes out once, and that threads trading blocks never share one.
#include "events/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(BlockCache, KeepsAtMostItsSlotsAndHandsEachBlockOutOnce) {
  BlockCache<3> cache;
  int blocks[4];
  EXPECT_EQ(cache.Take(), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.Give(&blocks[i])) << i;
  EXPECT_FALSE(cache.Give(&blocks[3]));

  std::vector<void*> taken;
  while (void* block = cache.Take()) taken.push_back(block);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<void*>{&blocks[0], &blocks[1], &blocks[2]}));
  // Emptied, it keeps again.
  EXPECT_TRUE(cache.Give(&blocks[3]));
  EXPECT_EQ(cache.Take(), &blocks[3]);
}

// Senders take a block or make one, write it as theirs, and give it back or
// delete it; a block two threads had at once would show another owner (and,
// under the thread sanitizer, a race on `owner`).
TEST(BlockCache, ThreadsTradingBlocksNeverShareOne) {
  struct Block {
    int owner = 0;
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  BlockCache<2> cache;
  std::atomic<int> made{0}, deleted{0}, shared{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto* block = static_cast<Block*>(cache.Take());
        if (block == nullptr) {
          block = new Block;
          ++made;
        }
        if (block->owner != 0) ++shared;
        block->owner = t;
        block->owner = 0;
        if (!cache.Give(block)) {
          delete block;
          ++deleted;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  while (void* block = cache.Take()) {
    delete static_cast<Block*>(block);
    ++deleted;
  }
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(made.load(), deleted.load());
  EXPECT_GE(made.load(), 1);
}

}  // namespace
