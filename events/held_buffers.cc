/*
 * Tracks every held payload by its address in an open-addressed hash table, each slot carrying the
 * set of provider IDs that still hold it. holdBuffer finds or makes the slot and adds holders;
 * releaseBuffer takes holders out, and the call that empties the set removes the slot, reports to
 * the request registry and frees the payload. One mutex guards the slots, and the block and byte
 * counts change only under it. Slot indexes go stale whenever the table is rebuilt or a slot
 * erased.
 */
#include "events/held_buffers.h"

#include <cstdint>
#include <new>
#include <utility>

#include "events/payload.h"

void HolderSet::Reset(uint32_t holder) {
  more_.clear();
  inline_[0] = holder;
  count_ = 1;
}

// Members are unique, so a provider that holds a payload twice lets go with one release. count_
// rises last: a push_back that throws leaves the set as it was.
void HolderSet::Insert(uint32_t holder) {
  bool present = false;
  ForEach([&](uint32_t member) { present = present || member == holder; });
  if (present) return;
  if (count_ < kInline) {
    inline_[count_] = holder;
  } else {
    more_.push_back(holder);
  }
  ++count_;
}

// An absent holder is ignored. inline_ stays full while more_ has members, which Insert relies on
// when it writes to inline_[count_]; the order of members is not kept.
void HolderSet::Erase(uint32_t holder) {
  for (auto it = more_.begin(); it != more_.end(); ++it) {
    if (*it == holder) {
      more_.erase(it);
      --count_;
      return;
    }
  }
  const uint32_t inlineCount = count_ < kInline ? count_ : kInline;
  for (uint32_t i = 0; i < inlineCount; ++i) {
    if (inline_[i] != holder) continue;
    // Fill the gap with the last member, taken from the heap part if any.
    if (!more_.empty()) {
      inline_[i] = more_.back();
      more_.pop_back();
    } else {
      inline_[i] = inline_[inlineCount - 1];
    }
    --count_;
    return;
  }
}

namespace {

// Fibonacci hashing: the pointer's bits spread by the golden ratio, the top
// ones taken (payload addresses share their low, aligned bits).
constexpr size_t kGolden = sizeof(size_t) == 8 ? static_cast<size_t>(0x9E3779B97F4A7C15ull)
                                               : static_cast<size_t>(0x9E3779B9u);
constexpr unsigned kSizeBits = 8 * sizeof(size_t);

// `slots` is a power of two, at least 2, as a shift by the full word width is undefined. With
// 64-bit size_t, 64 slots give 6 bits and a shift of 58, so Home yields 0 to 63.
unsigned ShiftFor(size_t slots) {
  unsigned bits = 0;
  while ((size_t{1} << bits) < slots) ++bits;
  return kSizeBits - bits;
}

}  // namespace

HeldBufferTable::HeldBufferTable(RequestRegistry& requests) : requests_(requests) {
  MutexLock lock(mutex_);
  slots_.resize(kInitialSlots);
  shift_ = ShiftFor(kInitialSlots);
}

HeldBufferTable::~HeldBufferTable() {
  MutexLock lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.payload != nullptr) payloadFree(slot.payload);
  }
}

size_t HeldBufferTable::Home(const void* payload) const {
  return (reinterpret_cast<uintptr_t>(payload) * kGolden) >> shift_;
}

// Returns the payload's slot, or the empty one where it would go. The probe ends only because the
// table always has an empty slot.
size_t HeldBufferTable::Find(const void* payload) const {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(payload);
  while (slots_[i].payload != nullptr && slots_[i].payload != payload) i = (i + 1) & mask;
  return i;
}

void HeldBufferTable::EraseAt(size_t i) {
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].payload != nullptr; j = (j + 1) & mask) {
    // Slot j stays where it is if its home lies after the gap (cyclically,
    // in (i, j]); otherwise a lookup from its home would stop at the gap.
    const size_t home = Home(slots_[j].payload);
    // With 8 slots, gap 6 and j wrapped to 1: home 7 or 0 stays, home 6 moves into the gap.
    const bool staysAfterGap = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (staysAfterGap) continue;
    slots_[i] = std::move(slots_[j]);
    i = j;
  }
  slots_[i] = Slot{};
  --used_;
}

// Allocates before touching the table, so bad_alloc changes nothing. shift_ must be set before
// Find, which hashes with it.
void HeldBufferTable::Rebuild(size_t count) {
  std::vector<Slot> old(count);
  old.swap(slots_);
  shift_ = ShiftFor(slots_.size());
  for (Slot& slot : old) {
    if (slot.payload != nullptr) slots_[Find(slot.payload)] = std::move(slot);
  }
}

// Keeps the table at most half full: 64 slots take a 32nd payload, and a 33rd doubles them.
void HeldBufferTable::MakeRoomForOne() {
  if (2 * (used_ + 1) <= slots_.size()) return;
  Rebuild(slots_.size() * 2);
}

// Above the initial size, 128 slots stay with 16 payloads and halve with 15. The result is under a
// quarter full, so the next hold does not grow it straight back.
void HeldBufferTable::ShrinkIfSparse() {
  if (slots_.size() <= kInitialSlots || 8 * used_ >= slots_.size()) return;
  try {
    Rebuild(slots_.size() / 2);
  } catch (const std::bad_alloc&) {
    // The table stays as large as it is; a release never fails.
  }
}

void HeldBufferTable::holdBuffer(void* payload, uint32_t length, uint32_t holder) {
  holdBuffer(payload, length, &holder, 1);
}

void HeldBufferTable::releaseBuffer(void* payload, uint32_t holder) {
  releaseBuffer(payload, &holder, 1);
}

void HeldBufferTable::holdBuffer(void* payload, uint32_t length, const uint32_t* holders,
                                 size_t count) {
  if (payload == nullptr || count == 0) return;
  MutexLock lock(mutex_);
  size_t i = Find(payload);
  if (slots_[i].payload == nullptr) {
    MakeRoomForOne();
    // Growing moves the slots, so the earlier index no longer counts.
    i = Find(payload);
    Slot& slot = slots_[i];
    slot.payload = payload;
    slot.length = length;
    slot.holders.Reset(holders[0]);
    ++used_;
    blockCount_.store(blockCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    byteCount_.store(byteCount_.load(std::memory_order_relaxed) + length,
                     std::memory_order_relaxed);
  }
  // For a payload already in the table only the holders are added; its first length stands.
  for (size_t k = 0; k < count; ++k) slots_[i].holders.Insert(holders[k]);
}

void HeldBufferTable::releaseBuffer(void* payload, const uint32_t* holders, size_t count) {
  if (payload == nullptr) return;
  {
    MutexLock lock(mutex_);
    const size_t i = Find(payload);
    Slot& slot = slots_[i];
    if (slot.payload == nullptr) return;
    for (size_t k = 0; k < count; ++k) slot.holders.Erase(holders[k]);
    if (!slot.holders.Empty()) return;
    blockCount_.store(blockCount_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    byteCount_.store(byteCount_.load(std::memory_order_relaxed) - slot.length,
                     std::memory_order_relaxed);
    // Comes after the counts: EraseAt may move another payload into this slot, and slot.length
    // would be that one's.
    EraseAt(i);
    ShrinkIfSparse();
  }
  // The waiter is woken while the payload is still allocated: a request
  // thread's next copy cannot get the same address and be taken for it.
  requests_.PayloadReleased(payload);
  payloadFree(payload);
}

std::unordered_map<uint32_t, uint32_t> HeldBufferTable::HolderHistogram() {
  std::unordered_map<uint32_t, uint32_t> histogram;
  MutexLock lock(mutex_);
  for (const Slot& slot : slots_) {
    if (slot.payload == nullptr) continue;
    slot.holders.ForEach([&histogram](uint32_t holder) { ++histogram[holder]; });
  }
  return histogram;
}

// Each holder is charged the full length: 1000 bytes held by three providers add 1000 to each.
std::unordered_map<uint32_t, HeldTotals> HeldBufferTable::TotalsByHolder() {
  std::unordered_map<uint32_t, HeldTotals> totals;
  MutexLock lock(mutex_);
  for (const Slot& slot : slots_) {
    if (slot.payload == nullptr) continue;
    const uint32_t length = slot.length;
    slot.holders.ForEach([&totals, length](uint32_t holder) {
      HeldTotals& entry = totals[holder];
      ++entry.blocks;
      entry.bytes += length;
    });
  }
  return totals;
}

// The pointers carry no hold, so a payload may be freed once the mutex is left.
std::vector<HeldPayload> HeldBufferTable::StillHeld() {
  std::vector<HeldPayload> held;
  MutexLock lock(mutex_);
  for (const Slot& slot : slots_) {
    if (slot.payload == nullptr) continue;
    HeldPayload entry{slot.payload, {}};
    slot.holders.ForEach([&entry](uint32_t holder) { entry.holders.push_back(holder); });
    held.push_back(std::move(entry));
  }
  return held;
}

// Frees whatever the holders, without telling the request registry. The slots stay allocated,
// empty.
void HeldBufferTable::FreeAll() {
  MutexLock lock(mutex_);
  for (Slot& slot : slots_) {
    if (slot.payload != nullptr) payloadFree(slot.payload);
    slot = Slot{};
  }
  used_ = 0;
  blockCount_.store(0, std::memory_order_relaxed);
  byteCount_.store(0, std::memory_order_relaxed);
}
