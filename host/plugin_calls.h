// Helpers shared by the files of the plugin host: the records the core fills
// before each call, the call of an entry point that may be missing, the
// millisecond timing, and the thread starts. Not for use outside host/.
#pragma once

#include <cstdint>
#include <cstring>
#include <thread>

#include "host/host.h"
#include "plugin_api/dvr_plugin.h"

namespace host {

// A record with every byte 0 (padding included) except its size, which is
// sizeof the record in this build, and `version`.
template <typename Record>
Record Blank(uint32_t version) {
  Record record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.version = version;
  return record;
}

// Calls `entry` with the two records; DVR_ENTRY_MISSING and no call when the
// library does not export it.
inline int CallEntry(DvrEntryPoint entry, void* in, void* out) {
  return entry != nullptr ? entry(in, out) : DVR_ENTRY_MISSING;
}

// Milliseconds between two readings of dvrcore::Now (nanoseconds), truncated
// toward zero.
inline int64_t ElapsedMs(int64_t beginNs, int64_t endNs) { return (endNs - beginNs) / 1'000'000; }

// Looks up `name` through the loader seam; null when `handle` is null or the
// library does not export it.
DvrEntryPoint Symbol(void* handle, const char* name);

// Thread starts. Each thread gets only the entry point it calls; it holds no
// reference to a record. A missing entry point gives a thread that ends at
// once. A thread that cannot be created raises std::system_error.
std::thread StartWorkerThread(DvrEntryPoint ioctl);
std::thread StartReaderThread(DvrEntryPoint read);

// The worker and reader thread starts for a table record.
void ProvideWorkerThread(PLUGININFO& plugin);
void StartAsyncReader(PLUGININFO& plugin);

}  // namespace host
