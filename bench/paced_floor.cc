/*
 * Measures what paced camera frames cost when they pass through a mutex, a condition variable and
 * a vector. The parent validates the case, runs it in a forked child and turns the child's report
 * into a result. In the child, each camera thread sleeps to its own schedule, copies a frame and
 * queues it. One dispatch thread takes the whole queue at once, shows every frame to the consumers
 * in turn and frees it. All threads start together, because the schedules and the measured times
 * count from one shared start.
 */
#include "bench/paced_floor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/floor.h"

namespace bench {

namespace {

int64_t ClockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The deadline is absolute, so a retry after a signal does not lengthen the sleep. A deadline
// already past returns at once, which lets a late camera catch up with its schedule.
void SleepUntil(int64_t ns) {
  timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

struct Frame {
  // Allocated by the camera thread and freed by the dispatch thread after the last consumer has
  // seen it. Null when len is 0.
  void* data;
  uint32_t len;
  uint32_t camera;
  uint32_t seq;
  bool key;
  int64_t sentNs;
};

// What the child reports through its pipe.
struct ChildReport {
  // The report crosses the pipe as raw bytes, so its fields must stay plain values without
  // pointers or containers.
  uint64_t received = 0;  // over all consumers
  uint64_t faults = 0;
  int64_t elapsedNs = 0;
  int64_t cpuNs = 0;
  long idleRssKb = 0;
  int64_t median = 0, p99 = 0, p999 = 0, max = 0;
};

// One consumer: the checks and the count of the benchmark's consumer plugin.
class Consumer {
 public:
  Consumer(const PacedFloorCase& c, bool latency) : c_(c), next_(c.cameras, 0), latency_(latency) {
    if (latency_) latencies_.reserve(c.framesPerCamera * c.cameras);
  }

  __attribute__((noinline)) void Take(const Frame& f) {
    ++received_;
    // Storage is reserved up front and never exceeded, so no reallocation disturbs the timing.
    if (latency_ && latencies_.size() < latencies_.capacity()) {
      latencies_.push_back(ClockNs(CLOCK_MONOTONIC) - f.sentNs);
    }
    if (f.camera >= c_.cameras) {
      ++faults_;
      return;
    }
    if (f.seq != next_[f.camera]) ++faults_;
    // Resuming from the received number counts a gap once: if 5 was expected and 7 arrives, that
    // is one fault and 8 is expected next.
    next_[f.camera] = f.seq + 1;
    const uint32_t size = f.key ? c_.keySize : c_.size;
    if (f.len != size || (size != 0) != (f.data != nullptr)) ++faults_;
  }

  uint64_t received() const { return received_; }
  uint64_t faults() const { return faults_; }
  std::vector<int64_t>& latencies() { return latencies_; }

 private:
  const PacedFloorCase& c_;
  std::vector<uint32_t> next_;
  bool latency_;
  std::vector<int64_t> latencies_;
  uint64_t received_ = 0, faults_ = 0;
};

ChildReport RunInChild(const PacedFloorCase& c) {
  ChildReport report;
  const uint32_t keySize = std::max(c.keySize, c.size);
  std::vector<uint8_t> source(keySize);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
  std::vector<Consumer> consumers;
  consumers.reserve(c.consumers);
  for (uint32_t k = 0; k < c.consumers; ++k) consumers.emplace_back(c, k == 0);
  const uint64_t total = c.framesPerCamera * c.cameras;

  std::mutex mutex;
  std::condition_variable ready;
  std::vector<Frame> queue;  // guarded by mutex
  queue.reserve(c.cameras * 2);

  std::atomic<uint32_t> waiting{0};
  std::atomic<bool> go{false};
  int64_t startNs = 0, cpuStartNs = 0;  // written by the last thread ready, before `go`
  auto startTogether = [&] {
    // With 16 cameras, the 17th thread to arrive reads the clocks. The release store to `go`
    // publishes both plain variables to the waiting threads.
    if (waiting.fetch_add(1) + 1 == c.cameras + 1) {
      cpuStartNs = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
      startNs = ClockNs(CLOCK_MONOTONIC);
      go.store(true, std::memory_order_release);
    }
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  };

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  report.idleRssKb = before.ru_maxrss;

  std::vector<std::thread> cameras;
  for (uint32_t j = 0; j < c.cameras; ++j) {
    cameras.emplace_back([&, j] {
      startTogether();
      const double periodNs = 1e9 / c.fps;
      const double phase = static_cast<double>(j) / c.cameras;
      for (uint32_t seq = 0; seq < c.framesPerCamera; ++seq) {
        // The phase spreads the cameras over one period. With 16 cameras at 25 fps they are 2.5 ms
        // apart, and frame 2 of camera 3 is due at (2 + 3/16) * 40 = 87.5 ms.
        SleepUntil(startNs + static_cast<int64_t>((seq + phase) * periodNs));
        const bool key = seq % c.gop == 0;
        const uint32_t len = key ? keySize : c.size;
        // Taken before the allocation, so the latency includes malloc and the copy.
        const int64_t sentNs = ClockNs(CLOCK_MONOTONIC);
        void* data = nullptr;
        if (len != 0) {
          data = std::malloc(len);
          if (data == nullptr) std::abort();
          std::memcpy(data, source.data(), len);
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back(Frame{data, len, j, seq, key, sentNs});
        }
        ready.notify_one();
      }
    });
  }

  int64_t endNs = 0, cpuEndNs = 0;
  std::thread dispatch([&] {
    startTogether();
    std::vector<Frame> taken;
    taken.reserve(c.cameras * 2);
    uint64_t handled = 0;
    while (handled < total) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return !queue.empty(); });
        // Swapping keeps the lock short and hands the emptied vector back with its capacity.
        // `taken` must therefore be empty here, which the clear below ensures.
        taken.swap(queue);
      }
      for (const Frame& f : taken) {
        for (Consumer& consumer : consumers) consumer.Take(f);
        std::free(f.data);
      }
      handled += taken.size();
      taken.clear();
    }
    cpuEndNs = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    endNs = ClockNs(CLOCK_MONOTONIC);
  });
  for (auto& t : cameras) t.join();
  dispatch.join();

  report.elapsedNs = endNs - startNs;
  report.cpuNs = cpuEndNs - cpuStartNs;
  for (Consumer& consumer : consumers) {
    report.received += consumer.received();
    report.faults += consumer.faults();
  }
  std::vector<int64_t>& l = consumers[0].latencies();
  if (!l.empty()) {
    std::sort(l.begin(), l.end());
    const size_t n = l.size();
    // For 2,000 samples the indexes are 1000, 1980 and 1998, with the maximum at 1999.
    report.median = l[n / 2];
    report.p99 = l[std::min(n - 1, n * 99 / 100)];
    report.p999 = l[std::min(n - 1, n * 999 / 1000)];
    report.max = l[n - 1];
  }
  return report;
}

}  // namespace

PacedFloorResult RunPacedFloor(const PacedFloorCase& c) {
  PacedFloorResult result;
  result.events = c.framesPerCamera * c.cameras;
  // Zeros would otherwise lead to a division by fps, a remainder by gop or an access to
  // consumers[0] that has no valid result.
  if (c.cameras == 0 || c.fps == 0 || c.consumers == 0 || c.gop == 0 || result.events == 0) {
    result.error = "bad paced floor case";
    return result;
  }
  ChildReport report;
  rusage usage{};
  if (!RunInForkedChild(
          [&c](void* out) {
            const ChildReport made = RunInChild(c);
            std::memcpy(out, &made, sizeof made);
          },
          &report, sizeof report, &usage)) {
    result.error = "the paced floor's child failed";
    return result;
  }
  const uint64_t expected = result.events * c.consumers;
  // The min keeps the unsigned subtraction from wrapping if more frames arrived than expected.
  result.lost = expected - std::min(expected, report.received);
  result.faults = report.faults;
  result.elapsedNs = static_cast<double>(report.elapsedNs);
  result.cpuWindowNs = static_cast<double>(report.cpuNs);
  result.idleRssKb = report.idleRssKb;
  result.maxRssKb = usage.ru_maxrss;
  result.latencyMedianNs = static_cast<double>(report.median);
  result.latencyP99Ns = static_cast<double>(report.p99);
  result.latencyP999Ns = static_cast<double>(report.p999);
  result.latencyMaxNs = static_cast<double>(report.max);
  if (result.lost || result.faults) {
    result.error = "frames lost or damaged in the paced floor";
    return result;
  }
  if (result.elapsedNs <= 0 || result.cpuWindowNs <= 0 || result.idleRssKb <= 0 ||
      result.maxRssKb <= 0 || report.max <= 0) {
    result.error = "no sane measurements from the paced floor";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace bench
