/*
 * dvr_parent.h - the packets between the core and its parent, for whoever
 * writes a parent. Plain C (C99 or later); compiles unchanged as C++. It
 * needs nothing else of the SDK.
 *
 * The parent starts the core with one end of a sequenced-packet socket pair.
 * Every packet from the parent begins with a 16-byte header of four
 * little-endian u32 words, then its payload:
 *
 *   0  u32 length  the whole packet, header included: 16 to 65,536
 *   4  u32 target  bits 20..31 pick the plugin (see DVR_TARGET_OF_ID); the
 *                  plugin gets the whole word with the packet
 *   8  u32 type    DVR_PACKET_IDENTIFICATION, DVR_PACKET_STOP, or any other
 *                  value: a packet for the plugin the target picks
 *  12  u32 tag     not read by the core; the plugin gets it with the packet
 *
 * The identification's payload is text fields separated by a NUL: the
 * parent's file name, its version and, for a core in the background,
 * DVR_IDENTIFICATION_BACKGROUND exactly. The stop packet has no payload.
 *
 * Packets from plugins to the parent are the plugin's own bytes: the core
 * adds no header. The words here are little-endian on every target, so a
 * parent reads and writes them with DvrGetPacketHeader and DvrPutPacketHeader
 * rather than by copying a DvrPacketHeader.
 */
#ifndef DVR_PARENT_H
#define DVR_PARENT_H
/* clang-format off */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DVR_PACKET_HEADER_SIZE 16u
#define DVR_PACKET_MIN_LENGTH 16u     /* a header alone */
#define DVR_PACKET_MAX_LENGTH 65536u  /* header included */

#define DVR_PACKET_IDENTIFICATION 7u  /* payload: the fields below */
#define DVR_PACKET_STOP 8u            /* no payload: an orderly stop */

/* Between the identification's fields; no NUL is needed after the last. */
#define DVR_IDENTIFICATION_SEPARATOR '\0'
/* The third field of a parent that runs the core in the background. */
#define DVR_IDENTIFICATION_BACKGROUND "Background:true"

/* The target word that picks the plugin of a level index (0 to 0xFFF), and
 * the one that picks the plugin with ID `id`: the ID's bits 16..27 in bits
 * 20..31. Example: the plugin with ID 0x00100000 (level index 0x010) is
 * picked by 0x01000000. The low 20 bits are the parent's to use. */
#define DVR_TARGET_OF_LEVEL(level) (((uint32_t)(level) & 0xFFFu) << 20)
#define DVR_TARGET_OF_ID(id) DVR_TARGET_OF_LEVEL((uint32_t)(id) >> 16)
/* The level index a target word picks. */
#define DVR_LEVEL_OF_TARGET(target) ((uint32_t)(target) >> 20)

/* The header's words in this machine's byte order. */
typedef struct DvrPacketHeader {
  uint32_t length;
  uint32_t target;
  uint32_t type;
  uint32_t tag;
} DvrPacketHeader;

/* The 16 header bytes at `bytes`, little-endian. */
static inline void DvrPutPacketHeader(uint8_t* bytes, const DvrPacketHeader* header) {
  const uint32_t words[4] = {header->length, header->target, header->type, header->tag};
  int w, b;
  for (w = 0; w < 4; ++w) {
    for (b = 0; b < 4; ++b) bytes[4 * w + b] = (uint8_t)(words[w] >> (8 * b));
  }
}

/* The header in the first 16 bytes at `bytes`. */
static inline DvrPacketHeader DvrGetPacketHeader(const uint8_t* bytes) {
  uint32_t words[4] = {0, 0, 0, 0};
  DvrPacketHeader header;
  int w, b;
  for (w = 0; w < 4; ++w) {
    for (b = 0; b < 4; ++b) words[w] |= (uint32_t)bytes[4 * w + b] << (8 * b);
  }
  header.length = words[0];
  header.target = words[1];
  header.type = words[2];
  header.tag = words[3];
  return header;
}

/* Layout checks. */
#ifdef __cplusplus
#define DVR_PARENT_ASSERT(cond, name) static_assert(cond, #name)
#else
#define DVR_PARENT_ASSERT(cond, name) \
  typedef char dvr_parent_assert_##name[(cond) ? 1 : -1]
#endif
DVR_PARENT_ASSERT(sizeof(DvrPacketHeader) == DVR_PACKET_HEADER_SIZE, header_size);
DVR_PARENT_ASSERT(offsetof(DvrPacketHeader, length) == 0, header_length);
DVR_PARENT_ASSERT(offsetof(DvrPacketHeader, target) == 4, header_target);
DVR_PARENT_ASSERT(offsetof(DvrPacketHeader, type) == 8, header_type);
DVR_PARENT_ASSERT(offsetof(DvrPacketHeader, tag) == 12, header_tag);
DVR_PARENT_ASSERT(sizeof(DVR_IDENTIFICATION_BACKGROUND) == 16, background_text);
#undef DVR_PARENT_ASSERT

#ifdef __cplusplus
} /* extern "C" */
#endif

/* clang-format on */
#endif /* DVR_PARENT_H */
