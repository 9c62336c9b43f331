// Event routing: what the events room offers the rest of the core.
//
// The frame path, top down:
//   events::EventRouter::PluginEvent (plugin_event.cc): the one entry point
//     for events, from any thread; answers, filters or copies an event into
//     the queue (the core's PluginEvent hands every event to it);
//   EventQueue (event_queue.h): the queue under coreMutex, batches, sleep;
//   events::EventRouter::RunDispatchLoop (dispatch.cc): takes each event,
//     finds its receivers (matching.h), holds the payload for the core and
//     them, calls their Write or IOCTL, writes the status report
//     (status_report.h);
//   HeldBufferTable (held_buffers.h): hold and release, and the free of the
//     payload once its last holder lets go;
//   RequestRegistry (requests.h) and the request threads
//     (request_threads.cc): read requests and their flow control.
// Key-frame tracking is FrameTracking (frame_tracking.h); the payload
// allocator seam is payload.h.
//
// Lock order on the event path: never more than one lock at a time, except
// that RequestRegistry's requestMutex may be held while a waiter's mutex is
// taken. The held-buffer table's mutex is left before requestMutex is taken.
// No lock of this room is held while a plugin runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "events/event_queue.h"
#include "events/frame_tracking.h"
#include "events/held_buffers.h"
#include "events/matching.h"
#include "events/payload.h"
#include "events/requests.h"
#include "events/status_report.h"
#include "host/plugin_table.h"
#include "log/log.h"
#include "plugin_api/dvr_plugin.h"

namespace events {

// What the event path needs from above the room. Any thread, no lock of the
// room held.
class Upstream {
 public:
  // The console / syslog sink, for a log line that passed its threshold.
  virtual void WriteConsole(uint32_t providerID, int level, const char* text) = 0;
  // Hands `buffer` (malloc'd, `length` bytes, never 0) to the parent link.
  // True: the link owns it now; false: it stays the caller's.
  virtual bool SendToParent(void* buffer, uint32_t length) = 0;
  // The dispatch loop (main thread): a configuration event's document, for
  // the configuration room to apply.
  virtual void UpdateConfiguration(std::string delta) = 0;

 protected:
  ~Upstream() = default;
};

// The event path over the state it works on. Owns nothing: the core object
// owns every part and builds the router after them.
class EventRouter {
 public:
  struct Parts {
    // Read by the dispatch loop without its lock (the table does not change
    // while the loop runs); walked under its lock to start read requests.
    host::PluginTable& plugins;
    // Appended by PluginEvent, taken by the loop.
    EventQueue& eventQueue;
    RequestRegistry& requests;
    // Every payload copy that is held; its own mutex.
    HeldBufferTable& leakTable;
    FrameTracking& frameTracking;
    // Media frames turned away by throttling since the last status report.
    std::atomic<uint32_t>& droppedVideoFrames;
    std::atomic<uint32_t>& droppedAudioFrames;
    // Thresholds: read by PluginEvent and by the loop for its own lines.
    const LogLevelTable& logLevels;
    // Set (never cleared) when a stop is requested; read without a lock.
    const std::atomic<bool>& stopRequested;
    // Whether media frames are throttled; read without a lock.
    const std::atomic<bool>& throttled;
    // Woken after every read request or cancel (the core's main-thread wake).
    std::condition_variable& coreCond;
    // The dispatch loop's time: the report's minute and the timing of Write.
    Clock& clock;
    Upstream& upstream;
  };

  explicit EventRouter(const Parts& parts) : parts_(parts) {}
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Any thread, no lock of the room held. The one entry point for events;
  // the steps of its body (plugin_event.cc) say what each kind of event
  // gets. The outcome is out->result; returns 0.
  int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);

  // Starts read request `event.requestID`: clears its cancelled state and
  // starts one detached request thread per matching plugin that serves
  // reads. Any thread; reads `plugins` under its lock, starts threads
  // without it. False when a thread could not be started for want of memory
  // (the others are started; nothing of the failed one is left behind).
  bool StartRequest(const _EventParmsIn& event);

  // Main thread. Delivers events until a stop is requested and the queue is
  // empty; writes the status report at the first event taken 60 s or more
  // (by the clock) after the previous one or the start of the loop.
  void RunDispatchLoop();

 private:
  const Parts parts_;
};

}  // namespace events
