/*
 * Passes ticks in to the core's monitor and publishes its status documents as class 4 events.
 */
#include "core/monitor_glue.h"

#include "config/config.h"
#include "core/dvrcore.h"

void MonitorTick(dvrcore& core, const boost::system::error_code& error) {
  core.memoryMonitor.Tick(error);
}

void dvrcore::SendMemoryStatus() {
  TiXmlDocument document;
  memoryMonitor.BuildStatus(document);
  PublishDocument(document, DVR_EVENT_CLASS_4);
}
