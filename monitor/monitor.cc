// The monitor tick: filled in by the memory monitor work. Until then the
// first tick ends without re-arming.
#include "monitor/monitor.h"

#include "core/dvrcore.h"

void MonitorTick(dvrcore&, const boost::system::error_code&) {}
