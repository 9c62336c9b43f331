// The status report's two lines, as text from the counts: the dispatch loop
// gathers the counts and logs the lines (events/dispatch.cc). Plain code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// What one report says.
struct StatusCounts {
  size_t entriesLeft = 0;  // events still waiting after the one just taken
  uint32_t droppedVideo = 0;
  uint32_t droppedAudio = 0;
  uint32_t events = 0;  // taken since the previous report, this one included
  uint32_t blocks = 0;  // held-buffer table
  uint32_t bytes = 0;
};

// "core event queue size: ..., throttledframes:[v:... a:...], events:...,
// refblks: ... (... bytes)", the five counts grouped, the queue size plain.
std::string QueueStatusText(const StatusCounts& counts);

// One (holder identity, block count) pair of the report's top list.
using HolderCount = std::pair<uint32_t, uint32_t>;
// Adds `entry` to the top list `top` (largest count first): before the first
// pair with a strictly smaller count, so that the earlier of two equal counts
// stays ahead; the list keeps at most five pairs.
void InsertTopHolder(std::vector<HolderCount>& top, HolderCount entry);
// "Top - " followed by the five largest holders of the histogram (holder ->
// block count) in its iteration order's top list, as "<hex id>:<count>"
// separated by ", ".
std::string TopHoldersText(const std::unordered_map<uint32_t, uint32_t>& histogram);
