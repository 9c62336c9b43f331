/*
 * dvr_records.h - filling a record before a call, and calling an entry point
 * that may be missing. Plain C (C99 or later); compiles unchanged as C++.
 *
 * Whoever calls across the plugin boundary fills both records first: every
 * byte 0 (padding included), then the record's size (sizeof in this build)
 * and its version; then the fields of that call. The core does so before
 * every call into a plugin; a plugin does so for the records of its events:
 *
 *     _EventParmsIn event;
 *     _EventParmsOut out;
 *     DVR_INIT_RECORD(event, 1);
 *     DVR_INIT_RECORD(out, 1);
 *     event.providerID = MY_ID;
 *     ...
 *     callback(&event, &out);  -- the outcome is out.result
 */
#ifndef DVR_RECORDS_H
#define DVR_RECORDS_H

#include <string.h>

#include "dvr_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every byte of the `size` bytes at `record` 0, then its size and version
 * (the two leading u32 fields of every record). */
static inline void DvrInitRecord(void* record, uint32_t size, uint32_t version) {
  uint32_t head[2];
  head[0] = size;
  head[1] = version;
  memset(record, 0, size);
  memcpy(record, head, sizeof head);
}

/* The same for a record variable (not a pointer): DVR_INIT_RECORD(in, 1). */
#define DVR_INIT_RECORD(record, version) \
  DvrInitRecord(&(record), (uint32_t)sizeof(record), (version))

/* Calls `entry` with the two records, or answers DVR_ENTRY_MISSING without
 * a call when the library does not export it (`entry` is NULL). */
static inline int DvrCallEntry(DvrEntryPoint entry, void* in, void* out) {
  return entry != NULL ? entry(in, out) : DVR_ENTRY_MISSING;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DVR_RECORDS_H */
