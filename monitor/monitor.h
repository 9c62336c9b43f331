// The monitor tick: memory limit, video throttling and clock changes.
//
// Threads: MonitorTick runs on the I/O thread.
#pragma once

#include <boost/system/error_code.hpp>

class dvrcore;

// Handler of monitorTimer. A cancelled wait ends without re-arming.
void MonitorTick(dvrcore& core, const boost::system::error_code& error);
