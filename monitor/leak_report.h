// The reports of payloads that plugins never released, as text.
//
// The detailed report: one line per payload still held, "address <pointer>
// leaked by plugins [<holders>]"; the core object writes it when it is
// destroyed. The summary: one line per plugin that was unloaded still
// holding payloads, with its file name, ID, blocks and bytes; the teardown
// writes it once every plugin is unloaded. Plain code.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/held_buffers.h"

// The pointer as a stream prints it (0x and lower-case hex), the holders in
// lower-case hex without prefix, separated by ","; "" when nothing is held.
std::string LeakReportText(const std::vector<HeldPayload>& held);

// A plugin as the table named it before the teardown took the table apart.
struct UnloadedPlugin {
  uint32_t id;
  std::string fileName;
};

// One line for each plugin of `plugins`, in that order, that `held` (holder
// -> what it still holds) names; holders that are not among `plugins` (the
// core) get none. Nothing when no plugin holds anything.
std::vector<std::string> LeakSummaryLines(const std::vector<UnloadedPlugin>& plugins,
                                          const std::unordered_map<uint32_t, HeldTotals>& held);
