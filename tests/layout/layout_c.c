/* Built with -std=c99 -pedantic-errors: including the plugin header here runs
 * its layout asserts for C. The rest fills records for the C++ side to read. */
#include "layout_c.h"

#include <string.h>

/* Produces, in C, the sizes, macro results and filled records that the C++ tests compare with
   their own view of the same headers. The size table expands from LAYOUT_RECORDS, so its names and
   order match a table the C++ side expands from that list. The fill functions share one macro and
   one payload address, so both records get the same event values. */
#define LAYOUT_SIZE_ENTRY(type) {#type, sizeof(type)},
const LayoutRecordSize layout_c_sizes[] = {LAYOUT_RECORDS(LAYOUT_SIZE_ENTRY)};
/* Counted here because the header declares the array without a bound, so sizeof cannot be applied
   to it elsewhere. */
const size_t layout_c_size_count = sizeof(layout_c_sizes) / sizeof(layout_c_sizes[0]);

uint32_t layout_c_ioctl_block_size_data(void) { return DVR_IOCTL_BLOCK_SIZE_DATA; }

void layout_c_packet_header(uint8_t* bytes, DvrPacketHeader* back) {
  DvrPacketHeader header;
  header.length = LAYOUT_PACKET_LENGTH;
  header.target = LAYOUT_PACKET_TARGET;
  header.type = LAYOUT_PACKET_TYPE;
  header.tag = LAYOUT_PACKET_TAG;
  /* Writing and reading back could agree while both use a wrong byte order, so the caller also
     compares the raw bytes: length 0x00010000 must come out as 00 00 01 00. */
  DvrPutPacketHeader(bytes, &header);
  *back = DvrGetPacketHeader(bytes);
}

uint32_t layout_c_target_of_id(uint32_t id) { return DVR_TARGET_OF_ID(id); }

uint32_t layout_c_target_of_level(uint32_t level) { return DVR_TARGET_OF_LEVEL(level); }

/* Static storage keeps the address valid after a fill function returns. The tests compare this
   address, not the text. */
static const char payload[] = "payload";

const void* layout_c_payload(void) { return payload; }

/* The same field names in both records, so one macro fills either. */
#define LAYOUT_FILL_EVENT_FIELDS(r)                                                   \
  do {                                                                                \
    size_t i;                                                                         \
    (r)->len = LAYOUT_LEN;                                                            \
    (r)->data = (void*)payload;                                                       \
    (r)->providerID = LAYOUT_PROVIDER_ID;                                             \
    (r)->requestID = LAYOUT_REQUEST_ID;                                               \
    (r)->eventType = LAYOUT_EVENT_TYPE;                                               \
    (r)->flags = LAYOUT_FLAGS;                                                        \
    for (i = 0; i < sizeof((r)->extra0); ++i) (r)->extra0[i] = LAYOUT_EXTRA0_BYTE(i); \
    (r)->logLevel = LAYOUT_LOG_LEVEL;                                                 \
    for (i = 0; i < sizeof((r)->extra1); ++i) (r)->extra1[i] = LAYOUT_EXTRA1_BYTE(i); \
    (r)->keyFrame = LAYOUT_KEY_FRAME;                                                 \
    for (i = 0; i < sizeof((r)->extra2); ++i) (r)->extra2[i] = LAYOUT_EXTRA2_BYTE(i); \
  } while (0)

void layout_c_fill_event(_EventParmsIn* in) {
  memset(in, 0, sizeof(*in));
  in->size = sizeof(*in);
  in->version = 1;
  LAYOUT_FILL_EVENT_FIELDS(in);
}

void layout_c_fill_write(_WriteParmsIn* in) {
  /* Clears what the macro leaves alone, such as reserved0 and reserved1, which the C++ side
     expects to read as zero. */
  memset(in, 0, sizeof(*in));
  in->size = sizeof(*in);
  in->version = 1;
  LAYOUT_FILL_EVENT_FIELDS(in);
}
