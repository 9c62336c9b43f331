// The held-buffer table and the request registry.
#include <cstdlib>

#include "events/events.h"

HeldBufferTable::HeldBufferTable(RequestRegistry& requests) : requests_(requests) {}

HeldBufferTable::~HeldBufferTable() {
  for (auto& [payload, block] : blocks_) std::free(payload);
}

void HeldBufferTable::holdBuffer(void* payload, uint32_t length, uint32_t holder) {
  if (payload == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = blocks_.try_emplace(payload);
  it->second.holders.insert(holder);
  if (inserted) {
    it->second.length = length;
    blockCount_.store(blockCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    byteCount_.store(byteCount_.load(std::memory_order_relaxed) + length, std::memory_order_relaxed);
  }
}

void HeldBufferTable::releaseBuffer(void* payload, uint32_t holder) {
  if (payload == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(payload);
    if (it == blocks_.end()) return;
    it->second.holders.erase(holder);
    if (!it->second.holders.empty()) return;
    blockCount_.store(blockCount_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    byteCount_.store(byteCount_.load(std::memory_order_relaxed) - it->second.length,
                     std::memory_order_relaxed);
    blocks_.erase(it);
  }
  const auto address = reinterpret_cast<uintptr_t>(payload);
  std::free(payload);
  requests_.PayloadReleased(address);
}

std::unordered_map<uint32_t, uint32_t> HeldBufferTable::HolderHistogram() {
  std::unordered_map<uint32_t, uint32_t> histogram;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [payload, block] : blocks_) {
    for (uint32_t holder : block.holders) ++histogram[holder];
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
}

void RequestRegistry::UnregisterCurrentThread() {
  std::lock_guard<std::mutex> lock(requestMutex);
  requestThreads.erase(std::this_thread::get_id());
}

RequestRegistry::Admission RequestRegistry::admitRequestEvent(uint32_t requestID, void* payloadCopy) {
  Waiter* waiter = nullptr;
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    if (cancelledRequests.count(requestID) != 0) return Admission::kRefuse;
    auto it = requestThreads.find(std::this_thread::get_id());
    if (it == requestThreads.end()) return Admission::kRefuse;
    // Only this thread destroys its own waiter, so it outlives the wait.
    waiter = it->second.get();
  }
  if (payloadCopy != nullptr) {
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->cond.wait(lock, [waiter] { return waiter->pending == nullptr; });
    waiter->pending = payloadCopy;
  }
  return Admission::kGoOn;
}

void RequestRegistry::PayloadReleased(uintptr_t payload) {
  std::lock_guard<std::mutex> lock(requestMutex);
  for (auto& [thread, waiter] : requestThreads) {
    std::lock_guard<std::mutex> waiterLock(waiter->mutex);
    if (reinterpret_cast<uintptr_t>(waiter->pending) == payload) {
      waiter->pending = nullptr;
      waiter->cond.notify_one();
    }
  }
}
