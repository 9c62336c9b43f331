/*
 * Measures the core as a separate process: each Run function lays out a directory, copies plugins
 * and settings into it, starts the core there and polls until the expected result files appear. It
 * then stops the core and combines those files with the rusage of the reaped process. Plugins and
 * settings must be in place before the start. The directory object is declared before the process
 * object, so on an early return or an exception the core is killed before its directory is
 * removed. Standard exceptions end up as text in the result's error, with ok left false.
 */
#include "bench/core_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/child/child.h"
#include "tools/scratch/scratch.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kProducerID = 0x00100000;
constexpr uint32_t kConsumerID = 0x00200000;  // consumer k: + (k << 16)
constexpr uint32_t kMarkerID = 0x00300000;

// CLOCK_MONOTONIC is shared by the processes of the machine and is not set back by clock changes;
// RunStartup relies on this when it subtracts startNs() from the marker's times.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double CpuNs(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e9 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e3;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// A fresh run directory: core, plugins/, protected-plugins/, bench/.
class RunDirectory {
 public:
  // Keeps a reference to `paths`, so the caller's object must outlive the run. A failed copy or
  // directory creation throws and surfaces in the error of the calling Run function.
  RunDirectory(const Paths& paths) : paths_(paths) {
    fs::create_directories(paths.work);
    dir_ = scratch::MakeDirectory(paths.work, "run-");
    fs::copy_file(paths.core, dir_ / "core");
    fs::permissions(dir_ / "core", fs::perms::owner_all, fs::perm_options::add);
    fs::create_directory(dir_ / "plugins");
    fs::create_directory(dir_ / "protected-plugins");
    fs::create_directory(dir_ / "bench");
  }
  ~RunDirectory() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters in a destructor that
    // may run while an exception is unwinding.
    if (!paths_.keepRunDirs) fs::remove_all(dir_, ignored);
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  const fs::path& dir() const { return dir_; }

  // Copies plugin library `library` (e.g. "consumer.so") as plugins/`name`
  // and writes its settings.
  void AddPlugin(const std::string& library, const std::string& name, const std::string& settings) {
    // copy_file throws when the target exists, so a name can be used just once per run.
    fs::copy_file(fs::path(paths_.plugins) / library, dir_ / "plugins" / name);
    if (!settings.empty()) WriteFile("bench/" + name + ".cfg", settings);
  }
  void WriteFile(const std::string& relative, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, before the core is
    // started.
    std::ofstream(dir_ / relative, std::ios::binary) << content;
  }
  std::map<std::string, std::string> Result(const std::string& plugin) const {
    return ReadKeyValues((dir_ / "bench" / (plugin + ".result")).string());
  }
  bool HasResult(const std::string& plugin) const {
    return fs::exists(dir_ / "bench" / (plugin + ".result"));
  }

 private:
  const Paths& paths_;
  fs::path dir_;
};

// The core process of one run.
class CoreProcess {
 public:
  CoreProcess(const fs::path& dir, const std::string& emulator) : dir_(dir), emulator_(emulator) {}
  // Covers the paths that leave without Stop, such as an exception while waiting. A reaped pid may
  // already belong to another process, so reaped_ guards the kill; the waitpid keeps a zombie from
  // staying behind.
  ~CoreProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }

  // Starts ./core in the run directory: no arguments (no parent), standard
  // input and output on /dev/null, standard error to stderr.txt.
  bool Start() {
    child::Options options;
    options.dir = dir_;
    // Splits on blanks without any quoting: "qemu-arm -L /" becomes three arguments and the core's
    // path the fourth. An empty emulator adds none, so the core's path comes first.
    std::istringstream command(emulator_);
    for (std::string word; command >> word;) options.argv.push_back(word);
    options.argv.push_back((dir_ / "core").string());
    options.stderrPath = (dir_ / "stderr.txt").string();
    // A runner that is killed takes its core along.
    options.dieWithParent = true;
    // Taken before the child exists, so the start-up times include creating the process and its
    // exec.
    startNs_ = MonotonicNs();
    pid_ = child::Start(options);
    if (pid_ < 0) return false;
    // On a kernel without pidfd_open this yields -1, and Exited falls back to polling with wait4.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    return true;
  }

  int64_t startNs() const { return startNs_; }
  pid_t pid() const { return pid_; }

  // Polls `done` every `periodUs` until it holds, the core has exited, or
  // the timeout passed. True when `done` held.
  bool WaitFor(const std::function<bool()>& done, double timeoutSeconds, int periodUs = 500) {
    bool held = false;
    child::PollUntil([&] { return (held = done()) || Exited(0); },
                     std::chrono::nanoseconds(static_cast<int64_t>(timeoutSeconds * 1e9)),
                     std::chrono::microseconds(periodUs));
    // Asked once more because the core may write its last result after `done` was tried and then
    // exit. `done` must therefore bear repeated calls.
    return held || done();
  }

  // Sends SIGTERM and waits for the exit. False on timeout (then SIGKILL).
  bool Stop(double timeoutSeconds) {
    if (reaped_) return true;
    stopNs_ = MonotonicNs();
    kill(pid_, SIGTERM);
    // The timeout becomes milliseconds, 20 s being 20000. Past it the core gets SIGKILL and up to
    // 5 s to be reaped, so status and usage are normally filled in even when Stop returns false.
    if (Exited(static_cast<int>(timeoutSeconds * 1000))) return true;
    kill(pid_, SIGKILL);
    Exited(5000);
    return false;
  }

  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  const rusage& usage() const { return usage_; }
  // Holds a real duration only after Stop has sent SIGTERM and the core was reaped; otherwise at
  // least one of the two times is still 0.
  double shutdownNs() const { return static_cast<double>(exitNs_ - stopNs_); }
  std::string Describe() const {
    if (!reaped_) return "still running";
    if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_))
      return std::string("killed by signal ") + strsignal(WTERMSIG(status_));
    return "ended";
  }
  bool CleanExit() const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

 private:
  // Reaps the core if it exits within `timeoutMs` (0: just look).
  bool Exited(int timeoutMs) {
    if (reaped_) return true;
    if (pidfd_ >= 0) {
      // A pidfd becomes readable when the process ends, so poll sleeps until then instead of
      // spinning, and the blocking Reap(0) that follows returns at once.
      pollfd p{pidfd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      Reap(0);
      return reaped_;
    }
    // No pidfd: poll every 100 us.
    const int64_t deadline = MonotonicNs() + int64_t{timeoutMs} * 1'000'000;
    // Looks at least once, so a timeout of 0 gives one non-blocking check without the sleep.
    do {
      Reap(WNOHANG);
      if (reaped_) return true;
      if (timeoutMs > 0) usleep(100);
    } while (MonotonicNs() < deadline);
    return false;
  }
  void Reap(int flags) {
    pid_t done;
    do {
      // wait4 hands out the status and rusage of an ended child once, so both are stored here and
      // reaped_ stops later calls. With WNOHANG a running core gives 0, which records no exit.
      done = wait4(pid_, &status_, flags, &usage_);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) {
      reaped_ = true;
      exitNs_ = MonotonicNs();
    }
  }

  const fs::path dir_;
  const std::string emulator_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  rusage usage_{};
  int64_t startNs_ = 0, stopNs_ = 0, exitNs_ = 0;
};

// A missing key and text that is no number both give 0, so callers cannot tell them from a
// reported 0.
uint64_t Number(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto it = values.find(key);
  return it == values.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

std::string StderrTail(const fs::path& dir) {
  std::ifstream in(dir / "stderr.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 400) text = "..." + text.substr(text.size() - 400);
  return text;
}

// What went wrong in a run that waited for the core's start-up line and then
// stopped it: empty when the core started, stopped cleanly and `ownCheck`
// (the run's own condition) holds, else why not, with the core's stderr tail.
std::string RunError(const CoreProcess& core, const fs::path& dir, bool started, bool stopped,
                     bool ownCheck, const std::string& ownCheckFailed) {
  // Tests go from the earliest stage to the latest, so the message names the first thing that
  // failed rather than its consequences.
  std::string error;
  if (!started) {
    error =
        core.reaped() ? "the core ended early (" + core.Describe() + ")" : "no start-up line seen";
  } else if (!stopped || !core.CleanExit()) {
    error = "the core " + core.Describe();
  } else if (!ownCheck) {
    error = ownCheckFailed;
  }
  if (!error.empty()) {
    const std::string err = StderrTail(dir);
    if (!err.empty()) error += "; stderr: " + err;
  }
  return error;
}

std::string ConsumerName(uint32_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "c%u.so", k);
  return name;
}

// What /proc says of one thread of a process.
struct TaskSample {
  double runNs = 0;  // schedstat: time on a processor
  uint64_t voluntary = 0;
  std::string wchan;
};

std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every thread of `pid`; false when the process cannot be read.
bool SampleTasks(pid_t pid, std::map<int, TaskSample>& tasks) {
  tasks.clear();
  std::error_code error;
  const fs::path dir = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const int tid = std::atoi(entry.path().filename().c_str());
    if (tid <= 0) continue;
    TaskSample sample;
    std::istringstream schedstat(ReadSmallFile(entry.path() / "schedstat"));
    if (!(schedstat >> sample.runNs)) continue;  // gone meanwhile
    std::istringstream status(ReadSmallFile(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line; 24 is the length of
      // the prefix, and strtoull skips the blank that follows.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        sample.voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    sample.wchan = ReadSmallFile(entry.path() / "wchan");
    if (sample.wchan.empty() || sample.wchan == "0") sample.wchan = "-";
    tasks[tid] = sample;
  }
  return !error && !tasks.empty();
}

}  // namespace

// Reads the per-thread counters from /proc twice and reports the differences. The core must still
// be running for the second sample, so stopping it comes after.
IdleCostResult RunIdleCost(const Paths& paths, const std::string& examples, double windowSeconds) {
  IdleCostResult result;
  try {
    RunDirectory run(paths);
    if (examples.empty()) {
      run.AddPlugin("idle.so", "idle_00.so", "");
    } else {
      for (const char* plugin : {"LogPI.so", "camera.so", "recorder.so", "tracer.so"}) {
        fs::copy_file(fs::path(examples) / plugin, run.dir() / "plugins" / plugin);
      }
      // 16 cameras that send nothing: clip mode with a clip that does not
      // exist sends no video (the camera logs that once), no audio, no
      // status lines.
      run.WriteFile("camera.conf",
                    "cameras 16\nclip no-such-clip.h264\naudio_fps 0\nreport_seconds 0\n");
    }
    run.AddPlugin("marker.so", "zz_marker.so", "id " + Hex(kMarkerID) + "\n");

    CoreProcess core(run.dir(), paths.emulator);
    if (!core.Start()) {
      result.error = "could not start the core";
      return result;
    }
    const bool started = core.WaitFor([&] { return run.HasResult("zz_marker.so"); }, 30, 1000);
    std::map<int, TaskSample> before, after;
    bool sampled = false;
    if (started) {
      // Whatever start-up left to do (the first log lines written, the
      // plugins' threads settled) is not idle cost.
      std::this_thread::sleep_for(std::chrono::milliseconds(windowSeconds >= 10 ? 1000 : 500));
      // The clock is read before the first sample and after the second, so windowNs covers the
      // sleep and both readings, and rates are based on time that passed rather than time asked
      // for.
      const int64_t t0 = MonotonicNs();
      sampled = SampleTasks(core.pid(), before);
      std::this_thread::sleep_for(
          std::chrono::nanoseconds(static_cast<int64_t>(windowSeconds * 1e9)));
      sampled = sampled && SampleTasks(core.pid(), after);
      result.windowNs = static_cast<double>(MonotonicNs() - t0);
    }
    const bool stopped = core.Stop(20);
    result.error = RunError(core, run.dir(), started, stopped, sampled,
                            "could not read the core's threads in /proc");
    if (!result.error.empty()) return result;
    result.threadsBefore = static_cast<uint32_t>(before.size());
    result.threadsAfter = static_cast<uint32_t>(after.size());
    // A thread that began in the window counts from zero; one that ended
    // in it is not seen (threadsBefore and threadsAfter tell).
    for (const auto& [tid, now] : after) {
      // Threads are matched by tid: 5 voluntary switches before and 12 after give 7 wake-ups, and
      // run time is subtracted the same way.
      const auto was = before.find(tid);
      IdleThread t;
      t.tid = tid;
      t.cpuNs = now.runNs - (was == before.end() ? 0 : was->second.runNs);
      t.wakeups = now.voluntary - (was == before.end() ? 0 : was->second.voluntary);
      t.wchan = now.wchan;
      result.cpuNs += t.cpuNs;
      result.wakeups += t.wakeups;
      result.threads.push_back(t);
    }
    // The map yields threads by ascending tid, and a stable sort keeps that order among equal
    // wake-up counts.
    std::stable_sort(
        result.threads.begin(), result.threads.end(),
        [](const IdleThread& a, const IdleThread& b) { return a.wakeups > b.wakeups; });
    result.ok = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

// Pairs are split on white space, so a value is a single word. A repeated key keeps its last
// value, and a key without a value at the end is dropped.
std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string key, value;
  while (in >> key >> value) values[key] = value;
  return values;
}

// Waits in two stages, for the producers and then the consumers, and checks the plugins' counts
// against the number of frames planned. Figures can stay in the result after a failure, so callers
// must look at ok first.
FrameResult RunFrames(const Paths& paths, const FrameCase& c) {
  FrameResult result;
  try {
    RunDirectory run(paths);
    const uint32_t p = std::max<uint32_t>(c.producers, 1);
    // Integer division drops a remainder: 1000 frames over 3 threads are 333 each, and `events`
    // becomes 999. Later counts are compared with `events`, not with c.frames.
    const uint64_t perThread = c.frames / p;
    // A total window of 256 over 4 threads is 64 each. The minimum of 2 can raise the total above
    // what was asked: 4 over 8 threads becomes 16.
    const uint32_t threadWindow = c.window == 0 ? 0 : std::max<uint32_t>(c.window / p, 2);
    result.events = perThread * p;

    const uint32_t keySize = c.keySize != 0 ? c.keySize : c.size;
    // Load order is the byte order of the file names: c0 .. c(K-1), p0 (or
    // p00 .. p<P-1>).
    for (uint32_t k = 0; k < c.consumers; ++k) {
      // Consumer 0 alone gets latency 1, and flow 1 if there is a window. `batch` is a quarter of
      // the thread window held within 1 to 32: 64 gives 16, 256 gives 32 and 2 gives 1.
      std::ostringstream s;
      s << "id " << Hex(kConsumerID + (k << 16)) << "\nexpect " << result.events << "\nsize "
        << c.size << "\nkey_size " << keySize << "\nbase " << Hex(kProducerID) << "\nthreads " << p
        << "\nkeep " << (c.keep ? 1 : 0) << "\nflow " << (k == 0 && threadWindow != 0 ? 1 : 0)
        << "\nbatch " << (threadWindow == 0 ? 32 : std::clamp<uint32_t>(threadWindow / 4, 1, 32))
        << "\nlatency " << (k == 0 ? 1 : 0) << "\n";
      run.AddPlugin("consumer.so", ConsumerName(k), s.str());
    }
    std::vector<std::string> producers;
    const uint32_t plugins = c.separate ? p : 1;
    for (uint32_t i = 0; i < plugins; ++i) {
      const uint32_t threads = c.separate ? 1 : p;
      char name[32] = "p0.so";
      if (c.separate) std::snprintf(name, sizeof name, "p%02u.so", i);
      std::ostringstream s;
      // Ids step by 0x10000 but providers by 1, so plugin 2 is 0x00120000 with provider
      // 0x00100002. The consumers' settings carry just the base and the thread count, so the
      // providers have to be consecutive.
      s << "id " << Hex(kProducerID + (i << 16)) << "\nprovider " << Hex(kProducerID + i)
        << "\nslot " << i << "\nfirst " << i << "\ngroup " << (c.separate ? p : 0) << "\nthreads "
        << threads << "\nframes " << perThread << "\nsize " << c.size << "\nkey_size " << keySize
        << "\ngop " << c.gop << "\nwindow " << threadWindow << "\nfps " << c.fps << "\n";
      run.AddPlugin("producer.so", name, s.str());
      producers.push_back(name);
    }
    run.WriteFile("bench/flow.bin", std::string(64 * 65, '\0'));

    CoreProcess core(run.dir(), paths.emulator);
    if (!core.Start()) {
      result.error = "could not start the core";
      return result;
    }
    // Done when every consumer has reported. Once the producer has, frames it
    // saw refused will never arrive: stop at once; otherwise give the
    // consumers at most 10 s more.
    int64_t producerDoneNs = 0;
    bool refusedSeen = false;
    // Runs on every poll, so the producers are examined until all have reported; that moment is
    // then latched in producerDoneNs, which also starts the clock of `given`. The refused counts
    // are read once, at that moment. With no frames to send, the consumers are not waited for.
    auto finished = [&] {
      if (producerDoneNs == 0) {
        for (const auto& name : producers) {
          if (!run.HasResult(name)) return false;
        }
        producerDoneNs = MonotonicNs();
        for (const auto& name : producers) refusedSeen |= Number(run.Result(name), "refused") != 0;
      }
      if (c.frames == 0 || refusedSeen) return true;
      for (uint32_t k = 0; k < c.consumers; ++k) {
        if (!run.HasResult(ConsumerName(k))) return false;
      }
      return true;
    };
    auto given = [&] {
      return producerDoneNs != 0 && MonotonicNs() - producerDoneNs > 10'000'000'000;
    };
    // WaitFor also returns true when `given` ended the wait, so `finished` is asked again to tell
    // completion from giving up.
    const bool done = core.WaitFor([&] { return finished() || given(); }, c.timeoutSeconds) &&
                      finished() && !refusedSeen;
    // Must be read before Stop, after which a core that was stopped normally is reaped too.
    const bool endedEarly = core.reaped();
    const bool stopped = core.Stop(20);
    result.shutdownNs = core.shutdownNs();
    result.cpuTotalNs = CpuNs(core.usage());
    result.maxRssKb = core.usage().ru_maxrss;

    uint64_t sent = 0;
    double first = 0, cpuFirst = 0;
    bool complete = true;
    for (const auto& name : producers) {
      const auto producer = run.Result(name);
      sent += Number(producer, "sent");
      result.refused += Number(producer, "refused");
      result.windowSleeps += Number(producer, "sleeps");
      const double f = static_cast<double>(Number(producer, "first_ns"));
      const double cf = static_cast<double>(Number(producer, "cpu_first_ns"));
      // 0 stands for no value yet, so the first report replaces it and later ones can only lower
      // it: 900 then 700 gives 700.
      first = first == 0 ? f : std::min(first, f);
      cpuFirst = cpuFirst == 0 ? cf : std::min(cpuFirst, cf);
      if (Number(producer, "complete") != 1) complete = false;
    }
    // Planned frames that were not reported as sent count as refused: 999 planned and 990 sent add
    // 9. The min keeps the unsigned subtraction from wrapping.
    result.refused += result.events - std::min(result.events, sent);
    double last = 0, cpuLast = 0;
    uint64_t received = 0;
    for (uint32_t k = 0; k < c.consumers; ++k) {
      const auto consumer = run.Result(ConsumerName(k));
      received += Number(consumer, "received");
      result.faults += Number(consumer, "bad_provider") + Number(consumer, "out_of_order") +
                       Number(consumer, "bad_length");
      // Kept payloads extend the measured span to their release; with size 0 there is nothing to
      // release, so the last arrival ends it.
      const bool keeps = c.keep && c.size != 0;
      last = std::max(last,
                      static_cast<double>(Number(consumer, keeps ? "release_last_ns" : "last_ns")));
      cpuLast = std::max(
          cpuLast, static_cast<double>(Number(consumer, keeps ? "release_cpu_ns" : "cpu_last_ns")));
      if (c.frames != 0 && Number(consumer, "complete") != 1) complete = false;
      if (k == 0) {
        result.latencyMedianNs = static_cast<double>(Number(consumer, "latency_median_ns"));
        result.latencyP99Ns = static_cast<double>(Number(consumer, "latency_p99_ns"));
        result.latencyP999Ns = static_cast<double>(Number(consumer, "latency_p999_ns"));
        result.latencyMaxNs = static_cast<double>(Number(consumer, "latency_max_ns"));
      }
      if (keeps)
        result.unreleased += result.events - std::min(result.events, Number(consumer, "released"));
    }
    // Each consumer should get every frame: 999 events and 3 consumers expect 2997 deliveries, so
    // 2990 received means 7 lost.
    const uint64_t expected = result.events * c.consumers;
    result.lost = c.frames == 0 ? 0 : expected - std::min(expected, received);
    if (c.frames != 0) {
      result.elapsedNs = last - first;
      result.cpuWindowNs = cpuLast - cpuFirst;
    }

    // The first matching cause wins, ordered so that a root cause hides its effects: refused
    // frames, for one, also leave `done` false.
    std::string why;
    if (refusedSeen)
      why = "the core refused frames";
    else if (!done)
      why = endedEarly ? "the core ended early (" + core.Describe() + ")" : "timed out";
    else if (!stopped)
      why = "the core did not stop on SIGTERM";
    else if (!core.CleanExit())
      why = "the core " + core.Describe();
    else if (!complete)
      why = "incomplete run";
    // The plugins may call their part complete while the totals disagree, so the counts are tested
    // separately.
    if (why.empty() && (result.lost || result.refused || result.faults || result.unreleased)) {
      why = "frames lost or damaged";
    }
    // Sanity of what was measured (never a judgement of speed).
    if (why.empty() && c.frames != 0 &&
        (result.elapsedNs <= 0 || result.cpuWindowNs <= 0 || first <= 0)) {
      why = "no sane timestamps in the result files";
    }
    if (why.empty() && result.maxRssKb <= 0) why = "no peak RSS from wait4";
    if (!why.empty()) {
      const std::string err = StderrTail(run.dir());
      result.error = why + (err.empty() ? "" : "; stderr: " + err);
      return result;
    }
    result.ok = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

StartupResult RunStartup(const Paths& paths, uint32_t idlePlugins, double timeoutSeconds) {
  StartupResult result;
  try {
    RunDirectory run(paths);
    for (uint32_t i = 0; i < idlePlugins; ++i) {
      char name[32];
      // Two digits give distinct names for up to 100 plugins, the most this naming allows, since a
      // repeated name makes the copy throw.
      std::snprintf(name, sizeof name, "idle_%02u.so", i % 100);
      run.AddPlugin("idle.so", name, "");
    }
    // "zz" sorts after "idle_": the marker loads last.
    run.AddPlugin("marker.so", "zz_marker.so", "id " + Hex(kMarkerID) + "\n");

    CoreProcess core(run.dir(), paths.emulator);
    if (!core.Start()) {
      result.error = "could not start the core";
      return result;
    }
    const bool started =
        core.WaitFor([&] { return run.HasResult("zz_marker.so"); }, timeoutSeconds, 100);
    const auto marker = run.Result("zz_marker.so");
    const bool stopped = core.Stop(20);
    // A marker that reported nothing gives 0 minus startNs(), a negative time, which `sane` then
    // rejects.
    result.startupNs = static_cast<double>(Number(marker, "started_ns")) - core.startNs();
    result.loadedNs = static_cast<double>(Number(marker, "load_ns")) - core.startNs();
    result.shutdownNs = core.shutdownNs();
    result.maxRssKb = core.usage().ru_maxrss;
    // Loading comes before the start-up line, so a loadedNs of 40 ms with a startupNs of 55 ms
    // passes and the reverse does not.
    const bool sane =
        result.loadedNs > 0 && result.startupNs >= result.loadedNs && result.shutdownNs > 0;
    result.error =
        RunError(core, run.dir(), started, stopped, sane, "no sane timestamps from the marker");
    if (!result.error.empty()) return result;
    result.ok = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace bench
