// The events room's connection to the core object: what the event path
// needs from above it (the sink, the parent link, the configuration room),
// served by the core, and the dispatch loop under the name the run sequence
// and the tests call.
#pragma once

#include <cstdint>
#include <string>

#include "events/events.h"

class dvrcore;

// events::Upstream over the core object. Any thread, as the interface says.
class CoreEventSide final : public events::Upstream {
 public:
  explicit CoreEventSide(dvrcore& core) : core_(core) {}
  // dvrcore::WriteConsole (virtual: a test core captures the lines).
  void WriteConsole(uint32_t providerID, int level, const char* text) override;
  // parentLink.QueuePacket (ipc/ipc.h).
  bool SendToParent(void* buffer, uint32_t length) override;
  // configuration.QueueUpdate, through QueueConfigurationUpdate (core/config_glue.h).
  void UpdateConfiguration(std::string delta) override;

 private:
  dvrcore& core_;
};

// Main thread: the core's dispatch loop (events::EventRouter::RunDispatchLoop).
void RunDispatchLoop(dvrcore& core);
