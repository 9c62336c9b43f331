// One plugin's record in the table, and the count of the core's threads
// that are inside its library without being joined before its take-down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/sync.h"
#include "host/entry_points.h"
#include "plugin_api/dvr_plugin.h"

// Threads of the core's making that call into a library without being
// joined before its take-down: request threads (events/request_threads.cc)
// and the I/O thread with a packet from the parent (IOCTL code 4,
// ipc/link.cc), which the early removal of 0x00080000 does not wait for. A
// thread calls Enter under the table's lock while it finds the library in the
// table, and Leave once its call has returned. Every take-down takes a record
// out of the table and then waits for WaitIdle before it unloads and closes
// the library, so no such thread is inside it then and no new one can enter;
// a call may still come after the plugin's Close.
class LibraryUsers {
 public:
  void Enter() EXCLUDES(mutex_);
  void Leave() EXCLUDES(mutex_);
  // Blocks until no such thread is inside the library.
  void WaitIdle() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::condition_variable idle_;
  int inside_ GUARDED_BY(mutex_) = 0;
};

// One plugin of the table: its entry points (Load ... IOCTL, the base) and
// what the host keeps about it. Movable, not copyable; never destroyed while
// a thread of it is joinable.
struct PLUGININFO : host::EntryPoints {
  void* handle = nullptr;   // from Loader().open; closed by UnloadPlugins
  std::thread worker;       // IOCTL code 1; not joinable when none
  std::thread reader;       // the asynchronous Read; not joinable when none
  _LoadParmsOut loadOut{};  // the Load reply as the plugin left it
  std::string fileName;     // with extension, without directory
  int32_t openCode = 0;
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;
  // Shared with request threads and the I/O thread so that it outlives
  // moves of the record.
  std::shared_ptr<LibraryUsers> users = std::make_shared<LibraryUsers>();

  uint32_t ID() const { return loadOut.ID; }
};
