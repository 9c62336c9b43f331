// dvrcore::PluginEvent, the one entry point for events. The frame path: one
// record copy, one lookup under the tracking mutex, one allocation and copy
// of the payload, one append to eventQueue under coreMutex.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dvrcore.h"
#include "ipc/ipc.h"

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

int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  // 1. Release.
  if (in->eventType == DVR_EVENT_RELEASE) {
    leakTable.releaseBuffer(in->data, in->providerID);
    return 0;
  }
  // 2. Send to the parent: the buffer is handed over in either case. A
  // packet without data (a null buffer or no length) is never sent: a record
  // of 0 bytes reads as the end of the stream on the parent's side. The send
  // path refuses the rest once the link is down, the teardown has closed it
  // or the parent has too much waiting for it.
  if (in->eventType == DVR_EVENT_TO_PARENT) {
    const bool sendable = in->data != nullptr && in->len != 0;
    if (sendable && QueuePacket(*this, in->data, in->len)) {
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
      requests.cancelRequest(in->requestID);
    } else {
      started = startRequest(*this, *in);
    }
    coreCond.notify_one();
    out->result = started ? DVR_RESULT_ACCEPTED : DVR_RESULT_NO_MEMORY;
    return 0;
  }

  // 5. Log messages and level queries, answered from the caller's record:
  // a query or a suppressed message costs no copy.
  const bool logMessage =
      (in->eventType & DVR_EVENT_LOG) != 0 && (in->flags & DVR_FLAG_LOG_MESSAGE) != 0;
  if (in->eventType & DVR_EVENT_LOG) {
    const int threshold = LevelThreshold(logLevels, in->providerID);
    if (logMessage) {
      if (threshold >= 0 && in->logLevel < threshold) return 0;
      std::string bounded;
      WriteConsole(in->providerID, in->logLevel, BoundedText(in->data, in->len, bounded));
      if (threshold < 0 && in->logLevel == 0) return 0;
    } else if (in->flags & DVR_FLAG_LEVEL_QUERY) {
      out->result = threshold;
      return 0;
    }
  }

  // 4. Private copy (taken after the log checks, which only read).
  _EventParmsIn event;
  std::memcpy(&event, in, sizeof event);

  // 6. Stopping.
  if (stopRequested.load()) {
    out->result = DVR_RESULT_REFUSED;
    return 0;
  }

  // 7. Media frames: key-frame tracking and throttling.
  if ((event.eventType & (DVR_EVENT_VIDEO | DVR_EVENT_AUDIO)) && (event.flags & DVR_FLAG_FRAME)) {
    const int verdict =
        frameTracking.Admit(event.providerID, event.eventType, event.keyFrame,
                            memoryMonitor.Throttled(), droppedVideoFrames, droppedAudioFrames);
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
  if (event.requestID != 0 && requests.admitRequestEvent(event.requestID, event.data) ==
                                  RequestRegistry::Admission::kRefuse) {
    payloadFree(event.data);
    out->result = DVR_RESULT_REFUSED;
    return 0;
  }

  // 10. Queue. The queue looks at the stop again under coreMutex: the
  // dispatch loop's last look at the queue happens under it, and an event
  // appended after that would never be delivered.
  const EventQueue::Append appended = eventQueue.Push(event);
  if (appended == EventQueue::Append::kQueued) {
    out->result = DVR_RESULT_ACCEPTED;
    return 0;
  }
  // Not queued: the request thread's pending payload is this copy no more.
  if (event.requestID != 0 && event.data != nullptr) requests.PayloadReleased(event.data);
  payloadFree(event.data);
  out->result =
      appended == EventQueue::Append::kStopping ? DVR_RESULT_REFUSED : DVR_RESULT_NO_MEMORY;
  return 0;
}
