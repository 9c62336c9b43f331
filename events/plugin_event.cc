// events::EventRouter::PluginEvent, the one entry point for events. The
// frame path: one record copy, one lookup under the tracking mutex, one
// allocation and copy of the payload, one append to eventQueue under
// coreMutex.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "events/events.h"
#include "log/core_log.h"

namespace {

// The text of a log message as the sink takes it: at most `len` bytes,
// ending at the first NUL within them. Points into `data` when a NUL is
// there; otherwise the bytes are copied into `bounded`. Null stays null.
const char* BoundedText(const void* data, uint32_t len, std::string& bounded) {
  if (data == nullptr) return nullptr;
  if (len != 0 && std::memchr(data, '\0', len) != nullptr) return static_cast<const char*>(data);
  bounded.assign(static_cast<const char*>(data), len);
  return bounded.c_str();
}

}  // namespace

namespace events {

int EventRouter::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  // 1. Release. The core's own hold is the dispatch loop's, and only the
  // loop gives it back: a release in the core's name gives back nothing.
  // (While the status report is written the core alone holds the event being
  // handled; such a release, say of a plugin's stale pointer whose address
  // the allocator has reused for that payload, would free it under the loop.)
  if (in->eventType == DVR_EVENT_RELEASE) {
    if (in->providerID != kCoreProviderID) {
      parts_.leakTable.releaseBuffer(in->data, in->providerID);
    }
    return 0;
  }
  // 2. Send to the parent: the buffer is handed over in either case. A
  // packet without data (a null buffer or no length) is never sent: a record
  // of 0 bytes reads as the end of the stream on the parent's side. The send
  // path refuses the rest once the link is down, the teardown has closed it
  // or the parent has too much waiting for it.
  if (in->eventType == DVR_EVENT_TO_PARENT) {
    const bool sendable = in->data != nullptr && in->len != 0;
    if (sendable && parts_.upstream.SendToParent(in->data, in->len)) {
      out->result = DVR_RESULT_ACCEPTED;
    } else {
      std::free(in->data);
      out->result = DVR_RESULT_REFUSED;
    }
    return 0;
  }
  // 3. Read requests: answered here, never queued.
  if (in->providerID == 0) {
    bool started = true;
    if (in->eventType == DVR_EVENT_CANCEL) {
      parts_.requests.cancelRequest(in->requestID);
    } else {
      started = StartRequest(*in);
    }
    parts_.coreCond.notify_one();
    out->result = started ? DVR_RESULT_ACCEPTED : DVR_RESULT_NO_MEMORY;
    return 0;
  }

  // 4. Log messages and level queries, answered from the caller's record:
  // a query or a suppressed message costs no copy.
  const bool logMessage =
      (in->eventType & DVR_EVENT_LOG) != 0 && (in->flags & DVR_FLAG_LOG_MESSAGE) != 0;
  if (in->eventType & DVR_EVENT_LOG) {
    const int threshold = LevelThreshold(parts_.logLevels, in->providerID);
    if (logMessage) {
      if (threshold >= 0 && in->logLevel < threshold) return 0;
      std::string bounded;
      parts_.upstream.WriteConsole(in->providerID, in->logLevel,
                                   BoundedText(in->data, in->len, bounded));
      if (threshold < 0 && in->logLevel == 0) return 0;
    } else if (in->flags & DVR_FLAG_LEVEL_QUERY) {
      out->result = threshold;
      return 0;
    }
  }

  // 5. Private copy (taken after the log checks, which only read).
  _EventParmsIn event;
  std::memcpy(&event, in, sizeof event);

  // 6. Stopping.
  if (parts_.stopRequested.load()) {
    out->result = DVR_RESULT_REFUSED;
    return 0;
  }

  // 7. Media frames: key-frame tracking and throttling.
  if ((event.eventType & (DVR_EVENT_VIDEO | DVR_EVENT_AUDIO)) && (event.flags & DVR_FLAG_FRAME)) {
    const int verdict = parts_.frameTracking.Admit(
        event.providerID, event.eventType, event.keyFrame, parts_.throttled,
        parts_.droppedVideoFrames, parts_.droppedAudioFrames);
    if (verdict != DVR_RESULT_ACCEPTED) {
      out->result = verdict;
      return 0;
    }
  }

  // 8. Payload copy. A log message's copy gets a NUL after its len bytes
  // (len unchanged), so that a receiver reading it as a C string stays
  // inside the copy.
  if (event.data != nullptr && event.len != 0) {
    const size_t extra = logMessage ? 1 : 0;
    void* copy = event.len <= SIZE_MAX - extra ? payloadAllocator(event.len + extra) : nullptr;
    if (copy == nullptr) {
      out->result = DVR_RESULT_NO_MEMORY;
      return 0;
    }
    std::memcpy(copy, in->data, event.len);
    if (logMessage) static_cast<char*>(copy)[event.len] = '\0';
    event.data = copy;
  } else {
    event.data = nullptr;
    event.len = 0;
  }

  // 9. Request flow control.
  if (event.requestID != 0 && parts_.requests.admitRequestEvent(event.requestID, event.data) ==
                                  RequestRegistry::Admission::kRefuse) {
    payloadFree(event.data);
    out->result = DVR_RESULT_REFUSED;
    return 0;
  }

  // 10. Queue. The queue looks at the stop again under coreMutex: the
  // dispatch loop's last look at the queue happens under it, and an event
  // appended after that would never be delivered.
  const EventQueue::Append appended = parts_.eventQueue.Push(event);
  if (appended == EventQueue::Append::kQueued) {
    out->result = DVR_RESULT_ACCEPTED;
    return 0;
  }
  // Not queued: the request thread's pending payload is this copy no more.
  if (event.requestID != 0 && event.data != nullptr) parts_.requests.PayloadReleased(event.data);
  payloadFree(event.data);
  out->result =
      appended == EventQueue::Append::kStopping ? DVR_RESULT_REFUSED : DVR_RESULT_NO_MEMORY;
  return 0;
}

}  // namespace events
