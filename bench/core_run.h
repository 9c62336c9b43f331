// Runs of the real core executable for the benchmark: a fresh run directory
// with a copy of the core, the benchmark plugins and their settings, the core
// started there without a parent, the plugins' result files read back, the
// process ended with SIGTERM and reaped with wait4 for its rusage.
//
// Called from a single-threaded process only (it forks).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Paths {
  std::string core;     // the core executable to copy (build/bin/core)
  std::string plugins;  // folder with producer.so, consumer.so, idle.so, marker.so
  std::string work;     // folder for the run directories
  bool keepRunDirs = false;
  // Runs the core through this command line (words separated by blanks),
  // e.g. "/usr/bin/qemu-arm -L /" for an armhf build; empty: directly.
  std::string emulator;
};

// One measured case of the frame path.
struct FrameCase {
  uint32_t size = 0;       // payload bytes; 0: no payload
  uint32_t consumers = 1;  // K
  uint32_t producers = 1;  // P threads of the producer
  bool keep = false;       // consumers keep payloads and release them later
  uint64_t frames = 0;     // frames in all (split over the P threads)
  uint32_t window = 256;   // frames in flight in all (split over P); 0: none
  uint32_t gop = 30;       // key frame every gop frames
  // The P producers: one plugin with P threads, or P plugins of one thread
  // each (p00.so ..), started together.
  bool separate = false;
  uint32_t fps = 0;      // paced: frames per second per producer; 0: as fast as taken
  uint32_t keySize = 0;  // key frames' payload bytes; 0: size
  double timeoutSeconds = 60;
};

struct FrameResult {
  bool ok = false;
  std::string error;          // why not ok
  uint64_t events = 0;        // frames sent
  double elapsedNs = 0;       // first frame sent .. last frame handled
  double cpuWindowNs = 0;     // process CPU time over that interval
  double cpuTotalNs = 0;      // whole run, from wait4
  long maxRssKb = 0;          // ru_maxrss
  uint64_t lost = 0;          // deliveries missing (consumers x frames - received)
  uint64_t refused = 0;       // frames PluginEvent did not accept
  uint64_t faults = 0;        // wrong provider, order or length at a consumer
  uint64_t unreleased = 0;    // kept payloads never released (keep only)
  uint64_t windowSleeps = 0;  // producer waits for the window
  double shutdownNs = 0;      // SIGTERM .. exit
  // eventCallback .. the first consumer's Write, over every frame
  double latencyMedianNs = 0, latencyP99Ns = 0, latencyP999Ns = 0, latencyMaxNs = 0;
  double NsPerEvent() const { return events ? elapsedNs / events : 0; }
  double CpuPerEvent() const { return events ? cpuWindowNs / events : 0; }
  double EventsPerSecond() const { return elapsedNs > 0 ? events * 1e9 / elapsedNs : 0; }
};

// frames 0 is the idle run: the plugins load, nothing is sent, the core is
// stopped once the producer has reported; its RSS is the core's baseline.
FrameResult RunFrames(const Paths& paths, const FrameCase& frameCase);

struct StartupResult {
  bool ok = false;
  std::string error;
  double startupNs = 0;   // exec .. the marker sees "successfully started"
  double loadedNs = 0;    // exec .. the marker's Load (loaded last)
  double shutdownNs = 0;  // SIGTERM .. exit
  long maxRssKb = 0;
};

// The core with `idlePlugins` do-nothing plugins and the start-up marker.
StartupResult RunStartup(const Paths& paths, uint32_t idlePlugins, double timeoutSeconds = 30);

// One thread of the core over an idle window.
struct IdleThread {
  int tid = 0;
  double cpuNs = 0;      // time on a processor over the window
  uint64_t wakeups = 0;  // voluntary context switches over the window
  std::string wchan;     // where it sleeps (/proc/<pid>/task/<tid>/wchan)
};

// The core at rest: started, then left alone for a window with no frame
// flowing. CPU and wake-ups of every thread of the process.
struct IdleCostResult {
  bool ok = false;
  std::string error;
  double windowNs = 0;
  double cpuNs = 0;      // all threads, from their schedstat run time
  uint64_t wakeups = 0;  // all threads' voluntary context switches
  uint32_t threadsBefore = 0, threadsAfter = 0;
  std::vector<IdleThread> threads;                                         // most wake-ups first
  double CpuShare() const { return windowNs > 0 ? cpuNs / windowNs : 0; }  // of one core
  double WakeupsPerSecond() const { return windowNs > 0 ? wakeups * 1e9 / windowNs : 0; }
};

// `examples`: the folder of the sample plugins (LogPI.so, camera.so,
// recorder.so, tracer.so), loaded with settings that send nothing; empty:
// one do-nothing plugin (idle.so) instead. The start-up marker is loaded too
// (it tells when the core has started); the window begins a second later
// (half a second for a window under 10 s).
IdleCostResult RunIdleCost(const Paths& paths, const std::string& examples, double windowSeconds);

// "key value" lines of a result file; empty when it cannot be read.
std::map<std::string, std::string> ReadKeyValues(const std::string& path);

}  // namespace bench
