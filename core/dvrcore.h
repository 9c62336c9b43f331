// dvrcore: the one core object of the process and its run sequence.
//
// The object is an automatic of the entry point (app/main.cc). Its members are
// the shared state of every room; the rooms operate on them through the free
// functions their own headers declare. Members are public for that reason;
// each says which thread touches it and which lock guards it.
//
// Threads:
//   main  - constructor, Init, Start (loading, opening, the dispatch loop, the
//           teardown), destructor.
//   I/O   - runs `io`: the signal handler, the parent link, the monitor tick,
//           configuration updates and the saves they bring. Started and
//           joined by Start.
//   any   - PluginEvent, RequestStop, Now, WriteConsole.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/saves.h"
#include "core/clock.h"
#include "core/sync.h"
#include "core/version.h"
#include "events/events.h"
#include "host/host.h"
#include "log/core_log.h"
#include "log/log.h"
#include "log/provider_names.h"
#include "monitor/throttling.h"
#include "plugin_api/dvr_plugin.h"

class dvrcore;

// The core's clocks as the rooms take them: the steady clock is the core's
// Now (a core whose Now is overridden moves the time of every room it
// hands this clock to), the wall clock the platform's.
class CoreClock final : public Clock {
 public:
  explicit CoreClock(dvrcore& core) : core_(core) {}
  int64_t SteadyNs() override;
  int64_t WallNs() override { return SystemClock().WallNs(); }

 private:
  dvrcore& core_;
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

  // Any thread, caller holding no core lock. Sets stopRequested (never
  // cleared) under coreMutex and wakes the main thread.
  void RequestStop() EXCLUDES(coreMutex);

  // Any thread. The one entry point for events; see events/events.h for what
  // each event class does. The outcome is out->result; returns 0.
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
  // The monitor tick's timer (monitor/, I/O thread).
  boost::asio::steady_timer monitorTimer;
  // The parent link (ipc/, I/O thread once it runs; core/ Init adopts it).
  boost::asio::generic::seq_packet_protocol::socket ipcSocket;
  // Packets waiting for the parent; malloc'd buffers owned by the queue.
  // ipc/, I/O thread only; core/ frees what is left after the join.
  std::deque<std::pair<void*, uint32_t>> sendQueue;
  std::array<uint8_t, 65536> rxBuffer{};  // ipc/, I/O thread only
  uint32_t rxFill = 0;                    // ipc/, I/O thread only
  // Guards the event queue, the stop test of the dispatch loop and the
  // parent's identification.
  Mutex coreMutex;
  // Wakes the main thread: an event was queued, a stop was requested, the
  // parent identified itself.
  std::condition_variable coreCond;
  // Events waiting for the dispatch loop (events/): appended by PluginEvent,
  // taken by the loop, both under coreMutex.
  EventQueue eventQueue{coreMutex, coreCond, stopRequested};
  // The request registry (events/) stands before leakTable, which wakes its
  // waiters.
  RequestRegistry requests;
  HeldBufferTable leakTable;    // events/; its own mutex
  FrameTracking frameTracking;  // events/; its own mutexes
  const std::string exePath;
  // Written by config/ (product.xml) and core/ (Start) on the main thread
  // before any other thread reads them.
  std::string productName = "Tarvelon";
  std::string version;
  // The parent's identification, written by ipc/ on the I/O thread.
  std::string parentFile GUARDED_BY(coreMutex);
  std::string parentVersion GUARDED_BY(coreMutex);
  bool consoleOutput = true;
  // Written by ipc/ (identification) under coreMutex; read by the sink on
  // any thread.
  std::atomic<bool> background{false};
  // Set by RequestStop (core/) under coreMutex, never cleared; read without
  // the lock by the event path.
  std::atomic<bool> stopRequested{false};
  // The teardown waits a minute first: set by ipc/ on the I/O thread when the
  // link is lost before any stop was requested, just before RequestStop;
  // read by the main thread after the dispatch loop. Atomic because the I/O
  // thread still runs then.
  std::atomic<bool> watchdogWait{false};
  bool throttlingEnabled = true;            // config/ (core.xml), main thread, before other threads
  std::atomic<bool> throttled{false};       // monitor/, I/O thread; read by the event path
  int64_t throttledSince = kNotThrottling;  // monitor/, I/O thread only
  // Thresholds (log/ defines them): written by config/ and host/, read by
  // the event path; atomic bytes.
  LogLevelTable logLevels;
  LogLevelTable defaultLogLevels;

  // ---- state of the rooms that the member list above does not name --------

  // Set by ipc/ with parentFile once the parent has identified itself.
  bool parentIdentified GUARDED_BY(coreMutex) = false;
  // Flags of the read that is under way on ipcSocket (ipc/, I/O thread).
  boost::asio::socket_base::message_flags rxFlags = 0;
  // Whether the send path to the parent is open, for threads other than the
  // I/O thread (the socket itself belongs to the I/O thread once it runs).
  // Set by core/ (Init); cleared, under sendGateMutex, by ipc/ when the link
  // closes and when the teardown ends the sending.
  std::atomic<bool> linkOpen{false};
  // Orders QueuePacket's look at linkOpen and its post against the closing
  // of the send path (ipc/ipc.h).
  Mutex sendGateMutex;
  // Bytes of the packets accepted for the parent and not yet written or
  // freed: added by QueuePacket on the caller's thread before it posts,
  // taken off by ipc/ on the I/O thread when a packet's buffer is freed.
  // QueuePacket refuses what would take it past kSendQueueBound (ipc/ipc.h).
  std::atomic<std::size_t> sendQueuedBytes{0};
  // Set by the first refusal at the bound, which logs it; cleared by the I/O
  // thread once everything accepted has been written.
  std::atomic<bool> sendOverBound{false};
  // The teardown waits for sendQueue to drain, at most until sendDrainTimer
  // expires (ipc/, I/O thread).
  bool sendDraining = false;
  boost::asio::steady_timer sendDrainTimer{io};
  // The configuration room's state between saves: the plugins' entries,
  // the updates waiting for the I/O thread, the coalesced save (config/).
  ConfigurationSaves configSaves{io};
  // The monitor tick's own state (monitor/, I/O thread only).
  MonitorState monitorState;
  // Media frames turned away by throttling since the last status report
  // (events/).
  std::atomic<uint32_t> droppedVideoFrames{0};
  std::atomic<uint32_t> droppedAudioFrames{0};
  ConsoleSink console;  // log/
  // Now and the wall clock, for the rooms (any thread).
  CoreClock clock{*this};
};

// The process-wide core pointer: set by the constructor, never cleared.
extern dvrcore* coreInstance;

// The event forwarder handed to plugins in _LoadParmsIn: PluginEvent of the
// one core object. Also the `entry` the core passes to its own log calls.
extern "C" int CoreEventForwarder(_EventParmsIn* in, _EventParmsOut* out) noexcept;
