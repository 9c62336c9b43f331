// The parent link's packets as bytes: the 16-byte header, the framing of a
// receive buffer into packets, the identification fields and the plugin a
// packet is for. Plain code, no I/O; any thread.
//
// Every packet from the parent starts with four little-endian u32 words:
// length (of the whole packet, header included; 16 to 65,536), target
// (bits 20..31 select a plugin by level index), type (7 identification,
// 8 stop, anything else a packet for a plugin) and a word the core does not
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "plugin_api/dvr_parent.h"

namespace ipc {

inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kMaxPacket = 65536;
inline constexpr uint32_t kTypeIdentification = 7;
inline constexpr uint32_t kTypeStop = 8;
// The same values as the parents' header gives them.
static_assert(kHeaderSize == DVR_PACKET_HEADER_SIZE && kHeaderSize == DVR_PACKET_MIN_LENGTH);
static_assert(kMaxPacket == DVR_PACKET_MAX_LENGTH);
static_assert(kTypeIdentification == DVR_PACKET_IDENTIFICATION && kTypeStop == DVR_PACKET_STOP);

struct PacketHeader {
  uint32_t length;
  uint32_t target;
  uint32_t type;
  uint32_t reserved;
};

// The header at `bytes` (at least 16 bytes).
PacketHeader ReadHeader(const uint8_t* bytes);
// The 16 header bytes of a packet.
void WriteHeader(const PacketHeader& header, uint8_t* bytes);

// Takes every complete packet out of the first `fill` bytes of `buffer`, in
// order: `onPacket` gets each packet (header included) and its length. A
// packet that arrived only in part stays at the start of the buffer for the
// next read, and `fill` says how much of it is there. A declared length
// above 65,536 or below 16 (a header that cannot be a packet) drops every
// byte buffered: `onBadLength` is called and `fill` becomes 0.
void TakePackets(uint8_t* buffer, uint32_t& fill,
                 const std::function<void(const uint8_t* packet, uint32_t length)>& onPacket,
                 const std::function<void()>& onBadLength);

// What an identification payload (the bytes after the header) says: its
// NUL-separated fields 1, 2 and 3. A field that is not there is empty
// (std::nullopt); the third gives `background`, true only when it is exactly
// "Background:true".
struct Identification {
  std::optional<std::string> file;
  std::optional<std::string> version;
  std::optional<bool> background;
};
Identification ParseIdentification(const uint8_t* payload, size_t size);

// Whether a packet with this target word is for the plugin with this ID:
// the ID's bits 16..27 equal the target's bits 20..31.
constexpr bool TargetSelects(uint32_t target, uint32_t id) {
  return ((target ^ (id << 4)) & 0xFFF00000u) == 0;
}
static_assert(TargetSelects(DVR_TARGET_OF_ID(0x0ABC1234u), 0x0ABC0000u) &&
              TargetSelects(DVR_TARGET_OF_LEVEL(0xABCu), 0x0ABCFFFFu) &&
              !TargetSelects(DVR_TARGET_OF_ID(0x00040000u), 0x00050000u));

}  // namespace ipc
