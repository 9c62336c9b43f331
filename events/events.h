// Event routing: the event queue, key-frame tracking, the held-buffer table,
// read requests, the dispatch loop and the status report.
//
// dvrcore::PluginEvent (declared in core/dvrcore.h, defined here in
// plugin_event.cc) is the one entry point for events, from any thread.
//
// Lock order on the event path: never more than one lock at a time, except
// that RequestRegistry::requestMutex may be held while a waiter's mutex is
// taken. The held-buffer table's mutex is left before requestMutex is taken.
// No lock of this room is held while a plugin runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plugin_api/dvr_plugin.h"

class dvrcore;

// Events waiting for the dispatch loop: private copies whose data points at
// the core's copy of the payload (or is null with len 0).
using EventQueue = std::deque<_EventParmsIn>;

// Video frames since each provider's last key frame.
class FrameTracking {
 public:
  // The key-frame and throttling decision for one media frame (eventType bit
  // 0x1 or 0x2, flags bit 24). Returns 0 to let it pass, or 3, 4 or 5.
  // Counts throttled drops in `droppedVideo` / `droppedAudio`.
  int Admit(uint32_t providerID, uint32_t eventType, uint8_t keyFrame, bool throttled,
            std::atomic<uint32_t>& droppedVideo, std::atomic<uint32_t>& droppedAudio);

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, int32_t> counts_;  // guarded by mutex_
};

class RequestRegistry;

// Payload buffers and who holds them. A payload is freed with free() when its
// last holder releases it. Any thread.
class HeldBufferTable {
 public:
  explicit HeldBufferTable(RequestRegistry& requests);
  // Frees what is still held (the process is ending; no plugin is loaded).
  ~HeldBufferTable();

  // Records that `holder` holds `payload` (`length` bytes). Null is ignored.
  void holdBuffer(void* payload, uint32_t length, uint32_t holder);
  // Drops the hold of `holder`; frees the payload when no holder is left and
  // wakes the request thread waiting for it. A payload the table does not
  // hold is left alone. Null is ignored.
  void releaseBuffer(void* payload, uint32_t holder);

  // Read without the mutex (may be a moment stale).
  uint32_t blockCount() const { return blockCount_.load(std::memory_order_relaxed); }
  uint32_t byteCount() const { return byteCount_.load(std::memory_order_relaxed); }
  // Holder -> number of blocks whose holder set contains it (under the mutex).
  std::unordered_map<uint32_t, uint32_t> HolderHistogram();

 private:
  struct Block {
    uint32_t length;
    std::unordered_set<uint32_t> holders;
  };
  RequestRegistry& requests_;
  std::mutex mutex_;
  std::unordered_map<void*, Block> blocks_;  // guarded by mutex_
  std::atomic<uint32_t> blockCount_{0};      // written under mutex_
  std::atomic<uint32_t> byteCount_{0};       // written under mutex_
};

// Read requests: which identifiers are cancelled and which threads are
// request threads, with one payload in flight per request thread.
class RequestRegistry {
 public:
  enum class Admission { kRefuse, kGoOn };

  // Marks `requestID` cancelled until a request with that identifier starts.
  void cancelRequest(uint32_t requestID);
  // Clears the cancelled state (first step of starting a request).
  void clearCancelled(uint32_t requestID);

  // The request thread body registers itself just before its Read call and
  // unregisters just after it.
  void RegisterCurrentThread();
  void UnregisterCurrentThread();

  // Flow control for an event with a non-zero requestID, after its payload
  // copy was made (`payloadCopy` may be null). Refuses a cancelled request or
  // a thread that is not a registered request thread. Otherwise, with a
  // payload, blocks until the thread's previous payload has been released.
  Admission admitRequestEvent(uint32_t requestID, void* payloadCopy);

  // Called once the payload at address `payload` was freed: wakes the thread
  // waiting for it.
  void PayloadReleased(uintptr_t payload);

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cond;
    void* pending = nullptr;  // guarded by mutex
  };
  std::mutex requestMutex;
  std::unordered_set<uint32_t> cancelledRequests;                   // requestMutex
  std::map<std::thread::id, std::unique_ptr<Waiter>> requestThreads;  // requestMutex
};

// The delivery rule of the dispatch loop: flags bits 24..30 move up one place;
// matches if every bit of m is in the mask of at least one class set in
// `eventType`. `masks` holds the nine masks in class order.
bool DeliveryMatches(const uint32_t* masks, uint32_t eventType, uint32_t flags);
// The rule for read requests: flags bits 24..31 move down one place.
bool RequestMatches(const uint32_t* masks, uint32_t eventType, uint32_t flags);

// Starts read request `event.requestID`: clears its cancelled state and starts
// one detached request thread per matching plugin that serves reads. Any
// thread; walks `plugins` under pluginTableMutex, starts threads without it.
void startRequest(dvrcore& core, const _EventParmsIn& event);

// Main thread. Delivers events until a stop is requested and the queue is
// empty.
void RunDispatchLoop(dvrcore& core);

// Main thread, from the dispatch loop: the two status lines.
void WriteStatusReport(dvrcore& core, size_t entriesLeft, uint32_t eventCount);

// Decimal text of `value`, grouped under "en_US.UTF-8" when the system has
// that locale, plain otherwise.
std::string FormatGrouped(int64_t value);
