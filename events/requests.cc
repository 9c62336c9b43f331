#include "events/requests.h"

void RequestRegistry::cancelRequest(uint32_t requestID) {
  MutexLock lock(requestMutex);
  cancelledRequests.insert(requestID);
}

void RequestRegistry::clearCancelled(uint32_t requestID) {
  MutexLock lock(requestMutex);
  cancelledRequests.erase(requestID);
}

void RequestRegistry::RegisterCurrentThread() {
  MutexLock lock(requestMutex);
  auto& waiter = requestThreads[std::this_thread::get_id()];
  if (!waiter) waiter = std::make_unique<Waiter>();
  registered_.store(static_cast<uint32_t>(requestThreads.size()));
}

void RequestRegistry::UnregisterCurrentThread() {
  MutexLock lock(requestMutex);
  requestThreads.erase(std::this_thread::get_id());
  registered_.store(static_cast<uint32_t>(requestThreads.size()));
}

RequestRegistry::Admission RequestRegistry::admitRequestEvent(uint32_t requestID,
                                                              void* payloadCopy) {
  Waiter* waiter = nullptr;
  {
    MutexLock lock(requestMutex);
    if (stopping_.load()) return Admission::kRefuse;
    if (cancelledRequests.count(requestID) != 0) return Admission::kRefuse;
    auto it = requestThreads.find(std::this_thread::get_id());
    if (it == requestThreads.end()) return Admission::kRefuse;
    // Only this thread destroys its own waiter, so it outlives the wait.
    waiter = it->second.get();
  }
  if (payloadCopy != nullptr) {
    MutexLock lock(waiter->mutex);
    // Stop sets stopping_ before it takes this mutex to notify, so the wait
    // either sees the flag or is woken.
    while (waiter->pending != nullptr && !stopping_.load()) lock.Wait(waiter->cond);
    if (stopping_.load()) return Admission::kRefuse;
    waiter->pending = payloadCopy;
  }
  return Admission::kGoOn;
}

void RequestRegistry::Stop() {
  stopping_.store(true);
  MutexLock lock(requestMutex);
  for (auto& [thread, waiter] : requestThreads) {
    MutexLock waiterLock(waiter->mutex);
    waiter->cond.notify_all();
  }
}

void RequestRegistry::PayloadReleased(const void* payload) {
  // A payload can be pending only for a thread registered before the payload
  // was queued, and that registration happens before this release.
  if (registered_.load() == 0) return;
  MutexLock lock(requestMutex);
  for (auto& [thread, waiter] : requestThreads) {
    MutexLock waiterLock(waiter->mutex);
    if (waiter->pending == payload) {
      waiter->pending = nullptr;
      waiter->cond.notify_one();
    }
  }
}
