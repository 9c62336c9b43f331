/*
 * Both rules reduce to one class-by-class test; they differ only in how they build m from flags.
 */
#include "events/matching.h"

#include "plugin_api/dvr_plugin.h"

namespace {

constexpr uint32_t kClasses[DVR_SUBSCRIBABLE_CLASSES] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                                         0x20, 0x40, 0x80, 0x400};

bool AnyClassCovers(const uint32_t* masks, uint32_t eventType, uint32_t m) {
  for (int i = 0; i < DVR_SUBSCRIBABLE_CLASSES; ++i) {
    // With m zero, any class set in eventType matches, even if its mask is 0.
    if ((eventType & kClasses[i]) && (m & ~masks[i]) == 0) return true;
  }
  return false;
}

}  // namespace

bool DeliveryMatches(const uint32_t* masks, uint32_t eventType, uint32_t flags) {
  const uint32_t m = ((flags << 1) & 0xFE000000u) | (flags & 0x00FFFFFFu);
  return AnyClassCovers(masks, eventType, m);
}

bool RequestMatches(const uint32_t* masks, uint32_t eventType, uint32_t flags) {
  // Bit 24 lands on bit 23, so flags 0x01000000 and 0x00800000 both give 0x00800000.
  const uint32_t m = ((flags >> 1) & 0x7F800000u) | (flags & 0x00FFFFFFu);
  return AnyClassCovers(masks, eventType, m);
}
