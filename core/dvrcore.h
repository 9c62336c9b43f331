// dvrcore: the one core object of the process and its run sequence.
//
// The object is an automatic of the entry point (app/main.cc). It holds the
// rooms' objects (the plugin table, the monitor, the parent link, the
// configuration, the event router) and the members several rooms share. A
// room's object is built on references to what it uses and never sees the
// core object: core/<room>_glue.{h,cc} connect each room to the members here.
// Members are public so that the glue and the tests reach them; each says
// which thread touches it and which lock guards it.
//
// Threads:
//   main  - constructor, Init, Start (loading, opening, the dispatch loop, the
//           teardown), destructor.
//   I/O   - runs `io`: the signal handler, the parent link, the monitor tick,
//           configuration updates and the saves they bring. Started and
//           joined by Start.
//   any   - PluginEvent, RequestStop, Now, WriteConsole.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config_glue.h"
#include "core/events_glue.h"
#include "core/ipc_glue.h"
#include "core/sync.h"
#include "core/version.h"
#include "events/events.h"
#include "host/host.h"
#include "log/core_log.h"
#include "log/log.h"
#include "log/provider_names.h"
#include "monitor/monitor.h"
#include "plugin_api/dvr_plugin.h"

class dvrcore;

// The core's clocks as the rooms take them: the steady clock is the core's
// Now (a core whose Now is overridden moves the time of every room it
// hands this clock to); the wall clock, the sleep and the wait are those of
// a base clock, the platform's unless a test core gives its own (UseBase,
// before the core's threads run). The wait's deadline is read on the base's
// steady clock, which is the line Now answers on unless a test moves Now
// alone.
class CoreClock final : public Clock {
 public:
  explicit CoreClock(dvrcore& core) : core_(core) {}
  int64_t SteadyNs() override;
  int64_t WallNs() override { return base_->WallNs(); }
  int64_t Sleep(int64_t ns) override { return base_->Sleep(ns); }
  bool WaitUntil(Mutex& mutex, std::condition_variable& cond, int64_t deadlineNs) override
      REQUIRES(mutex) {
    return base_->WaitUntil(mutex, cond, deadlineNs);
  }
  void UseBase(Clock& base) { base_ = &base; }

 private:
  dvrcore& core_;
  Clock* base_ = &SystemClock();
};

class dvrcore {
 public:
  // Builds the object around the canonical executable path. Sets the
  // process-wide core pointer and registers CoreEventForwarder as the entry
  // of CORE_LOG (log/core_log.h), then fills the level tables.
  explicit dvrcore(std::string canonicalExePath);
  virtual ~dvrcore();

  dvrcore(const dvrcore&) = delete;
  dvrcore& operator=(const dvrcore&) = delete;

  // The steady clock, in nanoseconds. Load/open times and the throttling
  // duration are measured through it; tests override it.
  virtual int64_t Now();
  // Builds the memory/throttling status document and publishes it.
  virtual void SendMemoryStatus();
  // The console / syslog sink for a log line that passed its threshold.
  // Any thread, no lock of the core held.
  virtual void WriteConsole(uint32_t providerID, int level, const char* text);

  // Main thread, before Start. Names the core as a provider, sets the
  // file-creation mask, adopts `pipe` (-1: none) as the parent link.
  // False (with a level-100 log line) when the core must not start.
  bool Init(int pipe);

  // Main thread. The whole life of the process: start-up, the dispatch loop
  // until a stop is requested and the queue is drained, the teardown.
  void Start();
  // Start's two waits, on `clock`; public so that tests run them on a clock
  // they move. Main thread. The identification wait: at most 10 s, ending
  // early once the parent has identified itself or a stop was requested.
  void AwaitIdentification() EXCLUDES(coreMutex);
  // The teardown's minute for the parent's watchdogs: 60 s, resumed for what
  // remains when a signal cuts the sleep short.
  void WatchdogMinute();

  // Any thread, caller holding no core lock. Sets stopRequested (never
  // cleared) under coreMutex and wakes the main thread.
  void RequestStop() EXCLUDES(coreMutex);

  // Any thread. The one entry point for events: eventRouter's (events/events.h
  // says what each kind of event gets). The outcome is out->result; returns 0.
  int PluginEvent(_EventParmsIn* in, _EventParmsOut* out) EXCLUDES(coreMutex);

  // ---- members, in declaration order --------------------------------------
  // Each says which room writes it and which lock guards it.

  // The plugin table in load order (closing order during the teardown);
  // host::PluginTable states who changes and who reads it, and how.
  host::PluginTable plugins;
  // Provider names. Written by core/ (Init) and host/ (loading) on the main
  // thread during start-up; read by the sink on any thread; their own lock.
  ProviderNames providerNames;
  // Library file name -> loader error text. Written only by host/ (loading,
  // main thread, before the I/O thread starts); read by config/ once loading
  // is over.
  std::map<std::string, std::string> loadErrors;
  boost::asio::io_context io;
  // The monitor (monitor/): monitorTimer, the tick's state, `throttled` and
  // `throttledSince`. Built on io; it keeps references to clock and
  // throttlingEnabled, declared below, which it reads only in the tick
  // (between Start's arming and the I/O thread's join).
  monitor::MemoryMonitor memoryMonitor;
  // Guards the event queue, the stop test of the dispatch loop and the
  // parent's identification.
  Mutex coreMutex;
  // Wakes the main thread's wait for the parent's identification: the parent
  // identified itself, a stop was requested. (The dispatch loop sleeps on the
  // event queue's own word.)
  std::condition_variable coreCond;
  // The parent link (ipc/): its socket, buffers, send queue, the parent's
  // identity and the watchdog flag; ipc::ParentLink states its threads and
  // locks. Declared after io, plugins, coreMutex, coreCond and runControl,
  // which it keeps references to, so that they are built before it and
  // destroyed after it.
  CoreRunControl runControl{*this};
  ipc::ParentLink parentLink{io, plugins, coreMutex, coreCond, runControl};
  // Events waiting for the dispatch loop (events/): appended by PluginEvent,
  // taken by the loop, both under coreMutex; RequestStop wakes it.
  EventQueue eventQueue{coreMutex, stopRequested};
  // The request registry (events/) stands before leakTable, which wakes its
  // waiters.
  RequestRegistry requests;
  // Every payload copy a holder still holds (events/; its own mutex): the
  // events in delivery and the payloads plugins kept, not only leaks. What
  // each plugin holds once all are unloaded is the teardown's summary; what
  // is left in it when the core is destroyed is the per-payload report.
  HeldBufferTable leakTable;
  FrameTracking frameTracking;  // events/; its own mutexes
  const std::string exePath;
  // Written by config/ (product.xml) and core/ (Start) on the main thread
  // before any other thread reads them.
  std::string productName = "Tarvelon";
  std::string version;
  bool consoleOutput = true;
  // Set by RequestStop (core/) under coreMutex, never cleared; read without
  // the lock by the event path.
  std::atomic<bool> stopRequested{false};
  bool throttlingEnabled = true;  // config/ (core.xml), main thread, before other threads
  // Thresholds (log/ defines them): written by config/ and host/, read by
  // the event path; atomic bytes.
  LogLevelTable logLevels;
  LogLevelTable defaultLogLevels;

  // ---- state of the rooms that the member list above does not name --------

  // The configuration room: the plugins' entries, the updates waiting for
  // the I/O thread, the coalesced save (config/; core/config_glue.h).
  config::Configuration configuration{io, ConfigurationSourcesOf(*this)};
  // Media frames turned away by throttling since the last status report
  // (events/).
  std::atomic<uint32_t> droppedVideoFrames{0};
  std::atomic<uint32_t> droppedAudioFrames{0};
  ConsoleSink console;  // log/
  // Now and the wall clock, for the rooms (any thread).
  CoreClock clock{*this};
  // The event path over the members above (events/); built after all of
  // them, it uses them through references (core/events_glue.h).
  CoreEventSide eventSide{*this};
  events::EventRouter eventRouter{{.plugins = plugins,
                                   .eventQueue = eventQueue,
                                   .requests = requests,
                                   .leakTable = leakTable,
                                   .frameTracking = frameTracking,
                                   .droppedVideoFrames = droppedVideoFrames,
                                   .droppedAudioFrames = droppedAudioFrames,
                                   .logLevels = logLevels,
                                   .stopRequested = stopRequested,
                                   .throttled = memoryMonitor.Throttled(),
                                   .coreCond = coreCond,
                                   .clock = clock,
                                   .upstream = eventSide}};
};

// The process-wide core pointer: set by the constructor, never cleared.
extern dvrcore* coreInstance;

// The event forwarder handed to plugins in _LoadParmsIn: PluginEvent of the
// one core object. Also the `entry` the core passes to its own log calls.
extern "C" int CoreEventForwarder(_EventParmsIn* in, _EventParmsOut* out) noexcept;
