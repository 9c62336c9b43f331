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
//           configuration updates. Started and joined by Start.
//   any   - PluginEvent, RequestStop, Now, WriteConsole.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/events.h"
#include "host/host.h"
#include "log/log.h"
#include "plugin_api/dvr_plugin.h"

inline constexpr const char* kCoreVersion = "22.09.2.0";
inline constexpr uint32_t kCoreProviderID = DVR_ID_CORE;

class dvrcore {
 public:
  // Builds the object around the canonical executable path. Sets the
  // process-wide core pointer last but one, then fills the level tables.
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
  void RequestStop();

  // Any thread. The one entry point for events; see events/events.h for what
  // each event class does. The outcome is out->result; returns 0.
  int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);

  // ---- members, in declaration order --------------------------------------

  // The plugin table in load order (closing order during the teardown).
  // Written by the main thread only: while loading, re-sorted and emptied in
  // the teardown. Every change is made under pluginTableMutex, and every
  // reader on a thread other than main takes it too; the dispatch loop reads
  // without it because the table does not change while the loop runs.
  std::vector<PLUGININFO> plugins;
  // Provider names; filled on the main thread during start-up only, read
  // without a lock afterwards.
  std::map<uint32_t, std::string> providerNames;
  // Library file name -> loader error text (main thread).
  std::map<std::string, std::string> loadErrors;
  boost::asio::io_context io;
  boost::asio::steady_timer monitorTimer;                       // I/O thread
  boost::asio::generic::seq_packet_protocol::socket ipcSocket;  // I/O thread
  // Packets waiting for the parent; malloc'd buffers owned by the queue.
  std::deque<std::pair<void*, uint32_t>> sendQueue;  // I/O thread only
  std::array<uint8_t, 65536> rxBuffer{};             // I/O thread only
  uint32_t rxFill = 0;                               // I/O thread only
  // Guards eventQueue, the dispatch loop's stop test, parentFile,
  // parentVersion and background.
  std::mutex coreMutex;
  std::condition_variable coreCond;  // wakes the main thread
  EventQueue eventQueue;             // guarded by coreMutex
  // eventQueue is not empty: written under coreMutex, read without it by the
  // dispatch loop, which looks for new events a moment before it sleeps.
  std::atomic<bool> eventsWaiting{false};
  // The dispatch loop sleeps on coreCond (guarded by coreMutex): only then
  // does a new event need to wake it.
  bool dispatchSleeping = false;
  // The request registry (requestMutex, cancelledRequests, requestThreads)
  // stands before leakTable, which wakes its waiters.
  RequestRegistry requests;
  HeldBufferTable leakTable;    // own mutex
  FrameTracking frameTracking;  // own mutex
  const std::string exePath;
  std::string productName = "Tarvelon";
  std::string version;
  std::string parentFile;     // guarded by coreMutex
  std::string parentVersion;  // guarded by coreMutex
  bool consoleOutput = true;
  std::atomic<bool> background{false};  // written under coreMutex, read by the sink
  std::atomic<bool> stopRequested{false};
  bool watchdogWait = false;  // I/O thread before RequestStop, main after
  bool throttlingEnabled = true;
  std::atomic<bool> throttled{false};
  int64_t throttledSince = INT64_MAX;
  LogLevelTable logLevels;
  LogLevelTable defaultLogLevels;

  // ---- state of the rooms that the member list above does not name --------

  // Guards changes of `plugins` against readers on other threads (read
  // requests, the parent link). Never held while a plugin runs.
  std::mutex pluginTableMutex;
  // Guards changes of providerNames while plugin threads may log (loading);
  // the sink takes it to look a name up.
  std::mutex providerNamesMutex;
  // Set with parentFile once the parent has identified itself (coreMutex).
  bool parentIdentified = false;
  // Whether the send path to the parent is open, for threads other than the
  // I/O thread (the socket itself belongs to the I/O thread once it runs).
  // Set by Init; cleared, under sendGateMutex, by whoever closes the socket
  // and by the teardown before it stops the I/O thread.
  std::atomic<bool> linkOpen{false};
  // Orders QueuePacket's look at linkOpen and its post against the closing
  // of the send path (ipc/ipc.h).
  std::mutex sendGateMutex;
  // The teardown waits for sendQueue to drain, at most until sendDrainTimer
  // expires (I/O thread).
  bool sendDraining = false;
  boost::asio::steady_timer sendDrainTimer{io};
  // Media frames turned away by throttling since the last status report.
  std::atomic<uint32_t> droppedVideoFrames{0};
  std::atomic<uint32_t> droppedAudioFrames{0};
  ConsoleSink console;
};

// The process-wide core pointer: set by the constructor, never cleared.
extern dvrcore* coreInstance;

// The event forwarder handed to plugins in _LoadParmsIn: PluginEvent of the
// one core object. Also the `entry` the core passes to its own log calls.
extern "C" int CoreEventForwarder(_EventParmsIn* in, _EventParmsOut* out) noexcept;

// The core's own log call: provider 0x80000000 through CoreEventForwarder.
#define CORE_LOG(level, ...) LogMessage(kCoreProviderID, CoreEventForwarder, (level), __VA_ARGS__)
