// Event routing: what the events room offers the rest of the core.
//
// The frame path, top down:
//   dvrcore::PluginEvent (plugin_event.cc, declared in core/dvrcore.h): the
//     one entry point for events, from any thread; answers, filters or copies
//     an event into the queue;
//   EventQueue (event_queue.h): the queue under coreMutex, batches, sleep;
//   RunDispatchLoop (dispatch.cc): takes each event, finds its receivers
//     (matching.h), holds the payload for the core and them, calls their
//     Write or IOCTL, writes the status report (status_report.h);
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

#include "events/event_queue.h"
#include "events/frame_tracking.h"
#include "events/held_buffers.h"
#include "events/matching.h"
#include "events/payload.h"
#include "events/requests.h"
#include "events/status_report.h"

class dvrcore;

// Starts read request `event.requestID`: clears its cancelled state and starts
// one detached request thread per matching plugin that serves reads. Any
// thread; reads `plugins` under its lock, starts threads without it.
// False when a thread could not be started for want of memory (the others
// are started; nothing of the failed one is left behind).
bool startRequest(dvrcore& core, const _EventParmsIn& event);

// Main thread. Delivers events until a stop is requested and the queue is
// empty; writes the status report at the first event taken 60 s or more
// (by core.Now()) after the previous one or the start of the loop.
void RunDispatchLoop(dvrcore& core);
