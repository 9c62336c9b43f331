// The monitor room's connection to the core object: the core's monitor is
// built over its io, its clock and its throttling switch, and sends its
// status documents through dvrcore::SendMemoryStatus (defined in
// monitor_glue.cc). The wrapper keeps the name the tests use.
#pragma once

#include <boost/system/error_code.hpp>

class dvrcore;

// One tick of the core's monitor (I/O thread).
void MonitorTick(dvrcore& core, const boost::system::error_code& error);
