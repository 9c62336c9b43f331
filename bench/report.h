// The benchmark's measurements over all rounds, their medians, the printed
// table with the core/floor ratios and the verdict of each performance
// target, and the raw CSV.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/core_run.h"
#include "bench/floor.h"
#include "bench/paced_floor.h"

namespace bench {

double Median(std::vector<double> values);
std::string SizeLabel(uint32_t size);

struct CaseKey {
  uint32_t size = 0;
  uint32_t consumers = 1;
  uint32_t producers = 1;
  bool keep = false;
  bool separate = false;  // P producer plugins of one thread each
  bool flood = false;     // no window: the producers send as fast as the core takes
  bool operator==(const CaseKey&) const = default;
};

// Paced runs: `cameras` producer plugins of one thread each, `fps` frames
// per second each, 16 KB frames and a 128 KB key frame every 30, K
// consumers; per round the core's run, the idle core with the same plugins
// (its RSS baseline) and the paced floor on the same schedule.
struct PacedRuns {
  uint32_t cameras = 16;
  uint32_t fps = 30;
  uint32_t consumers = 1;
  std::vector<FrameResult> runs;
  std::vector<FrameResult> idle;
  std::vector<PacedFloorResult> floor;
};

// The idle core: with one do-nothing plugin (the core's own threads only),
// or with the sample plugins.
struct IdleCostRow {
  std::string label;
  bool samplePlugins = false;
  IdleCostResult result;
};

// One core case over the rounds, with the floors of its size measured in
// the same rounds (ratios are taken per round, then the median).
struct CaseRuns {
  CaseKey key;
  std::vector<FrameResult> runs;
  std::vector<double> ratioB, ratioC;  // core ns/event over floor ns/event, per round
};

struct FloorRuns {
  uint32_t size = 0;
  std::vector<FloorResult> a, b, c;
};

struct LogBench {
  bool ran = false;
  bool ok = false;
  std::string error;
  double suppressedNs = 0;   // BM_SuppressedLog, median
  double suppressed4Ns = 0;  // the same on four threads
  double levelQueryNs = 0;   // BM_PassedLevelQuery
};

struct Measurements {
  std::vector<CaseRuns> cases;
  std::vector<FloorRuns> floors;
  std::vector<FrameResult> coreIdle;   // frames 0: the core's RSS baseline
  std::vector<FloorResult> floorIdle;  // the floor child's RSS baseline
  std::vector<StartupResult> startup0, startup64;
  std::vector<PacedRuns> paced;
  std::vector<IdleCostRow> idleCost;
  LogBench log;

  CaseRuns& Case(const CaseKey& key);
  const CaseRuns* Find(const CaseKey& key) const;
  FloorRuns& Floor(uint32_t size);
  const FloorRuns* FindFloor(uint32_t size) const;
};

// Prints the tables and the target verdicts; returns the number of targets
// missed (for information: the exit code does not depend on it).
int PrintReport(FILE* out, const Measurements& m, int rounds, uint32_t window, double idleSeconds);

// Every single run, one line each.
void WriteCsv(const std::string& path, const Measurements& m);

// The plot's data in `dir`: bench-producers.dat (ns/event against P, one
// block per size and kind of producer, K = 1) and bench-latency.dat
// (p50 and p99 latency of the paced core and floor against the offered
// rate, one block per K, series and kind).
void WritePlotData(const std::string& dir, const Measurements& m);

}  // namespace bench
