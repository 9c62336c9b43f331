// The cost of a log message that the threshold suppresses: the core's own
// level-0 message under the default threshold 25, through the event
// forwarder, as every core log call below the threshold pays it.
//
//   BM_SuppressedLog          one thread
//   BM_SuppressedLog/threads:4  four threads at once (the level table is
//                             shared and read without a lock)
//   BM_PassedLevelQuery       LogLevelEnabled for a level that passes (the
//                             dispatch loop asks this before each Write)
#include <benchmark/benchmark.h>

#include "core/dvrcore.h"

namespace {

dvrcore& Core() {
  // One core object for the process, as the entry point builds it; never
  // started, so nothing but the event entry point and the tables is used.
  static dvrcore* core = new dvrcore("/proc/self/exe");
  return *core;
}

void BM_SuppressedLog(benchmark::State& state) {
  Core();
  for (auto _ : state) {
    int result = LogMessage(0x80000000u, CoreEventForwarder, 0, "x %d", 1);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SuppressedLog);
BENCHMARK(BM_SuppressedLog)->Threads(4);

void BM_PassedLevelQuery(benchmark::State& state) {
  Core();
  for (auto _ : state) {
    bool enabled = LogLevelEnabled(0x80000000u, CoreEventForwarder, 50);
    benchmark::DoNotOptimize(enabled);
  }
}
BENCHMARK(BM_PassedLevelQuery);

}  // namespace

BENCHMARK_MAIN();
