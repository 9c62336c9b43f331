/*
 * Converts between raw link bytes and headers, whole packets and identification fields.
 * TakePackets works in place on the caller's buffer and keeps its state in fill, so both must be
 * carried unchanged from one read to the next.
 */
#include "ipc/framing.h"

#include <cstring>

namespace ipc {

namespace {

uint32_t ReadLittle(const uint8_t* bytes) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 as an int would
  // reach the sign bit.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLittle(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

PacketHeader ReadHeader(const uint8_t* bytes) {
  return {ReadLittle(bytes), ReadLittle(bytes + 4), ReadLittle(bytes + 8), ReadLittle(bytes + 12)};
}

void WriteHeader(const PacketHeader& header, uint8_t* bytes) {
  WriteLittle(header.length, bytes);
  WriteLittle(header.target, bytes + 4);
  WriteLittle(header.type, bytes + 8);
  WriteLittle(header.reserved, bytes + 12);
}

void TakePackets(uint8_t* buffer, uint32_t& fill,
                 const std::function<void(const uint8_t* packet, uint32_t length)>& onPacket,
                 const std::function<void()>& onBadLength) {
  uint32_t start = 0;
  while (fill - start >= kHeaderSize) {
    const uint32_t length = ReadLittle(buffer + start);
    // Tested before start advances: a length of 0 would otherwise loop forever. Packets ahead of
    // the bad header have been delivered already.
    if (length > kMaxPacket || length < kHeaderSize) {
      onBadLength();
      fill = 0;
      return;
    }
    if (length > fill - start) break;  // the rest comes with a later read
    // The pointer is good only during the call, as the bytes may be overwritten afterwards.
    onPacket(buffer + start, length);
    start += length;
  }
  // What is left (part of a packet) moves to the start of the buffer.
  if (start != 0) {
    // With fill 50 and packets of 20 and 40 bytes, the first is delivered and the remaining 30
    // bytes move down, possibly overlapping their old place.
    std::memmove(buffer, buffer + start, fill - start);
    fill -= start;
  }
}

Identification ParseIdentification(const uint8_t* payload, size_t size) {
  Identification identification;
  const char* text = reinterpret_cast<const char*>(payload);
  size_t begin = 0;
  // begin may equal size, so a separator at the very end yields one more field, present but empty.
  for (int field = 1; field <= 3 && begin <= size; ++field) {
    const void* nul = std::memchr(text + begin, DVR_IDENTIFICATION_SEPARATOR, size - begin);
    const size_t end =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    std::string value(text + begin, end - begin);
    if (field == 1) identification.file = std::move(value);
    if (field == 2) identification.version = std::move(value);
    if (field == 3) identification.background = value == DVR_IDENTIFICATION_BACKGROUND;
    if (nul == nullptr) break;  // the last field
    begin = end + 1;
  }
  return identification;
}

}  // namespace ipc
