// The held-buffer table and the request registry.
#include <cstdlib>

#include "events/events.h"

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
  spare_.reserve(kSpareNodes);
}

HeldBufferTable::~HeldBufferTable() {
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
  std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [payload, block] : blocks_) {
    block.holders.ForEach([&histogram](uint32_t holder) { ++histogram[holder]; });
  }
  return histogram;
}

void RequestRegistry::cancelRequest(uint32_t requestID) {
  std::lock_guard<std::mutex> lock(requestMutex);
  cancelledRequests.insert(requestID);
}

void RequestRegistry::clearCancelled(uint32_t requestID) {
  std::lock_guard<std::mutex> lock(requestMutex);
  cancelledRequests.erase(requestID);
}

void RequestRegistry::RegisterCurrentThread() {
  std::lock_guard<std::mutex> lock(requestMutex);
  auto& waiter = requestThreads[std::this_thread::get_id()];
  if (!waiter) waiter = std::make_unique<Waiter>();
  registered_.store(static_cast<uint32_t>(requestThreads.size()));
}

void RequestRegistry::UnregisterCurrentThread() {
  std::lock_guard<std::mutex> lock(requestMutex);
  requestThreads.erase(std::this_thread::get_id());
  registered_.store(static_cast<uint32_t>(requestThreads.size()));
}

RequestRegistry::Admission RequestRegistry::admitRequestEvent(uint32_t requestID,
                                                              void* payloadCopy) {
  Waiter* waiter = nullptr;
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    if (stopping_.load()) return Admission::kRefuse;
    if (cancelledRequests.count(requestID) != 0) return Admission::kRefuse;
    auto it = requestThreads.find(std::this_thread::get_id());
    if (it == requestThreads.end()) return Admission::kRefuse;
    // Only this thread destroys its own waiter, so it outlives the wait.
    waiter = it->second.get();
  }
  if (payloadCopy != nullptr) {
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // Stop sets stopping_ before it takes this mutex to notify, so the wait
    // either sees the flag or is woken.
    waiter->cond.wait(lock,
                      [this, waiter] { return waiter->pending == nullptr || stopping_.load(); });
    if (stopping_.load()) return Admission::kRefuse;
    waiter->pending = payloadCopy;
  }
  return Admission::kGoOn;
}

void RequestRegistry::Stop() {
  stopping_.store(true);
  std::lock_guard<std::mutex> lock(requestMutex);
  for (auto& [thread, waiter] : requestThreads) {
    std::lock_guard<std::mutex> waiterLock(waiter->mutex);
    waiter->cond.notify_all();
  }
}

void RequestRegistry::PayloadReleased(const void* payload) {
  // A payload can be pending only for a thread registered before the payload
  // was queued, and that registration happens before this release.
  if (registered_.load() == 0) return;
  std::lock_guard<std::mutex> lock(requestMutex);
  for (auto& [thread, waiter] : requestThreads) {
    std::lock_guard<std::mutex> waiterLock(waiter->mutex);
    if (waiter->pending == payload) {
      waiter->pending = nullptr;
      waiter->cond.notify_one();
    }
  }
}
