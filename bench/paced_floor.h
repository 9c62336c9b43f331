// The paced floor: the schedule of the core's paced runs without the core.
//
// C camera threads send on absolute deadlines (clock_nanosleep with
// TIMER_ABSTIME): camera j sends frame n at start + (n + j / C) / fps, S bytes
// and a key frame of S_key bytes every gop frames, key frame first. Each frame
// is stamped with CLOCK_MONOTONIC, then malloc'ed and filled (memcpy) and
// pushed into a std::vector under a mutex; the camera notifies a condition
// variable after every push. One dispatch thread takes the whole vector at
// once and hands each frame to K consumers in turn, which check it (camera,
// sequence, length) and count it; consumer 0 takes the latency (now minus the
// stamp), and after the last one the frame is freed, as the core's dispatch
// loop does with the benchmark's consumer plugins.
//
// It runs in a forked child so that its CPU time and peak RSS are its own:
// the idle RSS is the child's before its threads start, the CPU time is the
// process's (CLOCK_PROCESS_CPUTIME_ID) from the start of sending to the last
// frame handled, as in the core's rows. Called from a single-threaded process
// only.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct PacedFloorCase {
  uint32_t cameras = 16;
  uint32_t fps = 30;
  uint32_t consumers = 1;
  uint64_t framesPerCamera = 60;
  uint32_t size = 16384;
  uint32_t keySize = 131072;
  uint32_t gop = 30;
};

struct PacedFloorResult {
  bool ok = false;
  std::string error;
  uint64_t events = 0;     // frames sent
  uint64_t lost = 0;       // deliveries missing (K x frames - received)
  uint64_t faults = 0;     // wrong camera, order or length at a consumer
  double elapsedNs = 0;    // first frame sent .. last frame handled
  double cpuWindowNs = 0;  // process CPU time over that interval
  long idleRssKb = 0;      // the child's peak RSS before its threads start
  long maxRssKb = 0;       // ru_maxrss of the child (wait4)
  double latencyMedianNs = 0, latencyP99Ns = 0, latencyP999Ns = 0, latencyMaxNs = 0;
  double CpuPerEvent() const { return events ? cpuWindowNs / events : 0; }
};

PacedFloorResult RunPacedFloor(const PacedFloorCase& c);

}  // namespace bench
