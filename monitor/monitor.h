// The monitor tick: memory limit, video throttling and clock changes.
//
// Threads: MonitorTick runs on the I/O thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

class dvrcore;

// Handler of monitorTimer. A cancelled wait ends without re-arming.
void MonitorTick(dvrcore& core, const boost::system::error_code& error);

// The platform readings of the tick, behind a seam that tests steer (a given
// resident size, a wall clock that jumps, a steady clock that moves minutes
// at once). Defaults: the file read, sysconf's page size, time() and the
// steady clock. Replace it only while the tick does not run.
struct MonitorPlatform {
  // The whole text of a file (/proc/self/statm); false when it cannot be
  // opened.
  bool (*readFile)(const char* path, std::string& text);
  long (*pageSize)();
  int64_t (*wallClockSeconds)();
  int64_t (*steadyNs)();
};
MonitorPlatform& Monitor();
