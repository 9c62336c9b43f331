// Helpers shared by the files of the plugin host: the millisecond timing, the
// symbol lookup, the thread starts and the one take-down sequence of a
// library. Records for plugin calls are filled with plugin_api/dvr_records.h.
// Not for use outside host/, except by tools/plugin-info, which loads one
// library the way the host does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "host/host.h"
#include "plugin_api/dvr_plugin.h"

namespace host {

// Milliseconds between two readings of dvrcore::Now (nanoseconds), truncated
// toward zero.
inline int64_t ElapsedMs(int64_t beginNs, int64_t endNs) { return (endNs - beginNs) / 1'000'000; }

// Looks up `name` through the loader seam; null when `handle` is null or the
// library does not export it.
DvrEntryPoint Symbol(void* handle, const char* name);

// The whole life of a worker thread, on the calling thread: one IOCTL code 1
// (DVR_ENTRY_MISSING without a call when `ioctl` is null). Result ignored.
void RunWorker(DvrEntryPoint ioctl);

// Thread starts. Each thread gets only the entry point it calls; it holds no
// reference to a record. A missing entry point gives a thread that ends at
// once. A thread that cannot be created raises std::system_error.
std::thread StartWorkerThread(DvrEntryPoint ioctl);
std::thread StartReaderThread(DvrEntryPoint read);

// The worker and reader thread starts for a table record.
void ProvideWorkerThread(PLUGININFO& plugin);
void StartAsyncReader(PLUGININFO& plugin);

// What the take-down of one library needs; the same for a record of the
// table and for a PluginInfo.
struct TakeDownParts {
  const std::string& fileName;
  std::thread& reader;
  std::thread& worker;
  LibraryUsers* users;  // request threads and parent packets inside; null: none counted
  DvrEntryPoint unload;
  void* handle;
  bool closeLibrary;  // false: the library stays mapped (ID 0x00470000)
};

// Takes a library down, in this order: joins the reader thread, then the
// worker thread, waits until no thread counted in `users` is inside (request
// threads, a packet from the parent on the I/O thread), calls Unload
// (DVR_ENTRY_MISSING without a call when it is not exported), then closes
// the library through the loader seam when asked to. Before each step that
// has a shutdown line it hands the line to `progress` (may be empty):
// "joining readthread for ", "joining workerthread for ", "calling Unload
// for ", "unloading object " followed by the file name.
CallResult<_UnloadParmsOut> TakeDown(const TakeDownParts& parts,
                                     const std::function<void(const std::string&)>& progress);

}  // namespace host
