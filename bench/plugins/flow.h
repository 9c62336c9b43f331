// The in-flight window of a benchmark run: how far the producer's threads may
// run ahead of the frames delivered to the first consumer.
//
// The core's queue has no limit, so a producer that only calls PluginEvent
// would fill memory (and trip the core's memory throttling) whenever it is
// faster than the dispatch loop. The producer and the first consumer are
// separate libraries; they share one file mapping, "<run>/bench/flow.bin",
// with one cache line per producer thread. The consumer stores the number of
// frames of that thread it has been given; the producer thread looks at it
// only when its credit is spent, and sleeps on a futex when the window is
// full, to be woken once half of it has drained. In steady state neither side
// makes a system call; each frame costs the consumer one store and one load
// of a line that the producer reads once per window.
//
// Threads: producer thread i calls WaitForRoom on slot i only; the one
// consumer thread (the core's dispatch loop) calls Delivered. The producer
// plugins' threads share Start.
#pragma once

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace benchflow {

inline constexpr uint32_t kMaxThreads = 64;

struct alignas(64) Slot {
  std::atomic<uint32_t> delivered;   // written by the consumer only
  std::atomic<uint32_t> waiting;     // 1 while the producer thread may sleep
  std::atomic<uint32_t> wakeTarget;  // wake once delivered reaches this
  uint32_t sleeps;                   // producer's count of futex waits
};

// The common start of several producer plugins (setting `group`): every
// sending thread counts itself in; the last one takes the clock and opens
// the gate.
struct alignas(64) Start {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> go;
  int64_t firstNs;     // CLOCK_MONOTONIC when the gate opened
  int64_t cpuFirstNs;  // process CPU time then
};

struct Area {
  Slot slots[kMaxThreads];
  Start start;
};
static_assert(sizeof(Area) == 64 * (kMaxThreads + 1), "one cache line per producer thread");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex word");

// Shared (not private) futex calls: the two libraries map the file at
// different addresses, so the kernel must key the word by the file page.
// Waits at most 50 ms, so that a stop is noticed even without a wake.
inline void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  timespec timeout{0, 50'000'000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}
inline void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Maps "<runDir>/bench/flow.bin" (created and sized by the runner: sizeof(Area)
// zero bytes). Null if
// that fails. The mapping lives until the process ends.
inline Area* MapArea(const std::string& runDir) {
  const std::string path = runDir + "/bench/flow.bin";
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* at = mmap(nullptr, sizeof(Area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return at == MAP_FAILED ? nullptr : static_cast<Area*>(at);
}

// Producer side of one thread. `window` frames may be sent and not yet
// delivered; 0 means no limit.
class Credit {
 public:
  Credit(Slot* slot, uint32_t window) : slot_(slot), window_(window) {}

  // Called before sending a frame, with the number of frames of this thread
  // that the core has accepted so far (refused ones are never delivered).
  // Returns
  // at once while credit is left; otherwise re-reads the consumer's count
  // and sleeps while the window is full. `stop` ends the wait early.
  template <typename StopFn>
  void WaitForRoom(uint32_t sent, StopFn&& stop) {
    if (slot_ == nullptr || window_ == 0 || sent < limit_) return;
    for (;;) {
      uint32_t delivered = slot_->delivered.load(std::memory_order_acquire);
      if (sent - delivered < window_) {
        limit_ = delivered + window_;
        return;
      }
      if (stop()) return;
      const uint32_t target = sent - window_ / 2;
      slot_->wakeTarget.store(target, std::memory_order_relaxed);
      slot_->waiting.store(1, std::memory_order_seq_cst);
      delivered = slot_->delivered.load(std::memory_order_seq_cst);
      if (static_cast<int32_t>(delivered - target) < 0) {
        ++slot_->sleeps;
        FutexWait(&slot_->delivered, delivered);
      }
      slot_->waiting.store(0, std::memory_order_relaxed);
    }
  }

 private:
  Slot* const slot_;
  const uint32_t window_;
  uint32_t limit_ = 0;  // frames may be sent while `sent` is below this
};

// Consumer side: the count of frames of one producer thread delivered so
// far is now `delivered`.
inline void Delivered(Slot& slot, uint32_t delivered) {
  slot.delivered.store(delivered, std::memory_order_seq_cst);
  if (slot.waiting.load(std::memory_order_seq_cst) != 0 &&
      static_cast<int32_t>(delivered - slot.wakeTarget.load(std::memory_order_relaxed)) >= 0) {
    slot.waiting.store(0, std::memory_order_relaxed);
    FutexWake(&slot.delivered);
  }
}

}  // namespace benchflow
