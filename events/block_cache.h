// A few free blocks of one size, shared by every thread without a lock: the
// dispatch loop gives a block back here instead of freeing it, and the next
// sender of a copy of that size takes it instead of allocating. The blocks
// stay allocated (and resident) while they wait, at most Slots of them.
//
// Threads: Take and Give from any thread, at the same time. A block taken is
// its taker's alone; the release of Give and the acquire of Take order the
// giver's last use of a block before the taker's first.
#pragma once

#include <atomic>
#include <cstddef>

template <size_t Slots>
class BlockCache {
 public:
  // A waiting block, or null when none waits.
  void* Take() {
    for (std::atomic<void*>& slot : slots_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) return block;
    }
    return nullptr;
  }

  // Keeps `block` (not null) for a later Take; false when every slot is
  // taken, and the block stays the caller's.
  bool Give(void* block) {
    for (std::atomic<void*>& slot : slots_) {
      void* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, block, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::atomic<void*> slots_[Slots] = {};
};
