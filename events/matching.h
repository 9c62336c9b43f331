// Which plugin gets an event: the delivery rule of the dispatch loop and the
// rule for read requests. Both move the high flag bits, in opposite
// directions, and then ask for every bit of the result in the mask of at
// least one class set in eventType. `masks` holds a plugin's nine
// subscription masks in class order (0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40,
// 0x80, 0x400). Plain functions; any thread.
#pragma once

#include <cstdint>

// Delivery: m = ((flags << 1) & 0xFE000000) | (flags & 0x00FFFFFF), so flag
// bits 24..30 move up one place, bit 31 is dropped and bit 24 of m is 0.
bool DeliveryMatches(const uint32_t* masks, uint32_t eventType, uint32_t flags);
// Requests: m = ((flags >> 1) & 0x7F800000) | (flags & 0x00FFFFFF), so flag
// bits 24..31 move down one place.
bool RequestMatches(const uint32_t* masks, uint32_t eventType, uint32_t flags);
