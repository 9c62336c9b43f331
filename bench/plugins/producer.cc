// The benchmark producer: sends video frames through the core's event entry
// point as fast as it takes them.
//
// Settings (bench_plugin.h), all optional:
//   id 0x00100000   ID of the Load reply; thread i sends as providerID id + i
//   threads 1       sending threads (1..64); the worker thread is thread 0
//   frames 1000     frames per thread
//   size 0          payload bytes per frame; 0 sends no payload
//   gop 30          a key frame first, then every gop frames; more than 765
//                   makes the core drop frames (a way to see the runner fail)
//   window 0        frames a thread may have in flight (sent, not yet
//                   delivered to the first consumer), see flow.h; 0: no limit
//
// The worker thread (IOCTL code 1) waits for Open, starts the other threads,
// and all of them send at once. Each frame carries its sequence number per
// thread in bytes 32..39 of the event record, which travel unchanged to the
// consumers. When every thread is done the plugin writes its result file:
//   sent N          frames the threads tried to send
//   accepted N      frames PluginEvent answered with result 0
//   refused N       frames answered with anything else (lost)
//   first_ns T      CLOCK_MONOTONIC just before the first frame
//   last_ns T       CLOCK_MONOTONIC after the last call returned
//   cpu_first_ns T  process CPU time just before the first frame
//   sleeps N        window waits (flow.h)
//   complete 1      every frame was sent (0: Close came first)
// The worker then waits for Close and returns.
#include <algorithm>
#include <atomic>
#include <condition_variable>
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
  uint32_t id = 0x00100000;
  uint32_t threads = 1;
  uint32_t frames = 1000;
  uint32_t size = 0;
  uint32_t gop = 30;
  uint32_t window = 0;
};

struct ThreadResult {
  uint64_t sent = 0;
  uint64_t accepted = 0;
  uint64_t refused = 0;
  int64_t lastNs = 0;
  uint32_t sleeps = 0;
};

Config config;
benchplugin::Identity identity;
DvrEventCallback callback = nullptr;
benchflow::Area* flow = nullptr;

std::mutex stateMutex;
std::condition_variable stateCond;
bool opened = false;  // guarded by stateMutex
bool closed = false;  // guarded by stateMutex
std::atomic<bool> stopSending{false};

std::atomic<uint32_t> ready{0};
std::atomic<bool> go{false};
int64_t firstNs = 0;     // written by thread 0 before `go`
int64_t cpuFirstNs = 0;  // written by thread 0 before `go`

void SendFrames(uint32_t index, ThreadResult& result) {
  std::vector<uint8_t> payload(config.size);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + index);

  _EventParmsIn event{};
  event.size = sizeof event;
  event.version = 1;
  event.len = config.size;
  event.data = payload.empty() ? nullptr : payload.data();
  event.providerID = config.id + index;
  event.eventType = DVR_EVENT_VIDEO;
  event.flags = DVR_FLAG_FRAME;

  benchflow::Credit credit(flow != nullptr ? &flow->slots[index] : nullptr, config.window);
  auto stop = [] { return stopSending.load(std::memory_order_relaxed); };

  // Everyone prepares first; thread 0 then starts the clock and the others.
  ready.fetch_add(1);
  if (index == 0) {
    while (ready.load() < config.threads) std::this_thread::yield();
    cpuFirstNs = benchplugin::ProcessCpuNs();
    firstNs = benchplugin::MonotonicNs();
    go.store(true, std::memory_order_release);
  }
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();

  const uint32_t gop = config.gop;
  uint32_t untilKey = 0;
  for (uint32_t seq = 0; seq < config.frames; ++seq) {
    credit.WaitForRoom(static_cast<uint32_t>(result.accepted), stop);
    if (stop()) break;
    event.keyFrame = untilKey == 0 ? 1 : 0;
    untilKey = untilKey + 1 == gop ? 0 : untilKey + 1;
    std::memcpy(event.extra0, &seq, sizeof seq);
    _EventParmsOut out{sizeof out, 1, 0};
    callback(&event, &out);
    ++result.sent;
    if (out.result == DVR_RESULT_ACCEPTED) {
      ++result.accepted;
    } else {
      ++result.refused;
    }
  }
  result.lastNs = benchplugin::MonotonicNs();
  if (flow != nullptr) result.sleeps = flow->slots[index].sleeps;
}

void RunWorker() {
  {
    std::unique_lock<std::mutex> lock(stateMutex);
    stateCond.wait(lock, [] { return opened || closed; });
    if (closed) return;
  }
  std::vector<ThreadResult> results(config.threads);
  std::vector<std::thread> others;
  for (uint32_t i = 1; i < config.threads; ++i) {
    others.emplace_back([i, &results] { SendFrames(i, results[i]); });
  }
  SendFrames(0, results[0]);
  for (auto& t : others) t.join();

  ThreadResult total;
  for (const auto& r : results) {
    total.sent += r.sent;
    total.accepted += r.accepted;
    total.refused += r.refused;
    total.lastNs = std::max(total.lastNs, r.lastNs);
    total.sleeps += r.sleeps;
  }
  std::ostringstream text;
  text << "threads " << config.threads << "\nsent " << total.sent << "\naccepted " << total.accepted
       << "\nrefused " << total.refused << "\nfirst_ns " << firstNs << "\nlast_ns " << total.lastNs
       << "\ncpu_first_ns " << cpuFirstNs << "\nsleeps " << total.sleeps << "\ncomplete "
       << (total.sent == uint64_t{config.frames} * config.threads ? 1 : 0) << "\n";
  benchplugin::WriteResults(identity, text.str());
}

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) noexcept {
  auto* in = static_cast<_LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  identity = benchplugin::FindIdentity(reinterpret_cast<const void*>(&Load));
  const benchplugin::Settings settings(identity);
  config.id = static_cast<uint32_t>(settings.Get("id", config.id));
  config.threads = static_cast<uint32_t>(
      std::clamp<uint64_t>(settings.Get("threads", 1), 1, benchflow::kMaxThreads));
  config.frames = static_cast<uint32_t>(settings.Get("frames", config.frames));
  config.size = static_cast<uint32_t>(settings.Get("size", config.size));
  config.gop = static_cast<uint32_t>(std::max<uint64_t>(settings.Get("gop", 30), 1));
  config.window = static_cast<uint32_t>(settings.Get("window", 0));
  if (config.window != 0) flow = benchflow::MapArea(identity.runDir);
  if (config.window != 0 && flow == nullptr) return 1;  // a run without its window is void
  callback = in->eventCallback;
  out->ID = config.id;
  out->wantsWorkerThread = 1;
  return 0;
}

int Open(void*, void*) noexcept {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    opened = true;
  }
  stateCond.notify_all();
  return 0;
}

int Close(void*, void*) noexcept {
  stopSending.store(true);
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    closed = true;
  }
  stateCond.notify_all();
  return 0;
}

int Unload(void*, void*) noexcept { return 0; }

int IOCTL(void* inRecord, void*) noexcept {
  auto* in = static_cast<_IoctlParmsIn*>(inRecord);
  if (in->code != DVR_IOCTL_WORKER) return 0;
  try {
    RunWorker();
  } catch (...) {
    return 1;
  }
  std::unique_lock<std::mutex> lock(stateMutex);
  stateCond.wait(lock, [] { return closed; });
  return 0;
}

}  // extern "C"
