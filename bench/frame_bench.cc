// frame_bench: the benchmark of the core's frame path, with its floor.
//
// Runs the real core (no parent) with one producer plugin of P threads and K
// consumer plugins for each payload size, interleaved round by round with
// the floor of the same size (bench/floor.h); the paced runs (cameras at a
// frame rate) interleaved with their floor (bench/paced_floor.h); the core's
// start-up and shutdown with 64 do-nothing plugins; the idle core's CPU and
// wake-ups; and (if built) the Google Benchmark of a suppressed log
// message. Prints medians, core/floor ratios and the verdict of each
// performance target; writes every single run to a CSV.
//
// Exit code: 0 when every run completed with no frame lost; 1 when a core
// run failed, a frame was lost or damaged, or a measurement could not be
// taken; 2 for bad arguments. Missed performance targets are printed, not
// part of the exit code.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/core_run.h"
#include "bench/floor.h"
#include "bench/paced_floor.h"
#include "bench/report.h"
#include "bench/text.h"
#include "tools/scratch/scratch.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;

// The settings of one invocation, filled by ParseOptions and only read afterwards. The defaults
// here are those of the full mode. --short replaces some of them unless the command line gave its
// own value.
struct Options {
  bool shortMode = false;
  int rounds = 5;
  // Multiplies the base counts in FramesFor, which still returns no fewer than 1,000 frames. The
  // paced runs don't use it; their length comes from pacedSeconds.
  double scale = 1.0;  // frames per case times this
  // Applies to the windowed core cases and to the ring and queue floors, so both sides of a ratio
  // allow the same number of frames in flight. Flood and paced core runs set their window to 0
  // instead.
  uint32_t window = 256;
  uint32_t gop = 30;
  std::vector<uint32_t> sizes = {0, 184, 1024, 16384, 131072};
  std::vector<uint32_t> consumers = {1, 4};
  std::vector<uint32_t> producers = {1, 4, 16};
  bool keepRows = true;
  bool separateRows = true;
  // Frames per second of each camera. An empty list means no paced runs at all, since main builds
  // its paced rows from this list times pacedConsumers.
  std::vector<uint32_t> pacedFps = {25, 30, 120, 480, 1920};
  std::vector<uint32_t> pacedConsumers = {1, 4};
  uint32_t cameras = 16;
  double pacedSeconds = 2;
  std::string examples;  // the sample plugins' folder, for the idle cost
  double idleSeconds = 60;
  std::string plotDir;
  Paths paths;
  // When empty, RunLogBench returns with `ran` false, and main then neither notes a failure nor
  // changes the exit code.
  std::string logBench;
  std::string csv;
  bool verbose = false;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: frame_bench --core PATH --plugins DIR [options]\n"
               "  --core PATH        core executable to copy into each run directory\n"
               "  --plugins DIR      folder with producer.so consumer.so idle.so marker.so\n"
               "  --work DIR         where run directories go (default: a folder in /tmp)\n"
               "  --emulator CMD     run the core through CMD (e.g. \"/usr/bin/qemu-arm -L /\")\n"
               "  --log-bench PATH   the log_bench executable (optional)\n"
               "  --csv PATH         write every single run there\n"
               "  --short            CI mode: two sizes, few cases, small N, one round\n"
               "  --rounds N         rounds (default 5; --short: 1)\n"
               "  --scale X          frames per case times X (default 1)\n"
               "  --sizes A,B,...    payload sizes in bytes (0: no payload)\n"
               "  --producers A,...  producer threads (default 1,4,16)\n"
               "  --consumers A,...  consumer plugins (default 1,4)\n"
               "  --window N         frames in flight at most (default 256; 0: no limit)\n"
               "  --gop N            a key frame every N frames (default 30; the core drops\n"
               "                     non-key frames more than 765 after a key frame)\n"
               "  --no-keep          leave out the rows whose consumers keep payloads\n"
               "  --no-separate      leave out the rows with P producer plugins\n"
               "  --paced A,B,...    paced runs: frames per second per camera (default\n"
               "                     25,30,120,480,1920; --short: 30,120; 0: none)\n"
               "  --paced-consumers A,...  consumer plugins of the paced runs (default 1,4)\n"
               "  --cameras N        cameras of the paced runs (default 16)\n"
               "  --paced-seconds X  length of a paced run (default 2; --short: 0.5)\n"
               "  --examples DIR     folder with the sample plugins (LogPI.so camera.so\n"
               "                     recorder.so tracer.so): measure the idle core with them\n"
               "  --idle-seconds X   the idle core's window (default 60; --short: 1; 0: none)\n"
               "  --plot DIR         write the plot's data (bench-*.dat) into DIR\n"
               "  --keep-rundirs     do not remove the run directories\n"
               "  --verbose          print each run as it ends\n");
}

// Splits on commas and skips empty items, so "1,,4" gives {1, 4} and an empty text gives an empty
// list. Base 0 lets strtoul accept hexadecimal and octal as well: "0x400" is 1024 and "010" is 8.
std::vector<uint32_t> ParseList(const std::string& text) {
  std::vector<uint32_t> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty())
      values.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0)));
  }
  return values;
}

// Fills `o` from the command line, then applies the --short defaults, then checks ranges, in that
// order, so the checks see the final values. Bad input is reported by throwing
// std::invalid_argument, which main turns into the message, the usage text and exit code 2.
bool ParseOptions(int argc, char** argv, Options& o) {
  // These record which settings the user gave. --short may stand anywhere on the command line, so
  // its defaults can only be applied after the loop, and only to what was left unset.
  bool roundsGiven = false, sizesGiven = false, producersGiven = false, pacedGiven = false,
       secondsGiven = false, idleGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns the argument after the current one and moves `i` past it, so the loop doesn't take
    // the value for an option. Each branch must therefore call it exactly once.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--core")
      o.paths.core = value();
    else if (arg == "--plugins")
      o.paths.plugins = value();
    else if (arg == "--work")
      o.paths.work = value();
    else if (arg == "--emulator")
      o.paths.emulator = value();
    else if (arg == "--log-bench")
      o.logBench = value();
    else if (arg == "--csv")
      o.csv = value();
    else if (arg == "--short")
      o.shortMode = true;
    else if (arg == "--rounds") {
      // atoi gives 0 for text that is not a number, and the range check after the loop rejects
      // that 0.
      o.rounds = std::atoi(value().c_str());
      roundsGiven = true;
    } else if (arg == "--scale")
      o.scale = std::atof(value().c_str());
    else if (arg == "--sizes") {
      o.sizes = ParseList(value());
      sizesGiven = true;
    } else if (arg == "--producers") {
      o.producers = ParseList(value());
      producersGiven = true;
    } else if (arg == "--consumers")
      o.consumers = ParseList(value());
    else if (arg == "--window")
      o.window = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
    else if (arg == "--gop")
      o.gop = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
    else if (arg == "--no-keep")
      o.keepRows = false;
    else if (arg == "--no-separate")
      o.separateRows = false;
    else if (arg == "--paced") {
      o.pacedFps = ParseList(value());
      // Zeros are dropped, so "--paced 0" leaves an empty list, which switches the paced runs off.
      // It also keeps a rate of 0 from reaching the runs.
      o.pacedFps.erase(std::remove(o.pacedFps.begin(), o.pacedFps.end(), 0u), o.pacedFps.end());
      pacedGiven = true;
    } else if (arg == "--paced-consumers")
      o.pacedConsumers = ParseList(value());
    else if (arg == "--examples")
      o.examples = value();
    else if (arg == "--idle-seconds") {
      o.idleSeconds = std::atof(value().c_str());
      idleGiven = true;
    } else if (arg == "--cameras")
      o.cameras = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
    else if (arg == "--paced-seconds") {
      o.pacedSeconds = std::atof(value().c_str());
      secondsGiven = true;
    } else if (arg == "--plot")
      o.plotDir = value();
    else if (arg == "--keep-rundirs")
      o.paths.keepRunDirs = true;
    else if (arg == "--verbose")
      o.verbose = true;
    else if (arg == "-h" || arg == "--help") {
      // Help ends the process here, before the checks for required arguments, so it works without
      // --core and --plugins.
      Usage(stdout);
      std::exit(0);
    } else
      throw std::invalid_argument("unknown argument " + arg);
  }
  if (o.shortMode) {
    if (!roundsGiven) o.rounds = 1;
    if (!sizesGiven) o.sizes = {0, 16384};
    if (!producersGiven) o.producers = {1, 16};
    if (!pacedGiven) o.pacedFps = {30, 120};
    if (!secondsGiven) o.pacedSeconds = 0.5;
    if (!idleGiven) o.idleSeconds = 1;
    // Unlike the settings above, the scale is multiplied even when it was given: "--short --scale
    // 2" runs at 0.2 of the full frame counts.
    o.scale *= 0.1;
  }
  if (o.cameras < 1 || o.cameras > 16) throw std::invalid_argument("cameras must be 1..16");
  if (o.pacedSeconds <= 0) throw std::invalid_argument("bad --paced-seconds");
  // Zero is allowed here, unlike for --paced-seconds, because main takes it as the request to skip
  // the idle cost.
  if (o.idleSeconds < 0) throw std::invalid_argument("bad --idle-seconds");
  for (uint32_t k : o.pacedConsumers) {
    if (k < 1 || k > 16) throw std::invalid_argument("paced consumers must be 1..16");
  }
  if (o.paths.core.empty() || o.paths.plugins.empty())
    throw std::invalid_argument("--core and --plugins are required");
  if (o.rounds < 1 || o.scale <= 0) throw std::invalid_argument("bad --rounds or --scale");
  for (uint32_t p : o.producers) {
    if (p < 1 || p > 64) throw std::invalid_argument("producers must be 1..64");
  }
  // The default folder is requested only after every check above has passed, so a bad argument
  // does not leave one behind.
  if (o.paths.work.empty()) {
    o.paths.work = scratch::MakeDirectory("/tmp", "frame-bench-").string();
  }
  return true;
}

// Frames of a paced run at least, all cameras together (not in --short).
constexpr uint64_t kPacedMinFrames = 2'000;

// Frames of a flood row (16 KB each, no window): 156 MiB offered at once.
constexpr uint64_t kFloodFrames = 10'000;

// Frames per case, so that a case takes a few hundred milliseconds.
uint64_t FramesFor(uint32_t size, double scale) {
  // Larger payloads get fewer frames, and the later test overrides the earlier one. The bounds are
  // exclusive: 4096 bytes still gets 400,000 frames, 16384 gets 200,000 and 131072 gets 40,000.
  uint64_t frames = 400'000;
  if (size > 4096) frames = 200'000;
  if (size > 65536) frames = 40'000;
  // With a scale of 0.1, 131072 bytes gets 4,000 frames. With 0.01 it would get 400, which the
  // lower limit raises to 1,000.
  return std::max<uint64_t>(static_cast<uint64_t>(frames * scale), 1000);
}

// Runs log_bench and reads its CSV output.
LogBench RunLogBench(const std::string& exe, const Options& o) {
  LogBench log;
  // `ran` stays false here, which tells main that the benchmark was not asked for, as opposed to
  // having failed.
  if (exe.empty()) return log;
  log.ran = true;
  int fds[2];
  if (pipe(fds) != 0) {
    log.error = "pipe failed";
    return log;
  }
  // Five repetitions make the benchmark print aggregate lines such as the median. A single one
  // gives only the plain line, which is why `find` below accepts both.
  const std::string repetitions = "--benchmark_repetitions=" + std::to_string(o.shortMode ? 1 : 5);
  const std::string minTime = std::string("--benchmark_min_time=") + (o.shortMode ? "0.02" : "0.2");
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe, so the parent receives the CSV. Both original
    // descriptors are closed afterwards, since the copy on STDOUT_FILENO is the one that has to
    // survive the exec.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execl(exe.c_str(), exe.c_str(), "--benchmark_format=csv", repetitions.c_str(), minTime.c_str(),
          "--benchmark_report_aggregates_only=true", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and the flushing of stdio
    // buffers inherited from the parent, and the parent sees 127 as a failed run.
    _exit(127);
  }
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the file after the child exits.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  // The pipe is drained before waitpid. In the opposite order, a child with more output than the
  // pipe holds would block in write while the parent waited for its exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    log.error = "log_bench did not run";
    return log;
  }
  // name,iterations,real_time,cpu_time,time_unit,...: the median aggregate
  // when there are repetitions, the plain line otherwise.
  auto find = [&](const std::string& name, int column) {
    // NAN marks a line that was not found. Names are compared whole, so "BM_SuppressedLog" does
    // not pick up the "/threads:4" line, and the aggregate is looked up as the name followed by
    // "_median".
    double plain = NAN, median = NAN;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::stringstream row(line);
      for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
      // Drops lines too short to hold a time unit in field 4. This also keeps the accesses to
      // fields[4] and fields[column] in range, as the columns asked for are 2 and 3.
      if (fields.size() < 5) continue;
      std::string n = fields[0];
      // The CSV puts benchmark names in quotes, which have to go before the comparison.
      n.erase(std::remove(n.begin(), n.end(), '"'), n.end());
      // Brings every time to nanoseconds: 1.5 with the unit "us" becomes 1500. Any unit other than
      // "us" and "ms" is taken as nanoseconds already.
      double scale = fields[4] == "us" ? 1e3 : fields[4] == "ms" ? 1e6 : 1;
      const double v = std::atof(fields[column].c_str()) * scale;
      if (n == name) plain = v;
      if (n == name + "_median") median = v;
    }
    return std::isnan(median) ? plain : median;
  };
  log.suppressedNs = find("BM_SuppressedLog", 2);
  // Column 3 is cpu_time, while the two single-threaded figures use column 2, real_time.
  log.suppressed4Ns = find("BM_SuppressedLog/threads:4", 3);
  log.levelQueryNs = find("BM_PassedLevelQuery", 2);
  // Only the single-threaded figure decides success. The other two may stay NAN without making the
  // run count as failed.
  log.ok = !std::isnan(log.suppressedNs) && log.suppressedNs > 0;
  if (!log.ok) log.error = "no BM_SuppressedLog line in its output";
  return log;
}

}  // namespace

// Checks the arguments and files, plans the cases, then measures in stages: rounds of start-up,
// idle, floor and core runs, then the paced rounds, the idle cost and the log benchmark. All
// results gather in `m`, which is reported once at the end. A failed measurement does not stop the
// later ones; it only changes the exit code.
int main(int argc, char** argv) {
  Options o;
  try {
    ParseOptions(argc, argv, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frame_bench: %s\n", e.what());
    Usage(stderr);
    return 2;
  }
  // Missing files are found before the first run, so they end with code 2 as bad arguments and not
  // as a failed measurement after minutes of work.
  for (const char* lib : {"producer.so", "consumer.so", "idle.so", "marker.so"}) {
    if (!fs::exists(fs::path(o.paths.plugins) / lib)) {
      std::fprintf(stderr, "frame_bench: %s missing in %s\n", lib, o.paths.plugins.c_str());
      return 2;
    }
  }
  if (!o.examples.empty()) {
    for (const char* lib : {"LogPI.so", "camera.so", "recorder.so", "tracer.so"}) {
      if (!fs::exists(fs::path(o.examples) / lib)) {
        std::fprintf(stderr, "frame_bench: %s missing in %s\n", lib, o.examples.c_str());
        return 2;
      }
    }
  }
  if (!fs::exists(o.paths.core)) {
    std::fprintf(stderr, "frame_bench: no core executable at %s\n", o.paths.core.c_str());
    return 2;
  }

  // The cases of one round, grouped by size so that each size's floor runs
  // just before its core cases.
  struct Planned {
    CaseKey key;
    uint64_t frames;
  };
  // Holds one group per entry of o.sizes, in the same order. The measuring loop relies on this
  // when it uses one index for both.
  std::vector<std::vector<Planned>> bySize;
  for (uint32_t size : o.sizes) {
    std::vector<Planned> group;
    const uint64_t frames = FramesFor(size, o.scale);
    for (uint32_t k : o.consumers) {
      // The positional fields of CaseKey are size, consumers, producers, keep, separate and flood.
      // With the default lists, 16384 bytes gets 14 cases: 6 plain, 4 with separate plugins, 2
      // floods and 2 that keep payloads.
      for (uint32_t p : o.producers) group.push_back({CaseKey{size, k, p, false}, frames});
      // Skips only the separate-plugin rows of this consumer count; its plain rows are already in
      // the group. In short mode those rows exist for K=1 alone.
      if (!o.separateRows || (o.shortMode && k != 1)) continue;
      for (uint32_t p : o.producers) {
        if (p > 1 && p <= 16) group.push_back({CaseKey{size, k, p, false, true}, frames});
      }
    }
    // Flooding: no window, so memory holds whatever the loop has not taken.
    if (size == 16384) {
      for (uint32_t p : o.producers) {
        if (p == 1 || p == 16) group.push_back({CaseKey{size, 1, p, false, false, true}, frames});
      }
    }
    // Without a payload there is nothing for a consumer to keep, so size 0 gets no keep rows. In
    // short mode only 16384 bytes has them.
    if (o.keepRows && size != 0) {
      for (uint32_t k : o.consumers) {
        if (!o.shortMode || size == 16384) group.push_back({CaseKey{size, k, 1, true}, frames});
      }
    }
    // The group is pushed even when it is empty, so that the index still matches o.sizes.
    bySize.push_back(group);
  }

  Measurements m;
  bool failed = false;
  // Records a failure and lets the benchmark go on. Once set, `failed` is never cleared, so a
  // single bad run is enough for exit code 1.
  auto note = [&](bool ok, const std::string& what, const std::string& error) {
    if (!ok) {
      failed = true;
      std::fprintf(stderr, "frame_bench: FAILED %s: %s\n", what.c_str(), error.c_str());
    }
  };
  const double timeout = o.shortMode ? 30 : 120;

  std::fprintf(stdout, "frame_bench: %d round(s), sizes", o.rounds);
  for (uint32_t s : o.sizes) std::fprintf(stdout, " %s", SizeLabel(s).c_str());
  std::fprintf(stdout, "; window %u frames; run directories in %s\n", o.window,
               o.paths.work.c_str());
  std::fflush(stdout);

  for (int round = 1; round <= o.rounds; ++round) {
    std::fprintf(stdout, "round %d/%d ...\n", round, o.rounds);
    std::fflush(stdout);

    m.startup0.push_back(RunStartup(o.paths, 0));
    note(m.startup0.back().ok, "start-up, marker only", m.startup0.back().error);
    m.startup64.push_back(RunStartup(o.paths, 64));
    note(m.startup64.back().ok, "start-up, 64 plugins", m.startup64.back().error);

    // A core run with zero frames: it shows what the core uses before any frame moves, as the
    // counterpart of the kIdle floor below.
    FrameCase idle;
    idle.frames = 0;
    idle.window = o.window;
    idle.timeoutSeconds = timeout;
    m.coreIdle.push_back(RunFrames(o.paths, idle));
    note(m.coreIdle.back().ok, "idle core", m.coreIdle.back().error);
    m.floorIdle.push_back(RunFloor(FloorKind::kIdle, 0, 0, 0));
    note(m.floorIdle.back().ok, "idle floor", m.floorIdle.back().error);

    for (size_t g = 0; g < bySize.size(); ++g) {
      const uint32_t size = o.sizes[g];
      const uint64_t frames = FramesFor(size, o.scale);
      FloorRuns& floor = m.Floor(size);
      // The three floors use the same frame count and window as the plain cases of this size, and
      // run once per round, ahead of all core cases in the group.
      floor.a.push_back(RunFloor(FloorKind::kMallocCopy, size, frames, o.window));
      floor.b.push_back(RunFloor(FloorKind::kRing, size, frames, o.window));
      floor.c.push_back(RunFloor(FloorKind::kQueue, size, frames, o.window));
      for (const auto* f : {&floor.a.back(), &floor.b.back(), &floor.c.back()}) {
        note(f->ok, "floor " + SizeLabel(size), f->error);
      }
      // A failed floor becomes NAN, which the ratio code below tests for, so it adds no ratio
      // instead of a false one.
      const double floorB = floor.b.back().ok ? floor.b.back().NsPerEvent() : NAN;
      const double floorC = floor.c.back().ok ? floor.c.back().NsPerEvent() : NAN;

      for (const Planned& plan : bySize[g]) {
        FrameCase c;
        c.size = plan.key.size;
        c.consumers = plan.key.consumers;
        c.producers = plan.key.producers;
        c.keep = plan.key.keep;
        c.separate = plan.key.separate;
        // A flood is one burst of kFloodFrames: more, faster than the loop
        // takes them, would pass the core's 190 MiB throttling point, and
        // refused frames end the run.
        c.frames = plan.key.flood ? std::min<uint64_t>(plan.frames, kFloodFrames) : plan.frames;
        // A window of 0 means no limit on frames in flight, which is what makes the case a flood.
        c.window = plan.key.flood ? 0 : o.window;
        c.gop = o.gop;
        c.timeoutSeconds = timeout;
        FrameResult r = RunFrames(o.paths, c);
        std::ostringstream what;
        what << "core " << SizeLabel(c.size) << " K=" << c.consumers << " P=" << c.producers
             << (c.keep ? " keep" : "") << (c.separate ? " plugins" : "")
             << (plan.key.flood ? " flood" : "") << " round " << round;
        note(r.ok, what.str(), r.error);
        if (o.verbose) {
          std::fprintf(stdout, "  %-40s %s %.1f ns/ev, %.1f cpu/ev, %ld KB, lost %llu\n",
                       what.str().c_str(), r.ok ? "ok" : "FAILED", r.NsPerEvent(), r.CpuPerEvent(),
                       r.maxRssKb, static_cast<unsigned long long>(r.lost));
        }
        // Ratios divide by the floor of the same round, so a slow phase of the machine tends to
        // affect both sides. A failed run is stored with the others but adds no ratio, so the
        // ratio lists can be shorter than `runs`.
        CaseRuns& runs = m.Case(plan.key);
        if (r.ok) {
          if (!std::isnan(floorB) && floorB > 0) runs.ratioB.push_back(r.NsPerEvent() / floorB);
          if (!std::isnan(floorC) && floorC > 0) runs.ratioC.push_back(r.NsPerEvent() / floorC);
        }
        runs.runs.push_back(r);
      }
    }
  }

  // Paced runs: round by round, for each K the idle core with the same
  // plugins first, then each rate's core run and its floor, one after the
  // other.
  for (uint32_t k : o.pacedConsumers) {
    // One row per pair of consumer count and rate. The rounds below append to the three lists of
    // each row.
    for (uint32_t fps : o.pacedFps) m.paced.push_back(PacedRuns{o.cameras, fps, k, {}, {}, {}});
  }
  for (int round = 1; round <= o.rounds && !m.paced.empty(); ++round) {
    std::fprintf(stdout, "paced round %d/%d ...\n", round, o.rounds);
    std::fflush(stdout);
    for (uint32_t k : o.pacedConsumers) {
      FrameCase c;
      // Every 30th frame of a camera is a key frame of 131072 bytes and the other 29 have 16384,
      // which averages about 20,207 bytes a frame. Sixteen cameras at 30 fps thus offer about 9.7
      // MB per second.
      c.size = 16384;
      c.keySize = 131072;
      c.consumers = k;
      c.producers = o.cameras;
      c.separate = true;
      // No window is needed to hold the producers back, because the frame rate already does.
      c.window = 0;
      c.gop = 30;
      c.timeoutSeconds = timeout + o.pacedSeconds * 2;
      // Copied from the paced case so that the same plugins are loaded, then set to zero frames.
      // One such run serves all rates of this consumer count in the round.
      FrameCase idle = c;
      idle.frames = 0;
      idle.fps = o.pacedFps.empty() ? 30 : o.pacedFps.front();
      const FrameResult idleRun = RunFrames(o.paths, idle);
      note(idleRun.ok, Format("paced idle core K=%u round %d", k, round), idleRun.error);
      for (PacedRuns& paced : m.paced) {
        if (paced.consumers != k) continue;
        // At least 2,000 frames in all outside --short, so that the 99.9th
        // percentile is not simply the maximum.
        const uint64_t perCamera = std::max<uint64_t>(
            static_cast<uint64_t>(std::max(o.shortMode ? 1.0 : 30.0, paced.fps * o.pacedSeconds)),
            o.shortMode ? 0 : (kPacedMinFrames + o.cameras - 1) / o.cameras);
        c.fps = paced.fps;
        // perCamera is the larger of the run length and the minimum. With 16 cameras at 25 fps for
        // 2 s, that is max(50, 125) = 125 frames, so the run lasts about 5 s and moves 2,000
        // frames. At 120 fps it is 240 frames each.
        c.frames = perCamera * o.cameras;
        FrameResult r = RunFrames(o.paths, c);
        const std::string what =
            Format("paced %u cameras at %u fps K=%u round %d", o.cameras, paced.fps, k, round);
        note(r.ok, what, r.error);

        // The floor gets the same cameras, rate, sizes and frame count as the core run just made,
        // so that the two can be compared directly.
        PacedFloorCase fc;
        fc.cameras = o.cameras;
        fc.fps = paced.fps;
        fc.consumers = k;
        fc.framesPerCamera = perCamera;
        fc.size = c.size;
        fc.keySize = c.keySize;
        fc.gop = c.gop;
        PacedFloorResult f = RunPacedFloor(fc);
        note(f.ok, "floor of " + what, f.error);
        if (o.verbose) {
          std::fprintf(stdout,
                       "  %-40s core %s p50 %.1f p99 %.1f us, %.1f us cpu/frame, %ld KB; "
                       "floor %s p50 %.1f p99 %.1f us, %.1f us cpu/frame, %ld KB\n",
                       what.c_str(), r.ok ? "ok" : "FAILED", r.latencyMedianNs / 1e3,
                       r.latencyP99Ns / 1e3, r.CpuPerEvent() / 1e3, r.maxRssKb,
                       f.ok ? "ok" : "FAILED", f.latencyMedianNs / 1e3, f.latencyP99Ns / 1e3,
                       f.CpuPerEvent() / 1e3, f.maxRssKb);
        }
        // All three lists grow together, failed runs included, so that one index means the same
        // round in each. The shared idle run is therefore stored again for every rate.
        paced.runs.push_back(r);
        paced.idle.push_back(idleRun);
        paced.floor.push_back(f);
      }
    }
  }

  // The idle cost: the core at rest, once with a do-nothing plugin and once
  // with the sample plugins.
  if (o.idleSeconds > 0) {
    std::fprintf(stdout, "idle cost: %.0f s each ...\n", o.idleSeconds);
    std::fflush(stdout);
    m.idleCost.push_back({"idle.so (do-nothing)", false, RunIdleCost(o.paths, "", o.idleSeconds)});
    note(m.idleCost.back().result.ok, "idle cost, do-nothing plugin",
         m.idleCost.back().result.error);
    if (!o.examples.empty()) {
      m.idleCost.push_back(
          {"LogPI camera recorder tracer", true, RunIdleCost(o.paths, o.examples, o.idleSeconds)});
      note(m.idleCost.back().result.ok, "idle cost, sample plugins",
           m.idleCost.back().result.error);
    }
  }

  m.log = RunLogBench(o.logBench, o);
  if (m.log.ran) note(m.log.ok, "log_bench", m.log.error);

  // The report and the files are written even after failures, so the runs that did succeed are not
  // lost.
  PrintReport(stdout, m, o.rounds, o.window, o.idleSeconds);
  if (!o.csv.empty()) {
    WriteCsv(o.csv, m);
    std::fprintf(stdout, "every run: %s\n", o.csv.c_str());
  }
  if (!o.plotDir.empty()) WritePlotData(o.plotDir, m);
  if (!o.paths.keepRunDirs) {
    // The error_code overload keeps remove from throwing when run directories are still inside the
    // folder.
    std::error_code ignored;
    fs::remove(o.paths.work, ignored);  // only if empty
  }
  if (failed) {
    std::fprintf(stdout, "frame_bench: FAILED (see the lines above)\n");
    return 1;
  }
  std::fprintf(stdout, "frame_bench: every run completed, no frame lost\n");
  return 0;
}
