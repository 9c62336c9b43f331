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
#include <utility>
#include <vector>

#include "plugin_api/dvr_plugin.h"

class dvrcore;

// How the event path allocates and frees its payload copies (malloc and
// free). A seam for tests, which make the allocation fail or count frees.
// Buffers that plugins hand over (packets for the parent) are not copies and
// are released with free() directly.
using PayloadAllocator = void* (*)(size_t bytes);
extern PayloadAllocator payloadAllocator;
using PayloadFree = void (*)(void* payload);
extern PayloadFree payloadFree;

// Sets the C library's allocator up for payload traffic: payloads up to
// 1 MiB come from the heap instead of a mapping of their own each, and a heap
// keeps up to 8 MiB of freed memory instead of returning it at once (frames
// are freed on the main thread into the arenas of the threads that sent
// them, which would otherwise shrink and grow again all the time). Called
// once by the entry point, before any other thread exists.
void TunePayloadAllocator();

// Events waiting for the dispatch loop: private copies whose data points at
// the core's copy of the payload (or is null with len 0).
using EventQueue = std::vector<_EventParmsIn>;

// Video frames since each provider's last key frame.
class FrameTracking {
 public:
  // The key-frame and throttling decision for one media frame (eventType bit
  // 0x1 or 0x2, flags bit 24), taken under the tracking mutex, `throttled`
  // included. Returns 0 to let it pass, or 3, 4 or 5. Counts throttled drops
  // in `droppedVideo` / `droppedAudio`.
  int Admit(uint32_t providerID, uint32_t eventType, uint8_t keyFrame,
            const std::atomic<bool>& throttled, std::atomic<uint32_t>& droppedVideo,
            std::atomic<uint32_t>& droppedAudio);

 private:
  // Providers are spread over shards, each a map with its own mutex, so that
  // cameras on different threads do not queue up behind one lock.
  struct alignas(64) Shard {
    std::mutex mutex;
    // Frames since the last key frame; 0 waits for one. Stops rising at 766,
    // where every non-key frame is dropped anyway.
    std::unordered_map<uint32_t, int32_t> counts;  // guarded by mutex
  };
  static constexpr uint32_t kShards = 16;
  Shard& ShardOf(uint32_t providerID) {
    return shards_[(providerID ^ (providerID >> 16) ^ (providerID >> 8)) % kShards];
  }
  Shard shards_[kShards];
};

class RequestRegistry;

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

// Payload buffers and who holds them. A payload is freed with free() when its
// last holder releases it. Any thread.
class HeldBufferTable {
 public:
  explicit HeldBufferTable(RequestRegistry& requests);
  // Frees what is still held (the process is ending; no plugin is loaded).
  ~HeldBufferTable();

  // Records that `holder` holds `payload` (`length` bytes). Null is ignored.
  void holdBuffer(void* payload, uint32_t length, uint32_t holder);
  // Drops the hold of `holder`; when no holder is left, wakes the request
  // thread waiting for the payload and frees it. A payload the table does
  // not hold is left alone. Null is ignored.
  void releaseBuffer(void* payload, uint32_t holder);
  // The same for several holders at once, under one lock: what the dispatch
  // loop takes and gives back around the delivery of one event.
  void holdBuffer(void* payload, uint32_t length, const uint32_t* holders, size_t count);
  void releaseBuffer(void* payload, const uint32_t* holders, size_t count);

  // Read without the mutex (may be a moment stale).
  uint32_t blockCount() const { return blockCount_.load(std::memory_order_relaxed); }
  uint32_t byteCount() const { return byteCount_.load(std::memory_order_relaxed); }
  // Holder -> number of blocks whose holder set contains it (under the mutex).
  std::unordered_map<uint32_t, uint32_t> HolderHistogram();

 private:
  struct Block {
    uint32_t length = 0;
    HolderSet holders;
  };
  using BlockMap = std::unordered_map<void*, Block>;
  // Nodes of released blocks kept for the next new payload, so that the
  // frame path does not allocate a map node per event.
  static constexpr size_t kSpareNodes = 64;

  RequestRegistry& requests_;
  std::mutex mutex_;
  BlockMap blocks_;                         // guarded by mutex_
  std::vector<BlockMap::node_type> spare_;  // guarded by mutex_
  std::atomic<uint32_t> blockCount_{0};     // written under mutex_
  std::atomic<uint32_t> byteCount_{0};      // written under mutex_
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
  // copy was made (`payloadCopy` may be null). Refuses a cancelled request, a
  // thread that is not a registered request thread, and every event once the
  // core is stopping. Otherwise, with a payload, blocks until the thread's
  // previous payload has been released or the core stops (then: refuse).
  Admission admitRequestEvent(uint32_t requestID, void* payloadCopy);

  // The core is stopping (RequestStop, any thread, no lock held): wakes every
  // thread blocked in admitRequestEvent; from now on it refuses at once.
  void Stop();

  // Called by the held-buffer table once the last holder of `payload` let go,
  // before the payload is freed (so that its address cannot have been handed
  // out again): wakes the request thread whose pending payload it is. Takes
  // requestMutex only while a request thread is registered.
  void PayloadReleased(const void* payload);

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cond;
    void* pending = nullptr;  // guarded by mutex
  };
  std::mutex requestMutex;
  std::unordered_set<uint32_t> cancelledRequests;                     // requestMutex
  std::map<std::thread::id, std::unique_ptr<Waiter>> requestThreads;  // requestMutex
  // requestThreads.size(), written under requestMutex, read without it.
  std::atomic<uint32_t> registered_{0};
  // Set once by Stop, before it takes the waiters' mutexes to wake them.
  std::atomic<bool> stopping_{false};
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
// False when a thread could not be started for want of memory (the others
// are started; nothing of the failed one is left behind).
bool startRequest(dvrcore& core, const _EventParmsIn& event);

// Main thread. Delivers events until a stop is requested and the queue is
// empty; writes the status report at the first event taken 60 s or more
// (by core.Now()) after the previous one or the start of the loop.
void RunDispatchLoop(dvrcore& core);

// Main thread, from the dispatch loop: the two status lines.
void WriteStatusReport(dvrcore& core, size_t entriesLeft, uint32_t eventCount);

// One (holder identity, block count) pair of the report's top list.
using HolderCount = std::pair<uint32_t, uint32_t>;
// Adds `entry` to the top list `top` (largest count first): before the first
// pair with a strictly smaller count, so that the earlier of two equal counts
// stays ahead; the list keeps at most five pairs.
void InsertTopHolder(std::vector<HolderCount>& top, HolderCount entry);

// Decimal text of `value`, grouped under "en_US.UTF-8" when the system has
// that locale, plain otherwise.
std::string FormatGrouped(int64_t value);
// The same under the named locale; plain digits when it cannot be created.
std::string FormatGroupedIn(const char* localeName, int64_t value);
