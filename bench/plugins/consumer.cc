// The benchmark consumer: accepts video frames through Write, checks and
// counts them, and returns. With `keep 1` it keeps every payload instead and
// releases it later from a thread of its own (its worker thread).
//
// Settings (bench_plugin.h), all optional:
//   id 0x00200000   ID of the Load reply
//   expect 0        frames to wait for (all producer threads together)
//   size 0          payload length every frame must have
//   base 0x00100000 the producer's ID; thread i sends as base + i
//   threads 1       producer threads
//   keep 0          1: keep payloads and release them from the worker thread
//   flow 0          1: this consumer reports progress to the producer's
//                   window (flow.h); deliveries, or releases with keep
//   batch 32        with keep: the release thread wakes for this many kept
//                   payloads (or after 2 ms)
//   key_size size   payload length of key frames
//   latency 0       1: record, per frame, CLOCK_MONOTONIC at Write minus the
//                   producer's stamp taken just before its eventCallback
//
// Checks per frame: providerID within base .. base + threads - 1, the
// sequence number in bytes 32..39 one more than the last one of that thread
// (the core keeps each thread's order), the payload length and presence.
//
// Result file, written when `expect` frames have arrived (with keep: when
// they have all been released too), or at Close if that never happened:
//   received N      frames delivered through Write
//   bad_provider N | out_of_order N | bad_length N   failed checks
//   first_ns T      CLOCK_MONOTONIC at the first frame
//   last_ns T       CLOCK_MONOTONIC at the expected frame (0 if never)
//   cpu_last_ns T   process CPU time then
//   released N      payloads released (keep only)
//   release_last_ns T | release_cpu_ns T   at the last release (keep only)
//   latency_median_ns T | latency_p99_ns T | latency_p999_ns T | latency_max_ns T
//                   (latency 1)
//   complete 1      everything expected happened
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/plugins/bench_plugin.h"
#include "bench/plugins/flow.h"
#include "plugin_api/dvr_plugin.h"

namespace {

struct Config {
  uint32_t id = 0x00200000;
  uint64_t expect = 0;
  uint32_t size = 0;
  uint32_t base = 0x00100000;
  uint32_t threads = 1;
  bool keep = false;
  bool flow = false;
  uint32_t keySize = 0;
  bool latency = false;
};

// Kept payloads on their way from Write (dispatch loop) to the release
// thread: a single-producer single-consumer ring. The release thread sleeps
// until a batch has gathered (or 2 ms have passed), so that neither side
// spins and the dispatch loop makes one wake-up call per batch at most.
class KeptRing {
 public:
  struct Item {
    void* data;
    uint32_t index;  // producer thread
  };
  static constexpr uint32_t kSize = 1u << 13;

  explicit KeptRing(uint32_t batch) : batch_(std::clamp<uint32_t>(batch, 1, kSize / 2)) {}

  // Write side. Waits (yielding) while the ring is full. `flush`: wake the
  // release thread even if the batch is not complete (the last frame).
  void Push(Item item, bool flush) {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    while (tail - head_.load(std::memory_order_acquire) == kSize) std::this_thread::yield();
    items_[tail & (kSize - 1)] = item;
    tail_.store(tail + 1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) != 0 &&
        (flush || tail + 1 - head_.load(std::memory_order_relaxed) >= batch_)) {
      sleeping_.store(0, std::memory_order_relaxed);
      Futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
  }

  // Release side: waits for a batch (with `eager`: for anything), at most
  // 2 ms, then hands every waiting item to `f`.
  template <typename F>
  void Drain(bool eager, F&& f) {
    uint32_t head = head_.load(std::memory_order_relaxed);
    uint32_t tail = tail_.load(std::memory_order_acquire);
    const uint32_t want = eager ? 1 : batch_;
    if (tail - head < want) {
      sleeping_.store(1, std::memory_order_seq_cst);
      tail = tail_.load(std::memory_order_seq_cst);
      if (tail - head < want) {
        timespec timeout{0, 2'000'000};
        Futex(FUTEX_WAIT_PRIVATE, tail, &timeout);
      }
      sleeping_.store(0, std::memory_order_relaxed);
      tail = tail_.load(std::memory_order_acquire);
    }
    for (; head != tail; ++head) {
      f(items_[head & (kSize - 1)]);
      head_.store(head + 1, std::memory_order_release);
    }
  }

 private:
  void Futex(int op, uint32_t value, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&tail_), op, value, timeout, nullptr, 0);
  }

  const uint32_t batch_;
  Item items_[kSize];
  alignas(64) std::atomic<uint32_t> tail_{0};      // written by Push
  alignas(64) std::atomic<uint32_t> head_{0};      // written by Drain
  alignas(64) std::atomic<uint32_t> sleeping_{0};  // 1: Drain may be asleep
};

Config config;
benchplugin::Identity identity;
DvrEventCallback callback = nullptr;
benchflow::Area* flow = nullptr;
KeptRing* kept = nullptr;  // with keep only; never freed (the process ends)

// Dispatch loop state (Write runs on the main thread only).
uint64_t received = 0;
uint64_t badProvider = 0, outOfOrder = 0, badLength = 0;
int64_t firstNs = 0, lastNs = 0, cpuLastNs = 0;
std::vector<uint32_t> nextSeq;
std::vector<uint32_t> delivered;  // per producer thread, for the window
std::vector<int64_t> latencies;   // with latency: one per frame, reserved at Load

// Release thread state.
std::atomic<uint64_t> released{0};
int64_t releaseLastNs = 0, releaseCpuNs = 0;  // written by the release thread
std::atomic<bool> deliveriesDone{false};
std::atomic<bool> closing{false};

std::mutex resultMutex;
bool resultWritten = false;  // guarded by resultMutex

void Report(bool complete) {
  std::lock_guard<std::mutex> lock(resultMutex);
  if (resultWritten) return;
  resultWritten = true;
  std::ostringstream text;
  if (config.latency && !latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const size_t n = latencies.size();
    text << "latency_median_ns " << latencies[n / 2] << "\nlatency_p99_ns "
         << latencies[std::min(n - 1, n * 99 / 100)] << "\nlatency_p999_ns "
         << latencies[std::min(n - 1, n * 999 / 1000)] << "\nlatency_max_ns " << latencies[n - 1]
         << "\n";
  }
  text << "received " << received << "\nbad_provider " << badProvider << "\nout_of_order "
       << outOfOrder << "\nbad_length " << badLength << "\nfirst_ns " << firstNs << "\nlast_ns "
       << lastNs << "\ncpu_last_ns " << cpuLastNs << "\nreleased " << released.load()
       << "\nrelease_last_ns " << releaseLastNs << "\nrelease_cpu_ns " << releaseCpuNs
       << "\ncomplete " << (complete ? 1 : 0) << "\n";
  benchplugin::WriteResults(identity, text.str());
}

void RunReleaser() {
  std::vector<uint32_t> releasedPerThread(config.threads, 0);
  _EventParmsIn release{};
  release.size = sizeof release;
  release.version = 1;
  release.providerID = config.id;
  release.eventType = DVR_EVENT_RELEASE;
  for (;;) {
    const bool lastRound = closing.load();
    kept->Drain(lastRound || deliveriesDone.load(), [&](const KeptRing::Item& item) {
      release.data = item.data;
      _EventParmsOut out{sizeof out, 1, 0};
      callback(&release, &out);
      if (flow != nullptr)
        benchflow::Delivered(flow->slots[item.index], ++releasedPerThread[item.index]);
      if (released.fetch_add(1, std::memory_order_relaxed) + 1 == config.expect) {
        releaseLastNs = benchplugin::MonotonicNs();
        releaseCpuNs = benchplugin::ProcessCpuNs();
      }
    });
    if (deliveriesDone.load() && released.load() == config.expect) {
      Report(true);
      return;
    }
    if (lastRound) return;  // everything pushed before Close has been released
  }
}

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) noexcept {
  auto* in = static_cast<_LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  identity = benchplugin::FindIdentity(reinterpret_cast<const void*>(&Load));
  const benchplugin::Settings settings(identity);
  config.id = static_cast<uint32_t>(settings.Get("id", config.id));
  config.expect = settings.Get("expect", 0);
  config.size = static_cast<uint32_t>(settings.Get("size", 0));
  config.base = static_cast<uint32_t>(settings.Get("base", config.base));
  config.threads = static_cast<uint32_t>(
      std::clamp<uint64_t>(settings.Get("threads", 1), 1, benchflow::kMaxThreads));
  config.keep = settings.Get("keep", 0) != 0 && config.size != 0;
  config.flow = settings.Get("flow", 0) != 0;
  config.keySize = static_cast<uint32_t>(settings.Get("key_size", config.size));
  config.latency = settings.Get("latency", 0) != 0;
  try {
    nextSeq.assign(config.threads, 0);
    delivered.assign(config.threads, 0);
    if (config.latency) latencies.reserve(config.expect);
    if (config.keep) kept = new KeptRing(static_cast<uint32_t>(settings.Get("batch", 32)));
  } catch (...) {
    return 1;
  }
  if (config.flow) {
    flow = benchflow::MapArea(identity.runDir);
    if (flow == nullptr) return 1;
  }
  callback = in->eventCallback;
  out->ID = config.id;
  out->eventMasks[0] = 0xFFFFFFFFu;  // every video event
  out->acceptsWrites = 1;
  out->wantsWorkerThread = config.keep ? 1 : 0;
  return 0;
}

int Write(void* inRecord, void* outRecord) noexcept {
  auto* in = static_cast<_WriteParmsIn*>(inRecord);
  auto* out = static_cast<_WriteParmsOut*>(outRecord);
  if (!(in->eventType & DVR_EVENT_VIDEO) || !(in->flags & DVR_FLAG_FRAME)) return 0;
  if (received++ == 0) firstNs = benchplugin::MonotonicNs();
  if (config.latency && latencies.size() < latencies.capacity()) {
    int64_t sentNs;
    std::memcpy(&sentNs, in->extra2, sizeof sentNs);
    latencies.push_back(benchplugin::MonotonicNs() - sentNs);
  }

  const uint32_t index = in->providerID - config.base;
  if (index >= config.threads) {
    ++badProvider;
    return 0;
  }
  uint32_t seq;
  std::memcpy(&seq, in->extra0, sizeof seq);
  if (seq != nextSeq[index]) ++outOfOrder;
  nextSeq[index] = seq + 1;
  const uint32_t size = in->keyFrame ? config.keySize : config.size;
  if (in->len != size || (size != 0) != (in->data != nullptr)) ++badLength;

  if (config.keep && in->data != nullptr) {
    kept->Push({in->data, index}, received == config.expect);
    out->keep = 1;
  } else if (flow != nullptr) {
    benchflow::Delivered(flow->slots[index], ++delivered[index]);
  }

  if (received == config.expect) {
    lastNs = benchplugin::MonotonicNs();
    cpuLastNs = benchplugin::ProcessCpuNs();
    if (config.keep) {
      deliveriesDone.store(true);
    } else {
      Report(true);
    }
  }
  return 0;
}

int Open(void*, void*) noexcept { return 0; }

int Close(void*, void*) noexcept {
  closing.store(true);
  return 0;
}

int Unload(void*, void*) noexcept {
  // The worker thread (if any) has been joined; whatever did not complete is
  // reported now.
  Report(false);
  return 0;
}

int IOCTL(void* inRecord, void*) noexcept {
  auto* in = static_cast<_IoctlParmsIn*>(inRecord);
  if (in->code == DVR_IOCTL_WORKER && kept != nullptr) RunReleaser();
  return 0;
}

}  // extern "C"
