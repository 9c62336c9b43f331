#include "events/held_buffers.h"

#include "events/payload.h"

void HolderSet::Reset(uint32_t holder) {
  more_.clear();
  inline_[0] = holder;
  count_ = 1;
}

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

HeldBufferTable::HeldBufferTable(RequestRegistry& requests) : requests_(requests) {
  MutexLock lock(mutex_);
  spare_.reserve(kSpareNodes);
}

HeldBufferTable::~HeldBufferTable() {
  MutexLock lock(mutex_);
  for (auto& [payload, block] : blocks_) payloadFree(payload);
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
  auto it = blocks_.find(payload);
  if (it == blocks_.end()) {
    if (!spare_.empty()) {
      BlockMap::node_type node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = payload;
      it = blocks_.insert(std::move(node)).position;
    } else {
      it = blocks_.try_emplace(payload).first;
    }
    it->second.length = length;
    it->second.holders.Reset(holders[0]);
    blockCount_.store(blockCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    byteCount_.store(byteCount_.load(std::memory_order_relaxed) + length,
                     std::memory_order_relaxed);
  }
  for (size_t i = 0; i < count; ++i) it->second.holders.Insert(holders[i]);
}

void HeldBufferTable::releaseBuffer(void* payload, const uint32_t* holders, size_t count) {
  if (payload == nullptr) return;
  {
    MutexLock lock(mutex_);
    auto it = blocks_.find(payload);
    if (it == blocks_.end()) return;
    for (size_t i = 0; i < count; ++i) it->second.holders.Erase(holders[i]);
    if (!it->second.holders.Empty()) return;
    blockCount_.store(blockCount_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    byteCount_.store(byteCount_.load(std::memory_order_relaxed) - it->second.length,
                     std::memory_order_relaxed);
    BlockMap::node_type node = blocks_.extract(it);
    if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
  }
  // The waiter is woken while the payload is still allocated: a request
  // thread's next copy cannot get the same address and be taken for it.
  requests_.PayloadReleased(payload);
  payloadFree(payload);
}

std::unordered_map<uint32_t, uint32_t> HeldBufferTable::HolderHistogram() {
  std::unordered_map<uint32_t, uint32_t> histogram;
  MutexLock lock(mutex_);
  for (const auto& [payload, block] : blocks_) {
    block.holders.ForEach([&histogram](uint32_t holder) { ++histogram[holder]; });
  }
  return histogram;
}

std::unordered_map<uint32_t, HeldTotals> HeldBufferTable::TotalsByHolder() {
  std::unordered_map<uint32_t, HeldTotals> totals;
  MutexLock lock(mutex_);
  for (const auto& held : blocks_) {
    const uint32_t length = held.second.length;
    held.second.holders.ForEach([&totals, length](uint32_t holder) {
      HeldTotals& entry = totals[holder];
      ++entry.blocks;
      entry.bytes += length;
    });
  }
  return totals;
}

std::vector<HeldPayload> HeldBufferTable::StillHeld() {
  std::vector<HeldPayload> held;
  MutexLock lock(mutex_);
  for (const auto& [payload, block] : blocks_) {
    HeldPayload entry{payload, {}};
    block.holders.ForEach([&entry](uint32_t holder) { entry.holders.push_back(holder); });
    held.push_back(std::move(entry));
  }
  return held;
}

void HeldBufferTable::FreeAll() {
  MutexLock lock(mutex_);
  for (auto& [payload, block] : blocks_) payloadFree(payload);
  blocks_.clear();
  blockCount_.store(0, std::memory_order_relaxed);
  byteCount_.store(0, std::memory_order_relaxed);
}
