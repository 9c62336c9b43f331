// Payload copies and who holds them. A payload is freed (payloadFree) when
// its last holder releases it; a request thread waiting for that payload is
// woken first. Any thread; the table has its own mutex, left before the
// request registry is told.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/sync.h"
#include "events/requests.h"

// The holders of one payload: a few identities inline, more on the heap (a
// payload kept by many plugins at once). Each identity is present once.
class HolderSet {
 public:
  // Makes `holder` the only member.
  void Reset(uint32_t holder);
  // Adds `holder` unless it is present.
  void Insert(uint32_t holder);
  // Removes `holder` if present.
  void Erase(uint32_t holder);
  bool Empty() const { return count_ == 0; }
  template <typename F>
  void ForEach(F&& f) const {
    for (uint32_t i = 0; i < count_ && i < kInline; ++i) f(inline_[i]);
    for (uint32_t holder : more_) f(holder);
  }

 private:
  static constexpr uint32_t kInline = 6;
  uint32_t count_ = 0;  // members in all; those past kInline are in more_
  uint32_t inline_[kInline] = {};
  std::vector<uint32_t> more_;
};

// One payload still held and its holders, in the holder set's order: what
// the table tells of itself when the process ends (the leak report).
struct HeldPayload {
  const void* payload;
  std::vector<uint32_t> holders;
};

// What one holder still holds: the blocks whose holder set contains it and
// the sum of their lengths (a block held by several counts for each).
struct HeldTotals {
  uint32_t blocks = 0;
  uint64_t bytes = 0;
  bool operator==(const HeldTotals&) const = default;
};

class HeldBufferTable {
 public:
  explicit HeldBufferTable(RequestRegistry& requests);
  // Frees what is still held (the process is ending; no plugin is loaded).
  ~HeldBufferTable();

  // Records that `holder` holds `payload` (`length` bytes). Null is ignored.
  void holdBuffer(void* payload, uint32_t length, uint32_t holder) EXCLUDES(mutex_);
  // Drops the hold of `holder`; when no holder is left, wakes the request
  // thread waiting for the payload and frees it. A payload the table does
  // not hold is left alone. Null is ignored.
  void releaseBuffer(void* payload, uint32_t holder) EXCLUDES(mutex_);
  // The same for several holders at once, under one lock: what the dispatch
  // loop takes and gives back around the delivery of one event.
  void holdBuffer(void* payload, uint32_t length, const uint32_t* holders, size_t count)
      EXCLUDES(mutex_);
  void releaseBuffer(void* payload, const uint32_t* holders, size_t count) EXCLUDES(mutex_);

  // Read without the mutex (may be a moment stale).
  uint32_t blockCount() const { return blockCount_.load(std::memory_order_relaxed); }
  uint32_t byteCount() const { return byteCount_.load(std::memory_order_relaxed); }
  // Holder -> number of blocks whose holder set contains it (under the mutex).
  std::unordered_map<uint32_t, uint32_t> HolderHistogram() EXCLUDES(mutex_);
  // Holder -> its blocks and bytes (under the mutex).
  std::unordered_map<uint32_t, HeldTotals> TotalsByHolder() EXCLUDES(mutex_);

  // Every payload still held, in the table's order (under the mutex).
  std::vector<HeldPayload> StillHeld() EXCLUDES(mutex_);
  // Frees every payload still held and empties the table: the process ends
  // and nothing can reach them any more.
  void FreeAll() EXCLUDES(mutex_);

 private:
  // One payload and its holders; a null payload marks a free slot.
  struct Slot {
    void* payload = nullptr;
    uint32_t length = 0;
    HolderSet holders;
  };
  // The slots start at kInitialSlots and double whenever they would become
  // more than half full; once fewer than an eighth are used they halve
  // again (never below kInitialSlots), so that a burst of kept payloads does
  // not leave a large table behind.
  static constexpr size_t kInitialSlots = 256;

  // The table is open-addressed: a payload sits in the first free slot from
  // its home slot on (wrapping), with no free slot between, so that a lookup
  // reads one or two cache lines of one array (the frame path holds and
  // releases once per event, with the table's lines cold between frames).
  size_t Home(const void* payload) const REQUIRES(mutex_);
  // The payload's slot, or the free slot where it would go.
  size_t Find(const void* payload) const REQUIRES(mutex_);
  // Frees slot `i` and moves later slots of the same run back into the gap.
  void EraseAt(size_t i) REQUIRES(mutex_);
  // Doubles the slots when one more payload would fill more than half.
  void MakeRoomForOne() REQUIRES(mutex_);
  // Halves the slots when fewer than an eighth are used; keeps them as they
  // are when there is no memory for the smaller array.
  void ShrinkIfSparse() REQUIRES(mutex_);
  // Moves every payload into `count` fresh slots (a power of two).
  void Rebuild(size_t count) REQUIRES(mutex_);

  RequestRegistry& requests_;
  Mutex mutex_;
  std::vector<Slot> slots_ GUARDED_BY(mutex_);
  unsigned shift_ GUARDED_BY(mutex_) = 0;  // Home's shift: pointer bits - log2(slots)
  size_t used_ GUARDED_BY(mutex_) = 0;
  std::atomic<uint32_t> blockCount_{0};  // written under mutex_
  std::atomic<uint32_t> byteCount_{0};   // written under mutex_
};
