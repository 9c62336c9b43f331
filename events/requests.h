// Read requests: which identifiers are cancelled, which threads are request
// threads, and one payload in flight per request thread (its next payload
// waits until every holder has released the previous one).
//
// Threads: any. Lock order: requestMutex may be held while a waiter's mutex
// is taken, never the other way round; admitRequestEvent leaves
// requestMutex before it takes its waiter's mutex. The held-buffer table
// calls PayloadReleased after leaving its own mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <unordered_set>

#include "core/sync.h"

class RequestRegistry {
 public:
  enum class Admission { kRefuse, kGoOn };

  // Marks `requestID` cancelled until a request with that identifier starts.
  void cancelRequest(uint32_t requestID) EXCLUDES(requestMutex);
  // Clears the cancelled state (first step of starting a request).
  void clearCancelled(uint32_t requestID) EXCLUDES(requestMutex);

  // The request thread body registers itself just before its Read call and
  // unregisters just after it. Register throws std::bad_alloc when there is
  // no room for the thread's waiter.
  void RegisterCurrentThread() EXCLUDES(requestMutex);
  void UnregisterCurrentThread() EXCLUDES(requestMutex);

  // Flow control for an event with a non-zero requestID, after its payload
  // copy was made (`payloadCopy` may be null). Refuses a cancelled request, a
  // thread that is not a registered request thread, and every event once the
  // core is stopping. Otherwise, with a payload, blocks until the thread's
  // previous payload has been released or the core stops (then: refuse).
  Admission admitRequestEvent(uint32_t requestID, void* payloadCopy) EXCLUDES(requestMutex);

  // The core is stopping (RequestStop, any thread, no lock held): wakes every
  // thread blocked in admitRequestEvent; from now on it refuses at once.
  void Stop() EXCLUDES(requestMutex);

  // Called once the last holder of `payload` let go, before the payload is
  // freed (so that its address cannot have been handed out again), and for a
  // copy that was admitted but never queued: the request thread whose
  // pending payload it is may send its next one. Takes requestMutex only
  // while a request thread is registered.
  void PayloadReleased(const void* payload) EXCLUDES(requestMutex);

 private:
  struct Waiter {
    Mutex mutex;
    std::condition_variable cond;
    void* pending GUARDED_BY(mutex) = nullptr;
  };
  Mutex requestMutex;
  std::unordered_set<uint32_t> cancelledRequests GUARDED_BY(requestMutex);
  std::map<std::thread::id, std::unique_ptr<Waiter>> requestThreads GUARDED_BY(requestMutex);
  // requestThreads.size(), written under requestMutex, read without it.
  std::atomic<uint32_t> registered_{0};
  // Set once by Stop, before it takes the waiters' mutexes to wake them.
  std::atomic<bool> stopping_{false};
};
