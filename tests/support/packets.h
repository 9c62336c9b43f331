// Packets from the parent, as the tests build them: the 16-byte header of
// little-endian words (length, target, type, 0) and the payload.
#pragma once

#include <cstdint>
#include <string>

namespace coretest {

inline std::string Packet(uint32_t target, uint32_t type, const std::string& payload) {
  const uint32_t words[4] = {static_cast<uint32_t>(16 + payload.size()), target, type, 0};
  std::string packet(16, '\0');
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) packet[w * 4 + b] = static_cast<char>(words[w] >> (8 * b));
  }
  return packet + payload;
}

// `packet` with another length in its header.
inline std::string Declaring(uint32_t length, std::string packet) {
  for (int b = 0; b < 4; ++b) packet[b] = static_cast<char>(length >> (8 * b));
  return packet;
}

}  // namespace coretest
