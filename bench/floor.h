// The floor of the frame path: what moving one S-byte frame between threads
// costs without the core, measured the same way as the core's runs.
//
//   kMallocCopy  (a) malloc + memcpy + free of S bytes in one thread
//   kRing        (b) a producer thread mallocs and fills S bytes and hands the
//                    buffer to a consumer thread through a small lock-free
//                    single-producer/single-consumer ring; the consumer frees it
//   kQueue       (c) the same through a mutex, a condition variable and a
//                    std::deque; the producer notifies after every push
//
// (b) and (c) hold at most `window` frames in flight, like the core's runs
// (bench/plugins/flow.h): the ring has that many places; the deque's
// producer waits while it holds that many. No payload (S = 0) moves a null
// buffer and copies nothing, as the core does.
//
// Each floor runs in a child process (fork) so that its peak RSS and CPU
// time are its own (wait4). Called from a single-threaded process only.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace bench {

enum class FloorKind { kMallocCopy, kRing, kQueue, kIdle };

const char* FloorName(FloorKind kind);

struct FloorResult {
  bool ok = false;
  std::string error;
  uint64_t events = 0;
  double elapsedNs = 0;  // first operation to last one, in the child
  double cpuNs = 0;      // user + system time of the child (wait4)
  long maxRssKb = 0;     // ru_maxrss of the child
  double NsPerEvent() const { return events ? elapsedNs / events : 0; }
  double CpuPerEvent() const { return events ? cpuNs / events : 0; }
};

// kIdle forks a child that does nothing: the baseline of the RSS column.
FloorResult RunFloor(FloorKind kind, uint32_t size, uint64_t events, uint32_t window);

// Runs `child` in a forked child that dies with this process: it fills the
// `bytes` of its report, which come back through a pipe into `out`; `usage`
// is the child's. False when the fork, the child or the report failed.
bool RunInForkedChild(const std::function<void(void* out)>& child, void* out, size_t bytes,
                      rusage* usage);

}  // namespace bench
