/*
 * Formats event-queue counts as one text line and ranks block holders through a small sorted list,
 * filled by one pass over the histogram.
 */
#include "events/status_report.h"

#include <cstdio>
#include <locale>
#include <sstream>

#include "log/grouping.h"

namespace {

constexpr size_t kTopHolders = 5;

}  // namespace

std::string QueueStatusText(const StatusCounts& counts) {
  char text[512];
  // Strings returned here live until the call ends, so their c_str() pointers stay valid; longer
  // text is cut at 511 characters.
  std::snprintf(text, sizeof text,
                "core event queue size: %zu, throttledframes:[v:%s a:%s], events:%s, refblks: %s "
                "(%s bytes)",
                counts.entriesLeft, FormatGrouped(counts.droppedVideo).c_str(),
                FormatGrouped(counts.droppedAudio).c_str(), FormatGrouped(counts.events).c_str(),
                FormatGrouped(counts.blocks).c_str(), FormatGrouped(counts.bytes).c_str());
  return text;
}

void InsertTopHolder(std::vector<HolderCount>& top, HolderCount entry) {
  auto at = top.begin();
  while (at != top.end() && at->second >= entry.second) ++at;
  // With counts 9, 7, 7, 4, 2, a new 7 lands at index 3 and the 2 drops off.
  top.insert(at, entry);
  if (top.size() > kTopHolders) top.pop_back();
}

std::string TopHoldersText(const std::unordered_map<uint32_t, uint32_t>& histogram) {
  std::vector<HolderCount> top;
  // The extra slot holds the sixth pair before it is popped, avoiding reallocation.
  top.reserve(kTopHolders + 1);
  for (const auto& entry : histogram) InsertTopHolder(top, entry);
  std::ostringstream list;
  // Keeps a global locale's digit grouping out of the numbers.
  list.imbue(std::locale::classic());
  list << "Top - ";
  bool first = true;
  for (const auto& [holder, count] : top) {
    if (!first) list << ", ";
    first = false;
    list << std::hex << holder << ":" << std::dec << count;
  }
  return list.str();
}
