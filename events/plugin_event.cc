// dvrcore::PluginEvent, the one entry point for events, and key-frame
// tracking. The frame path: one record copy, one lookup under the tracking
// mutex, one allocation and copy of the payload, one append under coreMutex.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "core/dvrcore.h"
#include "ipc/ipc.h"

PayloadAllocator payloadAllocator = std::malloc;

void TunePayloadAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

namespace {

// More frames than this since the last key frame and video is dropped.
constexpr int32_t kMaxFramesPerKeyFrame = 765;

}  // namespace

int FrameTracking::Admit(uint32_t providerID, uint32_t eventType, uint8_t keyFrame,
                         const std::atomic<bool>& throttled, std::atomic<uint32_t>& droppedVideo,
                         std::atomic<uint32_t>& droppedAudio) {
  Shard& shard = ShardOf(providerID);
  std::lock_guard<std::mutex> lock(shard.mutex);
  int32_t& count = shard.counts[providerID];
  if (throttled.load()) {
    count = 0;
    if (eventType & DVR_EVENT_VIDEO) droppedVideo.fetch_add(1, std::memory_order_relaxed);
    if (eventType & DVR_EVENT_AUDIO) droppedAudio.fetch_add(1, std::memory_order_relaxed);
    return DVR_RESULT_THROTTLED;
  }
  if (!(eventType & DVR_EVENT_VIDEO)) return DVR_RESULT_ACCEPTED;
  if (keyFrame == 1) {
    count = 1;
    return DVR_RESULT_ACCEPTED;
  }
  if (count == 0) return DVR_RESULT_NO_KEY_FRAME;
  // Saturates one past the limit instead of overflowing on a provider that
  // never sends a key frame again.
  if (count <= kMaxFramesPerKeyFrame) ++count;
  return count > kMaxFramesPerKeyFrame ? DVR_RESULT_KEY_FRAME_GAP : DVR_RESULT_ACCEPTED;
}

int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  // 1. Release.
  if (in->eventType == DVR_EVENT_RELEASE) {
    leakTable.releaseBuffer(in->data, in->providerID);
    return 0;
  }
  // 2. Send to the parent: the buffer is handed over in either case.
  if (in->eventType == DVR_EVENT_TO_PARENT) {
    if (!linkOpen.load()) {
      std::free(in->data);
      out->result = DVR_RESULT_REFUSED;
    } else {
      QueuePacket(*this, in->data, in->len);
      out->result = DVR_RESULT_ACCEPTED;
    }
    return 0;
  }
  // 3. Read requests: answered here, never queued.
  if (in->providerID == 0) {
    if (in->eventType == DVR_EVENT_CANCEL) {
      requests.cancelRequest(in->requestID);
    } else {
      startRequest(*this, *in);
    }
    coreCond.notify_one();
    out->result = DVR_RESULT_ACCEPTED;
    return 0;
  }

  // 5. Log messages and level queries, answered from the caller's record:
  // a query or a suppressed message costs no copy.
  if (in->eventType & DVR_EVENT_LOG) {
    const int threshold = LevelThreshold(logLevels, in->providerID);
    if (in->flags & DVR_FLAG_LOG_MESSAGE) {
      if (threshold < 0) {
        WriteConsole(in->providerID, in->logLevel, static_cast<const char*>(in->data));
        if (in->logLevel == 0) return 0;
      } else {
        if (in->logLevel < threshold) return 0;
        WriteConsole(in->providerID, in->logLevel, static_cast<const char*>(in->data));
      }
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
    const int verdict = frameTracking.Admit(event.providerID, event.eventType, event.keyFrame,
                                            throttled, droppedVideoFrames, droppedAudioFrames);
    if (verdict != DVR_RESULT_ACCEPTED) {
      out->result = verdict;
      return 0;
    }
  }

  // 8. Payload copy.
  if (event.data != nullptr && event.len != 0) {
    void* copy = payloadAllocator(event.len);
    if (copy == nullptr) {
      out->result = DVR_RESULT_NO_MEMORY;
      return 0;
    }
    std::memcpy(copy, in->data, event.len);
    event.data = copy;
  } else {
    event.data = nullptr;
    event.len = 0;
  }

  // 9. Request flow control.
  if (event.requestID != 0 && requests.admitRequestEvent(event.requestID, event.data) ==
                                  RequestRegistry::Admission::kRefuse) {
    std::free(event.data);
    out->result = DVR_RESULT_REFUSED;
    return 0;
  }

  // 10. Queue.
  bool wake;
  {
    std::lock_guard<std::mutex> lock(coreMutex);
    eventQueue.push_back(event);
    eventsWaiting.store(true, std::memory_order_relaxed);
    wake = dispatchSleeping;
  }
  if (wake) coreCond.notify_one();
  out->result = DVR_RESULT_ACCEPTED;
  return 0;
}
