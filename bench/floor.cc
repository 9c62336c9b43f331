/*
 * Times bare ways of making a frame and handing it on, without the core. RunFloor forks a child
 * per measurement, so the rusage from wait4 describes that child, which sends its elapsed time
 * back through a pipe. The two-thread variants hold the producer back until both threads exist,
 * number the items and return -1 when order or payload presence is wrong. The parent should have a
 * single thread, since only the forking thread lives on in the child.
 */
#include "bench/floor.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace {

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Keeps the compiler from dropping a malloc/memcpy/free that it can see
// through: the pointer and the memory behind it escape.
inline void Escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spin briefly, then give the processor away: the waits of (b).
struct Backoff {
  // Counts within one wait: calls 1 to 199 pause the processor and later ones yield. The loops
  // make a fresh Backoff per frame, so each wait starts by spinning again.
  int spins = 0;
  void Wait() {
    if (++spins < 200) {
      CpuRelax();
    } else {
      sched_yield();
    }
  }
};

// The caller owns the copy and frees it. An empty source gives null, which free accepts; running
// out of memory aborts the child, which RunInForkedChild reports as failure.
void* MakeFrame(const std::vector<uint8_t>& source) {
  if (source.empty()) return nullptr;
  void* frame = std::malloc(source.size());
  if (frame == nullptr) std::abort();
  std::memcpy(frame, source.data(), source.size());
  Escape(frame);
  return frame;
}

std::vector<uint8_t> Source(uint32_t size) {
  std::vector<uint8_t> source(size);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
  return source;
}

// Each returns the elapsed nanoseconds, or -1 when a check failed.
int64_t MallocCopy(uint32_t size, uint64_t events) {
  const std::vector<uint8_t> source = Source(size);
  const int64_t begin = MonotonicNs();
  for (uint64_t i = 0; i < events; ++i) {
    void* frame = MakeFrame(source);
    std::free(frame);
  }
  return MonotonicNs() - begin;
}

struct Item {
  void* data;
  uint64_t seq;
};

int64_t Ring(uint32_t size, uint64_t events, uint32_t window) {
  // Rounds up to a power of two so that i & mask can replace a modulo: a window of 100 gives 128
  // slots, and frame 130 uses slot 2. The window still limits the frames in the ring to 100.
  uint32_t capacity = 1;
  while (capacity < window) capacity <<= 1;
  std::vector<Item> items(capacity);
  const uint32_t mask = capacity - 1;
  alignas(64) std::atomic<uint64_t> tail{0};  // written by the producer
  alignas(64) std::atomic<uint64_t> head{0};  // written by the consumer
  std::atomic<bool> go{false};
  int64_t begin = 0;
  bool inOrder = true;

  std::thread producer([&] {
    const std::vector<uint8_t> source = Source(size);
    while (!go.load(std::memory_order_acquire)) CpuRelax();
    begin = MonotonicNs();
    uint64_t seenHead = 0;
    for (uint64_t i = 0; i < events; ++i) {
      void* frame = MakeFrame(source);
      Backoff backoff;
      // seenHead is a cached copy, read again only when the ring looks full, which spares loads of
      // the consumer's cache line. With window 4, frame 4 waits until head is at least 1.
      while (i - seenHead >= window) {
        seenHead = head.load(std::memory_order_acquire);
        if (i - seenHead >= window) backoff.Wait();
      }
      items[i & mask] = Item{frame, i};
      // The release store publishes the slot written just before; the consumer's acquire load of
      // tail makes it visible there.
      tail.store(i + 1, std::memory_order_release);
    }
  });
  int64_t end = 0;
  std::thread consumer([&] {
    uint64_t seenTail = 0;
    for (uint64_t i = 0; i < events; ++i) {
      Backoff backoff;
      while (i == seenTail) {
        seenTail = tail.load(std::memory_order_acquire);
        if (i == seenTail) backoff.Wait();
      }
      const Item item = items[i & mask];
      // The item must be copied out first: after this store the producer may overwrite the slot.
      head.store(i + 1, std::memory_order_release);
      if (item.seq != i || (size != 0) != (item.data != nullptr)) inOrder = false;
      std::free(item.data);
    }
    end = MonotonicNs();
  });
  go.store(true, std::memory_order_release);
  producer.join();
  consumer.join();
  return inOrder ? end - begin : -1;
}

int64_t Queue(uint32_t size, uint64_t events, uint32_t window) {
  std::mutex mutex;
  std::condition_variable notEmpty, notFull;
  std::deque<Item> queue;  // guarded by mutex
  bool producerWaits = false;  // guarded by mutex
  std::atomic<bool> go{false};
  int64_t begin = 0;
  bool inOrder = true;

  std::thread producer([&] {
    const std::vector<uint8_t> source = Source(size);
    while (!go.load(std::memory_order_acquire)) CpuRelax();
    begin = MonotonicNs();
    for (uint64_t i = 0; i < events; ++i) {
      void* frame = MakeFrame(source);
      {
        std::unique_lock<std::mutex> lock(mutex);
        while (queue.size() >= window) {
          producerWaits = true;
          notFull.wait(lock);
        }
        queue.push_back(Item{frame, i});
      }
      notEmpty.notify_one();
    }
  });
  int64_t end = 0;
  std::thread consumer([&] {
    for (uint64_t i = 0; i < events; ++i) {
      Item item;
      bool wake = false;
      {
        std::unique_lock<std::mutex> lock(mutex);
        notEmpty.wait(lock, [&] { return !queue.empty(); });
        item = queue.front();
        queue.pop_front();
        // Waking the producer at half empty rather than at each pop saves context switches: with
        // window 256 it is notified once 128 items are left and can then add many in a row.
        if (producerWaits && queue.size() <= window / 2) {
          producerWaits = false;
          wake = true;
        }
      }
      if (wake) notFull.notify_one();
      if (item.seq != i || (size != 0) != (item.data != nullptr)) inOrder = false;
      std::free(item.data);
    }
    end = MonotonicNs();
  });
  go.store(true, std::memory_order_release);
  producer.join();
  consumer.join();
  return inOrder ? end - begin : -1;
}

int64_t RunInChild(FloorKind kind, uint32_t size, uint64_t events, uint32_t window) {
  switch (kind) {
    case FloorKind::kMallocCopy:
      return MallocCopy(size, events);
    case FloorKind::kRing:
      return Ring(size, events, window);
    case FloorKind::kQueue:
      return Queue(size, events, window);
    case FloorKind::kIdle:
      return 0;
  }
  return -1;
}

}  // namespace

const char* FloorName(FloorKind kind) {
  switch (kind) {
    case FloorKind::kMallocCopy:
      return "a malloc+copy+free";
    case FloorKind::kRing:
      return "b spsc ring";
    case FloorKind::kQueue:
      return "c mutex+cv+deque";
    case FloorKind::kIdle:
      return "idle";
  }
  return "?";
}

bool RunInForkedChild(const std::function<void(void* out)>& child, void* out, size_t bytes,
                      rusage* usage) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    std::vector<unsigned char> report(bytes);
    child(report.data());
    const ssize_t n = write(fds[1], report.data(), bytes);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which could
    // otherwise run or be flushed twice.
    _exit(n == static_cast<ssize_t>(bytes) ? 0 : 1);
  }
  // The parent's write end must be closed, or the read would wait forever after a child that died
  // without a report.
  close(fds[1]);
  const ssize_t n = read(fds[0], out, bytes);
  close(fds[0]);
  int status = 0;
  *usage = rusage{};
  // wait4 comes first in the chain, so the child is reaped and its usage collected even when the
  // report was short.
  return wait4(pid, &status, 0, usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         n == static_cast<ssize_t>(bytes);
}

FloorResult RunFloor(FloorKind kind, uint32_t size, uint64_t events, uint32_t window) {
  FloorResult result;
  result.events = kind == FloorKind::kIdle ? 0 : events;
  // 0 means no practical limit and becomes 1048576 frames; left at 0, the producers' waits in Ring
  // and Queue would not end.
  if (window == 0) window = 1u << 20;
  int64_t elapsed = -1;
  rusage usage{};
  const bool ran = RunInForkedChild(
      [&](void* out) {
        const int64_t ns = RunInChild(kind, size, events, window);
        std::memcpy(out, &ns, sizeof ns);
      },
      &elapsed, sizeof elapsed, &usage);
  // The idle child reports 0 by design; for the other kinds 0 means that no time was measured, and
  // a negative value that a check failed or no report came.
  if (!ran || elapsed < 0 || (kind != FloorKind::kIdle && elapsed == 0)) {
    result.error = std::string("floor ") + FloorName(kind) + " failed";
    return result;
  }
  result.ok = true;
  result.elapsedNs = static_cast<double>(elapsed);
  result.cpuNs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e9 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e3;
  result.maxRssKb = usage.ru_maxrss;
  return result;
}

}  // namespace bench
