// What the hostile plugin (hostile_plugin.cc) and the counting consumer
// (counting_consumer.cc) agree on: the tag that names each event the hostile
// plugin sends, a checksum, and the generator of its random choices.
//
// The tag sits in the event-specific bytes of the record (extra2, which the
// core carries to every receiver unchanged) and, for configuration events,
// which reach other plugins through IOCTL as bare bytes, at the front of the
// payload too. It names the sending thread, the event's number on it and its
// kind, and holds what the receiver must see: the record's fields, the
// payload's length and checksum, and a checksum of the record's other
// event-specific bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plugin_api/dvr_plugin.h"

namespace hostile {

inline constexpr uint32_t kHostileID = 0x00200000;
inline constexpr uint32_t kConsumerID = 0x00300000;

// Senders: the plugin's own threads 0 .. kThreads-1, then its Write (on the
// dispatch loop) and its Read on request threads.
inline constexpr uint32_t kThreads = 8;
inline constexpr uint32_t kInWrite = kThreads;
inline constexpr uint32_t kInRead = kThreads + 1;
inline constexpr uint32_t kSenders = kThreads + 2;

// What an event was meant to be when it was made. The core decides what it
// is from its fields; the kind only sorts the counts.
enum Kind : uint32_t {
  kVideoFrame,
  kAudioFrame,
  kAnyClass,  // any eventType and flags
  kLogMessage,
  kConfiguration,
  kStrayRequestID,  // a requestID from a thread that is not a request thread
  kRequestPayload,  // sent from Read on a request thread
  kKinds
};

inline constexpr uint32_t kTagMagic = 0x48535447;  // "GTSH"

struct Tag {
  uint32_t magic;
  uint32_t sender;
  uint32_t seq;
  uint32_t kind;
  uint32_t len;         // payload bytes sent; 0 for none (null data or len 0)
  uint32_t payloadSum;  // Checksum of those bytes
  uint32_t eventType;   // the record's fields as sent
  uint32_t flags;
  uint32_t providerID;
  uint32_t requestID;
  uint32_t recordSum;  // RecordSum of the record as sent
  uint32_t tagSum;     // Checksum of the words above
};
inline constexpr size_t kTagOffset = 80;  // into extra2
static_assert(kTagOffset + sizeof(Tag) <= sizeof(_EventParmsIn::extra2));

// FNV-1a, 32 bits.
inline uint32_t Checksum(const void* data, size_t len, uint32_t sum = 2166136261u) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) sum = (sum ^ bytes[i]) * 16777619u;
  return sum;
}

// The event-specific bytes before the tag, as the record holds them. The
// same fields of a _WriteParmsIn (which has them in the same order).
template <typename Record>
uint32_t RecordSum(const Record& record) {
  uint32_t sum = Checksum(record.extra0, sizeof record.extra0);
  sum = Checksum(&record.logLevel, sizeof record.logLevel, sum);
  sum = Checksum(record.extra1, sizeof record.extra1, sum);
  sum = Checksum(&record.keyFrame, sizeof record.keyFrame, sum);
  return Checksum(record.extra2, kTagOffset, sum);
}

inline void Seal(Tag& tag) { tag.tagSum = Checksum(&tag, offsetof(Tag, tagSum)); }
inline bool Sealed(const Tag& tag) {
  return tag.magic == kTagMagic && tag.tagSum == Checksum(&tag, offsetof(Tag, tagSum)) &&
         tag.sender < kSenders && tag.kind < kKinds;
}

template <typename Record>
void PutTag(Record& record, const Tag& tag) {
  std::memcpy(record.extra2 + kTagOffset, &tag, sizeof tag);
}
// The record's tag; false when it has none.
template <typename Record>
bool GetTag(const Record& record, Tag& tag) {
  std::memcpy(&tag, record.extra2 + kTagOffset, sizeof tag);
  return Sealed(tag);
}

// splitmix64: the same sequence on every target for the same seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Word() { return static_cast<uint32_t>(Next() >> 32); }
  // 0 .. n-1 (n > 0).
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  // True once in `n`.
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  void Fill(void* data, size_t len) {
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(Next() >> 56);
  }

 private:
  uint64_t state_;
};

}  // namespace hostile
