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
//   provider ID     providerID of thread 0 (thread i: provider + i)
//   slot 0          window slot (flow.h) of thread 0 (thread i: slot + i)
//   group 0         sending threads of all producer plugins of the run; more
//                   than `threads`: they start together (flow.h's Start)
//   first 0         index of thread 0 among those threads (its phase)
//   fps 0           paced: frames per second per thread; 0: as fast as taken
//   key_size size   payload bytes of key frames
//
// The worker thread (IOCTL code 1) waits for Open, starts the other threads,
// and all of them send at once (with `group`, once every plugin's threads
// are ready). Paced, thread j of the group sends frame n at start +
// (n + j / group) / fps: the cameras' frames are spread over each period.
// Each frame carries its sequence number per thread in bytes 32..39 of the
// event record and CLOCK_MONOTONIC just before the call in bytes 51..58,
// which travel unchanged to the consumers. When every thread is done the
// plugin writes its result file:
//   sent N          frames the threads tried to send
//   accepted N      frames PluginEvent answered with result 0
//   refused N       frames answered with anything else (lost)
//   first_ns T      CLOCK_MONOTONIC just before the first frame
//   last_ns T       CLOCK_MONOTONIC after the last call returned
//   cpu_first_ns T  process CPU time just before the first frame
//   sleeps N        window waits (flow.h)
//   complete 1      every frame was sent (0: Close came first)
// The worker then waits for Close and returns.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
  uint32_t provider = 0x00100000;
  uint32_t slot = 0;
  uint32_t group = 0;
  uint32_t first = 0;
  uint32_t fps = 0;
  uint32_t keySize = 0;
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

// Waits until every sending thread (of this plugin, or with `group` of all
// producer plugins) is ready; the last one takes the clock.
void StartTogether(uint32_t index) {
  if (config.group > config.threads && flow != nullptr) {
    benchflow::Start& start = flow->start;
    if (start.ready.fetch_add(1) + 1 == config.group) {
      start.cpuFirstNs = benchplugin::ProcessCpuNs();
      start.firstNs = benchplugin::MonotonicNs();
      start.go.store(1, std::memory_order_release);
    }
    while (start.go.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    if (index == 0) {
      cpuFirstNs = start.cpuFirstNs;
      firstNs = start.firstNs;
    }
    return;
  }
  ready.fetch_add(1);
  if (index == 0) {
    while (ready.load() < config.threads) std::this_thread::yield();
    cpuFirstNs = benchplugin::ProcessCpuNs();
    firstNs = benchplugin::MonotonicNs();
    go.store(true, std::memory_order_release);
  }
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
}

void SleepUntil(int64_t ns) {
  timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void SendFrames(uint32_t index, ThreadResult& result) {
  const uint32_t keySize = std::max(config.keySize, config.size);
  std::vector<uint8_t> payload(keySize);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + index);

  _EventParmsIn event{};
  event.size = sizeof event;
  event.version = 1;
  event.data = payload.empty() ? nullptr : payload.data();
  event.providerID = config.provider + index;
  event.eventType = DVR_EVENT_VIDEO;
  event.flags = DVR_FLAG_FRAME;

  benchflow::Credit credit(flow != nullptr ? &flow->slots[config.slot + index] : nullptr,
                           config.window);
  auto stop = [] { return stopSending.load(std::memory_order_relaxed); };

  // Everyone prepares first, then all start at once.
  StartTogether(index);
  const int64_t startNs = benchplugin::MonotonicNs();
  const double periodNs = config.fps != 0 ? 1e9 / config.fps : 0;
  const double phase =
      static_cast<double>(config.first + index) / std::max(config.group, config.threads);

  const uint32_t gop = config.gop;
  uint32_t untilKey = 0;
  for (uint32_t seq = 0; seq < config.frames; ++seq) {
    if (periodNs > 0) SleepUntil(startNs + static_cast<int64_t>((seq + phase) * periodNs));
    credit.WaitForRoom(static_cast<uint32_t>(result.accepted), stop);
    if (stop()) break;
    event.keyFrame = untilKey == 0 ? 1 : 0;
    event.len = event.keyFrame ? keySize : config.size;
    if (event.len == 0) event.data = nullptr;
    untilKey = untilKey + 1 == gop ? 0 : untilKey + 1;
    std::memcpy(event.extra0, &seq, sizeof seq);
    const int64_t sentNs = benchplugin::MonotonicNs();
    std::memcpy(event.extra2, &sentNs, sizeof sentNs);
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
  if (flow != nullptr) result.sleeps = flow->slots[config.slot + index].sleeps;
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
  config.provider = static_cast<uint32_t>(settings.Get("provider", config.id));
  config.slot = static_cast<uint32_t>(settings.Get("slot", 0));
  config.group = static_cast<uint32_t>(settings.Get("group", 0));
  config.first = static_cast<uint32_t>(settings.Get("first", 0));
  config.fps = static_cast<uint32_t>(settings.Get("fps", 0));
  config.keySize = static_cast<uint32_t>(settings.Get("key_size", config.size));
  if (config.slot + config.threads > benchflow::kMaxThreads) return 1;
  const bool shared = config.window != 0 || config.group > config.threads;
  if (shared) flow = benchflow::MapArea(identity.runDir);
  if (shared && flow == nullptr) return 1;  // a run without its window or start is void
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
