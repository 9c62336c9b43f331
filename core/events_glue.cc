/*
 * Joins core and event router both ways: events and the dispatch loop go into eventRouter, its
 * outward calls come back through CoreEventSide.
 */
#include "core/events_glue.h"

#include <utility>

#include "config/config.h"
#include "core/dvrcore.h"
#include "ipc/ipc.h"

void CoreEventSide::WriteConsole(uint32_t providerID, int level, const char* text) {
  core_.WriteConsole(providerID, level, text);
}

// The result is QueuePacket's own, handed back unchanged.
bool CoreEventSide::SendToParent(void* buffer, uint32_t length) {
  return core_.parentLink.QueuePacket(buffer, length);
}

void CoreEventSide::UpdateConfiguration(std::string delta) {
  QueueConfigurationUpdate(core_, std::move(delta));
}

int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  return eventRouter.PluginEvent(in, out);
}

void RunDispatchLoop(dvrcore& core) { core.eventRouter.RunDispatchLoop(); }
