/*
 * Keeps no stop state: both calls go to core_.
 */
#include "core/ipc_glue.h"

#include "core/dvrcore.h"

void CoreRunControl::RequestStop() { core_.RequestStop(); }

bool CoreRunControl::StopRequested() { return core_.stopRequested.load(); }
