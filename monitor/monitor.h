// The monitor tick: memory limit, video throttling and clock changes.
//
// Threads: MonitorTick runs on the I/O thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

class dvrcore;

// Handler of monitorTimer, every 100 ms. A cancelled wait ends without
// re-arming. On the first tick: the memory limit (190 MiB, logged at level
// 0) and, with throttling enabled, a memory status document. Every tick: a
// change of the system time of more than a second (the wall clock moved
// otherwise than the steady clock since the last tick; a late tick is no
// change) is logged at level 50. With
// throttling enabled, once per wall-clock second: the resident size decides
// `throttled` (the "low" and "ok" lines and a status document when it
// begins and after 60 s at or below the limit), and once a minute the use
// is logged at level 25.
void MonitorTick(dvrcore& core, const boost::system::error_code& error);

// The resident size from /proc/self/statm in bytes; 0 when it cannot be
// read.
size_t ResidentBytes();

// The platform readings of the tick, behind a seam that tests steer (a given
// resident size, a wall clock that jumps, a steady clock that moves minutes
// at once). Defaults: the file read, sysconf's page size, the realtime clock
// and the steady clock. Replace it only while the tick does not run.
struct MonitorPlatform {
  // The whole text of a file (/proc/self/statm); false when it cannot be
  // opened.
  bool (*readFile)(const char* path, std::string& text);
  long (*pageSize)();
  // Nanoseconds since the epoch; the tick's seconds are its floor.
  int64_t (*wallClockNs)();
  int64_t (*steadyNs)();
};
MonitorPlatform& Monitor();
