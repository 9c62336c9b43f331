// Key-frame tracking and throttling of media frames: video frames since each
// provider's last key frame. Any thread; its own mutexes.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "core/sync.h"

class FrameTracking {
 public:
  // The key-frame and throttling decision for one media frame (eventType bit
  // 0x1 or 0x2, flags bit 24), taken under the tracking mutex, `throttled`
  // included. Returns 0 to let it pass, 3, 4 or 5 to drop it, or -1 when the
  // provider's first frame finds no memory for its entry (none is made).
  // Counts throttled drops in `droppedVideo` / `droppedAudio`.
  int Admit(uint32_t providerID, uint32_t eventType, uint8_t keyFrame,
            const std::atomic<bool>& throttled, std::atomic<uint32_t>& droppedVideo,
            std::atomic<uint32_t>& droppedAudio);

 private:
  // Frames since a provider's last key frame; 0 waits for one. Stops rising
  // at 766, where every non-key frame is dropped anyway.
  struct Entry {
    uint32_t providerID = 0;  // 0: a free place (no provider sends as 0)
    int32_t count = 0;
  };
  static constexpr uint32_t kInlineEntries = 3;
  // Providers are spread over shards, each with its own mutex, so that
  // cameras on different threads do not queue up behind one lock. A shard's
  // first providers sit beside its mutex, in the same cache line, so that a
  // frame reads one line here; later ones go to the shard's map.
  struct alignas(64) Shard {
    Mutex mutex;
    Entry entries[kInlineEntries] GUARDED_BY(mutex);
    std::unordered_map<uint32_t, int32_t> more GUARDED_BY(mutex);
  };
  // The count of `providerID` in `shard`, made (0) for a provider not seen
  // before; null when the map has no memory for it.
  static int32_t* CountOf(Shard& shard, uint32_t providerID) REQUIRES(shard.mutex);
  static constexpr uint32_t kShards = 16;
  Shard& ShardOf(uint32_t providerID) {
    return shards_[(providerID ^ (providerID >> 16) ^ (providerID >> 8)) % kShards];
  }
  Shard shards_[kShards];
};
