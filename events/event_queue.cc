// The event queue's protocol: append under coreMutex, batches, spin, sleep.
#include "events/event_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// The kernel takes the futex word as a plain 32-bit integer.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

EventQueue::EventQueue(Mutex& mutex, const std::atomic<bool>& stopRequested)
    : mutex_(mutex), stopRequested_(stopRequested) {}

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

// Returns at once unless sleeping_ still reads 1 when the kernel looks, so
// an append or a stop between the unlock and this call is not slept through.
// An interrupted or spurious return is fine: the caller looks again.
void EventQueue::SleepOnWord() {
  syscall(SYS_futex, &sleeping_, FUTEX_WAIT_PRIVATE, 1u, nullptr, nullptr, 0);
}

void EventQueue::WakeSleeper() {
  syscall(SYS_futex, &sleeping_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void EventQueue::Wake() {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    wake = sleeping_.load(std::memory_order_relaxed) != 0;
    if (wake) sleeping_.store(0, std::memory_order_relaxed);
  }
  if (wake) WakeSleeper();
}

bool EventQueue::TakeBatch(std::vector<_EventParmsIn>& batch) {
  batch.clear();
  if (batch.capacity() > kKeptBatchCapacity) std::vector<_EventParmsIn>().swap(batch);
  if (spinFirst_) SpinForEvents();
  // Locked by hand: the sleep leaves the mutex and takes it again.
  mutex_.lock();
  bool slept = false;
  while (!stopRequested_.load() && entries_.empty()) {
    sleeping_.store(1, std::memory_order_relaxed);
    mutex_.unlock();
    SleepOnWord();
    slept = true;
    mutex_.lock();
  }
  // Back to 0 whichever way the sleep ended (a spurious return leaves the 1).
  sleeping_.store(0, std::memory_order_relaxed);
  // More than one event gathered while the loop woke: they come closer
  // together than a wake-up takes, so the next batch spins first again.
  spinFirst_ = !slept || entries_.size() > 1;
  const bool taken = !entries_.empty();  // else: stop requested and drained
  if (taken) {
    // The two vectors trade storage: nothing is allocated in steady state.
    batch.swap(entries_);
    waiting_.store(false, std::memory_order_relaxed);
  }
  mutex_.unlock();
  return taken;
}

size_t EventQueue::Size() {
  MutexLock lock(mutex_);
  return entries_.size();
}

std::vector<_EventParmsIn> EventQueue::Snapshot() {
  MutexLock lock(mutex_);
  return entries_;
}
