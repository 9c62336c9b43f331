// The event queue's protocol: append under coreMutex, batches, spin, sleep.
#include "events/event_queue.h"

#include <chrono>
#include <new>

#include "events/payload.h"

namespace {

// How long the loop looks for new events before it sleeps, while they come
// close together: a producer that sends again within this time wakes nobody.
// Events further apart than this (cameras at their frame rates) find the loop
// asleep anyway, so after a sleep that found a single event it does not spin
// (spinFirst_).
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(20);
// A batch vector that grew beyond this during a burst gives its storage back.
constexpr size_t kKeptBatchCapacity = 4096;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

EventQueue::EventQueue(Mutex& mutex, std::condition_variable& wake,
                       const std::atomic<bool>& stopRequested)
    : mutex_(mutex), wake_(wake), stopRequested_(stopRequested) {}

EventQueue::~EventQueue() {
  MutexLock lock(mutex_);
  for (const _EventParmsIn& event : entries_) payloadFree(event.data);
}

void EventQueue::SpinForEvents() const {
  // The two flags' addresses in registers: the loop reads nothing else.
  const std::atomic<bool>& waiting = waiting_;
  const std::atomic<bool>& stop = stopRequested_;
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (unsigned i = 1;; ++i) {
    if (waiting.load(std::memory_order_relaxed) || stop.load()) return;
    CpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

bool EventQueue::TakeBatch(std::vector<_EventParmsIn>& batch) {
  batch.clear();
  if (batch.capacity() > kKeptBatchCapacity) std::vector<_EventParmsIn>().swap(batch);
  if (spinFirst_) SpinForEvents();
  MutexLock lock(mutex_);
  bool slept = false;
  while (!stopRequested_.load() && entries_.empty()) {
    sleeping_ = true;
    lock.Wait(wake_);
    sleeping_ = false;
    slept = true;
  }
  // More than one event gathered while the loop woke: they come closer
  // together than a wake-up takes, so the next batch spins first again.
  spinFirst_ = !slept || entries_.size() > 1;
  if (entries_.empty()) return false;  // stop requested and drained
  // The two vectors trade storage: nothing is allocated in steady state.
  batch.swap(entries_);
  waiting_.store(false, std::memory_order_relaxed);
  return true;
}

size_t EventQueue::Size() {
  MutexLock lock(mutex_);
  return entries_.size();
}

std::vector<_EventParmsIn> EventQueue::Snapshot() {
  MutexLock lock(mutex_);
  return entries_;
}
