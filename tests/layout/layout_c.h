/* What the C side of the layout test exports to the C++ side. */
#ifndef TESTS_LAYOUT_LAYOUT_C_H
#define TESTS_LAYOUT_LAYOUT_C_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_api/dvr_parent.h"
#include "plugin_api/dvr_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every record of the plugin interface, for tables built on both sides. */
/* clang-format off */
#define LAYOUT_RECORDS(X)                                                 \
  X(_EventParmsIn) X(_EventParmsOut) X(_LoadParmsIn) X(_LoadParmsOut)     \
  X(_OpenParmsIn) X(_OpenParmsOut) X(_CloseParmsIn) X(_CloseParmsOut)     \
  X(_UnloadParmsIn) X(_UnloadParmsOut) X(_ReadParmsIn) X(_ReadParmsOut)   \
  X(_WriteParmsIn) X(_WriteParmsOut) X(_IoctlParmsIn) X(_IoctlParmsOut)
/* clang-format on */

typedef struct LayoutRecordSize {
  const char* name;
  size_t size;
} LayoutRecordSize;

/* sizeof() of each record as C sees it, in LAYOUT_RECORDS order. */
extern const LayoutRecordSize layout_c_sizes[];
extern const size_t layout_c_size_count;

uint32_t layout_c_ioctl_block_size_data(void);

/* The parents' header as C sees it: a packet header with LAYOUT_PACKET_*
 * written into `bytes` (16 of them) and read back into `back`, and the target
 * words for an ID and for a level index. */
#define LAYOUT_PACKET_LENGTH 0x00010000u
#define LAYOUT_PACKET_TARGET 0x12345678u
#define LAYOUT_PACKET_TYPE 0x9ABCDEF0u
#define LAYOUT_PACKET_TAG 0x0F1E2D3Cu
void layout_c_packet_header(uint8_t* bytes, DvrPacketHeader* back);
uint32_t layout_c_target_of_id(uint32_t id);
uint32_t layout_c_target_of_level(uint32_t level);

/* The values layout_c_fill_* store: a different one in every field and every
 * byte, so a field read from the wrong place shows. */
#define LAYOUT_LEN 0x11223344u
#define LAYOUT_PROVIDER_ID 0x0A010000u
#define LAYOUT_REQUEST_ID 0x55667788u
#define LAYOUT_EVENT_TYPE 0x99AABBCCu
#define LAYOUT_FLAGS 0xDDEEFF01u
#define LAYOUT_LOG_LEVEL (-75)
#define LAYOUT_KEY_FRAME 0xA5
#define LAYOUT_EXTRA0_BYTE(i) ((uint8_t)(0x10u + (i)))
#define LAYOUT_EXTRA1_BYTE(i) ((uint8_t)(0x20u + (i)))
#define LAYOUT_EXTRA2_BYTE(i) ((uint8_t)(0x30u + (i)))

/* The address stored in the data fields. */
const void* layout_c_payload(void);

/* Zero the record, then set size (its C sizeof), version 1 and the event
 * fields to the values above. */
void layout_c_fill_event(_EventParmsIn* in);
void layout_c_fill_write(_WriteParmsIn* in);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESTS_LAYOUT_LAYOUT_C_H */
