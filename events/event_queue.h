// The queue of events for the dispatch loop: any thread appends, the one
// dispatch loop takes everything waiting at once and sleeps until an event or
// a stop wakes it. While events come close together (the last batch was
// there without a sleep, or more than one gathered while it woke) the loop
// first looks for new ones for a moment before it sleeps; once a sleep has
// found a single event, it sleeps at once until events come closer again.
//
// The core's coreMutex guards the entries, and the stop test that decides
// both an append and the loop's end is made under it: an event is appended
// only before the stop is requested, and the loop ends only once the stop is
// requested and nothing waits, so everything appended is taken. The loop
// sleeps on a word of its own (a futex), outside coreMutex: an append or the
// stop that finds it asleep wakes it, and nothing else does. Woken, it takes
// coreMutex as any thread does, so its next unlock wakes nobody.
//
// Threads: Push, Wake, Size and Snapshot from any thread; TakeBatch from the
// dispatch loop only. The caller holds no lock of the core.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/sync.h"
#include "plugin_api/dvr_plugin.h"

class EventQueue {
 public:
  enum class Append { kQueued, kStopping, kNoMemory };

  // `mutex` is coreMutex; `stopRequested` is the core's flag, set under
  // `mutex`, after which the setter calls Wake.
  EventQueue(Mutex& mutex, const std::atomic<bool>& stopRequested);
  // Frees the payload copies of the events still waiting (no loop took them).
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends `event` (its data is a payload copy that the queue now owns)
  // unless a stop has been requested, and wakes the loop if it sleeps. On
  // kStopping and kNoMemory nothing is queued and the copy stays the
  // caller's. Inline: every frame of every camera comes through here.
  Append Push(const _EventParmsIn& event) EXCLUDES(mutex_);

  // The dispatch loop: replaces `batch` with every waiting event, oldest
  // first, waiting for one if none is there. Returns false, with `batch`
  // empty, once a stop has been requested and nothing waits.
  bool TakeBatch(std::vector<_EventParmsIn>& batch) EXCLUDES(mutex_);

  // Wakes the loop if it sleeps, so that it looks at the stop flag again:
  // called once the flag has been set under the mutex.
  void Wake() EXCLUDES(mutex_);

  // Events waiting now.
  size_t Size() EXCLUDES(mutex_);
  // A copy of the waiting events (their payloads stay the queue's).
  std::vector<_EventParmsIn> Snapshot() EXCLUDES(mutex_);

 private:
  // Spins until an event waits, a stop is requested or the time is up.
  void SpinForEvents() const;
  // The futex calls on sleeping_: the loop's sleep while it reads 1, and the
  // wake of the loop sleeping on it.
  void SleepOnWord();
  void WakeSleeper();

  // Three cache lines: what nobody writes after construction; what every
  // append writes; the flag the spinning loop reads. A loop that spins on a
  // line that appends write would take it from the producers on every
  // append.
  Mutex& mutex_;
  const std::atomic<bool>& stopRequested_;
  alignas(64) std::vector<_EventParmsIn> entries_ GUARDED_BY(mutex_);
  // 1 from the loop's decision to sleep (under mutex_) until an append or the
  // stop takes it back to 0 (under mutex_) and wakes the loop: the word the
  // loop's futex sleeps on. Atomic because the kernel reads it while the loop
  // sleeps, outside the mutex.
  std::atomic<uint32_t> sleeping_{0};
  // entries_ is not empty: written under mutex_ (only when it changes), read
  // without it by the spinning loop.
  alignas(64) std::atomic<bool> waiting_{false};
  // Whether the next TakeBatch spins before it sleeps: the last batch was
  // there without a sleep, or held more than one event. The dispatch loop's
  // alone (only TakeBatch reads and writes it, once per batch, next to its
  // store of waiting_), so no lock.
  bool spinFirst_ = true;
};

inline EventQueue::Append EventQueue::Push(const _EventParmsIn& event) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    if (stopRequested_.load()) return Append::kStopping;
    try {
      entries_.push_back(event);
    } catch (const std::bad_alloc&) {
      return Append::kNoMemory;
    }
    // Written only when it changes: the spinning loop reads this line, and
    // a store on every append would take it away from the loop each time.
    if (!waiting_.load(std::memory_order_relaxed)) waiting_.store(true, std::memory_order_relaxed);
    wake = sleeping_.load(std::memory_order_relaxed) != 0;
    if (wake) sleeping_.store(0, std::memory_order_relaxed);
  }
  // Woken after the unlock, so the woken loop does not wait for the mutex.
  if (wake) WakeSleeper();
  return Append::kQueued;
}
