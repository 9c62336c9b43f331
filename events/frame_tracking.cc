#include "events/frame_tracking.h"

#include <new>

#include "plugin_api/dvr_plugin.h"

namespace {

// More frames than this since the last key frame and video is dropped.
constexpr int32_t kMaxFramesPerKeyFrame = 765;

}  // namespace

int32_t* FrameTracking::CountOf(Shard& shard, uint32_t providerID) {
  Entry* free = nullptr;
  for (Entry& entry : shard.entries) {
    if (entry.providerID == providerID && providerID != 0) return &entry.count;
    if (entry.providerID == 0 && free == nullptr) free = &entry;
  }
  // Places are taken in order and never given back: while one is free, the
  // map holds no provider but 0, which never takes a place.
  if (free != nullptr && providerID != 0) {
    free->providerID = providerID;
    free->count = 0;
    return &free->count;
  }
  auto found = shard.more.find(providerID);
  if (found == shard.more.end()) {
    try {
      found = shard.more.emplace(providerID, 0).first;
    } catch (const std::bad_alloc&) {
      return nullptr;  // no entry made; the frame is not queued
    }
  }
  return &found->second;
}

int FrameTracking::Admit(uint32_t providerID, uint32_t eventType, uint8_t keyFrame,
                         const std::atomic<bool>& throttled, std::atomic<uint32_t>& droppedVideo,
                         std::atomic<uint32_t>& droppedAudio) {
  Shard& shard = ShardOf(providerID);
  MutexLock lock(shard.mutex);
  int32_t* const found = CountOf(shard, providerID);
  if (found == nullptr) return DVR_RESULT_NO_MEMORY;
  int32_t& count = *found;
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
